"""The trading calendar keeps the data-function contract."""

from typing import ClassVar

from tests.datac.contract import DataFunction, DataFunctionContract

RANGE = ("2024-02-05", "2024-02-20")


MODULE = "valtrix.nimbra.datac.services.calendar"

BODY = [
    "zlink",
    "bisect",
    "datetime",
    "int8_to_date",
    "int_to_datetime",
    "ensure_date_int",
    "ensure_date_str",
    "export_as_api",
    "ttl_cache",
    "compatible_with_parm",
    "xrdatah_serialize",
    "http_conv_list_to_csv",
    "_map_expect_type",
    "get_trading_dates_in_type",
    "get_trading_dates",
    "get_previous_trading_date",
    "get_next_trading_date",
]


FUNCTIONS = [
    DataFunction(
        "_map_expect_type",
        "(ty, fmt, dates)",
        call=lambda f, **kw: f("int", None, [20240105], **kw),
        exported=False,
    ),
    DataFunction(
        "get_trading_dates_in_type",
        "(start_date, end_date, expect_type='datetime', fmt=None, market='cn')",
        call=lambda f, **kw: f(*RANGE, "int", **kw),
        op="trade_calendar",
        exported=False,
    ),
    DataFunction(
        "get_trading_dates",
        "(start_date, end_date, market='cn')",
        call=lambda f, **kw: f(*RANGE, **kw),
        op="trade_calendar",
        converter="trading_date",
        country=True,
    ),
    DataFunction(
        "get_previous_trading_date",
        "(date, n=1, market='cn')",
        call=lambda f, **kw: f("2024-02-16", **kw),
        op="trade_calendar",
        converter="trading_date",
        country=True,
    ),
    DataFunction(
        "get_next_trading_date",
        "(date, n=1, market='cn')",
        call=lambda f, **kw: f("2024-02-08", 3, **kw),
        op="trade_calendar",
        converter="trading_date",
        country=True,
    ),
]


class TestCalendarContract(DataFunctionContract):
    MODULE = MODULE
    BODY: ClassVar[list[str]] = BODY
    FUNCTIONS: ClassVar[list[DataFunction]] = FUNCTIONS
