"""The stock-status services keep the data-function contract."""

import datetime
from typing import ClassVar

from tests.datac.contract import FAIL_IGNORED, DataFunction, DataFunctionContract

CODE = "000002.SZ"  # suspended and under special treatment in the sample data
SPAN = ("2024-01-01", "2024-03-31")


MODULE = "valtrix.nimbra.datac.services.equity_state"

# Sibling data modules this one imports.
IMPORTED_FIRST = ("valtrix.nimbra.datac.services.calendar",)

BODY = [
    "warnings",
    "datetime",
    "pd",
    "zlink",
    "ApiRspCode",
    "convert_dt_to_date_str",
    "export_as_api",
    "xrdatah_serialize",
    "http_conv_list_to_csv",
    "ensure_date_range",
    "ensure_date_or_today_int",
    "ensure_list_of_string",
    "check_items_in_container",
    "ensure_order",
    "raise_for_no_panel",
    "ensure_date_str",
    "ensure_date_int",
    "ensure_string",
    "get_trading_dates",
    "get_previous_trading_date",
    "get_trading_dates_in_type",
    "is_panel_removed",
    "to_datetime",
    "is_suspended",
    "is_st_stock",
    "_is_st_stock",
    "get_suspend_days",
    "get_industry",
    "concept",
    "MARGIN_FIELDS",
    "MARGIN_SUMMARY_MAP",
    "get_securities_margin",
    "share_fields",
    "reversed_fields",
    "SHARE_FIELDS",
    "get_shares",
    "get_stock_connect",
    "MARGIN_TYPE",
    "EXCHANGE_TYPE",
    "EXCHANGE_CONTENT",
    "get_margin_stocks",
]


FUNCTIONS = [
    DataFunction(
        "is_suspended",
        "(market_code, start_date='2020-01-01', end_date=None)",
        call=lambda f, **kw: f(CODE, *SPAN, **kw),
        op="get_suspended_days",
        converter="market_code",
    ),
    DataFunction(
        "is_st_stock",
        "(market_code, start_date='2020-01-01', end_date=None, market='cn')",
        call=lambda f, **kw: f(CODE, *SPAN, **kw),
        op="st_days",
    ),
    DataFunction(
        "_is_st_stock",
        "(order_book_id, date=None, market='cn')",
        call=lambda f, **kw: f(CODE, "2024-01-03", **kw),
        op="st_days",
        failed=False,
    ),
    DataFunction(
        "get_suspend_days",
        "(market_code, start_date, end_date)",
        call=lambda f, **kw: f([CODE, "600000.SH"], *SPAN, **kw),
        op="get_suspended_days",
        converter="market_code",
    ),
    DataFunction(
        "get_industry",
        "(industry, source=12, date=None)",
        call=lambda f, **kw: f("银行", **kw),
        op="get_industry",
    ),
    DataFunction(
        "concept",
        "(*concepts, **kwargs)",
        call=lambda f, **kw: f("新能源", **kw),
        op="get_concept",
        converter="market_code",
    ),
    DataFunction(
        "get_securities_margin",
        "(market_code, start_date=None, end_date=None, fields=None, expect_df=True, market='cn')",
        call=lambda f, **kw: f(["600000.SH", CODE], "2024-01-02", "2024-01-10", **kw),
        op="margin_detail",
        converter="market_code",
        failed=FAIL_IGNORED,
    ),
    DataFunction(
        "get_shares",
        "(market_code, start_date=None, end_date=None, fields=None, expect_df=True, market='cn')",
        call=lambda f, **kw: f(["600000.SH", CODE], "2024-01-02", "2024-01-10", **kw),
        op="get_share_daily",
        failed=FAIL_IGNORED,
    ),
    DataFunction(
        "get_stock_connect",
        "(market_code, start_date=None, end_date=None, fields=None, expect_df=True)",
        call=lambda f, **kw: f(
            "600000.SH", datetime.date(2024, 1, 2), datetime.date(2024, 1, 10), **kw
        ),
        op="get_stock_connect",
        failed=FAIL_IGNORED,
    ),
    DataFunction(
        "get_margin_stocks",
        "(date=None, exchange=None, margin_type='all', market='cn')",
        call=lambda f, **kw: f("2024-01-03", **kw),
        op="get_margin_stocks",
        converter="market_code",
    ),
]


class TestEquityStateContract(DataFunctionContract):
    MODULE = MODULE
    IMPORTED_FIRST = IMPORTED_FIRST
    BODY: ClassVar[list[str]] = BODY
    FUNCTIONS: ClassVar[list[DataFunction]] = FUNCTIONS
