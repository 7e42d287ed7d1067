# Stand-in for the outside data package's instrument functions over the sample instruments.
"""all_instruments, instruments and get_share_transformation."""

import pandas as pd

from valtrix import sample_bars
from valtrix.nimbra.datac.decorators import export_as_api


class SampleInstrument:
    """What the data package's instrument lookup gives: the record's fields as attributes."""

    def __init__(self, record):
        record = dict(record)
        self._tick_size = record.pop("tick_size")
        self.__dict__.update(record)

    def tick_size(self):
        return self._tick_size

    def __repr__(self):
        return f"SampleInstrument({self.market_code!r})"


@export_as_api
def all_instruments(type=None, date=None, market="cn"):
    """One row per instrument: market_code, symbol, type, exchange, listed_date,
    de_listed_date, round_lot, tick_size."""
    records = sample_bars.instrument_records()
    if type is not None:
        records = [r for r in records if r["type"] == type]
    return pd.DataFrame.from_records(
        records,
        columns=[
            "market_code",
            "symbol",
            "type",
            "exchange",
            "listed_date",
            "de_listed_date",
            "round_lot",
            "tick_size",
        ],
    )


@export_as_api
def instruments(market_code, market="cn"):
    """The instrument of one code (None when unknown), or a list for a list of codes."""
    by_code = {r["market_code"]: r for r in sample_bars.instrument_records()}
    if isinstance(market_code, str):
        record = by_code.get(market_code)
        return None if record is None else SampleInstrument(record)
    return [SampleInstrument(by_code[c]) for c in market_code if c in by_code]


@export_as_api
def get_share_transformation(market_code=None, market="cn"):
    """Table of successor and share_conversion_ratio, labelled from 0; empty when none."""
    rows = []
    for code, (successor, ratio) in sample_bars.SHARE_TRANSFORMATIONS.items():
        if market_code is None or code == market_code:
            rows.append((code, successor, ratio))
    return pd.DataFrame(rows, columns=["market_code", "successor", "share_conversion_ratio"])
