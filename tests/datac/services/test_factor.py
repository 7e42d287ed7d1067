"""Factor values: the outside calculator, local moving averages and service factors."""

import datetime
import inspect
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from tests.child import run_python
from tests.datac.service_calls import calls_of
from tests.datac.services.test_factor_contract import BODY, FUNCTIONS, MODULE
from tests.hostile import imports_cleanly, run_hostile
from valtrix import ServiceReply, zlink
from valtrix.nimbra import datac
from valtrix.nimbra.apis import api_base
from valtrix.nimbra.datac.services import factor as fa

COLUMNS = ["security_code", "data_time", "name", "value"]
D = datetime.date

# Four daily bars ending on 2024-01-05: the value belongs to the bar before the latest one.
TIMES = [20240102150000, 20240103150000, 20240104150000, 20240105150000]
CLOSES = [10.0, 11.0, 12.5, 99.0]


@pytest.fixture
def bars(monkeypatch):
    """history_bars over fixed bars; records every call."""
    calls = []

    def history_bars(code, count, frequency, field):
        calls.append((code, count, frequency, field))
        values = TIMES if field == "orig_time" else CLOSES
        return np.array(values, dtype=np.int64 if field == "orig_time" else np.float64)

    monkeypatch.setattr(fa, "history_bars", history_bars)
    return calls


@pytest.fixture
def sample_day(monkeypatch):
    monkeypatch.setattr(api_base, "CURRENT_DAY", D(2024, 1, 5))


def factor_calls():
    return [args for args, _ in calls_of("get_factor")]


# -- module -------------------------------------------------------------------------------------------


def test_module_body_and_publication():
    from valtrix.factor import factor_cal, op
    from valtrix.nimbra.apis.api_base import history_bars
    from valtrix.nimbra.datac import decorators, validators

    names = [n for n in vars(fa) if not n.startswith("__")]
    assert names == BODY
    assert fa.datetime is datetime.datetime and fa.timedelta is datetime.timedelta
    assert fa.zlink is zlink and fa.op is op and fa.factor_cal is factor_cal
    assert fa.history_bars is history_bars and fa.export_as_api is decorators.export_as_api
    assert fa.ensure_date_range is validators.ensure_date_range
    assert fa.local_calc_factor == ["MA", "SMA"]
    assert datac.calc_factor is fa.calc_factor and datac.get_factor is fa.get_factor
    assert getattr(datac, "resolve_factor", None) is None


@pytest.mark.parametrize("name, text", [(fn.name, fn.signature) for fn in FUNCTIONS])
def test_signature(name, text):
    func = getattr(fa, name)
    assert str(inspect.signature(func)) == text
    assert func.__module__ == MODULE and func.__name__ == name


# -- resolve_factor -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, expected",
    [
        ("MA5", ("MA", "5")),
        ("sma10", ("sma", "10")),
        ("MA5x", ("MA", "5")),
        ("MA", ("MA", None)),
        ("5MA", ("5MA", None)),
        ("", ("", None)),
        ("MA05", ("MA", "05")),
        ("MA٣", ("MA٣", None)),  # only ASCII digits count
        ("ÄMA5", ("ÄMA5", None)),  # only ASCII letters count
        ("ma5.x", ("ma", "5")),
    ],
)
def test_resolve_factor(name, expected):
    result = fa.resolve_factor(name)
    assert result == expected
    assert type(result) is tuple


def test_resolve_factor_reads_the_module_pattern_module_at_call_time(monkeypatch):
    seen = []

    class Match:
        def group(self, k):
            return ("L", "7")[k - 1]

    def match(pattern, text):
        seen.append((pattern, text))
        return Match() if text == "hit" else None

    monkeypatch.setattr(fa, "re", types.SimpleNamespace(match=match))
    assert fa.resolve_factor("hit") == ("L", "7")
    assert fa.resolve_factor("MA5") == ("MA5", None)
    assert seen == [("([a-zA-Z]+)([0-9]+)", "hit"), ("([a-zA-Z]+)([0-9]+)", "MA5")]


def test_resolve_factor_refuses_what_the_pattern_module_refuses():
    with pytest.raises(TypeError):
        fa.resolve_factor(5)
    with pytest.raises(TypeError):
        fa.resolve_factor(b"MA5")


# -- local factors ------------------------------------------------------------------------------------


def test_local_factor_reads_two_histories_and_dates_the_bar_before_the_latest(bars):
    result = fa.get_factor("000001.SZ", "MA3", 20240102, 20240105)
    assert bars == [
        ("000001.SZ", 7, "1d", "orig_time"),
        ("000001.SZ", 7, "1d", "close_price"),
    ]
    assert list(result.columns) == COLUMNS
    assert result.to_dict("records") == [
        {
            "security_code": "000001.SZ",
            "data_time": "2024-01-04",
            "name": "MA3",
            "value": "11.166666666666666",
        }
    ]
    assert list(result.index) == [0]


def test_example_bar_count_of_nine(bars):
    fa.get_factor("000001.SZ", "MA5", 20240102, 20240105)
    assert bars[0] == ("000001.SZ", 9, "1d", "orig_time")


@pytest.mark.parametrize(
    "start, end, window, count",
    [
        (20240105, 20240131, 2, 29),
        ("2024-01-31", "2024-02-01", 3, 74),
        (D(2023, 12, 31), D(2024, 1, 1), 1, 8872),
    ],
)
def test_bar_count_is_a_difference_of_date_integers(bars, start, end, window, count):
    fa.get_factor("000001.SZ", f"MA{window}", start, end)
    assert [c[1] for c in bars] == [count, count]


def test_local_prefix_keeps_the_whole_name_and_uses_sma(bars, monkeypatch):
    seen = []
    fake = types.SimpleNamespace(
        MA=lambda *a: seen.append(("MA", a)) or [0.0, 1.5],
        SMA=lambda *a: seen.append(("SMA", a)) or [0.0, 2.5],
    )
    monkeypatch.setattr(fa, "op", fake)
    result = fa.get_factor(["000001.SZ", "600000.SH"], ["local.ma5", "Sma2"], 20240102, 20240105)
    assert result["name"].tolist() == ["local.ma5", "local.ma5", "Sma2", "Sma2"]
    assert result["value"].tolist() == ["1.5", "1.5", "2.5", "2.5"]
    assert result["security_code"].tolist() == ["000001.SZ", "600000.SH"] * 2
    assert list(result.index) == [0, 1, 2, 3]
    name, (prices, window) = seen[0]
    assert name == "MA" and window == 5 and type(window) is int
    assert prices.tolist() == CLOSES[:-1]
    assert [s[0] for s in seen] == ["MA", "MA", "SMA", "SMA"]


def test_local_factor_on_the_sample_bars(sample_day):
    result = fa.get_factor("000001.SZ", "MA5", 20240102, 20240105)
    closes = api_base.history_bars("000001.SZ", 9, "1d", "close_price")
    assert result.loc[0, "data_time"] == "2024-01-04"
    assert float(result.loc[0, "value"]) == pytest.approx(closes[-6:-1].mean(), rel=1e-12)


@pytest.mark.parametrize("name", ["EMA5", "MA", "local.EMA5", "5MA", "public"])
def test_unknown_local_factor(bars, name):
    with pytest.raises(ValueError) as err:
        fa.get_factor("000001.SZ", name, 20240102, 20240105)
    assert err.value.args == ("local factor name not found." + name,)
    assert bars == []


def test_factor_function_present_but_false(bars, monkeypatch):
    monkeypatch.setattr(fa, "op", types.SimpleNamespace(MA=None))
    with pytest.raises(ValueError) as err:
        fa.get_factor("000001.SZ", "ma5", 20240102, 20240105)
    assert err.value.args == ("Factor function not found.ma5",)
    monkeypatch.setattr(fa, "op", types.SimpleNamespace())
    with pytest.raises(AttributeError):
        fa.get_factor("000001.SZ", "ma5", 20240102, 20240105)


def test_short_history_fails_on_the_second_to_last_bar(monkeypatch):
    monkeypatch.setattr(fa, "history_bars", lambda *a: np.array([20240105150000]))
    with pytest.raises(IndexError):
        fa.get_factor("000001.SZ", "MA5", 20240102, 20240105)


def test_local_factor_with_no_dates_fails_on_the_subtraction(bars):
    with pytest.raises(TypeError):
        fa.get_factor("000001.SZ", "MA5")


# -- service factors ----------------------------------------------------------------------------------


def test_service_factor_request_and_table(sample_day):
    result = fa.get_factor(["000001.SZ", "600000.SH"], "public.MA5", 20240102, "2024-01-03", "all")
    assert factor_calls() == [
        (
            "public.MA5",
            "2024-01-02 09:30:00",
            "2024-01-03 09:30:00",
            "1d",
            "all",
            ["000001.SZ", "600000.SH"],
            True,
        )
    ]
    assert list(result.columns) == COLUMNS
    assert result["data_time"].tolist() == [D(2024, 1, 2), D(2024, 1, 3)] * 2
    assert all(type(d) is datetime.date for d in result["data_time"])
    assert result["security_code"].tolist() == ["000001.SZ"] * 2 + ["600000.SH"] * 2
    assert result["name"].tolist() == ["public.MA5"] * 4


def test_service_factor_keeps_four_columns_and_leaves_the_reply_alone():
    reply = pd.DataFrame(
        {
            "extra": [1],
            "value": [3.5],
            "name": ["public.X"],
            "data_time": ["2024-01-02 15:00:00"],
            "security_code": ["000001.SZ"],
        }
    )
    zlink.set_reply("get_factor", lambda *a: ServiceReply(reply, 0, "success"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = fa.get_factor("000001.SZ", "public.X", 20240102, 20240102, expect_df=False)
    assert result.to_dict("records") == [
        {"security_code": "000001.SZ", "data_time": D(2024, 1, 2), "name": "public.X", "value": 3.5}
    ]
    assert reply["data_time"].tolist() == ["2024-01-02 15:00:00"]
    assert factor_calls()[0][-1] is False


def test_service_failure():
    zlink.set_reply("get_factor", ServiceReply(None, -1, "no such factor"))
    with pytest.raises(ValueError) as err:
        fa.get_factor("000001.SZ", "public.MA5", 20240102, 20240105)
    assert err.value.args == ("zlink.get_factor failed: -1:no such factor",)


def test_service_reply_without_a_column():
    zlink.set_reply("get_factor", ServiceReply(pd.DataFrame({"security_code": ["x"]}), 0, "ok"))
    with pytest.raises(KeyError):
        fa.get_factor("000001.SZ", "public.MA5", 20240102, 20240105)


def test_local_rows_then_service_rows_under_one_index(bars):
    result = fa.get_factor("000001.SZ", ["MA2", "public.close"], 20240104, 20240105)
    assert result["name"].tolist() == ["MA2", "public.close", "public.close"]
    assert list(result.index) == [0, 1, 2]
    assert result.loc[0, "value"] == "11.75"


def test_an_error_in_a_later_factor_drops_every_row(bars):
    with pytest.raises(ValueError):
        fa.get_factor("000001.SZ", ["MA2", "EMA2"], 20240104, 20240105)


def test_empty_factor_list_leaves_nothing_to_stack(bars):
    with pytest.raises(ValueError):
        fa.get_factor("000001.SZ", [], 20240104, 20240105)


# -- dates --------------------------------------------------------------------------------------------


@pytest.mark.parametrize("func", ["calc_factor", "get_factor"])
@pytest.mark.parametrize(
    "start, end, text",
    [(20240102, None, "Expect end_date"), (None, 20240102, "Expect start_date")],
)
def test_one_date_alone_is_refused(bars, func, start, end, text):
    if func == "calc_factor":
        call = lambda: fa.calc_factor("000001.SZ", "close", "c", start, end)
    else:
        call = lambda: fa.get_factor("000001.SZ", "MA5", start, end)
    with pytest.raises(ValueError) as err:
        call()
    assert err.value.args == (text,)
    assert bars == [] and zlink.calls == []


def test_codes_are_validated_before_the_dates():
    with pytest.raises(TypeError):
        fa.get_factor(5, "MA5", 20240102, None)


# -- calc_factor --------------------------------------------------------------------------------------


@pytest.fixture
def calculator(monkeypatch):
    calls = []
    index = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04"], name="dt")
    values = pd.DataFrame({"000001.SZ": [1.0, 2.0, 3.0], "600000.SH": [4.0, 5.0, 6.0]}, index=index)

    def calc_factor(**kwargs):
        calls.append(kwargs)
        return values, "prices"

    monkeypatch.setattr(fa, "factor_cal", types.SimpleNamespace(calc_factor=calc_factor))
    return calls


def test_calc_factor_request_and_long_table(calculator):
    result = fa.calc_factor(
        ["000001.SZ", "600000.SH"], "close / ma(close, 5)", "ratio", 20240102, "2024-01-04", "1w"
    )
    assert calculator == [
        {
            "market_code": ["000001.SZ", "600000.SH"],
            "factor_name": "close / ma(close, 5)",
            "start_time": "2024-01-02",
            "end_time": "2024-01-04",
            "frequency": "1w",
        }
    ]
    assert list(result.columns) == COLUMNS
    assert result["security_code"].tolist() == ["000001.SZ"] * 3 + ["600000.SH"] * 3
    assert result["data_time"].tolist() == [pd.Timestamp(f"2024-01-0{d}") for d in (2, 3, 4)] * 2
    assert result["name"].tolist() == ["ratio"] * 6
    assert result["value"].tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    assert list(result.index) == list(range(6))


def test_calc_factor_on_the_stand_in_calculator():
    from valtrix import sample_factor

    result = fa.calc_factor("000001.SZ", "close", "close", "2024-01-02", "2024-01-05")
    assert result["data_time"].tolist() == [pd.Timestamp(f"2024-01-0{d}") for d in (2, 3, 4, 5)]
    rows = sample_factor.positions(D(2024, 1, 2), D(2024, 1, 5))
    assert (
        result["value"].tolist()
        == sample_factor.closes("000001.SZ")[rows.start : rows.stop].tolist()
    )
    # The calculator looks its source up; it never runs it.
    with pytest.raises(ValueError):
        fa.calc_factor("000001.SZ", "__import__('os').system('true')", "x", 20240102, 20240105)


def test_calc_factor_with_no_dates_fails_on_the_date_text(calculator):
    with pytest.raises(ValueError):
        fa.calc_factor("000001.SZ", "close", "c", None, None)
    assert calculator == []


# -- without the outside factor package ---------------------------------------------------------------

_WITHOUT_FACTOR = r"""
import sys, datetime
import numpy as np
class _Hide:
    def find_spec(self, name, path=None, target=None):
        if name == HIDDEN:
            raise RAISED(name)
sys.meta_path.insert(0, _Hide())
from valtrix import ServiceReply, zlink
from valtrix.nimbra.datac.services import factor as fa
print(sorted(n for n in ("op", "factor_cal") if hasattr(fa, n)))
try:
    fa.calc_factor("000001.SZ", "close", "c", 20240102, 20240105)
except NameError as e:
    print("calc", e)
calls = []
def bars(*a):
    calls.append(a[3])
    return np.array([20240104150000, 20240105150000]) if a[3] == "orig_time" else np.array([1.0, 2.0])
fa.history_bars = bars
try:
    fa.get_factor("000001.SZ", "MA5", 20240102, 20240105)
except NameError as e:
    print("local", e, calls)
print(len(fa.get_factor("000001.SZ", "public.MA5", 20240102, 20240105)))
"""


@pytest.mark.parametrize(
    "hidden, raised, present",
    [
        ("valtrix.factor", "ModuleNotFoundError", "[]"),
        ("valtrix.factor.op", "RuntimeError", "[]"),
        ("valtrix.factor.factor_cal", "ModuleNotFoundError", "['op']"),
    ],
)
def test_module_imports_without_the_factor_package(hidden, raised, present):

    code = f"HIDDEN = {hidden!r}\nRAISED = {raised}\n" + _WITHOUT_FACTOR
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == present
    assert lines[1] == "calc name 'factor_cal' is not defined"
    if present == "[]":
        assert lines[2] == "local name 'op' is not defined ['orig_time', 'close_price']"
        assert lines[3] == "4"
    else:
        assert lines[2] == "4"


@pytest.mark.parametrize("hidden", ["valtrix.factor", "valtrix.factor.op"])
def test_keyboard_interrupt_of_the_factor_package_is_not_swallowed(hidden):
    # The submodule's interrupt must not be read as a missing name.
    code = _WITHOUT_FACTOR.replace("HIDDEN", repr(hidden)).replace("RAISED", "KeyboardInterrupt")
    proc = run_python(code)
    assert proc.returncode != 0 and "KeyboardInterrupt" in proc.stderr


@pytest.mark.parametrize(
    "missing", [None, "valtrix.nimbra.apis.api_base", "valtrix.nimbra.datac.validators"]
)
def test_import(missing):
    proc = imports_cleanly(MODULE, missing)
    assert (proc.returncode == 0) == (missing is None), proc.stderr


# -- hostile input ------------------------------------------------------------------------------------


def test_hostile_input():
    setup = """
import datetime
from valtrix.nimbra.apis import api_base
api_base.CURRENT_DAY = datetime.date(2024, 1, 5)
"""
    run_hostile(MODULE, [fn.name for fn in FUNCTIONS], setup=setup)
