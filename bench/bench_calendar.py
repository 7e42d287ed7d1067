"""The trading calendar on the offline service: get_trading_dates over one year and over 20 years,
and the previous trading day of every trading day of a year in a loop, each against the same work
in Python.

The offline service builds a new table on every call and takes most of the time on either side: it
sets a ceiling on the overall ratio. Each range line therefore also times the same service call
alone, interleaved with the rest, and prints the ratio of the parts that are not the service's,
and how much of those parts the two validator calls take: the same on both sides, a floor of both.
"""

import datetime

import numpy as np
from common import amount, median_interleaved_us, report

from valtrix import zlink
from valtrix.nimbra.datac.decorators import compatible_with_parm
from valtrix.nimbra.datac.services import calendar
from valtrix.nimbra.datac.utils import int8_to_date
from valtrix.nimbra.datac.validators import ensure_date_str

RANGES = [("1 year", "2024-01-01", "2024-12-31"), ("20 years", "2005-01-01", "2024-12-31")]


def service_days(start_date, end_date):
    data, _code, _msg = validated_call(start_date, end_date)
    return None if data is None else data["trade_days"]


def validated_call(start_date, end_date):
    """The validator calls and the service call alone, as both sides make them."""
    start_time = ensure_date_str(start_date)
    end_time = ensure_date_str(end_date)
    return zlink.trade_calendar(market=["SZ"], start_time=start_time, end_time=end_time)


@compatible_with_parm(name="country", value="cn", replace="market")
def reference_isoformat(start_date, end_date, market="cn"):
    days = service_days(start_date, end_date)
    if days is None:
        return None
    return list(map(datetime.date.fromisoformat, days.tolist()))


@compatible_with_parm(name="country", value="cn", replace="market")
def reference_numpy(start_date, end_date, market="cn"):
    days = service_days(start_date, end_date)
    if days is None:
        return None
    ints = days.to_numpy().astype(np.int64)
    months = (ints // 10000 - 1970) * 12 + ints // 100 % 100 - 1
    day = months.astype("M8[M]").astype("M8[D]") + (ints % 100 - 1).astype("m8[D]")
    return day.tolist()


def trading_dates(label, start, end):
    expected = calendar.get_trading_dates(start, end)
    references = [reference_isoformat, reference_numpy]
    for reference in references:
        assert reference(start, end) == expected
    zlink.reset()  # the service keeps every call otherwise

    def alone(fn):
        def run():
            fn()
            zlink.calls.clear()

        return run

    ours_us, service_us, validated_us, *refs_us = median_interleaved_us(
        [
            alone(lambda: calendar.get_trading_dates(start, end)),
            alone(lambda: zlink.trade_calendar(market=["SZ"], start_time=start, end_time=end)),
            alone(lambda: validated_call(start, end)),
            *(alone(lambda r=r: r(start, end)) for r in references),
        ],
        rounds=31,
        number=10,
    )
    zlink.reset()
    ref_us = min(refs_us)
    ours_own, ref_own = ours_us - service_us, ref_us - service_us
    # Both sides pass their bounds through the data package's validator first: a part of their own
    # time that is the same on both, and that no speed of ours can shrink.
    validators_us = validated_us - service_us
    report(
        f"calendar get_trading_dates ({label}, {len(expected)} days; the offline service alone "
        f"takes {amount(service_us, 0)}, {service_us / ours_us:.0%} of ours, a floor on the overall "
        f"ratio; less the service: ours {amount(ours_own)}, reference {amount(ref_own)}, "
        f"{ref_own / ours_own:.2f}x; the two validator calls both make take {amount(validators_us)} "
        f"of each; reference: the fastest of fromisoformat "
        f"{amount(refs_us[0], 0)}, numpy {amount(refs_us[1], 0)})",
        ours_us,
        ref_us,
    )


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

    def alone(fn):
        def run():
            fn()
            zlink.calls.clear()

        return run

    ours_us, ref_us, service_us = median_interleaved_us(
        [
            alone(lambda: [calendar.get_previous_trading_date(d) for d in days]),
            alone(lambda: [reference_previous(d) for d in days]),
            alone(
                lambda: [
                    zlink.trade_calendar(market=["SZ"], start_time=t, end_time=t)
                    for t in (d.isoformat() for d in days)
                ]
            ),
        ],
        rounds=7,
    )
    zlink.reset()
    report(
        f"calendar get_previous_trading_date in a loop ({len(days)} days; the offline service "
        f"alone takes {amount(service_us, 0)}, {service_us / ours_us:.0%} of ours, a floor)",
        ours_us,
        ref_us,
    )


def main():
    for label, start, end in RANGES:
        trading_dates(label, start, end)
    neighbours()


if __name__ == "__main__":
    main()
