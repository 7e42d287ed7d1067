# Stand-in for the daily bars behind the engine's bar history and the service's factor values.
"""Daily closing prices of the sample stocks, generated in code (nothing is stored).

Every stock of ``sample_data.STOCKS`` has one bar per trading day from FIRST_DAY
to LAST_DAY of the sample calendar, stamped 15:00 (``orig_time`` is a
YYYYMMDDhhmmss integer). The close follows a smooth deterministic path per code.
"""

import datetime

import numpy as np

from valtrix import sample_data

_DAYS = tuple(
    day
    for day in sample_data.ALL_TRADING_DAYS
    if sample_data.FIRST_DAY <= day <= sample_data.LAST_DAY
)
DAYS = np.array(_DAYS, dtype="datetime64[D]")
ORIG_TIME = np.array(
    [day.year * 10**10 + day.month * 10**8 + day.day * 10**6 + 150000 for day in _DAYS],
    dtype=np.int64,
)
_BASE = {"000001.SZ": 10.0, "000002.SZ": 15.0, "300750.SZ": 180.0, "430047.BJ": 12.0}


def known(code):
    return code in sample_data.STOCKS


def closes(code):
    """The close of every sample day for one known code (float64, rounded to cents)."""
    base = _BASE.get(code, 8.0 + 7.0 * sample_data.STOCKS.index(code))
    seed = sum(ord(c) for c in code) % 13
    pos = np.arange(len(DAYS), dtype=np.float64)
    path = base * (1.0 + 0.2 * np.sin(pos / 37.0 + seed) + 0.05 * np.sin(pos / 4.1 + seed))
    return np.round(path, 2)


def last_position(day):
    """Position of the last sample day on or before ``day`` (-1 when there is none)."""
    return int(np.searchsorted(DAYS, np.datetime64(day, "D"), side="right")) - 1


def positions(start, end):
    """Positions of the sample days within [start, end] (dates)."""
    lo = int(np.searchsorted(DAYS, np.datetime64(start, "D"), side="left"))
    hi = int(np.searchsorted(DAYS, np.datetime64(end, "D"), side="right"))
    return range(lo, max(lo, hi))


def today():
    return datetime.date.today()
