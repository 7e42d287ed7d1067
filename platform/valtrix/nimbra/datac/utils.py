# Stand-in for the outside data package's date utilities.
import datetime

import pandas as pd


def int8_to_date(i):
    """The date of a YYYYMMDD integer."""
    i = int(i)
    return datetime.date(i // 10000, i // 100 % 100, i % 100)


def int_to_datetime(i):
    """Midnight of the day of a YYYYMMDD integer."""
    i = int(i)
    return datetime.datetime(i // 10000, i // 100 % 100, i % 100)


# pandas dropped its three-dimensional Panel; callers pick their result shapes by this flag.
is_panel_removed = not hasattr(pd, "Panel")


def to_datetime(value):
    """A pandas date-time of a YYYYMMDD integer or of anything pandas.to_datetime reads."""
    if isinstance(value, int) and not isinstance(value, bool):
        return pd.to_datetime(str(value), format="%Y%m%d")
    return pd.to_datetime(value)
