import datetime
import types

import pandas as pd
import pytest

import valtrix.nimbra.datac as xrdatac
from valtrix.nimbra.environment import Environment
from valtrix.nimbra.mod.mod_quant_data.data_sources import remote_source as rs


@pytest.fixture(autouse=True)
def fresh_caches():
    """Module caches and the engine environment start empty in every test."""
    rs._is_suspended.cache_clear()
    rs._get_tick_size.cache_clear()
    rs.RemoteSource._get_future_info.cache_clear()
    Environment.reset()
    yield
    rs._is_suspended.cache_clear()
    rs._get_tick_size.cache_clear()
    rs.RemoteSource._get_future_info.cache_clear()
    Environment.reset()


@pytest.fixture
def env():
    return Environment()


@pytest.fixture
def source(env):
    src = rs.RemoteSource()
    env.instruments = {i.market_code: i for i in src.get_instruments()}
    return src


@pytest.fixture
def ins(source):
    return {i.market_code: i for i in source.get_instruments()}


class PriceSpy:
    """Records every get_price call and answers with the real function (or `answer`)."""

    def __init__(self, answer=None):
        self.real = xrdatac.get_price
        self.calls = []
        self.answer = answer

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.answer is not None:
            return self.answer(*args, **kwargs)
        return self.real(*args, **kwargs)

    def windows(self):
        return [(args[1], args[2]) for args, _ in self.calls]


@pytest.fixture
def price_spy(monkeypatch):
    spy = PriceSpy()
    monkeypatch.setattr(xrdatac, "get_price", spy)
    return spy


def fake_datetime(today, now=None):
    """A stand-in for the datetime module with a fixed today (and now)."""
    now = now or datetime.datetime.combine(today, datetime.time(12, 0))

    class FakeDate(datetime.date):
        @classmethod
        def today(cls):
            return cls(today.year, today.month, today.day)

    class FakeDateTime(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return now

    return types.SimpleNamespace(date=FakeDate, datetime=FakeDateTime, timedelta=datetime.timedelta)


def ts(text):
    return pd.Timestamp(text)
