"""Live bridge: snapshots and level-2 order and trade callbacks through the bridge, against a plain
Python bridge written the natural way on the same gateway stand-in, engine stand-ins and ring buffer.

Work: 100,000 snapshots over 200 securities (each keeps its last 60 ticks), 100,000 level-2
callbacks (orders and trades alternating) over the same securities, and 100,000 one-minute bars
(500 minutes of the 200 securities, one BAR event per minute); each callback builds its engine
record and appends its event to a one-million-slot ring buffer. Each timed round starts from a
fresh ring buffer and empty histories, so it also pays for releasing the previous round's events,
as a running process does once the engine has read them.

Where the ceiling lies: most of each callback is outside code that both sides call (the time
conversion, the translators, the engine's models, Event and the ring buffer), timed below as the
floor. In instruction counts (callgrind, 20,000 records per case) that floor is 64% of the
reference for bars, 71% for snapshots and 98% for level-2 callbacks; on wall time about 40%, 59%
and 95-108%. A bridge costing nothing of its own could so be at most about 1.6x, 1.4x and 1.0x
faster. Ours measures 0.87x, 0.96x and 0.88x of the reference in instructions: what is left is
the attribute reads, global lookups and calls that both sides make, in the same order.
"""

import collections
import datetime
import gc
import random
from collections import deque

import instructions
from common import amount, median_interleaved_us, report
from numpy_ringbuffer import RingBuffer as RB

from pyrelo import records as R
from pyrelo import strategy
from pyrelo.enums import MarketType
from valtrix.nimbra.const import SIDE
from valtrix.nimbra.core.events import EVENT, Event
from valtrix.nimbra.environment import Environment
from valtrix.nimbra.model.l2_order import L2Order
from valtrix.nimbra.model.l2_transaction import L2Transaction
from valtrix.nimbra.model.tick import TickObject
from valtrix.nimbra.utils import live_bridge as lb
from valtrix.nimbra.utils.datetime_func import convert_int_to_datetime, convert_int_to_whole_date
from valtrix.nimbra.utils.trade_func import (
    get_exchane_from_relo_mdtype,
    get_l2order_type_from_relo,
    get_order_type_from_relo_l2_order,
    get_side_from_relo_l2_order,
    get_trade_type_from_relo,
)

N = 100_000
CODES = 200

# ---- the reference: the same callbacks in plain Python ------------------------------------------

py_history_tick = {}
py_history_bar = {}
py_event_queue = RB(capacity=1000000, dtype=object)


class PyReloStrategy(strategy.ReloStrategy):
    def __init__(self):
        super().__init__()
        self.bar_cnt = 0
        self.current_trade_dt = 0

    def on_snapshot(self, snapshot):
        dt = convert_int_to_datetime(snapshot.orig_time / 1000)
        market_code = (
            snapshot.security_id + "." + get_exchane_from_relo_mdtype(snapshot.market_type)
        )
        tick_dict = {
            "market_code": market_code,
            "datetime": dt,
            "open_price": snapshot.open_price,
            "close_price": snapshot.close_price,
            "high_price": snapshot.high_price,
            "low_price": snapshot.low_price,
            "total_turnover": snapshot.total_value_trade,
            "volume": snapshot.total_volume_trade,
            "prev_close": snapshot.pre_close_price,
            "ask_vols": snapshot.ask_volume,
            "asks": snapshot.ask_price,
            "bid_vols": snapshot.bid_volume,
            "bids": snapshot.bid_price,
            "high_limited": snapshot.high_limited,
            "last_price": snapshot.last_price,
            "low_limited": snapshot.low_limited,
            "open_interest": snapshot.open_interest,
            "prev_settlement": snapshot.prev_settlement,
            "iopv": snapshot.iopv,
            "trading_phase_code": snapshot.trading_phase_code,
        }
        if market_code not in py_history_tick:
            py_history_tick[market_code] = deque(maxlen=60)
        py_history_tick[market_code].append(tick_dict)
        instrument = Environment.get_instance().data_proxy.instruments(market_code)
        tick = TickObject(instrument, tick_dict)
        py_event_queue.append(Event(EVENT.TICK, calendar_dt=dt, trading_dt=dt, tick=tick))

    def on_tick_order(self, tick_order):
        dt = convert_int_to_datetime(tick_order.order_time / 1000)
        market_code = (
            tick_order.security_id + "." + get_exchane_from_relo_mdtype(tick_order.market_type)
        )
        side = get_side_from_relo_l2_order(chr(tick_order.side), tick_order.market_type)
        l2_order = L2Order.__from_create__(
            tick_order.biz_index,
            market_code,
            dt,
            side,
            tick_order.order_price,
            tick_order.order_volume,
            get_order_type_from_relo_l2_order(chr(tick_order.order_type), tick_order.market_type),
            tick_order.orig_order_no,
            get_l2order_type_from_relo(chr(tick_order.order_type), tick_order.market_type),
        )
        py_event_queue.append(
            Event(EVENT.L2_ORDER, calendar_dt=dt, trading_dt=dt, l2_order=l2_order)
        )

    def on_tick_trade(self, tick_trade):
        dt = convert_int_to_datetime(tick_trade.trade_time / 1000)
        market_code = (
            tick_trade.security_id + "." + get_exchane_from_relo_mdtype(tick_trade.market_type)
        )
        side = (
            SIDE.BUY if tick_trade.bid_appl_seq_num > tick_trade.offer_appl_seq_num else SIDE.SELL
        )
        l2_transaction = L2Transaction.__from_create__(
            tick_trade.biz_index,
            market_code,
            dt,
            side,
            tick_trade.trade_price,
            tick_trade.trade_volume,
            tick_trade.value_trade,
            get_trade_type_from_relo(chr(tick_trade.trade_type)),
            tick_trade.bid_appl_seq_num,
            tick_trade.offer_appl_seq_num,
        )
        py_event_queue.append(
            Event(
                EVENT.L2_TRANSACTION, calendar_dt=dt, trading_dt=dt, l2_transaction=l2_transaction
            )
        )

    def on_bar(self, bar):
        market_code = bar.security_id + "." + get_exchane_from_relo_mdtype(bar.market_type)
        bar_dict = {
            "market_code": market_code,
            "orig_time": convert_int_to_datetime(bar.end_time / 1000),
            "open_price": bar.open,
            "close_price": bar.close,
            "high_price": bar.high,
            "low_price": bar.low,
            "total_turnover": bar.amount,
            "volume": bar.volume,
            "prev_close": bar.prev_close,
        }
        if market_code not in py_history_bar:
            py_history_bar[market_code] = deque()
        py_history_bar[market_code].append(bar_dict)
        if self.current_trade_dt == 0 or self.current_trade_dt == bar.end_time / 1000:
            self.bar_cnt += 1
        else:
            self.bar_cnt = 1
        self.current_trade_dt = bar.end_time / 1000
        if self.bar_cnt == len(Environment.get_instance().get_universe()):
            d = convert_int_to_whole_date(int(self.current_trade_dt))
            py_event_queue.append(Event(EVENT.BAR, calendar_dt=d, trading_dt=d))
            self.bar_cnt = 0


# ---- inputs -------------------------------------------------------------------------------------


class DataProxy:
    def __init__(self, codes):
        self._instruments = {c: object() for c in codes}

    def instruments(self, market_code):
        return self._instruments.get(market_code)


def make_inputs():
    rng = random.Random(7)
    start = datetime.datetime(2024, 1, 2, 9, 30)
    ids = [f"{i:06d}" for i in range(1, CODES + 1)]
    kinds = [(MarketType.SZSE, ord("1"), ord("2")), (MarketType.SSE, ord("B"), ord("A"))]
    snapshots, level2, bars = [], [], []
    for i in range(N):
        sec = ids[i % CODES]
        market, side, order_type = kinds[i % 2]
        stamp = start + datetime.timedelta(seconds=3 * (i // CODES))
        t = int(stamp.strftime("%Y%m%d%H%M%S")) * 1000 + rng.randrange(1000)
        price = round(10 + rng.random(), 2)
        snapshots.append(
            R.Snapshot(
                orig_time=t,
                security_id=sec,
                market_type=market,
                last_price=price,
                total_volume_trade=i * 100,
                total_value_trade=i * 1000.0,
            )
        )
        if i % 2 == 0:
            level2.append(
                R.TickOrder(
                    order_time=t,
                    security_id=sec,
                    market_type=market,
                    side=side,
                    biz_index=i,
                    order_price=price,
                    order_volume=100 * (1 + i % 7),
                    order_type=order_type,
                    orig_order_no=i,
                )
            )
        else:
            level2.append(
                R.TickTrade(
                    trade_time=t,
                    security_id=sec,
                    market_type=market,
                    bid_appl_seq_num=i,
                    offer_appl_seq_num=i + rng.randrange(-3, 4),
                    biz_index=i,
                    trade_price=price,
                    trade_volume=100,
                    value_trade=price * 100,
                    trade_type=ord("F"),
                )
            )
        minute = start + datetime.timedelta(minutes=1 + i // CODES)
        bars.append(
            R.Bar(
                security_id=sec,
                market_type=market,
                end_time=int(minute.strftime("%Y%m%d%H%M%S")) * 1000,
                open=price,
                close=round(price + 0.01, 2),
                high=round(price + 0.02, 2),
                low=round(price - 0.01, 2),
                amount=price * 100 * (1 + i % 7),
                volume=100 * (1 + i % 7),
                prev_close=10.0,
            )
        )
    codes = {s.security_id + "." + get_exchane_from_relo_mdtype(s.market_type) for s in snapshots}
    return snapshots, level2, bars, codes


def feed_snapshots(strat, snapshots):
    on_snapshot = strat.on_snapshot
    for s in snapshots:
        on_snapshot(s)


def feed_level2(strat, level2):
    on_order, on_trade = strat.on_tick_order, strat.on_tick_trade
    for r in level2:
        if type(r) is R.TickOrder:
            on_order(r)
        else:
            on_trade(r)


def feed_bars(strat, bars):
    on_bar = strat.on_bar
    for b in bars:
        on_bar(b)


def record_view(obj):
    if isinstance(obj, TickObject):
        return ("tick", obj.instrument, obj._tick_dict)
    if isinstance(obj, (L2Order, L2Transaction)):
        return tuple(getattr(obj, k) for k in obj.__slots__)
    return obj


def event_view(event):
    return {k: record_view(v) for k, v in vars(event).items()}


def fresh():
    """A new ring buffer and empty histories on both sides."""
    global py_event_queue
    lb.event_queue = RB(capacity=1000000, dtype=object)
    py_event_queue = RB(capacity=1000000, dtype=object)
    for history in (lb.history_tick, lb.history_bar, py_history_tick, py_history_bar):
        history.clear()


# ---- the floor: the outside calls alone ----------------------------------------------------------
# What any bridge must call for these records (the time conversion, the translators, the engine's
# models, Event and the ring buffer), on values read from the records beforehand: neither side can
# go below it, so it bounds the speed-up.


def outside_snapshots(snapshots):
    todo = [
        (
            s.orig_time / 1000,
            s.market_type,
            s.security_id + "." + get_exchane_from_relo_mdtype(s.market_type),
        )
        for s in snapshots
    ]
    shared = {}

    def run():
        queue = RB(capacity=1000000, dtype=object)
        for t, market_type, market_code in todo:
            dt = convert_int_to_datetime(t)
            get_exchane_from_relo_mdtype(market_type)
            instrument = Environment.get_instance().data_proxy.instruments(market_code)
            tick = TickObject(instrument, shared)
            queue.append(Event(EVENT.TICK, calendar_dt=dt, trading_dt=dt, tick=tick))

    return run


def outside_level2(level2):
    todo = []
    for r in level2:
        if type(r) is R.TickOrder:
            todo.append((r.order_time / 1000, r.market_type, chr(r.side), chr(r.order_type)))
        else:
            todo.append((r.trade_time / 1000, r.market_type, chr(r.trade_type), None))

    def run():
        queue = RB(capacity=1000000, dtype=object)
        for t, m, code, order_type in todo:
            dt = convert_int_to_datetime(t)
            get_exchane_from_relo_mdtype(m)
            if order_type is not None:
                side = get_side_from_relo_l2_order(code, m)
                kind = get_order_type_from_relo_l2_order(order_type, m)
                l2 = get_l2order_type_from_relo(order_type, m)
                o = L2Order.__from_create__(1, "", dt, side, 1.0, 1, kind, 1, l2)
                queue.append(Event(EVENT.L2_ORDER, calendar_dt=dt, trading_dt=dt, l2_order=o))
            else:
                kind = get_trade_type_from_relo(code)
                t = L2Transaction.__from_create__(1, "", dt, SIDE.BUY, 1.0, 1, 1.0, kind, 1, 2)
                queue.append(
                    Event(EVENT.L2_TRANSACTION, calendar_dt=dt, trading_dt=dt, l2_transaction=t)
                )

    return run


def outside_bars(bars):
    todo = [(b.end_time / 1000, b.market_type) for b in bars]

    def run():
        queue = RB(capacity=1000000, dtype=object)
        for i, (t, market_type) in enumerate(todo):
            convert_int_to_datetime(t)
            get_exchane_from_relo_mdtype(market_type)
            if (i + 1) % len(Environment.get_instance().get_universe()) == 0:
                d = convert_int_to_whole_date(int(t))
                queue.append(Event(EVENT.BAR, calendar_dt=d, trading_dt=d))

    return run


def check_equal(ours, ref, snapshots, level2, bars):
    fresh()
    feed_snapshots(ours, snapshots[:5000])
    feed_snapshots(ref, snapshots[:5000])
    feed_level2(ours, level2[:5000])
    feed_level2(ref, level2[:5000])
    feed_bars(ours, bars[:5000])
    feed_bars(ref, bars[:5000])
    a = [event_view(e) for e in lb.event_queue]
    b = [event_view(e) for e in py_event_queue]
    assert len(a) == len(b) == 10000 + 5000 // CODES and a == b
    for ours_map, ref_map in [(lb.history_tick, py_history_tick), (lb.history_bar, py_history_bar)]:
        assert ours_map.keys() == ref_map.keys()
        assert all(list(ours_map[k]) == list(ref_map[k]) for k in ref_map)
    assert (ours.bar_cnt, ours.current_trade_dt) == (ref.bar_cnt, ref.current_trade_dt)


def main():
    snapshots, level2, bars, codes = make_inputs()
    env = Environment()
    env.data_proxy = DataProxy(codes)
    env.universe = sorted(codes)
    config = collections.namedtuple("Config", "base")(base=None)
    ours = lb.ReloStrategy(config)
    ref = PyReloStrategy()
    check_equal(ours, ref, snapshots, level2, bars)
    # The inputs stand for objects the gateway hands over one at a time: moved out of the
    # collector's generations, so that both sides pay only for what the callbacks make and keep.
    # The collector stays on for everything the callbacks make.
    gc.collect()
    gc.freeze()

    def side(feed, strat, inputs, queue_owner):
        def run():
            # What the previous round left is released here, on the side that made it.
            if queue_owner is lb:
                lb.event_queue = RB(capacity=1000000, dtype=object)
                lb.history_tick.clear()
                lb.history_bar.clear()
            else:
                global py_event_queue
                py_event_queue = RB(capacity=1000000, dtype=object)
                py_history_tick.clear()
                py_history_bar.clear()
            feed(strat, inputs)

        return run

    work = [
        ("snapshots", f"{N} snapshots over {CODES} codes", feed_snapshots, snapshots),
        (
            "level-2 callbacks",
            f"{N} level-2 orders and trades over {CODES} codes",
            feed_level2,
            level2,
        ),
        ("bars", f"{N} one-minute bars of {CODES} codes, {N // CODES} BAR events", feed_bars, bars),
    ]
    floors = {
        "snapshots": outside_snapshots,
        "level-2 callbacks": outside_level2,
        "bars": outside_bars,
    }
    results = []
    for name, text, feed, inputs in work:
        t_ours, t_ref, t_floor = median_interleaved_us(
            [side(feed, ours, inputs, lb), side(feed, ref, inputs, None), floors[name](inputs)],
            rounds=11,
        )
        report(
            f"live_bridge {name} ({text})",
            t_ours,
            t_ref,
            f"floor: the outside calls alone take {amount(t_floor)} "
            f"({t_floor / t_ref:.0%} of the reference)",
        )
        results.append((name, N / t_ours * 1e6, N / t_ref * 1e6))
    if instructions.active():  # the counts are not times: no rates
        return
    for name, ours_rate, ref_rate in results:
        print(f"  {name}: ours {ours_rate:,.0f}/s, reference {ref_rate:,.0f}/s", flush=True)


if __name__ == "__main__":
    main()
