# Stand-in for the remote data service's content: a small, fixed sample data set built in code.
"""Sample data served by the offline data-service client.

None of this is real market data. The trading calendar is every weekday minus a
fixed, plausible list of Chinese exchange holidays; the stocks and their figures
are synthetic. Everything is built at import from the tables below, with no
files and no randomness, so every process sees the same data.
"""

import datetime

FIRST_DAY = datetime.date(2005, 1, 1)
LAST_DAY = datetime.date(2030, 12, 31)

# Lunar new year's day per year, one year beyond each end of the served span so
# that its first and last trading days still have neighbours.
LUNAR_NEW_YEAR = {
    2004: (1, 22),
    2005: (2, 9),
    2006: (1, 29),
    2007: (2, 18),
    2008: (2, 7),
    2009: (1, 26),
    2010: (2, 14),
    2011: (2, 3),
    2012: (1, 23),
    2013: (2, 10),
    2014: (1, 31),
    2015: (2, 19),
    2016: (2, 8),
    2017: (1, 28),
    2018: (2, 16),
    2019: (2, 5),
    2020: (1, 25),
    2021: (2, 12),
    2022: (2, 1),
    2023: (1, 22),
    2024: (2, 10),
    2025: (1, 29),
    2026: (2, 17),
    2027: (2, 6),
    2028: (1, 26),
    2029: (2, 13),
    2030: (2, 3),
    2031: (1, 23),
}

_DAY = datetime.timedelta(days=1)


def _observed(day):
    """A one-day holiday on a weekend closes the following Monday instead."""
    while day.weekday() >= 5:
        day += _DAY
    return day


def _span(first, count):
    return {first + _DAY * i for i in range(count)}


def holidays_of(year):
    """Exchange holidays of one year (sample rules, not the official notices).

    New Year's Day, the Spring Festival week (lunar new year's eve and the six
    days after), Qingming (4 April), Labour Day (1-3 May), Dragon Boat and
    Mid-Autumn (one day each, at fixed offsets from the lunar new year close to
    their real dates) and the National Day week (1-7 October).
    """
    lunar_new_year = datetime.date(year, *LUNAR_NEW_YEAR[year])
    days = {
        _observed(datetime.date(year, 1, 1)),
        _observed(datetime.date(year, 4, 4)),
        _observed(lunar_new_year + _DAY * 123),
        _observed(lunar_new_year + _DAY * 221),
    }
    days |= _span(lunar_new_year - _DAY, 7)
    days |= _span(datetime.date(year, 5, 1), 3)
    days |= _span(datetime.date(year, 10, 1), 7)
    return days


HOLIDAYS = frozenset(day for year in LUNAR_NEW_YEAR for day in holidays_of(year))


def _trading_days(first, last):
    days = []
    day = first
    while day <= last:
        if day.weekday() < 5 and day not in HOLIDAYS:
            days.append(day)
        day += _DAY
    return tuple(days)


# Every trading day of the years in LUNAR_NEW_YEAR; the service answers only for
# FIRST_DAY..LAST_DAY and uses the days outside for the neighbours of the edges.
ALL_TRADING_DAYS = _trading_days(datetime.date(2004, 1, 1), datetime.date(2031, 12, 31))

STOCKS = ("000001.SZ", "000002.SZ", "300750.SZ", "430047.BJ", "600000.SH", "601318.SH")

# Suspended days; an entry may carry a time of day, as the service sometimes reports.
SUSPENDED_DAYS = {
    "000002.SZ": ("2024-03-05 09:30", "2024-03-06 09:30"),
    "430047.BJ": ("2022-08-01", "2022-08-02", "2022-08-03"),
    "600000.SH": ("2020-06-01", "2023-11-15"),
}

# Special-treatment periods (first and last day); every trading day inside is an ST day.
ST_PERIODS = {
    "000002.SZ": (("2024-06-03", "2024-06-07"),),
    "430047.BJ": (("2021-05-06", "2021-05-14"),),
}

INDUSTRIES = {
    "银行": ("000001.SZ", "600000.SH"),
    "房地产": ("000002.SZ",),
    "电力设备": ("300750.SZ",),
    "机械设备": ("430047.BJ",),
    "非银金融": ("601318.SH",),
}

CONCEPTS = {
    "新能源": ("300750.SZ",),
    "金融科技": ("000001.SZ", "600000.SH", "601318.SH"),
    "大湾区": ("000001.SZ", "000002.SZ"),
    "专精特新": ("430047.BJ",),
}

# Margin eligibility by margin type: "cash" finances purchases, "stock" lends shares.
MARGIN_STOCKS = {
    "cash": ("000001.SZ", "000002.SZ", "300750.SZ", "600000.SH", "601318.SH"),
    "stock": ("000001.SZ", "600000.SH", "601318.SH"),
}

# Share capital changes: (effective day, tot_share, float_a_share, non_tradable_share);
# tot_a_share is float_a_share + non_tradable_share. No rows before the first change.
SHARE_CHANGES = {
    "000001.SZ": (
        ("2005-01-01", 1.70e9, 1.20e9, 0.50e9),
        ("2015-04-13", 14.30e9, 14.00e9, 0.30e9),
        ("2024-06-14", 19.40e9, 19.40e9, 0.0),
    ),
    "000002.SZ": (("2005-01-01", 11.90e9, 9.70e9, 0.0),),
    "300750.SZ": (
        ("2018-06-11", 2.17e9, 0.22e9, 1.95e9),
        ("2021-06-11", 2.33e9, 1.20e9, 1.13e9),
    ),
    "600000.SH": (
        ("2005-01-01", 3.90e9, 2.30e9, 1.60e9),
        ("2023-11-15", 29.35e9, 29.35e9, 0.0),
    ),
    "601318.SH": (("2007-03-01", 7.35e9, 1.00e9, 3.89e9),),
}

# Stock-connect eligible stocks with the holding on their first day.
STOCK_CONNECT = {
    "000001.SZ": 1.5e9,
    "000002.SZ": 0.8e9,
    "300750.SZ": 0.3e9,
    "600000.SH": 0.6e9,
    "601318.SH": 0.9e9,
}
STOCK_CONNECT_FROM = "2017-01-03"
