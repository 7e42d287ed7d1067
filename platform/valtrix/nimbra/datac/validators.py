# Stand-in for the outside data package's argument validators.
"""Argument validators of the data functions.

Every refusal names the offending value: TypeError for a value of the wrong
type (ensure_string, ensure_string_in, ensure_list_of_string), ValueError for
everything else, dates of any type included.
Dates are accepted as date, date-time (pandas Timestamp included), an 8-digit
integer, or a "YYYYMMDD" or "YYYY-MM-DD" text.
"""

import datetime
import re

import numpy as np
import pandas as pd


def _today():
    return datetime.date.today()


_DATE_TEXTS = (
    (re.compile(r"\d{8}", re.ASCII), "%Y%m%d"),
    (re.compile(r"\d{4}-\d{2}-\d{2}", re.ASCII), "%Y-%m-%d"),
)


def _to_date(value):
    if isinstance(value, datetime.date) and value is not pd.NaT:
        return value.date() if isinstance(value, datetime.datetime) else value
    text = value
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        text = str(int(value))
    if isinstance(text, str):
        for pattern, fmt in _DATE_TEXTS:
            if pattern.fullmatch(text):
                try:
                    return datetime.datetime.strptime(text, fmt).date()
                except ValueError:
                    break
    raise ValueError(f"expect a date, got {value!r}")


def ensure_date_str(date):
    """The "YYYY-MM-DD" text of a date."""
    return _to_date(date).strftime("%Y-%m-%d")


def ensure_date_int(date):
    """The YYYYMMDD integer of a date."""
    day = _to_date(date)
    return day.year * 10000 + day.month * 100 + day.day


def ensure_date_or_today_int(date):
    """The YYYYMMDD integer of a date, of today's date for None."""
    if date is None:
        return ensure_date_int(_today())
    return ensure_date_int(date)


def ensure_date_range(start_date, end_date, delta=datetime.timedelta(days=15)):
    """(start, end) as YYYYMMDD integers: a missing end is today, a missing start is end - delta."""
    end = _today() if end_date is None else _to_date(end_date)
    start = end - delta if start_date is None else _to_date(start_date)
    if start > end:
        raise ValueError(f"start date {start_date!r} is after end date {end_date!r}")
    return ensure_date_int(start), ensure_date_int(end)


def ensure_string(value, name=""):
    if not isinstance(value, str):
        raise TypeError(f"{name}: expect a string, got {value!r}")
    return value


def ensure_string_in(value, valid, name=""):
    ensure_string(value, name)
    if value not in valid:
        raise ValueError(f"{name}: expect one of {list(valid)}, got {value!r}")
    return value


def ensure_list_of_string(value, name=""):
    """A list of texts; one text becomes a one-element list."""
    if isinstance(value, str):
        return [value]
    if isinstance(value, (list, tuple)) and all(isinstance(v, str) for v in value):
        return list(value)
    raise TypeError(f"{name}: expect a string or a list of strings, got {value!r}")


def check_items_in_container(items, container, name):
    """Refuse any item that is not in ``container``; one text is one item."""
    if isinstance(items, str):
        items = [items]
    for item in items:
        if item not in container:
            raise ValueError(f"{name}: invalid value {item!r}, choose any in {list(container)}")


def ensure_order(items, reference):
    """The items in the order of ``reference``; items it lacks go last, in their own order."""
    rank = {v: i for i, v in enumerate(reference)}
    return sorted(items, key=lambda v: rank.get(v, len(rank)))


def raise_for_no_panel():
    raise ValueError(
        "pandas has no Panel any more: several codes and several fields need expect_df=True"
    )


_QUARTER = re.compile(r"^(\d{4})q([1-4])$")


def check_quarter(quarter, name="quarter"):
    """A quarter text such as "2020q1"."""
    if not isinstance(quarter, str) or not _QUARTER.match(quarter):
        raise ValueError(f"{name}: expect a quarter such as '2020q1', got {quarter!r}")
    return quarter


def quarter_string_to_date(quarter):
    """The last day of a quarter given as "2020q1"."""
    year, q = _QUARTER.match(check_quarter(quarter)).groups()
    month = int(q) * 3
    return datetime.date(int(year), month, 31 if month in (3, 12) else 30)
