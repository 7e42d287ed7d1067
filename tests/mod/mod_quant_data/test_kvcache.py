"""The Redis quote store, read back from a real redis-server that the tests write with a plain client."""

import inspect
import math
import socket
import subprocess
import sys
import time

import numpy as np
import pytest
import redis
import simplejson
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from redis.connection import _HiredisParser, _RESP2Parser
from redis.utils import HIREDIS_AVAILABLE

from tests.child import run_python, run_python_short_of_memory
from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra.mod.mod_quant_data import kvcache
from valtrix.nimbra.mod.mod_quant_data.kvcache import KvCache, Redis

MODULE = "valtrix.nimbra.mod.mod_quant_data.kvcache"
CODE = "000001.SZ"


def dumps(obj):
    return simplejson.dumps(obj).encode()


def bar(i):
    return {"datetime": 20240102093000 + 100 * i, "close": 10.5 + i, "volume": 100 * i, "n": "平"}


# redis-py's reply parsers: hiredis's (what redis-py picks where it is installed) and its own Python
# one (for the protocol the connection speaks), which must work as well.
PARSERS = [
    pytest.param(_HiredisParser, id="hiredis"),
    pytest.param(_RESP2Parser, id="python-parser"),
]


def with_parser(cache, url, parser_class):
    if parser_class is _HiredisParser:
        assert HIREDIS_AVAILABLE, "hiredis is not installed (pip install 'redis[hiredis]')"
    cache._redis = Redis.from_url(url, parser_class=parser_class)
    return cache


@pytest.fixture(params=PARSERS)
def parser_class(request):
    return request.param


@pytest.fixture
def cache(redis_server, writer, parser_class):
    return with_parser(KvCache(redis_server.url), redis_server.url, parser_class)


READ_COMMANDS = {"GET", "LINDEX", "LRANGE", "HGET"}


class Spy:
    """Counts the pool's releases and lets a test act on a connection right after it is borrowed."""

    def __init__(self, client, after_borrow=None):
        self.pool = client.connection_pool
        self.released = []
        self.sends = 0
        self._get = self.pool.get_connection
        self._release = self.pool.release
        self.after_borrow = after_borrow
        self.pool.get_connection = self.get_connection
        self.pool.release = self.release

    def get_connection(self, *args, **kwargs):
        conn = self._get(*args, **kwargs)
        if "send_command" not in vars(conn):  # a pooled connection comes back already counted
            send = conn.send_command

            def counting_send(*a, **k):
                if a[0] in READ_COMMANDS:  # not the handshake of a reconnect
                    self.sends += 1
                return send(*a, **k)

            conn.send_command = counting_send
        if self.after_borrow is not None:
            self.after_borrow(conn)
        return conn

    def release(self, conn):
        self.released.append(conn)
        return self._release(conn)


def kill_connection(admin):
    """CLIENT KILL of the borrowed connection from a second client; wait until it sees the close."""

    def act(conn):
        host, port = conn._sock.getsockname()
        assert admin.client_kill(f"{host}:{port}") is True
        conn._sock.settimeout(5)
        assert conn._sock.recv(1, socket.MSG_PEEK) == b""  # EOF has arrived

    return act


# -- module and class shape ---------------------------------------------------------------------


def test_module_globals_in_order():
    names = [n for n in vars(kvcache) if not n.startswith("__")]
    assert names == ["np", "json", "redis", "Redis", "KvCache"]
    assert kvcache.np is np
    assert kvcache.json is simplejson
    assert kvcache.redis is redis


def test_redis_class():
    assert Redis.__bases__ == (redis.client.Redis,)
    assert Redis.__module__ == MODULE and Redis.__qualname__ == "Redis"
    assert [n for n in vars(Redis) if not n.startswith("_")] == ["execute_command"]
    params = inspect.signature(Redis.execute_command).parameters.values()
    assert [(p.name, p.kind) for p in params] == [
        ("self", inspect.Parameter.POSITIONAL_OR_KEYWORD),
        ("args", inspect.Parameter.VAR_POSITIONAL),
        ("options", inspect.Parameter.VAR_KEYWORD),
    ]


def test_kvcache_class():
    assert KvCache.__bases__ == (object,)
    assert KvCache.__module__ == MODULE and KvCache.__qualname__ == "KvCache"
    members = [n for n in vars(KvCache) if not n.startswith("__") or n == "__init__"]
    assert members == [
        "snapshot_prefix",
        "tick_prefix",
        "__init__",
        "get_current_bar",
        "get_settle_price",
        "history",
        "get_snapshot",
        "history_ticks",
    ]
    assert KvCache.snapshot_prefix == "snapshot:"
    assert KvCache.tick_prefix == "tick_"


@pytest.mark.parametrize(
    "method, params",
    [
        (KvCache.__init__, ["self", "redis_url"]),
        (KvCache.get_current_bar, ["self", "market_code"]),
        (KvCache.get_settle_price, ["self", "market_code"]),
        (KvCache.history, ["self", "market_code", "bar_count"]),
        (KvCache.get_snapshot, ["self", "market_code"]),
        (KvCache.history_ticks, ["self", "market_code", "count"]),
    ],
)
def test_method_signatures(method, params):
    sig = inspect.signature(method).parameters.values()
    assert [p.name for p in sig] == params
    assert all(
        p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in sig
    )


def test_constructor_builds_the_subclass_client(redis_server):
    cache = KvCache(redis_url=redis_server.url)
    assert list(vars(cache)) == ["_redis"]
    assert type(cache._redis) is Redis
    assert cache._redis.connection_pool.connection_kwargs["port"] == redis_server.port
    with pytest.raises(ValueError):
        KvCache("http://127.0.0.1:1/0")


# -- reads ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "stored, count, expected",
    [
        (3, 5, [0, 1, 2]),
        (3, 3, [0, 1, 2]),
        (5, 2, [3, 4]),
        (1, 1, [0]),
        (4, 0, [0, 1, 2, 3]),  # LRANGE key 0 -1: the whole list
        (0, 5, []),
    ],
)
def test_history_and_history_ticks(cache, writer, stored, count, expected):
    if stored:
        writer.rpush(CODE, *[dumps(bar(i)) for i in range(stored)])
        writer.rpush("tick_" + CODE, *[dumps({"tick": i}) for i in range(stored)])
    bars = cache.history(CODE, count)
    assert bars == [bar(i) for i in expected]
    assert type(bars) is list
    assert cache.history(market_code=CODE, bar_count=count) == bars
    assert cache.history_ticks(CODE, count) == [{"tick": i} for i in expected]
    assert cache.history_ticks(market_code=CODE, count=count) == [{"tick": i} for i in expected]


def test_history_of_a_missing_key_is_a_new_list(cache):
    first = cache.history("none", 3)
    second = cache.history("none", 3)
    assert first == [] and second == [] and first is not second


def test_decoded_values_keep_json_types(cache, writer):
    value = {"f": 1.25, "i": 7, "big": 2**70, "s": "浦发", "b": True, "n": None, "l": [1, [2]]}
    writer.rpush(CODE, dumps(value))
    (got,) = cache.history(CODE, 1)
    assert got == value
    assert type(got["f"]) is float and type(got["i"]) is int and type(got["big"]) is int


def test_get_current_bar(cache, writer):
    assert cache.get_current_bar(CODE) is None
    writer.rpush(CODE, dumps(bar(0)), dumps(bar(1)))
    assert cache.get_current_bar(CODE) == bar(1)
    assert cache.get_current_bar(market_code=CODE) == bar(1)
    writer.lpop(CODE, 2)  # emptied list: Redis drops the key
    assert cache.get_current_bar(CODE) is None


def test_get_settle_price(cache, writer):
    nothing = cache.get_settle_price(CODE)  # no "settlement" hash at all
    assert type(nothing) is float and math.isnan(nothing) and nothing is np.nan  # noqa: PLW0177
    writer.hset("settlement", "600000.SH", "8")
    assert cache.get_settle_price(CODE) is np.nan  # noqa: PLW0177 (hash without this field)
    writer.hset("settlement", CODE, "12.5")
    price = cache.get_settle_price(CODE)
    assert price == 12.5 and type(price) is float
    assert cache.get_settle_price("600000.SH") == 8.0
    writer.hset("settlement", "bad", "n/a")
    with pytest.raises(ValueError, match="could not convert string to float"):
        cache.get_settle_price("bad")


PLURAL = ["asks", "bids", "ask_vols", "bid_vols"]


@pytest.mark.parametrize(
    "stored, expected",
    [
        # singular ladders only: copied under the plural keys, singular ones kept
        (
            {"last_price": 10.0, "ask": [10.1, 10.2], "bid": [9.9], "ask_vol": [5], "bid_vol": [7]},
            {
                "last_price": 10.0,
                "ask": [10.1, 10.2],
                "bid": [9.9],
                "ask_vol": [5],
                "bid_vol": [7],
                "asks": [10.1, 10.2],
                "bids": [9.9],
                "ask_vols": [5],
                "bid_vols": [7],
            },
        ),
        # plural ladders already there: left as they are, even beside singular ones
        (
            {"asks": [1], "bids": [2], "ask_vols": [3], "bid_vols": [4], "ask": [9], "bid": [9]},
            {"asks": [1], "bids": [2], "ask_vols": [3], "bid_vols": [4], "ask": [9], "bid": [9]},
        ),
        # no ladder at all: four empty lists, appended in this order
        (
            {"last_price": 1.0},
            {"last_price": 1.0, "asks": [], "bids": [], "ask_vols": [], "bid_vols": []},
        ),
        # a mix
        (
            {"asks": [1], "bid": [2]},
            {"asks": [1], "bid": [2], "bids": [2], "ask_vols": [], "bid_vols": []},
        ),
        # the ladder under a singular key holding null is taken as it is
        ({"ask": None}, {"ask": None, "asks": None, "bids": [], "ask_vols": [], "bid_vols": []}),
    ],
)
def test_get_snapshot_ladders(cache, writer, stored, expected):
    writer.set("snapshot:" + CODE, dumps(stored))
    got = cache.get_snapshot(CODE)
    assert got == expected
    assert list(got) == list(expected)


def test_get_snapshot_missing_and_fresh_lists(cache, writer):
    assert cache.get_snapshot(CODE) is None
    writer.set("snapshot:" + CODE, dumps({}))
    got = cache.get_snapshot(CODE)
    assert [got[k] for k in PLURAL] == [[], [], [], []]
    assert len({id(got[k]) for k in PLURAL}) == 4


def test_snapshot_prefix_from_the_class_tick_prefix_through_the_instance(
    cache, writer, monkeypatch
):
    writer.set("snapshot:" + CODE, dumps({"k": 1}))
    writer.set("snap2:" + CODE, dumps({"k": 2}))
    writer.rpush("tick_" + CODE, dumps({"t": 1}))
    writer.rpush("t2_" + CODE, dumps({"t": 2}))
    cache.snapshot_prefix = "snap2:"
    cache.tick_prefix = "t2_"
    assert cache.get_snapshot(CODE)["k"] == 1  # the instance attribute is not read
    assert cache.history_ticks(CODE, 1) == [{"t": 2}]
    monkeypatch.setattr(KvCache, "snapshot_prefix", "snap2:")
    assert cache.get_snapshot(CODE)["k"] == 2

    class Sub(KvCache):
        tick_prefix = "t2_"

    sub = Sub.__new__(Sub)
    sub._redis = cache._redis
    assert sub.history_ticks(CODE, 5) == [{"t": 2}]


def test_json_global_is_read_at_call_time(cache, writer, monkeypatch):
    writer.rpush(CODE, dumps({"a": 1}))
    seen = []

    class FakeJson:
        @staticmethod
        def loads(text):
            seen.append(text)
            return "decoded"

    monkeypatch.setattr(kvcache, "json", FakeJson)
    assert cache.history(CODE, 1) == ["decoded"]
    assert seen == ['{"a": 1}']  # text, not bytes: decoded from UTF-8 first


# -- decoding errors --------------------------------------------------------------------------------


def _store_everywhere(writer, raw):
    writer.rpush(CODE, raw)
    writer.rpush("tick_" + CODE, raw)
    writer.set("snapshot:" + CODE, raw)


READERS = [
    ("get_current_bar", lambda c: c.get_current_bar(CODE)),
    ("history", lambda c: c.history(CODE, 1)),
    ("get_snapshot", lambda c: c.get_snapshot(CODE)),
    ("history_ticks", lambda c: c.history_ticks(CODE, 1)),
]


@pytest.mark.parametrize("name, read", READERS, ids=[r[0] for r in READERS])
@pytest.mark.parametrize(
    "raw, error",
    [
        (b"\xff\xfe{}", UnicodeDecodeError),
        (b'{"a": \xc3}', UnicodeDecodeError),
        (b"not json", simplejson.JSONDecodeError),
        (b'{"a": 1', simplejson.JSONDecodeError),
        (b"", simplejson.JSONDecodeError),
    ],
)
def test_undecodable_values_raise(cache, writer, name, read, raw, error):
    _store_everywhere(writer, raw)
    with pytest.raises(error):
        read(cache)


def test_snapshot_that_is_not_an_object_raises(cache, writer):
    writer.set("snapshot:" + CODE, dumps([1, 2]))
    with pytest.raises(AttributeError):
        cache.get_snapshot(CODE)
    writer.set("snapshot:" + CODE, dumps(3))
    with pytest.raises(TypeError):
        cache.get_snapshot(CODE)


def test_deeply_nested_value_raises_recursion_error(cache, writer):
    writer.rpush(CODE, b"[" * 200_000 + b"]" * 200_000)
    with pytest.raises(RecursionError):
        cache.history(CODE, 1)


@pytest.mark.parametrize("count", [1.5, "3", None])
def test_counts_must_be_integers(cache, writer, count):
    writer.rpush(CODE, dumps(1))
    with pytest.raises((TypeError, redis.exceptions.ResponseError)):
        cache.history(CODE, count)


# -- one parse per reply --------------------------------------------------------------------------


def per_element(raws):
    """The documented steps: each element decoded from UTF-8 and given to simplejson.loads alone."""
    try:
        return ("values", repr([simplejson.loads(raw.decode()) for raw in raws]))
    except Exception as e:  # noqa: BLE001 (the error itself is the expected outcome)
        return ("error", type(e), str(e))


def outcome(read):
    try:
        got = read()
    except Exception as e:  # noqa: BLE001
        return ("error", type(e), str(e))
    assert type(got) is list
    return ("values", repr(got))  # repr tells 1 from 1.0 and True, -0.0 from 0.0, and shows nan


def store_list(writer, key, raws):
    writer.delete(key)
    writer.rpush(key, *raws)


ELEMENT_LISTS = [
    # what one parse of the joined reply would misread
    [b"1,2", b"3"],
    [b"1", b"2,3"],
    [b"1,2", b"[3", b"4]"],  # joined: [1,2,[3,4]], as many items as elements
    [b"[1", b"2]"],
    [b"]", b"1"],
    [b"1", b"]"],
    [b'{"a": 1', b'"b": 2}'],
    [b'"a', b'b"'],
    [b'"a\\', b'"', b"1"],
    [b"[}", b"1"],
    [b'{"a":1}{"b":2}', b"1"],
    [b"1 2", b"3"],
    [b"[1,]", b"2"],
    [b"", b"1"],
    [b"1", b" "],
    [b"tr", b"ue"],
    # what parses alone but not inside an array
    [b"\xef\xbb\xbf1", b"2"],  # a UTF-8 byte order mark, dropped by loads before a value
    [b"[" * 200_000 + b"]" * 200_000, b"1"],
    # well-formed, with brackets, commas and escapes inside strings
    [b" 1 ", b"\t[2]\n", b"\r\n{}"],
    [b'{"k": "}"}', b'["]", ","]', b'"\\"\\\\"'],
    [b"[[[[[]]]]]", b"{}", b"true", b"false", b"null"],
    [b"1e400", b"-0", b"-0.0", b"1E+2", b"123456789012345678901234567890", b"0.1"],
    [b"NaN", b"1"],
    [b"Infinity", b"-Infinity"],
    [b'"\\ud83d\\ude00"', b'"\\ud800"', '"平安"'.encode(), b'"\\u00e9"'],
    [b'"\\u00"', b"1"],
    [b"\xff", b"1"],
    [b"1", b'"\xc3"'],
    [b"1\x00", b"2"],
    [b'"a\x01"', b"2"],
]


@pytest.mark.parametrize("raws", ELEMENT_LISTS, ids=range(len(ELEMENT_LISTS)))
def test_history_reads_as_one_loads_per_element(cache, writer, raws):
    store_list(writer, CODE, raws)
    store_list(writer, "tick_" + CODE, raws)
    expected = per_element(raws)
    assert outcome(lambda: cache.history(CODE, len(raws))) == expected
    assert outcome(lambda: cache.history_ticks(CODE, len(raws))) == expected


def test_one_parse_per_reply(cache, writer, monkeypatch):
    writer.rpush(CODE, *[dumps(bar(i)) for i in range(50)])
    texts = count_parses(monkeypatch)
    assert cache.history(CODE, 50) == [bar(i) for i in range(50)]
    assert len(texts) == 1
    texts.clear()
    writer.rpush(CODE, b"1,2")  # two values: the elements are parsed one by one
    with pytest.raises(simplejson.JSONDecodeError) as info:
        cache.history(CODE, 51)
    assert len(texts) == 51 and texts[-1] == "1,2"
    # simplejson's own error for that element parsed alone (its position counts from the element)
    assert per_element([b"1,2"]) == ("error", type(info.value), str(info.value))


def count_parses(monkeypatch):
    """The texts that simplejson.loads parses, appended to the returned list."""
    decoder = simplejson._default_decoder
    texts = []
    decode = decoder.decode
    monkeypatch.setattr(decoder, "decode", lambda s: texts.append(s) or decode(s))
    return texts


# Texts that put quotes, escapes, brackets and commas on both sides of a 64-byte block.
@pytest.mark.parametrize("k", range(60, 69))
@pytest.mark.parametrize(
    "template",
    [
        '"@\\"]"',
        '["@", "\\\\"]',
        '{"@": "}", "b": [1, "\\u00e9"]}',
        '"@",1',
        '"@\\\\",2',
        '[1, "@"]]',
    ],
)
def test_shapes_across_block_boundaries(cache, writer, monkeypatch, template, k):
    raws = [template.replace("@", "x" * k).encode(), b"[1]"]
    store_list(writer, CODE, raws)
    expected = per_element(raws)
    texts = count_parses(monkeypatch)
    assert outcome(lambda: cache.history(CODE, 2)) == expected
    if expected[0] == "values":
        assert len(texts) == 1


TEXTS = st.text(max_size=6) | st.text(alphabet='"\\\n\tab,[]{}é平', min_size=40, max_size=150)
FORMATTED = st.builds(
    lambda value, ensure_ascii, indent: simplejson.dumps(
        value, ensure_ascii=ensure_ascii, indent=indent
    ).encode(),
    st.recursive(
        st.none()
        | st.booleans()
        | st.integers(min_value=-(10**30), max_value=10**30)
        | st.floats(allow_nan=False, allow_infinity=False)
        | TEXTS,
        lambda inner: st.lists(inner, max_size=3) | st.dictionaries(TEXTS, inner, max_size=3),
        max_leaves=8,
    ),
    st.booleans(),
    st.sampled_from([None, 0, 2]),
)
FRAGMENTS = (
    st.sampled_from([b"NaN", b"Infinity", b"-Infinity", b"1e400", b"-0.0", b"1,2", b"]", b"[", b""])
    | st.text(alphabet='[]{}",:\\ \t\n0123456789.eE+-truefalsnNI\ufeff平', max_size=10).map(
        str.encode
    )
    | st.binary(max_size=4)
)


@settings(
    max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(
    case=st.tuples(st.just(True), st.lists(FORMATTED, min_size=2, max_size=6))
    | st.tuples(st.just(False), st.lists(FORMATTED | FRAGMENTS, min_size=1, max_size=6))
)
def test_history_matches_one_loads_per_element_on_any_elements(cache, writer, monkeypatch, case):
    well_formed, raws = case
    store_list(writer, CODE, raws)
    expected = per_element(raws)
    with monkeypatch.context() as patch:
        texts = count_parses(patch)
        assert outcome(lambda: cache.history(CODE, len(raws))) == expected
    if well_formed:
        assert len(texts) <= 1  # read directly, or parsed together


# -- the direct reader: plain JSON read without simplejson ---------------------------------------

SPACE = st.sampled_from(["", " ", "\n", "\t ", "\r\n"])
PLAIN_STRINGS = st.text(
    alphabet=st.characters(
        min_codepoint=0x20, blacklist_characters='"\\', blacklist_categories=["Cs"]
    ),
    max_size=8,
)
KEYS = st.sampled_from(["close", "volume", "平"]) | PLAIN_STRINGS
NUMBERS = (
    st.from_regex(r"-?(0|[1-9][0-9]{0,25})(\.[0-9]{1,20})?([eE][-+]?[0-9]{1,3})?", fullmatch=True)
    | st.floats(allow_nan=False, allow_infinity=False).map(repr)
    | st.integers(min_value=-(2**64), max_value=2**64).map(str)
)
# A tree of JSON texts: leaves are literal texts, ("[]", items) and ("{}", [(key, value), ...]),
# where keys may repeat.
TREES = st.recursive(
    NUMBERS | st.sampled_from(["true", "false", "null"]) | PLAIN_STRINGS.map(lambda t: f'"{t}"'),
    lambda inner: (
        st.tuples(st.just("[]"), st.lists(inner, max_size=4))
        | st.tuples(st.just("{}"), st.lists(st.tuples(KEYS, inner), max_size=5))
    ),
    max_leaves=12,
)


@st.composite
def plain_elements(draw):
    """One element in the subset the direct reader takes, with spaces anywhere JSON allows them."""

    def render(tree):
        if isinstance(tree, str):
            return tree
        kind, items = tree
        if kind == "[]":
            parts = [draw(SPACE) + render(item) + draw(SPACE) for item in items]
            return "[" + (",".join(parts) or draw(SPACE)) + "]"
        parts = [
            f'{draw(SPACE)}"{key}"{draw(SPACE)}:{draw(SPACE)}{render(value)}{draw(SPACE)}'
            for key, value in items
        ]
        return "{" + (",".join(parts) or draw(SPACE)) + "}"

    return (draw(SPACE) + render(draw(TREES)) + draw(SPACE)).encode()


# Bytes that take a plain element just outside the subset or outside JSON.
NEAR_MISSES = st.sampled_from(
    [b"01", b"1.", b"+1", b"-", b".5", b"1e", b"1E+", b"-0x", b"NaN", b"-Infinity", b"\\",
     b"\\n", b"\\u00e9", b"\x01", b"\x0c", b"\xef\xbb\xbf", b",", b"]", b"}", b":", b"tru", b"\xff",
     b"\xed\xa0\x80", b"\xc3", b" ", b'"', b"[[", b"{}"]
)  # fmt: skip


@st.composite
def near_miss_elements(draw):
    """A plain element with a few bytes put in at some place, or put in place of others."""
    raw = draw(plain_elements())
    at = draw(st.integers(min_value=0, max_value=len(raw)))
    cut = draw(st.integers(min_value=0, max_value=min(2, len(raw) - at)))
    return raw[:at] + draw(NEAR_MISSES) + raw[at + cut :]


@settings(
    max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(
    case=st.tuples(st.just(True), st.lists(plain_elements(), min_size=1, max_size=5))
    | st.tuples(
        st.just(False), st.lists(plain_elements() | near_miss_elements(), min_size=1, max_size=5)
    )
)
def test_plain_elements_read_directly_as_loads_reads_them(cache, writer, monkeypatch, case):
    plain, raws = case
    store_list(writer, CODE, raws)
    expected, expected_last = per_element(raws), per_element(raws[-1:])
    with monkeypatch.context() as patch:
        texts = count_parses(patch)
        assert outcome(lambda: cache.history(CODE, len(raws))) == expected
        if plain:
            assert texts == []  # no simplejson parse at all
        assert outcome(lambda: [cache.get_current_bar(CODE)]) == expected_last
        if plain:
            assert texts == []


@pytest.mark.parametrize(
    "raw",
    [
        b"01",
        b"-01",
        b"1.",
        b"1.e5",
        b".5",
        b"+1",
        b"-",
        b"1e",
        b"1e+",
        b"0x10",
        b"1" + b"0" * 5000,  # past the interpreter's digit limit: ValueError
        b"-" + b"9" * 80,  # a long int, exact
        b"0." + b"3" * 80 + b"e-2",  # a long float text
        b"1e400",
        b"-1e400",
        b"1e-400",
        b"NaN",
        b"[Infinity]",
        b'{"a": -Infinity}',
        b"nul",
        b"truex",
        b'"a\\nb"',
        b'"\\u00e9"',
        b'"tab\there"',
        b'"\x7f"',
        b"\xef\xbb\xbf{}",
        b"\x0c1",
        b"1 \x0b",
        b'"\xed\xa0\x80"',  # an encoded surrogate
        b'"\xf0\x9f\x98\x80"',
        b"{}",
        b"[1,]",
        b'{"a":1,}',
        b'{"a" 1}',
        b'{"a":}',
        b"{1: 2}",
        b"[1 2]",
        b"{} x",
        b"[" * 32 + b"]" * 32,
        b"[" * 33 + b"]" * 33,
        b'{"a": 1, "b": 2, "a": 3}',  # first place, last value
        b"{" + b",".join(b'"k%d": %d' % (i, i) for i in range(40)) + b"}",
        b"",
        b" \t\r\n",
    ],
)
def test_edge_elements_read_as_loads_reads_them(cache, writer, raw):
    others = [b'{"k0": 1.5, "a": [true, null]}', raw]
    store_list(writer, CODE, others)
    assert outcome(lambda: cache.history(CODE, 2)) == per_element(others)
    assert outcome(lambda: [cache.get_current_bar(CODE)]) == per_element([raw])
    writer.set("snapshot:" + CODE, raw)
    try:
        expected = simplejson.loads(raw.decode())
    except Exception as e:  # noqa: BLE001
        with pytest.raises(type(e)):
            cache.get_snapshot(CODE)
    else:
        if type(expected) is dict:
            got = cache.get_snapshot(CODE)
            assert repr(got) == repr({**expected, **{k: got[k] for k in PLURAL}})


def test_snapshot_read_directly(cache, writer, monkeypatch):
    stored = {
        "last_price": 10.0,
        "ask": [10.1, 10.2],
        "ask_vol": [5, 2**70],
        "code": "平安",
        "x": None,
    }
    writer.set("snapshot:" + CODE, simplejson.dumps(stored, ensure_ascii=False).encode())
    texts = count_parses(monkeypatch)
    got = cache.get_snapshot(CODE)
    assert texts == []
    assert repr(got) == repr({**stored, "asks": [10.1, 10.2], "bids": [], "ask_vols": [5, 2**70],
                              "bid_vols": []})  # fmt: skip


def test_the_default_client_reads_replies_with_hiredis(redis_server):
    pool = KvCache(redis_server.url)._redis.connection_pool
    conn = pool.get_connection()
    try:
        assert isinstance(conn._parser, _HiredisParser)
    finally:
        pool.release(conn)


def test_reads_without_hiredis(redis_server, writer):
    writer.rpush(CODE, dumps(bar(0)), dumps(bar(1)), dumps(bar(2)))
    script = f"""
import sys
sys.modules["hiredis"] = None  # as on a machine without it
import simplejson
import redis.utils
from {MODULE} import KvCache
assert not redis.utils.HIREDIS_AVAILABLE
cache = KvCache({redis_server.url!r})
conn = cache._redis.connection_pool.get_connection()
print(type(conn._parser).__name__)
cache._redis.connection_pool.release(conn)
print(simplejson.dumps(cache.history({CODE!r}, 2)))
"""
    proc = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120, check=False
    )
    assert proc.returncode == 0, proc.stderr
    parser_name, values = proc.stdout.splitlines()
    assert "Hiredis" not in parser_name
    assert simplejson.loads(values) == [bar(1), bar(2)]


# -- a reply list that changes while it is decoded ------------------------------------------------
# A client that keeps its reply list and changes it from an element's decode() or from a replaced
# loads: the elements are those a for loop over the list meets. Run in a child: a walk that keeps a
# length read up front reads past the end of the list and may crash.

CHANGING_REPLY = """
import types
import simplejson
from valtrix.nimbra.mod.mod_quant_data import kvcache


class Element:
    def __init__(self, text, act=None):
        self.text, self.act = text, act

    def decode(self):
        if self.act:
            self.act()
        return self.text


class Client:
    def __init__(self, reply):
        self.reply = reply

    def lrange(self, key, start, stop):
        return self.reply


def build(case):
    reply = []
    loads = simplejson.loads

    def changing_loads(text):
        change()
        return simplejson.loads(text)

    def once(act):
        done = []
        return lambda: done or (done.append(1), act())

    change = {{
        "decode() empties the list": reply.clear,
        "decode() shrinks the list": lambda: reply.__delitem__(slice(1, None)),
        "decode() appends to the list": lambda: reply.append(Element("4")),
        "loads empties the list": once(reply.clear),
        "loads appends to the list": once(lambda: reply.append(b"4")),
    }}[case]
    if case.startswith("decode()"):
        reply += [Element("1", change), Element("2"), Element("3")]
    else:
        reply += [b"1", b"2", b"3"]
        loads = changing_loads
    return reply, loads


reply, loads = build({case!r})
print([loads(x.decode()) for x in reply])
for method in ("history", "history_ticks"):
    reply, loads = build({case!r})
    kvcache.json = types.SimpleNamespace(loads=loads)
    cache = kvcache.KvCache.__new__(kvcache.KvCache)
    cache._redis = Client(reply)
    print(getattr(cache, method)("000001.SZ", 3))
"""


@pytest.mark.parametrize(
    "case, loop_gives",
    [
        ("decode() empties the list", [1]),
        ("decode() shrinks the list", [1]),
        ("decode() appends to the list", [1, 2, 3, 4]),
        ("loads empties the list", [1]),
        ("loads appends to the list", [1, 2, 3, 4]),
    ],
)
def test_reply_list_changed_while_decoded_reads_as_a_for_loop(case, loop_gives):
    proc = run_python(CHANGING_REPLY.format(case=case))
    assert proc.returncode == 0, proc.stderr
    loop, history, history_ticks = proc.stdout.splitlines()
    assert loop == repr(loop_gives)
    assert history == history_ticks == loop


# An element freed while the reply is read: a finaliser that the collector runs in the middle of the
# first element's value puts a copy in its place in the client's reply list, so the reader's own
# reference is the last one and the element is freed once read; from then on each run allocates an
# element of the same size and layout holding the later elements' key, which takes the freed block.
# A reader that still compared keys against the freed element read them as the first element's key
# (and the sanitized build reports a read of freed memory). Elements stay under 512 bytes, so that the
# small-object allocator hands the freed block out again.
FREED_ELEMENT = """
import gc
import simplejson
from valtrix.nimbra.mod.mod_quant_data import kvcache


def element(key, i):
    # the key first, then a value with many containers: the collector runs while it is read
    text = b'{"%s": [%d, %s]}' % (key.encode(), i, b",".join([b"{}", b"[]"] * 80))
    return text + b" " * (480 - len(text))


def arm(reply):
    copy = bytes(bytearray(reply[0]))
    runs = []
    fillers = []

    class Finalised:
        def __del__(self):
            runs.append(1)
            if len(runs) == 20:  # inside the first element's value
                reply[0] = copy
            fillers.append(copy.replace(b"key_A", b"key_B"))
            again()

    def again():
        f = Finalised()
        f.cycle = f

    again()
    return runs


class Client:
    def __init__(self, reply):
        self.reply = reply

    def lrange(self, key, start, stop):
        self.runs = arm(self.reply)
        return self.reply


def fresh():
    return [element("key_A", 0)] + [element("key_B", i) for i in range(1, 6)]


gc.set_threshold(1)
client = Client(fresh())
client.lrange("k", -6, -1)
plain = [simplejson.loads(x) for x in client.reply]
print(plain == [simplejson.loads(x) for x in fresh()])
for method in ("history", "history_ticks"):
    cache = kvcache.KvCache.__new__(kvcache.KvCache)
    cache._redis = Client(fresh())
    got = getattr(cache, method)("000001.SZ", 6)
    print(got == plain, len(cache._redis.runs) > 20, [list(d) for d in got])
"""


def test_element_freed_while_the_reply_is_read_reads_as_loads_per_element():
    proc = run_python(FREED_ELEMENT)
    assert proc.returncode == 0, proc.stderr
    plain, *methods = proc.stdout.splitlines()
    assert plain == "True"
    keys = [["key_A"]] + [["key_B"]] * 5
    assert methods == [f"True True {keys}"] * 2


# -- the retry rule, on the real server -----------------------------------------------------------


def test_killed_connection_is_retried_once_and_the_read_succeeds(cache, writer):
    writer.rpush(CODE, dumps(bar(0)), dumps(bar(1)))
    before = writer.info("stats")["total_connections_received"]
    spy = Spy(cache._redis, after_borrow=kill_connection(writer))
    assert cache.history(CODE, 5) == [bar(0), bar(1)]
    assert spy.sends == 2  # first send lost with the killed connection, then one more
    assert len(spy.released) == 1
    # one connection opened at borrowing, one more for the second attempt
    assert writer.info("stats")["total_connections_received"] == before + 2
    assert not spy.pool._in_use_connections
    spy.after_borrow = None
    assert cache.get_current_bar(CODE) == bar(1)  # the reopened connection is pooled and works
    assert spy.sends == 3 and len(spy.released) == 2


@pytest.mark.parametrize(
    "setup, read, expected",
    [
        (
            lambda w: w.set("snapshot:" + CODE, dumps({"asks": [1]})),
            lambda c: c.get_snapshot(CODE)["asks"],
            [1],
        ),
        (lambda w: w.hset("settlement", CODE, "3.5"), lambda c: c.get_settle_price(CODE), 3.5),
        (lambda w: w.rpush(CODE, dumps(1)), lambda c: c.get_current_bar(CODE), 1),
        (lambda w: w.rpush("tick_" + CODE, dumps(2)), lambda c: c.history_ticks(CODE, 1), [2]),
    ],
)
def test_each_read_command_survives_a_client_kill(cache, writer, setup, read, expected):
    setup(writer)
    spy = Spy(cache._redis, after_borrow=kill_connection(writer))
    assert read(cache) == expected
    assert spy.sends == 2 and len(spy.released) == 1


def test_connection_killed_between_reads(cache, writer):
    writer.rpush(CODE, dumps(1))
    assert cache.get_current_bar(CODE) == 1
    writer.client_kill_filter(_type="normal", skipme=True)
    assert cache.get_current_bar(CODE) == 1


def test_error_reply_is_sent_twice_then_raised(cache, writer):
    writer.set(CODE, "a string, not a list")
    writer.config_resetstat()
    spy = Spy(cache._redis)
    with pytest.raises(redis.exceptions.ResponseError, match="WRONGTYPE") as info:
        cache.history(CODE, 3)
    assert spy.sends == 2 and len(spy.released) == 1
    assert writer.info("commandstats")["cmdstat_lrange"]["calls"] == 2
    assert isinstance(info.value.__context__, redis.exceptions.ResponseError)


def test_server_stopped_mid_run_gives_a_clean_error(own_redis_server, parser_class):
    own_redis_server.client().rpush(CODE, dumps(bar(0)))
    url = own_redis_server.url
    cache = with_parser(KvCache(url), url, parser_class)
    assert cache.get_current_bar(CODE) == bar(0)
    spy = Spy(cache._redis, after_borrow=lambda conn: own_redis_server.stop())
    start = time.monotonic()
    with pytest.raises(redis.exceptions.ConnectionError) as info:
        cache.history(CODE, 1)
    assert time.monotonic() - start < 30
    assert spy.sends == 2  # two attempts, no third
    assert len(spy.released) == 1
    assert isinstance(info.value.__context__, (redis.exceptions.ConnectionError, OSError))
    spy.after_borrow = None
    with pytest.raises(redis.exceptions.ConnectionError):  # refused at borrowing: no retry
        cache.get_snapshot(CODE)
    assert spy.sends == 2


def test_unreachable_server(tmp_path, parser_class):
    url = f"unix://{tmp_path}/no-such.sock"
    cache = with_parser(KvCache(url), url, parser_class)
    start = time.monotonic()
    with pytest.raises(redis.exceptions.ConnectionError):
        cache.get_current_bar(CODE)
    assert time.monotonic() - start < 30


def test_other_exceptions_are_not_retried(cache, writer, monkeypatch):
    writer.rpush(CODE, dumps(1))
    spy = Spy(cache._redis)

    def boom(*args, **options):
        raise KeyError("parse")

    monkeypatch.setattr(cache._redis, "parse_response", boom)
    with pytest.raises(KeyError):
        cache.get_current_bar(CODE)
    assert spy.sends == 1 and len(spy.released) == 1


# -- which commands the retry covers -----------------------------------------------------------------


def test_only_the_read_commands_take_the_retry_path(cache, writer, monkeypatch):
    base_calls = []
    original = redis.client.Redis.execute_command

    def recording(self, *args, **options):
        base_calls.append((args, options))
        return original(self, *args, **options)

    monkeypatch.setattr(redis.client.Redis, "execute_command", recording)
    client = cache._redis
    assert client.set("k", "v") is True
    assert client.rpush("l", "1") == 1
    assert client.hset("h", "f", "1") == 1
    assert client.delete("k") == 1
    assert [args[0] for args, _ in base_calls] == ["SET", "RPUSH", "HSET", "DEL"]
    assert base_calls[0][0] == ("SET", "k", "v")
    base_calls.clear()
    assert client.get("nothing") is None
    assert client.lindex("l", -1) == b"1"
    assert client.lrange("l", 0, -1) == [b"1"]
    assert client.hget("h", "f") == b"1"
    assert client.execute_command("get", "l2") is None  # command names are case-insensitive
    assert base_calls == []


def test_command_name_without_utf8_goes_to_the_base_client(monkeypatch):
    # A lone surrogate names no command of ours: the base client has it, unsent by this class.
    base_calls = []
    monkeypatch.setattr(
        redis.client.Redis,
        "execute_command",
        lambda self, *args, **options: base_calls.append(args) or "base",
    )
    client = Redis(host="127.0.0.1", port=1)
    assert client.execute_command("GET\ud800", "k") == "base"
    assert base_calls == [("GET\ud800", "k")]


def test_encoder_error_of_a_command_name_other_than_a_surrogate_reaches_the_caller():
    # Not taken for "no command of ours": the name's MemoryError reaches the caller, nothing is sent.
    proc = run_python_short_of_memory(
        """
        from valtrix.nimbra.mod.mod_quant_data.kvcache import Redis
        client = Redis(host="127.0.0.1", port=1)
        name = "\\xe9" * 40_000_000  # 40 MB as Latin-1 text: its UTF-8 takes 80 MB more
        short_of_memory()
        try:
            client.execute_command(name, "k")
        except Exception as e:
            print(type(e).__name__)
        """
    )
    assert (proc.returncode, proc.stdout) == (0, "MemoryError\n"), proc.stderr


def test_retry_keeps_options_for_the_reply_parser(cache, writer):
    writer.set("k", "v")
    spy = Spy(cache._redis, after_borrow=kill_connection(writer))
    assert cache._redis.execute_command("GET", "k", keys=["k"]) == b"v"
    assert spy.sends == 2


# -- import and hostile input -----------------------------------------------------------------------


def test_imports_cleanly():
    assert imports_cleanly(MODULE).returncode == 0


@pytest.mark.parametrize("missing", ["simplejson", "redis", "numpy"])
def test_import_fails_without_dependency(missing):
    proc = imports_cleanly(MODULE, missing=missing)
    assert proc.returncode != 0
    assert f"ModuleNotFoundError: {missing}" in proc.stderr


def test_hostile_inputs(redis_server, writer):
    writer.rpush(CODE, dumps(1))
    run_hostile(
        MODULE,
        [
            "KvCache",
            "Redis.from_url",
            "live.get_current_bar",
            "live.get_settle_price",
            "live.history",
            "live.get_snapshot",
            "live.history_ticks",
            "live._redis.execute_command",
            "KvCache.get_snapshot",
            "KvCache.history",
        ],
        setup=f"""
import {MODULE} as _kv
_kv.live = _kv.KvCache({redis_server.url!r})
""",
    )
    assert writer.lrange(CODE, 0, -1) == [dumps(1)]  # nothing written by a read
