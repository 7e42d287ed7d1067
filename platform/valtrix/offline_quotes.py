# Stand-in for the outside data-service client `zlink`: corporate actions and market statistics.
"""Offline operations for adjustment factors, splits, dividends, yield curves and turnover."""

import bisect
import datetime

import numpy as np
import pandas as pd

from valtrix import offline_service, sample_bars, sample_data, sample_quotes
from valtrix.offline_service import _code_list, _parse_day, _selected, _timestamps

EXFACTOR_COLUMNS = ("market_code", "ex_date", "ex_factor", "cum_factor")
SPLIT_COLUMNS = ("market_code", "ex_date", "split")
DIVIDEND_COLUMNS = (
    "market_code",
    "date_dvd_ann",
    "report_period",
    "dvd_per_share_pre_tax_cash",
    "dvd_per_share_after_tax_cash",
    "date_eqy_record",
    "date_ex",
    "date_dvd_payout",
    "div_prelandate",
)
TURNOVER_FIELDS = tuple(name for name, _ in sample_quotes.TURNOVER_WINDOWS)

_EARLIEST = datetime.date(1, 1, 1)
_LATEST = datetime.date(9999, 12, 31)


def _open_end(value):
    """A range bound of "0" (or 0) leaves that end of the range open."""
    return isinstance(value, (str, int)) and not isinstance(value, bool) and str(value) == "0"


def _bound(value, default, name):
    return default if _open_end(value) else _parse_day(value, default, name)


def _within(text, start, end):
    return start <= datetime.datetime.strptime(text, "%Y%m%d").date() <= end


_LISTING_DAYS = {
    code: listed.replace("-", "")
    for code, _symbol, kind, _exchange, listed, *_rest in sample_bars.INSTRUMENTS
    if kind == "stock"
}


def _cum_factors(code):
    """(ex_date, ex_factor, cum_factor) rows of one code, the listing-day row first."""
    rows = [(_LISTING_DAYS[code], 1.0, 1.0)]
    cum = 1.0
    for day, factor in sample_bars.EX_FACTORS.get(code, ()):
        cum = round(cum * factor, 6)
        rows.append((day.replace("-", ""), factor, cum))
    return rows


def _object(values):
    return pd.Series(values, dtype=object)


def _today_rates():
    """Daily turnover rate (percent) of every sample stock on every trading day, by stock."""
    pos = np.arange(len(sample_data.ALL_TRADING_DAYS), dtype=np.float64)
    return {
        code: np.round(0.4 + 0.25 * no + 0.35 * np.sin(pos * 0.37 + no) ** 2, 4)
        for no, code in enumerate(sample_data.STOCKS, start=1)
    }


_TODAY_RATES = _today_rates()
_YEAR_START = np.array(
    [
        bisect.bisect_left(sample_data.ALL_TRADING_DAYS, datetime.date(day.year, 1, 1))
        for day in sample_data.ALL_TRADING_DAYS
    ]
)


def _turnover_columns(code, positions):
    """The turnover fields of one code on the trading days at `positions`."""
    cumulative = np.concatenate(([0.0], np.cumsum(_TODAY_RATES[code])))
    end = positions + 1
    out = {}
    for name, window in sample_quotes.TURNOVER_WINDOWS:
        start = _YEAR_START[positions] if window is None else np.maximum(end - window, 0)
        out[name] = np.round(cumulative[end] - cumulative[start], 4)
    return out


class QuoteOperations:
    """Adjustment factors, splits, dividends, yield curves and turnover rates."""

    OPERATIONS = ("exfactor", "split", "divident", "get_yield_curve", "get_turnover_rate")

    def _exfactor(self, codes, start_time="0", end_time="0"):
        start = _bound(start_time, _EARLIEST, "start_time")
        end = _bound(end_time, _LATEST, "end_time")
        rows = []
        for code in sorted(c for c in _code_list(codes) if c in _LISTING_DAYS):
            history = _cum_factors(code)
            # The listing-day row always comes: the cumulative factor starts from it.
            rows.append((code, *history[0]))
            rows.extend((code, *row) for row in history[1:] if _within(row[0], start, end))
        return pd.DataFrame(
            {
                "market_code": _object([r[0] for r in rows]),
                "ex_date": _object([r[1] for r in rows]),
                "ex_factor": np.array([r[2] for r in rows], dtype=np.float64),
                "cum_factor": np.array([r[3] for r in rows], dtype=np.float64),
            }
        )

    def _split(self, codes, start_time="0", end_time="0", fields=None):
        start = _bound(start_time, _EARLIEST, "start_time")
        end = _bound(end_time, _LATEST, "end_time")
        rows = [
            (code, day, factor)
            for code in sorted(_code_list(codes))
            for day, factor in sample_quotes.SPLITS.get(code, ())
            if _within(day, start, end)
        ]
        df = pd.DataFrame(
            {
                "market_code": _object([r[0] for r in rows]),
                "ex_date": _object([r[1] for r in rows]),
                "split": np.array([r[2] for r in rows], dtype=np.float64),
            }
        )
        return df if fields is None else _selected(df, fields)

    def _divident(self, codes, start_time=None, end_time=None):
        start = _bound(start_time, _EARLIEST, "start_time")
        end = _bound(end_time, _LATEST, "end_time")
        rows = [
            (code, ann, period, cash, round(cash * 0.9, 6), record, ex, payout, advance)
            for code in sorted(_code_list(codes))
            for ann, cash, record, ex, payout, advance, period in sample_quotes.DIVIDENDS.get(
                code, ()
            )
            if _within(ann, start, end)
        ]
        columns = list(zip(*rows)) if rows else [()] * len(DIVIDEND_COLUMNS)
        df = pd.DataFrame(
            {name: _object(values) for name, values in zip(DIVIDEND_COLUMNS, columns)}
        )
        for name in ("dvd_per_share_pre_tax_cash", "dvd_per_share_after_tax_cash"):
            df[name] = df[name].astype(np.float64)
        return df

    def _get_yield_curve(self, start_time=None, end_time=None):
        start = max(
            _parse_day(start_time, sample_data.FIRST_DAY, "start_time"), sample_data.FIRST_DAY
        )
        end = min(_parse_day(end_time, sample_data.LAST_DAY, "end_time"), sample_data.LAST_DAY)
        days = sample_data.ALL_TRADING_DAYS
        first, last = bisect.bisect_left(days, start), bisect.bisect_right(days, end)
        picked = days[first:last]
        pos = np.arange(first, last, dtype=np.float64)
        day_ints = np.array(
            [d.year * 10000 + d.month * 100 + d.day for d in picked], dtype=np.int64
        )
        df = pd.DataFrame({"end_date": day_ints})
        level = 2.6 + 0.6 * np.sin(pos / 240.0)
        slope = -1.2 + 0.4 * np.cos(pos / 310.0)
        for name, years in sample_quotes.YIELD_TENORS:
            shape = 1.0 if years == 0 else (1 - np.exp(-years / 2.5)) / (years / 2.5)
            values = np.round(level + slope * shape, 4)
            quoted_from = sample_quotes.TENOR_QUOTED_FROM.get(name)
            if quoted_from is None:
                df[name] = values
            else:
                quoted = day_ints >= int(quoted_from)
                df[name] = _object([v if q else None for v, q in zip(values.tolist(), quoted)])
        return df

    def _get_turnover_rate(self, codes, start_time=None, end_time=None, fields=None, flag=True):
        del flag
        start = max(
            _parse_day(start_time, sample_data.FIRST_DAY, "start_time"), sample_data.FIRST_DAY
        )
        end = min(_parse_day(end_time, sample_data.LAST_DAY, "end_time"), sample_data.LAST_DAY)
        days = sample_data.ALL_TRADING_DAYS
        positions = np.arange(bisect.bisect_left(days, start), bisect.bisect_right(days, end))
        codes = sorted(c for c in _code_list(codes) if c in _TODAY_RATES)
        parts = []
        for code in codes:
            part = {"market_code": _object([code] * len(positions))}
            part["trade_date"] = _timestamps([days[p] for p in positions])
            part.update(_turnover_columns(code, positions))
            parts.append(pd.DataFrame(part))
        if parts:
            # Rows come by day, then code: callers sort them themselves.
            df = pd.concat(parts, ignore_index=True).sort_values(["trade_date"], kind="stable")
            df = df.reset_index(drop=True)
        else:
            df = pd.DataFrame({"market_code": _object([]), "trade_date": _timestamps([])})
            for name in TURNOVER_FIELDS:
                df[name] = np.array([], dtype=np.float64)
        if fields is None:
            return df
        # The keys always come, whatever fields are asked for.
        return _selected(df, fields, always=("market_code", "trade_date"))


offline_service.register_operations(QuoteOperations)


# The market-data functions ask for special-treatment days with "0" as an open start; the
# stock-status operation reads dates only, so the open bound is read here first.
_st_days_of_dates = offline_service.OfflineDataService._st_days


def _st_days(self, codes, start_time=None, end_time=None, fields=None):
    start, end = (None if _open_end(v) else v for v in (start_time, end_time))
    return _st_days_of_dates(self, codes, start, end, fields)


offline_service.OfflineDataService._st_days = _st_days
