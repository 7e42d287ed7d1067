"""Every type the package makes, met as hostile Python code may meet it: made bare with __new__
(no __init__ run), each of its methods called on that object, each base of its MRO called,
pickled at every protocol, copied and deep-copied. Any Python exception or a normal return is a
clean answer; a signal or an abnormal exit of the child is a fault.

The types are found by importing every module and walking its namespace (classes, and classes
held by classes), beside the objects of ours that functions return: the function, coroutine and
generator types and remote_source's two classes with C++ state. One child per type."""

import copy
import copyreg
import importlib
import pickle
import subprocess
import weakref

import pytest

from tests.child import run_python
from tests.modules import MODULES
from valtrix.nimbra.environment import Environment

REMOTE_SOURCE = "valtrix.nimbra.mod.mod_quant_data.data_sources.remote_source"
FUTURE = "valtrix.nimbra.datac.services.future"
WEBCLIENT = "valtrix.nimbra.utils.webclient"

# Objects of a type that no bare __new__ makes, made as the package makes them.
SOURCE = f"""(__import__("valtrix.nimbra.environment", fromlist=["Environment"]).Environment(),
    importlib.import_module({REMOTE_SOURCE!r}).RemoteSource())[1]"""
MADE = {
    f"{REMOTE_SOURCE}._InstrumentIterator": f"{SOURCE}.get_instruments()",
    f"{REMOTE_SOURCE}._BarShelf": f"{SOURCE}._converted_bars",
}
FUNCTION = f"importlib.import_module({FUTURE!r})._slice_dominant_data"
GENERATOR = f"{FUNCTION}([('A', 1), ('B', 2)])"
COROUTINE = f"""(lambda W: W.async_post(W.__new__(W), "x"))(importlib.import_module({WEBCLIENT!r}).WebClient)"""


def classes_of(module):
    """The classes `module` made: bound in it, or held by one of them."""
    found, todo = {}, [v for v in vars(module).values() if isinstance(v, type)]
    while todo:
        cls = todo.pop()
        if cls.__module__ != module.__name__ or f"{cls.__module__}.{cls.__qualname__}" in found:
            continue
        found[f"{cls.__module__}.{cls.__qualname__}"] = cls
        todo.extend(v for v in vars(cls).values() if isinstance(v, type))
    return found


def rows():
    table = {}
    for name in MODULES:
        for key in classes_of(importlib.import_module(name)):
            table[key] = MADE.get(key)
    table["valtrix.nimbra.function"] = FUNCTION
    table["valtrix.nimbra.generator"] = GENERATOR
    table["valtrix.nimbra.coroutine"] = COROUTINE
    return table


ROWS = rows()

CHILD = r"""
import collections.abc, copy, gc, importlib, inspect, os, pickle, sys, warnings
warnings.simplefilter("ignore")

KEY, MADE = sys.argv[1], sys.argv[2] or None
ARGS = [None, 1, "000001.SZ"]
# Methods that block by design: the client's worker body runs its event loop until the client stops
# it, which on an object whose __init__ ran is never.
BLOCKING = {"WebClient._run_event_loop"}


def attempt(what, f, *args):
    try:
        result = f(*args)
    except BaseException:
        return
    # What a call hands back runs on the same state: a coroutine is stepped once and closed, an
    # iterator stepped a few times.
    try:
        if isinstance(result, collections.abc.Coroutine):
            try:
                result.send(None)
            finally:
                result.close()
        elif isinstance(result, collections.abc.Iterator):
            for _ in range(3):
                next(result)
    except BaseException:
        pass


def resolve(key):
    module, _, qualname = key.rpartition(".")
    while module:
        try:
            target = importlib.import_module(module)
            break
        except ImportError:
            module, _, head = module.rpartition(".")
            qualname = f"{head}.{qualname}"
    for part in qualname.split("."):
        target = getattr(target, part)
    return target


def positional_count(f):
    try:
        params = inspect.signature(f).parameters.values()
    except (TypeError, ValueError):
        return 1
    return sum(p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) and p.default is p.empty for p in params)


def exercise(cls, objects):
    # Each method of the class's own namespace, on each object and on strangers, with no arguments
    # and with simple ones in every required place.
    for name in list(vars(cls)):
        raw = inspect.getattr_static(cls, name)
        if isinstance(raw, (staticmethod, classmethod)):
            raw = getattr(cls, name)
        if isinstance(raw, property):
            for obj in objects + [None]:
                attempt("get", raw.__get__, obj, cls)
            continue
        if not callable(raw) or isinstance(raw, type) or f"{cls.__qualname__}.{name}" in BLOCKING:
            continue
        n = positional_count(raw)
        for self in objects + [None, object()]:
            attempt("call", raw, self)
            for value in ARGS:
                attempt("call", raw, self, *[value] * max(n - 1, 0))
        for value in ARGS:
            attempt("call", raw, *[value] * n)
        attempt("call", raw)
    for obj in objects:
        for name in dir(obj):
            attempt("read", getattr, obj, name)

    # Each base of the MRO: called bare, called with the object, and its __new__ given the class.
    for base in cls.__mro__[1:]:
        attempt("base", base)
        for obj in objects:
            attempt("base", base, obj)
        attempt("base", base.__new__, cls)
        attempt("base", base.__new__, base)

    for obj in objects:
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            try:
                pickle.loads(pickle.dumps(obj, protocol))
            except BaseException:
                pass
            attempt("reduce", obj.__reduce_ex__, protocol)
            attempt("reduce", object.__reduce_ex__, obj, protocol)
        attempt("reduce", obj.__reduce__)
        attempt("reduce", object.__reduce__, obj)
        attempt("copy", copy.copy, obj)
        attempt("copy", copy.deepcopy, obj)


made = eval(MADE) if MADE else None
cls = type(made) if made is not None else resolve(KEY)
objects = [made] if made is not None else []
try:
    objects.append(cls.__new__(cls))
except BaseException:
    pass
attempt("call", cls)
exercise(cls, objects)

# Last, the class itself given a way to make objects, as Python code may change a class.
for name, value in [("__new__", object.__new__), ("__init__", lambda self, *a, **k: None)]:
    attempt("set", setattr, cls, name, value)
try:
    made_again = cls()
except BaseException:
    made_again = None
if isinstance(made_again, cls):
    exercise(cls, [made_again])

del objects, made, made_again
gc.collect()
print("row done", flush=True)
sys.stdout.flush()
sys.stderr.flush()
# Past this point only the interpreter's exit runs; a method above may have started a worker that
# holds it open.
os._exit(0)
"""


@pytest.mark.parametrize("key", sorted(ROWS))
def test_a_bare_or_copied_object_never_crashes(key):
    made = ROWS[key] or ""
    try:
        proc = run_python(
            f"import sys\nsys.argv = ['row', {key!r}, {made!r}]\n" + CHILD, timeout=300
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"{key}: the row did not finish")
    # A negative status is the signal that ended the child.
    assert proc.returncode == 0 and proc.stdout.strip().endswith("row done"), (
        f"exit {proc.returncode}\n{proc.stderr[-3000:]}"
    )


def test_the_walk_finds_the_package_types():
    # The table reaches every kind: classes on Python bases, classes with C++ state, a metaclass and
    # an exception type made by a module, and the objects functions return.
    expected = {
        f"{REMOTE_SOURCE}.RemoteSource",
        f"{REMOTE_SOURCE}._InstrumentIterator",
        f"{REMOTE_SOURCE}._BarShelf",
        f"{REMOTE_SOURCE}._NoFutureInfo",
        "valtrix.nimbra.utils.live_bridge.ReloStrategy",
        f"{WEBCLIENT}.WebClient",
        "valtrix.nimbra.mod.mod_quant_data.kvcache.KvCache",
        "valtrix.nimbra.mod.mod_quant_data.kvcache.Redis",
        "valtrix.nimbra.utils.logtrap.LogTrap",
        "valtrix.nimbra.utils.logtrap.CaptureHandler",
        "valtrix.nimbra.mod.mod_convertible.mod.ConvertibleMod",
        "valtrix.nimbra.mod.mod_convertible.transaction.ConvertibleTransactionDecider",
        "valtrix.nimbra.mod.mod_convertible.dummy.DummyInstrumentStore",
        "valtrix.nimbra.mod.mod_convertible.dummy.DummyDayBarStore",
        "valtrix.nimbra.datac.share.protocol.SimpleEnum",
        "valtrix.nimbra.function",
        "valtrix.nimbra.generator",
        "valtrix.nimbra.coroutine",
    }
    assert expected <= set(ROWS)


# -- the types only C++ makes: refusals as the interpreter's own types give them ------------------


def made_object(key):
    code = ROWS[key]
    return eval(code, {"importlib": importlib, "__import__": __import__})


C_TYPES = [
    f"{REMOTE_SOURCE}._InstrumentIterator",
    f"{REMOTE_SOURCE}._BarShelf",
    "valtrix.nimbra.generator",
    "valtrix.nimbra.coroutine",
]


@pytest.fixture
def made(request):
    obj = made_object(request.param)
    yield obj
    if hasattr(obj, "close"):
        obj.close()
    Environment.reset()


def native_refusals():
    """What a native generator answers to each way of copying it, by exception type."""

    def gen():
        yield 1

    return refusals(gen())


def refusals(obj):
    ways = [
        (f"pickle {p}", lambda p=p: pickle.dumps(obj, p))
        for p in range(pickle.HIGHEST_PROTOCOL + 1)
    ]
    ways += [
        (f"__reduce_ex__ {p}", lambda p=p: obj.__reduce_ex__(p))
        for p in range(pickle.HIGHEST_PROTOCOL + 1)
    ]
    ways += [("__reduce__", obj.__reduce__), ("copy", lambda: copy.copy(obj))]
    ways += [("deepcopy", lambda: copy.deepcopy(obj))]
    out = {}
    for name, way in ways:
        try:
            way()
            out[name] = None
        except Exception as e:  # noqa: BLE001 (the refusal's type is what is compared)
            out[name] = type(e)
    return out


@pytest.mark.parametrize("made", C_TYPES, indirect=True)
def test_pickling_and_copying_refuse_with_type_error_as_a_native_generator(made):
    native = native_refusals()
    assert set(native.values()) == {TypeError}
    assert refusals(made) == native
    with pytest.raises(TypeError, match="cannot pickle"):
        pickle.dumps(made, 0)


@pytest.mark.parametrize("made", C_TYPES, indirect=True)
def test_no_python_code_makes_one(made):
    cls = type(made)
    assert cls.__mro__ == (cls, object)
    with pytest.raises(TypeError, match=r"cannot create '.*' instances"):
        cls()
    for new in (cls.__new__, object.__new__):
        with pytest.raises(TypeError):
            new(cls)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    # copyreg's own reconstruction, fed what a protocol 0 reduction of an object of it would carry.
    with pytest.raises(TypeError):
        copyreg._reconstructor(cls, object, None)


@pytest.mark.parametrize("made", C_TYPES, indirect=True)
def test_no_python_code_changes_the_type_as_none_changes_a_native_generator_type(made):
    def gen():
        yield 1

    for cls in (type(gen()), type(made)):
        with pytest.raises(TypeError):
            cls.send = lambda self, value: None
        with pytest.raises(TypeError):
            cls.__repr__ = lambda self: "replaced"
    assert "replaced" not in repr(made)


@pytest.mark.parametrize(
    ("key", "name"),
    [
        (f"{REMOTE_SOURCE}._InstrumentIterator", "_InstrumentIterator"),
        (f"{REMOTE_SOURCE}._BarShelf", "_BarShelf"),
    ],
)
def test_the_classes_with_cpp_state_keep_their_names(key, name):
    module = importlib.import_module(REMOTE_SOURCE)
    cls = getattr(module, name)
    assert (cls.__module__, cls.__qualname__, cls.__name__) == (REMOTE_SOURCE, name, name)
    # Python code cannot change the class into one that makes objects.
    with pytest.raises(TypeError):
        cls.__new__ = object.__new__
    obj = made_object(key)
    assert type(obj) is cls
    assert repr(obj).startswith(f"<{REMOTE_SOURCE}.{name} object at ")
    assert weakref.ref(obj)() is obj
    Environment.reset()
