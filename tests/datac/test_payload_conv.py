import datetime
import functools
import inspect
import io

import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tests.child import run_python
from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra.datac import payload_conv as pc

MODULE = "valtrix.nimbra.datac.payload_conv"
D1, D2 = datetime.date(2024, 1, 2), datetime.date(2024, 1, 3)


@pytest.fixture
def nimbra_function():
    """A function object of the package; its http_converter is removed again afterwards."""
    f = pc.http_conv_trading_hours
    yield f
    vars(f).pop("http_converter", None)


def data_function(order_book_ids, market="cn"):
    """Stand-in data function."""
    return order_book_ids


# --- xrdatah_serialize -------------------------------------------------------------------------


def test_module_body_order():
    assert [k for k in vars(pc) if not k.startswith("__")] == [
        "partial",
        "Iterable",
        "pd",
        "xrdatah_serialize",
        "http_conv_list_to_csv",
        "http_conv_trading_hours",
        "http_conv_instruments",
        "tick_to_dict",
        "http_conv_ticks",
        "http_conv_dict_to_csv",
        "http_conv_index_compoents",
    ]


def test_module_body_names():
    assert pc.partial is functools.partial
    from collections.abc import Iterable

    assert pc.Iterable is Iterable
    assert pc.pd is pd


def test_factory_form_is_a_partial_of_the_decorator():
    deco = pc.xrdatah_serialize(converter=pc.http_conv_list_to_csv, name="trading_date")
    assert isinstance(deco, functools.partial)
    assert deco.func is pc.xrdatah_serialize
    assert deco.args == ()
    assert deco.keywords == {"converter": pc.http_conv_list_to_csv, "name": "trading_date"}


def test_attaching_returns_the_same_object_with_a_partial():
    def f(x):
        return x

    out = pc.xrdatah_serialize(converter=pc.http_conv_list_to_csv, name="trading_date")(f)
    assert out is f
    assert f.__name__ == "f"
    conv = f.http_converter
    assert isinstance(conv, functools.partial)
    assert conv.func is pc.http_conv_list_to_csv
    assert conv.keywords == {"name": "trading_date"}
    assert conv([D1, D2]) == "trading_date\n2024-01-02\n2024-01-03"
    assert conv([]) == "trading_date\n"


def test_positional_forms_and_stored_keywords_are_a_copy():
    kwargs = {"name": "market_code"}
    out = pc.xrdatah_serialize(data_function, pc.http_conv_list_to_csv, **kwargs)
    assert out is data_function
    kwargs["name"] = "changed"
    assert data_function.http_converter(["000001.XSHE"]) == "market_code\n000001.XSHE"


def test_factory_reads_the_module_global_at_call_time(monkeypatch):
    original = pc.xrdatah_serialize
    calls = []

    def recorder(*args, **kwargs):
        calls.append((args, kwargs))

    monkeypatch.setattr(pc, "xrdatah_serialize", recorder)
    made = original(converter=str, name="n")
    assert made.func is recorder
    made("target")
    assert calls == [(("target",), {"converter": str, "name": "n"})]


def test_call_time_name_overrides_stored_one():
    def f():
        pass

    pc.xrdatah_serialize(converter=pc.http_conv_list_to_csv, name="trading_date")(f)
    assert f.http_converter([D1], name="d") == "d\n2024-01-02"
    assert f.http_converter([D1]) == "trading_date\n2024-01-02"


def test_without_converter_type_error_and_no_attribute():
    def f():
        pass

    with pytest.raises(TypeError, match="the first argument must be callable"):
        pc.xrdatah_serialize(f)
    assert not hasattr(f, "http_converter")
    with pytest.raises(TypeError):
        pc.xrdatah_serialize(name="x")(f)
    assert not hasattr(f, "http_converter")


def test_more_than_two_positionals():
    with pytest.raises(
        TypeError,
        match=r"^xrdatah_serialize\(\) takes from 0 to 2 positional arguments but 3 were given$",
    ):
        pc.xrdatah_serialize(data_function, pc.http_conv_list_to_csv, "x")


def test_signature():
    assert str(inspect.signature(pc.xrdatah_serialize)) == "(f=None, converter=None, **kwargs)"
    assert str(inspect.signature(pc.http_conv_list_to_csv)) == "(data, **kwargs)"
    assert str(inspect.signature(pc.http_conv_index_compoents)) == "(data, **kwargs)"
    assert str(inspect.signature(pc.tick_to_dict)) == "(t)"


def test_decorated_nimbra_function_keeps_its_identity_and_signature(nimbra_function):
    before = inspect.signature(nimbra_function)
    out = pc.xrdatah_serialize(converter=pc.http_conv_list_to_csv, name="hours")(nimbra_function)
    assert out is nimbra_function
    assert inspect.signature(out) == before
    assert out.__name__ == "http_conv_trading_hours"
    assert out.__module__ == MODULE
    assert out.http_converter(["a"]) == "hours\na"
    assert out([("09:30", "11:30")]) == "start_at,end_at\n09:30,11:30"


# --- http_conv_list_to_csv ---------------------------------------------------------------------


class Code(str):
    pass


@pytest.mark.parametrize(
    "data, kwargs, expected",
    [
        ([D1, D2], {"name": "trading_date"}, "trading_date\n2024-01-02\n2024-01-03"),
        ([], {"name": "trading_date"}, "trading_date\n"),
        ([], {}, "Unknown\n"),
        (D1, {"name": "trading_date"}, "trading_date\n2024-01-02"),
        (pd.Timestamp("2024-01-02"), {"name": "t"}, "t\n2024-01-02 00:00:00"),
        ([pd.Timestamp("2024-01-02 09:30")], {}, "Unknown\n2024-01-02 09:30:00"),
        (
            ["000001.XSHE", "600000.XSHG"],
            {"name": "market_code"},
            "market_code\n000001.XSHE\n600000.XSHG",
        ),
        ([1, 2.5, None, True], {}, "Unknown\n1\n2.5\nNone\nTrue"),
        (None, {}, "Unknown\nNone"),
        ("abc", {}, "Unknown\nabc"),
        ([Code("x")], {"name": Code("n")}, "n\nx"),
        ([D1], {"name": "n", "other": 1}, "n\n2024-01-02"),
        ([D1], {"name": ""}, "\n2024-01-02"),
        (["平安银行"], {"name": "名称"}, "名称\n平安银行"),
    ],
)
def test_list_to_csv(data, kwargs, expected):
    assert pc.http_conv_list_to_csv(data, **kwargs) == expected


def test_list_to_csv_tuple_is_one_quoted_element():
    # (1, 2) holds a comma, so it is one quoted field, not two.
    assert pc.http_conv_list_to_csv((1, 2)) == 'Unknown\n"(1, 2)"'
    assert pc.http_conv_list_to_csv([(1,)]) == 'Unknown\n"(1,)"'


def test_list_to_csv_table_is_one_quoted_field():
    # Written as pandas prints it, over several lines: one field, so quoted.
    df = pd.DataFrame({"a": [1, 2]})
    assert "\n" in str(df) and '"' not in str(df)
    assert pc.http_conv_list_to_csv(df, name="t") == 't\n"' + str(df) + '"'
    series = pd.Series([1], name="s")
    assert "\n" in str(series) and '"' not in str(series)
    assert pc.http_conv_list_to_csv(series) == 'Unknown\n"' + str(series) + '"'


def test_list_subclass_stays_a_list():
    class L(list):
        pass

    assert pc.http_conv_list_to_csv(L(["a", "b"])) == "Unknown\na\nb"


def test_list_subclass_is_walked_through_its_own_iter():
    class L(list):
        def __iter__(self):
            return iter(["x", "y"])

    assert pc.http_conv_list_to_csv(L(["a"])) == "Unknown\nx\ny"


class Changing:
    """An element whose str() first changes the list that holds it."""

    def __init__(self, text, change):
        self.text, self.change = text, change

    def __str__(self):
        self.change()
        return self.text


@pytest.mark.parametrize(
    "change",
    [list.clear, lambda data: data.__delitem__(slice(1, None)), lambda data: data.append("z")],
    ids=["emptied", "shrunk", "grown"],
)
def test_list_changed_while_written_reads_as_a_for_loop(change):
    def build():
        data = []
        data += [Changing("a", lambda: change(data)), "b", "c"]
        return data

    assert pc.http_conv_list_to_csv(build()) == "\n".join(["Unknown", *(str(x) for x in build())])


@pytest.mark.parametrize(
    "value, field",
    [
        ("plain", "plain"),
        ("with space", "with space"),
        ("a,b", '"a,b"'),
        ('say "hi"', '"say ""hi"""'),
        ('"', '""""'),
        ("line\nbreak", '"line\nbreak"'),
        ("cr\rhere", '"cr\rhere"'),
        ("crlf\r\n", '"crlf\r\n"'),
        ("tab\there", "tab\there"),
        ("单引号'", "单引号'"),
        ("逗号,中文", '"逗号,中文"'),
        ("\ud800,", '"\ud800,"'),
        ("nul\x00", "nul\x00"),
    ],
)
def test_safe_form_quoting(value, field):
    assert pc.http_conv_list_to_csv([value], name=value) == f"{field}\n{field}"
    assert pc.http_conv_trading_hours([(value, value)]) == f"start_at,end_at\n{field},{field}"
    assert pc.http_conv_dict_to_csv({value: value}) == f"name,value\n{field},{field}"
    assert pc.http_conv_index_compoents({value: [value]}) == f"date,market_code\n{field},{field}"


def test_quoted_rows_read_back_with_a_csv_reader():
    import csv
    import io

    values = ["a,b", 'x"y', "l\nm", "c\rd", "plain"]
    text = pc.http_conv_list_to_csv(values, name="v,1")
    rows = list(csv.reader(io.StringIO(text, newline="")))
    assert rows == [["v,1"]] + [[v] for v in values]
    text = pc.http_conv_dict_to_csv(dict(zip(values, reversed(values))))
    rows = list(csv.reader(io.StringIO(text, newline="")))
    assert rows == [["name", "value"]] + [[k, v] for k, v in zip(values, reversed(values))]


# A field that must be quoted is a str whose own replace() doubles its quotes; a str subclass's
# replace() that gives no text is refused with TypeError, however the field came (the name itself, an
# item's __str__, a value's __format__). Each case runs in a child: text taken on trust crashes it.
ODD_TEXT = """
    from valtrix.nimbra.datac import payload_conv as pc

    class Odd(str):
        def replace(self, old, new, count=-1):
            return 12345

    class Shown:
        def __init__(self, text):
            self.text = text

        def __str__(self):
            return self.text

    class Formatted(Shown):
        def __format__(self, spec):
            return self.text

    try:
        {call}
    except TypeError as e:
        print(e)
    """


@pytest.mark.parametrize(
    "call",
    [
        "pc.http_conv_list_to_csv([1], name=Odd('a,b'))",
        "pc.http_conv_list_to_csv([Shown(Odd('x\"y'))], name='n')",
        "pc.http_conv_index_compoents([Shown(Odd('a,b'))])",
        "pc.http_conv_trading_hours([('9:30', Shown(Odd('11,30')))])",
        "pc.http_conv_dict_to_csv({Formatted(Odd('a,b')): 1})",
        "pc.http_conv_index_compoents({'d': [Formatted(Odd('a,b'))]})",
    ],
)
def test_field_whose_replace_gives_no_text_is_refused(call):
    child = run_python(ODD_TEXT.format(call=call))
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout == "replace() returned non-string (type int)\n"


@pytest.mark.parametrize("name", [5, None, b"n", ["n"]])
def test_list_to_csv_non_text_name(name):
    with pytest.raises(TypeError):
        pc.http_conv_list_to_csv([D1], name=name)


def test_list_to_csv_arity_and_failing_str():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'data'"):
        pc.http_conv_list_to_csv()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        pc.http_conv_list_to_csv([1], [2])
    assert pc.http_conv_list_to_csv(data=[1]) == "Unknown\n1"

    class Bad:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        pc.http_conv_list_to_csv([1, Bad()])


# --- trading hours -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "hours, expected",
    [
        ([("09:30", "11:30"), ("13:00", "15:00")], "start_at,end_at\n09:30,11:30\n13:00,15:00"),
        ("09:30-11:30", "start_at,end_at\n09:30-11:30"),
        ([], "start_at,end_at\n"),
        ((), "start_at,end_at\n"),
        ([[datetime.time(9, 30), datetime.time(11, 30)]], "start_at,end_at\n09:30:00,11:30:00"),
        ([(930, 1130)], "start_at,end_at\n930,1130"),
        (iter([("a", "b")]), "start_at,end_at\na,b"),
        (["ab"], "start_at,end_at\na,b"),
    ],
)
def test_trading_hours(hours, expected):
    assert pc.http_conv_trading_hours(hours) == expected


@pytest.mark.parametrize(
    "hours, exc, message",
    [
        ([("09:30",)], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        ([("a", "b", "c")], ValueError, r"too many values to unpack \(expected 2\)"),
        ([1], TypeError, "cannot unpack non-iterable int object"),
        (None, TypeError, "'NoneType' object is not iterable"),
        (5, TypeError, "'int' object is not iterable"),
    ],
)
def test_trading_hours_errors(hours, exc, message):
    with pytest.raises(exc, match=message):
        pc.http_conv_trading_hours(hours)


# --- instruments -------------------------------------------------------------------------------


class Instrument:
    def __init__(self, **fields):
        self.__dict__.update(fields)


def test_instruments_empty_is_none():
    assert pc.http_conv_instruments([]) is None
    assert pc.http_conv_instruments(None) is None


def test_single_instrument_not_in_a_list():
    ins = Instrument(market_code="000001.XSHE", symbol="平安银行", lot=100)
    assert pc.http_conv_instruments(ins) == "market_code,symbol,lot\n000001.XSHE,平安银行,100\n"


def test_instruments_missing_attribute_is_an_empty_field():
    a = Instrument(market_code="A", symbol="x", note="a,b")
    b = Instrument(symbol="y", market_code="B", extra='q"')
    assert (
        pc.http_conv_instruments([a, b])
        == 'market_code,symbol,note,extra\nA,x,"a,b",\nB,y,,"q"""\n'
    )


def test_instruments_errors():
    with pytest.raises(KeyError):
        pc.http_conv_instruments([Instrument(symbol="x")])
    with pytest.raises(AttributeError):
        pc.http_conv_instruments([1])


# --- ticks -------------------------------------------------------------------------------------


class Tick:
    def __init__(self, asks, ask_vols, bids, bid_vols, market_code="000001.XSHE", last=10.05):
        self.market_code = market_code
        self.last = last
        self.asks = asks
        self.ask_vols = ask_vols
        self.bids = bids
        self.bid_vols = bid_vols
        self._hidden = 1


def test_tick_to_dict_full_ladders():
    d = pc.tick_to_dict(Tick([10.1, 10.2], [100, 200], [10.0], [300]))
    assert list(d.items()) == [
        ("last", 10.05),
        ("market_code", "000001.XSHE"),
        ("ask0", 10.1),
        ("ask1", 10.2),
        ("ask_vol0", 100),
        ("ask_vol1", 200),
        ("bid0", 10.0),
        ("bid_vol0", 300),
    ]


@pytest.mark.parametrize(
    "ladders, keys",
    [
        (([1], [2], [3], None), ["ask0", "ask_vol0", "bid0"]),
        (([1], [2], None, [4]), ["ask0", "ask_vol0", "bid_vol0"]),
        ((None, None, None, None), []),
        ((5, 6.0, None, None), []),
        (("10.1", None, None, None), ["ask0", "ask1", "ask2", "ask3"]),
        (((1, 2), iter([3]), [], None), ["ask0", "ask1", "ask_vol0"]),
    ],
)
def test_tick_to_dict_ladder_shapes(ladders, keys):
    d = pc.tick_to_dict(Tick(*ladders))
    assert list(d) == ["last", "market_code"] + keys
    for k in ("asks", "ask_vols", "bids", "bid_vols"):
        assert k not in d


def test_text_ladder_gives_one_key_per_character():
    d = pc.tick_to_dict(Tick("10.1", None, None, None))
    assert [d[f"ask{i}"] for i in range(4)] == ["1", "0", ".", "1"]


def test_ladder_key_replaces_existing_attribute_in_place():
    t = Tick([1.5], None, None, None)
    t.ask0 = "old"
    d = pc.tick_to_dict(t)
    assert list(d.items()) == [("ask0", 1.5), ("last", 10.05), ("market_code", "000001.XSHE")]


def test_methods_and_properties_are_read():
    class T2(Tick):
        @property
        def spread(self):
            return 0.1

        def volume(self):
            return 1

    d = pc.tick_to_dict(T2(None, None, None, None))
    assert d["spread"] == 0.1
    assert d["volume"]() == 1


@pytest.mark.parametrize("missing", ["asks", "ask_vols", "bids", "bid_vols"])
def test_missing_ladder_key_error(missing):
    t = Tick([1], [2], [3], [4])
    delattr(t, missing)
    with pytest.raises(KeyError) as info:
        pc.tick_to_dict(t)
    assert info.value.args == (missing,)
    with pytest.raises(KeyError):
        pc.http_conv_ticks([t])


def test_plain_dict_is_no_tick():
    with pytest.raises(KeyError) as info:
        pc.tick_to_dict({"asks": [1], "ask_vols": [1], "bids": [1], "bid_vols": [1]})
    assert info.value.args == ("asks",)


def test_attribute_error_reaches_the_caller():
    class Raising(Tick):
        @property
        def broken(self):
            raise RuntimeError("feed down")

    with pytest.raises(RuntimeError, match="feed down"):
        pc.tick_to_dict(Raising([1], [1], [1], [1]))


def test_http_conv_ticks():
    ticks = [
        Tick([10.1, 10.2], [100, 200], [10.0], [300]),
        Tick([20.5], [5], None, None, market_code="600000.XSHG", last=20.4),
    ]
    assert pc.http_conv_ticks(ticks) == (
        "market_code,last,ask0,ask1,ask_vol0,ask_vol1,bid0,bid_vol0\n"
        # pandas holds a column with a missing value as floats.
        "000001.XSHE,10.05,10.1,10.2,100,200.0,10.0,300.0\n"
        "600000.XSHG,20.4,20.5,,5,,,\n"
    )
    assert (
        pc.http_conv_ticks(ticks[1]) == "market_code,last,ask0,ask_vol0\n600000.XSHG,20.4,20.5,5\n"
    )


def test_http_conv_ticks_uses_the_module_tick_to_dict(monkeypatch):
    monkeypatch.setattr(pc, "tick_to_dict", lambda t: {"market_code": "X", "v": t})
    assert pc.http_conv_ticks([1, 2]) == "market_code,v\nX,1\nX,2\n"


def test_http_conv_ticks_without_market_code():
    with pytest.raises(KeyError):
        pc.http_conv_ticks([])
    t = Tick([1], [1], [1], [1])
    del t.market_code
    with pytest.raises(KeyError):
        pc.http_conv_ticks(t)


# --- name/value --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "d, expected",
    [
        ({}, "name,value\n"),
        ({"a": 1, "b": 2.5}, "name,value\na,1\nb,2.5"),
        ({D1: None, 3: True}, "name,value\n2024-01-02,None\n3,True"),
        ({"x": "a,b"}, 'name,value\nx,"a,b"'),
    ],
)
def test_dict_to_csv(d, expected):
    assert pc.http_conv_dict_to_csv(d) == expected


def test_dict_to_csv_uses_format_and_items():
    class Fmt:
        def __format__(self, fmt):
            return "formatted" + fmt

        def __str__(self):
            return "str"

    assert pc.http_conv_dict_to_csv({"k": Fmt()}) == "name,value\nk,formatted"
    series = pd.Series([1, 2], index=["a", "b"])
    assert pc.http_conv_dict_to_csv(series) == "name,value\na,1\nb,2"


@pytest.mark.parametrize("d", [None, 5, [("a", 1)]])
def test_dict_to_csv_without_items(d):
    with pytest.raises(AttributeError):
        pc.http_conv_dict_to_csv(d)


# --- index components --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data, kwargs, expected",
    [
        (
            ["000001.XSHE", "600000.XSHG"],
            {"name": "market_code"},
            "market_code\n000001.XSHE\n600000.XSHG",
        ),
        (["a"], {}, "Unknown\na"),
        ([], {}, "Unknown\n"),
        ({}, {}, "date,market_code"),
        ({D1: []}, {}, "date,market_code"),
        (
            {D1: ["000001.XSHE", "600000.XSHG"]},
            {},
            "date,market_code\n2024-01-02,000001.XSHE\n2024-01-02,600000.XSHG",
        ),
        (
            {D1: ["a"], D2: ("b",)},
            {"name": "ignored"},
            "date,market_code\n2024-01-02,a\n2024-01-03,b",
        ),
        ("abc", {}, "abc"),
        (None, {}, "None"),
        ((1, 2), {}, "(1, 2)"),
        (5, {"name": "x"}, "5"),
    ],
)
def test_index_components(data, kwargs, expected):
    assert pc.http_conv_index_compoents(data, **kwargs) == expected


def test_index_components_list_goes_through_the_module_list_converter(monkeypatch):
    monkeypatch.setattr(pc, "http_conv_list_to_csv", lambda data, **kw: ("called", data, kw))
    assert pc.http_conv_index_compoents(["a"], name="n") == ("called", ["a"], {"name": "n"})


@pytest.mark.parametrize("value", [None, 5])
def test_index_components_value_not_iterable(value):
    with pytest.raises(TypeError):
        pc.http_conv_index_compoents({D1: value})


class Unformattable:
    def __format__(self, fmt):
        raise RuntimeError("no format")


def test_index_components_date_is_formatted_only_with_a_code():
    # A date is written only on the lines of its codes: without codes it is never formatted.
    assert pc.http_conv_index_compoents({Unformattable(): []}) == "date,market_code"
    assert pc.http_conv_index_compoents({D1: ["a"], Unformattable(): ()}) == (
        "date,market_code\n2024-01-02,a"
    )
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        pc.http_conv_index_compoents({Unformattable(): None})
    with pytest.raises(RuntimeError, match="no format"):
        pc.http_conv_index_compoents({Unformattable(): ["a"]})


class Refused:
    """A value whose str() and format() both raise, naming the value."""

    def __init__(self, name):
        self.name = name

    def __str__(self):
        raise RuntimeError(self.name)

    def __format__(self, fmt):
        raise RuntimeError(self.name)


@pytest.mark.parametrize(
    "convert, data",
    [
        (pc.http_conv_trading_hours, [(Refused("first"), Refused("second"))]),
        (pc.http_conv_dict_to_csv, {Refused("first"): Refused("second")}),
        (pc.http_conv_index_compoents, {Refused("first"): [Refused("second")]}),
    ],
)
def test_row_fields_are_rendered_left_to_right(convert, data):
    # "{},{}" fills in its first field first: that one's error is the one raised.
    with pytest.raises(RuntimeError) as caught:
        convert(data)
    assert caught.value.args == ("first",)


# --- read back with pandas ----------------------------------------------------------------------
#
# Every text converter writes CSV that pandas reads back to what it was given, field for field, as
# text. Two limits of the format: a one-column row whose text is empty is a blank line (the same
# text as no row), so list elements are never empty; and NUL, which the C parser ends a field at.

FIELD_TEXT = st.text(
    st.characters(blacklist_categories=("Cs",), blacklist_characters="\x00\ufeff"), max_size=12
)
# Codes and names mixing the characters that need quoting with plain ones.
TRICKY_TEXT = st.one_of(
    FIELD_TEXT,
    st.text(st.sampled_from('0123456789.XSHEG ,"\r\n平安'), max_size=12),
)
NON_EMPTY = TRICKY_TEXT.filter(bool)
DATES = st.dates(min_value=datetime.date(1990, 1, 1), max_value=datetime.date(2100, 12, 31))
STAMPS = st.datetimes(
    min_value=datetime.datetime(1990, 1, 1), max_value=datetime.datetime(2100, 12, 31)
).map(pd.Timestamp)
NUMBERS = st.one_of(st.integers(), st.floats(allow_nan=False))
SMALL_TABLES = st.lists(st.tuples(st.integers(-99, 99), NON_EMPTY), min_size=1, max_size=3).map(
    lambda rows: pd.DataFrame(rows, columns=["n", "market_code"])
)
SMALL_SERIES = st.lists(st.floats(allow_nan=False, width=32), min_size=1, max_size=3).map(
    lambda values: pd.Series(values, name="close")
)
# What the data functions that carry a converter return: lists of days, stamps and codes, or a
# table or a series (one element, written as its printed form).
LIST_DATA = st.one_of(
    st.lists(st.one_of(DATES, STAMPS, NON_EMPTY, NUMBERS), max_size=8),
    SMALL_TABLES,
    SMALL_SERIES,
    DATES,
)


def read_back(text, **kwargs):
    return pd.read_csv(
        io.StringIO(text, newline=""),
        dtype=str,
        keep_default_na=False,
        skip_blank_lines=False,
        **kwargs,
    )


@settings(max_examples=40, deadline=None)
@given(data=LIST_DATA, name=NON_EMPTY)
def test_list_csv_reads_back_with_pandas(data, name):
    back = read_back(pc.http_conv_list_to_csv(data, name=name))
    assert list(back.columns) == [name]
    items = data if isinstance(data, list) else [data]
    assert back[name].tolist() == [str(item) for item in items]


@settings(max_examples=25, deadline=None)
@given(d=st.dictionaries(TRICKY_TEXT, st.one_of(TRICKY_TEXT, NUMBERS, DATES), max_size=6))
def test_name_value_csv_reads_back_with_pandas(d):
    back = read_back(pc.http_conv_dict_to_csv(d))
    assert list(back.columns) == ["name", "value"]
    assert back.values.tolist() == [[f"{k}", f"{v}"] for k, v in d.items()]


@settings(max_examples=25, deadline=None)
@given(data=st.dictionaries(DATES, st.lists(TRICKY_TEXT, max_size=4), max_size=4))
def test_index_components_csv_reads_back_with_pandas(data):
    # Without a line after the header there is no row at all: read only when rows were written.
    text = pc.http_conv_index_compoents(data)
    rows = [[f"{day}", f"{code}"] for day, codes in data.items() for code in codes]
    if not rows:
        assert text == "date,market_code"
        return
    back = read_back(text)
    assert list(back.columns) == ["date", "market_code"]
    assert back.values.tolist() == rows


@settings(max_examples=25, deadline=None)
@given(hours=st.lists(st.tuples(TRICKY_TEXT, TRICKY_TEXT), max_size=5))
def test_trading_hours_csv_reads_back_with_pandas(hours):
    back = read_back(pc.http_conv_trading_hours(hours))
    assert list(back.columns) == ["start_at", "end_at"]
    assert back.values.tolist() == [[start, end] for start, end in hours]


# Table texts are pandas' own to_csv, which leaves a lone CR unquoted (its line end is LF), so a CR
# would split the row on reading: those texts hold none.
TABLE_TEXT = TRICKY_TEXT.filter(lambda text: "\r" not in text)
INSTRUMENT_FIELDS = st.fixed_dictionaries(
    {"market_code": TABLE_TEXT},
    optional={"symbol": TABLE_TEXT, "exchange": TABLE_TEXT, "note": TABLE_TEXT},
)


@settings(max_examples=25, deadline=None)
@given(records=st.lists(INSTRUMENT_FIELDS, min_size=1, max_size=5))
def test_instruments_csv_reads_back_with_pandas(records):
    expected = pd.DataFrame(records).set_index("market_code").fillna("")
    back = read_back(pc.http_conv_instruments([Instrument(**r) for r in records]))
    # The index column is read as text like the others (index_col would infer its type).
    assert back.columns[0] == "market_code"
    back = back.set_index("market_code")
    assert list(back.columns) == list(expected.columns)
    assert back.index.tolist() == expected.index.tolist()
    assert back.values.tolist() == expected.values.tolist()


# --- module ------------------------------------------------------------------------------------


def test_imports_cleanly():
    proc = imports_cleanly(MODULE)
    assert proc.returncode == 0, proc.stderr


def test_import_fails_without_pandas():
    proc = imports_cleanly(MODULE, missing="pandas")
    assert proc.returncode != 0
    assert "pandas" in proc.stderr


def test_hostile_inputs():
    run_hostile(
        MODULE,
        [
            "xrdatah_serialize",
            "http_conv_list_to_csv",
            "http_conv_trading_hours",
            "http_conv_instruments",
            "tick_to_dict",
            "http_conv_ticks",
            "http_conv_dict_to_csv",
            "http_conv_index_compoents",
        ],
    )
