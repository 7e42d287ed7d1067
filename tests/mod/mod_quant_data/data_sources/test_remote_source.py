import datetime
import inspect
import sys
import types
import warnings

import logbook
import numpy as np
import pandas as pd
import pytest

import valtrix.nimbra.datac as xrdatac
from tests.child import run_python
from tests.hostile import imports_cleanly, run_hostile
from tests.mod.mod_quant_data.data_sources.conftest import PriceSpy, fake_datetime, ts
from tests.mod.mod_quant_data.data_sources.test_remote_source_native import (
    native_already_executing,
)
from tests.mod.mod_quant_data.data_sources.test_remote_source_steps import Steps
from valtrix import zlink
from valtrix.nimbra.const import COMMISSION_TYPE, EVENT, TRADING_CALENDAR_TYPE
from valtrix.nimbra.core.events import Event
from valtrix.nimbra.data.base_data_source.data_source import BaseDataSource
from valtrix.nimbra.data.base_data_source.storages import FuturesTradingParameters
from valtrix.nimbra.data.trading_dates_mixin import TradingDatesMixin
from valtrix.nimbra.environment import Environment
from valtrix.nimbra.interface import AbstractDataSource
from valtrix.nimbra.mod.mod_quant_data.data_sources import remote_source as rs

MODULE = "valtrix.nimbra.mod.mod_quant_data.data_sources.remote_source"
RemoteSource = rs.RemoteSource
# RemoteSource's own methods, in the order the class defines them.
METHODS = [
    "get_trading_calendars",
    "get_instruments",
    "is_st_stock",
    "is_suspended",
    "_get_minute_bars_of_day",
    "_prepare_for",
    "get_dividend",
    "get_yield_curve",
    "_n_trading_days_before",
    "_RemoteSource__get_day_bars",
    "_get_day_bars",
    "_ndarray_from_df",
    "_history_day_bars",
    "history_bars",
    "get_trading_minutes_for",
    "get_bar",
    "get_last_price",
    "get_commission_info",
    "_get_future_info",
    "current_snapshot",
    "get_settle_price",
    "get_split",
    "available_data_range",
    "get_share_transformation",
    "get_futures_trading_parameters",
]

DAILY_COLUMNS = ["open_price", "high_price", "low_price", "close_price", "volume", "total_turnover"]


def instrument(code, ins_type="stock", listed="2000-01-04"):
    return types.SimpleNamespace(market_code=code, type=ins_type, listed_date=pd.Timestamp(listed))


def minute_days(spy):
    """(start, end) of every one-minute get_price call."""
    return [(a[1], a[2]) for a, k in spy.calls if k.get("frequency") == "1m"]


# -- module and class ---------------------------------------------------------------------------


def test_module_imports_cleanly_and_needs_its_imports():
    assert imports_cleanly(MODULE).returncode == 0
    missing = imports_cleanly(MODULE, missing="lru")
    assert missing.returncode != 0 and "lru" in missing.stderr


def test_class_shape_bases_and_method_order():
    assert RemoteSource.__mro__[1:3] == (TradingDatesMixin, AbstractDataSource)
    assert RemoteSource.__module__ == MODULE and RemoteSource.__qualname__ == "RemoteSource"
    own = [n for n in vars(RemoteSource) if not n.startswith("__") or n == "__init__"]
    assert own == ["__init__", *METHODS]
    assert isinstance(vars(RemoteSource)["_ndarray_from_df"], staticmethod)
    params = inspect.signature(RemoteSource.history_bars).parameters
    assert [(n, p.default) for n, p in params.items()][6:] == [
        ("skip_suspended", True),
        ("include_now", False),
        ("adjust_type", "pre"),
        ("adjust_orig", None),
    ]
    assert inspect.signature(RemoteSource.get_yield_curve).parameters["tenor"].default is None
    assert (
        RemoteSource.get_share_transformation.__doc__
        == "获取获取转股信息\nxrdatac不支持此API时返回 None"
    )


def test_module_names_are_bound_in_order():
    names = list(vars(rs))
    expected = [
        "datetime",
        "groupby",
        "np",
        "pd",
        "xrdatac",
        "lru_dict",
        "TradingDatesMixin",
        "COMMISSION_TYPE",
        "Environment",
        "EVENT",
        "AbstractDataSource",
        "Instrument",
        "convert_dt_to_int",
        "convert_dt_to_date_str",
        "convert_int_to_datetime",
        "system_log",
        "lru_cache",
        "TRADING_CALENDAR_TYPE",
        "BaseDataSource",
        "InstrumentStore",
        "FuturesTradingParameters",
        "string_types",
        "resample_bars",
    ]
    assert [n for n in names if n in expected] == expected
    assert rs.xrdatac is xrdatac


# -- construction ----------------------------------------------------------------------------


def test_construction_logs_in_first_then_loads_instruments_and_calendar(env, monkeypatch):
    order = []
    monkeypatch.setenv("VALTRIX_LICENSE", "alice:secret")
    real_all, real_dates = xrdatac.all_instruments, xrdatac.get_trading_dates

    def all_instruments():
        order.append(("all_instruments", zlink.logged_in_user))
        return real_all()

    def get_trading_dates(*args):
        order.append(("get_trading_dates", args))
        return real_dates(*args)

    monkeypatch.setattr(xrdatac, "all_instruments", all_instruments)
    monkeypatch.setattr(xrdatac, "get_trading_dates", get_trading_dates)
    src = RemoteSource()
    assert order == [
        ("all_instruments", "alice"),
        ("get_trading_dates", ("2005-01-04", "2050-01-01")),
    ]
    assert [k for k in vars(src) if k != "_converted_bars"] == [
        "_ins_id_or_sym_type_map",
        "_instruments_stores",
        "_trading_dates",
        "trading_calendars",
        "_history_cache",
        "_minute_bar_cache",
    ]
    assert list(src._instruments_stores) == list(BaseDataSource.DEFAULT_INS_TYPES)
    assert src._ins_id_or_sym_type_map["000001.SZ"] == "stock"
    assert src._ins_id_or_sym_type_map["RB2405"] == "Future"
    assert src._ins_id_or_sym_type_map["平安银行"] == "stock"
    assert isinstance(src._trading_dates, pd.DatetimeIndex)
    assert src._trading_dates[0] == ts("2005-01-04")
    cal = src.get_trading_calendars()
    assert list(cal) == [TRADING_CALENDAR_TYPE.EXCHANGE]
    assert cal[TRADING_CALENDAR_TYPE.EXCHANGE] is src._trading_dates
    assert src.get_trading_calendars() is cal
    assert src._history_cache == {}
    assert len(src._minute_bar_cache) == 0 and src._minute_bar_cache.get_size() == 512


def test_construction_without_account_goes_on(env, monkeypatch, capsys):
    monkeypatch.delenv("VALTRIX_LICENSE", raising=False)
    src = RemoteSource()
    assert zlink.logged_in_user is None
    assert "当前环境未配置用户名和密码" in capsys.readouterr().out
    assert len(list(src.get_instruments())) == 8


def test_invalid_records_are_left_out(env, monkeypatch):
    table = pd.DataFrame(
        {
            "market_code": ["", None, 5, "000001.SZ"],
            "symbol": ["a", "b", "c", "d"],
            "type": ["stock"] * 4,
            "listed_date": [pd.Timestamp("2000-01-04")] * 4,
        }
    )
    monkeypatch.setattr(xrdatac, "all_instruments", lambda: table)
    src = RemoteSource()
    assert [i.market_code for i in src.get_instruments()] == ["000001.SZ"]


def test_record_without_market_code_fails_with_key_error(env, monkeypatch):
    monkeypatch.setattr(xrdatac, "all_instruments", lambda: pd.DataFrame({"symbol": ["x"]}))
    with pytest.raises(KeyError):
        RemoteSource()


def test_calendar_without_data_ends_construction(env, monkeypatch):
    monkeypatch.setattr(xrdatac, "get_trading_dates", lambda *a: None)
    with pytest.raises(TypeError):
        RemoteSource()


def test_code_listed_by_two_stores_goes_to_the_later_type(env, monkeypatch):
    class TwoStores(rs.InstrumentStore):
        @property
        def all_id_and_syms(self):
            return ["SHARED", *super().all_id_and_syms]

    monkeypatch.setattr(rs, "InstrumentStore", TwoStores)
    src = RemoteSource()
    assert src._ins_id_or_sym_type_map["SHARED"] == BaseDataSource.DEFAULT_INS_TYPES[-1]


# -- instruments ---------------------------------------------------------------------------------


ALL_CODES = [
    "000001.SZ",
    "000002.SZ",
    "300750.SZ",
    "430047.BJ",
    "600000.SH",
    "601318.SH",
    "000001.SH",
    "RB2405",
]


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({}, ALL_CODES),
        ({"types": []}, ALL_CODES),
        ({"types": ["Future", "index"]}, ["RB2405", "000001.SH"]),
        ({"types": ["Future", "Future"]}, ["RB2405", "RB2405"]),
        ({"types": ["bond"]}, []),
        ({"types": [None, "index"]}, ["000001.SH"]),
        ({"id_or_syms": []}, []),
        ({"id_or_syms": ["nope", "也不是"]}, []),
        (
            {"id_or_syms": ["RB2405", "600000.SH", "000001.SZ"]},
            ["600000.SH", "000001.SZ", "RB2405"],
        ),
        ({"id_or_syms": ["RB2405", "unknown", "平安银行"]}, ["000001.SZ", "RB2405"]),
        ({"id_or_syms": ["000001.SH"], "types": ["Future"]}, ["000001.SH"]),
    ],
)
def test_get_instruments(source, kwargs, expected):
    assert [i.market_code for i in source.get_instruments(**kwargs)] == expected


def test_get_instruments_is_lazy_and_asks_each_store_once(source, monkeypatch):
    asked = []
    for ins_type, store in source._instruments_stores.items():
        real = store.get_instruments

        def spy(ids, real=real, ins_type=ins_type):
            asked.append((ins_type, None if ids is None else list(ids)))
            return real(ids)

        monkeypatch.setattr(store, "get_instruments", spy)
    result = source.get_instruments(["000001.SZ", "RB2405", "600000.SH"])
    assert asked == []
    assert iter(result) is result
    assert len(list(result)) == 3
    assert asked == [("stock", ["000001.SZ", "600000.SH"]), ("Future", ["RB2405"])]


@pytest.mark.parametrize("side", ["ours", "python"])
def test_get_instruments_refuses_a_step_inside_its_running_step(source, monkeypatch, side):
    # A store's iterator runs caller code, which may step the same result while the outer step still
    # runs inside that iterator: a generator refuses that step (it could free the store's iterator
    # mid-step), and the outer step goes on. Ours beside the same query written as a generator.
    store = source._instruments_stores["stock"]
    stocks = list(store.get_instruments(None))
    inner = []

    def keep(ins):
        try:
            inner.extend(i.market_code for i in result)
        except ValueError as e:
            inner.append(repr(e))
        return True

    monkeypatch.setattr(store, "get_instruments", lambda ids: filter(keep, stocks))

    def python_query():
        for t in ["stock"]:
            yield from source._instruments_stores[t].get_instruments(None)

    result = source.get_instruments(types=["stock"]) if side == "ours" else python_query()
    assert [i.market_code for i in result] == [i.market_code for i in stocks]
    assert inner == [native_already_executing()] * len(stocks) and len(stocks) > 1


# -- module functions ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "expected"),
    [("000001.SZ", True), ("", False), (None, False), (5, False), (1.5, False), (b"x", False)],
)
def test_is_valid_order_book_ie(value, expected):
    assert rs._is_valid_order_book_ie(value) is expected


def test_is_suspended_series_is_cached_per_code(env, monkeypatch):
    calls = []
    real = xrdatac.is_suspended

    def spy(code, *args):
        calls.append((code, args))
        return real(code, *args)

    monkeypatch.setattr(xrdatac, "is_suspended", spy)
    flags = rs._is_suspended("000002.SZ")
    assert calls == [("000002.SZ", ())]
    assert flags.index[0] == ts("2020-01-02") and flags.dtype == bool
    assert flags[ts("2024-03-05")] and not flags[ts("2024-03-04")]
    assert rs._is_suspended("000002.SZ") is flags
    assert len(calls) == 1


def test_is_suspended_failure_is_not_cached(monkeypatch):
    answers = iter([None, pd.DataFrame({"X": [False]}, index=[ts("2024-01-02")])])
    monkeypatch.setattr(xrdatac, "is_suspended", lambda code: next(answers))
    with pytest.raises(TypeError):
        rs._is_suspended("X")
    assert list(rs._is_suspended("X")) == [False]


def test_get_tick_size_is_cached(monkeypatch):
    calls = []
    real = xrdatac.instruments
    monkeypatch.setattr(xrdatac, "instruments", lambda code: calls.append(code) or real(code))
    assert rs._get_tick_size("RB2405") == 1.0
    assert rs._get_tick_size("RB2405") == 1.0
    assert calls == ["RB2405"]
    assert rs._get_tick_size.cache_info().maxsize == 256
    assert rs._is_suspended.cache_info().maxsize == 128


# -- bar array conversion ------------------------------------------------------------------------


@pytest.fixture
def bars_df():
    index = pd.DatetimeIndex([ts("2024-01-04 09:31"), ts("2024-01-04 09:32")])
    return pd.DataFrame(
        {"open": [1.0, 2.0], "close": [1.5, 2.5], "volume": np.array([10, 20], dtype=np.int32)},
        index=index,
    )


@pytest.mark.parametrize(
    ("fields", "names"),
    [
        (None, ("orig_time", "open", "close", "volume")),
        (["close"], ("close",)),
        (["close", "orig_time"], ("orig_time", "close")),
        (["orig_time", "orig_time", "close"], ("orig_time", "close")),
        (["volume", "open"], ("volume", "open")),
    ],
)
def test_ndarray_from_df_fields(bars_df, fields, names):
    arr = RemoteSource._ndarray_from_df(bars_df, fields)
    assert arr.dtype.names == names
    if "orig_time" in names:
        assert arr.dtype["orig_time"] == np.dtype(np.uint64)
        assert arr["orig_time"].tolist() == [20240104093100, 20240104093200]
    if "volume" in names:
        assert arr.dtype["volume"] == np.dtype(np.int32)
        assert arr["volume"].tolist() == [10, 20]


def test_ndarray_from_df_empty_table_keeps_the_record_type(bars_df):
    arr = RemoteSource._ndarray_from_df(bars_df.iloc[:0], None)
    assert len(arr) == 0 and arr.dtype.names == ("orig_time", "open", "close", "volume")


def test_ndarray_from_df_missing_field_is_a_key_error(bars_df):
    with pytest.raises(KeyError):
        RemoteSource._ndarray_from_df(bars_df, ["high"])


def test_ndarray_from_df_daily_midnight(source):
    df = pd.DataFrame({"close": [3.0]}, index=pd.DatetimeIndex([ts("2024-01-04")]))
    assert source._ndarray_from_df(df, None)["orig_time"].tolist() == [20240104000000]


def test_ndarray_from_df_calls_a_replaced_converter_per_row(bars_df, monkeypatch):
    seen = []
    monkeypatch.setattr(rs, "convert_dt_to_int", lambda dt: seen.append(dt) or 7)
    arr = RemoteSource._ndarray_from_df(bars_df, None)
    assert seen == list(bars_df.index) and arr["orig_time"].tolist() == [7, 7]


def test_ndarray_from_df_of_an_object_index(bars_df):
    df = bars_df.copy()
    df.index = pd.Index(list(bars_df.index), dtype=object)
    assert RemoteSource._ndarray_from_df(df, ["orig_time"])["orig_time"].tolist() == [
        20240104093100,
        20240104093200,
    ]


@pytest.mark.parametrize(
    "fields",
    [
        ["close", "orig_time"],
        ["open", "close", "orig_time"],
        ["orig_time", "close"],
        ["close"],
        None,
    ],
)
def test_ndarray_from_df_with_a_repeated_column_fails_as_the_steps_do(fields):
    """The first field the steps cannot fill is the one that fails, the time before or after."""
    index = pd.MultiIndex.from_tuples(
        [("000001.SZ", 20240102150000), ("000001.SZ", 20240103150000)],
        names=["market_code", "orig_time"],
    )
    df = pd.DataFrame(
        [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], index=index, columns=["close", "close", "open"]
    )
    with pytest.raises(Exception) as theirs:  # the steps' own error is the measure
        Steps.ndarray_from_df(df, fields)
    with pytest.raises(type(theirs.value)):
        RemoteSource._ndarray_from_df(df, fields)


def test_ndarray_from_df_fills_a_column_named_before_the_time_first():
    index = pd.MultiIndex.from_tuples(
        [("000001.SZ", 20240102150000)], names=["market_code", "orig_time"]
    )
    df = pd.DataFrame([[1.0, 2.0]], index=index, columns=["close", "close"])
    with pytest.raises(ValueError):
        RemoteSource._ndarray_from_df(df, ["close", "orig_time"])


def test_ndarray_from_df_reads_the_record_type_of_a_stand_in_numpy_as_numpy_does():
    # The module's numpy replaced by a stand-in whose dtype() gives an object that only looks like a
    # record type: it is read as numpy reads a dtype argument, and refused with numpy's own error.
    # Run in a child: taken for a record type, it crashes the interpreter.
    child = run_python(
        """
        import types
        import numpy as np
        import pandas as pd
        from valtrix.nimbra.mod.mod_quant_data.data_sources import remote_source as rs

        def looks_like(spec):
            return types.SimpleNamespace(fields=np.dtype(spec).fields, hasobject=False)

        stand_in = types.ModuleType("numpy")
        vars(stand_in).update(vars(np), dtype=looks_like)
        rs.np = stand_in
        df = pd.DataFrame({"open": [1.0]}, index=pd.DatetimeIndex(["2024-01-04 09:31"]))
        try:
            np.dtype(looks_like([("open", "<f8")]))
        except TypeError as e:
            print(e)
        try:
            rs.RemoteSource._ndarray_from_df(df, ["open"])
        except TypeError as e:
            print(e)
        """
    )
    assert child.returncode == 0, child.stderr[-3000:]
    numpy_says, ours = child.stdout.splitlines()
    assert ours == numpy_says


# -- daily bars -------------------------------------------------------------------------------------


DT = datetime.datetime(2024, 3, 8, 15, 0)


def test_weekly_frequency_is_not_implemented(source, ins, price_spy):
    with pytest.raises(NotImplementedError) as info:
        source.history_bars(ins["000001.SZ"], 5, "1w", None, DT)
    assert info.value.args == () and price_spy.calls == []


def test_daily_skip_branch_leaves_out_suspended_days(source, ins, price_spy):
    arr = source.history_bars(ins["000002.SZ"], 3, "1d", None, DT)
    assert arr.dtype.names == ("orig_time", "market_code", *DAILY_COLUMNS)
    assert arr.dtype["orig_time"] == np.uint64 and arr.dtype["market_code"] == object
    assert arr["orig_time"].tolist() == [20240304000000, 20240307000000, 20240308000000]
    assert set(arr["market_code"]) == {"000002.SZ"}
    ((args, kwargs),) = price_spy.calls
    assert args[0] == "000002.SZ" and args[2] == "2024-03-08"
    assert list(kwargs) == [
        "frequency",
        "adjust_type",
        "expect_df",
        "variety",
        "skip_suspended",
    ]
    assert kwargs == {
        "frequency": "1d",
        "adjust_type": "pre",
        "expect_df": True,
        "variety": "stock",
        "skip_suspended": True,
    }
    expected = xrdatac.get_price("000002.SZ", "2024-03-04", "2024-03-08", skip_suspended=True)
    assert arr["close_price"].tolist() == expected["close_price"].tolist()


@pytest.mark.parametrize(
    ("fields", "shape_check"),
    [
        ("close_price", lambda a: a.dtype == np.float64 and a.ndim == 1),
        (["close_price"], lambda a: a.dtype.names == ("close_price",)),
        (["close_price", "orig_time"], lambda a: a.dtype.names == ("close_price", "orig_time")),
    ],
)
def test_daily_field_forms(source, ins, fields, shape_check):
    arr = source.history_bars(ins["000001.SZ"], 4, "1d", fields, DT)
    assert len(arr) == 4 and shape_check(arr)


def test_daily_non_stock_takes_the_other_branch(source, ins, price_spy):
    arr = source.history_bars(ins["000001.SH"], 3, "1d", "close_price", DT)
    assert len(arr) == 3
    ((args, kwargs),) = price_spy.calls
    assert kwargs["variety"] == "index" and kwargs["skip_suspended"] is True
    # Three bars wanted: the fetch covers one trading day more.
    assert args[1:] == ("2024-03-05", "2024-03-08")


def test_daily_cache_extends_backwards_by_the_missing_count(source, ins, price_spy):
    index = ins["000001.SH"]
    source.history_bars(index, 3, "1d", None, DT, skip_suspended=False)
    assert price_spy.windows() == [("2024-03-05", "2024-03-08")]
    arr = source.history_bars(index, 6, "1d", None, DT, skip_suspended=False)
    # 4 rows cached, 6 wanted: 2 more (and one to spare) ending the trading day before the
    # earliest cached bar.
    assert price_spy.windows()[1] == ("2024-02-29", "2024-03-04")
    assert arr["orig_time"].tolist() == [
        20240301000000,
        20240304000000,
        20240305000000,
        20240306000000,
        20240307000000,
        20240308000000,
    ]
    entry = source._history_cache[("000001.SH", "pre")]
    assert entry.index.get_level_values("orig_time").is_monotonic_increasing
    assert len(entry) == 7
    source.history_bars(index, 6, "1d", None, DT, skip_suspended=False)
    assert len(price_spy.calls) == 2


def test_daily_cache_keys_and_clearing_on_pre_before_trading(env, source, ins, price_spy):
    source.history_bars(ins["000001.SZ"], 3, "1d", None, DT)
    source.history_bars(ins["000001.SZ"], 3, "1d", None, DT, adjust_type="post")
    source.history_bars(ins["000001.SZ"], 2, "1d", None, DT)
    assert set(source._history_cache) == {("000001.SZ", "pre"), ("000001.SZ", "post")}
    assert len(price_spy.calls) == 2
    cache = source._history_cache
    source._minute_bar_cache[("X", ts("2024-03-01"), "pre")] = None
    env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert source._history_cache is cache and cache == {}
    assert len(source._minute_bar_cache) == 1
    source.history_bars(ins["000001.SZ"], 3, "1d", None, DT)
    assert len(price_spy.calls) == 3


def test_daily_cache_ignores_dt_until_cleared(source, ins):
    code = ins["000001.SZ"]
    later_dt = DT + datetime.timedelta(days=3)
    first = source.history_bars(code, 2, "1d", "orig_time", DT, skip_suspended=False)
    later = source.history_bars(code, 2, "1d", "orig_time", later_dt, skip_suspended=False)
    assert first.tolist() == later.tolist() == [20240307000000, 20240308000000]
    # With skip on, the later day is selected but the cached table lacks it.
    source.history_bars(code, 2, "1d", "orig_time", DT)
    with pytest.raises(KeyError):
        source.history_bars(code, 2, "1d", "orig_time", later_dt)


def test_daily_none_answer_stays_cached(source, ins, monkeypatch):
    spy = PriceSpy(answer=lambda *a, **k: None)
    monkeypatch.setattr(xrdatac, "get_price", spy)
    assert source.history_bars(ins["000001.SZ"], 3, "1d", None, DT) is None
    assert source.history_bars(ins["000001.SZ"], 30, "1d", None, DT) is None
    assert len(spy.calls) == 1 and source._history_cache[("000001.SZ", "pre")] is None


def test_daily_listing_date_stops_the_extension(source, ins, price_spy):
    cache_key = ("300750.SZ", "pre")
    listed = ins["300750.SZ"]
    first_day = datetime.datetime(2018, 6, 12, 15)
    source.history_bars(listed, 1, "1d", None, first_day, skip_suspended=False)
    assert len(source._history_cache[cache_key]) == 2  # the listing day and the next
    arr = source.history_bars(listed, 5, "1d", None, first_day, skip_suspended=False)
    assert len(price_spy.calls) == 1 and len(arr) == 2


def test_daily_skip_branch_before_the_suspension_history_gives_none(source, ins, price_spy):
    assert (
        source.history_bars(ins["000001.SZ"], 3, "1d", None, datetime.datetime(2019, 6, 3)) is None
    )
    assert price_spy.calls == []


def test_daily_bar_count_zero_gives_an_empty_array(source, ins):
    for skip in (True, False):
        arr = source.history_bars(ins["000001.SZ"], 0, "1d", None, DT, skip_suspended=skip)
        assert len(arr) == 0 and arr.dtype.names[0] == "orig_time"


def test_daily_short_table_yields_all_rows(source, ins, monkeypatch):
    table = xrdatac.get_price("000001.SZ", "2024-03-07", "2024-03-08")
    monkeypatch.setattr(xrdatac, "get_price", lambda *a, **k: table.copy())
    arr = source.history_bars(ins["000001.SZ"], 5, "1d", "orig_time", DT)
    assert arr.tolist() == [20240307000000, 20240308000000]


def test_daily_selected_day_missing_from_a_long_table_is_a_key_error(source, ins, monkeypatch):
    table = xrdatac.get_price("000001.SZ", "2024-02-26", "2024-03-08")
    table = table.drop(index=("000001.SZ", 20240306150000))
    monkeypatch.setattr(xrdatac, "get_price", lambda *a, **k: table.copy())
    with pytest.raises(KeyError):
        source.history_bars(ins["000001.SZ"], 3, "1d", None, DT)


def test_n_trading_days_before(source):
    assert source._n_trading_days_before(DT, 1) == ts("2024-03-08")
    assert source._n_trading_days_before(DT, 3) == ts("2024-03-06")
    assert source._n_trading_days_before(datetime.datetime(2005, 2, 1), 10_000) == ts("2005-01-04")


def test_day_bars_read_their_time_as_text(source, ins, monkeypatch):
    """A reply whose orig_time is text is read with the same 14-digit format."""
    table = xrdatac.get_price("000001.SZ", "2024-03-06", "2024-03-08").reset_index()
    table["orig_time"] = table["orig_time"].astype(str)
    table = table.set_index(["market_code", "orig_time"])
    monkeypatch.setattr(xrdatac, "get_price", lambda *a, **k: table.copy())
    assert source.history_bars(ins["000001.SZ"], 2, "1d", "orig_time", DT).tolist() == [
        20240307000000,
        20240308000000,
    ]


# -- minute bars --------------------------------------------------------------------------------------


def test_minute_240_bars_fetch_each_day_alone(source, ins, price_spy):
    arr = source.history_bars(ins["000001.SZ"], 240, "1m", None, DT)
    assert len(arr) == 240
    assert arr["orig_time"][0] == 20240308093100 and arr["orig_time"][-1] == 20240308150000
    assert minute_days(price_spy) == [("2024-03-08", "2024-03-08")]
    arr = source.history_bars(ins["000001.SZ"], 300, "1m", "close_price", DT)
    assert minute_days(price_spy)[1:] == [("2024-03-07", "2024-03-07")]
    assert arr.ndim == 1 and len(arr) == 300
    assert price_spy.calls[1][1] == {
        "frequency": "1m",
        "adjust_type": "pre",
        "expect_df": True,
        "variety": "stock",
    }


def test_minute_prefetch_days_for_five_minutes(source, ins, monkeypatch):
    seen = []
    monkeypatch.setattr(source, "_prepare_for", lambda i, d, a: seen.append(list(d)))
    source.history_bars(ins["000001.SZ"], 100, "5m", "close_price", DT)
    assert seen == [[ts("2024-03-06"), ts("2024-03-07"), ts("2024-03-08")]]


def test_minute_prefetch_fills_many_days_with_one_call(source, ins, price_spy):
    arr = source.history_bars(ins["000001.SZ"], 1000, "1m", None, DT)
    assert len(arr) == 1000
    assert minute_days(price_spy) == [("2024-03-04", "2024-03-08")]
    for day in ("2024-03-04", "2024-03-08"):
        assert source._minute_bar_cache[("000001.SZ", ts(day), "pre")].shape == (240,)


def test_minute_suspended_days_are_skipped(source, ins, price_spy):
    thursday = datetime.datetime(2024, 3, 7, 10, 0)
    arr = source.history_bars(ins["000002.SZ"], 480, "1m", "orig_time", thursday)
    days = sorted({v // 1000000 for v in arr.tolist()})
    assert days == [20240304, 20240307]
    assert ("2024-03-05", "2024-03-05") not in minute_days(price_spy)


def test_minute_without_skip_caches_an_empty_day_as_none(source, ins, price_spy):
    arr = source.history_bars(ins["000002.SZ"], 480, "1m", "orig_time", DT, skip_suspended=False)
    assert sorted({v // 1000000 for v in arr.tolist()}) == [20240307, 20240308]
    source.history_bars(ins["000002.SZ"], 960, "1m", "orig_time", DT, skip_suspended=False)
    assert source._minute_bar_cache[("000002.SZ", ts("2024-03-06"), "pre")] is None
    before = len(price_spy.calls)
    source.history_bars(ins["000002.SZ"], 960, "1m", "orig_time", DT, skip_suspended=False)
    assert len(price_spy.calls) == before


def test_minute_empty_day_of_today_is_not_remembered(source, monkeypatch):
    today = pd.Timestamp(datetime.date.today())
    monkeypatch.setattr(xrdatac, "get_price", lambda *a, **k: None)
    assert source._get_minute_bars_of_day("000001.SZ", today, "pre", "stock") is None
    assert ("000001.SZ", today, "pre") not in source._minute_bar_cache
    past = ts("2024-03-05")
    assert source._get_minute_bars_of_day("000001.SZ", past, "pre", "stock") is None
    assert source._minute_bar_cache[("000001.SZ", past, "pre")] is None


def test_minute_future_night_session_sits_under_the_next_trading_day(source, ins, price_spy):
    monday = datetime.datetime(2024, 3, 4, 10, 0)
    arr = source.history_bars(ins["RB2405"], 1000, "1m", None, monday, skip_suspended=False)
    assert len(arr) == 1000 and "trading_date" in arr.dtype.names
    assert len(minute_days(price_spy)) == 1
    monday_bars = source._minute_bar_cache[("RB2405", ts("2024-03-04"), "pre")]
    assert monday_bars["orig_time"][0] == 20240301210100
    assert monday_bars["orig_time"][119] == 20240301230000
    assert monday_bars["orig_time"][120] == 20240304090100
    assert len(monday_bars) == 345


def test_minute_listing_bounds_the_day_list(source, monkeypatch):
    seen = []
    real = source.get_trading_dates

    def spy(start, end):
        seen.append((start, end))
        return real(start, end)

    monkeypatch.setattr(source, "get_trading_dates", spy)
    young = instrument("000001.SZ", listed="2023-11-29")
    source.history_bars(young, 10, "1m", None, DT, skip_suspended=False)
    assert seen[0] == (ts("2023-11-29"), DT)
    old = instrument("000001.SZ", listed="2000-01-04")
    source.history_bars(old, 10, "1m", None, DT, skip_suspended=False)
    assert seen[-1] == (DT - datetime.timedelta(365), DT)


def test_minute_single_day_list_and_fewer_bars_than_asked(source, price_spy):
    first_day = instrument("000001.SZ", listed="2024-02-19")
    arr = source.history_bars(first_day, 10_000, "1m", None, datetime.datetime(2024, 2, 19), False)
    assert len(arr) == 240 and arr["orig_time"][0] == 20240219093100


def test_minute_bar_count_zero_gives_an_empty_array(source, ins):
    arr = source.history_bars(ins["000001.SZ"], 0, "1m", None, DT)
    assert len(arr) == 0 and arr.dtype.names[0] == "orig_time"


@pytest.mark.parametrize("frequency", ["2h", "5d", "tick", "m", "0m", "-5m", ""])
def test_minute_frequency_must_be_minutes(source, ins, frequency, price_spy):
    with pytest.raises(ValueError):
        source.history_bars(ins["000001.SZ"], 5, frequency, None, DT)
    assert price_spy.calls == [] and len(source._minute_bar_cache) == 0


def test_minute_resampling(source, ins):
    arr = source.history_bars(ins["000001.SZ"], 4, "5m", ["orig_time", "close_price"], DT)
    assert arr["orig_time"].tolist() == [
        20240308144500,
        20240308145000,
        20240308145500,
        20240308150000,
    ]
    one = source.history_bars(ins["000001.SZ"], 240, "1m", None, DT)
    assert arr["close_price"][-1] == one["close_price"][-1]


def test_minute_answer_is_a_new_array(source, ins):
    arr = source.history_bars(ins["000001.SZ"], 240, "1m", None, DT)
    cached = source._minute_bar_cache[("000001.SZ", ts("2024-03-08"), "pre")]
    arr["close_price"][:] = -1.0
    assert (cached["close_price"] > 0).all()


# A cached day array that is an ndarray subclass saying something else than its own buffer holds: a
# len() above its length, or a `dtype` that poses as its record type with the fields elsewhere. The
# answer is the day's records, as numpy's concatenation of that day gives them. Run in a child: a copy
# sized or laid out by what the subclass says reads past the day's records.
MINUTE_POSER = """
    import datetime
    import numpy as np
    import pandas as pd
    from valtrix.nimbra.environment import Environment
    from valtrix.nimbra.mod.mod_quant_data.data_sources import remote_source as rs

    class LongLen(np.ndarray):
        def __len__(self):
            return 10**6

    class Posing:
        def __init__(self, real):
            self.dtype = real  # numpy reads the record type from here
            wide = np.dtype({{
                "names": real.names,
                "formats": [real.fields[n][0] for n in real.names],
                "offsets": [8 * real.itemsize + real.fields[n][1] for n in real.names],
                "itemsize": 9 * real.itemsize,
            }})
            self.fields = wide.fields

        def __eq__(self, other):
            return True

        __hash__ = object.__hash__

    class OtherType(np.ndarray):
        @property
        def dtype(self):
            return Posing(super().dtype)

    env = Environment()
    source = rs.RemoteSource()
    env.instruments = {{i.market_code: i for i in source.get_instruments()}}
    stock = env.instruments["000001.SZ"]
    dt = datetime.datetime(2024, 3, 8, 15, 0)
    source.history_bars(stock, 240, "1m", "orig_time", dt)
    key = ("000001.SZ", pd.Timestamp("2024-03-08"), "pre")
    day = source._minute_bar_cache[key].copy()
    source._minute_bar_cache[key] = day.view({kind})
    arr = source.history_bars(stock, {bar_count}, "1m", None, dt)
    print(type(arr).__name__, len(arr), np.array_equal(arr, day))
    """


@pytest.mark.parametrize("kind, bar_count", [("LongLen", 500), ("OtherType", 240)])
def test_minute_day_array_read_by_its_own_length_and_record_type(kind, bar_count):
    child = run_python(MINUTE_POSER.format(kind=kind, bar_count=bar_count))
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.splitlines()[-1] == "ndarray 240 True"


def test_minute_cache_evicts_beyond_512(source):
    cache = source._minute_bar_cache
    for i in range(513):
        cache[("X", ts("2024-01-01") + pd.Timedelta(days=i), "pre")] = None
    assert len(cache) == 512 and ("X", ts("2024-01-01"), "pre") not in cache


@pytest.mark.parametrize(
    ("cached_of_ten", "span_extra", "prefetched"),
    [
        # 4 missing over 6 trading days: 4 >= 3, 0.4 >= 0.2, 1.5 <= 2.0
        ([0, 1, 3, 5, 8, 9], None, True),
        # the same count spread over 9 trading days: 2.25 > 2.0
        ([0, 2, 3, 5, 6, 7], None, False),
        # 2 missing
        ([0, 1, 2, 3, 4, 5, 6, 7], None, False),
    ],
)
def test_prepare_for_thresholds(source, price_spy, cached_of_ten, span_extra, prefetched):
    days = list(source.get_trading_dates(ts("2024-02-26"), ts("2024-03-08")))
    assert len(days) == 10
    for i in cached_of_ten:
        source._minute_bar_cache[("000001.SZ", days[i], "pre")] = None
    source._prepare_for(instrument("000001.SZ"), days, "pre")
    missing = [d for i, d in enumerate(days) if i not in cached_of_ten]
    if prefetched:
        assert minute_days(price_spy) == [
            (missing[0].strftime("%Y-%m-%d"), missing[-1].strftime("%Y-%m-%d"))
        ]
        for d in missing:
            assert len(source._minute_bar_cache[("000001.SZ", d, "pre")]) == 240
        # Days between the missing ones keep their entries.
        assert source._minute_bar_cache[("000001.SZ", days[5], "pre")] is None
    else:
        assert price_spy.calls == []


def test_prepare_for_skips_a_small_share_of_missing_days(source, price_spy):
    days = list(source.get_trading_dates(ts("2024-02-19"), ts("2024-03-22")))[:20]
    for d in days[:17]:
        source._minute_bar_cache[("000001.SZ", d, "pre")] = None
    source._prepare_for(instrument("000001.SZ"), days, "pre")  # 3 of 20: 0.15 < 0.2
    assert price_spy.calls == []


def test_prepare_for_with_no_answer_stores_nothing(source, monkeypatch):
    monkeypatch.setattr(xrdatac, "get_price", lambda *a, **k: None)
    days = list(source.get_trading_dates(ts("2024-03-04"), ts("2024-03-08")))
    source._prepare_for(instrument("000001.SZ"), days, "pre")
    assert len(source._minute_bar_cache) == 0


# -- status flags ---------------------------------------------------------------------------------


def test_is_st_stock(source, monkeypatch):
    assert source.is_st_stock("000002.SZ", [ts("2024-06-04")]) == [True]
    assert source.is_st_stock("000002.SZ", [ts("2024-05-31")]) == [False]
    flags = source.is_st_stock("000002.SZ", [ts("2024-05-30"), ts("2024-05-31"), ts("2024-06-03")])
    assert flags.tolist() == [False, False, True]
    # A run with gaps gets a flag per trading day of the whole span.
    assert len(source.is_st_stock("000002.SZ", [ts("2024-05-27"), ts("2024-05-31")])) == 5
    monkeypatch.setattr(xrdatac, "is_st_stock", lambda *a: None)
    assert source.is_st_stock("000002.SZ", [1, 2, 3]) == [False, False, False]
    with pytest.raises(IndexError):
        source.is_st_stock("000002.SZ", [])


def test_is_suspended_flags(source, monkeypatch):
    dates = [datetime.date(2024, 3, 4), datetime.date(2024, 3, 5), datetime.date(2024, 3, 6)]
    assert source.is_suspended("000002.SZ", dates).tolist() == [False, True, True]
    calls = []
    monkeypatch.setattr(xrdatac, "is_suspended", lambda *a: calls.append(a))
    assert source.is_suspended("RB2405", dates) == [False] * 3
    assert source.is_suspended("RB2405", []) == []
    assert calls == []
    assert source.is_suspended("000002.SZ", dates) == [False] * 3
    assert calls == [("000002.SZ", "2024-03-04", "2024-03-06")]
    with pytest.raises(IndexError):
        source.is_suspended("000002.SZ", [])


def test_is_suspended_catches_value_error_only(source, monkeypatch):
    def fail(*a):
        raise ValueError("bad reply")

    monkeypatch.setattr(xrdatac, "is_suspended", fail)
    assert source.is_suspended("000002.SZ", [ts("2024-03-04")]) == [False]

    def broken(*a):
        raise KeyError("x")

    monkeypatch.setattr(xrdatac, "is_suspended", broken)
    with pytest.raises(KeyError):
        source.is_suspended("000002.SZ", [ts("2024-03-04")])


# -- dividends, splits, yield curve, share transformation --------------------------------------------

DIVIDEND_DTYPE = [
    ("announcement_date", "<u4"),
    ("book_closure_date", "<u4"),
    ("ex_dividend_date", "<u4"),
    ("payable_date", "<u4"),
    ("dividend_cash_before_tax", "<f8"),
    ("round_lot", "<u4"),
]


def dividend_table(announced, payable="2024-03-20"):
    return pd.DataFrame(
        {
            "dividend_cash_before_tax": [2.5] * len(announced),
            "market_code": ["000001.SZ"] * len(announced),
            "book_closure_date": pd.to_datetime(["2024-03-12"] * len(announced)),
            "ex_dividend_date": pd.to_datetime(["2024-03-13"] * len(announced)),
            "payable_date": pd.to_datetime([payable] * len(announced)),
            "round_lot": [10] * len(announced),
        },
        index=pd.DatetimeIndex(pd.to_datetime(announced), name="declaration_announcement_date"),
    )


def test_get_dividend_record_array(source, ins, monkeypatch):
    calls = []
    table = dividend_table(["2024-03-05", "2099-01-01"])
    monkeypatch.setattr(
        xrdatac,
        "get_dividend",
        lambda code, **kw: calls.append((code, kw)) or table.copy(),
        raising=False,
    )
    arr = source.get_dividend(ins["000001.SZ"])
    assert calls == [("000001.SZ", {"adjusted": False})]
    assert arr.dtype == np.dtype(DIVIDEND_DTYPE)
    assert arr.tolist() == [(20240305, 20240312, 20240313, 20240320, 2.5, 10)]


def test_get_dividend_missing_date_is_zero(source, ins, monkeypatch):
    table = dividend_table(["2024-03-05"], payable=None)
    monkeypatch.setattr(xrdatac, "get_dividend", lambda code, **kw: table, raising=False)
    assert source.get_dividend(ins["000001.SZ"])["payable_date"].tolist() == [0]


def test_get_dividend_keeps_rows_announced_exactly_now(source, ins, monkeypatch):
    now = datetime.datetime(2024, 3, 5, 0, 0)
    monkeypatch.setattr(rs, "datetime", fake_datetime(now.date(), now))
    monkeypatch.setattr(
        xrdatac,
        "get_dividend",
        lambda code, **kw: dividend_table(["2024-03-05", "2024-03-06"]),
        raising=False,
    )
    assert len(source.get_dividend(ins["000001.SZ"])) == 1


@pytest.mark.parametrize("answer", [None, dividend_table([])])
def test_get_dividend_without_data(source, ins, monkeypatch, answer):
    monkeypatch.setattr(xrdatac, "get_dividend", lambda code, **kw: answer, raising=False)
    assert source.get_dividend(ins["000001.SZ"]) is None


def test_get_dividend_all_in_the_future_is_an_empty_array(source, ins, monkeypatch):
    monkeypatch.setattr(
        xrdatac, "get_dividend", lambda code, **kw: dividend_table(["2099-01-01"]), raising=False
    )
    arr = source.get_dividend(ins["000001.SZ"])
    assert arr is not None and len(arr) == 0 and arr.dtype == np.dtype(DIVIDEND_DTYPE)


def test_get_dividend_errors_reach_the_caller(source, ins, monkeypatch):
    def fail(code, **kw):
        raise ValueError("get_dividend  fail.-1denied")

    monkeypatch.setattr(xrdatac, "get_dividend", fail, raising=False)
    with pytest.raises(ValueError, match="get_dividend  fail"):
        source.get_dividend(ins["000001.SZ"])


SPLIT_DTYPE = np.dtype([("ex_date", np.int64), ("split_factor", np.float64)])


# A date-like value whose DateInt no field of the record array holds (a year far out, a negative
# one): the DateInt is reckoned in Python integers and stored as numpy stores it, refused or kept as
# numpy's own store of that integer is. Run in a child: reckoned in 64 bits, a far year overflows.
DATE_INT_OUT_OF_RANGE = """
    import numpy as np
    import pandas as pd
    import valtrix.nimbra.datac as xrdatac
    from valtrix.nimbra.environment import Environment
    from valtrix.nimbra.mod.mod_quant_data.data_sources import remote_source as rs

    class Day:
        def __init__(self, year):
            self.year, self.month, self.day = year, 3, 20

        def __le__(self, other):
            return True

    def outcome(store):
        try:
            return repr(store())
        except Exception as e:
            return f"{{type(e).__name__}}: {{e}}"

    def numpy_store(dtype, value):
        def store():
            arr = np.zeros(1, dtype=[("d", dtype)])
            arr["d"] = [value]
            return int(arr["d"][0])
        return store

    env = Environment()
    source = rs.RemoteSource()
    env.instruments = {{i.market_code: i for i in source.get_instruments()}}
    stock = env.instruments["000001.SZ"]
    for year in [-1, 500000, 10**15]:
        day = Day(year)
        dividends = pd.DataFrame(
            {{
                "dividend_cash_before_tax": [2.5],
                "book_closure_date": pd.to_datetime(["2024-03-12"]),
                "ex_dividend_date": pd.to_datetime(["2024-03-13"]),
                "payable_date": np.array([day], dtype=object),
                "round_lot": [10],
            }},
            index=pd.DatetimeIndex(["2024-03-05"]),
        )
        splits = pd.DataFrame({{"split_factor": [1.5]}}, index=pd.Index([day], dtype=object))
        xrdatac.get_dividend = lambda code, **kw: dividends
        xrdatac.get_split = lambda code: splits
        date_int = year * 10000 + 320
        print(
            outcome(lambda: int(source.get_dividend(stock)["payable_date"][0]))
            == outcome(numpy_store("<u4", date_int)),
            outcome(lambda: int(source.get_split(stock)["ex_date"][0]))
            == outcome(numpy_store(np.int64, date_int * 1000000)),
        )
    """


def test_date_ints_out_of_the_fields_range_are_stored_as_numpy_stores_them():
    child = run_python(DATE_INT_OUT_OF_RANGE.format())
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.splitlines()[-3:] == ["True True"] * 3


def test_get_split_from_coefficients_on_a_date_index(source, ins, monkeypatch):
    table = pd.DataFrame(
        {"split_coefficient_to": [10.0, 3.0], "split_coefficient_from": [5.0, 2.0]},
        index=pd.to_datetime(["2024-03-05", "2024-06-03"]),
    )
    calls = []
    monkeypatch.setattr(
        xrdatac, "get_split", lambda code: calls.append(code) or table, raising=False
    )
    arr = source.get_split(ins["600000.SH"])
    assert calls == ["600000.SH"]
    assert arr.dtype == SPLIT_DTYPE
    assert arr.tolist() == [(20240305000000, 2.0), (20240603000000, 1.5)]


def test_get_split_from_the_data_interface_table(source, ins, monkeypatch):
    table = pd.DataFrame(
        {"market_code": ["600000.SH"], "split_factor": [1.3], "ex_date": ["2024-03-05"]}
    )
    monkeypatch.setattr(xrdatac, "get_split", lambda code: table, raising=False)
    assert source.get_split(ins["600000.SH"]).tolist() == [(20240305000000, 1.3)]


@pytest.mark.parametrize("answer", [None, pd.DataFrame()])
def test_get_split_without_data(source, ins, monkeypatch, answer):
    monkeypatch.setattr(xrdatac, "get_split", lambda code: answer, raising=False)
    assert source.get_split(ins["600000.SH"]) is None


def test_get_yield_curve_passes_through(source, monkeypatch):
    table = pd.DataFrame({"1Y": [0.02]})
    calls = []
    monkeypatch.setattr(
        xrdatac, "get_yield_curve", lambda *a: calls.append(a) or table, raising=False
    )
    assert source.get_yield_curve("2024-01-02", "2024-01-05") is table
    assert calls == [("2024-01-02", "2024-01-05", None)]
    monkeypatch.setattr(xrdatac, "get_yield_curve", lambda *a: None, raising=False)
    assert source.get_yield_curve(1, 2, "1Y") is None


def test_get_share_transformation(source, monkeypatch):
    assert source.get_share_transformation("601318.SH") == ("601319.SH", 1.5)
    assert source.get_share_transformation("000001.SZ") is None
    monkeypatch.setattr(
        xrdatac, "get_share_transformation", lambda c: pd.DataFrame({"successor": ["x"]}, index=[3])
    )
    with pytest.raises(KeyError):
        source.get_share_transformation("000001.SZ")


def test_get_share_transformation_without_the_function_logs(source, monkeypatch):
    monkeypatch.delattr(xrdatac, "get_share_transformation", raising=False)
    monkeypatch.setitem(xrdatac._LAZY, "get_share_transformation", "valtrix.no_such_module")
    with logbook.TestHandler(level=logbook.DEBUG) as handler:
        assert source.get_share_transformation("601318.SH") is None
    assert [r.message for r in handler.records] == [
        "xrdatac no api get_share_transformation for get 601318.SH"
    ]


def _python_share_transformation(fetch, log):
    """The handler of a missing function as Python code."""
    try:
        return fetch("601318.SH")
    except AttributeError:
        log.debug("xrdatac no api get_share_transformation for get 601318.SH")
        return None


@pytest.mark.parametrize("run", ["ours", "python"])
def test_share_transformation_log_error_keeps_the_missing_function_as_context(
    source, monkeypatch, run
):
    def fetch(code):
        raise AttributeError("no share transformation here")

    class Log:
        def debug(self, text):
            self.handled = sys.exc_info()[1]
            raise LookupError("log closed")

    log = Log()
    monkeypatch.setattr(xrdatac, "get_share_transformation", fetch, raising=False)
    monkeypatch.setattr(rs, "system_log", log)
    with pytest.raises(LookupError) as info:
        if run == "ours":
            source.get_share_transformation("601318.SH")
        else:
            _python_share_transformation(fetch, log)
    context = info.value.__context__
    assert type(context) is AttributeError
    assert context.args == ("no share transformation here",)
    assert log.handled is context


# -- futures -------------------------------------------------------------------------------------------

COMMISSION = {
    "margin_type": ["by_money", "by_money"],
    "long_margin_ratio": [0.1, 0.9],
    "short_margin_ratio": [0.12, 0.9],
    "commission_type": ["by_money", "by_volume"],
    "open_commission_ratio": [0.0001, 9.0],
    "close_commission_ratio": [0.0002, 9.0],
    "close_commission_today_ratio": [0.0003, 9.0],
}


@pytest.mark.parametrize(
    ("kind", "expected"),
    [
        ("by_money", COMMISSION_TYPE.BY_MONEY),
        ("BY_MONEY", COMMISSION_TYPE.BY_VOLUME),
        ("by_volume", COMMISSION_TYPE.BY_VOLUME),
        (None, COMMISSION_TYPE.BY_VOLUME),
    ],
)
def test_get_commission_info(source, ins, monkeypatch, kind, expected):
    calls = []
    table = pd.DataFrame(dict(COMMISSION, commission_type=[kind, "by_money"]), index=[7, 3])
    monkeypatch.setattr(
        xrdatac,
        "future_commission_margin",
        lambda code, **kw: calls.append((code, kw)) or table,
        raising=False,
    )
    info = source.get_commission_info(ins["RB2405"])
    assert list(info.items()) == [
        ("close_commission_ratio", 0.0002),
        ("close_commission_today_ratio", 0.0003),
        ("open_commission_ratio", 0.0001),
        ("commission_type", expected),
        ("short_margin_ratio", 0.12),
        ("long_margin_ratio", 0.1),
    ]
    assert calls == [("RB2405", {"hedge_flag": "speculation"})]
    assert source.get_commission_info(ins["RB2405"]) == info
    assert len(calls) == 1


@pytest.mark.parametrize("answer", [None, pd.DataFrame()])
def test_get_commission_info_without_data_is_not_cached(source, ins, monkeypatch, answer):
    answers = [answer, pd.DataFrame(COMMISSION)]
    monkeypatch.setattr(
        xrdatac, "future_commission_margin", lambda code, **kw: answers.pop(0), raising=False
    )
    assert source.get_commission_info(ins["RB2405"]) is None
    assert source.get_commission_info(ins["RB2405"])["open_commission_ratio"] == 0.0001


def test_get_commission_info_missing_column_is_a_key_error(source, ins, monkeypatch):
    table = pd.DataFrame(COMMISSION).drop(columns=["open_commission_ratio"])
    monkeypatch.setattr(xrdatac, "future_commission_margin", lambda c, **kw: table, raising=False)
    with pytest.raises(KeyError):
        source.get_commission_info(ins["RB2405"])


def futures_double(answer, calls):
    return types.SimpleNamespace(get_trading_parameters=lambda *a: calls.append(a) or answer)


def test_get_futures_trading_parameters(source, ins, monkeypatch):
    table = pd.DataFrame(
        {
            "long_margin_ratio": [0.1, 0.5],
            "short_margin_ratio": [0.12, 0.5],
            "commission_type": ["by_volume", "by_money"],
            "open_commission": [3.0, 0.0],
            "close_commission": [2.0, 0.0],
            "close_commission_today": [1.0, 0.0],
        }
    )
    calls = []
    monkeypatch.setattr(xrdatac, "futures", futures_double(table, calls), raising=False)
    dt = datetime.datetime(2024, 3, 4, 9, 0)
    params = source.get_futures_trading_parameters(ins["RB2405"], dt)
    assert calls == [("RB2405", dt, dt)]
    assert params == FuturesTradingParameters(
        close_commission_ratio=2.0,
        close_commission_today_ratio=1.0,
        commission_type=COMMISSION_TYPE.BY_VOLUME,
        open_commission_ratio=3.0,
        long_margin_ratio=0.1,
        short_margin_ratio=0.12,
    )


@pytest.mark.parametrize("answer", [None, pd.DataFrame()])
def test_get_futures_trading_parameters_without_data(source, ins, monkeypatch, answer):
    monkeypatch.setattr(xrdatac, "futures", futures_double(answer, []), raising=False)
    assert source.get_futures_trading_parameters(ins["RB2405"], datetime.date(2024, 3, 4)) is None


# -- data range and unsupported operations ---------------------------------------------------------------


def test_available_data_range_first_window(source, monkeypatch):
    monkeypatch.setattr(rs, "datetime", fake_datetime(datetime.date(2024, 1, 8)))
    real = xrdatac.get_price
    # The service's last bar is Friday's.
    price_spy = PriceSpy(
        answer=lambda code, start, end, **kw: real(code, start, "2024-01-05", **kw)
    )
    monkeypatch.setattr(xrdatac, "get_price", price_spy)
    rng = source.available_data_range("1d")
    assert rng == (datetime.date(2005, 1, 4), datetime.date(2024, 1, 5))
    assert type(rng[1]) is datetime.date
    ((args, kwargs),) = price_spy.calls
    assert args == ("000001.SH", "2023-12-29", "2024-01-08")
    assert list(kwargs.items()) == [
        ("fields", "close_price"),
        ("frequency", "1d"),
        ("adjust_type", "none"),
        ("expect_df", True),
        ("variety", "index"),
    ]


def test_available_data_range_minute_bars_give_a_date(source, monkeypatch):
    monkeypatch.setattr(rs, "datetime", fake_datetime(datetime.date(2024, 4, 8)))
    assert source.available_data_range("1m") == (
        datetime.date(2005, 1, 4),
        datetime.date(2024, 3, 29),
    )


@pytest.mark.parametrize("miss", [None, "empty"])
def test_available_data_range_widens_the_window(source, monkeypatch, miss):
    monkeypatch.setattr(rs, "datetime", fake_datetime(datetime.date(2024, 1, 8)))
    real = xrdatac.get_price
    answers = []

    def answer(*args, **kwargs):
        if not answers:
            answers.append(1)
            return None if miss is None else real(*args, **kwargs).iloc[:0]
        return real(*args[:2], "2024-01-05", **kwargs)

    spy = PriceSpy(answer=answer)
    monkeypatch.setattr(xrdatac, "get_price", spy)
    assert source.available_data_range("1d")[1] == datetime.date(2024, 1, 5)
    assert spy.windows() == [("2023-12-29", "2024-01-08"), ("2023-11-29", "2024-01-08")]


def test_available_data_range_search_ends_at_the_first_date(source, monkeypatch):
    spy = PriceSpy(answer=lambda *a, **k: None)
    monkeypatch.setattr(xrdatac, "get_price", spy)
    monkeypatch.setattr(rs, "datetime", fake_datetime(datetime.date(2005, 6, 1)))
    with pytest.raises(RuntimeError, match="no '1d' bars"):
        source.available_data_range("1d")
    assert spy.windows()[-1] == ("2005-01-04", "2005-06-01")
    assert len(spy.calls) == 6


@pytest.mark.parametrize(
    ("name", "args"),
    [
        ("get_trading_minutes_for", (1, 2)),
        ("get_bar", (1, 2, 3)),
        ("get_last_price", (1, 2)),
        ("current_snapshot", (1, 2, 3)),
        ("get_settle_price", (1, 2)),
    ],
)
def test_unsupported_operations(source, name, args):
    with pytest.raises(NotImplementedError) as info:
        getattr(source, name)(*args)
    assert info.value.args == ()
    with pytest.raises(TypeError):
        getattr(source, name)(*args[:-1])


# -- hostile input --------------------------------------------------------------------------------------

HOSTILE_SETUP = """
import datetime
from valtrix.nimbra.environment import Environment
import valtrix.nimbra.mod.mod_quant_data.data_sources.remote_source as _rs
_env = Environment()
_rs.SOURCE = _rs.RemoteSource()
_env.instruments = {i.market_code: i for i in _rs.SOURCE.get_instruments()}
"""


def test_hostile_input_never_crashes():
    names = ["_is_suspended", "_get_tick_size", "_is_valid_order_book_ie", "RemoteSource"]
    names += ["SOURCE." + m for m in METHODS]
    assert run_hostile(MODULE, names, setup=HOSTILE_SETUP, timeout=600) > 0


def test_hostile_instruments_in_history_bars(source):
    """Lists of odd instruments in place of one reach the caller as Python errors."""
    for bad in (None, 5, object(), instrument(None), instrument(["000001.SZ"])):
        for freq in ("1d", "1m"):
            with pytest.raises(Exception):  # noqa: B017 - any Python error is a clean refusal
                source.history_bars(bad, 3, freq, None, DT)
    assert Environment.get_instance() is not None


def test_far_dates_compare_as_the_ends_of_the_range(source, ins):
    stock = ins["000002.SZ"]
    late = source.history_bars(stock, 2, "1m", "orig_time", datetime.datetime(9999, 12, 31))
    assert late.tolist() == [20240329145900, 20240329150000]
    assert source.history_bars(stock, 2, "1d", None, datetime.date(1, 1, 1)) is None
    assert source.history_bars(stock, 2, "1d", None, datetime.datetime(1, 1, 1)) is None


def test_daily_skip_selects_active_days_even_when_the_reply_has_suspended_ones(
    source, ins, monkeypatch
):
    real = xrdatac.get_price
    monkeypatch.setattr(
        xrdatac, "get_price", lambda *a, **k: real(*a, **dict(k, skip_suspended=False))
    )
    arr = source.history_bars(ins["000002.SZ"], 3, "1d", "orig_time", DT)
    assert arr.tolist() == [20240304000000, 20240307000000, 20240308000000]


def test_daily_read_follows_a_replaced_cache_entry(source, ins):
    code = ins["000001.SZ"]
    before = source.history_bars(code, 2, "1d", "close_price", DT, skip_suspended=False)
    entry = source._history_cache[("000001.SZ", "pre")]
    changed = entry.copy()
    changed["close_price"] = 1.25
    source._history_cache[("000001.SZ", "pre")] = changed
    after = source.history_bars(code, 2, "1d", "close_price", DT, skip_suspended=False)
    assert before.tolist() != [1.25, 1.25] and after.tolist() == [1.25, 1.25]


def _replace_close(t):
    t["close_price"] = t["close_price"] * 100


def _new_index(t):
    t.index = pd.MultiIndex.from_arrays(
        [["000009.SZ"] * len(t), t.index.get_level_values("orig_time")], names=t.index.names
    )


def _add_column(t):
    t["extra"] = 1.0


def _drop_column(t):
    del t["volume"]


def _drop_newest_row(t):
    t.drop(index=t.index[-1], inplace=True)


def _rename_column(t):
    t.rename(columns={"close_price": "close"}, inplace=True)


def _mixed_blocks_then_replace(t):
    # A table of several blocks is told by its columns one by one.
    t["volume"] = t["volume"].astype(np.int64)
    t["open_price"] = t["open_price"] + 1


def _column_changed_through_its_series(t):
    # The table swaps the new array in under the column it handed out, keeping that column object.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t["open_price"].replace(t["open_price"].iloc[-1], "x", inplace=True)


def _mixed_blocks_then_changed_through_a_series(t):
    t["volume"] = t["volume"].astype(np.int64)
    _column_changed_through_its_series(t)


@pytest.mark.parametrize(
    "change",
    [
        _replace_close,
        _new_index,
        _add_column,
        _drop_column,
        _drop_newest_row,
        _rename_column,
        _mixed_blocks_then_replace,
        _column_changed_through_its_series,
        _mixed_blocks_then_changed_through_a_series,
    ],
)
@pytest.mark.parametrize("skip", [False, True])
def test_daily_read_follows_a_cached_table_changed_in_place(source, ins, change, skip):
    """A cached table changed as an object reads as the same table stored anew."""
    code = ins["000001.SZ"]
    key = ("000001.SZ", "pre")

    def read():
        try:
            arr = source.history_bars(code, 3, "1d", None, DT, skip_suspended=skip)
        except KeyError:  # a selected day the changed table lacks
            return KeyError
        # As a table, where the gaps of a widened table compare equal.
        return arr.dtype, pd.DataFrame(arr)

    read()
    table = source._history_cache[key]
    change(table)
    changed = read()
    source._history_cache[key] = table.copy()
    expected = read()
    if expected is KeyError:
        assert changed is KeyError
    else:
        assert changed[0] == expected[0] and changed[1].equals(expected[1])


def test_daily_read_sees_a_replaced_price_column(source, ins):
    code = ins["000001.SZ"]
    before = source.history_bars(code, 3, "1d", "close_price", DT)
    table = source._history_cache[("000001.SZ", "pre")]
    table["close_price"] = table["close_price"] * 100
    after = source.history_bars(code, 3, "1d", ["orig_time", "close_price"], DT)
    assert after["close_price"].tolist() == (before * 100).tolist()
    assert source.history_bars(code, 3, "1d", "close_price", DT).tolist() == (before * 100).tolist()


# Python code run while the source walks its own lists and tables must not pull them from under it.
# A crash shows as the child's exit status; glibc and the interpreter are asked to fill freed memory,
# so that a read of it fails at once rather than by chance.
REENTRY_SETUP = """
import datetime
from valtrix.nimbra.environment import Environment
from valtrix.nimbra.mod.mod_quant_data.data_sources import remote_source as rs
env = Environment()
source = rs.RemoteSource()
env.instruments = {i.market_code: i for i in source.get_instruments()}
stock = env.instruments["000001.SZ"]
DT = datetime.datetime(2024, 3, 8, 15, 0)
"""

REENTRY_CASES = {
    "daily field lists": """
def read(fields):
    return source.history_bars(stock, 3, "1d", fields, DT, skip_suspended=False)

class Asking(list):
    armed = True

    def __eq__(self, other):
        if Asking.armed:  # eight more field lists: the kept layouts are dropped and made anew
            Asking.armed = False
            for name in ["orig_time", "market_code", "open_price", "high_price", "low_price"]:
                read([name])
            read(["total_turnover"]), read(["close_price", "orig_time"]), read(["volume", "orig_time"])
        return list.__eq__(self, other)

    __hash__ = None

read(["close_price"]), read(["volume"])
arr = read(Asking(["open_price"]))
print(arr.tolist() == read(["open_price"]).tolist())
""",
    "minute field lists": """
def read(fields):
    return source.history_bars(stock, 300, "1m", fields, DT)

NAMES = ["orig_time", "open_price", "high_price", "low_price", "close_price", "volume"]

class Asking(list):
    armed = True

    def __eq__(self, other):
        if Asking.armed:  # sixteen more requests: the kept layouts are dropped and made anew
            Asking.armed = False
            for name in NAMES + ["total_turnover"]:
                read(name), read([name])
            read(["close_price", "orig_time"]), read(["volume", "orig_time"])
        return list.__eq__(self, other)

    __hash__ = None

read(["close_price"]), read(["volume"])
arr = read(Asking(["open_price"]))
print(arr.tolist() == read(["open_price"]).tolist())
""",
    "shelf dropped by the service": """
import valtrix.nimbra.datac as xrdatac
real = xrdatac.get_price

def dropping(*args, **kwargs):
    source._converted_bars = None
    return real(*args, **kwargs)

xrdatac.get_price = dropping
arr = source.history_bars(stock, 3, "1d", "close_price", DT, skip_suspended=False)
xrdatac.get_price = real
other = rs.RemoteSource()
print(arr.tolist() == other.history_bars(stock, 3, "1d", "close_price", DT, skip_suspended=False).tolist())
""",
    "record type made by a replaced numpy": """
import numpy
import pandas as pd
kept = []

class Name(str):
    def __hash__(self):
        if kept:  # the list handed to numpy, emptied by the next hash of this name
            kept.pop().clear()
        return str.__hash__(self)

    __eq__ = str.__eq__

class Keeping:
    def __getattr__(self, name):
        return getattr(numpy, name)

    @staticmethod
    def dtype(spec, *args, **kwargs):
        made = numpy.dtype(spec, *args, **kwargs)
        if isinstance(spec, list):
            kept.append(spec)
        return made

df = pd.DataFrame({"open": [1.0, 2.0], "close_2f9c": [1.5, 2.5]}, index=pd.date_range("2024-01-04", periods=2))
expected = rs.RemoteSource._ndarray_from_df(df, ["close_2f9c", "orig_time"]).tolist()
rs.np = Keeping()
arr = rs.RemoteSource._ndarray_from_df(df, [Name("open"), "orig_time"])
print(arr["open"].tolist() == [1.0, 2.0] and arr["orig_time"].tolist() == [x[0] for x in expected])
""",
    # A kept layout, copy or series whose release runs a finaliser that reads again: the source
    # must be whole while it lets go of them, and the inner read answers as a fresh source does.
    "minute layouts dropped while a field name's finaliser reads": """
import itertools

def read(fields, src=source):
    return src.history_bars(stock, 300, "1m", fields, DT)

inner = []

class Name(str):
    def __del__(self):
        inner.append(read(["open_price"]))

NAMES = ["orig_time", "open_price", "high_price", "low_price", "close_price", "volume", "total_turnover"]
read([Name("close_price"), "volume"])  # the first layout holds the only reference to the name
for pair in list(itertools.combinations(NAMES, 2))[:16]:
    read(list(pair))  # the seventeenth new layout drops the sixteen kept ones
expected = read(["open_price"], rs.RemoteSource())
print(len(inner) == 1 and inner[0].tolist() == expected.tolist())
""",
    "daily layouts dropped while a field name's finaliser reads": """
import itertools

def read(fields, src=source):
    return src.history_bars(stock, 3, "1d", fields, DT, skip_suspended=False)

inner = []

class Name(str):
    def __del__(self):
        inner.append(read(["open_price"]))

NAMES = ["orig_time", "open_price", "high_price", "low_price", "close_price", "volume", "total_turnover"]
read(["close_price", "volume"], rs.RemoteSource())  # its record type, kept by the module, has plain names
read([Name("close_price"), "volume"])  # the table's first layout holds the only reference to the name
for pair in list(itertools.combinations(NAMES, 2))[:8]:
    read(list(pair))  # the ninth new layout of the table drops the eight kept ones
expected = read(["open_price"], rs.RemoteSource())
print(len(inner) == 1 and inner[0].tolist() == expected.tolist())
""",
    "daily copy replaced while a field name's finaliser reads": """
def read(fields, src=source):
    return src.history_bars(stock, 3, "1d", fields, DT, skip_suspended=False)

inner = []

class Name(str):
    def __del__(self):
        inner.append(read(["open_price"]))

read(["close_price", "volume"], rs.RemoteSource())  # its record type, kept by the module, has plain names
read([Name("close_price"), "volume"])  # the table's copy holds the only reference to the name
key = ("000001.SZ", "pre")
source._history_cache[key] = source._history_cache[key].copy()
read(["high_price"])  # a new cache entry: its copy takes the old one's place
expected = read(["open_price"], rs.RemoteSource())
print(len(inner) == 1 and inner[0].tolist() == expected.tolist())
""",
    "suspension copy replaced while its series' finaliser reads": """
import pandas as pd

real = rs._is_suspended
inner = []

class Flags(pd.Series):
    @property
    def _constructor(self):
        return pd.Series

    def __del__(self):
        inner.append(source.history_bars(stock, 3, "1d", "close_price", DT))

later = []

def flags(code):  # a series of its own on the first call, then one series for every later call
    if not later:
        later.append(real(code).copy())
        return Flags(real(code))
    return later[0]

rs._is_suspended = flags
source.history_bars(stock, 3, "1d", "close_price", DT)
source.history_bars(stock, 3, "1d", "close_price", DT)  # the copy of the first series is replaced
rs._is_suspended = real
expected = rs.RemoteSource().history_bars(stock, 3, "1d", "close_price", DT)
print(len(inner) == 1 and inner[0].tolist() == expected.tolist())
""",
    "daily field name that is the time at one asking only": """
class Fickle(str):
    def __new__(cls, text, n):
        self = str.__new__(cls, text)
        self.n, self.asked = n, 0
        return self

    def __eq__(self, other):
        if isinstance(other, str) and str.__eq__(other, "orig_time"):
            self.asked += 1
            return self.asked == self.n
        return str.__eq__(self, other)

    __hash__ = str.__hash__

def read(fields, adjust):
    return source.history_bars(stock, 3, "1d", fields, DT, skip_suspended=False, adjust_type=adjust)

same = []
for n, adjust in ((2, "post"), (3, "none")):  # each on a table of its own, read first with the name
    arr = read([Fickle("close_price", n)], adjust)
    same.append(arr.tolist() == read(["close_price"], adjust).tolist())
print(all(same))
""",
}


@pytest.mark.parametrize("case", list(REENTRY_CASES))
def test_python_code_run_in_a_read_leaves_the_source_whole(case, monkeypatch):
    monkeypatch.setenv("MALLOC_PERTURB_", "165")
    monkeypatch.setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0")
    monkeypatch.setenv("PYTHONMALLOC", "malloc_debug")
    proc = run_python(REENTRY_SETUP + REENTRY_CASES[case], timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip().splitlines()[-1] == "True", proc.stdout + proc.stderr[-3000:]


# -- tables of every form, overridden methods, bad arguments, lifetime ---------------------------------


def _suspension_forms():
    def reversed_view(s):
        return s.iloc[::-1]

    def in_unit(unit):
        def change(s):
            s = s.copy()
            s.index = s.index.as_unit(unit)
            return s

        return change

    def object_index(s):
        s = s.copy()
        s.index = pd.Index(list(s.index), dtype=object)
        return s

    class Flags(pd.Series):
        @property
        def _constructor(self):
            return Flags

    return [
        pytest.param(reversed_view, id="reversed"),
        pytest.param(in_unit("us"), id="us"),
        pytest.param(in_unit("s"), id="s"),
        pytest.param(object_index, id="object"),
        pytest.param(lambda s: Flags(s), id="subclass"),
    ]


@pytest.mark.parametrize("form", _suspension_forms())
def test_suspension_series_of_any_form_selects_the_same_days(source, ins, monkeypatch, form):
    real = rs._is_suspended
    monkeypatch.setattr(rs, "_is_suspended", lambda code: form(real(code)))
    stock = ins["000002.SZ"]
    daily = source.history_bars(stock, 5, "1d", "orig_time", DT)
    assert daily.tolist() == [
        20240229000000,
        20240301000000,
        20240304000000,
        20240307000000,
        20240308000000,
    ]
    # 2024-03-05 is suspended: the newest bars up to that day are the 4th's, never later ones.
    minute = source.history_bars(stock, 3, "1m", "orig_time", datetime.datetime(2024, 3, 5, 10))
    assert minute.tolist() == [20240304145800, 20240304145900, 20240304150000]


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
@pytest.mark.parametrize("step", [1, -1, 2])
def test_ndarray_from_df_reads_any_unit_and_view(bars_df, unit, step):
    df = bars_df.copy()
    df.index = df.index.as_unit(unit)
    df = df.iloc[::step]
    arr = RemoteSource._ndarray_from_df(df, ["volume", "orig_time"])
    expected = [20240104093100, 20240104093200][::step]
    assert arr["orig_time"].tolist() == expected
    assert arr["volume"].tolist() == [10, 20][::step]


def test_ndarray_from_df_with_nat_fails_as_the_converter_does(bars_df):
    df = bars_df.copy()
    df.index = pd.DatetimeIndex([ts("2024-01-04 09:31"), pd.NaT])
    with pytest.raises(ValueError):
        RemoteSource._ndarray_from_df(df, None)


def test_minute_answer_for_a_field_list_is_packed(source, ins):
    arr = source.history_bars(ins["000001.SZ"], 300, "1m", ["close_price", "orig_time"], DT)
    assert arr.dtype == np.dtype([("close_price", "<f8"), ("orig_time", "<u8")])
    assert arr["orig_time"][-1] == 20240308150000 and len(arr) == 300


def test_a_prefetch_replaced_on_the_class_is_called(source, ins, monkeypatch):
    seen = []
    monkeypatch.setattr(RemoteSource, "_prepare_for", lambda self, i, d, a: seen.append(list(d)))
    source.history_bars(ins["000001.SZ"], 10, "1m", None, DT)
    assert seen == [[ts("2024-03-08")]]


@pytest.mark.parametrize("frequency", ["1d", "1m"])
def test_a_subclass_conversion_is_called_for_every_frequency(env, frequency):
    calls = []

    class Marked(RemoteSource):
        @staticmethod
        def _ndarray_from_df(df, fields):
            calls.append(len(df))
            return RemoteSource._ndarray_from_df(df, fields)

    src = Marked()
    stock = {i.market_code: i for i in src.get_instruments()}["000001.SZ"]
    assert len(src.history_bars(stock, 3, frequency, "close_price", DT)) == 3
    assert calls


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda s, i: s.history_bars(i, 5, "1m", 0, DT), TypeError),
        (lambda s, i: s.history_bars(i, 5, "1m", -1, DT), TypeError),
        (lambda s, i: s.history_bars(i, 5, "1d", types.SimpleNamespace(), DT), TypeError),
        (lambda s, i: s.history_bars(i, 5, "1m", [0], DT), TypeError),
        (lambda s, i: s.history_bars(i, -1, "1m", None, DT), ValueError),
        (lambda s, i: s.history_bars(i, -1, "1d", None, DT), ValueError),
        (lambda s, i: s.history_bars(i, 5, "1m", None, DT, adjust_type=[]), TypeError),
        (lambda s, i: s.history_bars(i, 5, "1d", None, DT, adjust_type={}), TypeError),
        (lambda s, i: s._prepare_for(i, [[], [], []], "pre"), TypeError),
        (lambda s, i: s._get_minute_bars_of_day("000001.SZ", [], "pre", "stock"), TypeError),
    ],
)
def test_bad_arguments_are_clear_errors(source, ins, call, error):
    with pytest.raises(error):
        call(source, ins["000001.SZ"])


def test_source_and_environment_in_a_cycle_are_freed():
    import gc
    import weakref

    env = Environment()
    src = RemoteSource()
    env.set_data_source(src)
    src.environment = env
    src.history_bars(
        {i.market_code: i for i in src.get_instruments()}["000001.SZ"], 3, "1d", None, DT
    )
    refs = weakref.ref(src), weakref.ref(env)
    del src, env
    Environment.reset()
    gc.collect()
    assert [r() for r in refs] == [None, None]
