"""Accumulation of futures adjustment factors (the futures services' __internal_get_ex_factor) over
a factor table of one and of 70 symbols by 200 adjustment events (about 16 years of monthly rolls), against the vectorised pandas version
(groupby cumprod/cumsum and each group's last value), with the literal groupby-apply steps as a
second reference.
"""

import pathlib
import sys
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from common import median_interleaved_us, report

from valtrix.nimbra.datac.services import future

N_EVENTS = 200


def factor_table(n_symbols):
    rng = np.random.default_rng(11)
    symbols = [f"S{i:02d}" for i in range(n_symbols)]
    dates = pd.bdate_range("2010-01-04", periods=N_EVENTS)
    index = pd.MultiIndex.from_product([symbols, dates], names=["underlying_symbol", "ex_date"])
    n = len(index)
    ratio = rng.uniform(0.97, 1.03, n)
    spread = rng.normal(0.0, 5.0, n)
    table = pd.DataFrame(
        {
            "prev_close_spread": spread,
            "open_spread": spread,
            "prev_close_ratio": ratio,
            "open_ratio": ratio,
        },
        index=index,
    )
    return table, symbols


def reference_accumulation(table, symbols, adjust_type, method):
    selected = table.loc[symbols, method]
    groups = selected.groupby(level="underlying_symbol", sort=True)
    if method.endswith("ratio"):
        cum = groups.cumprod()
        if adjust_type == "pre":
            cum = cum / cum.groupby(level="underlying_symbol").transform("last")
    else:
        cum = groups.cumsum()
        if adjust_type == "pre":
            cum = cum - cum.groupby(level="underlying_symbol").transform("last")
    return cum.rename("ex_cum_factor")


def literal_accumulation(table, symbols, adjust_type, method):
    frame = table.loc[symbols][method].rename("ex_factor").reset_index()
    pre = adjust_type == "pre"
    ratio = method.endswith("ratio")

    def process(x):
        if ratio:
            x["ex_cum_factor"] = x["ex_factor"].cumprod()
            if pre:
                x["ex_cum_factor"] = x["ex_cum_factor"] / x["ex_cum_factor"].iloc[-1]
        else:
            x["ex_cum_factor"] = x["ex_factor"].cumsum()
            if pre:
                x["ex_cum_factor"] = x["ex_cum_factor"] - x["ex_cum_factor"].iloc[-1]
        return x.set_index("ex_date")

    grouped = frame.groupby("underlying_symbol", as_index=True)
    return grouped.apply(process, include_groups=False)["ex_cum_factor"]


def bench_accumulation(n_symbols, adjust_type, method):
    table, symbols = factor_table(n_symbols)
    future._get_future_factors_df = lambda rule=0, market="cn": table
    internal = getattr(future, "__internal_get_ex_factor")
    ours = lambda: internal(symbols, adjust_type, method)
    ref = lambda: reference_accumulation(table, symbols, adjust_type, method)
    literal = lambda: literal_accumulation(table, symbols, adjust_type, method)
    result = ours()
    pd.testing.assert_series_equal(result, ref(), check_exact=False, rtol=1e-12)
    pd.testing.assert_series_equal(result, literal(), check_exact=True)
    ours_us, ref_us, lit_us = median_interleaved_us([ours, ref, literal], rounds=15)
    work = f"{adjust_type} {method}, {n_symbols} symbols x {N_EVENTS:,} events"
    report(f"future factor accumulation ({work})", ours_us, ref_us)
    report(f"future factor accumulation, literal groupby-apply reference ({work})", ours_us, lit_us)


def main():
    warnings.simplefilter("ignore", FutureWarning)
    for n_symbols in (1, 70):
        bench_accumulation(n_symbols, "pre", "prev_close_ratio")
        bench_accumulation(n_symbols, "post", "open_spread")


if __name__ == "__main__":
    main()
