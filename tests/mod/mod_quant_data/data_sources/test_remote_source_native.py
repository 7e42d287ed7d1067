"""RemoteSource where its objects stand in for Python's: optional attribute reads."""

import datetime

import logbook
import numpy as np
import pandas as pd
import pytest

import valtrix.nimbra.datac as xrdatac
from valtrix.nimbra.mod.mod_quant_data.data_sources import remote_source as rs

DT = datetime.datetime(2024, 3, 8, 15, 0)

# -- optional attribute reads: only AttributeError means "absent" ----------------------------------------


class Raising:
    """A property that raises the given exception type."""

    def __init__(self, error):
        self.error = error

    def __get__(self, obj, owner=None):
        if obj is None:
            return self
        raise self.error("from the property")


def stamp(error):
    """A date-time whose nanosecond read raises `error`."""
    cls = type("Odd", (datetime.datetime,), {"nanosecond": Raising(error)})
    return cls(DT.year, DT.month, DT.day, DT.hour, DT.minute)


class OddIndex:
    """A time index of one entry whose dtype read raises."""

    def __init__(self, error):
        self.stamps = [pd.Timestamp("2024-03-08 09:31")]
        self.error = error

    @property
    def dtype(self):
        raise self.error("from the property")

    def __iter__(self):
        return iter(self.stamps)

    def __len__(self):
        return 1


class OddTable:
    """A table of one close price whose index is OddIndex."""

    def __init__(self, error):
        self.index = OddIndex(error)
        self.columns = ["close_price"]

    def __getitem__(self, name):
        return pd.Series([10.5], name=name)

    def __len__(self):
        return 1


def read_nanosecond(source, ins, error):
    return source.history_bars(ins["000001.SZ"], 3, "1d", "close_price", stamp(error))


def read_index_dtype(source, ins, error):
    return rs.RemoteSource._ndarray_from_df(OddTable(error), None)


def read_share_transformation(source, ins, error):
    return source.get_share_transformation("601318.SH")


def expected_read(name, source, ins):
    if name == "nanosecond":
        return source.history_bars(ins["000001.SZ"], 3, "1d", "close_price", DT).tolist()
    if name == "index dtype":
        table = pd.DataFrame({"close_price": [10.5]}, index=pd.DatetimeIndex(OddIndex(None).stamps))
        return rs.RemoteSource._ndarray_from_df(table, None).tolist()
    return None


READS = {
    "nanosecond": read_nanosecond,
    "index dtype": read_index_dtype,
    "share transformation": read_share_transformation,
}


@pytest.fixture
def failing_lookup(monkeypatch):
    """Make the data package's lookup of get_share_transformation raise `error`."""

    def install(error):
        monkeypatch.delattr(xrdatac, "get_share_transformation", raising=False)
        real = xrdatac.__getattr__

        def lookup(name):
            if name == "get_share_transformation":
                raise error("from the lookup")
            return real(name)

        monkeypatch.setattr(xrdatac, "__getattr__", lookup)

    return install


@pytest.mark.parametrize("error", [KeyError, KeyboardInterrupt, RuntimeError])
@pytest.mark.parametrize("read", list(READS))
def test_an_optional_read_passes_on_every_error_but_attribute_error(
    source, ins, failing_lookup, read, error
):
    failing_lookup(error)
    with pytest.raises(error):
        READS[read](source, ins, error)


@pytest.mark.parametrize("read", list(READS))
def test_an_optional_read_takes_attribute_error_as_absent(source, ins, failing_lookup, read):
    expected = expected_read(read, source, ins)
    failing_lookup(AttributeError)
    with logbook.TestHandler(level=logbook.DEBUG) as handler:
        got = READS[read](source, ins, AttributeError)
    got = got if got is None else np.asarray(got).tolist()
    assert got == expected
    if read == "share transformation":
        assert [r.message for r in handler.records] == [
            "xrdatac no api get_share_transformation for get 601318.SH"
        ]


@pytest.mark.parametrize(
    ("error", "logged"), [(AttributeError, True), (KeyError, False), (KeyboardInterrupt, False)]
)
def test_get_share_transformation_call_errors(source, monkeypatch, error, logged):
    # The call itself is guarded as the lookup is: only its AttributeError means "no such API".
    def fetch(code):
        raise error(code)

    monkeypatch.setattr(xrdatac, "get_share_transformation", fetch, raising=False)
    with logbook.TestHandler(level=logbook.DEBUG) as handler:
        if logged:
            assert source.get_share_transformation("601318.SH") is None
        else:
            with pytest.raises(error):
                source.get_share_transformation("601318.SH")
    assert len(handler.records) == int(logged)
