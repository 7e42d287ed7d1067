# Stand-in for the outside factor package's operators.
"""Moving averages over a sequence of prices; each returns an array as long as its input."""

import numpy as np


def _window(window):
    if isinstance(window, bool) or not isinstance(window, (int, np.integer)):
        raise TypeError(f"window must be an integer, got {window!r}")
    if window < 1:
        raise ValueError(f"window must be positive, got {window!r}")
    return int(window)


def MA(values, window):
    """Simple moving average; NaN until a full window is available."""
    window = _window(window)
    x = np.asarray(values, dtype=np.float64)
    out = np.full(len(x), np.nan)
    if len(x) >= window:
        sums = np.cumsum(np.concatenate(([0.0], x)))
        out[window - 1 :] = (sums[window:] - sums[:-window]) / window
    return out


def SMA(values, window, weight=1):
    """Smoothed moving average: y = (weight * x + (window - weight) * y_prev) / window, y_0 = x_0."""
    window = _window(window)
    x = np.asarray(values, dtype=np.float64)
    out = np.empty(len(x))
    prev = None
    for i, v in enumerate(x):
        prev = v if prev is None else (weight * v + (window - weight) * prev) / window
        out[i] = prev
    return out
