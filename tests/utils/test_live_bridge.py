import builtins
import collections
import contextlib
import copy
import dataclasses
import datetime as dt
import inspect
import sys
from types import SimpleNamespace
from typing import ClassVar

import logbook
import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from pyrelo import records as R
from pyrelo import strategy as gateway
from pyrelo.enums import (
    AlgoControlType,
    AlgoType,
    MarketType,
    MDType,
    OrderStatusType,
    SubscribeDataType,
    TDType,
)
from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra.const import EVENT, ORDER_STATUS, POSITION_DIRECTION, SIDE
from valtrix.nimbra.environment import Environment
from valtrix.nimbra.model.order import Order
from valtrix.nimbra.utils import live_bridge as lb
from valtrix.nimbra.utils.datetime_func import convert_int_to_datetime, convert_int_to_whole_date
from valtrix.nimbra.utils.trade_func import get_exchane_from_relo_mdtype

MODULE = "valtrix.nimbra.utils.live_bridge"
CODE = "000001.SZ"
MAPS = [
    "orders_dict",
    "history_bar",
    "history_tick",
    "algo_parent_orders",
    "algo_child_orders",
    "algo_child_trades",
]


# ---- fixtures -----------------------------------------------------------------------------------


class DataProxy:
    def __init__(self):
        self.asked = []
        self.fail = False

    def instruments(self, market_code):
        self.asked.append(market_code)
        if self.fail:
            raise LookupError("no instrument " + market_code)
        return SimpleNamespace(market_code=market_code)


class Env(Environment):
    """The engine environment with its account lookups recorded."""

    def __init__(self):
        super().__init__()
        self.account_asked = []
        self.account = SimpleNamespace(name="stock account")

    def get_account(self, market_code):
        self.account_asked.append(market_code)
        return self.account


@pytest.fixture
def env():
    e = Env()
    e.data_proxy = DataProxy()
    yield e
    Environment.reset()


@pytest.fixture
def queue(monkeypatch):
    """A fresh event ring buffer in place of the module's, so each test sees only its own events."""
    q = lb.RB(capacity=1000, dtype=object)
    monkeypatch.setattr(lb, "event_queue", q)
    return q


@pytest.fixture(autouse=True)
def _clean_state():
    for name in MAPS:
        getattr(lb, name).clear()
    lb.relo_params.clear()
    yield
    for name in MAPS:
        getattr(lb, name).clear()
    lb.relo_params.clear()


def make_config(**base):
    fields = {
        "accounts": {"STOCK": "123_sim"},
        "trading_calendar": pd.DatetimeIndex([pd.Timestamp(str(np.datetime64("today", "D")))]),
    }
    fields.update(base)
    return SimpleNamespace(base=SimpleNamespace(**fields))


@pytest.fixture
def strat(env, queue):
    return lb.ReloStrategy(make_config())


@pytest.fixture
def logs():
    handler = logbook.TestHandler(bubble=False)
    handler.push_application()
    yield handler
    handler.pop_application()


def log_lines(handler, channel=None):
    return [
        (r.channel, r.level_name, r.message)
        for r in handler.records
        if channel is None or r.channel == channel
    ]


def events(q):
    return list(q)


def fields(event):
    return {k: v for k, v in vars(event).items() if k != "event_type"}


class Recorder:
    """Stands in for an outside function and keeps the arguments of every call."""

    def __init__(self, fn):
        self.fn = fn
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append(args if not kwargs else (args, kwargs))
        return self.fn(*args, **kwargs)


# ---- module state and history functions ---------------------------------------------------------


def test_module_globals_in_order():
    names = list(vars(lb))
    state = [
        "relo_params",
        "event_queue",
        "history_bar",
        "history_tick",
        "orders_dict",
        "algo_parent_orders",
        "algo_child_orders",
        "algo_child_trades",
    ]
    assert [n for n in names if n in state] == state
    funcs = ["get_current_bar", "get_current_tick", "history_ticks", "history_bars", "ReloStrategy"]
    assert [n for n in names if n in funcs] == funcs
    assert names.index("algo_child_trades") < names.index("get_current_bar")
    assert names.index("strategy") < names.index("relo_params")
    for name in MAPS + ["relo_params"]:
        assert type(getattr(lb, name)) is dict


def test_module_imports():
    from numpy_ringbuffer import RingBuffer

    from valtrix.nimbra.utils import logger, trade_func

    assert lb.RB is RingBuffer
    assert lb.np is np and lb.copy is copy and lb.deque is collections.deque
    assert (lb.datetime, lb.time, lb.timedelta) == (dt.datetime, dt.time, dt.timedelta)
    assert lb.strategy is gateway
    assert lb.system_log is logger.system_log
    assert lb.user_system_log is logger.user_system_log
    assert lb.get_exchane_from_relo_mdtype is trade_func.get_exchane_from_relo_mdtype
    for name in [
        "MDType",
        "MarketType",
        "SubscribeDataType",
        "AlgoType",
        "OrderStatusType",
        "TDType",
    ]:
        assert getattr(lb, name) is getattr(__import__("pyrelo.enums").enums, name)
    assert lb.ReloStrategy.__bases__ == (gateway.ReloStrategy,)
    assert lb.ReloStrategy.__module__ == MODULE and lb.ReloStrategy.__qualname__ == "ReloStrategy"


def test_event_queue_is_one_million_object_slots():
    q = lb.event_queue
    assert isinstance(q, lb.RB)
    assert q.maxlen == 1_000_000 and q.dtype == np.dtype(object)
    assert q._allow_overwrite is True


def test_events_go_to_the_module_ring_buffer(env):
    q = lb.event_queue
    before = len(q)
    strategy = lb.ReloStrategy(make_config())
    strategy.on_login(R.LoginRes())
    assert len(q) == before + 1 or (before == q.maxlen and len(q) == before)
    assert q[len(q) - 1].event_type is EVENT.LOGIN


@pytest.mark.parametrize(
    "missing", ["pyrelo.enums", "numpy_ringbuffer", "valtrix.nimbra.model.tick"]
)
def test_import_fails_without_a_dependency(missing):
    proc = imports_cleanly(MODULE, missing)
    assert proc.returncode != 0 and "ModuleNotFoundError" in proc.stderr
    assert imports_cleanly(MODULE).returncode == 0


@pytest.mark.parametrize(
    "func, params",
    [
        (lb.get_current_bar, ["market_code"]),
        (lb.get_current_tick, ["market_code"]),
        (lb.history_ticks, ["market_code", "count"]),
        (lb.history_bars, ["market_code", "count"]),
    ],
)
def test_history_function_signatures(func, params):
    sig = inspect.signature(func).parameters.values()
    assert [p.name for p in sig] == params and all(p.default is p.empty for p in sig)
    assert func.__module__ == MODULE


def test_history_functions_before_any_callback():
    assert lb.get_current_tick(CODE) is None
    assert lb.get_current_bar(CODE) is None
    assert lb.history_bars(CODE, 5) is None
    assert lb.history_ticks(market_code=CODE, count=5) is None


def test_tick_history_keeps_the_last_sixty(strat):
    for i in range(61):
        strat.on_snapshot(R.Snapshot(orig_time=20240102093000000 + i * 10, last_price=10 + i))
    held = lb.history_ticks(CODE, 100)
    assert len(held) == 60 and [t["last_price"] for t in held] == [10 + i for i in range(1, 61)]
    assert lb.history_tick[CODE].maxlen == 60
    assert lb.history_ticks(CODE, 0) == held
    newest = lb.history_ticks(CODE, 1)
    assert len(newest) == 1 and newest[0] is lb.get_current_tick(CODE) is held[-1]
    assert held[-1]["last_price"] == 70


def test_bar_history_slices(env, strat):
    env.universe = []
    for i in range(10):
        strat.on_bar(R.Bar(end_time=20240102093100000 + i * 100000, close=i))
    assert lb.history_bar[CODE].maxlen is None
    closes = [b["close_price"] for b in lb.history_bars(CODE, -3)]
    assert closes == list(range(3, 10))
    assert lb.history_bars(CODE, -10) == []
    assert [b["close_price"] for b in lb.history_bars(CODE, 2)] == [8, 9]
    assert lb.get_current_bar(CODE)["close_price"] == 9
    assert lb.history_bars(CODE, 3) is not lb.history_bars(CODE, 3)


@pytest.mark.parametrize("count", [2.5, None, "3"])
def test_history_count_of_the_wrong_type(strat, count):
    strat.on_snapshot(R.Snapshot())
    with pytest.raises(TypeError):
        lb.history_ticks(CODE, count)
    assert lb.history_ticks("000002.SZ", count) is None


# ---- set-up -------------------------------------------------------------------------------------


def test_constructor_fields(env):
    config = make_config()
    s = lb.ReloStrategy(config)
    assert list(vars(s)) == [
        "context",
        "logged_in",
        "order_num",
        "bar_cnt",
        "current_trade_dt",
        "first_dt",
        "config",
    ]
    assert isinstance(s.context, gateway.Context) and s.context.strategy is s
    assert (s.logged_in, s.order_num, s.bar_cnt, s.current_trade_dt) == (False, 0, 0, 0)
    assert s.first_dt == dt.date.today() and s.config is config
    assert s.on_initialize() is None and s.on_trade(object()) is None


def test_method_table():
    expected = [
        ("__init__", ["config"]),
        ("initialize", ["config"]),
        ("on_initialize", []),
        ("on_switch_day", []),
        ("on_snapshot", ["snapshot"]),
        ("on_tick_order", ["tick_order"]),
        ("on_tick_trade", ["tick_trade"]),
        ("on_bar", ["bar"]),
        ("on_login", ["login_res"]),
        ("on_query_asset", ["asset_res", "request_id", "code", "msg"]),
        ("on_query_position", ["query_position_res", "request_id", "code", "msg"]),
        ("on_order", ["order"]),
        ("on_trade", ["trade"]),
        ("on_order_action_error", ["order_action_error"]),
        ("on_algo_login", ["algo_login_res"]),
        ("on_create_algo_parent_order_res", ["create_parent_order_res"]),
        ("on_cancel_algo_parent_order_res", ["cancel_parent_order_res"]),
        ("on_control_algo_parent_order_res", ["control_parent_order_res"]),
        ("on_algo_parent_order_update", ["parent_order"]),
        ("on_algo_child_order_update", ["child_order"]),
        ("on_algo_child_order_trade", ["child_trade"]),
        ("create_time_listener", []),
        ("send_day_event", ["event_type", "dt"]),
        ("send_before_trading_event", []),
        ("send_after_trading_event", []),
        ("send_open_auction_event", []),
        ("set_timer", []),
    ]
    own = [k for k in vars(lb.ReloStrategy) if not k.startswith("__") or k == "__init__"]
    assert own == [name for name, _ in expected]
    for name, params in expected:
        method = vars(lb.ReloStrategy)[name]
        sig = list(inspect.signature(method).parameters.values())
        assert [p.name for p in sig] == ["self", *params]
        assert all(p.default is p.empty for p in sig)
        assert method.__qualname__ == "ReloStrategy." + name


@pytest.fixture
def no_timers(monkeypatch):
    """Keeps initialize from arming timers: set_timer is recorded instead."""
    calls = []
    monkeypatch.setattr(lb.ReloStrategy, "set_timer", lambda self: calls.append(self))
    return calls


@pytest.mark.parametrize(
    "base, md",
    [
        ({"md_type": "ReMD"}, MDType.ReMD),
        ({"md_type": "remd"}, MDType.AMD),
        ({"md_type": "AMD"}, MDType.AMD),
        ({}, MDType.AMD),
    ],
)
def test_initialize_market_data_type(env, queue, no_timers, logs, base, md):
    s = lb.ReloStrategy(make_config(**base))
    assert s.initialize(None) is None
    assert s.context.calls[0] == ("add_md_broker", (md,))
    assert lb.relo_params["relo_md"] is md
    assert s.context.calls[-1] == (
        "subscribe",
        (md, MarketType.SZSE, SubscribeDataType.Bar, [], "1m"),
    )
    assert log_lines(logs) == [("system_log", "INFO", "ReloStrategy initialize...")]
    assert no_timers == [s]


def test_initialize_full_order(env, queue, no_timers, monkeypatch):
    asked = Recorder(lambda dest: TDType[dest])
    monkeypatch.setattr(lb, "get_relo_tdtype", asked)
    config = make_config(
        md_type="ReMD",
        order_way="fast",
        accounts={"STOCK": "123_sim", "FUTURE": "456_ctp"},
        algo_account="789_atx",
    )
    s = lb.ReloStrategy(config)
    s.initialize("ignored")
    assert [name for name, _ in s.context.calls] == [
        "add_md_broker",
        "set_order_way",
        "add_td_broker",
        "add_td_broker",
        "add_algo_broker",
        "subscribe",
    ]
    assert s.context.calls[1] == ("set_order_way", ("fast",))
    assert s.context.calls[2:5] == [
        ("add_td_broker", (TDType.SIM,)),
        ("add_td_broker", (TDType.CTP,)),
        ("add_algo_broker", (AlgoType.ATX,)),
    ]
    assert asked.calls == [("SIM",), ("SIM",), ("CTP",), ("CTP",)]
    assert list(lb.relo_params) == ["relo_md", "relo_td", "relo_context"]
    assert lb.relo_params["relo_td"] is TDType.CTP
    assert lb.relo_params["relo_context"] is s.context
    s.on_switch_day()
    assert list(lb.relo_params) == ["relo_md", "relo_td", "relo_context"]


def config_refusing(name, error):
    """A configuration with no accounts whose base setting `name` is a property raising `error`."""

    def read(self):
        raise error

    base = type("Base", (SimpleNamespace,), {name: property(read)})
    return SimpleNamespace(base=base(**vars(make_config(accounts={}).base)))


OPTIONAL_SETTINGS = ["md_type", "order_way", "algo_account"]


@pytest.mark.parametrize("kind", [KeyError, KeyboardInterrupt])
@pytest.mark.parametrize("name", OPTIONAL_SETTINGS)
def test_initialize_passes_on_a_setting_error_other_than_attribute_error(
    env, queue, no_timers, name, kind
):
    error = kind("the setting refused")
    s = lb.ReloStrategy(config_refusing(name, error))
    with pytest.raises(kind) as caught:
        s.initialize(None)
    assert caught.value is error
    assert "subscribe" not in [call for call, _ in s.context.calls] and no_timers == []


@pytest.mark.parametrize("name", OPTIONAL_SETTINGS)
def test_initialize_takes_a_setting_raising_attribute_error_as_absent(env, queue, no_timers, name):
    s = lb.ReloStrategy(config_refusing(name, AttributeError(name)))
    s.initialize(None)
    assert [call for call, _ in s.context.calls] == ["add_md_broker", "subscribe"]
    assert s.context.calls[0] == ("add_md_broker", (MDType.AMD,)) and no_timers == [s]


@pytest.mark.parametrize("algo_account", ["789_other", None])
def test_initialize_without_algorithmic_broker(env, queue, no_timers, algo_account):
    s = lb.ReloStrategy(make_config(accounts={}, algo_account=algo_account))
    s.initialize(None)
    assert [name for name, _ in s.context.calls] == ["add_md_broker", "subscribe"]
    assert "relo_td" not in lb.relo_params and no_timers == [s]


@pytest.mark.parametrize(
    "base",
    [
        {"accounts": {"STOCK": "123"}},
        {"accounts": {"STOCK": "1_2_sim"}},
        {"accounts": {}, "algo_account": "789"},
    ],
)
def test_initialize_bad_account_text(env, queue, no_timers, base):
    s = lb.ReloStrategy(make_config(**base))
    with pytest.raises(ValueError, match="values to unpack"):
        s.initialize(None)
    assert "relo_md" in lb.relo_params and "relo_context" not in lb.relo_params
    assert "subscribe" not in [name for name, _ in s.context.calls] and no_timers == []


@pytest.mark.parametrize("accounts", [None, "missing"])
def test_initialize_without_accounts(env, queue, no_timers, accounts):
    config = make_config()
    if accounts is None:
        config.base.accounts = None
    else:
        del config.base.accounts
    with pytest.raises(AttributeError):
        lb.ReloStrategy(config).initialize(None)


def test_initialize_unknown_destination(env, queue, no_timers):
    with pytest.raises(ValueError, match="unknown trading destination: XYZ"):
        lb.ReloStrategy(make_config(accounts={"A": "1_xyz"})).initialize(None)


# ---- trading-day timers -------------------------------------------------------------------------


def clock(monkeypatch, when):
    """Pins the module's clock to `when` (a naive date-time)."""

    class Clock(dt.datetime):
        current = when

        @classmethod
        def now(cls, tz=None):
            c = cls.current
            return cls(c.year, c.month, c.day, c.hour, c.minute, c.second, c.microsecond)

    monkeypatch.setattr(lb, "datetime", Clock)
    return Clock


def timers(s):
    return [(ns, target.__name__) for ns, target in s.context.timers]


NS = 1_000_000_000
MIN = 60 * NS


@pytest.mark.parametrize(
    "hm, expected",
    [
        (
            (8, 30, 0),
            [
                (30 * MIN, "send_before_trading_event"),
                (54 * MIN, "send_open_auction_event"),
                (7 * 60 * MIN, "send_after_trading_event"),
                ((23 * 60 + 30) * MIN, "set_timer"),
            ],
        ),
        (
            (9, 25, 0),
            [
                (3 * NS, "send_before_trading_event"),
                (-MIN, "send_open_auction_event"),
                ((6 * 60 + 5) * MIN, "send_after_trading_event"),
                ((22 * 60 + 35) * MIN, "set_timer"),
            ],
        ),
        (
            (9, 27, 0),
            [
                (3 * NS, "send_before_trading_event"),
                ((6 * 60 + 3) * MIN, "send_after_trading_event"),
                ((22 * 60 + 33) * MIN, "set_timer"),
            ],
        ),
        (
            (9, 0, 0),
            [
                (3 * NS, "send_before_trading_event"),
                (24 * MIN, "send_open_auction_event"),
                (6.5 * 60 * MIN, "send_after_trading_event"),
                (23 * 60 * MIN, "set_timer"),
            ],
        ),
        (
            (15, 30, 0),
            [
                (3 * NS, "send_before_trading_event"),
                (20 * NS, "send_after_trading_event"),
                ((16 * 60 + 30) * MIN, "set_timer"),
            ],
        ),
        (
            (16, 0, 0),
            [
                (3 * NS, "send_before_trading_event"),
                (20 * NS, "send_after_trading_event"),
                (16 * 60 * MIN, "set_timer"),
            ],
        ),
        (
            (7, 0, 0),
            [
                (2 * 60 * MIN, "send_before_trading_event"),
                ((2 * 60 + 24) * MIN, "send_open_auction_event"),
                ((8 * 60 + 30) * MIN, "send_after_trading_event"),
                (25 * 60 * MIN, "set_timer"),
            ],
        ),
    ],
)
def test_timers_of_a_trading_day(env, queue, monkeypatch, hm, expected):
    today = dt.date.today()
    clock(monkeypatch, dt.datetime.combine(today, dt.time(*hm)))
    s = lb.ReloStrategy(make_config())
    s.set_timer()
    got = timers(s)
    assert got == [(int(ns), name) for ns, name in expected]
    assert all(type(ns) is int for ns, _ in got)
    assert all(target.__self__ is s for _, target in s.context.timers)


def test_intervals_count_the_microseconds(env, queue, monkeypatch):
    today = dt.date.today()
    clock(monkeypatch, dt.datetime.combine(today, dt.time(8, 30, 0, 250)))
    s = lb.ReloStrategy(make_config())
    s.create_time_listener()
    assert timers(s)[0] == (30 * MIN - 250_000, "send_before_trading_event")


def test_no_day_timers_off_the_calendar(env, queue, monkeypatch, logs):
    today = dt.date.today()
    clock(monkeypatch, dt.datetime.combine(today, dt.time(8, 0)))
    calendar = pd.DatetimeIndex(["2024-01-02", "2024-01-03"])
    s = lb.ReloStrategy(make_config(trading_calendar=calendar))
    s.set_timer()
    assert timers(s) == [(24 * 60 * MIN, "set_timer")]
    day = str(np.datetime64("today", "D"))
    assert log_lines(logs) == [
        ("system_log", "INFO", day + " not trade day... " + str(calendar)),
    ]


def test_missing_calendar_stops_the_chain(env, queue, monkeypatch):
    config = make_config()
    del config.base.trading_calendar
    s = lb.ReloStrategy(config)
    with pytest.raises(AttributeError):
        s.set_timer()
    assert s.context.timers == []


def test_day_events_and_the_next_morning(env, queue, monkeypatch):
    today = dt.date.today()
    c = clock(monkeypatch, dt.datetime.combine(today, dt.time(8, 30)))
    s = lb.ReloStrategy(make_config())
    lb.orders_dict["c1"] = Order(CODE, 100, SIDE.BUY)
    s.set_timer()

    c.current = dt.datetime.combine(today, dt.time(9, 0, 0, 1))
    s.context.fire_timers(until_ns=30 * MIN)
    c.current = dt.datetime.combine(today, dt.time(9, 24, 0, 2))
    s.context.fire_timers(until_ns=54 * MIN)
    c.current = dt.datetime.combine(today, dt.time(15, 30, 0, 3))
    s.context.fire_timers(until_ns=7 * 60 * MIN)
    got = events(queue)
    assert [e.event_type for e in got] == [
        EVENT.BEFORE_TRADING,
        EVENT.OPEN_AUCTION,
        EVENT.AFTER_TRADING,
    ]
    assert [e.calendar_dt.time() for e in got] == [
        dt.time(9, 0, 0, 1),
        dt.time(9, 24, 0, 2),
        dt.time(15, 30, 0, 3),
    ]
    assert all(list(fields(e)) == ["calendar_dt", "trading_dt"] for e in got)
    assert all(e.calendar_dt is e.trading_dt for e in got)
    assert lb.orders_dict == {}

    # The next morning the chain arms itself again.
    assert timers(s) == [((23 * 60 + 30) * MIN, "set_timer")]
    c.current = dt.datetime.combine(today, dt.time(8, 0))
    s.context.fire_timers()
    assert timers(s) == [
        (MIN * 60, "send_before_trading_event"),
        (84 * MIN, "send_open_auction_event"),
        (7.5 * 60 * MIN, "send_after_trading_event"),
        (24 * 60 * MIN, "set_timer"),
    ]


def test_send_day_event(strat, queue):
    when = dt.datetime(2024, 1, 2, 9, 0)
    assert strat.send_day_event(EVENT.BEFORE_TRADING, when) is None
    assert strat.send_day_event(event_type=EVENT.BAR, dt=when) is None
    got = events(queue)
    assert [e.event_type for e in got] == [EVENT.BEFORE_TRADING, EVENT.BAR]
    assert fields(got[0]) == {"calendar_dt": when, "trading_dt": when}


def test_after_trading_keeps_orders_when_the_event_fails(strat, monkeypatch):
    lb.orders_dict["c1"] = "order"

    def broken(*args, **kwargs):
        raise RuntimeError("no event")

    monkeypatch.setattr(lb, "Event", broken)
    with pytest.raises(RuntimeError, match="no event"):
        strat.send_after_trading_event()
    assert lb.orders_dict == {"c1": "order"}


def test_switch_day_clears_the_day(strat, queue, env):
    env.universe = [CODE]
    strat.on_snapshot(R.Snapshot())
    strat.on_bar(R.Bar())
    lb.orders_dict["c1"] = "order"
    strat.on_algo_parent_order_update(R.ParentOrder(sys_quote_id=1))
    strat.on_algo_child_order_update(R.ChildOrder(sys_quote_id=1))
    strat.on_algo_child_order_trade(R.ChildTrade(sys_quote_id=1))
    lb.relo_params["relo_md"] = MDType.AMD
    maps = {name: getattr(lb, name) for name in MAPS}
    queued = len(queue)
    assert strat.on_switch_day() is None
    for name in MAPS:
        assert getattr(lb, name) is maps[name] and maps[name] == {}
    assert lb.relo_params == {"relo_md": MDType.AMD}
    assert len(queue) == queued
    assert lb.get_current_tick(CODE) is None and lb.history_ticks(CODE, 5) is None
    assert lb.get_current_bar(CODE) is None and lb.history_bars(CODE, 5) is None


# ---- snapshot and level-2 callbacks -------------------------------------------------------------

TICK_KEYS = [
    "market_code",
    "datetime",
    "open_price",
    "close_price",
    "high_price",
    "low_price",
    "total_turnover",
    "volume",
    "prev_close",
    "ask_vols",
    "asks",
    "bid_vols",
    "bids",
    "high_limited",
    "last_price",
    "low_limited",
    "open_interest",
    "prev_settlement",
    "iopv",
    "trading_phase_code",
]


def test_snapshot_tick_dict_and_event(strat, queue, env):
    snap = R.Snapshot(
        orig_time=20240102093001500,
        total_value_trade=12345.5,
        total_volume_trade=777,
        pre_close_price=9.5,
        open_interest=3,
        prev_settlement=8.8,
        iopv=1.25,
        trading_phase_code="T111",
    )
    assert strat.on_snapshot(snap) is None
    tick = lb.get_current_tick(CODE)
    assert list(tick) == TICK_KEYS
    assert tick["market_code"] == CODE
    assert tick["datetime"] == dt.datetime(2024, 1, 2, 9, 30, 1)
    assert tick["total_turnover"] == 12345.5 and tick["volume"] == 777 and tick["prev_close"] == 9.5
    assert tick["asks"] is snap.ask_price and tick["ask_vols"] is snap.ask_volume
    assert tick["bids"] is snap.bid_price and tick["bid_vols"] is snap.bid_volume
    assert (tick["open_interest"], tick["prev_settlement"], tick["iopv"]) == (3, 8.8, 1.25)
    assert tick["trading_phase_code"] == "T111"
    for key, attr in [("open_price", "open_price"), ("high_limited", "high_limited")]:
        assert tick[key] == getattr(snap, attr)
    (event,) = events(queue)
    assert event.event_type is EVENT.TICK
    assert list(fields(event)) == ["calendar_dt", "trading_dt", "tick"]
    assert event.calendar_dt is event.trading_dt is tick["datetime"]
    assert event.tick._tick_dict is tick and event.tick.instrument.market_code == CODE
    assert env.data_proxy.asked == [CODE]


def test_gateway_times_are_divided_truly(strat, queue, monkeypatch, env):
    seen = Recorder(lambda v: ("converted", v))
    monkeypatch.setattr(lb, "convert_int_to_datetime", seen)
    env.universe = [1, 2]
    strat.on_snapshot(R.Snapshot(orig_time=20240102093001500))
    strat.on_tick_order(R.TickOrder(order_time=20240102093002999))
    strat.on_tick_trade(R.TickTrade(trade_time=20240102093003001))
    strat.on_bar(R.Bar(end_time=20240102093100500))
    values = [args[0] for args in seen.calls]
    assert values == [20240102093001.5, 20240102093002.999, 20240102093003.001, 20240102093100.5]
    assert all(type(v) is float for v in values)
    assert lb.get_current_bar(CODE)["orig_time"] == ("converted", 20240102093100.5)
    assert strat.current_trade_dt == 20240102093100.5


class _Milli(int):
    """An int whose own division the bridge must call."""

    def __truediv__(self, other):
        return ("divided", int(self), other)


class _PlainIntSubclass(int):
    pass


class _Divisible:
    def __init__(self, value):
        self.value = value

    def __truediv__(self, other):
        return ("divided", self.value, other)


def _exact_float(value):
    """A value with floats told apart by their bits, so a result one unit off or -0.0 shows."""
    return ("float", value.hex()) if type(value) is float else value


def _passed_on(callback, seen):
    """Runs the callback and returns the value it handed to the time conversion."""
    callback()
    return seen.calls[-1][0]


def _quotient_or_error(fn):
    try:
        return _exact_float(fn())
    except Exception as e:  # noqa: BLE001 - the error's type is what is compared
        return ("raises", type(e))


_exact_ints = st.one_of(
    st.integers(-(10**6), 10**6),
    st.integers(20240102000000000, 20991231235959999),
    st.integers(2**53 - 5000, 2**53 + 5000),
    st.integers(-(2**53) - 5000, -(2**53) + 5000),
    st.integers(-(2**64), 2**64),
    st.integers(-(2**1100), 2**1100),
    st.integers(-(2**60), 2**60).map(lambda k: k * 1000 + 500),
    st.integers(2**52, 2**60).map(lambda k: 2 * k + 1),
)
_gateway_times = st.one_of(
    _exact_ints,
    _exact_ints.map(_Milli),
    _exact_ints.map(_PlainIntSubclass),
    _exact_ints.map(_Divisible),
    st.floats(allow_nan=False),
    st.booleans(),
)


@settings(
    max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(value=_gateway_times)
def test_gateway_time_division_matches_python(strat, queue, monkeypatch, env, value):
    seen = Recorder(lambda v: v)
    monkeypatch.setattr(lb, "convert_int_to_datetime", seen)
    monkeypatch.setattr(lb, "event_queue", lb.RB(capacity=10, dtype=object))
    env.universe = ["a", "b"]
    want = _quotient_or_error(lambda: value / 1000)
    callbacks = [
        lambda: strat.on_snapshot(R.Snapshot(orig_time=value)),
        lambda: strat.on_tick_order(R.TickOrder(order_time=value)),
        lambda: strat.on_tick_trade(R.TickTrade(trade_time=value)),
    ]
    callbacks.append(lambda: strat.on_bar(R.Bar(end_time=value)))
    for callback in callbacks:
        seen.calls.clear()
        strat.bar_cnt = strat.current_trade_dt = 0
        assert _quotient_or_error(lambda cb=callback: _passed_on(cb, seen)) == want
    if want[0] != "raises":
        assert _exact_float(strat.current_trade_dt) == want
        assert _exact_float(lb.get_current_bar(CODE)["orig_time"]) == want


class _RecordingDeque(collections.deque):
    appended: ClassVar[list] = []

    def append(self, item):
        self.appended.append(item)
        super().append(item)


class _PlainDequeSubclass(collections.deque):
    pass


class _Entries:
    """Not a deque at all: any object the replaced factory makes is appended to by name."""

    appended: ClassVar[list] = []

    def __init__(self, maxlen=None):
        self.items = collections.deque(maxlen=maxlen)

    def append(self, item):
        self.appended.append(item)
        self.items.append(item)

    def __iter__(self):
        return iter(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize(
    "factory", [collections.deque, _PlainDequeSubclass, _RecordingDeque, _Entries]
)
@pytest.mark.parametrize(
    "callback, name, make, current",
    [
        ("on_snapshot", "history_tick", lambda i: R.Snapshot(open_price=i), lb.get_current_tick),
        ("on_bar", "history_bar", lambda i: bar("000001", i % 3, open=i), lb.get_current_bar),
    ],
)
def test_history_appends_honour_the_deque_factory(
    strat, env, queue, monkeypatch, factory, callback, name, make, current
):
    monkeypatch.setattr(lb, "deque", factory)
    recorded = getattr(factory, "appended", None)
    if recorded is not None:
        recorded.clear()
    env.universe = ["a", "b"]
    for i in range(70):
        getattr(strat, callback)(make(i))
    entries = getattr(lb, name)[CODE]
    assert type(entries) is factory
    kept = [d["open_price"] for d in entries]
    assert kept == (list(range(10, 70)) if name == "history_tick" else list(range(70)))
    assert current(CODE)["open_price"] == 69
    if recorded is not None:
        assert [d["open_price"] for d in recorded] == list(range(70))


def test_snapshot_with_a_failing_instrument_lookup(strat, queue, env):
    env.data_proxy.fail = True
    with pytest.raises(LookupError):
        strat.on_snapshot(R.Snapshot(last_price=12.5))
    assert lb.get_current_tick(CODE)["last_price"] == 12.5
    assert events(queue) == []


def test_snapshot_missing_attribute_touches_nothing(strat, queue):
    class Partial:
        orig_time = 20240102093000000
        security_id = "000001"
        market_type = MarketType.SZSE

    with pytest.raises(AttributeError, match="open_price"):
        strat.on_snapshot(Partial())
    assert lb.history_tick == {} and events(queue) == []


def test_sse_snapshot_code(strat, queue):
    strat.on_snapshot(R.Snapshot(security_id="600000", market_type=MarketType.SSE))
    assert lb.get_current_tick("600000.SH")["market_code"] == "600000.SH"


def test_level2_order(strat, queue, monkeypatch):
    side = Recorder(lambda c, m: ("side", c, m))
    kind = Recorder(lambda c, m: ("kind", c, m))
    l2kind = Recorder(lambda c, m: ("l2", c, m))
    monkeypatch.setattr(lb, "get_side_from_relo_l2_order", side)
    monkeypatch.setattr(lb, "get_order_type_from_relo_l2_order", kind)
    monkeypatch.setattr(lb, "get_l2order_type_from_relo", l2kind)
    order = R.TickOrder(
        order_time=20240102093005000,
        side=49,
        biz_index=77,
        order_price=10.5,
        order_volume=300,
        order_type=ord("U"),
        orig_order_no=901,
    )
    assert strat.on_tick_order(order) is None
    assert side.calls == [("1", MarketType.SZSE)]
    assert kind.calls == [("U", MarketType.SZSE)] and l2kind.calls == [("U", MarketType.SZSE)]
    (event,) = events(queue)
    assert event.event_type is EVENT.L2_ORDER
    assert list(fields(event)) == ["calendar_dt", "trading_dt", "l2_order"]
    o = event.l2_order
    assert event.calendar_dt is event.trading_dt is o.datetime
    l2_fields = [
        "biz_index",
        "market_code",
        "datetime",
        "side",
        "price",
        "quantity",
        "order_type",
        "orig_order_no",
        "l2_order_type",
    ]
    assert [getattr(o, k) for k in l2_fields] == [
        77,
        CODE,
        dt.datetime(2024, 1, 2, 9, 30, 5),
        ("side", "1", MarketType.SZSE),
        10.5,
        300,
        ("kind", "U", MarketType.SZSE),
        901,
        ("l2", "U", MarketType.SZSE),
    ]
    assert lb.history_tick == {}


@pytest.mark.parametrize(
    "bid, offer, side", [(12, 11, SIDE.BUY), (11, 12, SIDE.SELL), (11, 11, SIDE.SELL)]
)
def test_level2_transaction(strat, queue, bid, offer, side):
    trade = R.TickTrade(
        trade_time=20240102093006000,
        bid_appl_seq_num=bid,
        offer_appl_seq_num=offer,
        biz_index=5,
        trade_price=10.25,
        trade_volume=200,
        value_trade=2050.0,
        trade_type=ord("F"),
    )
    assert strat.on_tick_trade(trade) is None
    (event,) = events(queue)
    assert event.event_type is EVENT.L2_TRANSACTION
    assert list(fields(event)) == ["calendar_dt", "trading_dt", "l2_transaction"]
    t = event.l2_transaction
    assert event.calendar_dt is event.trading_dt is t.datetime
    l2_fields = [
        "biz_index",
        "market_code",
        "datetime",
        "side",
        "price",
        "quantity",
        "value",
        "trade_type",
        "bid_seq_num",
        "offer_seq_num",
    ]
    assert [getattr(t, k) for k in l2_fields] == [
        5,
        CODE,
        dt.datetime(2024, 1, 2, 9, 30, 6),
        side,
        10.25,
        200,
        2050.0,
        "fill",
        bid,
        offer,
    ]


@pytest.mark.parametrize(
    "callback, record, error",
    [
        ("on_tick_order", R.TickOrder(side=-1), ValueError),
        ("on_tick_order", R.TickOrder(side=0x110000), ValueError),
        ("on_tick_order", R.TickOrder(order_type=1.5), TypeError),
        ("on_tick_order", R.TickOrder(side=ord("9")), KeyError),
        ("on_tick_trade", R.TickTrade(trade_type=None), TypeError),
        ("on_tick_trade", R.TickTrade(bid_appl_seq_num=None), TypeError),
        ("on_tick_trade", R.TickTrade(market_type="XX"), KeyError),
        ("on_snapshot", R.Snapshot(orig_time=None), TypeError),
        ("on_snapshot", R.Snapshot(security_id=1), TypeError),
    ],
)
def test_level2_errors_post_nothing(strat, queue, callback, record, error):
    with pytest.raises(error):
        getattr(strat, callback)(record)
    assert events(queue) == [] and lb.history_tick == {}


# ---- bar callback -------------------------------------------------------------------------------

BAR_KEYS = [
    "market_code",
    "orig_time",
    "open_price",
    "close_price",
    "high_price",
    "low_price",
    "total_turnover",
    "volume",
    "prev_close",
]


def bar(code, minute, **kw):
    return R.Bar(security_id=code, end_time=20240102090000000 + minute * 100000, **kw)


def test_bar_dict(strat, env, queue):
    env.universe = ["x", "y"]
    b = R.Bar(open=1.0, close=2.0, high=3.0, low=0.5, amount=99.0, volume=7, prev_close=1.5)
    strat.on_bar(b)
    d = lb.get_current_bar(CODE)
    assert list(d) == BAR_KEYS
    assert list(d.values()) == [
        CODE,
        dt.datetime(2024, 1, 2, 9, 31),
        1.0,
        2.0,
        3.0,
        0.5,
        99.0,
        7,
        1.5,
    ]
    assert events(queue) == [] and strat.bar_cnt == 1


def test_bar_barrier_with_a_universe_of_three(strat, env, queue, monkeypatch):
    whole = Recorder(lambda v: ("whole", v))
    monkeypatch.setattr(lb, "convert_int_to_whole_date", whole)
    env.universe = ["000001.SZ", "000002.SZ", "000003.SZ"]
    strat.on_bar(bar("000001", 31))
    strat.on_bar(bar("000002", 31))
    assert events(queue) == [] and strat.bar_cnt == 2
    strat.on_bar(bar("000003", 31))
    (event,) = events(queue)
    assert event.event_type is EVENT.BAR and list(fields(event)) == ["calendar_dt", "trading_dt"]
    assert event.calendar_dt is event.trading_dt
    assert event.calendar_dt == ("whole", 20240102093100)
    assert whole.calls == [(20240102093100,)] and type(whole.calls[0][0]) is int
    assert strat.bar_cnt == 0 and strat.current_trade_dt == 20240102093100.0
    for code in ["000001.SZ", "000002.SZ", "000003.SZ"]:
        assert lb.get_current_bar(code)["market_code"] == code

    # A late bar of the same minute counts from 1 again.
    strat.on_bar(bar("000004", 31))
    assert strat.bar_cnt == 1 and len(events(queue)) == 1


def test_bar_of_a_new_minute_restarts_the_count(strat, env, queue):
    env.universe = ["a", "b", "c"]
    strat.on_bar(bar("000001", 31))
    strat.on_bar(bar("000002", 31))
    strat.on_bar(bar("000001", 32))
    assert events(queue) == [] and strat.bar_cnt == 1
    assert strat.current_trade_dt == 20240102093200.0
    strat.on_bar(bar("000002", 32))
    strat.on_bar(bar("000002", 32))
    assert [e.event_type for e in events(queue)] == [EVENT.BAR]
    assert events(queue)[0].calendar_dt == dt.datetime(2024, 1, 2, 9, 32)


def test_bar_universe_of_one_and_of_none(strat, env, queue):
    env.universe = ["a"]
    for minute in (31, 31, 32):
        strat.on_bar(bar("000001", minute))
    assert len(events(queue)) == 3
    env.universe = []
    for minute in (33, 33, 34):
        strat.on_bar(bar("000001", minute))
    assert len(events(queue)) == 3
    assert len(lb.history_bars(CODE, 0)) == 6


def test_bar_with_a_failing_environment(strat, env, queue):
    Environment.reset()
    with pytest.raises(RuntimeError, match="no engine environment"):
        strat.on_bar(bar("000001", 31))
    assert len(lb.history_bar[CODE]) == 1 and strat.bar_cnt == 1 and events(queue) == []


@pytest.mark.parametrize("where", [lb, builtins])
def test_bar_count_asks_a_replaced_len(strat, env, queue, monkeypatch, where):
    real_len = len
    env.universe = ["a", "b", "c"]
    # Everything else that runs meanwhile (pytest too) still gets the true length.
    asked = Recorder(lambda obj: 1 if obj is env.universe else real_len(obj))
    monkeypatch.setattr(where, "len", asked, raising=False)
    strat.on_bar(bar("000001", 31))
    assert [c for c in asked.calls if c[0] is env.universe] == [(env.universe,)]
    assert [e.event_type for e in events(queue)] == [EVENT.BAR]


class _CountingHistory(dict):
    def __init__(self):
        super().__init__()
        self.asked = []

    def __contains__(self, key):
        self.asked.append(("in", key))
        return super().__contains__(key)

    def __getitem__(self, key):
        self.asked.append(("get", key))
        return super().__getitem__(key)


@pytest.mark.parametrize(
    "callback, name, record",
    [("on_bar", "history_bar", bar("000001", 31)), ("on_snapshot", "history_tick", R.Snapshot())],
)
def test_history_of_another_mapping_is_asked_in_then_get(
    strat, env, queue, monkeypatch, callback, name, record
):
    history = _CountingHistory()
    monkeypatch.setattr(lb, name, history)
    getattr(strat, callback)(record)
    getattr(strat, callback)(record)
    assert history.asked == [("in", CODE), ("get", CODE), ("in", CODE), ("get", CODE)]
    assert len(dict.__getitem__(history, CODE)) == 2


@pytest.mark.parametrize(
    "callback, current, first, second",
    [
        ("on_bar", lb.get_current_bar, bar("000001", 31, open=1.0), bar("000001", 32, open=2.0)),
        (
            "on_snapshot",
            lb.get_current_tick,
            R.Snapshot(open_price=1.0),
            R.Snapshot(open_price=2.0),
        ),
    ],
)
def test_each_record_gets_a_dict_of_its_own(strat, env, queue, callback, current, first, second):
    env.universe = ["a", "b"]
    getattr(strat, callback)(first)
    kept = current(CODE)
    getattr(strat, callback)(second)
    newest = current(CODE)
    assert newest is not kept and kept["open_price"] == 1.0 and newest["open_price"] == 2.0
    newest["extra"] = 1
    getattr(strat, callback)(first)
    assert list(current(CODE)) == list(kept)


def _plain_on_bars(bars, universe_size):
    """The bar callback written plainly: histories, the count and the BAR dates it posts."""
    history, state, posted = {}, {"bar_cnt": 0, "current_trade_dt": 0}, []
    for b in bars:
        market_code = b.security_id + "." + get_exchane_from_relo_mdtype(b.market_type)
        d = {
            "market_code": market_code,
            "orig_time": convert_int_to_datetime(b.end_time / 1000),
            "open_price": b.open,
            "close_price": b.close,
            "high_price": b.high,
            "low_price": b.low,
            "total_turnover": b.amount,
            "volume": b.volume,
            "prev_close": b.prev_close,
        }
        if market_code not in history:
            history[market_code] = collections.deque()
        history[market_code].append(d)
        current = state["current_trade_dt"]
        if current == 0 or current == b.end_time / 1000:
            state["bar_cnt"] += 1
        else:
            state["bar_cnt"] = 1
        state["current_trade_dt"] = b.end_time / 1000
        if state["bar_cnt"] == universe_size:
            posted.append(convert_int_to_whole_date(int(state["current_trade_dt"])))
            state["bar_cnt"] = 0
    return history, state, posted


_bar_inputs = st.lists(
    st.builds(
        R.Bar,
        security_id=st.deferred(
            lambda: st.sampled_from(["000001", "000002", "", "深A", _Code("000003")])
        ),
        market_type=st.sampled_from([MarketType.SZSE, MarketType.SSE]),
        end_time=st.sampled_from([20240102093100000, 20240102093200000, 20240102093200500]),
        open=st.floats(allow_nan=False) | st.integers(),
        volume=st.integers(0, 10**20),
    ),
    max_size=12,
)


@settings(
    max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(bars=_bar_inputs, universe_size=st.integers(0, 4), other_mapping=st.booleans())
def test_bar_callback_matches_the_plain_version(
    env, queue, monkeypatch, bars, universe_size, other_mapping
):
    history = _CountingHistory() if other_mapping else {}
    monkeypatch.setattr(lb, "history_bar", history)
    env.universe = list(range(universe_size))
    strat = lb.ReloStrategy(make_config())
    start = len(queue)
    for b in bars:
        strat.on_bar(b)
    want_history, want_state, want_dates = _plain_on_bars(bars, universe_size)
    assert {k: [list(d.items()) for d in v] for k, v in dict.items(history)} == {
        k: [list(d.items()) for d in v] for k, v in want_history.items()
    }
    assert (strat.bar_cnt, strat.current_trade_dt) == (
        want_state["bar_cnt"],
        want_state["current_trade_dt"],
    )
    assert [e.calendar_dt for e in events(queue)[start:]] == want_dates


# ---- login and account queries ------------------------------------------------------------------


def test_login_posts_every_answer(strat, queue, logs):
    strat.on_login(R.LoginRes(fund_account_id="A1", error_code=0, client_seq_id=7, error_msg=""))
    strat.on_login(
        R.LoginRes(fund_account_id="A2", error_code=-3, client_seq_id=8, error_msg="bad")
    )
    got = events(queue)
    assert [e.event_type for e in got] == [EVENT.LOGIN, EVENT.LOGIN]
    assert [fields(e) for e in got] == [
        {"rid": 7, "account_id": "A1", "code": 0, "msg": ""},
        {"rid": 8, "account_id": "A2", "code": -3, "msg": "bad"},
    ]
    assert log_lines(logs) == [
        ("system_log", "INFO", "on_login fund_account_id:A1, error_code:0"),
        ("system_log", "INFO", "on_login fund_account_id:A2, error_code:-3"),
    ]


def test_query_asset(strat, queue, logs):
    answer = R.AssetRes("A1", 100.5, 1.0, 2.0, 3.0, 4.0, 5.0)
    strat.on_query_asset(answer, 11, 0, "ok")
    strat.on_query_asset(answer, request_id=12, code=5, msg="busy")
    ok, failed = events(queue)
    assert ok.event_type is failed.event_type is EVENT.QUERY_ACCOUNT
    assert list(fields(ok)) == ["rid", "account_id", "asset"]
    assert (ok.rid, ok.account_id) == (11, "A1")
    a = ok.asset
    assert [
        a.account_id,
        a.available_cash,
        a.frozen_cash,
        a.market_value,
        a.total_value,
        a.balance,
        a.init_balance,
    ] == ["A1", 1.0, 2.0, 3.0, 4.0, 100.5, 5.0]
    assert fields(failed) == {"rid": 12, "account_id": "A1", "code": 5, "msg": "busy"}
    assert log_lines(logs) == [
        ("system_log", "INFO", "on_query_asset, A1, leaves_value:100.5 code 0  ms ok"),
        ("system_log", "INFO", "on_query_asset, A1, leaves_value:100.5 code 5  ms busy"),
    ]


@pytest.mark.parametrize("code", [None, "0", 0.5])
def test_query_asset_codes_other_than_zero_fail(strat, queue, code):
    strat.on_query_asset(R.AssetRes(), 1, code, "m")
    (event,) = events(queue)
    assert "asset" not in fields(event) and event.code == code


def test_query_asset_failed_log_posts_nothing(strat, queue):
    class NoLeaves:
        fund_account_id = "A1"

    with pytest.raises(AttributeError):
        strat.on_query_asset(NoLeaves(), 1, 5, "m")
    assert events(queue) == []


def test_query_position(strat, queue, logs):
    first = R.PositionRecord("000001", MarketType.SZSE, 100, 90, 80, 10.5, 11.0, 990.0, 45.0)
    second = SimpleNamespace(security_id="000002", market_id=MarketType.SZSE, init_qty=1)
    third = R.PositionRecord("600000", MarketType.SSE, 10, 20, 30, 1.5, 2.5, 50.0, -1.0)
    strat.on_query_position([first, second, third], 21, 0, "ok")
    (event,) = events(queue)
    assert event.event_type is EVENT.QUERY_POSITION and list(fields(event)) == ["rid", "positions"]
    assert event.rid == 21
    p1, p3 = event.positions
    assert (p1.market_code, p1.direction, p1.init_quantity) == (CODE, POSITION_DIRECTION.LONG, 100)
    assert [p1.quantity, p1.available_qty, p1.avg_price, p1.last_price] == [90, 80, 10.5, 11.0]
    assert [p1.market_value, p1.daily_pnl] == [990.0, 45.0]
    assert p3.market_code == "600000.SH" and p3.daily_pnl == -1.0
    assert log_lines(logs) == [
        ("system_log", "INFO", "on_query_position: code:0, msg:ok"),
        (
            "user_system_log",
            "WARNING",
            (
                "on_query_position position do not add: 000002  exception: "
                "'types.SimpleNamespace' object has no attribute 'leaves_qty'"
            ),
        ),
    ]


def test_query_position_all_records_failing(strat, queue, logs):
    strat.on_query_position([SimpleNamespace(security_id="x", market_id="??")], 1, 0, "")
    (event,) = events(queue)
    assert event.positions == []
    assert log_lines(logs, "user_system_log") == [
        ("user_system_log", "WARNING", "on_query_position position do not add: x  exception: '??'")
    ]


def test_query_position_failure_is_a_position_event(strat, queue):
    strat.on_query_position(None, 31, 5, "denied")
    (event,) = events(queue)
    assert event.event_type is EVENT.QUERY_POSITION
    assert fields(event) == {"rid": 31, "code": 5, "msg": "denied"}


@pytest.mark.parametrize("answer", [[], None, ()])
def test_empty_position_answer_is_still_posted(strat, queue, answer):
    strat.on_query_position(answer, 41, 0, "")
    (event,) = events(queue)
    assert event.event_type is EVENT.QUERY_POSITION
    assert fields(event) == {"rid": 41, "positions": []}


@pytest.mark.parametrize(
    "answer", ["x", "000001", b"x", ""], ids=["text", "digits", "bytes", "empty"]
)
def test_text_position_answer_holds_no_records(strat, queue, logs, answer):
    strat.on_query_position(answer, 42, 0, "")
    (event,) = events(queue)
    assert event.event_type is EVENT.QUERY_POSITION
    assert fields(event) == {"rid": 42, "positions": []}
    assert log_lines(logs, "user_system_log") == []


class _Records(list):
    """A list of the gateway's own type."""


@pytest.mark.parametrize(
    "wrap", [tuple, _Records, collections.deque], ids=["tuple", "list-subclass", "deque"]
)
def test_position_records_in_any_sequence(strat, queue, wrap):
    first = R.PositionRecord("000001", MarketType.SZSE, 100, 90, 80, 10.5, 11.0, 990.0, 45.0)
    second = R.PositionRecord("600000", MarketType.SSE, 10, 20, 30, 1.5, 2.5, 50.0, -1.0)
    strat.on_query_position(wrap([first, second]), 22, 0, "ok")
    (event,) = events(queue)
    assert event.event_type is EVENT.QUERY_POSITION and event.rid == 22
    assert [(p.market_code, p.quantity) for p in event.positions] == [(CODE, 90), ("600000.SH", 20)]


def test_position_errors_that_are_not_exceptions_pass(strat, queue):
    class Stop:
        security_id = "000001"
        market_id = MarketType.SZSE

        @property
        def init_qty(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        strat.on_query_position([Stop()], 1, 0, "")
    assert events(queue) == []


class _FailingRecord:
    """A record whose quantity fails, and whose id fails when read for the warning (its second read);
    what the id's getter sees as the exception being handled is kept."""

    market_id = MarketType.SZSE

    def __init__(self):
        self.reads = 0
        self.handled = None

    @property
    def security_id(self):
        self.reads += 1
        if self.reads == 1:
            return "000001"
        self.handled = sys.exc_info()[1]
        raise LookupError("no id")

    @property
    def init_qty(self):
        raise ValueError("no quantity")


def _python_position_loop(records):
    """The per-record loop of on_query_position as Python code, in its order of reads."""
    positions, warnings = [], []
    for record in records:
        try:
            positions.append((record.security_id, record.init_qty))
        except Exception as e:  # noqa: BLE001 - the handler's own clause
            warnings.append(
                "on_query_position position do not add: "
                + record.security_id
                + "  exception: "
                + str(e)
            )
    return positions, warnings


@pytest.mark.parametrize("run", ["ours", "python"])
def test_error_of_the_warning_keeps_the_record_error_as_its_context(strat, queue, logs, run):
    record = _FailingRecord()
    with pytest.raises(LookupError) as err:
        if run == "ours":
            strat.on_query_position([record], 1, 0, "")
        else:
            _python_position_loop([record])
    context = err.value.__context__
    assert type(context) is ValueError and context.args == ("no quantity",)
    assert record.handled is context
    assert context.__traceback__ is not None
    assert sys.exc_info() == (None, None, None)
    assert events(queue) == []
    assert log_lines(logs, "user_system_log") == []


class _RecordWithoutQuantity:
    security_id = "000001"
    market_id = MarketType.SZSE

    @property
    def init_qty(self):
        raise ValueError("no quantity")


@pytest.mark.parametrize("run", ["ours", "python"])
def test_handled_record_error_leaves_a_generator_as_it_was(strat, queue, run):
    # Called from a generator inside an except clause, then resumed outside it: the generator's own
    # handled exception is none again, whatever was handled further out during the call.
    def steps():
        if run == "ours":
            strat.on_query_position([_RecordWithoutQuantity()], 1, 0, "")
        else:
            _python_position_loop([_RecordWithoutQuantity()])
        yield sys.exc_info()[1]
        yield sys.exc_info()[1]

    outer = KeyError("outer")
    walk = steps()
    try:
        raise outer
    except KeyError:
        assert next(walk) is outer
    assert next(walk) is None


# ---- order reports ------------------------------------------------------------------------------


@pytest.fixture
def order(env):
    o = Order(CODE, 300, SIDE.BUY, price=10.8, position_effect="OPEN")
    lb.orders_dict[101] = o
    return o


def report(status, **kw):
    kw.setdefault("client_order_id", 101)
    return R.OrderReport(order_status=status, order_qty=300, **kw)


def test_order_log_line_and_unknown_id(strat, queue, env, logs):
    r = R.OrderReport(
        client_order_id=999,
        security_id="000001",
        order_price=10.5,
        order_status=OrderStatusType.Filled,
        order_qty=300,
        trade_qty=300,
        total_trade_value=3000.0,
        last_match_qty=100,
        error_msg="none",
    )
    strat.on_order(r)
    assert log_lines(logs) == [
        (
            "system_log",
            "INFO",
            (
                "on_order:999, symbol: 000001, price:10.5, status:OrderStatusType.Filled, "
                "order_qty:300, trade_qty:300, total_trade_value: 3000.0, error_msg:none, "
                "last_match_qty: 100"
            ),
        )
    ]
    assert events(queue) == [] and env.account_asked == []


def test_creation(strat, queue, env, order):
    strat.on_order(report(OrderStatusType.UnSend, counter_order_id=0, frozen_trade_value=3240.0))
    assert order.secondary_order_id == 0 and order.frozen_cash == 3240.0
    assert order.status is ORDER_STATUS.PENDING_NEW and events(queue) == []
    assert env.account_asked == [CODE]

    strat.on_order(report(OrderStatusType.Sended, counter_order_id=55, frozen_trade_value=3241.0))
    (event,) = events(queue)
    assert event.event_type is EVENT.ORDER_CREATION_PASS
    assert list(fields(event)) == ["account", "order"]
    assert event.account is env.account
    assert event.order is not order and event.order.status is ORDER_STATUS.ACTIVE
    assert order.status is ORDER_STATUS.ACTIVE and order.secondary_order_id == 55

    strat.on_order(report(OrderStatusType.Sended, counter_order_id=55))
    assert len(events(queue)) == 1


@pytest.mark.parametrize("counter", [0, -1, None])
def test_creation_needs_a_counter_id(strat, queue, order, counter):
    strat.on_order(report(OrderStatusType.Sended, counter_order_id=counter))
    assert events(queue) == [] and order.secondary_order_id == counter


def test_partial_fill_without_match_changes_nothing(strat, queue, order):
    strat.on_order(report(OrderStatusType.PartiallyFilled, last_match_qty=0, trade_qty=100))
    assert events(queue) == []
    assert (order.filled_quantity, order.status) == (0, ORDER_STATUS.PENDING_NEW)


def test_fill(strat, queue, env, order):
    order.status = ORDER_STATUS.ACTIVE
    strat.on_order(
        report(
            OrderStatusType.PartiallyFilled,
            last_match_qty=200,
            last_match_price=9.75,
            trade_qty=200,
            total_trade_value=1950.0,
        )
    )
    strat.on_order(
        report(
            OrderStatusType.Filled,
            last_match_qty=100,
            last_match_price=10.5,
            trade_qty=300,
            total_trade_value=3000.0,
        )
    )
    first, second = events(queue)
    assert first.event_type is second.event_type is EVENT.TRADE
    assert list(fields(second)) == ["account", "trade", "order"]
    t = second.trade
    assert (t.order_id, t.price, t.amount, t.side) == (order.order_id, 10.5, 100, SIDE.BUY)
    assert (t.position_effect, t.market_code, t.frozen_price) == ("OPEN", CODE, 10.8)
    assert first.order.status is ORDER_STATUS.PARTIALLY_FILLED
    assert (first.order.filled_quantity, first.order.unfilled_quantity) == (200, 100)
    assert first.order.avg_price == 9.75
    assert (order.avg_price, order.filled_quantity, order.unfilled_quantity) == (10.0, 300, 0)
    assert order.status is ORDER_STATUS.FILLED and second.order.status is ORDER_STATUS.FILLED
    assert second.account is env.account


def test_cancel_with_a_last_match(strat, queue, order):
    order.status = ORDER_STATUS.ACTIVE
    strat.on_order(
        report(
            OrderStatusType.Cancelled,
            last_match_qty=50,
            last_match_price=10.0,
            trade_qty=50,
            total_trade_value=500.0,
        )
    )
    trade, cancel = events(queue)
    assert trade.event_type is EVENT.TRADE and cancel.event_type is EVENT.ORDER_CANCELLATION_PASS
    assert trade.order.status is ORDER_STATUS.ACTIVE and trade.order.filled_quantity == 50
    assert cancel.order.status is ORDER_STATUS.CANCELLED and cancel.order.filled_quantity == 50
    assert list(fields(cancel)) == ["account", "order"]


@pytest.mark.parametrize(
    "status", [OrderStatusType.WaitCancelled, OrderStatusType.PartiallyFilledWaitCancelled]
)
def test_pending_cancel(strat, queue, order, status):
    order.status = ORDER_STATUS.ACTIVE
    strat.on_order(report(status))
    (event,) = events(queue)
    assert event.event_type is EVENT.ORDER_PENDING_CANCEL
    assert order.status is ORDER_STATUS.ACTIVE
    order.filled_quantity = 10
    strat.on_order(report(status))
    assert events(queue)[1].order.status is ORDER_STATUS.PARTIALLY_FILLED


@pytest.mark.parametrize(
    "status", [OrderStatusType.PartiallyFilledPartiallyCancelled, OrderStatusType.Cancelled]
)
def test_cancel_without_match(strat, queue, order, status):
    strat.on_order(report(status))
    (event,) = events(queue)
    assert event.event_type is EVENT.ORDER_CANCELLATION_PASS
    assert order.status is ORDER_STATUS.CANCELLED


@pytest.mark.parametrize(
    "code, message, reason", [(7, "M", "7_M"), ("E1", None, "E1_"), (0, 5, "0_5")]
)
def test_reject(strat, queue, order, code, message, reason):
    strat.on_order(
        report(OrderStatusType.Reject, error_code=code, error_msg=message, frozen_trade_value=0.0)
    )
    (event,) = events(queue)
    assert event.event_type is EVENT.ORDER_UNSOLICITED_UPDATE
    assert list(fields(event)) == ["account", "order"]
    assert order.status is ORDER_STATUS.REJECTED and order.message == reason
    assert event.order.message == reason and event.order.frozen_cash == 0.0


def test_other_status_is_only_logged(strat, queue, order, logs):
    strat.on_order(report(OrderStatusType.Unknown))
    strat.on_order(report("mystery"))
    assert events(queue) == [] and order.status is ORDER_STATUS.PENDING_NEW
    assert len(log_lines(logs)) == 2


def test_fill_without_cumulative_quantity_keeps_the_trade(strat, queue, order):
    order.status = ORDER_STATUS.ACTIVE
    strat.on_order(
        report(OrderStatusType.PartiallyFilled, last_match_qty=100, last_match_price=9.0)
    )
    (event,) = events(queue)
    assert event.event_type is EVENT.TRADE and event.trade.amount == 100
    assert (order.avg_price, order.filled_quantity, order.unfilled_quantity) == (0.0, 0, 300)
    assert order.status is ORDER_STATUS.PARTIALLY_FILLED


def test_replayed_report_is_not_counted_twice(strat, queue, order):
    order.status = ORDER_STATUS.ACTIVE
    r = report(
        OrderStatusType.PartiallyFilled,
        last_match_qty=100,
        last_match_price=10.0,
        trade_qty=100,
        total_trade_value=1000.0,
    )
    strat.on_order(r)
    strat.on_order(r)
    assert [e.event_type for e in events(queue)] == [EVENT.TRADE]
    assert order.filled_quantity == 100
    # A cancel report repeating the last match tells the cancellation, not the fill again.
    strat.on_order(
        report(
            OrderStatusType.Cancelled,
            last_match_qty=100,
            last_match_price=10.0,
            trade_qty=100,
            total_trade_value=1000.0,
        )
    )
    assert [e.event_type for e in events(queue)] == [EVENT.TRADE, EVENT.ORDER_CANCELLATION_PASS]


@pytest.mark.parametrize(
    "final", [ORDER_STATUS.FILLED, ORDER_STATUS.CANCELLED, ORDER_STATUS.REJECTED]
)
def test_late_reports_leave_a_final_order_alone(strat, queue, order, final):
    order.status = final
    order.filled_quantity = 300
    strat.on_order(report(OrderStatusType.Sended, counter_order_id=55))
    assert order.status is final and events(queue) == []
    strat.on_order(report(OrderStatusType.WaitCancelled))
    assert order.status is final
    assert [e.event_type for e in events(queue)] == [EVENT.ORDER_PENDING_CANCEL]


def test_late_creation_report_for_a_partly_filled_order(strat, queue, order):
    order.status = ORDER_STATUS.PARTIALLY_FILLED
    strat.on_order(report(OrderStatusType.Sended, counter_order_id=55))
    assert order.status is ORDER_STATUS.ACTIVE
    assert [e.event_type for e in events(queue)] == [EVENT.ORDER_CREATION_PASS]


def test_event_orders_are_deep_copies(strat, queue, order):
    order.tags = ["a"]
    strat.on_order(report(OrderStatusType.Sended, counter_order_id=1))
    (event,) = events(queue)
    order.tags.append("b")
    order.status = ORDER_STATUS.FILLED
    assert event.order.tags == ["a"] and event.order.status is ORDER_STATUS.ACTIVE


def test_order_action_error(strat, queue, env, order):
    strat.on_order_action_error(R.OrderActionError(client_order_id=999))
    assert events(queue) == [] and env.account_asked == []
    before = vars(order).copy()
    strat.on_order_action_error(R.OrderActionError(client_order_id=101))
    (event,) = events(queue)
    assert event.event_type is EVENT.ORDER_CANCELLATION_REJECT
    assert list(fields(event)) == ["account", "order"] and event.order is not order
    assert vars(order) == before


def test_on_trade_ignores_everything(strat, queue, order):
    assert strat.on_trade(R.TradeReport(client_order_id=101, trade_qty=10)) is None
    assert strat.on_trade(None) is None
    assert events(queue) == [] and order.filled_quantity == 0


def test_orders_forgotten_after_trading(strat, queue, order):
    strat.send_after_trading_event()
    assert lb.orders_dict == {}
    assert events(queue)[-1].event_type is EVENT.AFTER_TRADING
    strat.on_order(report(OrderStatusType.Sended, counter_order_id=1))
    assert len(events(queue)) == 1


# ---- algorithmic-order callbacks ----------------------------------------------------------------


def test_algo_answers(strat, queue):
    strat.on_algo_login(
        R.AlgoLoginRes(client_seq_id=1, trader_id="T9", error_code=3, error_msg="e")
    )
    strat.on_create_algo_parent_order_res(
        R.CreateParentOrderRes(client_seq_id=2, sys_quote_id=20, error_code=0, error_msg="")
    )
    strat.on_cancel_algo_parent_order_res(
        R.CancelParentOrderRes(sys_quote_id=21, error_code=4, error_msg="no")
    )
    got = events(queue)
    assert [e.event_type for e in got] == [
        EVENT.ALGO_LOGIN,
        EVENT.PARENT_ORDER_CREATE,
        EVENT.PARENT_ORDER_CANCEL,
    ]
    assert [fields(e) for e in got] == [
        {"req_id": 1, "algo_account": "T9", "code": 3, "msg": "e"},
        {"req_id": 2, "parent_order_id": 20, "code": 0, "msg": ""},
        {"parent_order_id": 21, "code": 4, "msg": "no"},
    ]


@pytest.mark.parametrize(
    "control, expected",
    [
        (AlgoControlType.Pause, [EVENT.PARENT_ORDER_PAUSE]),
        (AlgoControlType.Resume, [EVENT.PARENT_ORDER_RESUME]),
        ("cancel", []),
        (None, []),
    ],
)
def test_algo_control(strat, queue, control, expected):
    strat.on_control_algo_parent_order_res(
        R.ControlParentOrderRes(control_type=control, sys_quote_id=5, error_code=1, error_msg="x")
    )
    got = events(queue)
    assert [e.event_type for e in got] == expected
    if expected:
        assert fields(got[0]) == {"parent_order_id": 5, "code": 1, "msg": "x"}


def test_algo_control_reads_one_field(strat, queue):
    class Answer:
        control_type = AlgoControlType.Resume
        sys_quote_id = 5
        error_code = 0
        error_msg = ""

    strat.on_control_algo_parent_order_res(Answer())
    assert [e.event_type for e in events(queue)] == [EVENT.PARENT_ORDER_RESUME]


@pytest.mark.parametrize(
    "callback, record, mapping, model, member, keyword",
    [
        (
            "on_algo_parent_order_update",
            R.ParentOrder,
            "algo_parent_orders",
            "AlgoParentOrder",
            EVENT.PARENT_ORDER_UPDATE,
            "algo_parent_order",
        ),
        (
            "on_algo_child_order_update",
            R.ChildOrder,
            "algo_child_orders",
            "AlgoChildOrder",
            EVENT.CHILD_ORDER_UPDATE,
            "algo_child_order",
        ),
        (
            "on_algo_child_order_trade",
            R.ChildTrade,
            "algo_child_trades",
            "AlgoChildTrade",
            EVENT.CHILD_ORDER_TRADE,
            "algo_child_trade",
        ),
    ],
)
def test_algo_updates(strat, queue, monkeypatch, callback, record, mapping, model, member, keyword):
    cls = getattr(lb, model)
    seen = []
    original = cls.from_relo.__func__

    def from_relo(klass, report, existing):
        seen.append(existing)
        return original(klass, report, existing)

    monkeypatch.setattr(cls, "from_relo", classmethod(from_relo))
    getattr(strat, callback)(record(sys_quote_id=9))
    stored = getattr(lb, mapping)[9]
    assert seen == [None] and isinstance(stored, cls)
    getattr(strat, callback)(record(sys_quote_id=9))
    assert seen == [None, stored] and getattr(lb, mapping)[9] is stored
    first, second = events(queue)
    assert first.event_type is second.event_type is member
    assert list(fields(first)) == [keyword]
    copy1 = getattr(first, keyword)
    assert copy1 is not stored and copy1.updates == 1 and stored.updates == 2
    stored.updates = 99
    assert getattr(second, keyword).updates == 2

    strat.on_switch_day()
    getattr(strat, callback)(record(sys_quote_id=9))
    assert seen[-1] is None


def test_algo_families_do_not_meet(strat, queue):
    strat.on_algo_parent_order_update(R.ParentOrder(sys_quote_id=1))
    strat.on_algo_child_order_update(R.ChildOrder(sys_quote_id=1))
    strat.on_algo_child_order_trade(R.ChildTrade(sys_quote_id=1))
    kinds = {
        type(m[1]).__name__
        for m in (lb.algo_parent_orders, lb.algo_child_orders, lb.algo_child_trades)
    }
    assert kinds == {"AlgoParentOrder", "AlgoChildOrder", "AlgoChildTrade"}
    assert all(m[1].updates == 1 for m in (lb.algo_parent_orders, lb.algo_child_orders))


def test_algo_update_stored_before_a_failing_event(strat, monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("no event")

    monkeypatch.setattr(lb, "Event", broken)
    with pytest.raises(RuntimeError):
        strat.on_algo_parent_order_update(R.ParentOrder(sys_quote_id=3))
    assert 3 in lb.algo_parent_orders


# ---- the gateway stand-in drives the bridge -----------------------------------------------------


def test_gateway_dispatch_reaches_the_bridge(strat, queue):
    strat.context.dispatch("on_snapshot", R.Snapshot())
    strat.context.dispatch("on_query_position", [], 1, 0, "")
    assert [e.event_type for e in events(queue)] == [EVENT.TICK, EVENT.QUERY_POSITION]


# ---- attributes are read in the order of the statements that read them --------------------------


def read_logging(record):
    """A double of a gateway record whose every field is a property that logs its name when read."""
    reads = []

    def field(name):
        return property(lambda self: reads.append(name) or getattr(record, name))

    names = [f.name for f in dataclasses.fields(record)]
    double = type("Logged" + type(record).__name__, (), {n: field(n) for n in names})()
    return double, reads


SNAPSHOT_READS = ["orig_time", "security_id", "market_type", "open_price", "close_price"]
SNAPSHOT_READS += ["high_price", "low_price", "total_value_trade", "total_volume_trade"]
SNAPSHOT_READS += ["pre_close_price", "ask_volume", "ask_price", "bid_volume", "bid_price"]
SNAPSHOT_READS += ["high_limited", "last_price", "low_limited", "open_interest", "prev_settlement"]
SNAPSHOT_READS += ["iopv", "trading_phase_code"]


@pytest.mark.parametrize(
    "callback, record, expected",
    [
        ("on_snapshot", R.Snapshot(), SNAPSHOT_READS),
        (
            "on_bar",
            R.Bar(),
            ["security_id", "market_type", "end_time", "open", "close", "high", "low", "amount"]
            + ["volume", "prev_close", "end_time"],
        ),
        (
            "on_tick_order",
            R.TickOrder(),
            ["order_time", "security_id", "market_type", "side", "market_type", "biz_index"]
            + ["order_price", "order_volume", "order_type", "market_type", "orig_order_no"]
            + ["order_type", "market_type"],
        ),
        (
            "on_tick_trade",
            R.TickTrade(),
            ["trade_time", "security_id", "market_type", "bid_appl_seq_num", "offer_appl_seq_num"]
            + ["biz_index", "trade_price", "trade_volume", "value_trade", "trade_type"]
            + ["bid_appl_seq_num", "offer_appl_seq_num"],
        ),
    ],
)
def test_market_records_are_read_in_table_order(strat, queue, env, callback, record, expected):
    env.universe = [1, 2]
    double, reads = read_logging(record)
    getattr(strat, callback)(double)
    assert reads == expected


def test_position_record_is_read_in_table_order(strat, queue):
    record = R.PositionRecord("000001", MarketType.SZSE, 100, 90, 80, 10.5, 11.0, 990.0, 45.0)
    double, reads = read_logging(record)
    strat.on_query_position([double], 1, 0, "")
    assert reads == [
        "security_id",
        "market_id",
        "init_qty",
        "leaves_qty",
        "available_qty",
        "cost_price",
        "last_price",
        "market_value",
        "profit_loss",
    ]
    assert events(queue)[0].positions[0].market_code == CODE


def test_fill_reads_the_trade_then_the_figures_in_order(strat, queue, order):
    order.status = ORDER_STATUS.ACTIVE
    fill = report(
        OrderStatusType.Filled,
        last_match_qty=100,
        last_match_price=10.5,
        trade_qty=300,
        total_trade_value=3000.0,
    )
    double, reads = read_logging(fill)
    strat.on_order(double)
    assert reads[reads.index("last_match_price") :] == [
        "last_match_price",
        "last_match_qty",
        "total_trade_value",
        "trade_qty",
        "trade_qty",
        "order_qty",
        "trade_qty",
    ]
    assert (order.avg_price, order.unfilled_quantity) == (10.0, 0)


# ---- hostile input ------------------------------------------------------------------------------


class Hostile:
    """A report whose every attribute is one hostile value."""

    def __init__(self, value):
        self.value = value

    def __getattr__(self, name):
        return self.value


class Raising:
    def __getattr__(self, name):
        raise RuntimeError("gateway object broke on " + name)


CALLBACKS = [
    ("on_snapshot", 1),
    ("on_tick_order", 1),
    ("on_tick_trade", 1),
    ("on_bar", 1),
    ("on_login", 1),
    ("on_query_asset", 4),
    ("on_query_position", 4),
    ("on_order", 1),
    ("on_order_action_error", 1),
    ("on_algo_login", 1),
    ("on_create_algo_parent_order_res", 1),
    ("on_cancel_algo_parent_order_res", 1),
    ("on_control_algo_parent_order_res", 1),
    ("on_algo_parent_order_update", 1),
    ("on_algo_child_order_update", 1),
    ("on_algo_child_order_trade", 1),
]


@pytest.mark.parametrize("name, arity", CALLBACKS)
@pytest.mark.parametrize(
    "make",
    [
        lambda: object(),
        lambda: None,
        lambda: Raising(),
        lambda: Hostile(None),
        lambda: Hostile(float("nan")),
        lambda: Hostile(object()),
    ],
)
def test_hostile_reports_end_in_python_errors(strat, queue, env, name, arity, make):
    lb.orders_dict[None] = Order(CODE, 1, SIDE.BUY)
    env.universe = None
    args = [make()] + [None] * (arity - 1)
    with contextlib.suppress(Exception):
        getattr(strat, name)(*args)
    # Whatever it raised, the bridge is still whole and serves the next report.
    strat.on_login(R.LoginRes())
    assert events(queue)[-1].event_type is EVENT.LOGIN


def test_hostile_reports_missing_fields_raise(strat, queue):
    for name, arity in CALLBACKS:
        if name in ("on_query_position",):
            continue
        with pytest.raises(AttributeError):
            getattr(strat, name)(object(), *([0] * (arity - 1)))
    assert events(queue) == []


def test_hostile_table_module_functions():
    run_hostile(MODULE, ["get_current_bar", "get_current_tick", "history_ticks", "history_bars"])


def test_hostile_table_callbacks():
    setup = """
from types import SimpleNamespace
import valtrix.nimbra.utils.live_bridge as _lb
from valtrix.nimbra.environment import Environment as _Env
_env = _Env()
_lb.history_tick["x"] = __import__("collections").deque([{}], maxlen=60)
_lb.event_queue = _lb.RB(capacity=100, dtype=object)
_lb._hostile = _lb.ReloStrategy(SimpleNamespace(base=SimpleNamespace(accounts={}, trading_calendar=[])))
"""
    names = ["_hostile." + name for name, _ in CALLBACKS]
    names += [
        "_hostile.send_day_event",
        "_hostile.initialize",
        "_hostile.create_time_listener",
        "_hostile.on_switch_day",
        "ReloStrategy",
    ]
    run_hostile(MODULE, names, setup=setup)


# ---- lookups see replaced globals and changed classes -------------------------------------------


def test_initialize_then_timers_in_call_order(env, queue, monkeypatch):
    clock(monkeypatch, dt.datetime.combine(dt.date.today(), dt.time(8, 30)))
    s = lb.ReloStrategy(make_config(order_way=1, algo_account="1_ATX"))
    s.initialize(None)
    assert [name for name, _ in s.context.calls] == [
        "add_md_broker",
        "set_order_way",
        "add_td_broker",
        "add_algo_broker",
        "subscribe",
        "add_timer_interval",
        "add_timer_interval",
        "add_timer_interval",
        "add_timer_interval",
    ]


def test_a_replaced_global_takes_effect_at_once(strat, queue, monkeypatch):
    strat.on_snapshot(R.Snapshot())
    monkeypatch.setattr(lb, "convert_int_to_datetime", lambda v: "patched")
    strat.on_snapshot(R.Snapshot())
    monkeypatch.undo()
    strat.on_snapshot(R.Snapshot())
    assert [t["datetime"] for t in lb.history_ticks(CODE, 3)] == [
        dt.datetime(2024, 1, 2, 9, 30),
        "patched",
        dt.datetime(2024, 1, 2, 9, 30),
    ]


def test_a_deleted_global_raises_name_error(strat, queue, monkeypatch):
    strat.on_login(R.LoginRes())
    monkeypatch.delattr(lb, "Event")
    with pytest.raises(NameError, match="name 'Event' is not defined"):
        strat.on_login(R.LoginRes())


def test_slot_reads_follow_class_changes(strat, queue):
    class Login:
        __slots__ = ("client_seq_id", "error_code", "error_msg", "fund_account_id")

    r = Login()
    r.fund_account_id, r.error_code, r.client_seq_id, r.error_msg = "A1", 0, 1, "m"
    strat.on_login(r)
    Login.error_msg = property(lambda self: "from property")
    strat.on_login(r)
    del Login.error_msg
    with pytest.raises(AttributeError):
        strat.on_login(r)

    class Other:  # the same names at other offsets
        __slots__ = ("a_first", "client_seq_id", "error_code", "error_msg", "fund_account_id")

    o = Other()
    o.fund_account_id, o.error_code, o.client_seq_id, o.error_msg = "B2", 3, 2, "n"
    strat.on_login(o)
    del o.error_msg
    with pytest.raises(AttributeError, match="error_msg"):
        strat.on_login(o)
    assert [e.msg for e in events(queue)] == ["m", "from property", "n"]
    assert [e.account_id for e in events(queue)] == ["A1", "A1", "B2"]


# ---- outside classes and names changed between callbacks ----------------------------------------


class _TickEvents(type):
    """A metaclass whose call marks what it builds."""

    def __call__(cls, *args, **kwargs):
        made = super().__call__(*args, **kwargs)
        made.through_metaclass = True
        return made


class _MarkedEvent(metaclass=_TickEvents):
    def __init__(self, event_type, **kwargs):
        self.__dict__ = kwargs
        self.event_type = event_type


class _EventWithNew:
    def __new__(cls, *args, **kwargs):
        made = object.__new__(cls)
        made.made_by_new = True
        return made

    def __init__(self, event_type, **kwargs):
        self.__dict__.update(kwargs)
        self.event_type = event_type


class _EventInitAnswers:
    def __init__(self, event_type, **kwargs):
        return 5  # noqa: PLE0101 -- the faulty answer the caller must refuse


def test_replaced_event_classes_take_effect_after_warm_calls(strat, queue, monkeypatch):
    for _ in range(3):
        strat.on_snapshot(R.Snapshot())
    monkeypatch.setattr(lb, "Event", _MarkedEvent)
    strat.on_snapshot(R.Snapshot())
    monkeypatch.setattr(lb, "Event", _EventWithNew)
    strat.on_snapshot(R.Snapshot())
    monkeypatch.setattr(
        lb, "Event", lambda event_type, **fields: ("made", event_type, list(fields))
    )
    strat.on_snapshot(R.Snapshot())
    made = events(queue)[3:]
    assert made[0].through_metaclass is True and made[0].event_type is EVENT.TICK
    assert list(fields(made[1])) == ["made_by_new", "calendar_dt", "trading_dt", "tick"]
    assert made[2] == ("made", EVENT.TICK, ["calendar_dt", "trading_dt", "tick"])
    monkeypatch.setattr(lb, "Event", _EventInitAnswers)
    with pytest.raises(TypeError, match=r"^__init__\(\) should return None, not 'int'$"):
        strat.on_snapshot(R.Snapshot())


def test_class_attributes_changed_after_warm_calls(strat, queue, monkeypatch, env):
    from valtrix.nimbra.model.l2_order import L2Order

    for _ in range(3):
        strat.on_tick_order(R.TickOrder())
        strat.on_tick_trade(R.TickTrade(bid_appl_seq_num=2, offer_appl_seq_num=1))
    monkeypatch.setattr(
        L2Order, "__from_create__", classmethod(lambda cls, *values: (cls.__name__, values[0]))
    )
    monkeypatch.setattr(lb, "SIDE", SimpleNamespace(BUY="buy side", SELL="sell side"))
    monkeypatch.setattr(
        lb, "EVENT", SimpleNamespace(L2_ORDER="order event", L2_TRANSACTION="trade event")
    )
    monkeypatch.setattr(Environment, "get_instance", classmethod(lambda cls: "other environment"))
    strat.on_tick_order(R.TickOrder(biz_index=9))
    strat.on_tick_trade(R.TickTrade(bid_appl_seq_num=2, offer_appl_seq_num=1))
    order, trade = events(queue)[6:]
    assert order.event_type == "order event" and order.l2_order == ("L2Order", 9)
    assert trade.event_type == "trade event" and trade.l2_transaction.side == "buy side"
    with pytest.raises(AttributeError, match="data_proxy"):
        strat.on_snapshot(R.Snapshot())


@pytest.mark.parametrize(
    "code, error, message",
    [
        (-1, ValueError, r"chr\(\) arg not in range\(0x110000\)"),
        (0x110000, ValueError, r"chr\(\) arg not in range\(0x110000\)"),
        (2**70, OverflowError, "Python int too large to convert to C int"),
        (49.0, TypeError, "'float' object cannot be interpreted as an integer"),
        (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    ],
)
def test_level2_character_codes_fail_as_chr_does(strat, queue, code, error, message):
    with pytest.raises(error, match=message):
        strat.on_tick_order(R.TickOrder(side=code))
    assert events(queue) == []


def test_a_replaced_chr_is_used(strat, queue, monkeypatch):
    seen = Recorder(lambda c: {49: "1", 50: "2"}[c])
    monkeypatch.setattr(lb, "chr", seen, raising=False)
    strat.on_tick_order(R.TickOrder(side=49, order_type=50))
    assert seen.calls == [(49,), (50,), (50,)]


class _Code(str):
    def __add__(self, other):
        return "sub:" + str.__add__(self, other)


@pytest.mark.parametrize(
    "security_id, suffix, code",
    [
        ("000001", "SZ", "000001.SZ"),
        ("", "SZ", ".SZ"),
        ("000001", "", "000001."),
        ("深A", "SZ", "深A.SZ"),
        ("000001", "沪", "000001.沪"),
        ("00é", "SZ", "00é.SZ"),
        (_Code("000001"), "SZ", "sub:000001.SZ"),
    ],
)
def test_market_code_texts(strat, queue, monkeypatch, security_id, suffix, code):
    monkeypatch.setattr(lb, "get_exchane_from_relo_mdtype", lambda market_type: suffix)
    strat.on_snapshot(R.Snapshot(security_id=security_id))
    assert list(lb.history_tick) == [code]
    assert type(lb.get_current_tick(code)["market_code"]) is str


def test_tick_dicts_are_tracked_by_the_collector_as_displays_are(strat, queue):
    import gc

    strat.on_snapshot(R.Snapshot())
    assert gc.is_tracked(lb.get_current_tick(CODE))
    flat = {name: 1 for name in ["ask_volume", "ask_price", "bid_volume", "bid_price"]}
    strat.on_snapshot(R.Snapshot(**flat))
    tick = lb.get_current_tick(CODE)
    assert not gc.is_tracked(tick) and tick["asks"] == 1
    tick["later"] = []
    assert gc.is_tracked(tick)
