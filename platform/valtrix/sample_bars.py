# Stand-in for the remote data service's bar content: instruments and generated daily and minute bars.
"""Sample instruments and bars, generated in code (nothing is stored).

Daily bars exist for every instrument on every trading day from its listing
(not before 2005-01-04) to today or its delisting. One-minute bars exist only
for the trading days of MINUTE_FIRST..MINUTE_LAST: 240 a day for stocks and the
index (09:31-11:30, 13:01-15:00), and for the futures contract a night session
(21:01-23:00 of the evening before, when only a weekend lies between) followed
by its day session. Prices are a smooth deterministic path per instrument; the
unadjusted price drops on each ex-date by the ex-factor. Post-adjusted prices
follow the path itself (the unadjusted ones times the cumulative factor), and
pre-adjusted ones are the path divided by the latest cumulative factor: they
equal the unadjusted prices from the last ex-date on and differ from the
post-adjusted ones by that one constant. A stock has no minute bars on its
suspended days, and its daily bar of such a day has zero volume and the previous
close.
"""

import datetime

import numpy as np
import pandas as pd

from valtrix import sample_data

DAILY_FIRST = datetime.date(2005, 1, 4)
MINUTE_FIRST = datetime.date(2024, 2, 19)
MINUTE_LAST = datetime.date(2024, 3, 29)

FUTURE = "RB2405"
INDEX = "000001.SH"

# (market_code, symbol, type, exchange, listed_date, de_listed_date, round_lot, tick_size, base price)
INSTRUMENTS = (
    ("000001.SZ", "平安银行", "stock", "XSHE", "1991-04-03", "0000-00-00", 100, 0.01, 10.0),
    ("000002.SZ", "万科A", "stock", "XSHE", "1991-01-29", "0000-00-00", 100, 0.01, 15.0),
    ("300750.SZ", "宁德时代", "stock", "XSHE", "2018-06-11", "0000-00-00", 100, 0.01, 180.0),
    ("430047.BJ", "诺思兰德", "stock", "BJSE", "2020-11-05", "0000-00-00", 100, 0.01, 12.0),
    ("600000.SH", "浦发银行", "stock", "XSHG", "1999-11-10", "0000-00-00", 100, 0.01, 8.0),
    ("601318.SH", "中国平安", "stock", "XSHG", "2007-03-01", "0000-00-00", 100, 0.01, 50.0),
    (INDEX, "上证指数", "index", "XSHG", "1991-07-15", "0000-00-00", 1, 0.01, 3000.0),
    (FUTURE, "螺纹钢2405", "Future", "SHFE", "2023-05-16", "2024-05-15", 10, 1.0, 3800.0),
)

# Ex-dates with the factor by which the unadjusted price drops on that day.
EX_FACTORS = {
    "000001.SZ": (("2016-06-16", 1.1), ("2024-03-14", 1.05)),
    "600000.SH": (("2023-11-15", 1.2),),
    "601318.SH": (("2019-07-26", 1.03),),
}

# Share transformations: old code -> (successor, share conversion ratio).
SHARE_TRANSFORMATIONS = {"601318.SH": ("601319.SH", 1.5)}

_DAY = datetime.timedelta(days=1)
_ALL_DAYS = np.array(sample_data.ALL_TRADING_DAYS, dtype="datetime64[D]")


def _parse(text):
    if text == "0000-00-00":
        return None
    return datetime.date.fromisoformat(text)


def instrument_records():
    """One dict per instrument, in table order (listed_date as a date-time)."""
    records = []
    for code, symbol, ins_type, exchange, listed, de_listed, lot, tick, _base in INSTRUMENTS:
        records.append(
            {
                "market_code": code,
                "symbol": symbol,
                "type": ins_type,
                "exchange": exchange,
                "listed_date": pd.Timestamp(listed),
                "de_listed_date": pd.Timestamp(de_listed) if _parse(de_listed) else pd.NaT,
                "round_lot": lot,
                "tick_size": tick,
            }
        )
    return records


_INFO = {row[0]: row for row in INSTRUMENTS}


def known(code):
    return code in _INFO


def instrument_type(code):
    return _INFO[code][2]


def _positions(code, start, end):
    """Positions in the trading-day table of the code's trading days within [start, end]."""
    info = _INFO[code]
    first = max(start, DAILY_FIRST, _parse(info[4]))
    last = min(end, sample_data.LAST_DAY, datetime.date.today())
    de_listed = _parse(info[5])
    if de_listed is not None:
        last = min(last, de_listed)
    lo = np.searchsorted(_ALL_DAYS, np.datetime64(first, "D"), side="left")
    hi = np.searchsorted(_ALL_DAYS, np.datetime64(last, "D"), side="right")
    return np.arange(lo, max(lo, hi))


def _path(code, pos):
    """The adjusted (post) price path of a code at trading-day positions."""
    base = _INFO[code][8]
    seed = sum(ord(c) for c in code) % 17
    pos = pos.astype(np.float64)
    return base * (1.0 + 0.25 * np.sin(pos / 47.0 + seed) + 0.1 * np.sin(pos / 5.3 + 2 * seed))


def _factors(code, days):
    """Cumulative ex-factor on each day (datetime64[D] array) and the latest one."""
    cum = np.ones(len(days))
    latest = 1.0
    for ex_date, factor in EX_FACTORS.get(code, ()):
        cum[days >= np.datetime64(ex_date, "D")] *= factor
        latest *= factor
    return cum, latest


def _scale(code, days, adjust_type):
    """Multiplier from the path to the asked adjustment, per day."""
    cum, latest = _factors(code, days)
    if adjust_type == "post":
        return np.ones(len(days))
    if adjust_type == "pre":
        # One constant over all days, so that pre/post never jumps at an ex-date.
        return np.full(len(days), 1.0 / latest)
    return 1.0 / cum


def suspended(code, days):
    """Flags of the code's suspended days among `days` (datetime64[D])."""
    stamps = [pd.Timestamp(t).normalize() for t in sample_data.SUSPENDED_DAYS.get(code, ())]
    marks = np.array([np.datetime64(s.date(), "D") for s in stamps], dtype="datetime64[D]")
    return np.isin(days, marks)


def daily_bars(code, start, end, adjust_type):
    """Daily bars of one code as a dict of columns; None when there are none."""
    pos = _positions(code, start, end)
    if len(pos) == 0:
        return None
    days = _ALL_DAYS[pos]
    path = _path(code, pos)
    prev = _path(code, pos - 1)
    scale = _scale(code, days, adjust_type)
    close = np.round(path * scale, 2)
    open_ = np.round((0.6 * prev + 0.4 * path) * scale, 2)
    high = np.maximum(open_, close) + np.round(0.01 * path * scale, 2)
    low = np.minimum(open_, close) - np.round(0.01 * path * scale, 2)
    volume = (1.0e6 + (pos % 13) * 1.0e5).astype(np.float64)
    halt = suspended(code, days)
    if halt.any():
        close[halt] = np.round(prev[halt] * scale[halt], 2)
        open_[halt] = high[halt] = low[halt] = close[halt]
        volume[halt] = 0.0
    columns = {
        "open_price": open_,
        "high_price": high,
        "low_price": low,
        "close_price": close,
        "volume": volume,
        "total_turnover": np.round(volume * close, 2),
    }
    if instrument_type(code) == "Future":
        columns["open_interest"] = 2.0e5 + (pos % 11) * 1.0e3
        columns["settlement"] = np.round((open_ + close) / 2.0, 0)
    # Daily bars are stamped at the close, 15:00.
    stamps = days.astype("datetime64[s]").astype(object)
    times = np.array([d.year * 10**10 + d.month * 10**8 + d.day * 10**6 + 150000 for d in stamps])
    return {"orig_time": times.astype(np.int64), "halt": halt, **columns}


_STOCK_MINUTES = np.concatenate(
    [np.arange(9 * 60 + 31, 11 * 60 + 31), np.arange(13 * 60 + 1, 15 * 60 + 1)]
)
_FUTURE_DAY_MINUTES = np.concatenate(
    [
        np.arange(9 * 60 + 1, 10 * 60 + 16),
        np.arange(10 * 60 + 31, 11 * 60 + 31),
        np.arange(13 * 60 + 31, 15 * 60 + 1),
    ]
)
_NIGHT_MINUTES = np.arange(21 * 60 + 1, 23 * 60 + 1)


def _minute_sessions(code, trading_day, prev_day):
    """(bar times as datetime64[m], flags of night bars) of one trading day."""
    day = np.datetime64(trading_day, "D")
    if instrument_type(code) != "Future":
        return day + _STOCK_MINUTES.astype("timedelta64[m]"), np.zeros(240, dtype=bool)
    parts = [day + _FUTURE_DAY_MINUTES.astype("timedelta64[m]")]
    night = np.zeros(len(_FUTURE_DAY_MINUTES), dtype=bool)
    # A night session runs on the evening before, unless a holiday lies between.
    if prev_day is not None and (trading_day - prev_day).days <= 3:
        evening = np.datetime64(prev_day, "D") + _NIGHT_MINUTES.astype("timedelta64[m]")
        parts.insert(0, evening)
        night = np.concatenate([np.ones(len(evening), dtype=bool), night])
    return np.concatenate(parts), night


def minute_bars(code, start, end, adjust_type):
    """One-minute bars of one code for the trading days within [start, end]; None when none."""
    start = max(start, MINUTE_FIRST)
    end = min(end, MINUTE_LAST)
    if start > end:
        return None
    pos = _positions(code, start, end)
    if len(pos) == 0:
        return None
    days = _ALL_DAYS[pos]
    halt = suspended(code, days)
    times, trading, close, day_open = [], [], [], []
    for p, day, off in zip(pos, days, halt, strict=True):
        if off:
            continue
        trading_day = day.astype(object)
        prev_day = _ALL_DAYS[p - 1].astype(object) if p > 0 else None
        stamps, _night = _minute_sessions(code, trading_day, prev_day)
        n = len(stamps)
        start_price = _path(code, np.array([p - 1]))[0]
        end_price = _path(code, np.array([p]))[0]
        k = np.arange(1, n + 1, dtype=np.float64)
        path = start_price + (end_price - start_price) * k / n + 0.002 * end_price * np.sin(k / 7.0)
        scale = _scale(code, np.array([day]), adjust_type)[0]
        times.append(stamps)
        trading.append(np.full(n, day))
        close.append(np.round(path * scale, 2))
        day_open.append(np.round(start_price * scale, 2))
    if not times:
        return None
    close_all = np.concatenate(close)
    open_all = np.concatenate(
        [np.concatenate([[o], c[:-1]]) for o, c in zip(day_open, close, strict=True)]
    )
    volume = 1.0e4 + (np.arange(len(close_all)) % 29) * 1.0e2
    columns = {
        "open_price": open_all,
        "high_price": np.maximum(open_all, close_all) + 0.01,
        "low_price": np.minimum(open_all, close_all) - 0.01,
        "close_price": close_all,
        "volume": volume,
        "total_turnover": np.round(volume * close_all, 2),
    }
    result = {"orig_time": np.concatenate(times).astype("datetime64[ns]"), **columns}
    if instrument_type(code) == "Future":
        result["open_interest"] = 2.0e5 + (np.arange(len(close_all)) % 11) * 1.0e2
        result["trading_date"] = np.concatenate(trading).astype("datetime64[ns]")
    return result
