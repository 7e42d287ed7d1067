# Stand-in for the outside engine's trading-dates mixin of data sources.
"""Calendar queries answered from the calendars a data source installs."""

import pandas as pd

from valtrix.nimbra.const import TRADING_CALENDAR_TYPE


def _timestamp(value):
    return pd.Timestamp(value).normalize()


class TradingDatesMixin:
    def __init__(self, trading_calendars):
        self.trading_calendars = trading_calendars

    def _calendar(self, trading_calendar_type=None):
        if trading_calendar_type is None:
            trading_calendar_type = TRADING_CALENDAR_TYPE.EXCHANGE
        return self.trading_calendars[trading_calendar_type]

    def get_trading_dates(self, start_date, end_date, trading_calendar_type=None):
        """Trading dates from start_date to end_date, both included, as an index of timestamps."""
        calendar = self._calendar(trading_calendar_type)
        left = calendar.searchsorted(_timestamp(start_date), side="left")
        right = calendar.searchsorted(_timestamp(end_date), side="right")
        return calendar[left:right]

    def get_previous_trading_date(self, date, n=1, trading_calendar_type=None):
        """The n-th trading date before `date`, as a timestamp."""
        calendar = self._calendar(trading_calendar_type)
        pos = calendar.searchsorted(_timestamp(date), side="left")
        return calendar[max(pos - n, 0)]

    def get_next_trading_date(self, date, n=1, trading_calendar_type=None):
        """The n-th trading date after `date`, as a timestamp."""
        calendar = self._calendar(trading_calendar_type)
        pos = calendar.searchsorted(_timestamp(date), side="right")
        return calendar[min(pos + n - 1, len(calendar) - 1)]

    def is_trading_date(self, date, trading_calendar_type=None):
        calendar = self._calendar(trading_calendar_type)
        pos = calendar.searchsorted(_timestamp(date))
        return pos < len(calendar) and calendar[pos] == _timestamp(date)
