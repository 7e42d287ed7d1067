"""The financial services keep the data-function contract."""

from typing import ClassVar

from tests.datac.contract import FAIL_IGNORED, DataFunction, DataFunctionContract

MODULE = "valtrix.nimbra.datac.services.financial"

# Sibling data modules this one imports.
IMPORTED_FIRST = ("valtrix.nimbra.datac.services.orm.fin_catalog",)

BODY = [
    "datetime",
    "pd",
    "math",
    "zlink",
    "FIELDS_LIST_EX",
    "ensure_list_of_string",
    "ensure_string",
    "check_items_in_container",
    "ensure_date_int",
    "export_as_api",
    "ENTERPRISE_TYPE_MAP",
    "INFO_TYPE_MAP",
    "get_fin_catalog",
    "current_performance",
    "PERFORMANCE_FORECAST_FIELDS",
    "performance_forecast",
    "PERFORMANCE_FIELDS",
    "QUARTER_DATE_MAP",
]


FUNCTIONS = [
    DataFunction(
        "get_fin_catalog",
        "(order_book_ids, fields, start_quarter, end_quarter, date=None, "
        "statements='latest', market='cn')",
        call=lambda f, **kw: f("000001.SZ", ["total_assets"], "2023q1", "2023q4", **kw),
    ),
    DataFunction(
        "current_performance",
        "(market_code, info_date='', quarter=None, interval='1q', fields=None, market='cn')",
        call=lambda f, **kw: f("601318.SH", "2023-12-31", fields=["roe"], **kw),
        op="current_performance",
        failed=FAIL_IGNORED,
    ),
    DataFunction(
        "performance_forecast",
        "(order_book_ids, info_date=None, end_date=None, fields=None, market='cn')",
        call=lambda f, **kw: f(["300750.SZ"], "2024-01-31", fields="forecast_type", **kw),
        op="fina_forecast",
        failed=FAIL_IGNORED,
    ),
]


class TestFinancialContract(DataFunctionContract):
    MODULE = MODULE
    IMPORTED_FIRST = IMPORTED_FIRST
    BODY: ClassVar[list[str]] = BODY
    FUNCTIONS: ClassVar[list[DataFunction]] = FUNCTIONS
