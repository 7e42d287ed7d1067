# Stand-in for the outside factor package's calculator.
"""``calc_factor``: factor values of a fixed set of named formulas over the sample daily bars.

The factor source is looked up, by its text, in ``FORMULAS``; it is never
evaluated. Blanks and case in the source do not matter.
"""

import pandas as pd

from valtrix import sample_factor
from valtrix.factor import op


def _close(closes):
    return closes


def _ma(window):
    return lambda closes: op.MA(closes, window)


def _return(closes):
    out = pd.Series(closes).pct_change().to_numpy()
    return out


# Normalised source text -> function of the close series (all sample days) giving one value a day.
FORMULAS = {
    "close": _close,
    "ma(close,5)": _ma(5),
    "ma(close,10)": _ma(10),
    "ma(close,20)": _ma(20),
    "close/ma(close,20)": lambda closes: closes / op.MA(closes, 20),
    "return(close,1)": _return,
}


def _normalised(source):
    if not isinstance(source, str):
        raise TypeError(f"factor source must be a text, got {source!r}")
    return "".join(source.split()).lower()


def calc_factor(market_code, factor_name, start_time, end_time, frequency="1d"):
    """(values, prices): tables indexed by the day ("dt") with one column per code.

    ``factor_name`` is the factor source; ``start_time`` and ``end_time`` are
    "YYYY-MM-DD" texts. Codes without bars get no column.
    """
    formula = FORMULAS.get(_normalised(factor_name))
    if formula is None:
        raise ValueError(f"unknown factor source: {factor_name!r}")
    if frequency != "1d":
        raise ValueError(f"unsupported frequency: {frequency!r}")
    start = pd.Timestamp(start_time).date()
    end = pd.Timestamp(end_time).date()
    rows = sample_factor.positions(start, end)
    index = pd.DatetimeIndex(sample_factor.DAYS[rows.start : rows.stop], name="dt")
    codes = [c for c in ([market_code] if isinstance(market_code, str) else market_code)]
    codes = [c for c in dict.fromkeys(codes) if sample_factor.known(c)]
    values = pd.DataFrame(index=index)
    prices = pd.DataFrame(index=index)
    for code in codes:
        closes = sample_factor.closes(code)
        values[code] = formula(closes)[rows.start : rows.stop]
        prices[code] = closes[rows.start : rows.stop]
    return values, prices
