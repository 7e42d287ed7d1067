"""RemoteSource where its objects stand in for Python's: the instrument iterator shared by threads,
the collector seeing what the two C++ classes hold, and optional attribute reads."""

import datetime
import gc
import json
import weakref
from itertools import groupby

import logbook
import numpy as np
import pandas as pd
import pytest

import valtrix.nimbra.datac as xrdatac
from tests.child import run_python
from valtrix.nimbra.const import EVENT
from valtrix.nimbra.core.events import Event
from valtrix.nimbra.environment import Environment
from valtrix.nimbra.mod.mod_quant_data.data_sources import remote_source as rs

DT = datetime.datetime(2024, 3, 8, 15, 0)

# -- threads sharing one instrument iterator ---------------------------------------------------------------

# Run in a child: a crash fails the test instead of ending the run. Each scenario runs on our
# iterator and on the same query written as a Python generator, and prints both outcomes.
THREADS_CHILD = r"""
import json, sys, threading, time
from itertools import groupby
from valtrix.nimbra.environment import Environment
from valtrix.nimbra.mod.mod_quant_data.data_sources import remote_source as rs


def python_get_instruments(self, id_or_syms=None, types=None):
    stores = self._instruments_stores
    if id_or_syms is not None:
        type_map = self._ins_id_or_sym_type_map
        rank = {t: k for k, t in enumerate(stores)}
        typed = sorted(((type_map.get(i), i) for i in id_or_syms), key=lambda p: rank.get(p[0], len(rank)))
        pairs = [(t, [i for _, i in run]) for t, run in groupby(typed, key=lambda p: p[0])]
    else:
        pairs = [(t, None) for t in (types if types else stores.keys())]
    for t, ids in pairs:
        if t is None or t not in stores:
            continue
        yield from stores[t].get_instruments(ids)


class Gate:
    # Holds the first thread inside its step (the GIL given up) until another thread has tried a step.
    def __init__(self, mode):
        self.mode, self.armed = mode, True
        self.inside, self.tried = threading.Event(), threading.Event()

    def __call__(self):
        if self.mode == "stress":
            time.sleep(0)
        elif self.armed and threading.current_thread().name == "first":
            self.armed = False
            self.inside.set()
            self.tried.wait(60)


def scenario(case, gate, source):
    stock_store = source._instruments_stores["stock"]
    real = stock_store.get_instruments

    def slow_store(ids):
        for k, ins in enumerate(real(ids)):
            if k >= 1:
                gate()
            yield ins

    class Types:
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __iter__(self):
            for t in self.items:
                gate()
                yield t

    class HashKey(str):
        def __hash__(self):
            gate()
            return str.__hash__(self)

    class EqKey(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            gate()
            return str.__eq__(self, other)

    codes = ["RB2405", "000001.SZ", "600000.SH", "000001.SH", "000002.SZ"]
    if gate.mode == "stress":
        # Every kind of step gives up the GIL, often, and the pairs grow while others step.
        sys.setswitchinterval(1e-6)
        stock_store.get_instruments = slow_store
        codes = codes * 4
    if case == "types iterable":
        # The types hash with caller code too: a step looks each one up in the stores.
        names = ["Future", "stock", "index"] * (10 if gate.mode == "stress" else 1)
        return {"types": Types([HashKey(t) for t in names])}
    if case == "key __hash__":
        return {"id_or_syms": [HashKey(c) for c in codes]}
    if case == "key __eq__":
        return {"id_or_syms": [EqKey(c) for c in codes]}
    if case == "store iterator":
        stock_store.get_instruments = slow_store
        return {"types": ["stock", "Future"]}
    raise ValueError(case)


def drain(it, got, errors):
    while True:
        try:
            ins = next(it)
        except StopIteration:
            return
        except ValueError as e:
            errors.add(repr(e))
            time.sleep(0)
            continue
        got.append(ins.market_code)


def run(case, mode, side):
    Environment.reset()
    Environment()
    source = rs.RemoteSource()
    gate = Gate(mode)
    kwargs = scenario(case, gate, source)
    it = source.get_instruments(**kwargs) if side == "ours" else python_get_instruments(source, **kwargs)
    got, errors, first_try = [], set(), []

    def second():
        if gate.inside.wait(60):
            try:
                first_try.append(next(it).market_code)
            except Exception as e:
                first_try.append(repr(e))
        gate.tried.set()
        drain(it, got, errors)

    names = ["first", "second"] if mode == "gated" else ["a", "b", "c"]
    threads = [threading.Thread(target=second if n == "second" else drain, args=() if n == "second" else (it, got, errors), name=n) for n in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"items": sorted(got), "errors": sorted(errors), "first_try": first_try}


out = {side: run(CASE, MODE, side) for side in ("ours", "python")}
print(json.dumps(out))
"""


def native_already_executing():
    """The text a Python generator gives for a step while it runs."""

    def body():
        yield next(gen)

    gen = body()
    with pytest.raises(ValueError) as info:
        next(gen)
    return repr(info.value)


CASES = ["types iterable", "key __hash__", "key __eq__", "store iterator"]


@pytest.mark.parametrize("mode", ["gated", "stress"])
@pytest.mark.parametrize("case", CASES)
def test_threads_sharing_the_instrument_iterator(case, mode):
    proc = run_python(f"CASE = {case!r}\nMODE = {mode!r}\n" + THREADS_CHILD, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    ours, python = out["ours"], out["python"]
    # Every item once overall, as the generator gives them.
    assert ours["items"] == python["items"] and ours["items"]
    # The only error a step meets is the one a generator gives for a step while one runs.
    assert set(ours["errors"]) <= {native_already_executing()}
    if mode == "gated":
        # A step tried while the first one waits in caller code: the generator's error.
        assert ours["first_try"] == python["first_try"] == [native_already_executing()]


# -- the end of the instrument iterator: as a generator's ------------------------------------------------


def python_get_instruments(source, types):
    """The same query written as a generator: the (type, ids) pairs made at the first step."""
    stores = source._instruments_stores
    pairs = [(t, None) for t in (types if types else stores.keys())]
    for t, ids in pairs:
        if t is None or t not in stores:
            continue
        yield from stores[t].get_instruments(ids)


class StoreError(Exception):
    pass


def failing_call(real):
    def answer(ids):
        raise StoreError("store down")

    return answer


def failing_midway(real):
    def answer(ids):
        items = iter(real(ids))
        yield next(items)
        raise StoreError("lost the store midway")

    return answer


class FailingTypes:
    """A types iterable that fails while the first step reads it."""

    def __len__(self):
        return 2

    def __iter__(self):
        yield "stock"
        raise StoreError("no more types")


def outcomes(it, steps):
    """Each step's item code, or its exception's type and arguments."""
    seen = []
    for _ in range(steps):
        try:
            seen.append(next(it).market_code)
        except (StopIteration, StoreError) as e:
            seen.append((type(e).__name__, e.args))
    return seen


@pytest.mark.parametrize(
    ("failure", "expected"),
    [
        (failing_call, [("StoreError", ("store down",))]),
        (failing_midway, ["first stock", ("StoreError", ("lost the store midway",))]),
        (FailingTypes, [("StoreError", ("no more types",))]),
    ],
    ids=["store's call", "store's iterator", "types iterable"],
)
def test_an_error_finishes_the_instrument_iterator_as_it_finishes_a_generator(
    source, monkeypatch, failure, expected
):
    # The stock store fails before the futures store is asked: the error reaches the caller once,
    # and every later step raises StopIteration, though the futures store still has answers.
    stores = source._instruments_stores
    first = next(iter(stores["stock"].get_instruments(None))).market_code
    futures = list(stores["Future"].get_instruments(None))
    assert futures
    types = ["stock", "Future"]
    if failure is FailingTypes:
        types = FailingTypes()
    else:
        monkeypatch.setattr(
            stores["stock"], "get_instruments", failure(stores["stock"].get_instruments)
        )
    steps = len(expected) + len(futures) + 2
    ours = outcomes(source.get_instruments(types=types), steps)
    python = outcomes(python_get_instruments(source, types), steps)
    expected = [first if e == "first stock" else e for e in expected]
    assert ours == python == expected + [("StopIteration", ())] * (steps - len(expected))


def test_the_instrument_iterator_ends_with_a_bare_stop_iteration(source):
    codes = [i.market_code for i in source._instruments_stores["Future"].get_instruments(None)]
    ours = source.get_instruments(types=["Future"])
    python = python_get_instruments(source, ["Future"])
    assert outcomes(ours, len(codes) + 3) == outcomes(python, len(codes) + 3)
    assert (
        outcomes(source.get_instruments(types=["Future"]), len(codes) + 3)
        == codes + [("StopIteration", ())] * 3
    )
    for it in (ours, python):
        with pytest.raises(StopIteration) as info:
            next(it)
        assert info.value.args == () and info.value.value is None


# -- a StopIteration out of the code a step calls: an error, as in a generator -----------------------------


def documented_get_instruments(self, id_or_syms=None, types=None):
    """The query as its documented steps write it: a generator."""
    stores = self._instruments_stores
    if id_or_syms is not None:
        type_of = self._ins_id_or_sym_type_map.get
        pairs = groupby(sorted(id_or_syms, key=type_of), key=type_of)
    else:
        pairs = ((t, None) for t in (types or stores.keys()))
    for ins_type, ids in pairs:
        if ins_type is None or ins_type not in stores:
            continue
        yield from stores[ins_type].get_instruments(ids)


def native_stop_iteration_error():
    """The arguments of the error a generator gives when its body lets a StopIteration out."""

    def body():
        yield next(iter(()))

    with pytest.raises(RuntimeError) as info:
        next(body())
    return info.value.args


class Stop:
    """Raises StopIteration (with the given arguments) wherever it is called, keeping each one."""

    def __init__(self, *args):
        self.args = args
        self.raised = []

    def __call__(self, *ignored):
        stop = StopIteration(*self.args)
        self.raised.append(stop)
        raise stop


def stopping_key(text, stop):
    """An id or type whose hash raises StopIteration."""
    return type("Key", (str,), {"__hash__": lambda self: stop()})(text)


def raising_on_iter(stop):
    return type("Iterable", (), {"__iter__": lambda self: stop()})()


def store_call(name):
    def setup(stores, monkeypatch, stop):
        monkeypatch.setattr(stores[name], "get_instruments", stop)
        return {"types": ["stock", "Future"]}

    return setup


def store_answer_iter(stores, monkeypatch, stop):
    monkeypatch.setattr(stores["stock"], "get_instruments", lambda ids: raising_on_iter(stop))
    return {}


def store_iterator_ends(stores, monkeypatch, stop):
    # The iterator's own StopIteration is its end: the next store is asked.
    ends = type("Ends", (), {"__iter__": lambda self: self, "__next__": lambda self: stop()})
    monkeypatch.setattr(stores["Future"], "get_instruments", lambda ids: ends())
    return {"types": ["Future", "stock"]}


def types_iter(stores, monkeypatch, stop):
    return {"types": raising_on_iter(stop)}


def types_next(stores, monkeypatch, stop):
    # The types' own StopIteration, after the first type, is their end.
    class Types:
        def __iter__(self):
            self.given = False
            return self

        def __next__(self):
            if self.given:
                stop()
            self.given = True
            return "stock"

    return {"types": Types()}


def types_truth(stores, monkeypatch, stop):
    return {"types": type("Types", (), {"__len__": lambda self: stop()})()}


def later_type_hash(stores, monkeypatch, stop):
    return {"types": ["stock", stopping_key("Future", stop)]}


def id_hash(stores, monkeypatch, stop):
    return {"id_or_syms": ["000001.SZ", stopping_key("600000.SH", stop)]}


def ids_iter(stores, monkeypatch, stop):
    return {"id_or_syms": raising_on_iter(stop)}


def no_arguments(stores, monkeypatch, stop):
    return {}


def some_types(stores, monkeypatch, stop):
    return {"types": ["Future", "index"]}


def some_ids(stores, monkeypatch, stop):
    return {"id_or_syms": ["600000.SH", "000001.SZ"]}


def chained_outcomes(it, stop, steps):
    """Each step's item code, or its exception's type and arguments; for a RuntimeError, whether it
    is chained to the StopIteration raised last (cause, context, context suppressed) and whether that
    one took the caller's handled error as its context. Each step runs while the caller handles an
    error of its own."""
    handled = KeyError("the caller's own")
    seen = []
    for _ in range(steps):
        try:
            try:
                raise handled
            except KeyError:
                seen.append(next(it).market_code)
        except StopIteration as e:
            seen.append(("StopIteration", e.args))
        except RuntimeError as e:
            cause = e.__cause__
            seen.append(
                (
                    "RuntimeError",
                    e.args,
                    bool(stop.raised) and cause is stop.raised[-1],
                    e.__context__ is cause,
                    e.__suppress_context__,
                    getattr(cause, "__context__", None) is handled,
                )
            )
    return seen


# (name, setup, what comes before the end or the error, whether a step raises); each row where a
# StopIteration is raised runs with a bare one and with one carrying a value.
STOPPING = [
    ("first store's call", store_call("stock"), [], True),
    ("later store's call", store_call("Future"), ["stock"], True),
    ("store's answer's __iter__", store_answer_iter, [], True),
    ("store's iterator ends", store_iterator_ends, ["stock"], False),
    ("types' __iter__", types_iter, [], True),
    ("types' __next__ ends them", types_next, ["stock"], False),
    ("types' truth", types_truth, [], True),
    ("later type's __hash__", later_type_hash, ["stock"], True),
    ("id's __hash__", id_hash, [], True),
    ("ids' __iter__", ids_iter, [], True),
]
ORDINARY = [
    ("no arguments", no_arguments, ["stock", "index", "fund", "Future"], False),
    ("types", some_types, ["Future", "index"], False),
    ("ids", some_ids, ["600000.SH", "000001.SZ"], False),
]


@pytest.mark.parametrize(
    ("setup", "before", "raises", "stop_args"),
    [
        pytest.param(setup, before, raises, args, id=f"{name}, {kind}")
        for name, setup, before, raises in STOPPING
        for args, kind in (((), "bare"), (("a value",), "with a value"))
    ]
    + [
        pytest.param(setup, before, raises, (), id=name) for name, setup, before, raises in ORDINARY
    ],
)
def test_a_stop_iteration_out_of_called_code_is_an_error_as_in_a_generator(
    source, monkeypatch, setup, before, raises, stop_args
):
    # A StopIteration that a store, the types or an id lets out is no end of the sequence: the step
    # raises RuntimeError chained to it and the sequence ends, as the query written as a generator
    # does; an iterator's own StopIteration stays its end. A store's name in `before` stands for all
    # its instruments.
    stores = source._instruments_stores
    codes = [
        code
        for entry in before
        for code in (
            [i.market_code for i in stores[entry].get_instruments(None)]
            if entry in stores
            else [entry]
        )
    ]
    stop = Stop(*stop_args)
    steps = len(codes) + 3
    ours = chained_outcomes(source.get_instruments(**setup(stores, monkeypatch, stop)), stop, steps)
    python = chained_outcomes(
        documented_get_instruments(source, **setup(stores, monkeypatch, stop)), stop, steps
    )
    error = (
        [("RuntimeError", native_stop_iteration_error(), True, True, True, True)] if raises else []
    )
    assert (
        ours
        == python
        == codes + error + [("StopIteration", ())] * (steps - len(codes) - len(error))
    )


@pytest.mark.parametrize("stranger", [None, object(), "instruments"])
def test_a_source_whose_shelf_is_replaced_refuses_with_type_error(source, ins, stranger):
    source._converted_bars = source.get_instruments() if stranger == "instruments" else stranger
    with pytest.raises(TypeError, match="_converted_bars holds no bar shelf"):
        source.history_bars(ins["000001.SZ"], 3, "1d", "close_price", DT)


# -- cycles through the C++ state ------------------------------------------------------------------------


class Name(str):
    """An id that can carry a reference back to the source."""


def keep_iterator(src, stock):
    src.kept = src.get_instruments()


def keep_started_iterator(src, stock):
    src.kept = src.get_instruments(types=["stock"])
    next(src.kept)


def keep_ended_iterator(src, stock):
    src.kept = src.get_instruments()
    list(src.kept)


def keep_iterator_holding_the_source_in_its_ids(src, stock):
    key = Name("000001.SZ")
    key.source = src
    it = src.get_instruments([key])
    next(it)
    src.kept = it


def daily_table_refers_back(src, stock):
    src.history_bars(stock, 3, "1d", None, DT)
    (table,) = src._history_cache.values()
    table.attrs["source"] = src


@pytest.mark.parametrize(
    "make_cycle",
    [
        keep_iterator,
        keep_started_iterator,
        keep_ended_iterator,
        keep_iterator_holding_the_source_in_its_ids,
        daily_table_refers_back,
    ],
)
def test_a_source_in_a_cycle_through_its_cpp_state_is_freed(make_cycle):
    Environment()
    src = rs.RemoteSource()
    stock = {i.market_code: i for i in src.get_instruments()}["000001.SZ"]
    make_cycle(src, stock)
    ref = weakref.ref(src)
    # The event bus holds the source's listener: the environment goes too.
    del src, stock
    Environment.reset()
    gc.collect()
    assert ref() is None


class CollectsWhenFreed:
    """Runs the collector from its finaliser, as any finaliser may."""

    def __del__(self):
        gc.collect()


def test_a_collection_run_while_the_daily_copies_are_released_finds_them_gone(env, ins):
    # The day's clearing frees the cached tables one by one; a collection run by a finaliser among
    # them walks the shelf, which must hold none of the copies being freed.
    src = rs.RemoteSource()
    src.history_bars(ins["000001.SZ"], 3, "1d", None, DT)
    src.history_bars(ins["000002.SZ"], 3, "1d", None, DT)
    for table in src._history_cache.values():
        table.attrs["hook"] = CollectsWhenFreed()
    del table
    env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert src._history_cache == {}
    arr = src.history_bars(ins["000001.SZ"], 3, "1d", "orig_time", DT)
    assert arr.tolist() == [20240306000000, 20240307000000, 20240308000000]


def test_a_long_chain_of_instrument_iterators_is_freed():
    # Each iterator holds the one before as its source: freed one link at a time, the chain would
    # recurse once per link and overflow the stack. Run in a child: a crash fails the test.
    proc = run_python(
        """
        from valtrix.nimbra.mod.mod_quant_data.data_sources import remote_source as rs
        it = None
        for _ in range(200_000):
            it = rs.RemoteSource.get_instruments(it)
        del it
        print("freed")
        """
    )
    assert proc.returncode == 0 and proc.stdout.split() == ["freed"], proc.stderr[-3000:]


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
