# Stand-in for the outside data package's price function over the sample bars.
"""get_price: daily and one-minute bars of securities from the sample bars.

The answer is a pandas table indexed by (market_code, orig_time), one row per
security and bar, securities in the order asked and bars ascending. Daily bars
carry orig_time as a DateTimeInt (YYYYMMDDhhmmss, stamped 15:00); one-minute
bars carry it as a timestamp, and futures add the column trading_date (the
trading day a bar belongs to: night bars count for the next trading day).
Value columns: open_price, high_price, low_price, close_price, volume,
total_turnover, plus open_interest (and settlement for daily bars) for futures.
None when no bar matches.
"""

import datetime

import numpy as np
import pandas as pd

from valtrix import sample_bars
from valtrix.nimbra.datac.decorators import export_as_api

ADJUST_TYPES = ("none", "pre", "post")
FREQUENCIES = ("1d", "1m")


def _day(value, default, name):
    if value is None:
        return default
    if isinstance(value, datetime.datetime):
        return value.date()
    if isinstance(value, datetime.date) and value is not pd.NaT:
        return value
    text = str(int(value)) if isinstance(value, (int, np.integer)) else value
    if isinstance(text, str) and not isinstance(value, bool):
        for fmt in ("%Y-%m-%d", "%Y%m%d", "%Y-%m-%d %H:%M:%S"):
            try:
                return datetime.datetime.strptime(text, fmt).date()
            except ValueError:
                pass
    raise ValueError(f"get_price: invalid {name}: {value!r}")


def _codes(market_code):
    if isinstance(market_code, str):
        return [market_code]
    codes = list(market_code)
    if not all(isinstance(c, str) for c in codes):
        raise TypeError(
            f"get_price: market_code must be a text or a list of texts, got {market_code!r}"
        )
    return list(dict.fromkeys(codes))


@export_as_api
def get_price(
    market_code,
    start_date=None,
    end_date=None,
    frequency="1d",
    fields=None,
    adjust_type="pre",
    skip_suspended=False,
    expect_df=True,
    variety="stock",
    market="cn",
):
    """Bars of one or more securities from start_date to end_date, both included."""
    codes = _codes(market_code)
    start = _day(start_date, sample_bars.DAILY_FIRST, "start_date")
    end = _day(end_date, datetime.date.today(), "end_date")
    if frequency not in FREQUENCIES:
        raise ValueError(f"get_price: unsupported frequency: {frequency!r}")
    if adjust_type not in ADJUST_TYPES:
        raise ValueError(f"get_price: unsupported adjust_type: {adjust_type!r}")
    frames = []
    for code in codes:
        if not sample_bars.known(code):
            continue
        if frequency == "1d":
            bars = sample_bars.daily_bars(code, start, end, adjust_type)
        else:
            bars = sample_bars.minute_bars(code, start, end, adjust_type)
        if bars is None:
            continue
        halt = bars.pop("halt", None)
        df = pd.DataFrame(bars)
        if skip_suspended and halt is not None:
            df = df[~halt]
        df.insert(0, "market_code", pd.Series([code] * len(df), dtype=object, index=df.index))
        frames.append(df)
    if not frames:
        return None
    df = pd.concat(frames, ignore_index=True)
    if df.empty:
        return None
    df = df.set_index(["market_code", "orig_time"])
    if fields is not None:
        wanted = [fields] if isinstance(fields, str) else list(fields)
        unknown = [f for f in wanted if f not in df.columns]
        if unknown:
            raise ValueError(f"get_price: unknown fields: {unknown}")
        df = df[wanted]
    if not expect_df and len(codes) == 1:
        df = df.droplevel("market_code")
    return df
