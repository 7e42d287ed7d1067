"""Market-data functions against the natural pandas versions of the same work.

- get_price_change_rate: 20 and 500 securities by 250 trading days of post-adjusted closes.
- get_dividend: 1 and 300 securities with 10 dividend announcements each; the reference keeps the
  paid dividends first and parses their five day columns in one call.
- get_yield_curve: 10 years of trading days with all 21 tenors (the 40Y and 50Y tenors
  quoted only from their first issue, None before).

The price function and the service answer from tables built once here, so that both sides time
the same reshaping work, not the sample data's generation.
"""

import datetime
import pathlib
import sys
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from common import median_interleaved_us, report

from valtrix import ServiceReply, zlink
from valtrix.nimbra.datac import utils, validators
from valtrix.nimbra.datac.services import calendar
from valtrix.nimbra.datac.services import quote_history as qh

RNG = np.random.default_rng(11)


# -- get_price_change_rate ----------------------------------------------------------------------------

N_CODES, N_DAYS = 500, 250
START, END = 20230103, 20240105


def price_table():
    """Daily bars of N_CODES securities over N_DAYS trading days plus the day before."""
    days = calendar.get_trading_dates("2022-12-01", "2024-01-05")
    days = days[-(N_DAYS + 1) :]
    stamps = np.array([d.year * 10**10 + d.month * 10**8 + d.day * 10**6 + 150000 for d in days])
    codes = [f"{600000 + i:06d}.SH" for i in range(N_CODES)]
    index = pd.MultiIndex.from_product([codes, stamps], names=["market_code", "orig_time"])
    steps = RNG.normal(0.0, 0.02, size=(N_CODES, len(days)))
    closes = 10.0 * np.exp(np.cumsum(steps, axis=1))
    return codes, pd.DataFrame(
        {"open_price": closes.ravel(), "close_price": closes.ravel(), "volume": 1.0e6}, index=index
    )


CODES, PRICES = price_table()


# The bars of the first n securities, made once per size: the price function only hands them out.
PRICES_OF = {}


def get_price(market_code, **kwargs):
    n = len(market_code)
    if n not in PRICES_OF:
        PRICES_OF[n] = PRICES.loc[CODES[:n]].copy()
    return PRICES_OF[n]


def post_adjusted_bars(codes, start_date, end_date):
    """The bars both references ask for: from the trading day before the start, post-adjusted."""
    start_date, end_date = validators.ensure_date_range(start_date, end_date)
    start_prev = calendar.get_previous_trading_date(start_date)
    end_text = f"{end_date // 10000}-{end_date % 10000 // 100:02d}-{end_date % 100:02d}"
    return get_price(
        market_code=codes,
        start_date=start_prev,
        end_date=end_text,
        adjust_type="post",
        expect_df=True,
    )


def change_reference_literal(codes, start_date, end_date):
    df = post_adjusted_bars(codes, start_date, end_date)
    series = df["close_price"].groupby(level="market_code").pct_change().dropna()
    return series.unstack(level="market_code")


def change_reference_pivot(codes, start_date, end_date):
    """Pivot first, then one vectorised change over the date axis."""
    df = post_adjusted_bars(codes, start_date, end_date)
    wide = df["close_price"].unstack(level="market_code")
    return wide.pct_change(fill_method=None).iloc[1:]


def bench_price_change(n_codes):
    qh.get_price = get_price
    codes = CODES[:n_codes]
    ours = qh.get_price_change_rate(codes, START, END)
    pd.testing.assert_frame_equal(ours, change_reference_literal(codes, START, END))
    pd.testing.assert_frame_equal(ours, change_reference_pivot(codes, START, END), check_freq=False)
    assert ours.shape == (N_DAYS, n_codes)
    ours_us, pivot_us, literal_us = median_interleaved_us(
        [
            lambda: qh.get_price_change_rate(codes, START, END),
            lambda: change_reference_pivot(codes, START, END),
            lambda: change_reference_literal(codes, START, END),
        ],
        rounds=15,
    )
    work = f"{n_codes} securities x {N_DAYS} days"
    report(f"quote_history get_price_change_rate ({work}, pivot reference)", ours_us, pivot_us)
    report(f"quote_history get_price_change_rate ({work}, grouped reference)", ours_us, literal_us)


# -- get_dividend -------------------------------------------------------------------------------------

N_DIVIDEND_CODES, PER_CODE = 300, 10
# The service's dividend columns, in the order the function takes them.
DIVIDEND_SERVICE_COLUMNS = [
    "date_dvd_ann",
    "dvd_per_share_pre_tax_cash",
    "market_code",
    "date_eqy_record",
    "date_ex",
    "date_dvd_payout",
    "div_prelandate",
    "report_period",
]


def dividend_reply():
    rows = []
    for i in range(N_DIVIDEND_CODES):
        code = f"{i:06d}.SZ"
        for k in range(PER_CODE):
            year = 2014 + k
            ann = datetime.date(year, 4, 1) + datetime.timedelta(days=int(RNG.integers(0, 120)))
            cash = float(RNG.choice([0.0, 0.05, 0.1, 0.2, 0.35, 0.5, 1.2]))
            text = [
                (ann + datetime.timedelta(days=d)).strftime("%Y%m%d") if cash > 0 else None
                for d in (6, 7, 7)
            ]
            period = f"{year - 1}1231" if k % 3 else f"{year}0630"
            rows.append((ann.strftime("%Y%m%d"), cash, code, *text, ann.strftime("%Y%m%d"), period))
    data = pd.DataFrame(
        {
            n: pd.Series([r[i] for r in rows], dtype=object)
            for i, n in enumerate(DIVIDEND_SERVICE_COLUMNS)
        }
    )
    data["dvd_per_share_pre_tax_cash"] = data["dvd_per_share_pre_tax_cash"].astype(float)
    data["dvd_per_share_after_tax_cash"] = data["dvd_per_share_pre_tax_cash"] * 0.9
    return [f"{i:06d}.SZ" for i in range(N_DIVIDEND_CODES)], data


DIVIDEND_CODES, DIVIDENDS = dividend_reply()
DIVIDEND_NAMES = [
    "declaration_announcement_date",
    "dividend_cash_before_tax",
    "market_code",
    "book_closure_date",
    "ex_dividend_date",
    "payable_date",
    "advance_date",
    "quarter",
]
DIVIDEND_DAY_NAMES = [
    "declaration_announcement_date",
    "book_closure_date",
    "ex_dividend_date",
    "payable_date",
    "advance_date",
]


def dividend_reference(codes, start_date, end_date):
    codes = validators.ensure_list_of_string(codes)
    start = datetime.datetime.strptime(str(validators.ensure_date_int(start_date)), "%Y%m%d")
    end = datetime.datetime.strptime(str(validators.ensure_date_int(end_date)), "%Y%m%d")
    data, code, msg = zlink.divident(codes, start.strftime("%Y-%m-%d"), end.strftime("%Y-%m-%d"))
    if not zlink.is_success_code(code):
        raise ValueError(f"get_dividend  fail.{code}{msg}")
    df = data[DIVIDEND_SERVICE_COLUMNS]
    df = df.dropna(subset=["date_dvd_ann", "market_code"])
    df.columns = DIVIDEND_NAMES
    # Only paid dividends are kept: drop the others before any conversion.
    df = df[df["dividend_cash_before_tax"] > 0]
    months = df["quarter"].str[4:6].astype(int)
    labels = np.select(
        [months.between(4, 6), months.between(7, 9), months.between(10, 12)],
        ["q2", "q3", "q4"],
        "q1",
    )
    # The service writes days as YYYYMMDD texts: say so, as a user would, rather than let pandas
    # guess the format column by column, and parse the five columns in one call.
    texts = df[DIVIDEND_DAY_NAMES]
    parsed = pd.to_datetime(texts.to_numpy().ravel(), format="%Y%m%d").to_numpy()
    days = pd.DataFrame(parsed.reshape(texts.shape), index=texts.index, columns=DIVIDEND_DAY_NAMES)
    df = df.assign(
        dividend_cash_before_tax=df["dividend_cash_before_tax"] * 10.0,
        round_lot=10,
        **days,
        quarter=df["quarter"].str[:4] + labels,
    )
    if len(codes) == 1:
        return df.set_index("declaration_announcement_date").sort_index()
    return df.set_index(["market_code", "declaration_announcement_date"]).sort_index()


def bench_dividend(n_codes):
    zlink.set_reply("divident", lambda *a, **k: ServiceReply(DIVIDENDS.copy(), 0, "success"))
    args = (DIVIDEND_CODES[:n_codes], 20100101, 20241231)
    if n_codes < N_DIVIDEND_CODES:
        rows = DIVIDENDS[DIVIDENDS["market_code"].isin(args[0])]
        zlink.set_reply("divident", lambda *a, **k: ServiceReply(rows.copy(), 0, "success"))
    ours = qh.get_dividend(*args)
    pd.testing.assert_frame_equal(ours, dividend_reference(*args))
    assert len(ours) > n_codes * PER_CODE // 2
    ours_us, ref_us = median_interleaved_us(
        [lambda: qh.get_dividend(*args), lambda: dividend_reference(*args)], rounds=15
    )
    report(
        f"quote_history get_dividend ({n_codes} securities x {PER_CODE} dividends)",
        ours_us,
        ref_us,
    )


# -- get_yield_curve ----------------------------------------------------------------------------------


def yield_curve_reply():
    days = calendar.get_trading_dates("2014-01-01", "2023-12-31")
    ints = np.array([d.year * 10000 + d.month * 100 + d.day for d in days], dtype=np.int64)
    data = pd.DataFrame({"end_date": ints})
    for name in list(qh.yield_curve_fields)[1:]:
        values = np.round(2.0 + RNG.normal(0, 0.3, size=len(days)), 4)
        if name in ("yield_40y", "yield_50y"):
            data[name] = pd.Series([None] * 400 + values[400:].tolist(), dtype=object)
        else:
            data[name] = values
    return data


CURVE = yield_curve_reply()


def yield_curve_reference(start_date, end_date):
    start_date, end_date = validators.ensure_date_range(start_date, end_date)
    start_text = validators.ensure_date_str(start_date)
    end_text = validators.ensure_date_str(end_date)
    all_tenor = list(qh.yield_curve_fields.values())[1:]
    data, _code, _msg = zlink.get_yield_curve(start_text, end_text)
    if data is None or data.empty:
        return None
    data = data.rename(columns=qh.yield_curve_fields).set_index("date")
    data.index = [utils.int8_to_date(int(d)) for d in data.index]
    with pd.option_context("future.no_silent_downcasting", True):
        data = data.replace({None: np.nan}).infer_objects()
    return data[all_tenor]


def bench_yield_curve():
    zlink.set_reply("get_yield_curve", lambda *a, **k: ServiceReply(CURVE.copy(), 0, "success"))
    args = (20140101, 20231231)
    ours = qh.get_yield_curve(*args)
    pd.testing.assert_frame_equal(ours, yield_curve_reference(*args))
    assert ours.shape == (len(CURVE), 21)
    ours_us, ref_us = median_interleaved_us(
        [lambda: qh.get_yield_curve(*args), lambda: yield_curve_reference(*args)], rounds=15
    )
    report(
        f"quote_history get_yield_curve (10 years, {len(CURVE)} days x 21 tenors)", ours_us, ref_us
    )


def main():
    warnings.simplefilter("error")
    bench_price_change(20)
    bench_price_change(N_CODES)
    bench_dividend(1)
    bench_dividend(N_DIVIDEND_CODES)
    bench_yield_curve()


if __name__ == "__main__":
    main()
