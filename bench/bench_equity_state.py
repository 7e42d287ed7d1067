"""is_suspended on realistic counts: a 20-year and a 1-year range, against vectorised pandas."""

import datetime
import pathlib
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from common import median_interleaved_us, report

from valtrix import ServiceReply, zlink
from valtrix.nimbra.datac.services import equity_state

CODE = "600000.SH"


def replies(start, end, suspended_days):
    """A weekday calendar of the range and some suspended days at random times of their day."""
    days = pd.bdate_range(start, end)
    texts = pd.Series(days.strftime("%Y%m%d"), dtype=object)
    calendar = pd.DataFrame(
        {"trade_days": texts, "last_trade_days": texts, "next_trade_days": texts}
    )
    rng = np.random.default_rng(7)
    picked = np.sort(rng.choice(len(days), size=suspended_days, replace=False))
    stamps = days.values[picked].astype(np.int64) + rng.integers(
        0, 86_400 * 10**9, size=suspended_days
    )
    suspended = pd.DataFrame({"market_code": [CODE] * suspended_days, "trade_date": stamps})
    # The same tables on every call: neither side changes them.
    zlink.set_reply("trade_calendar", lambda *a, **k: ServiceReply(calendar, 0, "success"))
    zlink.set_reply("get_suspended_days", lambda *a, **k: ServiceReply(suspended, 0, "success"))
    return len(days)


def reference(market_code, start_date="2020-01-01", end_date=None):
    """The natural vectorised pandas version: one datetime parse, one flag assignment."""
    if end_date is None:
        end_date = datetime.date.today().isoformat()
    dtdata, _, _ = zlink.trade_calendar(market=["SH"], start_time=start_date, end_time=end_date)
    trading_dates = pd.to_datetime(dtdata["trade_days"], format="%Y%m%d")
    df = pd.DataFrame(data=False, columns=[market_code], index=trading_dates)
    data, _, _ = zlink.get_suspended_days([market_code], start_time=start_date, end_time=end_date)
    if data.empty:
        return df
    flagged = pd.DatetimeIndex(pd.to_datetime(data["trade_date"], unit="ns")).normalize()
    missing = flagged.difference(df.index)
    if len(missing):
        df = pd.concat([df, pd.DataFrame(False, columns=[market_code], index=missing)])
    df.loc[flagged, market_code] = True
    df.sort_index(inplace=True)
    return df


def literal(market_code, start_date="2020-01-01", end_date=None):
    """The documented steps as written: one .loc write per suspended day."""
    if end_date is None:
        end_date = datetime.date.today().isoformat()
    dtdata, _, _ = zlink.trade_calendar(market=["SH"], start_time=start_date, end_time=end_date)
    df = pd.DataFrame(data=False, columns=[market_code], index=pd.to_datetime(dtdata["trade_days"]))
    data, _, _ = zlink.get_suspended_days([market_code], start_time=start_date, end_time=end_date)
    if data.empty:
        return df
    for value in data["trade_date"]:
        df.loc[pd.to_datetime(value, unit="ns").normalize(), market_code] = True
    df.sort_index(inplace=True)
    return df


def measure(start, end, suspended):
    n_days = replies(start, end, suspended)
    ours = equity_state.is_suspended(CODE, start, end)
    pd.testing.assert_frame_equal(ours, reference(CODE, start, end), check_names=False)
    pd.testing.assert_frame_equal(ours, literal(CODE, start, end))
    assert int(ours[CODE].sum()) == suspended
    zlink.calls.clear()
    work = f"equity_state is_suspended ({n_days} calendar days, {suspended} suspended)"
    ours_us, ref_us, lit_us = median_interleaved_us(
        [
            lambda: equity_state.is_suspended(CODE, start, end),
            lambda: reference(CODE, start, end),
            lambda: literal(CODE, start, end),
        ],
        rounds=15,
        number=5,
    )
    zlink.calls.clear()
    report(work, ours_us, ref_us)
    report(work + " vs the per-day .loc steps", ours_us, lit_us)


def main():
    measure("2005-01-01", "2024-12-31", 40)
    measure("2024-01-01", "2024-12-31", 3)


if __name__ == "__main__":
    main()
