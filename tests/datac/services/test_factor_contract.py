"""The factor services keep the data-function contract."""

from typing import ClassVar

from tests.datac.contract import DataFunction, DataFunctionContract, Raises

MODULE = "valtrix.nimbra.datac.services.factor"

BODY = [
    "datetime",
    "timedelta",
    "warnings",
    "pd",
    "np",
    "re",
    "zlink",
    "op",
    "factor_cal",
    "history_bars",
    "export_as_api",
    "ensure_list_of_string",
    "ensure_date_int",
    "ensure_date_range",
    "ensure_string",
    "ensure_string_in",
    "check_items_in_container",
    "local_calc_factor",
    "calc_factor",
    "resolve_factor",
    "get_factor",
]


FUNCTIONS = [
    DataFunction(
        "calc_factor",
        "(order_book_ids, source_code, factor_name, start_date, end_date, frequency='1d')",
        call=lambda f, **kw: f("000001.SZ", "close", "close", 20240102, 20240105, **kw),
    ),
    DataFunction(
        "resolve_factor",
        "(factor)",
        call=lambda f, **kw: f("MA5", **kw),
        exported=False,
    ),
    DataFunction(
        "get_factor",
        "(order_book_ids, factors, start_date=None, end_date=None, universe=None, expect_df=True)",
        call=lambda f, **kw: f(["000001.SZ", "600000.SH"], "public.MA5", 20240102, 20240105, **kw),
        op="get_factor",
        failed=Raises(ValueError, "zlink.get_factor failed: -1:denied"),
    ),
]


class TestFactorContract(DataFunctionContract):
    MODULE = MODULE
    BODY: ClassVar[list[str]] = BODY
    FUNCTIONS: ClassVar[list[DataFunction]] = FUNCTIONS
