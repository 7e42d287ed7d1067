# Stand-in for the outside data-service client `zlink`: an offline service over valtrix.sample_data.
"""Offline data-service client.

Every data operation returns a ``ServiceReply`` (data, code, msg) built from the
sample data set; the table is built anew on each call, since callers change
replies in place. A request the service cannot read (an unreadable date, an
unknown margin type or field) gets data None, ``ApiRspCode.FAILURE`` and a
message; a readable request without matching rows gets an empty table with the
documented columns and the success code.
"""

import bisect
import collections
import copy
import datetime
import inspect

import numpy as np
import pandas as pd

from valtrix import sample_data
from valtrix.data.tbclient.commons import ApiRspCode

ServiceReply = collections.namedtuple("ServiceReply", ["data", "code", "msg"])

SUCCESS_MSG = "success"

from valtrix.service_fields import MARGIN_FIELDS
from valtrix.service_fields import SHARE_FIELDS as SHARE_COLUMNS

_DAY_TEXT = tuple(day.strftime("%Y%m%d") for day in sample_data.ALL_TRADING_DAYS)
_STOCK_NO = {code: no for no, code in enumerate(sample_data.STOCKS, start=1)}


class _BadRequest(Exception):
    """A request the service refuses; becomes a failure reply."""


def _parse_day(value, default, name):
    """A service date (DateStr, 8-digit text or int, date, date-time) as a date."""
    if value is None:
        return default
    if isinstance(value, bool):
        raise _BadRequest(f"invalid {name}: {value!r}")
    if isinstance(value, datetime.date):
        if value is pd.NaT:
            raise _BadRequest(f"invalid {name}: {value!r}")
        return value.date() if isinstance(value, datetime.datetime) else value
    if isinstance(value, (int, np.integer)):
        value = str(int(value))
    if isinstance(value, str):
        for fmt in ("%Y-%m-%d", "%Y%m%d", "%Y-%m-%d %H:%M:%S"):
            try:
                return datetime.datetime.strptime(value, fmt).date()
            except ValueError:
                pass
    raise _BadRequest(f"invalid {name}: {value!r}")


def _code_list(codes):
    """Codes as a list without repeats; one text is one code, nested lists are flattened."""
    if isinstance(codes, str):
        return [codes]
    flat = []
    for item in codes:
        flat.extend([item] if isinstance(item, str) else item)
    return list(dict.fromkeys(flat))


def _selected(df, fields, always=()):
    """The columns `always`, then the asked fields; refuses a field the table lacks."""
    fields = _code_list(fields)
    unknown = [f for f in fields if f not in df.columns]
    if unknown:
        raise _BadRequest(f"unknown fields: {unknown}")
    return df[list(always) + [f for f in fields if f not in always]]


def _day_positions(start_time, end_time):
    """Positions in ALL_TRADING_DAYS of the trading days of the request's range."""
    start = max(_parse_day(start_time, sample_data.FIRST_DAY, "start_time"), sample_data.FIRST_DAY)
    end = min(_parse_day(end_time, sample_data.LAST_DAY, "end_time"), sample_data.LAST_DAY)
    days = sample_data.ALL_TRADING_DAYS
    return range(bisect.bisect_left(days, start), bisect.bisect_right(days, end))


def _timestamps(days):
    return np.array(days, dtype="datetime64[D]").astype("datetime64[ns]")


def _flagged_days(codes, start_time, end_time, days_of):
    """(codes, epoch-ns values) of the flagged days of each code within the range, by code then day."""
    start = _parse_day(start_time, sample_data.FIRST_DAY, "start_time")
    end = _parse_day(end_time, sample_data.LAST_DAY, "end_time")
    rows = []
    for code in sorted(_code_list(codes)):
        for stamp in days_of(code):
            if start <= stamp.date() <= end:
                rows.append((code, stamp.value))
    return [r[0] for r in rows], np.array([r[1] for r in rows], dtype=np.int64)


def _suspended_stamps(code):
    return [pd.Timestamp(text) for text in sample_data.SUSPENDED_DAYS.get(code, ())]


def _st_stamps(code):
    stamps = []
    for first, last in sample_data.ST_PERIODS.get(code, ()):
        for pos in _day_positions(first, last):
            stamps.append(pd.Timestamp(sample_data.ALL_TRADING_DAYS[pos]))
    return stamps


class OfflineDataService:
    """Offline client of the data service, answering from ``valtrix.sample_data``.

    The package keeps one instance, ``valtrix.zlink``; modules bind it at import,
    so tests change it in place and never replace it.

    Test hook:

    - ``set_reply(op_name, reply)``: from now on the operation ``op_name`` answers
      with ``reply`` instead of the sample data. ``reply`` is either a
      ``ServiceReply``, returned with its data deep-copied on each call (so a
      caller's in-place changes do not leak into the next call), or a callable,
      called with the call's own arguments and keywords and whose return value is
      returned as it is (to count calls, raise, or return a malformed reply).
    - ``clear_replies()``: every operation answers from the sample data again.
    - ``calls``: list of ``(op_name, args, kwargs)`` of every data call made, in
      order, with the arguments as the caller passed them (not copied); set
      replies do not stop the recording. ``init`` is not a data call.
    - ``reset()``: clears the replies, the calls and the login state.

    Login state: ``logged_in_user`` (None before any login) and ``login_count``.
    The password given to ``init`` is never kept.
    """

    OPERATIONS = (
        "trade_calendar",
        "get_suspended_days",
        "st_days",
        "get_industry",
        "get_concept",
        "margin_detail",
        "get_margin_stocks",
        "get_share_daily",
        "get_stock_connect",
    )

    def __init__(self):
        self.calls = []
        self._replies = {}
        self.logged_in_user = None
        self.login_count = 0

    # -- login and codes -------------------------------------------------------

    def init(self, user, pw):
        """Log in; only the user name is remembered."""
        del pw
        self.logged_in_user = user
        self.login_count += 1

    def is_success_code(self, code):
        return ApiRspCode.is_succ(code)

    # -- test hook -------------------------------------------------------------

    def set_reply(self, op_name, reply):
        if op_name not in self.OPERATIONS:
            raise ValueError(f"unknown operation: {op_name!r}")
        if not (isinstance(reply, ServiceReply) or callable(reply)):
            raise TypeError(f"reply must be a ServiceReply or a callable, got {reply!r}")
        self._replies[op_name] = reply

    def clear_replies(self):
        self._replies.clear()

    def reset(self):
        self.clear_replies()
        self.calls.clear()
        self.logged_in_user = None
        self.login_count = 0

    def _serve(self, op_name, args, kwargs):
        build = getattr(self, "_" + op_name)
        # A call the real client could not take fails here too, set reply or not.
        inspect.signature(build).bind(*args, **kwargs)
        self.calls.append((op_name, args, kwargs))
        reply = self._replies.get(op_name)
        if isinstance(reply, ServiceReply):
            return ServiceReply(copy.deepcopy(reply.data), reply.code, reply.msg)
        if reply is not None:
            return reply(*args, **kwargs)
        try:
            data = build(*args, **kwargs)
        except _BadRequest as exc:
            return ServiceReply(None, ApiRspCode.FAILURE, str(exc))
        return ServiceReply(data, ApiRspCode.SUCCESS, SUCCESS_MSG)

    # -- data operations ------------------------------------------------------

    def trade_calendar(self, *args, **kwargs):
        return self._serve("trade_calendar", args, kwargs)

    def get_suspended_days(self, *args, **kwargs):
        return self._serve("get_suspended_days", args, kwargs)

    def st_days(self, *args, **kwargs):
        return self._serve("st_days", args, kwargs)

    def get_industry(self, *args, **kwargs):
        return self._serve("get_industry", args, kwargs)

    def get_concept(self, *args, **kwargs):
        return self._serve("get_concept", args, kwargs)

    def margin_detail(self, *args, **kwargs):
        return self._serve("margin_detail", args, kwargs)

    def get_margin_stocks(self, *args, **kwargs):
        return self._serve("get_margin_stocks", args, kwargs)

    def get_share_daily(self, *args, **kwargs):
        return self._serve("get_share_daily", args, kwargs)

    def get_stock_connect(self, *args, **kwargs):
        return self._serve("get_stock_connect", args, kwargs)

    # -- tables built from the sample data --------------------------------------

    def _trade_calendar(self, market=None, start_time=None, end_time=None):
        positions = _day_positions(start_time, end_time)
        return pd.DataFrame(
            {
                "trade_days": [_DAY_TEXT[p] for p in positions],
                "last_trade_days": [_DAY_TEXT[p - 1] for p in positions],
                "next_trade_days": [_DAY_TEXT[p + 1] for p in positions],
            },
            dtype=object,
        )

    def _get_suspended_days(self, codes, start_time=None, end_time=None):
        codes, stamps = _flagged_days(codes, start_time, end_time, _suspended_stamps)
        return pd.DataFrame({"market_code": pd.Series(codes, dtype=object), "trade_date": stamps})

    def _st_days(self, codes, start_time=None, end_time=None, fields=None):
        codes, stamps = _flagged_days(codes, start_time, end_time, _st_stamps)
        df = pd.DataFrame({"market_code": pd.Series(codes, dtype=object), "trade_days": stamps})
        return df if fields is None else _selected(df, fields)

    def _get_industry(self, industry, source=None, date=None):
        _parse_day(date, None, "date")
        members = sample_data.INDUSTRIES.get(industry, ())
        return pd.DataFrame({"code": pd.Series(members, dtype=object)})

    def _get_concept(self, concepts, date=None):
        _parse_day(date, None, "date")
        members = {}
        for name in _code_list(concepts):
            for code in sample_data.CONCEPTS.get(name, ()):
                members.setdefault(code, name)
        return pd.DataFrame(
            {
                "market_code": pd.Series(list(members), dtype=object),
                "concept": pd.Series(list(members.values()), dtype=object),
            }
        )

    def _margin_detail(self, market_code, start_time=None, end_time=None):
        eligible = set(sample_data.MARGIN_STOCKS["cash"])
        codes = sorted(c for c in _code_list(market_code) if c in eligible)
        rows = []
        # Rows come by day, then code: callers sort them themselves.
        for pos in _day_positions(start_time, end_time):
            for code in codes:
                rows.append(
                    (code, sample_data.ALL_TRADING_DAYS[pos], _margin_figures(_STOCK_NO[code], pos))
                )
        df = pd.DataFrame(
            {
                "market_code": pd.Series([r[0] for r in rows], dtype=object),
                "trade_date": _timestamps([r[1] for r in rows]),
            }
        )
        for i, field in enumerate(MARGIN_FIELDS):
            df[field] = np.array([r[2][i] for r in rows], dtype=np.float64)
        return df

    def _get_margin_stocks(self, exchange=None, margin_type="all", date=None):
        _parse_day(date, None, "date")
        if margin_type == "all":
            codes = sorted(
                set(sample_data.MARGIN_STOCKS["cash"]) | set(sample_data.MARGIN_STOCKS["stock"])
            )
        elif margin_type in sample_data.MARGIN_STOCKS:
            codes = list(sample_data.MARGIN_STOCKS[margin_type])
        else:
            raise _BadRequest(f"unknown margin_type: {margin_type!r}")
        if exchange is not None:
            exchanges = set(_code_list(exchange))
            codes = [c for c in codes if c.rsplit(".", 1)[-1] in exchanges]
        return pd.DataFrame({0: pd.Series(codes, dtype=object)})

    def _get_share_daily(self, market_code, start_time=None, end_time=None):
        codes = sorted(c for c in _code_list(market_code) if c in sample_data.SHARE_CHANGES)
        changes = {
            code: [
                (_parse_day(day, None, "day"), figures)
                for day, *figures in sample_data.SHARE_CHANGES[code]
            ]
            for code in codes
        }
        rows = []
        for pos in _day_positions(start_time, end_time):
            day = sample_data.ALL_TRADING_DAYS[pos]
            for code in codes:
                current = [figures for since, figures in changes[code] if since <= day]
                if current:
                    tot, float_a, non_tradable = current[-1]
                    rows.append((code, day, (tot, float_a, non_tradable, float_a + non_tradable)))
        df = pd.DataFrame(
            {
                "market_code": pd.Series([r[0] for r in rows], dtype=object),
                "trade_date": _timestamps([r[1] for r in rows]),
            }
        )
        for i, field in enumerate(SHARE_COLUMNS):
            df[field] = np.array([r[2][i] for r in rows], dtype=np.float64)
        return df

    def _get_stock_connect(self, codes, start_time=None, end_time=None):
        since = _parse_day(sample_data.STOCK_CONNECT_FROM, None, "day")
        codes = sorted(c for c in _code_list(codes) if c in sample_data.STOCK_CONNECT)
        rows = []
        for code in codes:
            base = sample_data.STOCK_CONNECT[code]
            for pos in _day_positions(
                max(since, _parse_day(start_time, since, "start_time")), end_time
            ):
                holding = base * (1.0 + (pos % 10) / 100.0)
                ratio = round(1.0 + _STOCK_NO[code] * 0.5 + (pos % 10) * 0.01, 4)
                rows.append((code, sample_data.ALL_TRADING_DAYS[pos], holding, ratio))
        return pd.DataFrame(
            {
                "market_code": pd.Series([r[0] for r in rows], dtype=object),
                "trade_date": _timestamps([r[1] for r in rows]),
                "shares_holding": np.array([r[2] for r in rows], dtype=np.float64),
                "holding_ratio": np.array([r[3] for r in rows], dtype=np.float64),
            }
        )


def _margin_figures(stock_no, pos):
    """The eight margin fields of one stock on one day (synthetic, in MARGIN_FIELDS order)."""
    borrow_money = stock_no * 1.0e9 + pos * 1.0e5
    lending_money = stock_no * 1.0e7 + pos * 1.0e3
    return (
        borrow_money,
        stock_no * 1.0e7 + (pos % 7) * 1.0e5,
        stock_no * 0.9e7 + (pos % 5) * 1.0e5,
        lending_money,
        stock_no * 1.0e5 + (pos % 3) * 1.0e4,
        stock_no * 0.8e5 + (pos % 4) * 1.0e4,
        stock_no * 1.0e6 + pos * 10.0,
        borrow_money + lending_money,
    )


def register_operations(mixin):
    """Add an area's operations to the service.

    ``mixin`` is a class with an ``OPERATIONS`` tuple and one builder ``_<op>`` per
    operation (returning the table, or raising ``_BadRequest``); each operation
    becomes a public method served through ``_serve`` like the ones above. Areas
    keep their operations in files of their own (``valtrix/offline_<area>.py``)
    and call this at import; ``valtrix/__init__.py`` imports them.
    """
    for op_name in mixin.OPERATIONS:
        if op_name in OfflineDataService.OPERATIONS:
            raise ValueError(f"operation registered twice: {op_name!r}")
        setattr(OfflineDataService, "_" + op_name, getattr(mixin, "_" + op_name))

        def serve(self, *args, _op_name=op_name, **kwargs):
            return self._serve(_op_name, args, kwargs)

        serve.__name__ = serve.__qualname__ = op_name
        setattr(OfflineDataService, op_name, serve)
    OfflineDataService.OPERATIONS += tuple(mixin.OPERATIONS)


zlink = OfflineDataService()
