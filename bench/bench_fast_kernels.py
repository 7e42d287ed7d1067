"""Date-time kernels: to_minutes and unique_sorted on one-minute bar times, numpy as the reference.

to_minutes is timed on the inputs callers pass: the `orig_time` field of a structured bar array (a
strided view, 56-byte records) at 1e3, 1e5 and 1e6 bars, and a contiguous time array at 1e3, 1e5 and
1e7. unique_sorted is timed on the bars' trading dates (runs of 240) and on short runs.

Floors are printed beside the ratios, not as rivals: for to_minutes on fields, reading the field
(`np.copyto` of the field into a contiguous array made beforehand), as fetching the records' cache lines
is most of the work from 1e5 bars on; for to_minutes on contiguous arrays, an allocating copy
(`x.copy()`), which reads the input and writes a fresh result in new pages as the kernel must; for
unique_sorted, which writes little, one pass reading the array (`x.max()`).

Times are medians of interleaved rounds with the garbage collector on.
"""

import numpy as np
from common import amount, median_interleaved_us, report

from valtrix.nimbra.mod.mod_quant_data.data_sources.fast_kernels import to_minutes, unique_sorted

BARS_PER_DAY = 240
# The record of a minute bar array as the data source builds it: orig_time, then the value columns.
BAR_DTYPE = np.dtype(
    [("orig_time", np.uint64)]
    + [
        (name, np.float64)
        for name in (
            "open_price",
            "high_price",
            "low_price",
            "close_price",
            "volume",
            "total_turnover",
        )
    ]
)


def bar_times(n):
    """orig_time of n one-minute A-share bars: 09:31-11:30 and 13:01-15:00 on consecutive days."""
    minutes = np.r_[np.arange(9 * 60 + 31, 11 * 60 + 31), np.arange(13 * 60 + 1, 15 * 60 + 1)]
    hhmmss = (minutes // 60 * 10000 + minutes % 60 * 100).astype(np.uint64)
    days = n // BARS_PER_DAY + 1
    dates = (20100104 + np.arange(days, dtype=np.uint64)) * 1000000  # digits only; no calendar
    return (dates[:, None] + hhmmss[None, :]).ravel()[:n].copy()


def bar_array(n):
    bars = np.zeros(n, dtype=BAR_DTYPE)
    bars["orig_time"] = bar_times(n)
    bars["close_price"] = 10.0 + np.arange(n) % 17 * 0.01
    return bars


def numpy_to_minutes(dt_array):
    x = dt_array % np.uint64(1000000)
    m = (x // np.uint64(10000) * np.uint64(60) + x % np.uint64(10000) // np.uint64(100)).view(
        np.int64
    )
    d = m - m[0]
    d[d < 0] += 1440
    return d


def numpy_unique_sorted(array):
    keep = np.empty(len(array), dtype=bool)
    np.not_equal(array[:-1], array[1:], out=keep[:-1])
    keep[-1] = True
    # np.compress takes the same elements as array[keep] without the general indexing machinery.
    return np.compress(keep, array)


def rounds_and_number(n):
    return (31, 50) if n <= 1_000 else (21, 2) if n <= 1_000_000 else (11, 1)


def time_pair(work, ours, reference, floor_name, floor, n):
    """Check that ours and the reference agree, then time them and the floor in interleaved rounds."""
    expected = reference()
    got = ours()
    assert got.dtype == expected.dtype and np.array_equal(got, expected)
    rounds, number = rounds_and_number(n)
    ours_us, ref_us, floor_us = median_interleaved_us([ours, reference, floor], rounds, number)
    report(f"{work} vs numpy", ours_us, ref_us)
    print(
        f"  floor, {floor_name}: {amount(floor_us)}; ours takes {ours_us / floor_us:.2f}x the floor",
        flush=True,
    )


def field_to_minutes(n):
    bars = bar_array(n)
    field = bars["orig_time"]
    dst = np.empty(n, dtype=np.uint64)
    time_pair(
        f"to_minutes ({n:,} bars, orig_time field of a bar array)",
        lambda: to_minutes(field),
        lambda: numpy_to_minutes(field),
        "reading the field (np.copyto into a contiguous array)",
        lambda: np.copyto(dst, field),
        n,
    )


def contiguous_to_minutes(n):
    times = bar_times(n)
    time_pair(
        f"to_minutes ({n:,} bar times, contiguous)",
        lambda: to_minutes(times),
        lambda: numpy_to_minutes(times),
        "allocating copy (x.copy())",
        times.copy,
        n,
    )


def runs_unique_sorted(n, name, values):
    time_pair(
        f"unique_sorted ({n:,} {name}, contiguous)",
        lambda: unique_sorted(values),
        lambda: numpy_unique_sorted(values),
        "reading the array once (x.max())",
        values.max,
        n,
    )


def main():
    for n in (1_000, 100_000, 1_000_000):
        field_to_minutes(n)
    for n in (1_000, 100_000, 10_000_000):
        contiguous_to_minutes(n)
    for n in (1_000, 100_000, 10_000_000):
        # trading dates of one-minute bars: runs of 240 equal values, as when reducing bars to days
        dates = (bar_times(n) // np.uint64(1000000)).astype(np.int64)
        runs_unique_sorted(n, "bar dates, runs of 240", dates)
        # a column whose runs are short (1 to 3 equal values): most neighbours differ
        rng = np.random.default_rng(n)
        short = np.cumsum(rng.random(n) < 0.5).astype(np.int64)
        runs_unique_sorted(n, "sorted values, short runs", short)


if __name__ == "__main__":
    main()
