"""get_trading_dates over 20 years on the offline service, against the same work in pandas."""

import pandas as pd
from common import best_us, report

from valtrix import zlink
from valtrix.nimbra.datac.services import calendar
from valtrix.nimbra.datac.utils import int8_to_date

START, END = "2005-01-01", "2024-12-31"


def reference_to_datetime():
    data, _code, _msg = zlink.trade_calendar(market=["SZ"], start_time=START, end_time=END)
    if data is None:
        return None
    return [d.date() for d in pd.to_datetime(data["trade_days"], format="%Y%m%d")]


def reference_int8():
    data, _code, _msg = zlink.trade_calendar(market=["SZ"], start_time=START, end_time=END)
    if data is None:
        return None
    return [int8_to_date(int(v)) for v in data["trade_days"].tolist()]


def ours():
    return calendar.get_trading_dates(START, END)


def main():
    expected = ours()
    assert len(expected) > 4000
    assert reference_to_datetime() == expected
    assert reference_int8() == expected
    zlink.reset()  # the benchmark loop would otherwise keep every call
    ours_us = min(best_us(ours, repeat=3, number=20) for _ in range(3))
    zlink.reset()
    # the quicker of the two natural versions
    ref_us = min(
        best_us(reference_to_datetime, repeat=3, number=20),
        best_us(reference_int8, repeat=3, number=20),
    )
    zlink.reset()
    report("calendar get_trading_dates", ours_us, ref_us)


if __name__ == "__main__":
    main()
