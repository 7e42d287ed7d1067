"""The data package's validators and decorators, as the data modules call them."""

import datetime
import inspect
import warnings

import numpy as np
import pandas as pd
import pytest

from valtrix.nimbra import datac
from valtrix.nimbra.datac import decorators, validators


@pytest.fixture
def today(monkeypatch):
    monkeypatch.setattr(validators, "_today", lambda: datetime.date(2024, 3, 15))


@pytest.mark.parametrize(
    ("value", "text"),
    [
        ("2024-01-02", "2024-01-02"),
        ("20240102", "2024-01-02"),
        (20240102, "2024-01-02"),
        (np.int64(20240102), "2024-01-02"),
        (datetime.date(2024, 1, 2), "2024-01-02"),
        (datetime.datetime(2024, 1, 2, 23, 59), "2024-01-02"),
        (pd.Timestamp("2024-01-02 09:30"), "2024-01-02"),
    ],
)
def test_ensure_date_str_and_int(value, text):
    assert validators.ensure_date_str(value) == text
    assert validators.ensure_date_int(value) == int(text.replace("-", ""))


@pytest.mark.parametrize(
    "value",
    [
        None,
        True,
        2024010,
        202401021,
        1.5,
        "2024/01/02",
        "2024-13-01",
        "2024-1-2",
        " 20240102",
        "",
        pd.NaT,
        [20240102],
    ],
)
def test_ensure_date_str_refuses(value):
    with pytest.raises(ValueError) as info:
        validators.ensure_date_str(value)
    assert repr(value) in str(info.value)


@pytest.mark.parametrize(
    ("start", "end", "args", "expected"),
    [
        ("2024-01-02", "2024-02-01", (), (20240102, 20240201)),
        (None, "2024-02-01", (), (20240117, 20240201)),
        (None, None, (), (20240229, 20240315)),
        ("2024-03-01", None, (), (20240301, 20240315)),
        (None, 20240201, (datetime.timedelta(days=1),), (20240131, 20240201)),
        ("2024-02-01", "2024-02-01", (), (20240201, 20240201)),
    ],
)
def test_ensure_date_range(today, start, end, args, expected):
    assert validators.ensure_date_range(start, end, *args) == expected


def test_ensure_date_range_refuses_reversed_and_bad_dates(today):
    with pytest.raises(ValueError):
        validators.ensure_date_range("2024-02-02", "2024-02-01")
    with pytest.raises(ValueError):
        validators.ensure_date_range("2024-04-01", None)
    with pytest.raises(ValueError):
        validators.ensure_date_range("soon", None)


def test_ensure_date_or_today_int(today):
    assert validators.ensure_date_or_today_int(None) == 20240315
    assert validators.ensure_date_or_today_int("2023-12-29") == 20231229


@pytest.mark.parametrize(
    ("value", "expected"),
    [("a", ["a"]), (["a", "b"], ["a", "b"]), (("a",), ["a"]), ([], [])],
)
def test_ensure_list_of_string(value, expected):
    assert validators.ensure_list_of_string(value, "fields") == expected


@pytest.mark.parametrize("value", [None, 1, ["a", 1], {"a"}])
def test_ensure_list_of_string_refuses(value):
    with pytest.raises(TypeError, match="fields"):
        validators.ensure_list_of_string(value, "fields")


def test_string_checks():
    assert validators.ensure_string("sh", "exchange") == "sh"
    with pytest.raises(TypeError, match="exchange"):
        validators.ensure_string(1, "exchange")
    assert validators.ensure_string_in("all", ["all", "cash"], "margin_type") == "all"
    with pytest.raises(ValueError, match="margin_type"):
        validators.ensure_string_in("ALL", ["all", "cash"], "margin_type")


def test_check_items_in_container():
    assert validators.check_items_in_container(["SH", "SZ"], ["SH", "SZ", "BJ"], "exchange") is None
    assert validators.check_items_in_container("SH", ["SH", "SZ", "BJ"], "exchange") is None
    with pytest.raises(ValueError, match="exchange.*'HK'"):
        validators.check_items_in_container("HK", ["SH", "SZ", "BJ"], "exchange")
    with pytest.raises(ValueError, match="fields.*'x'"):
        validators.check_items_in_container(["a", "x"], ("a", "b"), "fields")


def test_ensure_order_and_no_panel():
    assert validators.ensure_order(["c", "a"], ("a", "b", "c")) == ["a", "c"]
    with pytest.raises(ValueError):
        validators.raise_for_no_panel()


def test_quarters():
    assert validators.quarter_string_to_date("2020q1") == datetime.date(2020, 3, 31)
    assert validators.quarter_string_to_date("2020q3") == datetime.date(2020, 9, 30)
    with pytest.raises(ValueError):
        validators.check_quarter("2020q5")


# -- decorators -------------------------------------------------------------------


def test_export_as_api_publishes_the_same_function():
    def platform_probe_function(a, b=2):
        return a + b

    try:
        assert decorators.export_as_api(platform_probe_function) is platform_probe_function
        assert datac.platform_probe_function is platform_probe_function
    finally:
        del datac.platform_probe_function


def _dates(start_date, end_date, market="cn"):
    return (start_date, end_date, market)


_dates.http_converter = "converter"


def test_compatible_with_parm_keeps_signature_and_attributes():
    wrapped = decorators.compatible_with_parm(name="country", value="cn", replace="market")(_dates)
    assert str(inspect.signature(wrapped)) == "(start_date, end_date, market='cn')"
    assert wrapped.http_converter == "converter"
    assert wrapped.__name__ == "_dates"


@pytest.mark.parametrize(
    ("args", "kwargs", "result", "warned"),
    [
        ((1, 2), {}, (1, 2, "cn"), False),
        ((1, 2), {"market": "hk"}, (1, 2, "hk"), False),
        ((1, 2), {"country": "hk"}, (1, 2, "hk"), True),
        ((1, 2), {"country": "hk", "market": "us"}, (1, 2, "us"), True),
        ((1, 2, "us"), {"country": "hk"}, (1, 2, "us"), True),
    ],
)
def test_compatible_with_parm_accepts_retired_keyword(args, kwargs, result, warned):
    wrapped = decorators.compatible_with_parm(name="country", value="cn", replace="market")(_dates)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert wrapped(*args, **kwargs) == result
    assert [w.category for w in caught] == ([DeprecationWarning] if warned else [])
    if warned:
        assert caught[0].filename == __file__
