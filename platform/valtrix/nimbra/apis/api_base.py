# Stand-in for the outside engine's strategy API: the daily bar history of the running strategy.
"""``history_bars`` over the sample daily bars of ``valtrix.sample_factor``.

The strategy's current day is ``CURRENT_DAY`` (None: today); the history holds
the bars up to and including it, oldest first. Tests set ``CURRENT_DAY``.
"""

import numpy as np

from valtrix import sample_factor

CURRENT_DAY = None

_FIELDS = ("orig_time", "close_price")


def history_bars(market_code, bar_count, frequency, fields=None):
    """The last ``bar_count`` daily values of one field, oldest first, as a numpy array.

    Only daily bars ("1d") and the fields "orig_time" (YYYYMMDDhhmmss integers)
    and "close_price" are served. A code without bars gives an empty array.
    """
    if frequency != "1d":
        raise ValueError(f"history_bars: unsupported frequency {frequency!r}")
    if fields not in _FIELDS:
        raise ValueError(f"history_bars: unsupported field {fields!r}")
    if isinstance(bar_count, bool) or not isinstance(bar_count, (int, np.integer)):
        raise TypeError(f"history_bars: bar_count must be an integer, got {bar_count!r}")
    if bar_count < 1:
        raise ValueError(f"history_bars: bar_count must be positive, got {bar_count!r}")
    dtype = np.int64 if fields == "orig_time" else np.float64
    if not isinstance(market_code, str) or not sample_factor.known(market_code):
        return np.empty(0, dtype=dtype)
    day = sample_factor.today() if CURRENT_DAY is None else CURRENT_DAY
    end = sample_factor.last_position(day) + 1
    start = max(0, end - min(int(bar_count), end))
    if fields == "orig_time":
        return sample_factor.ORIG_TIME[start:end].copy()
    return sample_factor.closes(market_code)[start:end]
