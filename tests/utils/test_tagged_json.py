import datetime as dt
import inspect

import pandas as pd
import pytest
import simplejson
from hypothesis import given, settings
from hypothesis import strategies as st

from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra import const
from valtrix.nimbra.utils import tagged_json as tj

MODULE = "valtrix.nimbra.utils.tagged_json"


def test_module_body():
    assert tj.json is simplejson
    assert tj.datetime is dt
    assert tj.const is const
    public = [k for k in vars(tj) if not k.startswith("__")]
    assert public == [
        "json",
        "datetime",
        "const",
        "convert_dict_to_json",
        "convert_json_to_dict",
        "custom_encode",
        "custom_decode",
    ]
    for name, param in [
        ("convert_dict_to_json", "dict_obj"),
        ("convert_json_to_dict", "json_str"),
        ("custom_encode", "obj"),
        ("custom_decode", "obj"),
    ]:
        params = inspect.signature(getattr(tj, name)).parameters
        assert list(params) == [param]
        assert params[param].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert params[param].default is inspect.Parameter.empty
        assert getattr(tj, name).__module__ == MODULE


def test_hooks_take_their_argument_by_keyword():
    assert tj.custom_encode(obj=dt.date(2024, 1, 2)) == {"__date__": True, "as_str": "20240102"}
    assert tj.custom_decode(obj={"__date__": True, "as_str": "20240102"}) == dt.date(2024, 1, 2)


@pytest.mark.parametrize(
    "value, text",
    [
        ({"d": dt.date(2024, 1, 2)}, '{"d": {"__date__": true, "as_str": "20240102"}}'),
        (
            {"t": dt.datetime(2024, 1, 2, 9, 30)},
            '{"t": {"__datetime__": true, "as_str": "20240102T09:30:00.000000"}}',
        ),
        (
            {"t": dt.datetime(1999, 12, 31, 23, 59, 59, 7)},
            '{"t": {"__datetime__": true, "as_str": "19991231T23:59:59.000007"}}',
        ),
        (
            {"e": const.SIDE.BUY},
            '{"e": {"__enum__": true, "as_str": "SIDE.BUY"}}',
        ),
        (
            {"a": [1, {"b": [dt.date(2024, 2, 29)]}], "n": None, "s": "x"},
            '{"a": [1, {"b": [{"__date__": true, "as_str": "20240229"}]}], "n": null, "s": "x"}',
        ),
    ],
)
def test_exact_json_text_and_back(value, text):
    assert tj.convert_dict_to_json(value) == text
    assert tj.convert_dict_to_json(dict_obj=value) == text
    back = tj.convert_json_to_dict(text)
    assert back == value
    assert tj.convert_json_to_dict(json_str=text) == value


def test_decoded_types_are_exact():
    back = tj.convert_json_to_dict(
        tj.convert_dict_to_json({"d": dt.date(2024, 1, 2), "t": dt.datetime(2024, 1, 2, 9, 30)})
    )
    assert type(back["d"]) is dt.date
    assert type(back["t"]) is dt.datetime


def test_timezone_is_dropped():
    aware = dt.datetime(2024, 1, 2, 9, 30, tzinfo=dt.timezone(dt.timedelta(hours=8)))
    text = tj.convert_dict_to_json({"t": aware})
    assert text == '{"t": {"__datetime__": true, "as_str": "20240102T09:30:00.000000"}}'
    back = tj.convert_json_to_dict(text)["t"]
    assert back == dt.datetime(2024, 1, 2, 9, 30)
    assert back.tzinfo is None


def test_nested_lists_and_maps_both_ways():
    value = {
        "outer": [
            {"inner": {"when": dt.datetime(2024, 1, 2, 9, 30, 0, 500)}},
            [dt.date(2023, 12, 31), [const.ORDER_STATUS.FILLED]],
        ]
    }
    text = tj.convert_dict_to_json(value)
    assert simplejson.loads(text) == {
        "outer": [
            {"inner": {"when": {"__datetime__": True, "as_str": "20240102T09:30:00.000500"}}},
            [
                {"__date__": True, "as_str": "20231231"},
                [{"__enum__": True, "as_str": "ORDER_STATUS.FILLED"}],
            ],
        ]
    }
    assert tj.convert_json_to_dict(text) == value


@pytest.mark.parametrize(
    "obj, expected",
    [
        (
            dt.datetime(2024, 1, 2, 9, 30),
            {"__datetime__": True, "as_str": "20240102T09:30:00.000000"},
        ),
        (dt.date(2024, 1, 2), {"__date__": True, "as_str": "20240102"}),
        (const.EVENT.BAR, {"__enum__": True, "as_str": "EVENT.BAR"}),
        # Subclasses go through their own strftime.
        (
            pd.Timestamp("2024-01-02 09:30:00.25"),
            {"__datetime__": True, "as_str": "20240102T09:30:00.250000"},
        ),
        # Years below 1000 are zero-padded to four digits, whatever the C library does.
        (dt.date(999, 1, 2), {"__date__": True, "as_str": "09990102"}),
        (dt.date(1, 1, 1), {"__date__": True, "as_str": "00010101"}),
        (
            dt.datetime(5, 1, 2, 3, 4, 5, 6),
            {"__datetime__": True, "as_str": "00050102T03:04:05.000006"},
        ),
    ],
)
def test_custom_encode(obj, expected):
    out = tj.custom_encode(obj)
    assert out == expected
    assert list(out) == list(expected)  # tag key first, then "as_str"


def test_encode_uses_subclass_strftime():
    class Stamp(dt.datetime):
        def strftime(self, fmt):
            return "own:" + fmt

    class Day(dt.date):
        def strftime(self, fmt):
            return "own:" + fmt

    assert tj.custom_encode(Stamp(2024, 1, 2))["as_str"] == "own:%Y%m%dT%H:%M:%S.%f"
    assert tj.custom_encode(Day(2024, 1, 2)) == {"__date__": True, "as_str": "own:%Y%m%d"}


@pytest.mark.parametrize(
    "obj, message",
    [
        ({1, 2}, "Unserializable object {1, 2} of type <class 'set'>"),
        (object, "Unserializable object <class 'object'> of type <class 'type'>"),
        (dt.time(9, 30), "Unserializable object 09:30:00 of type <class 'datetime.time'>"),
    ],
)
def test_unserializable(obj, message):
    with pytest.raises(TypeError) as info:
        tj.custom_encode(obj)
    assert info.value.args == (message,)
    with pytest.raises(TypeError) as info:
        tj.convert_dict_to_json({"x": obj})
    assert info.value.args == (message,)


def test_isinstance_tests_read_globals_at_call_time(monkeypatch):
    class FakeDateTimeModule:
        class datetime:
            pass

        class date:
            pass

    monkeypatch.setattr(tj, "datetime", FakeDateTimeModule)
    with pytest.raises(TypeError, match="Unserializable object 2024-01-02 of type"):
        tj.custom_encode(dt.date(2024, 1, 2))


@pytest.mark.parametrize(
    "obj, expected",
    [
        (
            {"__datetime__": True, "as_str": "20240102T09:30:00.000000"},
            dt.datetime(2024, 1, 2, 9, 30),
        ),
        ({"__date__": True, "as_str": "20240102"}, dt.date(2024, 1, 2)),
        ({"__enum__": True, "as_str": "SIDE.SELL"}, const.SIDE.SELL),
        # Only the presence of the tag counts, and other keys are dropped.
        ({"__date__": False, "as_str": "20240102", "extra": 1}, dt.date(2024, 1, 2)),
        (
            {"__date__": None, "__datetime__": 0, "as_str": "20240102T00:00:00.000001"},
            dt.datetime(2024, 1, 2, 0, 0, 0, 1),
        ),
        # Texts off the canonical form still go through strptime.
        (
            {"__datetime__": 1, "as_str": "2024112T1:2:3.5"},
            dt.datetime(2024, 11, 2, 1, 2, 3, 500000),
        ),
        ({"__datetime__": 1, "as_str": "20240102t09:30:00.000000"}, dt.datetime(2024, 1, 2, 9, 30)),
        ({"__date__": 1, "as_str": "00010101"}, dt.date(1, 1, 1)),
        ({"__date__": 1, "as_str": "09991231"}, dt.date(999, 12, 31)),
        ({"__date__": 1, "as_str": "20240229"}, dt.date(2024, 2, 29)),
        ({"__date__": 1, "as_str": "２０２４0102"}, dt.date(2024, 1, 2)),
    ],
)
def test_custom_decode(obj, expected):
    out = tj.custom_decode(obj)
    assert out == expected
    assert type(out) is type(expected)


@pytest.mark.parametrize(
    "name, call",
    [
        ("datetime", lambda: tj.custom_encode(dt.date(2024, 1, 2))),
        ("const", lambda: tj.custom_encode(object())),
        ("datetime", lambda: tj.custom_decode({"__date__": True, "as_str": "20240102"})),
        ("const", lambda: tj.custom_decode({"__enum__": True, "as_str": "SIDE.BUY"})),
        ("json", lambda: tj.convert_dict_to_json({})),
    ],
)
def test_missing_module_global_is_a_name_error(monkeypatch, name, call):
    monkeypatch.delattr(tj, name)
    with pytest.raises(NameError) as info:
        call()
    assert info.value.args == (f"name '{name}' is not defined",)


def test_both_tags_give_datetime():
    text = '{"x": {"__date__": true, "__datetime__": true, "as_str": "20240102T09:30:00.000000"}}'
    assert tj.convert_json_to_dict(text) == {"x": dt.datetime(2024, 1, 2, 9, 30)}


def test_untagged_object_is_returned_itself():
    obj = {"as_str": "20240102", "date": True}
    assert tj.custom_decode(obj) is obj
    assert tj.convert_json_to_dict('{"a": {"b": 1}, "c": []}') == {"a": {"b": 1}, "c": []}


@pytest.mark.parametrize(
    "text",
    [
        "20240230",
        "20241301",
        "2024-01-02",
        "2024010",
        "20240102x",
        "00000101",
        "",
    ],
)
def test_malformed_date_text(text):
    with pytest.raises(ValueError) as ours:
        tj.custom_decode({"__date__": True, "as_str": text})
    with pytest.raises(ValueError) as python:
        dt.datetime.strptime(text, "%Y%m%d")
    assert ours.value.args == python.value.args


@pytest.mark.parametrize(
    "text",
    [
        "20240102T24:00:00.000000",
        "20240102T09:60:00.000000",
        "20240102T09:30:61.000000",
        "20240102T09:30:00.0000001",
        "20240102 09:30:00.000000",
        "20240102T09:30:00",
        "2024-01-02T09:30:00.000000",
    ],
)
def test_malformed_datetime_text(text):
    with pytest.raises(ValueError) as ours:
        tj.convert_json_to_dict(f'{{"__datetime__": true, "as_str": "{text}"}}')
    with pytest.raises(ValueError) as python:
        dt.datetime.strptime(text, "%Y%m%dT%H:%M:%S.%f")
    assert ours.value.args == python.value.args


@pytest.mark.parametrize(
    "obj, message",
    [
        ({"__date__": 1, "as_str": "20240230"}, "day is out of range for month"),
        (
            {"__date__": 1, "as_str": "2024-01-02"},
            "time data '2024-01-02' does not match format '%Y%m%d'",
        ),
        ({"__date__": 1, "as_str": "20240102x"}, "unconverted data remains: x"),
        (
            {"__datetime__": 1, "as_str": "20240102T09:30:00"},
            "time data '20240102T09:30:00' does not match format '%Y%m%dT%H:%M:%S.%f'",
        ),
    ],
)
def test_malformed_text_messages(obj, message):
    with pytest.raises(ValueError) as info:
        tj.custom_decode(obj)
    assert info.value.args == (message,)


@pytest.mark.parametrize("tag", ["__datetime__", "__date__", "__enum__"])
def test_missing_as_str(tag):
    with pytest.raises(KeyError) as info:
        tj.convert_json_to_dict(f'{{"{tag}": true}}')
    assert info.value.args == ("as_str",)


def test_non_text_as_str():
    with pytest.raises(TypeError, match="strptime\\(\\) argument 1 must be str, not int"):
        tj.custom_decode({"__date__": True, "as_str": 20240102})
    with pytest.raises(AttributeError, match="'int' object has no attribute 'split'"):
        tj.custom_decode({"__enum__": True, "as_str": 1})


def test_malformed_json():
    with pytest.raises(simplejson.JSONDecodeError):
        tj.convert_json_to_dict('{"a": ')


def test_enum_round_trip():
    value = {"events": [const.EVENT.BAR, const.EVENT.TICK], "side": const.SIDE.CONVERT_STOCK}
    text = tj.convert_dict_to_json(value)
    assert '{"__enum__": true, "as_str": "SIDE.CONVERT_STOCK"}' in text
    back = tj.convert_json_to_dict(text)
    assert back == value
    assert back["side"] is const.SIDE.CONVERT_STOCK


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("SIDE", ValueError, "not enough values to unpack (expected 2, got 1)"),
        ("valtrix.nimbra.const.SIDE.BUY", ValueError, "too many values to unpack (expected 2)"),
        # Anything but an enumeration of the constants module and one of its members is refused,
        # whether the name is missing or names some other attribute.
        ("NOPE.BUY", ValueError, "'NOPE' is not an enumeration of the constants module"),
        ("SIDE.NOPE", ValueError, "'NOPE' is not a member of SIDE"),
        ("os.environ", ValueError, "'os' is not an enumeration of the constants module"),
        ("SIDE.", ValueError, "'' is not a member of SIDE"),
        (".BUY", ValueError, "'' is not an enumeration of the constants module"),
        ("side.BUY", ValueError, "'side' is not an enumeration of the constants module"),
        ("SIDE.buy", ValueError, "'buy' is not a member of SIDE"),
        ("CustomEnum.__class__", ValueError, "'__class__' is not a member of CustomEnum"),
        ("SIDE.__init__", ValueError, "'__init__' is not a member of SIDE"),
        ("SIDE.mro", ValueError, "'mro' is not a member of SIDE"),
        ("SIDE.__members__", ValueError, "'__members__' is not a member of SIDE"),
        ("Enum.name", ValueError, "'Enum' is not an enumeration of the constants module"),
        (
            "__builtins__.eval",
            ValueError,
            "'__builtins__' is not an enumeration of the constants module",
        ),
        ("__class__.mro", ValueError, "'__class__' is not an enumeration of the constants module"),
        ("__dict__.keys", ValueError, "'__dict__' is not an enumeration of the constants module"),
    ],
)
def test_enum_names_from_text(text, error, message):
    with pytest.raises(error) as info:
        tj.custom_decode({"__enum__": True, "as_str": text})
    assert type(info.value) is error
    assert str(info.value) == message


def test_enum_refuses_foreign_objects_in_the_module(monkeypatch):
    import os
    from enum import Enum

    class Plain(Enum):
        A = 1

    monkeypatch.setattr(const, "os", os, raising=False)
    monkeypatch.setattr(const, "Plain", Plain, raising=False)
    with pytest.raises(ValueError, match="'os' is not an enumeration"):
        tj.custom_decode({"__enum__": True, "as_str": "os.environ"})
    with pytest.raises(ValueError, match="'Plain' is not an enumeration"):
        tj.custom_decode({"__enum__": True, "as_str": "Plain.A"})


def test_enum_accepts_alias_members(monkeypatch):
    class Extra(const.CustomEnum):
        ONE = 1
        UNO = 1

    monkeypatch.setattr(const, "Extra", Extra, raising=False)
    assert tj.custom_decode({"__enum__": True, "as_str": "Extra.UNO"}) is Extra.ONE


def test_enum_members_whatever_stands_in_the_class_namespace(monkeypatch):
    class Extra(const.CustomEnum):
        ONE = 1
        UNO = 1  # an alias
        name = 2  # a member whose name a base class's property takes
        value = 3

    # A member stored on the class under another name after the class was made is no member.
    type.__setattr__(Extra, "OTHER", Extra.ONE)
    monkeypatch.setattr(const, "Extra", Extra, raising=False)
    decode = tj.custom_decode
    assert decode({"__enum__": True, "as_str": "Extra.ONE"}) is Extra.ONE
    assert decode({"__enum__": True, "as_str": "Extra.UNO"}) is Extra.ONE
    assert decode({"__enum__": True, "as_str": "Extra.name"}) is Extra["name"]
    assert decode({"__enum__": True, "as_str": "Extra.value"}) is Extra["value"]
    with pytest.raises(ValueError, match="^'OTHER' is not a member of Extra$"):
        decode({"__enum__": True, "as_str": "Extra.OTHER"})


def test_imports_cleanly():
    assert imports_cleanly(MODULE).returncode == 0


@pytest.mark.parametrize("missing", ["simplejson", "valtrix.nimbra.const"])
def test_import_fails_without_dependency(missing):
    proc = imports_cleanly(MODULE, missing=missing)
    assert proc.returncode != 0
    assert "ModuleNotFoundError" in proc.stderr


def test_hostile_inputs():
    run_hostile(
        MODULE, ["convert_dict_to_json", "convert_json_to_dict", "custom_encode", "custom_decode"]
    )


@pytest.mark.parametrize(
    "value",
    [
        dt.datetime(999, 1, 1),
        dt.datetime(1, 1, 1, 0, 0, 0, 1),
        dt.date(1, 1, 1),
        dt.date(999, 12, 31),
        dt.datetime.max,
        dt.date.max,
    ],
)
def test_every_year_round_trips(value):
    # A three-digit year once came back as a different day in another millennium.
    assert tj.convert_json_to_dict(tj.convert_dict_to_json({"v": value})) == {"v": value}


# --- round trip on random mappings ---------------------------------------------------------------

ENUM_MEMBERS = [
    member
    for cls in vars(const).values()
    if isinstance(cls, type) and issubclass(cls, const.CustomEnum) and cls is not const.CustomEnum
    for member in cls
]
# A mapping holding a tag key is read back as that tagged kind, so keys are never tags.
KEYS = st.text(max_size=8).filter(lambda k: k not in ("__datetime__", "__date__", "__enum__"))
LEAVES = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(allow_nan=False, allow_infinity=False),
    st.text(max_size=12),
    st.dates(),
    st.datetimes(),
    st.sampled_from(ENUM_MEMBERS),
)
VALUES = st.recursive(
    LEAVES,
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(KEYS, inner, max_size=4),
    max_leaves=10,
)


def same(a, b):
    """Equal and of the same types throughout: 1, 1.0 and True, or a date and a date-time, differ."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a is b if isinstance(a, const.CustomEnum) else a == b


@settings(max_examples=30, deadline=None)
@given(value=st.dictionaries(KEYS, VALUES, max_size=6))
def test_random_mappings_round_trip(value):
    assert same(tj.convert_json_to_dict(tj.convert_dict_to_json(value)), value)
