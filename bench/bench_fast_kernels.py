"""Date-time kernels: to_minutes and unique_sorted on one-minute bar times at 1e3, 1e5 and 1e7 elements.

Each size is timed for our kernel, the best numpy expression of the same result and a plain memory
copy of the input (`ndarray.copy`, which also allocates its result, as both kernels do).
"""

import functools

import numpy as np
from common import best_us, report

from valtrix.nimbra.mod.mod_quant_data.data_sources.fast_kernels import to_minutes, unique_sorted

SIZES = [1_000, 100_000, 10_000_000]
BARS_PER_DAY = 240


def bar_times(n):
    """orig_time of n one-minute A-share bars: 09:31-11:30 and 13:01-15:00 on consecutive days."""
    minutes = np.r_[np.arange(9 * 60 + 31, 11 * 60 + 31), np.arange(13 * 60 + 1, 15 * 60 + 1)]
    hhmmss = (minutes // 60 * 10000 + minutes % 60 * 100).astype(np.uint64)
    days = n // BARS_PER_DAY + 1
    dates = (20100104 + np.arange(days, dtype=np.uint64)) * 1000000  # digits only; no calendar
    return (dates[:, None] + hhmmss[None, :]).ravel()[:n].copy()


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
    return array[keep]


def repeats(n):
    return (200, 20) if n <= 1_000 else (50, 1) if n <= 100_000 else (5, 1)


def line(name, n, ours, numpy_ref, copy_ref):
    what = "sorted values" if "short" in name else "one-minute bar times"
    work = f"{name} ({n:,} {what})"
    report(f"{work} vs numpy", ours, numpy_ref)
    per = 1e3 / n
    # A plain copy of the input is the floor of any pass over it, not a rival version of the work:
    # it is shown as how many times the copy's time ours takes.
    print(
        f"  {name} {n:,}: ours {ours * per:.2f} ns/element, numpy {numpy_ref * per:.2f} ns/element, "
        f"memory copy {copy_ref * per:.2f} ns/element (ours takes {ours / copy_ref:.2f}x the copy's time)",
        flush=True,
    )


def compare(name, n, ours, numpy_ref, data):
    """Check that both give the same array, then time ours, numpy and a copy of `data`."""
    assert np.array_equal(ours(data), numpy_ref(data))
    repeat, number = repeats(n)
    ours_us = best_us(functools.partial(ours, data), repeat, number)
    ref_us = best_us(functools.partial(numpy_ref, data), repeat, number)
    copy_us = best_us(data.copy, repeat, number)
    line(name, n, ours_us, ref_us, copy_us)


def main():
    for n in SIZES:
        times = bar_times(n)
        compare("to_minutes", n, to_minutes, numpy_to_minutes, times)

        # trading dates of the same bars: runs of 240 equal values, as when reducing bars to days
        dates = (times // np.uint64(1000000)).astype(np.int64)
        compare("unique_sorted", n, unique_sorted, numpy_unique_sorted, dates)

        # and a column whose runs are short (1 to 3 equal values): most neighbours differ
        rng = np.random.default_rng(n)
        short = np.cumsum(rng.random(n) < 0.5).astype(np.int64)
        compare("unique_sorted short runs", n, unique_sorted, numpy_unique_sorted, short)


if __name__ == "__main__":
    main()
