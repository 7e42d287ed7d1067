# Stand-in for the outside minute-bar resampler of the quant data mod.
"""resample_bars: N-minute bars from one day's one-minute bar array."""

import numpy as np

_FIRST = ("open_price", "open")
_MAX = ("high_price", "high")
_MIN = ("low_price", "low")
_SUM = ("volume", "total_turnover")


def resample_bars(instrument, bars, fields, n):
    """Group each run of n one-minute bars (the last group may be shorter) into one bar.

    orig_time and closing values come from the group's last bar, opening values from its first,
    highs and lows are the extremes and volumes the sums. `fields` (None or a list of names)
    names the fields the result keeps; orig_time is always kept.
    """
    n = int(n)
    if n < 1:
        raise ValueError(f"resample_bars: n must be positive, got {n}")
    names = list(bars.dtype.names)
    if fields is not None:
        wanted = ["orig_time"] + [f for f in fields if f != "orig_time"]
        names = [f for f in names if f in wanted]
    starts = np.arange(0, len(bars), n)
    ends = np.minimum(starts + n, len(bars)) - 1
    out = np.empty(len(starts), dtype=[(f, bars.dtype[f]) for f in names])
    for f in names:
        col = bars[f]
        if len(starts) == 0:
            continue
        if f in _FIRST:
            out[f] = col[starts]
        elif f in _MAX:
            out[f] = np.maximum.reduceat(col, starts)
        elif f in _MIN:
            out[f] = np.minimum.reduceat(col, starts)
        elif f in _SUM:
            out[f] = np.add.reduceat(col, starts)
        else:
            out[f] = col[ends]
    return out
