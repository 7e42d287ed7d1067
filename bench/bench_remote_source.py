"""RemoteSource bar reads and the bar-array conversion, against tuned plain Python with the same caches.

The reference keeps what the source keeps: the cached daily table converted once into a record array
with its day stamps, the active (not suspended) days as a sorted array searched with numpy, and the
same minute-bar cache. Timings are medians of interleaved rounds with the collector on.
"""

import datetime

import numpy as np
import pandas as pd
from common import amount, measure, median_interleaved_us, report

import valtrix.nimbra.datac as xrdatac
from valtrix.nimbra.const import EVENT
from valtrix.nimbra.core.events import Event
from valtrix.nimbra.environment import Environment
from valtrix.nimbra.mod.mod_quant_data.data_sources import remote_source as rs
from valtrix.nimbra.utils.datetime_func import convert_dt_to_date_str, convert_dt_to_int

CODE = "000001.SZ"


def setup():
    env = Environment()
    source = rs.RemoteSource()
    env.instruments = {i.market_code: i for i in source.get_instruments()}
    return env, source, env.instruments[CODE]


def equal(a, b, layout=True):
    """Same values of the same fields; with `layout`, also the same record layout."""
    if layout and a.dtype != b.dtype:
        return False
    names = a.dtype.names
    if names != b.dtype.names or (names and any(a.dtype[n] != b.dtype[n] for n in names)):
        return False
    return a.shape == b.shape and a.tolist() == b.tolist()


def service_daily(source, ins, n, dt, adjust):
    """The one service call of a first daily request: the days from the trading day that lies n + 1
    trading days back from dt's, to dt."""
    dates = source._trading_dates
    start = dates[max(dates.searchsorted(pd.Timestamp(dt), side="right") - (n + 1), 0)]
    return xrdatac.get_price(
        ins.market_code,
        convert_dt_to_date_str(start),
        convert_dt_to_date_str(dt),
        frequency="1d",
        adjust_type=adjust,
        expect_df=True,
        variety=ins.type,
        skip_suspended=True,
    )


class Tuned:
    """The bar reads in plain Python/numpy over the source's own caches, with the same kept state."""

    def __init__(self, source):
        self.source = source
        self.daily = {}  # (code, adjust) -> (table, converted records, day stamps)
        self.active = {}  # code -> (series, active days as datetime64, the same as timestamps)

    def active_days(self, code):
        series = rs._is_suspended(code)
        kept = self.active.get(code)
        if kept is None or kept[0] is not series:
            mask = ~series.values
            days = series.index[mask]
            kept = self.active[code] = (series, days.values, list(days))
        return kept

    def converted(self, code, adjust, table):
        kept = self.daily.get((code, adjust))
        if kept is None or kept[0] is not table:
            t = table.reset_index(level="market_code")
            day = np.asarray(t.index, dtype=np.int64) // 1000000
            # YYYYMMDD to days by numpy's date arithmetic, the quickest natural form
            months = (day // 10000 - 1970) * 12 + day // 100 % 100 - 1
            stamps = months.astype("M8[M]").astype("M8[D]") + (day % 100 - 1).astype("m8[D]")
            records = np.empty(
                len(t), dtype=[("orig_time", np.uint64)] + [(c, t[c].dtype) for c in t.columns]
            )
            records["orig_time"] = (day * 1000000).astype(np.uint64)
            for c in t.columns:
                records[c] = t[c].values
            kept = self.daily[(code, adjust)] = (table, records, stamps.astype("M8[ns]"))
        return kept

    def start_of_day(self):
        """Drop the converted tables, as the source drops its copies before each day's trading."""
        self.daily.clear()

    def fetch_daily(self, ins, bar_count, dt, adjust="pre"):
        """The one service call of a first request, from the day that the documented count reaches
        back to, indexed and sorted as the source keeps the table."""
        series, active, _ = self.active_days(ins.market_code)
        k = np.searchsorted(active, np.datetime64(dt), side="right")
        first = active[max(k - bar_count - 1, 0)]
        n = len(series) - series.index.searchsorted(first, side="left")
        df = service_daily(self.source, ins, n, dt, adjust)
        return df.reset_index().set_index(["market_code", "orig_time"]).sort_index()

    def daily_bars(self, ins, bar_count, fields, dt, adjust="pre", skip=True, table=None):
        """The bars from `table`, by default the source's cached table."""
        assert skip and ins.type == "stock"  # the branch of the suspension history
        _, active, _ = self.active_days(ins.market_code)
        k = np.searchsorted(active, np.datetime64(dt), side="right")
        if k == 0:
            return None
        days = active[max(k - bar_count - 1, 0) : k]
        if table is None:
            table = self.source._history_cache[(ins.market_code, adjust)]
        _, records, stamps = self.converted(ins.market_code, adjust, table)
        if len(records) > bar_count:
            rows = np.searchsorted(stamps, days)
            if (rows >= len(stamps)).any() or (stamps[rows] != days).any():
                raise KeyError(days)
            records = records[rows]
        arr = records[-bar_count:]
        return arr if fields is None else arr[fields]

    def minute_bars(self, ins, bar_count, fields, dt, adjust="pre", skip=True):
        code = ins.market_code
        assert skip and ins.type == "stock"  # the branch of the suspension history
        cache = self.source._minute_bar_cache
        _, active, days = self.active_days(code)
        k = int(np.searchsorted(active, np.datetime64(dt), side="right"))
        n_days = bar_count // 240 + 1
        missing = sum((code, d, adjust) not in cache for d in days[max(k - n_days, 0) : k])
        assert missing < 3  # the prefetch would not run
        need, parts = bar_count, []
        for i in range(k - 1, -1, -1):
            bars = cache[(code, days[i], adjust)]
            if bars is None:
                continue
            parts.append(bars if fields is None else bars[fields])
            need -= len(bars)
            if need <= 0:
                break
        return np.hstack(parts[::-1])[-bar_count:]


# -- cached reads -----------------------------------------------------------------------------------------


def bench_daily(source, ins, tuned):
    dt = pd.Timestamp(source.get_previous_trading_date(datetime.date.today())).to_pydatetime()
    dt = dt.replace(hour=15)
    source.history_bars(ins, 5000, "1d", None, dt, skip_suspended=False)  # 5,000 days cached
    assert len(source._history_cache[(CODE, "pre")]) >= 5000
    for fields, what in (
        (["orig_time", "close_price", "volume"], "3 fields"),
        ("close_price", "one field"),
    ):

        def ours(fields=fields):
            return source.history_bars(ins, 250, "1d", fields, dt)

        def reference(fields=fields):
            return tuned.daily_bars(ins, 250, fields, dt)

        # The reference selects from all converted fields: a view with their padding.
        assert equal(ours(), reference(), layout=False) and len(ours()) == 250
        t = median_interleaved_us([ours, reference], rounds=15, number=200)
        report(f"remote_source history_bars 1d (cached, bar_count 250 of 5,000 days, {what})", *t)


def bench_minute(source, ins, tuned):
    dt = datetime.datetime(2024, 3, 22, 15, 0)
    source.history_bars(ins, 240 * 20, "1m", None, dt)  # 20 days into the cache
    assert len(source._minute_bar_cache) >= 20
    for bar_count, fields, what in (
        (240, None, "bar_count 240, all fields"),
        (240, "close_price", "bar_count 240, one field"),
        (1000, ["close_price", "orig_time"], "bar_count 1,000, 2 fields"),
    ):

        def ours(bar_count=bar_count, fields=fields):
            return source.history_bars(ins, bar_count, "1m", fields, dt)

        def reference(bar_count=bar_count, fields=fields):
            return tuned.minute_bars(ins, bar_count, fields, dt)

        assert equal(ours(), reference())
        t = median_interleaved_us([ours, reference], rounds=15, number=200)
        report(f"remote_source history_bars 1m (cached, 20 days cached, {what})", *t)


def bench_minute_history_length(source, ins, tuned):
    """The cached minute read with 1,000 and with 10,000 days of suspension history behind it."""
    dt = datetime.datetime(2024, 3, 22, 15, 0)
    real = rs._is_suspended
    times = {}
    try:
        for n in (1000, 10_000):
            days = pd.bdate_range(end="2024-03-29", periods=n)
            series = pd.Series(np.zeros(n, dtype=bool), index=days, name=CODE)
            series.iloc[::97] = True
            series[pd.Timestamp("2024-03-22")] = False
            rs._is_suspended = lambda code, series=series: series
            source.history_bars(ins, 240 * 5, "1m", None, dt)

            def ours():
                return source.history_bars(ins, 240, "1m", None, dt)

            def reference():
                return tuned.minute_bars(ins, 240, None, dt)

            assert equal(ours(), reference())
            times[n] = median_interleaved_us([ours, reference], rounds=15, number=200)
            report(
                f"remote_source history_bars 1m (cached, bar_count 240, {n:,} days of suspension history)",
                *times[n],
            )
    finally:
        rs._is_suspended = real
    print(
        f"remote_source history_bars 1m: 10,000 vs 1,000 days of suspension history: "
        f"ours {times[10_000][0] / times[1000][0]:.2f}x the {measure()}, reference {times[10_000][1] / times[1000][1]:.2f}x",
        flush=True,
    )


# -- the first request of a day ----------------------------------------------------------------------------


def literal_first_daily(source, ins, bar_count, fields, dt):
    """The daily steps as written, from an empty cache: active days, one service call, reshape,
    selection by label and the conversion with one converter call per row."""
    s = rs._is_suspended(ins.market_code)
    active = s.index[(~s.values) & (s.index <= dt)]
    days = active[-(bar_count + 1) :].normalize()
    n = len(s) - s.index.searchsorted(days[0], side="left")
    df = service_daily(source, ins, n, dt, "pre")
    df.reset_index(inplace=True)
    df.set_index(["market_code", "orig_time"], inplace=True)
    df.sort_index(inplace=True)
    t = df.reset_index(level="market_code")
    t.index = pd.to_datetime(t.index.astype(str), format="%Y%m%d%H%M%S").normalize()
    result = t if len(t) <= bar_count else t.loc[days]
    names = ["orig_time"] + [f for f in fields if f != "orig_time"]
    arr = np.empty(
        len(result), dtype=[("orig_time", np.uint64)] + [(f, result[f].dtype) for f in names[1:]]
    )
    arr["orig_time"] = [convert_dt_to_int(x) for x in result.index]
    for f in names[1:]:
        arr[f] = result[f].values
    return arr[-bar_count:][fields]


def service_requests(fn):
    """The arguments of each bar request that `fn` makes of the data service."""
    real = xrdatac.get_price
    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    xrdatac.get_price = spy
    try:
        fn()
    finally:
        xrdatac.get_price = real
    return calls


def bench_first_request(env, source, ins, tuned):
    dt = datetime.datetime(2024, 3, 8, 15, 0)
    fields = ["orig_time", "close_price", "volume"]
    start_of_day = Event(EVENT.PRE_BEFORE_TRADING)

    def ours():
        env.event_bus.publish_event(start_of_day)
        return source.history_bars(ins, 250, "1d", fields, dt)

    def reference():
        # What each side keeps over the night: the active days; the day's table is fetched anew.
        tuned.start_of_day()
        table = tuned.fetch_daily(ins, 250, dt)
        return tuned.daily_bars(ins, 250, fields, dt, table=table)

    def literal():
        return literal_first_daily(source, ins, 250, fields, dt)

    # The data service's share: the very request ours makes, timed alone. Both references ask the
    # same.
    (request,) = service_requests(ours)
    assert service_requests(reference) == service_requests(literal) == [request]
    args, kwargs = request

    def service():
        return xrdatac.get_price(*args, **kwargs)

    # The reference selects from all converted fields: a view with their padding.
    assert equal(ours(), reference(), layout=False) and equal(ours(), literal())
    t_ours, t_reference, t_literal, t_service = median_interleaved_us(
        [ours, reference, literal, service], rounds=9, number=5
    )
    work = "first request of a day, bar_count 250, 3 fields"
    report(
        f"remote_source history_bars 1d ({work}; the data service takes {amount(t_service, 0)} of it, "
        f"{100 * t_service / t_ours:.0f}% of ours)",
        t_ours,
        t_reference,
    )
    report(
        f"remote_source history_bars 1d ({work}; reference: the documented steps, converting row by row)",
        t_ours,
        t_literal,
    )


# -- the conversion ---------------------------------------------------------------------------------------


def minute_table(n):
    index = pd.date_range("2024-01-02 09:31", periods=n, freq="min")
    rng = np.random.default_rng(7)
    df = pd.DataFrame(
        {c: rng.random(n) * 100 for c in ("open_price", "high_price", "low_price", "close_price")},
        index=index,
    )
    df["volume"] = rng.integers(0, 10_000, n)
    df["total_turnover"] = df["close_price"] * df["volume"]
    return df


def reference_ndarray(df):
    idx = df.index
    arr = np.empty(
        len(df), dtype=[("orig_time", np.uint64)] + [(c, df[c].dtype) for c in df.columns]
    )
    arr["orig_time"] = (
        (idx.year.astype(np.int64) * 10000 + idx.month * 100 + idx.day) * 1000000
        + idx.hour * 10000
        + idx.minute * 100
        + idx.second
    ).astype(np.uint64)
    for c in df.columns:
        arr[c] = df[c].values
    return arr


def reference_ndarray_numpy(df):
    """The same with numpy's date-time arithmetic in place of the index's field accessors."""
    v = df.index.values
    days = v.astype("M8[D]")
    months = days.astype("M8[M]")
    years = months.astype("M8[Y]")
    secs = (v - days).astype("m8[s]").astype(np.int64)
    date = (
        (years.astype(np.int64) + 1970) * 10000
        + (months.astype(np.int64) % 12 + 1) * 100
        + (days - months).astype(np.int64)
        + 1
    )
    arr = np.empty(
        len(df), dtype=[("orig_time", np.uint64)] + [(c, df[c].dtype) for c in df.columns]
    )
    arr["orig_time"] = (
        date * 1000000 + secs // 3600 * 10000 + secs // 60 % 60 * 100 + secs % 60
    ).astype(np.uint64)
    for c in df.columns:
        arr[c] = df[c].values
    return arr


def bench_ndarray():
    for n, number in ((240, 200), (2_400, 100), (100_000, 3)):
        df = minute_table(n)

        def ours(df=df):
            return rs.RemoteSource._ndarray_from_df(df, None)

        def reference(df=df):
            return reference_ndarray(df)

        def reference_numpy(df=df):
            return reference_ndarray_numpy(df)

        assert equal(ours(), reference()) and equal(ours(), reference_numpy())
        t_ours, t_pandas, t_numpy = median_interleaved_us(
            [ours, reference, reference_numpy], rounds=15, number=number
        )
        # the quicker of the two natural versions
        report(
            f"remote_source _ndarray_from_df ({n:,} rows, 6 columns)",
            t_ours,
            min(t_pandas, t_numpy),
        )


def main():
    env, source, ins = setup()
    tuned = Tuned(source)
    bench_daily(source, ins, tuned)
    bench_minute(source, ins, tuned)
    bench_minute_history_length(source, ins, tuned)
    bench_first_request(env, source, ins, tuned)
    bench_ndarray()


if __name__ == "__main__":
    main()
