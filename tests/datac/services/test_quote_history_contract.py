"""The market-data services keep the data-function contract."""

from typing import ClassVar

from tests.datac.contract import FAIL_IGNORED, DataFunction, DataFunctionContract, Raises

CODES = ["000001.SZ", "600000.SH"]


MODULE = "valtrix.nimbra.datac.services.quote_history"

# Sibling data modules this one imports.
IMPORTED_FIRST = (
    "valtrix.nimbra.datac.services.calendar",
    "valtrix.nimbra.datac.services.get_price",
)

BODY = [
    "six",
    "warnings",
    "np",
    "pd",
    "datetime",
    "zlink",
    "int8_to_date",
    "export_as_api",
    "compatible_with_parm",
    "ApiRspCode",
    "ensure_date_or_today_int",
    "check_quarter",
    "quarter_string_to_date",
    "ensure_list_of_string",
    "ensure_order",
    "check_items_in_container",
    "ensure_date_range",
    "ensure_date_int",
    "ensure_date_str",
    "raise_for_no_panel",
    "assure_market_code",
    "get_previous_trading_date",
    "get_price",
    "get_ex_factor",
    "convert_date_to_quarter",
    "get_dividend",
    "get_split",
    "get_st_days",
    "yield_curve_fields",
    "get_yield_curve",
    "get_turnover_rate",
    "get_price_change_rate",
]


FUNCTIONS = [
    DataFunction(
        "get_ex_factor",
        "(order_book_ids, start_date=None, end_date=None, market='cn')",
        call=lambda f, **kw: f(CODES, **kw),
        op="exfactor",
        country=True,
        failed=Raises(ValueError, "get_ex_factor  fail"),
    ),
    DataFunction(
        "convert_date_to_quarter",
        "(date_str)",
        call=lambda f, **kw: f("20201231", **kw),
        exported=False,
    ),
    DataFunction(
        "get_dividend",
        "(order_book_ids, start_date=None, end_date=None, adjusted=False, expect_df=False, "
        "market='cn')",
        call=lambda f, **kw: f(CODES, 20200101, 20241231, **kw),
        op="divident",
        country=True,
        failed=Raises(ValueError, "get_dividend  fail"),
    ),
    DataFunction(
        "get_split",
        "(order_book_ids, start_date='0', end_date='0', market='cn')",
        call=lambda f, **kw: f(CODES, **kw),
        op="split",
        country=True,
        failed=FAIL_IGNORED,
    ),
    DataFunction(
        "get_st_days",
        "(market_code, start_date='0', end_date='2999-12-31', market='cn')",
        call=lambda f, **kw: f(["000002.SZ", "430047.BJ"], **kw),
        op="st_days",
        failed=None,
    ),
    DataFunction(
        "get_yield_curve",
        "(start_date=None, end_date=None, tenor=None, market='cn')",
        call=lambda f, **kw: f(20091120, 20091126, **kw),
        op="get_yield_curve",
        country=True,
        failed=FAIL_IGNORED,
    ),
    DataFunction(
        "get_turnover_rate",
        "(order_book_ids, start_date=None, end_date=None, fields=None, expect_df=True, "
        "market='cn')",
        call=lambda f, **kw: f(CODES, 20240102, 20240110, **kw),
        op="get_turnover_rate",
        failed=Raises(ValueError, "zlink.get_turnover_rate failed: -1:denied"),
    ),
    # Asks the calendar and the price function, not a service operation of its own.
    DataFunction(
        "get_price_change_rate",
        "(order_book_ids, start_date=None, end_date=None, expect_df=True, market='cn')",
        call=lambda f, **kw: f(CODES, 20240102, 20240110, **kw),
    ),
]


class TestQuoteHistoryContract(DataFunctionContract):
    MODULE = MODULE
    IMPORTED_FIRST = IMPORTED_FIRST
    BODY: ClassVar[list[str]] = BODY
    FUNCTIONS: ClassVar[list[DataFunction]] = FUNCTIONS
