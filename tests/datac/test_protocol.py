import gc
import inspect
import struct
import weakref

import pytest

from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra.datac.share import protocol as p

MODULE = "valtrix.nimbra.datac.share.protocol"

MEMBERS = {
    "MSG_TYPE": [
        ("HANDSHAKE", 0),
        ("REQUEST", 1),
        ("RESPONSE", 2),
        ("ERROR", 3),
        ("STREAM_START", 4),
        ("STREAM_END", 5),
        ("FEED", 6),
        ("TABLE", 7),
        ("TABLE2", 8),
    ],
    "SERIALIZATION_TYPE": [("RAW", 0), ("JSON", 1), ("MSGPACK", 2)],
    "COMPRESSION_METHOD": [("NONE", 0), ("SNAPPY", 1), ("ZLIB", 2), ("BROTLI", 3), ("ZSTD", 4)],
}


@pytest.mark.parametrize("enum_name", list(MEMBERS))
def test_enumeration_shape(enum_name):
    cls = getattr(p, enum_name)
    assert type(cls) is p.SimpleEnum
    assert cls.__name__ == cls.__qualname__ == enum_name
    assert cls.__module__ == MODULE
    assert cls.__bases__ == (object,)
    members = MEMBERS[enum_name]
    public = [(k, v) for k, v in vars(cls).items() if not k.startswith("_")]
    assert public == members
    assert vars(cls)["__map"] == {v: k for k, v in members}
    assert list(vars(cls)["__map"].items()) == [(v, k) for k, v in members]
    assert vars(cls)["__key"] == frozenset(v for _, v in members)
    assert type(vars(cls)["__key"]) is frozenset
    for name, value in members:
        assert getattr(cls, name) == value and type(getattr(cls, name)) is int
        assert cls[value] == name
        assert value in cls


@pytest.mark.parametrize(
    "enum_name, item, expected",
    [
        ("MSG_TYPE", 0, "HANDSHAKE"),
        ("MSG_TYPE", 8, "TABLE2"),
        ("MSG_TYPE", 9, "unknown MSG_TYPE(9)"),
        ("MSG_TYPE", -1, "unknown MSG_TYPE(-1)"),
        ("MSG_TYPE", True, "REQUEST"),
        ("MSG_TYPE", 2.0, "RESPONSE"),
        ("MSG_TYPE", None, "unknown MSG_TYPE(None)"),
        ("MSG_TYPE", "1", "unknown MSG_TYPE(1)"),
        ("SERIALIZATION_TYPE", "JSON", "unknown SERIALIZATION_TYPE(JSON)"),
        ("SERIALIZATION_TYPE", 2, "MSGPACK"),
        ("COMPRESSION_METHOD", 4, "ZSTD"),
        ("COMPRESSION_METHOD", (1,), "unknown COMPRESSION_METHOD((1,))"),
    ],
)
def test_lookup(enum_name, item, expected):
    assert getattr(p, enum_name)[item] == expected


@pytest.mark.parametrize(
    "enum_name, item, expected",
    [
        ("COMPRESSION_METHOD", 3, True),
        ("COMPRESSION_METHOD", 5, False),
        ("COMPRESSION_METHOD", "NONE", False),
        ("MSG_TYPE", True, True),
        ("MSG_TYPE", False, True),
        ("MSG_TYPE", 8.0, True),
        ("MSG_TYPE", None, False),
        ("SERIALIZATION_TYPE", 3, False),
    ],
)
def test_membership(enum_name, item, expected):
    assert (item in getattr(p, enum_name)) is expected


@pytest.mark.parametrize("item", [[1], {}, bytearray(b"1")])
def test_unhashable_item(item):
    with pytest.raises(TypeError, match="unhashable type"):
        p.MSG_TYPE[item]
    with pytest.raises(TypeError, match="unhashable type"):
        p.MSG_TYPE.__contains__(item)
    with pytest.raises(TypeError, match="unhashable type"):
        assert item not in p.MSG_TYPE


def test_set_item_is_matched_as_a_frozenset_matches_it():
    # A frozenset looks a set up as the equal frozenset: no error, just no member.
    assert p.MSG_TYPE[set()] == "unknown MSG_TYPE(set())"
    assert set() not in p.MSG_TYPE


def test_attribute_access():
    assert p.MSG_TYPE.REQUEST == 1
    assert p.MSG_TYPE.TABLE2 == 8
    assert p.SERIALIZATION_TYPE.JSON == 1
    assert p.COMPRESSION_METHOD.ZLIB == 2


def test_module_body_order():
    assert [k for k in vars(p) if not k.startswith("__")] == [
        "with_metaclass",
        "SimpleEnum",
        "MSG_TYPE",
        "SERIALIZATION_TYPE",
        "COMPRESSION_METHOD",
        "HEADER_FORMAT",
        "HEADER_LENGTH",
    ]


def test_header_constants():
    assert p.HEADER_FORMAT == "<HBBI"
    assert p.HEADER_LENGTH == 8
    assert struct.calcsize(p.HEADER_FORMAT) == p.HEADER_LENGTH


def test_header_bytes_round_trip():
    header = struct.pack(
        p.HEADER_FORMAT,
        p.MSG_TYPE.RESPONSE,
        p.SERIALIZATION_TYPE.JSON,
        p.COMPRESSION_METHOD.ZLIB,
        300,
    )
    assert header == bytes.fromhex("02 00 01 02 2C 01 00 00")
    msg, ser, comp, length = struct.unpack(p.HEADER_FORMAT, header)
    assert (p.MSG_TYPE[msg], p.SERIALIZATION_TYPE[ser], p.COMPRESSION_METHOD[comp], length) == (
        "RESPONSE",
        "JSON",
        "ZLIB",
        300,
    )
    frame = header + b"x" * 300
    assert struct.unpack_from(p.HEADER_FORMAT, frame) == (2, 1, 2, 300)
    assert len(frame[p.HEADER_LENGTH :]) == 300


def test_simple_enum_is_a_metaclass():
    assert p.SimpleEnum.__bases__ == (type,)
    assert p.SimpleEnum.__module__ == MODULE
    assert p.SimpleEnum.__qualname__ == "SimpleEnum"
    assert isinstance(vars(p.SimpleEnum)["__new__"], staticmethod)
    assert str(inspect.signature(p.SimpleEnum.__new__)) == "(mcs, name, bases, attrs)"


def test_simple_enum_new_builds_map_and_key():
    attrs = {"__module__": "m", "A": 1, "B": 2, "C": 1, "_private": 9}
    cls = p.SimpleEnum("E", (), attrs)
    assert type(cls) is p.SimpleEnum
    # The later name wins for a shared value; private names are no members.
    assert vars(cls)["__map"] == {1: "C", 2: "B"}
    assert vars(cls)["__key"] == frozenset({1, 2})
    assert cls[1] == "C" and cls[9] == "unknown E(9)"
    assert 9 not in cls
    cls2 = p.SimpleEnum.__new__(p.SimpleEnum, name="F", bases=(), attrs={"X": 5})
    assert cls2[5] == "X"


def test_lookup_reads_the_class_own_dict_not_its_bases():
    class Sub(p.MSG_TYPE, metaclass=p.SimpleEnum):
        EXTRA = 42

    assert Sub[42] == "EXTRA"
    assert Sub[0] == "unknown Sub(0)"
    assert 0 not in Sub
    assert Sub.HANDSHAKE == 0


def test_with_metaclass_remakes_the_class():
    deco = p.with_metaclass(p.SimpleEnum)
    assert callable(deco)

    class Base:
        pass

    class Colour(Base):
        """Colours."""

        RED = 1
        BLUE = 2

    assert "__dict__" in vars(Base) and "__dict__" not in vars(Colour)
    made = deco(Colour)
    assert made is not Colour
    assert type(made) is p.SimpleEnum
    assert made.__name__ == "Colour" and made.__bases__ == (Base,)
    assert made.__doc__ == "Colours." and made.__module__ == __name__
    assert made[2] == "BLUE" and 1 in made
    assert made.RED == 1 and made.BLUE == 2


def test_builtins_are_read_after_the_module_globals_at_call_time(monkeypatch):
    # vars and type are builtins until the module binds its own.
    seen = []

    def spy(obj):
        seen.append(obj)
        return dict(vars(obj))

    class Plain:
        A = 1

    monkeypatch.setattr(p, "vars", spy, raising=False)
    assert p.with_metaclass(p.SimpleEnum)(Plain)[1] == "A"
    assert seen == [Plain]


def test_with_metaclass_drops_dict_and_weakref_entries():
    seen = []

    def recording_meta(name, bases, body):
        seen.append((name, bases, dict(body)))
        return "made"

    class WithSlots:
        __dict__ = "x"
        A = 1

    class Plain:
        A = 1

    assert "__dict__" in vars(WithSlots) and "__weakref__" in vars(WithSlots)
    assert p.with_metaclass(recording_meta)(WithSlots) == "made"
    assert p.with_metaclass(recording_meta)(Plain) == "made"
    for name, bases, body in seen:
        assert "__dict__" not in body and "__weakref__" not in body
        assert body["A"] == 1 and bases == (object,)
    assert [s[0] for s in seen] == ["WithSlots", "Plain"]

    class Slotted:
        __slots__ = ("a",)
        B = 2

    # Nothing to remove: no error.
    p.with_metaclass(recording_meta)(Slotted)
    assert seen[-1][2]["B"] == 2 and "__weakref__" not in seen[-1][2]


def test_with_metaclass_leaves_the_original_class_untouched():
    class Kept:
        A = 1

    before = dict(vars(Kept))
    p.with_metaclass(p.SimpleEnum)(Kept)
    assert dict(vars(Kept)) == before


def test_with_metaclass_errors():
    with pytest.raises(TypeError):
        p.with_metaclass(p.SimpleEnum)(None)
    with pytest.raises(TypeError):
        p.with_metaclass(None)(type("X", (), {}))
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'mcls'"):
        p.with_metaclass()


def test_imports_cleanly():
    proc = imports_cleanly(MODULE)
    assert proc.returncode == 0, proc.stderr


def test_hostile_inputs():
    run_hostile(
        MODULE,
        [
            "with_metaclass",
            "SimpleEnum",
            "SimpleEnum.__new__",
            "MSG_TYPE.__getitem__",
            "MSG_TYPE.__contains__",
            "decorator",
        ],
        setup="import valtrix.nimbra.datac.share.protocol as _p\n_p.decorator = _p.with_metaclass(_p.SimpleEnum)\n",
    )


def test_with_metaclass_cycle_is_collected():
    # The decorator holds its metaclass where the garbage collector sees it, so a metaclass that
    # keeps its own decorator is freed once nothing else refers to it.
    class Meta(type):
        pass

    decorator = p.with_metaclass(Meta)
    Meta.keep = decorator
    made = decorator(type("Plain", (), {"x": 1}))
    assert type(made) is Meta and made.x == 1
    ref = weakref.ref(Meta)
    del Meta, decorator, made
    gc.collect()
    assert ref() is None
