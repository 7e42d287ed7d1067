"""The trading calendar on the offline service: get_trading_dates over 20 years, and the previous
trading day of every trading day of a year in a loop, each against the same work in Python."""

import pandas as pd
from common import best_interleaved_us, best_us, report

from valtrix import zlink
from valtrix.nimbra.datac.decorators import compatible_with_parm
from valtrix.nimbra.datac.services import calendar
from valtrix.nimbra.datac.utils import int8_to_date
from valtrix.nimbra.datac.validators import ensure_date_str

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


@compatible_with_parm(name="country", value="cn", replace="market")
def reference_previous(date, n=1, market="cn"):
    """The natural Python neighbour lookup, published with the same retired-keyword wrapper."""
    if n < 1:
        raise ValueError(f"n: except a positive value, got {n}")
    date = ensure_date_str(date)
    data, _code, _msg = zlink.trade_calendar(market=["SZ"], start_time=date, end_time=date)
    if data is None:
        return None
    return int8_to_date(int(data["last_trade_days"].tolist()[0]))


def neighbours():
    days = calendar.get_trading_dates("2024-01-01", "2024-12-31")
    assert [calendar.get_previous_trading_date(d) for d in days] == [
        reference_previous(d) for d in days
    ]
    zlink.reset()
    ours_us, ref_us, service_us = best_interleaved_us(
        [
            lambda: [calendar.get_previous_trading_date(d) for d in days],
            lambda: [reference_previous(d) for d in days],
            lambda: [
                zlink.trade_calendar(market=["SZ"], start_time=t, end_time=t)
                for t in (d.isoformat() for d in days)
            ],
        ],
        repeat=7,
    )
    zlink.reset()
    report(
        f"calendar get_previous_trading_date in a loop ({len(days)} days; "
        f"the offline service alone takes {service_us:.0f} us)",
        ours_us,
        ref_us,
    )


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
    report("calendar get_trading_dates (2005-2024, 20 calls)", ours_us, ref_us)
    neighbours()


if __name__ == "__main__":
    main()
