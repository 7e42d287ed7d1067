"""The industry classification keeps the data-function contract."""

from typing import ClassVar

from tests.datac.contract import DataFunction, DataFunctionContract, Raises

MODULE = "valtrix.nimbra.datac.services.sector_class"

BODY = [
    "datetime",
    "warnings",
    "pd",
    "np",
    "re",
    "export_as_api",
    "zlink",
    "ensure_list_of_string",
    "ensure_date_int",
    "ensure_date_range",
    "ensure_string",
    "ensure_string_in",
    "check_items_in_container",
    "ensure_date_or_today_int",
    "get_instrument_industry",
]


FUNCTIONS = [
    DataFunction(
        "get_instrument_industry",
        "(order_book_ids, source='14', level=1, date=None, market='cn')",
        call=lambda f, **kw: f(["000001.SZ", "000002.SZ"], level=0, **kw),
        op="industry",
        failed=Raises(ValueError, r"^get_instrument_industry  fail\.-1denied$"),
    ),
]


class TestSectorClassContract(DataFunctionContract):
    MODULE = MODULE
    BODY: ClassVar[list[str]] = BODY
    FUNCTIONS: ClassVar[list[DataFunction]] = FUNCTIONS
