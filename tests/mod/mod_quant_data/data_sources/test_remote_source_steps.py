"""RemoteSource's bar reads against their documented steps written out in plain Python.

The source reads every table through converted copies; here the same requests go to a plain
implementation of the steps, on random suspension series, bar tables and requests of every form a
caller or the service can hand over (datetime units, reversed and stepped views, duplicated days,
object and NaT entries, empty tables), and both must answer alike: the same array, of the same
record type, or the same kind of error.
"""

import datetime
from functools import partial

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import valtrix.nimbra.datac as xrdatac
from valtrix.nimbra.environment import Environment
from valtrix.nimbra.mod.mod_quant_data.data_sources import remote_source as rs
from valtrix.nimbra.utils.datetime_func import (
    convert_dt_to_date_str,
    convert_dt_to_int,
    convert_int_to_datetime,
)


class Steps:
    """The bar history of a data source, step by step as documented, with its own caches.

    Two points follow the source where it mends the documented steps: a tail cut keeps exactly
    `bar_count` bars (none for 0), and a minute frequency must be "<N>m" with N >= 1.
    """

    def __init__(self, source):
        self.source = source  # for the calendar only
        self.history_cache = {}
        self.minute_cache = {}

    # -- conversion
    @staticmethod
    def ndarray_from_df(df, fields):
        dtypes = df.dtypes
        if fields is None:
            fields = ["orig_time"] + list(df.columns)
        spec = [("orig_time", np.uint64)] if "orig_time" in fields else []
        spec += [(f, dtypes[f]) for f in fields if f != "orig_time"]
        arr = np.empty(len(df), dtype=spec)
        for f in fields:
            if f == "orig_time":
                arr["orig_time"] = [convert_dt_to_int(t) for t in df.index]
            else:
                arr[f] = df[f].values
        return arr

    @staticmethod
    def tail(arr, n):
        return arr[len(arr) - n :] if len(arr) > n else arr

    # -- entry
    def history_bars(self, ins, bar_count, frequency, fields, dt, skip=True, adjust="pre"):
        if frequency == "1d":
            return self.history_day_bars(ins, bar_count, fields, dt, skip, adjust)
        if frequency == "1w":
            raise NotImplementedError
        if frequency[-1] != "m" or int(frequency[:-1]) < 1:
            raise ValueError(frequency)
        return self.history_minute_bars(
            ins, bar_count, int(frequency[:-1]), fields, dt, skip, adjust
        )

    @staticmethod
    def suspension(code):
        # The series as its reader describes it: timestamps (NaT last) in ascending order.
        s = rs._is_suspended(code)
        s = pd.Series(s.values, index=pd.DatetimeIndex(s.index), name=s.name)
        return s.sort_index(kind="stable")

    # -- daily
    def history_day_bars(self, ins, bar_count, fields, dt, skip, adjust):
        skip_branch = skip and ins.type == "stock"
        if skip_branch:
            s = self.suspension(ins.market_code)
            active = s.index[(s == False).values & (s.index <= dt)]
            days = active[-(bar_count + 1) :]
            if len(days) == 0:
                return None
            days = days.normalize()
            n = len(s) - s.index.searchsorted(days[0], side="left")
            df = self.get_day_bars(ins, n, dt, adjust, skip)
        else:
            df = self.get_day_bars(ins, bar_count, dt, adjust, skip)
        if df is None:
            return None
        t = df.reset_index(level="market_code")
        t.index = pd.to_datetime(t.index.astype(str), format="%Y%m%d%H%M%S").normalize()
        result = t if not skip_branch or len(t) <= bar_count else t.loc[list(days)]
        if result is None or result.empty:
            return None
        arr = self.tail(
            self.ndarray_from_df(result, [fields] if isinstance(fields, str) else fields), bar_count
        )
        return arr if fields is None else arr[fields]

    def get_day_bars(self, ins, bar_count, dt, adjust, skip):
        key = (ins.market_code, adjust)
        try:
            r = self.history_cache[key]
            if r is None or r.empty or len(r) >= bar_count:
                return r
            end = self.source.get_previous_trading_date(convert_int_to_datetime(r.index[0][1]))
            if end <= ins.listed_date:
                return r
            h = self.fetch_day_bars(
                ins.market_code, bar_count - len(r), end, adjust, ins.type, skip
            )
            if h is None or h.empty:
                return r
            self.history_cache[key] = pd.concat([h, r])
            return self.history_cache[key]
        except KeyError:
            pass
        h = self.fetch_day_bars(ins.market_code, bar_count, dt, adjust, ins.type, skip)
        self.history_cache[key] = h
        return h

    def fetch_day_bars(self, code, bar_count, dt, adjust, variety, skip):
        dates = self.source._trading_dates
        pos = max(dates.searchsorted(pd.Timestamp(dt), side="right") - (bar_count + 1), 0)
        df = xrdatac.get_price(
            code,
            convert_dt_to_date_str(dates[pos]),
            convert_dt_to_date_str(dt),
            frequency="1d",
            adjust_type=adjust,
            expect_df=True,
            variety=variety,
            skip_suspended=skip,
        )
        if df is not None and not df.empty:
            df.reset_index(inplace=True)
            df.set_index(["market_code", "orig_time"], inplace=True)
            df.sort_index(inplace=True)
        return df

    # -- minutes
    def history_minute_bars(self, ins, bar_count, n, fields, dt, skip, adjust):
        field_list = [fields] if isinstance(fields, str) else fields
        if skip and ins.type == "stock":
            s = self.suspension(ins.market_code)
            days = list(s.index[(s == False).values & (s.index <= dt)])
        else:
            start = max(dt - datetime.timedelta(365), ins.listed_date)
            days = list(self.source.get_trading_dates(start, dt))
        n_days = bar_count * n // 240 + 1
        self.prepare_for(ins, days[-n_days:], adjust)
        need, parts = bar_count, []
        for day in reversed(days):
            bars = self.minute_bars_of_day(ins.market_code, day, adjust, ins.type)
            if bars is None:
                continue
            if n != 1:
                bars = rs.resample_bars(ins, bars, field_list, n)
            parts.append(bars if fields is None else bars[fields])
            need -= len(parts[-1])
            if need <= 0:
                break
        if not parts:
            return None
        return self.tail(np.hstack(parts[::-1]), bar_count)

    def minute_bars_of_day(self, code, day, adjust, variety):
        key = (code, day, adjust)
        if key in self.minute_cache:
            return self.minute_cache[key]
        text = convert_dt_to_date_str(day)
        df = xrdatac.get_price(
            code, text, text, frequency="1m", adjust_type=adjust, expect_df=True, variety=variety
        )
        if df is None or df.empty:
            self.minute_cache[key] = None
            return None
        df.reset_index(inplace=True)
        df.set_index(["market_code", "orig_time"], inplace=True)
        df.sort_index(inplace=True)
        df.reset_index(level="market_code", drop=True, inplace=True)
        self.minute_cache[key] = self.ndarray_from_df(df, None)
        return self.minute_cache[key]

    def prepare_for(self, ins, dates, adjust):
        code = ins.market_code
        missing = [d for d in dates if (code, d, adjust) not in self.minute_cache]
        if len(missing) < 3 or len(missing) / len(dates) < 0.2:
            return
        if len(self.source.get_trading_dates(missing[0], missing[-1])) / len(missing) > 2.0:
            return
        df = xrdatac.get_price(
            code,
            convert_dt_to_date_str(missing[0]),
            convert_dt_to_date_str(missing[-1]),
            frequency="1m",
            adjust_type=adjust,
            expect_df=True,
            variety=ins.type,
        )
        if df is None:
            return
        df = df.droplevel(0)
        when = df["trading_date"].dt if ins.type == "Future" else df.index
        for (y, m, d), group in df.groupby([when.year, when.month, when.day]):
            ts = pd.Timestamp(year=y, month=m, day=d)
            if ts in missing:
                self.minute_cache[(code, ts, adjust)] = self.ndarray_from_df(group, None)


# -- random inputs ---------------------------------------------------------------------------------

UNITS = ["s", "ms", "us", "ns"]
CALENDAR = pd.bdate_range("2023-12-01", "2024-04-12")


def reshape_index(index, unit, form):
    index = pd.DatetimeIndex(index).as_unit(unit)
    if form == "object":
        return pd.Index(list(index), dtype=object)
    return index


@st.composite
def suspension_series(draw, code):
    n = draw(st.integers(0, 60))
    start = draw(st.integers(0, len(CALENDAR) - 1))
    days = list(CALENDAR[start : start + n])
    if days and draw(st.booleans()):  # duplicated days
        days += draw(st.lists(st.sampled_from(days), max_size=3))
        days.sort()
    flags = draw(st.lists(st.booleans(), min_size=len(days), max_size=len(days)))
    unit = draw(st.sampled_from(UNITS))
    form = draw(st.sampled_from(["plain", "object", "reversed", "stepped", "nat"]))
    index = pd.DatetimeIndex(days).as_unit(unit)
    if form == "nat" and days:
        index = index.insert(draw(st.integers(0, len(days))), pd.NaT)
        flags.insert(0, draw(st.booleans()))
    s = pd.Series(np.array(flags, dtype=bool), index=index, name=code)
    if form == "object":
        s.index = pd.Index(list(s.index), dtype=object)
    elif form == "reversed":
        s = s.iloc[::-1]
    elif form == "stepped":
        s = s.iloc[:: draw(st.integers(1, 3))]
    return s


requests = st.fixed_dictionaries(
    {
        "frequency": st.sampled_from(["1d", "1d", "1m", "5m", "1w", "15m"]),
        "bar_count": st.integers(0, 700),
        "fields": st.sampled_from(
            [
                None,
                "close_price",
                "orig_time",
                ["close_price"],
                ["close_price", "orig_time"],
                ["volume", "orig_time", "open_price"],
                ["nope"],
            ]
        ),
        "skip": st.booleans(),
        "adjust": st.sampled_from(["pre", "post"]),
        "now": st.booleans(),
        "dt": st.datetimes(datetime.datetime(2024, 1, 2), datetime.datetime(2024, 4, 10)),
    }
)


def reply_forms(unit, reverse, empty):
    """get_price with its one-minute replies stamped in `unit` and, optionally, in reverse order;
    with `empty`, every reply keeps its columns and no row."""
    real = xrdatac.get_price

    def get_price(*args, **kwargs):
        df = real(*args, **kwargs)
        if df is not None and empty:
            return df.iloc[:0]
        if df is None or kwargs.get("frequency") != "1m":
            return df
        codes = df.index.get_level_values(0)
        times = pd.DatetimeIndex(df.index.get_level_values(1)).as_unit(unit)
        df.index = pd.MultiIndex.from_arrays([codes, times], names=["market_code", "orig_time"])
        return df.iloc[::-1] if reverse else df

    return get_price


def outcome(fn):
    try:
        return ("value", fn())
    except Exception as e:  # noqa: BLE001 - the kind of error is what is compared
        return ("error", type(e))


def same(ours, theirs):
    if ours[0] != theirs[0]:
        return False
    if ours[0] == "error":
        return issubclass(ours[1], theirs[1]) or issubclass(theirs[1], ours[1])
    a, b = ours[1], theirs[1]
    if a is None or b is None:
        return a is None and b is None
    return a.dtype == b.dtype and a.shape == b.shape and a.tolist() == b.tolist()


@pytest.mark.filterwarnings("ignore::FutureWarning")
@settings(max_examples=40, deadline=None, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_bar_reads_answer_as_the_documented_steps(data):
    Environment.reset()
    env = Environment()
    source = rs.RemoteSource()
    env.instruments = {i.market_code: i for i in source.get_instruments()}
    code = data.draw(st.sampled_from(["000001.SZ", "000002.SZ", "000001.SH"]))
    ins = env.instruments[code]
    series = data.draw(suspension_series(code))
    unit, reverse = data.draw(st.sampled_from(UNITS)), data.draw(st.booleans())
    empty = data.draw(st.sampled_from([False] * 5 + [True]))
    steps = Steps(source)
    saved = (rs._is_suspended, xrdatac.get_price)
    rs._is_suspended = lambda c: series
    xrdatac.get_price = reply_forms(unit, reverse, empty)
    try:
        for req in data.draw(st.lists(requests, min_size=1, max_size=3)):
            args = (req["bar_count"], req["frequency"], req["fields"], req["dt"])
            kw = {
                "skip_suspended": req["skip"],
                "adjust_type": req["adjust"],
                "include_now": req["now"],
            }
            ours = outcome(partial(source.history_bars, ins, *args, **kw))
            theirs = outcome(partial(steps.history_bars, ins, *args, req["skip"], req["adjust"]))
            assert same(ours, theirs), (req, ours, theirs)
        # The conversion itself, on a table of the same forms.
        n = data.draw(st.integers(0, 30))
        index = pd.date_range("2024-03-04 09:31", periods=n, freq="min").as_unit(unit)
        table = pd.DataFrame(
            {"close": np.arange(n, dtype=float), "volume": np.arange(n, dtype=np.int32)},
            index=reshape_index(index, unit, data.draw(st.sampled_from(["plain", "object"]))),
        )
        table = table.iloc[:: data.draw(st.sampled_from([1, -1, 2, -3]))]
        fields = data.draw(st.sampled_from([None, ["volume", "orig_time"], ["close"]]))
        ours = outcome(lambda: source._ndarray_from_df(table, fields))
        assert same(ours, outcome(lambda: Steps.ndarray_from_df(table, fields)))
    finally:
        rs._is_suspended, xrdatac.get_price = saved
        Environment.reset()
