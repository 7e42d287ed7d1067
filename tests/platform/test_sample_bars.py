"""The sample bars' adjustments across ex-dates, read as callers read them: through get_price."""

import datetime

import numpy as np
import pandas as pd
import pytest

from valtrix import zlink
from valtrix.nimbra.datac.services.get_price import get_price

CODE = "000001.SZ"  # ex-dates 2016-06-16 (1.1) and 2024-03-14 (1.05), the last one
LAST_EX_DATE = datetime.date(2024, 3, 14)
DAY_BEFORE = datetime.date(2024, 3, 13)
LAST_EX_FACTOR = 1.05
# Prices of 5 to 15 rounded to cents: a ratio of two of them is good to about 2e-3, and a high or
# low (a rounded price plus a rounded margin) scaled by a factor to about two cents. The smallest
# ex-factor moves a price by 5 %, far beyond both.
RTOL = 2e-3
CENTS = 0.025
PRICE_COLUMNS = ["open_price", "high_price", "low_price", "close_price"]


@pytest.fixture(autouse=True)
def clean_client():
    zlink.reset()
    yield
    zlink.reset()


def bars(adjust, start, end, frequency="1d"):
    return get_price(
        CODE, start, end, frequency=frequency, adjust_type=adjust, expect_df=False
    ).reset_index()


def bar_days(table):
    stamps = table["orig_time"]
    if np.issubdtype(stamps.dtype, np.datetime64):
        return stamps.dt.date.to_numpy()
    return np.array(
        [datetime.date(t // 10**10, t // 10**8 % 100, t // 10**6 % 100) for t in stamps]
    )


def cum_factors():
    """(ex-days, cumulative factors) of the service's ex-factor table, the listing row first."""
    data, code, _msg = zlink.exfactor([CODE])
    assert code == 0
    days = [datetime.datetime.strptime(d, "%Y%m%d").date() for d in data["ex_date"]]
    return days, data["cum_factor"].to_numpy()


def cum_factor_on(days):
    ex_days, cum = cum_factors()
    return np.array([cum[np.searchsorted(ex_days, d, side="right") - 1] for d in days])


# The price change at the last ex-date, against the smooth path that post-adjusted prices follow:
# only unadjusted prices drop there, by the ex-factor.
JUMP_AT_EX_DATE = [("none", 1 / LAST_EX_FACTOR), ("pre", 1.0), ("post", 1.0)]


@pytest.mark.parametrize(
    ("adjust", "closes", "jump"),
    [
        # the sample closes of 2024-03-13 and 2024-03-14: pre is the unadjusted price from the
        # ex-date on and scaled down by the same factor 1.05 before it
        ("none", [11.37, 10.94], 1 / LAST_EX_FACTOR),
        ("pre", [10.83, 10.94], 1.0),
        ("post", [12.50, 12.64], 1.0),
    ],
)
def test_daily_close_across_the_last_ex_date(adjust, closes, jump):
    def close_pair(kind):
        table = bars(kind, DAY_BEFORE, LAST_EX_DATE)
        assert bar_days(table).tolist() == [DAY_BEFORE, LAST_EX_DATE]
        return table["close_price"].tolist()

    before, after = close_pair(adjust)
    assert [before, after] == pytest.approx(closes, abs=1e-9)
    post_before, post_after = close_pair("post")
    assert (after / before) / (post_after / post_before) == pytest.approx(jump, rel=RTOL)


@pytest.mark.parametrize(("adjust", "jump"), JUMP_AT_EX_DATE)
def test_first_minute_of_the_ex_date_against_the_last_close(adjust, jump):
    table = bars(adjust, DAY_BEFORE, LAST_EX_DATE, frequency="1m")
    days = bar_days(table)
    last_close = table["close_price"][days == DAY_BEFORE].iloc[-1]
    first_open = table["open_price"][days == LAST_EX_DATE].iloc[0]
    assert first_open / last_close == pytest.approx(jump, rel=RTOL)


@pytest.mark.parametrize(
    ("frequency", "start", "end"),
    [("1d", "2024-03-14", "2024-12-31"), ("1m", "2024-03-14", "2024-03-29")],
)
def test_pre_equals_unadjusted_from_the_last_ex_date_on(frequency, start, end):
    pre = bars("pre", start, end, frequency)
    assert len(pre) > 10
    pd.testing.assert_frame_equal(pre, bars("none", start, end, frequency))


@pytest.mark.parametrize(
    ("frequency", "start", "end"),
    [("1d", "2015-06-01", "2024-12-31"), ("1m", "2024-03-01", "2024-03-29")],
)
def test_each_adjustment_is_the_unadjusted_price_times_the_cumulative_factor(frequency, start, end):
    """post = none * cum_factor of the day; pre = post / the latest cum_factor, one constant."""
    none, pre, post = (bars(kind, start, end, frequency) for kind in ("none", "pre", "post"))
    days = bar_days(none)
    assert days[0] < LAST_EX_DATE <= days[-1]
    cum = cum_factor_on(days)
    latest = cum_factors()[1][-1]
    assert len(np.unique(cum)) >= 2 and latest == pytest.approx(1.1 * 1.05)
    for column in PRICE_COLUMNS:
        raw = none[column].to_numpy()
        np.testing.assert_allclose(post[column].to_numpy(), raw * cum, rtol=0, atol=CENTS)
        np.testing.assert_allclose(
            pre[column].to_numpy(), post[column].to_numpy() / latest, rtol=0, atol=CENTS
        )
