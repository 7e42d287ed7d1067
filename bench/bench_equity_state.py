"""is_suspended over 20 years with 1,000 suspended days, against the per-row pandas version."""

import datetime
import pathlib
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from common import best_us, report

from valtrix import ServiceReply, zlink
from valtrix.nimbra.datac.services import equity_state

CODE = "600000.SH"
START, END = "2005-01-01", "2024-12-31"


def replies():
    """A 20-year weekday calendar and 1,000 suspended days at random times of their day."""
    days = pd.bdate_range(START, END)
    texts = pd.Series(days.strftime("%Y%m%d"), dtype=object)
    calendar = pd.DataFrame(
        {"trade_days": texts, "last_trade_days": texts, "next_trade_days": texts}
    )
    rng = np.random.default_rng(7)
    picked = np.sort(rng.choice(len(days), size=1000, replace=False))
    stamps = days.values[picked].astype(np.int64) + rng.integers(0, 86_400 * 10**9, size=1000)
    suspended = pd.DataFrame({"market_code": [CODE] * 1000, "trade_date": stamps})
    # The same tables on every call: neither side changes them.
    zlink.set_reply("trade_calendar", lambda *a, **k: ServiceReply(calendar, 0, "success"))
    zlink.set_reply("get_suspended_days", lambda *a, **k: ServiceReply(suspended, 0, "success"))


def reference(market_code, start_date="2020-01-01", end_date=None):
    if end_date is None:
        end_date = datetime.date.today().isoformat()
    dtdata, _, _ = zlink.trade_calendar(market=["SH"], start_time=start_date, end_time=end_date)
    trading_dates = pd.to_datetime(dtdata["trade_days"])
    df = pd.DataFrame(data=False, columns=[market_code], index=trading_dates)
    data, _, _ = zlink.get_suspended_days([market_code], start_time=start_date, end_time=end_date)
    if data.empty:
        return df
    for value in data["trade_date"]:
        df.loc[pd.to_datetime(value, unit="ns").normalize(), market_code] = True
    df.sort_index(inplace=True)
    return df


def main():
    replies()
    ours = equity_state.is_suspended(CODE, START, END)
    ref = reference(CODE, START, END)
    pd.testing.assert_frame_equal(ours, ref)
    assert int(ours[CODE].sum()) == 1000
    ours_us = best_us(lambda: equity_state.is_suspended(CODE, START, END), repeat=20)
    ref_us = best_us(lambda: reference(CODE, START, END), repeat=3)
    report("equity_state is_suspended", ours_us, ref_us)


if __name__ == "__main__":
    main()
