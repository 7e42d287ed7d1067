# Stand-in for the data service's performance, forecast and industry operations (offline).
"""Offline operations ``current_performance``, ``fina_forecast`` and ``industry``.

Codes the sample data does not hold give no rows; a code that is not a text, or
an unreadable date or field list, makes the service refuse the request.
"""

import pandas as pd

from valtrix import offline_service, sample_data, sample_financial, service_fields
from valtrix.offline_service import _BadRequest, _parse_day

PERFORMANCE_KEYS = ("market_code", "info_date", "end_date", "info_type", "enterprise_type")
FORECAST_KEYS = ("market_code", "info_date", "end_date")
INDUSTRY_COLUMNS = (
    "market_code",
    "industries_type",
    "in_date",
    "out_date",
    "ind_code_l1",
    "ind_name_l1",
    "ind_code_l2",
    "ind_name_l2",
    "ind_code_l3",
    "ind_name_l3",
)


def _sample_codes(codes):
    """The requested codes the sample data holds, sorted; one text is one code."""
    if isinstance(codes, str):
        codes = [codes]
    try:
        flat = offline_service._code_list(codes)
    except TypeError as exc:
        raise _BadRequest(f"invalid market_code: {exc}") from None
    for code in flat:
        if not isinstance(code, str):
            raise _BadRequest(f"invalid market_code: {code!r}")
    return sorted(set(flat) & set(sample_data.STOCKS))


def _field_list(fields, known):
    if fields is None:
        return list(known)
    if isinstance(fields, str):
        fields = [fields]
    if not isinstance(fields, (list, tuple)) or not all(isinstance(f, str) for f in fields):
        raise _BadRequest(f"invalid fields: {fields!r}")
    unknown = [f for f in fields if f not in known]
    if unknown:
        raise _BadRequest(f"unknown fields: {unknown}")
    return list(dict.fromkeys(fields))


def _day_text(day):
    return day.strftime("%Y%m%d")


def _table(keys, fields, rows):
    """A table of key columns then fields, from rows of (key values, {field: value})."""
    columns = {k: pd.Series([r[0][i] for r in rows], dtype=object) for i, k in enumerate(keys)}
    for field in fields:
        values = [r[1][field] for r in rows]
        columns[field] = pd.Series(
            values, dtype=object if values and isinstance(values[0], str) else "float64"
        )
    return pd.DataFrame(columns)


class FinancialOperations:
    OPERATIONS = ("current_performance", "fina_forecast", "industry")

    def _current_performance(self, market_code, end_time=None, fileds=None):
        """Express reports of the codes disclosed up to ``end_time`` ("" or None: all of them)."""
        fields = _field_list(fileds, service_fields.PERFORMANCE_FIELDS)
        last = None if end_time in (None, "") else _parse_day(end_time, None, "end_time")
        rows = []
        for code in _sample_codes(market_code):
            for (
                info_date,
                end_date,
                info_type,
                enterprise,
                figures,
            ) in sample_financial.performance_rows(code):
                if last is not None and info_date > last:
                    continue
                values = dict(zip(service_fields.PERFORMANCE_FIELDS, figures))
                keys = (code, _day_text(info_date), _day_text(end_date), info_type, enterprise)
                rows.append((keys, values))
        df = _table(PERFORMANCE_KEYS, fields, rows)
        return df.astype({"info_type": "int64", "enterprise_type": "int64"})

    def _fina_forecast(self, market_code=None):
        """Every annual forecast of the codes, by code and disclosure date."""
        if market_code is None:
            raise _BadRequest("market_code is required")
        rows = []
        for code in _sample_codes(market_code):
            for info_date, end_date, figures in sample_financial.forecast_rows(code):
                values = dict(zip(service_fields.PERFORMANCE_FORECAST_FIELDS, figures))
                rows.append(((code, _day_text(info_date), _day_text(end_date)), values))
        return _table(FORECAST_KEYS, service_fields.PERFORMANCE_FORECAST_FIELDS, rows)

    def _industry(self, market_code):
        """Classification rows of the codes under every source, by code, source and in_date."""
        rows = []
        for code in _sample_codes(market_code):
            for source, in_date, out_date, levels in sample_financial.industry_rows(code):
                rows.append(
                    (code, source, in_date, out_date) + tuple(v for lv in levels for v in lv)
                )
        columns = {
            name: pd.Series([r[i] for r in rows], dtype=object)
            for i, name in enumerate(INDUSTRY_COLUMNS)
        }
        columns["industries_type"] = pd.Series([r[1] for r in rows], dtype="int64")
        return pd.DataFrame(columns)


offline_service.register_operations(FinancialOperations)
