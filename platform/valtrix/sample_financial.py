# Stand-in for the remote data service's financial and industry content: synthetic, built in code.
"""Sample performance reports, forecasts and industry classifications.

Nothing here is real: the figures follow simple formulas of the stock's number
and the report period, so every process sees the same tables. The stocks are
those of ``valtrix.sample_data.STOCKS``.
"""

import datetime

from valtrix import sample_data
from valtrix.service_fields import PERFORMANCE_FIELDS

# Enterprise type of each stock (13 bank, 35 insurer, 99 general enterprise).
ENTERPRISE_TYPE = {
    "000001.SZ": 13,
    "000002.SZ": 99,
    "300750.SZ": 99,
    "430047.BJ": 99,
    "600000.SH": 13,
    "601318.SH": 35,
}

# Express reports (disclosure type 120107) for the half years and years of these years.
REPORT_YEARS = range(2019, 2025)
EXPRESS_REPORT_TYPE = 120107


def _express_reports(code):
    """(info_date, end_date) of a stock's express reports, by disclosure date."""
    no = sample_data.STOCKS.index(code) + 1
    reports = []
    for year in REPORT_YEARS:
        reports.append((datetime.date(year, 7, 10 + no), datetime.date(year, 6, 30)))
        reports.append((datetime.date(year + 1, 1, 10 + no), datetime.date(year, 12, 31)))
    return reports


def performance_rows(code):
    """[(info_date, end_date, info_type, enterprise_type, figures)] of one stock."""
    no = sample_data.STOCKS.index(code) + 1
    rows = []
    for i, (info_date, end_date) in enumerate(_express_reports(code)):
        half = 0.5 if end_date.month == 6 else 1.0
        growth = 1.0 + 0.03 * ((i + no) % 5)
        revenue = round(no * 1.0e10 * half * growth, 2)
        profit = round(revenue * (0.08 + 0.01 * no), 2)
        shares = no * 1.0e9
        equity = no * 5.0e10 * growth
        eps = round(profit / shares, 4)
        roe = round(profit / equity * 100.0, 4)
        yoy = round(3.0 * ((i + no) % 5) - 2.0, 4)
        figures = {
            "operating_revenue": revenue,
            "gross_profit": round(revenue * 0.3, 2),
            "operating_profit": round(profit * 1.2, 2),
            "total_profit": round(profit * 1.25, 2),
            "np_parent_owners": profit,
            "net_profit_cut": round(profit * 0.97, 2),
            "net_operate_cashflow": round(profit * 1.1, 2),
            "total_assets": round(equity * 4.0, 2),
            "se_parent_owners": round(equity, 2),
            "se_without_minority": round(equity * 1.02, 2),
            "total_shares": shares,
            "basic_eps": eps,
            "eps_weighted": eps,
            "eps_cut_epscut": round(eps * 0.97, 4),
            "eps_cut_weighted": round(eps * 0.97, 4),
            "roe": roe,
            "roe_weighted": roe,
            "roe_cut": round(roe * 0.97, 4),
            "roe_cut_weighted": round(roe * 0.97, 4),
            "net_operate_cashflow_per_share": round(profit * 1.1 / shares, 4),
            "equity_per_share": round(equity / shares, 4),
        }
        for field in PERFORMANCE_FIELDS[21:]:
            figures[field] = yoy
        rows.append(
            (
                info_date,
                end_date,
                EXPRESS_REPORT_TYPE,
                ENTERPRISE_TYPE[code],
                tuple(figures[f] for f in PERFORMANCE_FIELDS),
            )
        )
    return rows


# Forecast types with the lower bound of their growth range, in percent.
_FORECAST_KINDS = (("预增", 20.0), ("略增", 5.0), ("续盈", 0.0), ("略减", -10.0))


def forecast_rows(code):
    """[(info_date, end_date, figures)] of one stock's annual forecasts, by disclosure date."""
    no = sample_data.STOCKS.index(code) + 1
    rows = []
    for year in range(2020, 2025):
        kind, floor = _FORECAST_KINDS[(year + no) % len(_FORECAST_KINDS)]
        earning = no * 1.0e9 * (1.0 + floor / 100.0)
        shares = no * 1.0e9
        figures = (
            kind,
            f"预计全年净利润同比变动{floor:.0f}%至{floor + 10:.0f}%",
            floor,
            floor + 10.0,
            round(earning * 10.0, 2),
            round(earning * 11.0, 2),
            round(earning, 2),
            round(earning * 1.1, 2),
            round(earning / shares, 4),
            round(earning * 1.1 / shares, 4),
            floor + 5.0,
        )
        rows.append((datetime.date(year, 10, 20 + no), datetime.date(year, 12, 31), figures))
    return rows


# Industry classifications: per stock and source, (in_date, out_date or None, level names).
# Codes are made from the source and the position of the names in INDUSTRY_NAMES.
INDUSTRY_SOURCES = (10, 12, 13, 14)

_TREE = {
    "000001.SZ": ("金融", "银行", "股份制银行"),
    "000002.SZ": ("房地产", "房地产开发", "住宅开发"),
    "300750.SZ": ("电力设备", "电池", "锂电池"),
    "430047.BJ": ("机械设备", "通用设备", "仪器仪表"),
    "600000.SH": ("金融", "银行", "股份制银行"),
    "601318.SH": ("非银金融", "保险", "综合保险"),
}

_SOURCE_SINCE = {10: "20100101", 12: "20120101", 13: "20130101", 14: "20140101"}

# A reclassification: the earlier entry ends where the later begins.
_HISTORY = {
    ("000002.SZ", 14): (
        ("20140101", "20210730", ("房地产", "房地产开发", "商业地产")),
        ("20210730", None, _TREE["000002.SZ"]),
    ),
}

INDUSTRY_NAMES = tuple(dict.fromkeys(name for names in _TREE.values() for name in names)) + (
    "商业地产",
)


def _codes(source, names):
    """The three level codes of a classification: each level extends the one above."""
    first = f"{source}{INDUSTRY_NAMES.index(names[0]) + 1:02d}"
    second = f"{first}{INDUSTRY_NAMES.index(names[1]) + 1:02d}"
    third = f"{second}{INDUSTRY_NAMES.index(names[2]) + 1:02d}"
    return first, second, third


def industry_rows(code):
    """[(source, in_date, out_date, ((code, name) per level))] of one stock."""
    rows = []
    for source in INDUSTRY_SOURCES:
        entries = _HISTORY.get((code, source), ((_SOURCE_SINCE[source], None, _TREE[code]),))
        for in_date, out_date, names in entries:
            rows.append((source, in_date, out_date, tuple(zip(_codes(source, names), names))))
    return rows
