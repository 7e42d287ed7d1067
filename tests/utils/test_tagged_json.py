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

DATETIME_FMT = "%Y%m%dT%H:%M:%S.%f"
DATE_FMT = "%Y%m%d"


def documented_encode(obj):
    """The default hook as documented: each value through its own strftime. The exact date and
    date-time types write years below 1000 with four digits (the C library's %Y does not pad them,
    and such a text would not read back)."""
    if isinstance(obj, dt.datetime):
        fmt = DATETIME_FMT
        if type(obj) is dt.datetime:
            fmt = fmt.replace("%Y", f"{obj.year:04d}")
        return {"__datetime__": True, "as_str": obj.strftime(fmt)}
    if isinstance(obj, dt.date):
        fmt = DATE_FMT
        if type(obj) is dt.date:
            fmt = fmt.replace("%Y", f"{obj.year:04d}")
        return {"__date__": True, "as_str": obj.strftime(fmt)}
    if isinstance(obj, const.CustomEnum):
        return {"__enum__": True, "as_str": str(obj)}
    raise TypeError(f"Unserializable object {obj} of type {type(obj)}")


def documented_decode(obj):
    """The object hook as documented (the enumeration step looks any name up with getattr)."""
    if "__datetime__" in obj:
        return dt.datetime.strptime(obj["as_str"], DATETIME_FMT)
    if "__date__" in obj:
        return dt.datetime.strptime(obj["as_str"], DATE_FMT).date()
    if "__enum__" in obj:
        enum_name, member_name = obj["as_str"].split(".")
        return getattr(getattr(const, enum_name), member_name)
    return obj


def outcome(call, *args, **kwargs):
    """("ok", result) or ("error", type, args) of a call, to compare ours with the twin."""
    try:
        return ("ok", call(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - the error itself is the result compared
        return ("error", type(exc), exc.args)


class OwnStamp(dt.datetime):
    def strftime(self, fmt):
        return "own:" + fmt


class OwnDay(dt.date):
    def strftime(self, fmt):
        return "own:" + fmt


class PlainStamp(dt.datetime):
    pass


class PlainDay(dt.date):
    pass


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
    "value",
    [
        pytest.param(pd.NaT, id="NaT"),
        pytest.param(pd.Timestamp("2024-01-02 09:30:00.000005"), id="Timestamp"),
        pytest.param(pd.Timestamp("2024-01-02 09:30", tz="Asia/Shanghai"), id="Timestamp-tz"),
        pytest.param(pd.Timestamp(dt.datetime(5, 1, 2, 3, 4, 5, 6)), id="Timestamp-year-5"),
        pytest.param(
            pd.Timestamp(dt.datetime(999, 12, 31, tzinfo=dt.UTC)), id="Timestamp-tz-year-999"
        ),
        pytest.param(OwnStamp(2024, 1, 2, 9, 30), id="datetime-own-strftime"),
        pytest.param(OwnStamp(5, 1, 2), id="datetime-own-strftime-year-5"),
        pytest.param(OwnDay(2024, 1, 2), id="date-own-strftime"),
        pytest.param(OwnDay(999, 1, 2), id="date-own-strftime-year-999"),
        pytest.param(PlainStamp(2024, 1, 2, 9, 30), id="datetime-subclass"),
        pytest.param(PlainStamp(5, 1, 2, 3, 4, 5, 6), id="datetime-subclass-year-5"),
        pytest.param(PlainDay(999, 1, 2), id="date-subclass-year-999"),
        pytest.param(dt.datetime(5, 1, 2, 3, 4, 5, 6), id="datetime-year-5"),
        pytest.param(dt.datetime(999, 12, 31, 23, 59, 59, 999999), id="datetime-year-999"),
        pytest.param(dt.datetime(1000, 1, 1), id="datetime-year-1000"),
        pytest.param(dt.datetime(2024, 1, 2, 9, 30, 0, 7), id="datetime"),
        pytest.param(dt.date(999, 1, 2), id="date-year-999"),
        pytest.param(dt.date(1000, 1, 1), id="date-year-1000"),
        pytest.param(dt.date(2024, 2, 29), id="date"),
    ],
)
def test_encode_beside_the_documented_hook(value):
    # Only the exact types are written from their fields; any other value answers through its own
    # strftime, and NaT's ValueError reaches the caller (a missing value once came back as 0001-01-01).
    ours = outcome(tj.convert_dict_to_json, {"v": value})
    twin = outcome(simplejson.dumps, {"v": value}, default=documented_encode)
    assert ours == twin
    assert outcome(tj.custom_encode, value) == outcome(documented_encode, value)


def test_nat_is_refused():
    with pytest.raises(ValueError) as ours:
        tj.convert_dict_to_json({"t": pd.NaT})
    with pytest.raises(ValueError) as pandas:
        pd.NaT.strftime(DATETIME_FMT)
    assert ours.value.args == pandas.value.args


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
        # A name that is there but names no enumeration of the constants module, or no member, is
        # refused, where the documented getattr would hand the object out.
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
    obj = {"__enum__": True, "as_str": text}
    with pytest.raises(error) as info:
        tj.custom_decode(obj)
    assert type(info.value) is error
    assert str(info.value) == message
    # The documented steps give no member either: they fail alike on a text of the wrong shape, and
    # otherwise fail later or hand out whatever stands under a name that is there.
    twin = outcome(documented_decode, obj)
    assert twin[0] == "error" or not isinstance(twin[1], const.CustomEnum)
    if "unpack" in message:
        assert twin == ("error", error, (message,))


@pytest.mark.parametrize(
    "text",
    [
        "NOPE.BUY",
        "SIDE.NOPE",
        "os.environ",
        "SIDE.",
        ".BUY",
        "side.BUY",
        "SIDE.buy",
        "CustomEnum.BUY",
        # Names that a base class's descriptor takes, on an enumeration without such members.
        "SIDE.name",
        "SIDE.value",
    ],
)
def test_enum_names_not_there_fail_as_getattr(text):
    obj = {"__enum__": True, "as_str": text}
    with pytest.raises(AttributeError) as ours:
        tj.custom_decode(obj)
    with pytest.raises(AttributeError) as twin:
        documented_decode(obj)
    assert type(ours.value) is type(twin.value)
    assert ours.value.args == twin.value.args
    assert ours.value.name == twin.value.name
    assert ours.value.obj is twin.value.obj
    with pytest.raises(AttributeError) as through_json:
        tj.convert_json_to_dict(simplejson.dumps({"e": obj}))
    assert through_json.value.args == twin.value.args


@pytest.mark.parametrize(
    "text, message",
    [
        ("__annotations__.BUY", "'__annotations__' is not an enumeration of the constants module"),
        ("Fresh.__annotations__", "'__annotations__' is not a member of Fresh"),
    ],
)
def test_enum_names_write_nothing_into_their_owner(monkeypatch, text, message):
    # A getter that the owner's type provides may store into the owner (a module's or a class's
    # `__annotations__` makes a new dict there): such a name is refused without being read.
    class Fresh(const.CustomEnum):
        A = 1

    monkeypatch.setattr(const, "Fresh", Fresh, raising=False)
    before = {"const": dict(vars(const)), "Fresh": dict(vars(Fresh))}
    with pytest.raises(ValueError) as info:
        tj.custom_decode({"__enum__": True, "as_str": text})
    assert info.value.args == (message,)
    assert {"const": dict(vars(const)), "Fresh": dict(vars(Fresh))} == before


def test_enum_names_of_other_types_fail_as_getattr():
    class Parts(str):
        def split(self, sep):
            return [1, "BUY"] if self == "a" else ["SIDE", 2]

    for text in ("a", "b"):
        obj = {"__enum__": True, "as_str": Parts(text)}
        with pytest.raises(TypeError) as ours:
            tj.custom_decode(obj)
        with pytest.raises(TypeError) as twin:
            documented_decode(obj)
        assert ours.value.args == twin.value.args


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


# --- the fast paths beside the documented hooks, on random values of every form -----------------

# pandas' Timestamp takes any year from a datetime (microsecond unit), with or without a zone.
ZONES = st.sampled_from([None, dt.UTC, dt.timezone(dt.timedelta(hours=8))])
ANY_DATETIMES = st.datetimes(timezones=ZONES)
DATE_FORMS = st.one_of(
    st.dates(),
    ANY_DATETIMES,
    ANY_DATETIMES.map(pd.Timestamp),
    st.datetimes(min_value=dt.datetime(1678, 1, 1), max_value=dt.datetime(2261, 12, 31)).map(
        lambda t: pd.Timestamp(t).as_unit("ns")
    ),
    st.just(pd.NaT),
    ANY_DATETIMES.map(lambda t: OwnStamp(*t.timetuple()[:6], t.microsecond, tzinfo=t.tzinfo)),
    ANY_DATETIMES.map(lambda t: PlainStamp(*t.timetuple()[:6], t.microsecond, tzinfo=t.tzinfo)),
    st.dates().map(lambda d: OwnDay(d.year, d.month, d.day)),
    st.dates().map(lambda d: PlainDay(d.year, d.month, d.day)),
    st.sampled_from(ENUM_MEMBERS),
)


@settings(max_examples=300, deadline=None)
@given(
    value=st.dictionaries(KEYS, st.one_of(DATE_FORMS, st.lists(DATE_FORMS, max_size=3)), max_size=4)
)
def test_fast_paths_beside_the_documented_hooks(value):
    ours = outcome(tj.convert_dict_to_json, value)
    twin = outcome(simplejson.dumps, value, default=documented_encode)
    assert ours == twin
    if ours[0] == "ok":
        # The canonical texts are read by hand, the rest by strptime: both as the documented hook.
        back = outcome(tj.convert_json_to_dict, ours[1])
        twin_back = outcome(simplejson.loads, ours[1], object_hook=documented_decode)
        assert back[0] == twin_back[0]
        assert same(back[1], twin_back[1]) if back[0] == "ok" else back == twin_back


def canonical(t):
    """The date-time text with a four-digit year, written from the fields."""
    return (
        f"{t.year:04d}{t.month:02d}{t.day:02d}"
        f"T{t.hour:02d}:{t.minute:02d}:{t.second:02d}.{t.microsecond:06d}"
    )


CANONICAL = st.datetimes().map(canonical)
DATE_TEXTS = st.one_of(
    st.text(alphabet="0123456789T:.- ", max_size=26),
    CANONICAL,
    CANONICAL.map(lambda text: text[:8]),
    # One character of a canonical text changed.
    st.tuples(CANONICAL, st.integers(0, 23), st.sampled_from("0123456789T:. x")).map(
        lambda p: p[0][: p[1]] + p[2] + p[0][p[1] + 1 :]
    ),
)


@settings(max_examples=300, deadline=None)
@given(text=DATE_TEXTS, tag=st.sampled_from(["__datetime__", "__date__"]))
def test_date_texts_read_as_the_documented_hook_reads_them(text, tag):
    obj = {tag: True, "as_str": text}
    ours = outcome(tj.custom_decode, obj)
    twin = outcome(documented_decode, obj)
    assert ours[0] == twin[0]
    assert same(ours[1], twin[1]) if ours[0] == "ok" else ours == twin
