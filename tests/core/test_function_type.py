"""The one function type of the package: shared by every module, sound, pickled by reference."""

import concurrent.futures
import functools
import importlib
import importlib.machinery
import inspect
import json
import pickle
import subprocess
import sys
import textwrap

import pytest

from tests.modules import MODULES

# Modules that hold tables only and define no function.
TABLE_MODULES = {"valtrix.nimbra.datac.services.orm.fin_catalog"}
FUNCTION_MODULES = [name for name in MODULES if name not in TABLE_MODULES]


def function_type():
    from valtrix.nimbra.utils import code_mapper

    return type(code_mapper.convert_exchange_to_wind)


def own_functions(module):
    """The module's functions of our type, reached by their qualified names (methods included)."""
    ftype = function_type()
    found = []
    for value in vars(module).values():
        candidates = [value]
        if isinstance(value, type) and value.__module__ == module.__name__:
            candidates += list(vars(value).values())
        for f in candidates:
            f = inspect.unwrap(f) if callable(f) else f
            if type(f) is ftype and f.__module__ == module.__name__:
                found.append(f)
    return found


def test_every_module_was_found():
    assert "valtrix.nimbra.datac.services.calendar" in MODULES
    assert "valtrix.nimbra.utils.logtrap" in MODULES
    assert len(MODULES) >= 12


@pytest.mark.parametrize("name", FUNCTION_MODULES)
def test_every_module_uses_the_one_type(name):
    module = importlib.import_module(name)
    functions = own_functions(module)
    assert functions, f"{name} has no function of the shared type"
    assert {type(f) for f in functions} == {function_type()}


@pytest.mark.parametrize("name", sorted(TABLE_MODULES))
def test_table_modules_define_no_function(name):
    assert name in MODULES
    module = importlib.import_module(name)
    assert not [v for v in vars(module).values() if callable(v)]


def test_two_modules_share_the_type():
    from valtrix.nimbra.datac.services import equity_state
    from valtrix.nimbra.utils import login, mapping_ops

    assert (
        type(login.init_zlink) is type(mapping_ops.deep_update) is type(equity_state.is_suspended)
    )
    ftype = type(login.init_zlink)
    assert (ftype.__name__, repr(ftype)) == ("function", "<class 'valtrix.nimbra.function'>")


def test_type_is_shared_across_import_order():
    # Whichever module loads first makes the type; the next one finds it.
    code = """
        from valtrix.nimbra.utils import mapping_ops
        from valtrix.nimbra.datac.share import protocol
        from valtrix.nimbra.utils import code_mapper
        assert type(mapping_ops.deep_update) is type(code_mapper.convert_exchange_to_wind)
        assert type(protocol.SimpleEnum.__getitem__) is type(mapping_ops.deep_update)
        print("ok")
        """
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"


@pytest.mark.parametrize("order", ["sorted", "reversed"])
def test_every_module_in_one_interpreter_finds_the_one_type(order):
    # Modules built alike share the type, whichever of them loads first and makes it.
    names = FUNCTION_MODULES if order == "sorted" else FUNCTION_MODULES[::-1]
    code = f"""
        import importlib, inspect, json
        found = {{}}
        for name in {names!r}:
            module = importlib.import_module(name)
            values = list(vars(module).values())
            values += [v for c in values if isinstance(c, type) for v in vars(c).values()]
            for value in values:
                value = inspect.unwrap(value) if callable(value) else value
                t = type(value)
                if repr(t) == "<class 'valtrix.nimbra.function'>":
                    found.setdefault(name, set()).add(id(t))
        print(json.dumps({{"modules": sorted(found), "types": len(set().union(*found.values()))}}))
        """
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {"modules": sorted(names), "types": 1}


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )


# -- the type cannot be instantiated and survives any use ------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda t: t(),
        lambda t: t("x", y=1),
        lambda t: t.__new__(t),
        lambda t: object.__new__(t),
    ],
)
def test_type_cannot_be_instantiated(make):
    with pytest.raises(TypeError):
        make(function_type())


def test_type_cannot_be_subclassed():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (function_type(),), {})


def test_no_use_of_the_type_crashes():
    # Every attribute of the type read, called bare and applied to foreign objects, in a child
    # interpreter so that a crash fails this test instead of the run.
    proc = run_python(
        """
        from valtrix.nimbra.utils import mapping_ops
        T = type(mapping_ops.deep_update)
        repr(T); str(T); dir(T); hash(T)
        for name in dir(T):
            for target in (T, None, 1, object(), mapping_ops.deep_update):
                try:
                    attr = getattr(T, name)
                    repr(attr)
                    if hasattr(attr, "__get__"):
                        attr.__get__(target, T)
                    if callable(attr):
                        attr(target)
                except Exception:
                    pass
        for call in (lambda: T(), lambda: T.__call__(1), lambda: T.__repr__(1), lambda: T.__reduce__(1)):
            try:
                call()
            except TypeError:
                pass
        print("ok")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.endswith("ok\n")


# -- pickling by reference -------------------------------------------------------------------------


@pytest.mark.parametrize("name", FUNCTION_MODULES)
def test_functions_pickle_by_reference(name):
    module = importlib.import_module(name)
    picklable = [f for f in own_functions(module) if resolves(f)]
    assert picklable, f"no function of {name} is reachable by its name"
    for f in picklable:
        for protocol in (2, pickle.DEFAULT_PROTOCOL, pickle.HIGHEST_PROTOCOL):
            data = pickle.dumps(f, protocol)
            # a reference: the module and the name parts, no code or state
            assert name.encode() in data
            assert all(part.encode() in data for part in f.__qualname__.split("."))
            assert pickle.loads(data) is f


def resolves(f):
    target = sys.modules[f.__module__]
    for part in f.__qualname__.split("."):
        target = getattr(target, part, None)
    return target is f


def test_pickle_names_a_function_that_moved():
    from valtrix.nimbra.datac.services import equity_state

    f = equity_state.is_suspended
    f.__qualname__ = "no_such_function"
    try:
        with pytest.raises((pickle.PicklingError, AttributeError)):
            pickle.dumps(f)
    finally:
        f.__qualname__ = "is_suspended"


# The type and its functions answer __module__ as a class and its instances would: the type names
# the package that holds it, a function the module that made it.
class Native:
    pass


@pytest.mark.parametrize("protocol", [2, pickle.DEFAULT_PROTOCOL, pickle.HIGHEST_PROTOCOL])
def test_the_type_pickles_by_reference_as_a_class_does(protocol):
    ftype = function_type()
    assert type(ftype.__module__) is str
    assert ftype.__module__ == "valtrix.nimbra"
    for cls in (ftype, Native):
        assert inspect.getmodule(cls) is sys.modules[cls.__module__]
        assert pickle.loads(pickle.dumps(cls, protocol)) is cls


@pytest.mark.parametrize("name", FUNCTION_MODULES)
def test_each_function_keeps_its_own_module(name):
    module = importlib.import_module(name)
    ftype = function_type()
    found = []
    for value in vars(module).values():
        found.append(value)
        if isinstance(value, type) and value.__module__ == name:
            found += list(vars(value).values())
    functions = [f for f in map(inspect.unwrap, filter(callable, found)) if type(f) is ftype]
    for f in functions:
        # imported functions included: each names the module whose globals it runs in
        assert f.__module__ == f.__globals__["__name__"]
        assert inspect.getmodule(f) is sys.modules[f.__module__]
    assert name in {f.__module__ for f in functions}


def test_a_function_module_set_and_deleted_stays_its_own():
    from valtrix.nimbra.utils import code_mapper, mapping_ops

    f, other = code_mapper.convert_exchange_to_wind, mapping_ops.deep_update
    ftype = type(f)
    try:
        f.__module__ = "elsewhere"
        assert f.__module__ == "elsewhere"
        assert "__module__" not in vars(f)
        assert ftype.__module__ == "valtrix.nimbra"
        assert other.__module__ == "valtrix.nimbra.utils.mapping_ops"
        f.__module__ = None  # any object, as a def takes
        assert f.__module__ is None
    finally:
        f.__module__ = "valtrix.nimbra.utils.code_mapper"
    with pytest.raises(TypeError):
        del f.__module__
    assert f.__module__ == "valtrix.nimbra.utils.code_mapper"
    # the other attributes are read and written as before
    f.marker = 1
    assert f.marker == 1 and vars(f)["marker"] == 1
    del f.marker
    with pytest.raises(AttributeError):
        f.marker  # noqa: B018


def round_trip(f):
    """Runs in a worker: the function arrived by reference; it goes back the same way."""
    return f, f.__module__, f.__qualname__


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_functions_survive_a_process_pool(method):
    import multiprocessing

    chosen = []
    for name in FUNCTION_MODULES:
        module = importlib.import_module(name)
        chosen.append(next(f for f in own_functions(module) if resolves(f)))
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        results = list(pool.map(round_trip, chosen))
    assert [r[0] for r in results] == chosen
    assert all(r[0] is f for r, f in zip(results, chosen))
    assert [(r[1], r[2]) for r in results] == [(f.__module__, f.__qualname__) for f in chosen]


def call_in_worker(code):
    from valtrix.nimbra.utils import code_mapper

    return code_mapper.convert_exchange_to_wind(code)


def test_a_function_runs_in_a_process_pool():
    from valtrix.nimbra.utils import code_mapper

    with concurrent.futures.ProcessPoolExecutor(max_workers=1) as pool:
        assert list(pool.map(code_mapper.convert_exchange_to_wind, ["600000.XSHG"])) == [
            code_mapper.convert_exchange_to_wind("600000.XSHG")
        ]


# -- argument errors: the interpreter's order and texts ------------------------------------------------


def twin(f):
    """A def with f's name and signature whose body does nothing."""
    sig = inspect.signature(f)
    namespace = {}
    params = str(sig)[1:-1]
    # the interpreter's own binding is the reference, so the twin is compiled from the signature
    exec(f"def {f.__name__}({params}):\n    pass", {}, namespace)  # noqa: S102
    twin_f = namespace[f.__name__]
    twin_f.__qualname__ = f.__qualname__
    return twin_f


def error_of(call):
    try:
        call()
    except TypeError as exc:
        return exc.args
    return None


def all_functions():
    out = []
    for name in MODULES:
        out += own_functions(importlib.import_module(name))
    return out


# Calls that must fail in binding (the arity is padded to one more than the positional count).
BAD_CALLS = {
    "too many and unknown keyword": lambda f, n: f(*range(n + 1), no_such_argument=1),
    "too many and a repeated keyword": lambda f, n, first=None: f(*range(n + 1), **{first: 1}),
    "unknown keyword only": lambda f, n: f(*range(n), no_such_argument=1),
    "too many only": lambda f, n: f(*range(n + 1)),
    "missing all": lambda f, n: f(),
    "a non-identifier keyword": lambda f, n: f(*range(n), **{"\udc80 x": 1}),
}


@pytest.mark.parametrize("shape", list(BAD_CALLS))
def test_argument_errors_as_the_interpreter_reports_them(shape):
    checked = 0
    for f in all_functions():
        params = list(inspect.signature(f).parameters.values())
        if any(p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) for p in params):
            continue
        positional = [p for p in params if p.kind == p.POSITIONAL_OR_KEYWORD]
        n = len(positional)
        call = BAD_CALLS[shape]
        if shape == "too many and a repeated keyword" and not positional:
            continue
        extra = (positional[0].name,) if shape == "too many and a repeated keyword" else ()
        theirs = error_of(functools.partial(call, twin(f), n, *extra))
        if theirs is None:  # the call binds: nothing to compare, and ours is not run
            continue
        ours = error_of(functools.partial(call, f, n, *extra))
        assert ours == theirs, f.__qualname__
        checked += 1
    assert checked >= 10


def test_daemon_thread_inside_a_function_at_interpreter_exit():
    # A daemon thread still inside one of our functions when the interpreter ends is stopped by a
    # forced unwinding through the function's call; the process must end normally, not abort.
    code = textwrap.dedent(
        """
        import sys, threading, time
        from valtrix.nimbra.utils.mapping_ops import deep_update

        class Slow(dict):
            def items(self):
                time.sleep(0.05)
                return super().items()

        def run():
            while True:
                deep_update(Slow(a=1), {})

        threading.Thread(target=run, daemon=True).start()

        class Linger:
            def __del__(self):
                time.sleep(0.5)  # lets the daemon thread wake while the interpreter finalises

        sys.linger = Linger()
        time.sleep(0.2)
        print("done")
        """
    )
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=False
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done"
    assert "terminate called" not in proc.stderr
