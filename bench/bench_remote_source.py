"""RemoteSource bar reads from warm caches, and the bar-array conversion, against pandas/numpy."""

import datetime

import numpy as np
import pandas as pd
from common import best_us, report

from valtrix.nimbra.environment import Environment
from valtrix.nimbra.mod.mod_quant_data.data_sources import remote_source as rs
from valtrix.nimbra.utils.datetime_func import convert_dt_to_int

CODE = "000001.SZ"


def setup():
    env = Environment()
    source = rs.RemoteSource()
    env.instruments = {i.market_code: i for i in source.get_instruments()}
    return source, env.instruments[CODE]


# -- daily: 250 bars out of a cached table of 5,000 days ---------------------------------------------


def reference_daily(source, bar_count, dt, fields, numeric=False):
    """The daily steps in pandas, on the same cached table and suspension series; the bar times
    read as text, or (numeric) split into year, month and day by integer arithmetic."""
    suspended = rs._is_suspended(CODE)
    active = suspended.index[~suspended.values & (suspended.index <= dt)]
    days = active[-(bar_count + 1) :].normalize()
    table = source._history_cache[(CODE, "pre")]
    df = table.reset_index(level="market_code")
    if numeric:
        day = np.asarray(df.index, dtype=np.int64) // 1000000
        parts = {"year": day // 10000, "month": day // 100 % 100, "day": day % 100}
        df.index = pd.DatetimeIndex(pd.to_datetime(pd.DataFrame(parts)))
    else:
        df.index = pd.to_datetime(df.index.astype(str), format="%Y%m%d%H%M%S").normalize()
    result = df if len(df) <= bar_count else df.loc[days]
    idx = result.index
    arr = np.empty(
        len(result), dtype=[("orig_time", np.uint64)] + [(f, result[f].dtype) for f in fields]
    )
    day = idx.year.astype(np.int64) * 10000 + idx.month * 100 + idx.day
    arr["orig_time"] = (day * 1000000).astype(np.uint64)
    for f in fields:
        arr[f] = result[f].values
    return arr[-bar_count:]


def bench_daily(source, instrument):
    dt = pd.Timestamp(source.get_previous_trading_date(datetime.date.today())).to_pydatetime()
    dt = dt.replace(hour=15)
    fields = ["orig_time", "close_price", "volume"]
    source.history_bars(instrument, 5000, "1d", fields, dt, skip_suspended=False)  # 5,000 days
    assert len(source._history_cache[(CODE, "pre")]) >= 5000

    def ours():
        return source.history_bars(instrument, 250, "1d", fields, dt)

    def reference_text():
        return reference_daily(source, 250, dt, ["close_price", "volume"])

    def reference_numeric():
        return reference_daily(source, 250, dt, ["close_price", "volume"], numeric=True)

    a = ours()
    for b in (reference_text(), reference_numeric()):
        assert a.dtype.names == b.dtype.names and len(a) == 250
        assert all((a[n] == b[n]).all() for n in a.dtype.names)
    # the quicker of the two natural versions
    report(
        "remote_source history_bars 1d (cached, bar_count 250 of 5,000 days, 3 fields)",
        min(best_us(ours, repeat=5, number=200) for _ in range(3)),
        min(
            best_us(reference_text, repeat=5, number=50),
            best_us(reference_numeric, repeat=5, number=50),
        ),
    )


# -- one-minute: 240 bars with 20 days cached ------------------------------------------------------------


def reference_minute(source, bar_count, dt):
    """The minute steps in Python/numpy, on the same cache."""
    cache = source._minute_bar_cache
    suspended = rs._is_suspended(CODE)
    days = suspended.index[~suspended.values & (suspended.index <= dt)]
    n_days = bar_count // 240 + 1
    missing = [d for d in days[-n_days:] if (CODE, d, "pre") not in cache]
    assert len(missing) < 3  # the prefetch would not run
    need, parts = bar_count, []
    for i in range(len(days) - 1, -1, -1):
        bars = cache[(CODE, days[i], "pre")]
        if bars is None:
            continue
        parts.append(bars)
        need -= len(bars)
        if need <= 0:
            break
    return np.hstack(parts[::-1])[-bar_count:]


def bench_minute(source, instrument):
    dt = datetime.datetime(2024, 3, 22, 15, 0)
    source.history_bars(instrument, 240 * 20, "1m", None, dt)  # 20 days into the cache
    assert len(source._minute_bar_cache) >= 20

    def ours():
        return source.history_bars(instrument, 240, "1m", None, dt)

    def reference():
        return reference_minute(source, 240, dt)

    a, b = ours(), reference()
    assert a.dtype == b.dtype and len(a) == 240 and (a == b).all()
    report(
        "remote_source history_bars 1m (cached, bar_count 240, 20 days cached, all fields)",
        min(best_us(ours, repeat=5, number=200) for _ in range(3)),
        min(best_us(reference, repeat=5, number=200) for _ in range(3)),
    )


# -- conversion of a 100,000-row table ---------------------------------------------------------------------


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


def literal_ndarray(df):
    """The conversion's own steps: one converter call per row."""
    arr = np.empty(
        len(df), dtype=[("orig_time", np.uint64)] + [(c, df[c].dtype) for c in df.columns]
    )
    arr["orig_time"] = [convert_dt_to_int(t) for t in df.index]
    for c in df.columns:
        arr[c] = df[c].values
    return arr


def bench_ndarray():
    n = 100_000
    index = pd.date_range("2024-01-02 09:31", periods=n, freq="min")
    rng = np.random.default_rng(7)
    df = pd.DataFrame(
        {
            c: rng.random(n) * 100
            for c in ("open_price", "high_price", "low_price", "close_price", "volume")
        },
        index=index,
    )
    df["total_turnover"] = df["close_price"] * df["volume"]

    def ours():
        return rs.RemoteSource._ndarray_from_df(df, None)

    def reference():
        return reference_ndarray(df)

    a, b, c = ours(), reference(), literal_ndarray(df)
    assert a.dtype == b.dtype == c.dtype and (a == b).all() and (a == c).all()
    ours_us = min(best_us(ours, repeat=5, number=5) for _ in range(3))
    report(
        "remote_source _ndarray_from_df (100,000 rows, 6 columns)",
        ours_us,
        min(best_us(reference, repeat=5, number=5) for _ in range(3)),
    )
    report(
        "remote_source _ndarray_from_df (100,000 rows, 6 columns; one converter call per row)",
        ours_us,
        best_us(lambda: literal_ndarray(df), repeat=3, number=1),
    )


def main():
    source, instrument = setup()
    bench_daily(source, instrument)
    bench_minute(source, instrument)
    bench_ndarray()


if __name__ == "__main__":
    main()
