# Stand-in for the outside engine date utilities.
"""Conversions between dates and the 8-digit (DateInt) and 14-digit (DateTimeInt) integers."""

import datetime


def convert_dt_to_date_str(dt):
    """The service's date text ("%Y-%m-%d") of a date or date-time."""
    return dt.strftime("%Y-%m-%d")


def convert_date_to_int(dt):
    """YYYYMMDD of a date or date-time."""
    return dt.year * 10000 + dt.month * 100 + dt.day


def convert_int_to_date(dt_int):
    """The date of a YYYYMMDD integer (a YYYYMMDDhhmmss one is cut to its day)."""
    dt_int = int(dt_int)
    if dt_int > 99991231:
        dt_int //= 1000000
    return datetime.date(dt_int // 10000, dt_int // 100 % 100, dt_int % 100)


def convert_int_to_datetime(dt_int):
    """The date-time of a YYYYMMDDhhmmss number (int or float; fractions are dropped)."""
    dt_int = int(dt_int)
    date_part, time_part = divmod(dt_int, 1000000)
    return datetime.datetime(
        date_part // 10000,
        date_part // 100 % 100,
        date_part % 100,
        time_part // 10000,
        time_part // 100 % 100,
        time_part % 100,
    )


def convert_dt_to_int(dt):
    """YYYYMMDDhhmmss of a date-time (a pandas Timestamp included)."""
    return convert_date_to_int(dt) * 1000000 + dt.hour * 10000 + dt.minute * 100 + dt.second


def convert_int_to_whole_date(dt_int):
    """The date-time of a whole YYYYMMDDhhmmss integer."""
    return convert_int_to_datetime(dt_int)
