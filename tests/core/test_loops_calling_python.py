"""Loops over a caller's list or dict whose body runs Python code (a replaced global, an element's
__format__ or __hash__, a class dict key's __eq__) that changes what is being walked: the call must
not crash and must end as the same loop written in Python ends, with the same result or the same
type of error. Each case runs in a child interpreter, so a crash fails one test, not the run."""

import pytest

from tests.child import run_python

# Shared by every case: `change(target)` grows, shrinks or empties the list or dict being walked, once,
# the first time the walked code calls it; `outcome(call)` is what a call gave: its result or the type
# of its error.
PRELUDE = """
MODE = {mode!r}
fired = []

def change(target, extra):
    if fired:
        return
    fired.append(MODE)
    if MODE == "grow":
        if isinstance(target, dict):
            target[extra] = extra
        else:
            target.append(extra)
    elif MODE == "shrink":
        if isinstance(target, dict):
            del target[list(target)[-1]]
        else:
            del target[1:]
    else:
        target.clear()

def outcome(call):
    try:
        return ("ok", call())
    except Exception as e:
        return ("error", type(e).__name__)

def compare(ours, python):
    fired.clear()
    got = ours()
    ours_fired = bool(fired)
    fired.clear()
    expected = python()
    print("fired:", ours_fired and bool(fired))
    print("ours:", repr(got))
    print("python:", repr(expected))
"""

CASES = {
    # The dates are converted through the module's global, replaced here by one that changes them.
    "calendar._map_expect_type": """
import datetime
from valtrix.nimbra.datac.services import calendar as cal

def run(ty, ours):
    dates = [20240102, 20240103, 20240104]
    name = "int8_to_date" if ty == "date" else "int_to_datetime"
    original = getattr(cal, name)

    def convert(d):
        change(dates, 20240105)
        return original(d)

    setattr(cal, name, convert)
    try:
        if ours:
            return outcome(lambda: cal._map_expect_type(ty, "%Y%m%d", dates))
        if ty == "str":
            return outcome(lambda: [convert(d).strftime("%Y%m%d") for d in dates])
        return outcome(lambda: [convert(d) for d in dates])
    finally:
        setattr(cal, name, original)

for ty in ["date", "datetime", "str"]:
    compare(lambda: run(ty, True), lambda: run(ty, False))
""",
    # The codes come back from a replaced ensure_list_of_string as the caller's own list, and each
    # code's bars are read through a replaced history_bars that changes that list.
    "factor.get_factor": """
import numpy as np
from valtrix.nimbra.datac.services import factor as fa

def bars(codes):
    def history_bars(code, count, frequency, field):
        change(codes, "600000.SH")
        if field == "orig_time":
            return np.array([20240102150000, 20240103150000, 20240104150000, 20240105150000])
        return np.array([10.0, 11.0, 12.5, 99.0])
    return history_bars

def ours():
    codes = ["000001.SZ", "000002.SZ", "000004.SZ"]
    fa.history_bars = bars(codes)
    fa.ensure_list_of_string = lambda value, name="": value if isinstance(value, list) else [value]
    result = fa.get_factor(codes, "MA2", 20240102, 20240105)
    return result["security_code"].tolist(), result["value"].tolist()

def python():
    codes = ["000001.SZ", "000002.SZ", "000004.SZ"]
    history_bars = bars(codes)
    rows = []
    for code in codes:
        history_bars(code, 6, "1d", "orig_time")
        closes = history_bars(code, 6, "1d", "close_price")
        rows.append((code, str(closes[:-1][-2:].mean())))
    return [c for c, _ in rows], [v for _, v in rows]

compare(lambda: outcome(ours), lambda: outcome(python))
""",
    # A code's __format__ changes the list of codes it sits in while the row is written.
    "payload_conv.http_conv_index_compoents": """
from valtrix.nimbra.datac import payload_conv as pc

class Code:
    def __init__(self, text, codes):
        self.text, self.codes = text, codes

    def __format__(self, spec):
        change(self.codes, "000009.SZ")
        return self.text

def data():
    codes = []
    codes += [Code("000001.SZ", codes), "000002.SZ", "000004.SZ"]
    return {"20240102": codes}

def python():
    lines = ["date,market_code"]
    for date, codes in data().items():
        for code in codes:
            lines.append("{},{}".format(date, code))
    return "\\n".join(lines)

compare(lambda: outcome(lambda: pc.http_conv_index_compoents(data())), lambda: outcome(python))
""",
    # A value's __format__ changes the dict being written.
    "payload_conv.http_conv_dict_to_csv": """
from valtrix.nimbra.datac import payload_conv as pc

class Value:
    def __init__(self, d):
        self.d = d

    def __format__(self, spec):
        change(self.d, "late")
        return "v"

def data():
    d = {"a": None, "b": 2, "c": 3}
    d["a"] = Value(d)
    return d

def python():
    return "name,value\\n" + "\\n".join("{},{}".format(k, v) for k, v in data().items())

compare(lambda: outcome(lambda: pc.http_conv_dict_to_csv(data())), lambda: outcome(python))
""",
    # A key's __hash__, run as the pair is stored into the target, changes the dict being merged.
    "mapping_ops.deep_update": """
from collections.abc import Mapping
from valtrix.nimbra.utils.mapping_ops import deep_update

class Key(str):
    source = None

    def __hash__(self):
        if Key.source is not None:
            change(Key.source, Key("late"))
        return str.__hash__(self)

    __eq__ = str.__eq__

def python_deep_update(from_dict, to_dict):
    for key, value in from_dict.items():
        if key in to_dict and isinstance(to_dict[key], Mapping) and isinstance(value, Mapping):
            python_deep_update(value, to_dict[key])
        else:
            to_dict[key] = value

def run(update):
    Key.source = None
    source = {Key("a"): 1, Key("b"): 2, Key("c"): 3}
    target = {}
    Key.source = source
    got = outcome(lambda: update(source, target))
    Key.source = None
    return got, sorted(target.items()), sorted(source.items())

compare(lambda: run(deep_update), lambda: run(python_deep_update))
""",
}


@pytest.mark.parametrize("mode", ["grow", "shrink", "clear"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_a_walked_container_changed_by_the_loop_ends_as_the_python_loop_does(case, mode):
    done = run_python(PRELUDE.format(mode=mode) + CASES[case])
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    fired = [line for line in lines if line.startswith("fired:")]
    ours = [line.partition(" ")[2] for line in lines if line.startswith("ours:")]
    python = [line.partition(" ")[2] for line in lines if line.startswith("python:")]
    # The change really happened, in both loops, and both ended alike.
    assert fired and all(line == "fired: True" for line in fired)
    assert ours == python


# The class of the session (an async context manager) has a key in its dict that is no str and whose
# hash is that of "__aenter__": looking the method up runs the key's __eq__, which gives the class
# other bases, releasing the MRO being searched, and makes new tuples that may take its memory.
ASYNC_WITH_REBASED = """
import asyncio, types
from valtrix.nimbra.utils import webclient
from valtrix.nimbra.utils.webclient import WebClient

def run(ours):
    seen = []

    class Response:
        async def __aenter__(self):
            return self

        async def __aexit__(self, *exc):
            return False

        async def json(self):
            return {"ok": 1}

    class Base:
        async def __aenter__(self):
            seen.append("base enter")
            return self

        async def __aexit__(self, *exc):
            seen.append("base exit")
            return False

        def post(self, url, data=None, json=None):
            return Response()

    class Other(Base):
        async def __aexit__(self, *exc):
            seen.append("other exit")
            return False

    made = []

    class Colliding:
        armed = True

        def __hash__(self):
            return hash("__aenter__")

        def __eq__(self, other):
            if Colliding.armed:
                Colliding.armed = False
                Session.__bases__ = (Other,)
                made.extend(tuple([n + 0.5] * 3) for n in range(50))
            return False

    Session = type("Session", (Base,), {Colliding(): None})
    webclient.aiohttp = types.SimpleNamespace(ClientSession=Session)
    client = WebClient.__new__(WebClient)
    client.base_url = "http://127.0.0.1:9"

    async def python():
        async with webclient.aiohttp.ClientSession() as session:
            async with session.post(client.base_url + "/x") as response:
                return await response.json()

    result = asyncio.run(client.async_post("x", json={"a": 1}) if ours else python())
    return result, seen, Colliding.armed

print(repr(run(True)))
print(repr(run(False)))
"""


def test_an_async_with_whose_class_changes_during_the_method_lookup_enters_as_python_does():
    done = run_python(ASYNC_WITH_REBASED)
    assert done.returncode == 0, done.stderr
    ours, python = done.stdout.splitlines()
    assert ours == python
    # Entered through the bases it started with, exited through the new ones.
    assert python == repr(({"ok": 1}, ["base enter", "other exit"], False))
