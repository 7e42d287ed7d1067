"""Trading calendar functions on the offline data service."""

import datetime
import inspect
import types
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tests.child import run_python
from tests.datac.contract import COUNTRY_KEYWORDS, decorator_log, with_signatures
from tests.datac.service_calls import calls_of
from tests.datac.services.test_calendar_contract import BODY, FUNCTIONS, MODULE
from tests.hostile import imports_cleanly, run_hostile
from valtrix import ServiceReply, zlink
from valtrix.nimbra import datac
from valtrix.nimbra.datac import utils
from valtrix.nimbra.datac.services import calendar as cal

D = datetime.date
NO_DATA = "trade_calendar无数据\n"

# The sample calendar around the 2024 Spring Festival (closed 9-15 February).
FEB_2024 = [
    D(2024, 2, 5),
    D(2024, 2, 6),
    D(2024, 2, 7),
    D(2024, 2, 8),
    D(2024, 2, 16),
    D(2024, 2, 19),
    D(2024, 2, 20),
]


def table(days, last=None, nxt=None):
    """A calendar reply table with the service's 8-digit texts."""
    return pd.DataFrame(
        {
            "trade_days": pd.Series(days, dtype=object),
            "last_trade_days": pd.Series(last if last is not None else days, dtype=object),
            "next_trade_days": pd.Series(nxt if nxt is not None else days, dtype=object),
        }
    )


def calendar_requests():
    return calls_of("trade_calendar")


def request(start, end):
    return ((), {"market": ["SZ"], "start_time": start, "end_time": end})


@pytest.fixture
def fixed_today(monkeypatch):
    """Today is 2024-06-01, through the module's own `datetime` global."""

    class Today(datetime.date):
        @classmethod
        def today(cls):
            return cls(2024, 6, 1)

    monkeypatch.setattr(
        cal, "datetime", types.SimpleNamespace(date=Today, timedelta=datetime.timedelta)
    )


# -- get_trading_dates ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "start, end", [("2024-02-05", "2024-02-20"), (20240205, "20240220"), (D(2024, 2, 5), 20240220)]
)
def test_trading_dates_skip_weekends_and_holidays(start, end):
    assert cal.get_trading_dates(start, end) == FEB_2024
    assert calendar_requests() == [request("2024-02-05", "2024-02-20")]


def test_trading_dates_are_dates_in_reply_order():
    zlink.set_reply(
        "trade_calendar", ServiceReply(table(["20240105", "20240102", "20240103"]), 0, "success")
    )
    result = cal.get_trading_dates("2024-01-01", "2024-01-31")
    assert result == [D(2024, 1, 5), D(2024, 1, 2), D(2024, 1, 3)]
    assert all(type(d) is datetime.date for d in result)


def test_trading_dates_take_any_value_int_reads():
    # ints, padded texts and 8-digit texts all go through int() to the same day
    days = [20240102, " 20240103 ", "20240104", "2024_01_05"]
    zlink.set_reply("trade_calendar", ServiceReply(table(days), 0, "success"))
    assert cal.get_trading_dates("2024-01-01", "2024-01-31") == [
        D(2024, 1, 2),
        D(2024, 1, 3),
        D(2024, 1, 4),
        D(2024, 1, 5),
    ]


@pytest.mark.parametrize(
    "day, exc",
    [
        ("20240230", ValueError),
        ("2024013", ValueError),
        ("abcdefgh", ValueError),
        (None, TypeError),
    ],
)
def test_trading_dates_bad_service_day_raises_as_the_converter_does(day, exc):
    zlink.set_reply("trade_calendar", ServiceReply(table(["20240102", day]), 0, "success"))
    with pytest.raises(exc):
        cal.get_trading_dates("2024-01-01", "2024-01-31")


def test_trading_dates_use_the_module_converter_when_replaced(monkeypatch):
    monkeypatch.setattr(cal, "int8_to_date", lambda i: ("day", i))
    assert cal.get_trading_dates("2024-02-07", "2024-02-16") == [
        ("day", 20240207),
        ("day", 20240208),
        ("day", 20240216),
    ]


@pytest.mark.parametrize("end", [None, "", 0])
def test_trading_dates_open_end_is_the_last_day_of_this_year(end, fixed_today, capsys):
    assert cal.get_trading_dates("2024-12-30", end) == [D(2024, 12, 30), D(2024, 12, 31)]
    assert calendar_requests() == [request("2024-12-30", "2024-12-31")]
    assert capsys.readouterr().out == ""


def test_trading_dates_open_end_on_the_real_clock():
    cal.get_trading_dates("2024-12-30", None)
    assert calendar_requests() == [request("2024-12-30", f"{D.today().year}-12-31")]


@pytest.mark.parametrize("end", [None, "2024-12-31"])
def test_trading_dates_convert_the_start_first(end, monkeypatch):
    seen = []

    def recording(value):
        seen.append(value)
        raise ValueError(f"refused {value!r}")

    monkeypatch.setattr(cal, "ensure_date_str", recording)
    with pytest.raises(ValueError, match="refused 'start'"):
        cal.get_trading_dates("start", end)
    assert seen == ["start"]
    assert zlink.calls == []


def test_trading_dates_validator_errors_pass_through():
    with pytest.raises(ValueError, match=r"^expect a date, got 'bad'$"):
        cal.get_trading_dates("2024-01-01", "bad")
    assert zlink.calls == []


@pytest.mark.parametrize(
    "call",
    [
        lambda: cal.get_trading_dates("2024-01-01", "2024-01-31"),
        lambda: cal.get_trading_dates_in_type("2024-01-01", "2024-01-31"),
        lambda: cal.get_trading_dates_in_type("2024-01-01", "2024-01-31", "nonsense"),
    ],
)
def test_range_functions_without_data_print_once_and_return_none(call, capsys):
    zlink.set_reply("trade_calendar", ServiceReply(None, 0, "success"))
    assert call() is None
    assert capsys.readouterr().out == NO_DATA
    assert len(zlink.calls) == 1


def test_weekend_range_is_an_empty_list(capsys):
    assert cal.get_trading_dates("2024-02-10", "2024-02-11") == []
    assert capsys.readouterr().out == ""


# -- get_trading_dates_in_type / _map_expect_type ---------------------------------------------------

SHUFFLED = ["20240207", "20240205", "20240216"]


@pytest.mark.parametrize(
    "expect_type, fmt, expected",
    [
        ("int", None, [20240207, 20240205, 20240216]),
        (
            "datetime",
            None,
            [
                datetime.datetime(2024, 2, 7),
                datetime.datetime(2024, 2, 5),
                datetime.datetime(2024, 2, 16),
            ],
        ),
        ("date", "ignored", [D(2024, 2, 7), D(2024, 2, 5), D(2024, 2, 16)]),
        ("str", "%Y%m%d", ["20240207", "20240205", "20240216"]),
        ("str", "%d/%m/%Y", ["07/02/2024", "05/02/2024", "16/02/2024"]),
    ],
)
def test_in_type_representations_keep_reply_order(expect_type, fmt, expected):
    zlink.set_reply("trade_calendar", ServiceReply(table(SHUFFLED), 0, "success"))
    result = cal.get_trading_dates_in_type("2024-02-01", "2024-02-29", expect_type, fmt)
    assert result == expected
    assert [type(v) for v in result] == [type(v) for v in expected]
    assert calendar_requests() == [request("2024-02-01", "2024-02-29")]


def test_in_type_default_is_datetime_on_the_sample_calendar():
    assert cal.get_trading_dates_in_type("2024-02-08", "2024-02-16") == [
        datetime.datetime(2024, 2, 8),
        datetime.datetime(2024, 2, 16),
    ]


@pytest.mark.parametrize("expect_type", ["int", "datetime", "date", "str"])
def test_in_type_empty_range_is_empty_in_every_known_type(expect_type):
    assert cal.get_trading_dates_in_type("2024-02-10", "2024-02-11", expect_type, "%Y") == []


@pytest.mark.parametrize("start, end", [("2024-02-01", "2024-02-29"), ("2024-02-10", "2024-02-11")])
def test_in_type_unknown_type_raises_after_the_service_call(start, end):
    with pytest.raises(TypeError) as info:
        cal.get_trading_dates_in_type(start, end, "timestamp")
    assert info.value.args == ("timestamp",)
    assert len(calendar_requests()) == 1


def test_in_type_str_without_format_is_refused_by_strftime():
    with pytest.raises(TypeError, match="strftime"):
        cal.get_trading_dates_in_type("2024-02-01", "2024-02-29", "str")


def test_in_type_end_none_goes_to_the_validator(monkeypatch):
    seen = []

    def recording(value):
        seen.append(value)
        if value is None:
            raise ValueError("no end")
        return value

    monkeypatch.setattr(cal, "ensure_date_str", recording)
    with pytest.raises(ValueError, match="no end"):
        cal.get_trading_dates_in_type("2024-02-01", None)
    assert seen == ["2024-02-01", None]
    assert zlink.calls == []


def test_in_type_end_none_with_the_real_validator():
    with pytest.raises(ValueError, match="expect a date, got None"):
        cal.get_trading_dates_in_type("2024-02-01", None)


def test_in_type_does_not_take_country():
    with pytest.raises(
        TypeError,
        match=r"get_trading_dates_in_type\(\) got an unexpected keyword argument 'country'",
    ):
        cal.get_trading_dates_in_type("2024-02-01", "2024-02-29", country="cn")


def test_map_expect_type_int_is_the_same_list():
    dates = [20240102, 20240103]
    assert cal._map_expect_type("int", None, dates) is dates
    assert cal._map_expect_type(ty="date", fmt=None, dates=dates) == [D(2024, 1, 2), D(2024, 1, 3)]


@pytest.mark.parametrize("ty", ["INT", None, 3, ("int",)])
def test_map_expect_type_refuses_unknown_types_before_the_elements(ty):
    with pytest.raises(TypeError) as info:
        cal._map_expect_type(ty, None, [])
    assert info.value.args == (ty,)


def test_in_type_int_returns_a_fresh_list_of_ints():
    zlink.set_reply("trade_calendar", ServiceReply(table(["20240102", "20240103"]), 0, "success"))
    result = cal.get_trading_dates_in_type("2024-01-01", "2024-01-31", "int")
    assert result == [20240102, 20240103] and all(type(v) is int for v in result)


# -- neighbours -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "func, day, expected",
    [
        (cal.get_previous_trading_date, "2024-02-16", D(2024, 2, 8)),
        (cal.get_previous_trading_date, 20240102, D(2023, 12, 29)),
        (cal.get_next_trading_date, "2024-02-08", D(2024, 2, 16)),
        (cal.get_next_trading_date, D(2024, 9, 30), D(2024, 10, 8)),
    ],
)
def test_neighbour_across_holidays(func, day, expected):
    result = func(day)
    assert result == expected and type(result) is datetime.date
    text = datetime.datetime.strptime(str(day).replace("-", ""), "%Y%m%d").strftime("%Y-%m-%d")
    assert calendar_requests() == [request(text, text)]


@pytest.mark.parametrize("func", [cal.get_previous_trading_date, cal.get_next_trading_date])
@pytest.mark.parametrize(
    "n, text",
    [
        (0, "n: except a positive value, got 0"),
        (-1, "n: except a positive value, got -1"),
        (0.5, "n: except a positive value, got 0.5"),
        (-(10**30), "n: except a positive value, got -1000000000000000000000000000000"),
    ],
)
def test_neighbour_n_below_one_before_anything_else(func, n, text):
    with pytest.raises(ValueError) as info:
        func("not a date", n)
    assert info.value.args == (text,)
    assert zlink.calls == []


@pytest.mark.parametrize("func", [cal.get_previous_trading_date, cal.get_next_trading_date])
def test_neighbour_without_data_is_none_and_silent(func, capsys):
    zlink.set_reply("trade_calendar", ServiceReply(None, 0, "success"))
    assert func("2024-02-08") is None
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("func", [cal.get_previous_trading_date, cal.get_next_trading_date])
def test_neighbour_empty_column_raises_index_error(func):
    zlink.set_reply("trade_calendar", ServiceReply(table([]), 0, "success"))
    with pytest.raises(IndexError):
        func("2024-02-08")


def test_neighbour_reads_position_zero_of_its_column():
    zlink.set_reply(
        "trade_calendar",
        ServiceReply(
            table(["20240208", "20240216"], ["20240207", "20240101"], ["20240216", "20240301"]),
            0,
            "success",
        ),
    )
    assert cal.get_previous_trading_date("2024-02-08") == D(2024, 2, 7)
    assert cal.get_next_trading_date("2024-02-08") == D(2024, 2, 16)


# -- n above 1: the n-th neighbour -------------------------------------------------------------------


@pytest.mark.parametrize(
    "func, day, n, expected",
    [
        (cal.get_previous_trading_date, "2024-02-19", 1, D(2024, 2, 16)),
        (cal.get_previous_trading_date, "2024-02-19", 2, D(2024, 2, 8)),
        (cal.get_previous_trading_date, "2024-02-19", 6, D(2024, 2, 2)),
        (cal.get_previous_trading_date, "2024-01-03", 2, D(2023, 12, 29)),
        (cal.get_next_trading_date, "2024-02-07", 2, D(2024, 2, 16)),
        (cal.get_next_trading_date, "2024-02-07", 4, D(2024, 2, 20)),
        (cal.get_next_trading_date, "2024-09-27", 3, D(2024, 10, 9)),
        # a whole year of trading days away: the range must hold them all
        (cal.get_next_trading_date, "2024-01-02", 250, D(2025, 1, 9)),
        (cal.get_previous_trading_date, "2025-01-09", 250, D(2024, 1, 2)),
    ],
)
def test_neighbour_n_counts_trading_days(func, day, n, expected):
    assert func(day, n) == expected


def test_neighbour_n_matches_the_calendar_over_a_year():
    days = cal.get_trading_dates("2023-01-01", "2024-12-31")
    zlink.reset()
    start = days.index(D(2024, 2, 8))
    for n in (1, 2, 5, 20, 100, 200):
        assert cal.get_next_trading_date(days[start], n) == days[start + n]
        assert cal.get_previous_trading_date(days[start], n) == days[start - n]


def test_neighbour_n_one_is_a_single_call():
    cal.get_next_trading_date("2024-02-07", 1)
    cal.get_previous_trading_date("2024-02-07", n=1.0)
    assert len(zlink.calls) == 2


def test_neighbour_n_above_one_asks_from_the_first_neighbour():
    cal.get_next_trading_date("2024-02-07", 3)
    cal.get_previous_trading_date("2024-02-19", 3)
    assert calendar_requests() == [
        request("2024-02-07", "2024-02-07"),
        request("2024-02-08", "2024-03-15"),  # 3*2+30 days on
        request("2024-02-19", "2024-02-19"),
        request("2024-01-11", "2024-02-16"),
    ]


@pytest.mark.parametrize(
    "func, day, n",
    [
        (cal.get_next_trading_date, "2030-12-20", 8),  # the service's calendar ends on 2030-12-31
        (cal.get_previous_trading_date, "2005-01-10", 5),  # and starts on 2005-01-04
        (cal.get_next_trading_date, "2024-02-07", 10**12),
    ],
)
def test_neighbour_n_beyond_the_service_is_none(func, day, n):
    assert func(day, n) is None
    assert len(zlink.calls) <= 8  # the widening gives up


def test_neighbour_n_at_the_service_edges():
    assert cal.get_next_trading_date("2030-12-20", 5) == D(2030, 12, 27)
    assert cal.get_next_trading_date("2030-12-20", 7) == D(2030, 12, 31)
    assert cal.get_previous_trading_date("2005-01-10", 4) == D(2005, 1, 4)


SPARSE = [D(2024, 1, 2) + datetime.timedelta(days=90 * i) for i in range(6)]


def sparse_service(market, start_time, end_time):
    """A calendar with one trading day every 90 days, answering like the service."""
    lo = datetime.date.fromisoformat(start_time)
    hi = datetime.date.fromisoformat(end_time)
    rows = [i for i, d in enumerate(SPARSE) if lo <= d <= hi]

    def text(i):
        return SPARSE[i].strftime("%Y%m%d") if 0 <= i < len(SPARSE) else None

    return ServiceReply(
        table([text(i) for i in rows], [text(i - 1) for i in rows], [text(i + 1) for i in rows]),
        0,
        "success",
    )


@pytest.mark.parametrize(
    "func, day, n, expected",
    [
        (cal.get_next_trading_date, SPARSE[0], 3, SPARSE[3]),
        (cal.get_next_trading_date, SPARSE[0], 5, SPARSE[5]),
        (cal.get_previous_trading_date, SPARSE[5], 4, SPARSE[1]),
        (cal.get_previous_trading_date, SPARSE[5], 6, None),
    ],
)
def test_neighbour_n_widens_the_range_over_long_gaps(func, day, n, expected):
    zlink.set_reply("trade_calendar", sparse_service)
    assert func(day, n) == expected


@pytest.mark.parametrize("n", [2.5, "3", None])
def test_neighbour_n_must_be_a_whole_number(n):
    with pytest.raises(TypeError):
        cal.get_next_trading_date("2024-02-07", n)
    assert zlink.calls == []


# -- failed replies ---------------------------------------------------------------------------------


@pytest.mark.parametrize("data", [table([]), table(["20240102"])])
@pytest.mark.parametrize(
    "call",
    [
        lambda: cal.get_trading_dates("2024-01-01", "2024-01-31"),
        lambda: cal.get_trading_dates_in_type("2024-01-01", "2024-01-31", "int"),
    ],
)
def test_failed_reply_on_a_range_prints_no_data(call, data, capsys):
    zlink.set_reply("trade_calendar", ServiceReply(data, -1, "server busy"))
    assert call() is None
    assert capsys.readouterr().out == NO_DATA


@pytest.mark.parametrize("func", [cal.get_previous_trading_date, cal.get_next_trading_date])
@pytest.mark.parametrize("n", [1, 3])
def test_failed_reply_on_a_neighbour_is_none(func, n, capsys):
    zlink.set_reply("trade_calendar", ServiceReply(table(["20240208"]), -1, "server busy"))
    assert func("2024-02-08", n) is None
    assert capsys.readouterr().out == ""


def test_failed_range_reply_for_a_far_neighbour_is_none():
    def first_ok_then_fail(**kwargs):
        if len(zlink.calls) == 1:
            return ServiceReply(table(["20240208"], ["20240207"], ["20240216"]), 0, "success")
        return ServiceReply(table(["20240216", "20240219"]), -1, "server busy")

    zlink.set_reply("trade_calendar", first_ok_then_fail)
    assert cal.get_next_trading_date("2024-02-08", 2) is None
    assert len(zlink.calls) == 2


@pytest.mark.parametrize(
    "reply, message",
    [
        ((None, 0), "not enough values to unpack (expected 3, got 2)"),
        ((None, 0, "", 1), "too many values to unpack (expected 3)"),
    ],
)
def test_reply_that_is_not_a_triple(reply, message):
    zlink.set_reply("trade_calendar", lambda **kwargs: reply)
    with pytest.raises(ValueError) as info:
        cal.get_trading_dates("2024-01-01", "2024-01-31")
    assert info.value.args == (message,)


def test_reply_that_is_not_iterable():
    zlink.set_reply("trade_calendar", lambda **kwargs: 5)
    with pytest.raises(TypeError, match="^cannot unpack non-iterable int object$"):
        cal.get_next_trading_date("2024-01-02")


def test_reply_whose_iteration_fails_reports_its_own_error():
    class Broken:
        def __iter__(self):
            raise TypeError("reply stream broken")

    zlink.set_reply("trade_calendar", lambda **kwargs: Broken())
    with pytest.raises(TypeError) as info:
        cal.get_trading_dates("2024-01-01", "2024-01-31")
    assert info.value.args == ("reply stream broken",)


# -- market and country ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda m: cal.get_trading_dates("2024-02-05", "2024-02-05", m),
        lambda m: cal.get_trading_dates_in_type("2024-02-05", "2024-02-05", market=m),
        lambda m: cal.get_previous_trading_date("2024-02-05", 1, market=m),
        lambda m: cal.get_next_trading_date("2024-02-05", market=m),
    ],
)
@pytest.mark.parametrize("market", ["us", None, ["SH"]])
def test_market_is_ignored(call, market):
    call(market)
    call(market)
    (_, first), (_, second) = calendar_requests()
    assert first["market"] == second["market"] == ["SZ"]
    assert first["market"] is not second["market"]  # a fresh list each call


@pytest.mark.parametrize(
    "func, args",
    [
        (cal.get_trading_dates, ("2024-02-05", "2024-02-06")),
        (cal.get_previous_trading_date, ("2024-02-06",)),
        (cal.get_next_trading_date, ("2024-02-05",)),
    ],
)
def test_country_is_accepted_with_a_warning_and_ignored(func, args):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = func(*args, country="hk")
    assert result == func(*args)
    assert [w.category for w in caught] == [DeprecationWarning]
    assert caught[0].filename == __file__
    assert all(kwargs["market"] == ["SZ"] for _, kwargs in calendar_requests())


# -- text rendering, signatures, publication ---------------------------------------------------------


def test_http_converter_renders_trading_dates():
    result = cal.get_trading_dates("2024-02-07", "2024-02-19")
    assert (
        cal.get_trading_dates.http_converter(result)
        == "trading_date\n2024-02-07\n2024-02-08\n2024-02-16\n2024-02-19"
    )
    assert cal.get_trading_dates.http_converter([]) == "trading_date\n"


@pytest.mark.parametrize(
    "func, expected",
    [
        (cal.get_previous_trading_date, "trading_date\n2024-02-07"),
        (cal.get_next_trading_date, "trading_date\n2024-02-16"),
    ],
)
def test_http_converter_renders_one_neighbour(func, expected):
    assert func.http_converter(func("2024-02-08")) == expected
    assert func.http_converter(None) == "trading_date\nNone"


def test_undecorated_functions_carry_no_converter():
    assert not hasattr(cal.get_trading_dates_in_type, "http_converter")
    assert not hasattr(cal._map_expect_type, "http_converter")


@pytest.mark.parametrize(
    "name, signature, defaults",
    with_signatures(
        FUNCTIONS,
        [
            ("_map_expect_type", None),
            ("get_trading_dates_in_type", ("datetime", None, "cn")),
            ("get_trading_dates", ("cn",)),
            ("get_previous_trading_date", (1, "cn")),
            ("get_next_trading_date", (1, "cn")),
        ],
    ),
)
def test_signatures_and_defaults(name, signature, defaults):
    func = getattr(cal, name)
    assert str(inspect.signature(func)) == signature
    inner = inspect.unwrap(func)
    assert inner.__defaults__ == defaults
    assert (inner.__name__, inner.__module__) == (name, MODULE)
    assert func.__name__ == name


def test_decorated_functions_are_published_on_the_data_package():
    for name in ("get_trading_dates", "get_previous_trading_date", "get_next_trading_date"):
        assert getattr(datac, name) is getattr(cal, name)
    assert getattr(datac, "get_trading_dates_in_type", None) is not cal.get_trading_dates_in_type
    assert not hasattr(cal.get_trading_dates_in_type, "__wrapped__")


def test_module_body_order():
    assert [k for k in vars(cal) if not k.startswith("__")] == BODY


def test_decorators_are_made_outermost_first_and_applied_innermost_first():
    # As for a decorated def: the decorator expressions run top to bottom, then apply bottom up.
    expected = []
    for name in ("get_trading_dates", "get_previous_trading_date", "get_next_trading_date"):
        expected += [
            f"make country {COUNTRY_KEYWORDS}",
            "make converter trading_date",
            f"apply converter {name}",
            f"apply country {name}",
            f"export {name} with",
        ]
    assert decorator_log(MODULE) == expected


def test_import_fails_without_zlink():
    proc = run_python(
        """
        import valtrix
        del valtrix.zlink
        import valtrix.nimbra.datac.services.calendar
        """
    )
    assert proc.returncode != 0
    assert "ImportError: cannot import name 'zlink' from 'valtrix'" in proc.stderr


def test_module_globals():
    import bisect

    from valtrix.nimbra.datac import decorators, payload_conv, utils, validators

    assert cal.zlink is zlink
    assert cal.bisect is bisect and cal.datetime is datetime
    assert (cal.int8_to_date, cal.int_to_datetime) == (utils.int8_to_date, utils.int_to_datetime)
    assert (cal.ensure_date_int, cal.ensure_date_str) == (
        validators.ensure_date_int,
        validators.ensure_date_str,
    )
    assert (cal.export_as_api, cal.ttl_cache, cal.compatible_with_parm) == (
        decorators.export_as_api,
        decorators.ttl_cache,
        decorators.compatible_with_parm,
    )
    assert (cal.xrdatah_serialize, cal.http_conv_list_to_csv) == (
        payload_conv.xrdatah_serialize,
        payload_conv.http_conv_list_to_csv,
    )


# -- import and hostile input -------------------------------------------------------------------------


def test_imports_cleanly():
    assert imports_cleanly(MODULE).returncode == 0


@pytest.mark.parametrize(
    "missing",
    [
        "valtrix.nimbra.datac.payload_conv",
        "valtrix.nimbra.datac.decorators",
        "valtrix.nimbra.datac.validators",
    ],
)
def test_import_fails_without_a_dependency(missing):
    proc = imports_cleanly(MODULE, missing=missing)
    assert proc.returncode != 0
    assert "ModuleNotFoundError" in proc.stderr


def test_hostile_inputs():
    run_hostile(MODULE, [fn.name for fn in FUNCTIONS])


# -- the reply read through its values array --------------------------------------------------------


class FrameSubclass(pd.DataFrame):
    def __getitem__(self, key):
        column = super().__getitem__(key)
        return column.iloc[::-1] if str(key).endswith("trade_days") else column


def _two_blocks():
    frame = table(["20240205", "20240206"])
    frame["volume"] = [1, 2]  # an int column beside the object ones
    return frame


REPLY_FORMS = {
    "plain texts": table(["20240205", "20240206", "20240216"]),
    "no rows": table([]),
    "ints in an object column": table([20240205, 20240206]),
    "an int64 column": pd.DataFrame({"trade_days": [20240205, 20240206]}),
    "mixed column dtypes": _two_blocks(),
    "texts, ints, numpy ints and None": table(["20240205", 20240206, np.int64(20240207), None]),
    "not a day": table(["20240230"]),
    "text with a blank": table([" 20240205"]),
    "a float": table([20240205.0]),
    "non-ASCII digits": table(["２０２４0205"]),
    "the column twice": pd.DataFrame(
        [["20240205", "20240205"]], columns=["trade_days", "trade_days"], dtype=object
    ),
    "a non-text label": pd.DataFrame({"trade_days": ["20240205"], 7: ["x"]}, dtype=object),
    "a label equal to the name but not a str": pd.DataFrame(
        {np.str_("trade_days"): ["20240205"]}, dtype=object
    ),
    "a two-level header": pd.DataFrame(
        [["20240205"]], columns=pd.MultiIndex.from_tuples([("trade_days", "x")]), dtype=object
    ),
    "a subclass reading its column its own way": FrameSubclass(table(["20240205", "20240206"])),
    "no such column": pd.DataFrame({"days": ["20240205"]}, dtype=object),
}


def documented_steps(data):
    return [utils.int8_to_date(int(v)) for v in data["trade_days"].tolist()]


@pytest.mark.parametrize("data", list(REPLY_FORMS.values()), ids=list(REPLY_FORMS))
def test_trading_dates_of_every_reply_form_are_those_of_the_documented_steps(data):
    try:
        expected = documented_steps(data.copy())
    except Exception as e:  # noqa: BLE001 - the same error must reach the caller
        zlink.set_reply("trade_calendar", ServiceReply(data, 0, "success"))
        with pytest.raises(type(e)):
            cal.get_trading_dates("2024-02-01", "2024-02-29")
        return
    zlink.set_reply("trade_calendar", ServiceReply(data, 0, "success"))
    ours = cal.get_trading_dates("2024-02-01", "2024-02-29")
    assert ours == expected
    assert all(type(d) is datetime.date for d in ours)


@pytest.mark.parametrize("forward", [False, True])
@pytest.mark.parametrize("data", list(REPLY_FORMS.values()), ids=list(REPLY_FORMS))
def test_neighbour_of_every_reply_form_is_that_of_the_documented_steps(data, forward):
    column = "next_trade_days" if forward else "last_trade_days"
    data = type(data)(
        data.rename(columns={"trade_days": column}).drop(
            columns=[
                c for c in ("last_trade_days", "next_trade_days") if c != column and c in data
            ],
        )
    )
    func = cal.get_next_trading_date if forward else cal.get_previous_trading_date
    try:
        expected = utils.int8_to_date(int(data.copy()[column].tolist()[0]))
    except Exception as e:  # noqa: BLE001 - the same error must reach the caller
        zlink.set_reply("trade_calendar", ServiceReply(data, 0, "success"))
        with pytest.raises(type(e)):
            func("2024-02-05")
        return
    zlink.set_reply("trade_calendar", ServiceReply(data, 0, "success"))
    ours = func("2024-02-05")
    assert ours == expected and type(ours) is datetime.date


def as_given(data):
    """A reply that hands over `data` itself, views and all (a set reply is a deep copy)."""
    return lambda *args, **kwargs: ServiceReply(data, 0, "success")


class Text(str):
    pass


# Characters around the digits: bytes just outside "0".."9", other one-byte characters and digits
# of other scripts (which int() reads), so that every byte test of the day reader is crossed.
NEAR_DIGITS = "/:?\x00 +_\xe9\xb2\u0663\uff12"
DAY_TEXTS = st.dates().map(lambda d: d.strftime("%Y%m%d").zfill(8))
CHANGED_DAY_TEXTS = st.builds(
    lambda text, at, c: text[:at] + c + text[at + 1 :],
    DAY_TEXTS,
    st.integers(0, 7),
    st.sampled_from(NEAR_DIGITS),
)
SERVICE_VALUES = st.one_of(
    CHANGED_DAY_TEXTS,
    st.dates().map(lambda d: d.year * 10000 + d.month * 100 + d.day),
    st.text(alphabet="0123456789", min_size=8, max_size=8),
    st.text(alphabet="0123456789" + NEAR_DIGITS, min_size=7, max_size=9),
    st.dates().map(lambda d: Text(d.strftime("%Y%m%d"))),
    st.integers(min_value=-1, max_value=10**19),
    st.none(),
)


@settings(max_examples=300, deadline=None)
@given(
    plain=st.lists(DAY_TEXTS, max_size=8),
    odd=st.lists(st.one_of(CHANGED_DAY_TEXTS, SERVICE_VALUES), max_size=2),
    at=st.integers(min_value=0),
    layout=st.sampled_from(["columns", "reversed rows", "every other row"]),
)
def test_trading_dates_of_random_service_values_are_those_of_the_documented_steps(
    plain, odd, at, layout
):
    # Mostly plain days, with at most two other values among them, so that an error comes from them.
    at %= len(plain) + 1
    days = plain[:at] + odd + plain[at:]
    rows = np.empty((2 * len(days), 2), dtype=object)
    rows[:, 1] = "x"
    if layout == "columns":
        data = table(days)
    elif layout == "reversed rows":
        rows[: len(days), 0] = days[::-1]
        data = pd.DataFrame(rows[: len(days)][::-1], columns=["trade_days", "other"])
    else:
        rows[::2, 0] = days
        data = pd.DataFrame(rows[::2], columns=["trade_days", "other"])
    try:
        expected = documented_steps(data.copy())
    except Exception as e:  # noqa: BLE001 - the same error must reach the caller
        zlink.set_reply("trade_calendar", as_given(data))
        with pytest.raises(type(e)):
            cal.get_trading_dates("2024-02-01", "2024-02-29")
        return
    zlink.set_reply("trade_calendar", as_given(data))
    ours = cal.get_trading_dates("2024-02-01", "2024-02-29")
    assert ours == expected
    assert all(type(d) is datetime.date for d in ours)
