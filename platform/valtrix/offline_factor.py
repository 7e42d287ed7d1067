# Stand-in for the remote data service's factor query.
"""The service operation ``get_factor`` over the sample daily bars.

Known factors are the names of ``FACTORS`` ("public.MA5", ...). One row per
code and trading day of the range, codes in the order asked; "data_time" is the
service's date-time text of the day ("YYYY-MM-DD 15:00:00").
"""

import numpy as np
import pandas as pd

from valtrix import offline_service, sample_factor


def _ma(window):
    def ma(closes):
        return pd.Series(closes).rolling(window).mean().to_numpy()

    return ma


FACTORS = {
    "public.close": lambda closes: closes,
    "public.MA5": _ma(5),
    "public.MA10": _ma(10),
}


class FactorOperations:
    OPERATIONS = ("get_factor",)

    def _get_factor(
        self, factor, start_time, end_time, frequency, universe, market_code, expect_df=True
    ):
        if factor not in FACTORS:
            raise offline_service._BadRequest(f"unknown factor: {factor!r}")
        if frequency != "1d":
            raise offline_service._BadRequest(f"unsupported frequency: {frequency!r}")
        start = offline_service._parse_day(start_time, None, "start_time")
        end = offline_service._parse_day(end_time, None, "end_time")
        if start is None or end is None:
            raise offline_service._BadRequest("start_time and end_time are required")
        rows = sample_factor.positions(start, end)
        days = sample_factor.DAYS[rows.start : rows.stop]
        stamps = [f"{np.datetime_as_string(d)} 15:00:00" for d in days]
        codes, times, values = [], [], []
        for code in offline_service._code_list(market_code):
            if not sample_factor.known(code):
                continue
            series = FACTORS[factor](sample_factor.closes(code))[rows.start : rows.stop]
            codes.extend([code] * len(stamps))
            times.extend(stamps)
            values.extend(series.tolist())
        return pd.DataFrame(
            {
                "security_code": pd.Series(codes, dtype=object),
                "data_time": pd.Series(times, dtype=object),
                "name": pd.Series([factor] * len(codes), dtype=object),
                "value": np.array(values, dtype=np.float64),
            }
        )


offline_service.register_operations(FactorOperations)
