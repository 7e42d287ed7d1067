"""The permission fallback: convertible orders and instrument lookups raise the stored refusal."""

import inspect
import types

import pytest

import valtrix
from tests.child import run_python
from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra import datac
from valtrix.nimbra.apis import api_abstract
from valtrix.nimbra.const import INSTRUMENT_TYPE
from valtrix.nimbra.data.base_data_source import storage_interface
from valtrix.nimbra.datac.share.errors import PermissionDenied
from valtrix.nimbra.mod.mod_convertible import dummy
from valtrix.nimbra.mod.mod_convertible.dummy import DummyDayBarStore, DummyInstrumentStore

MODULE = "valtrix.nimbra.mod.mod_convertible.dummy"
ORDER_FUNCTIONS = [
    "order",
    "order_to",
    "order_shares",
    "order_value",
    "order_target_value",
    "order_percent",
    "order_target_percent",
    "exercise",
]
BOND = types.SimpleNamespace(type=INSTRUMENT_TYPE.CONVERTIBLE, market_code="113050.SH")
STOCK = types.SimpleNamespace(type="CS", market_code="600000.SH")


class Untouchable:
    """An argument that fails on any use: proves a method never reads it."""

    def __getattribute__(self, name):
        if name.startswith("__"):  # type checks of the test machinery
            return object.__getattribute__(self, name)
        raise AssertionError(f"read {name}")

    def __len__(self):
        raise AssertionError("len taken")

    def __iter__(self):
        raise AssertionError("iterated")


@pytest.fixture
def refusal(monkeypatch):
    error = PermissionDenied("convertible bonds are not in your licence")
    monkeypatch.setattr(dummy, "PERMISSION_ERROR", error)
    return error


def test_module_globals_in_order():
    names = [n for n in vars(dummy) if not n.startswith("__")]
    assert names == [
        "valtrix",
        "AbstractDayBarStore",
        "AbstractInstrumentStore",
        "INSTRUMENT_TYPE",
        *ORDER_FUNCTIONS,
        "PERMISSION_ERROR",
        "raise_error",
        "DummyDayBarStore",
        "DummyInstrumentStore",
    ]
    assert dummy.valtrix is valtrix
    assert dummy.AbstractDayBarStore is storage_interface.AbstractDayBarStore
    assert dummy.AbstractInstrumentStore is storage_interface.AbstractInstrumentStore
    for name in ORDER_FUNCTIONS:
        assert getattr(dummy, name) is getattr(api_abstract, name)


def test_stored_error_starts_as_none_in_a_fresh_interpreter():
    code = (
        f"import {MODULE} as d\n"
        "from valtrix.nimbra.apis import api_abstract as api\n"
        "print(d.PERMISSION_ERROR is None)\n"
        "print([n for n, t in api.register_log])\n"
        "print(all(t is d.INSTRUMENT_TYPE.CONVERTIBLE for n, t in api.register_log))\n"
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["True", repr(ORDER_FUNCTIONS), "True"]


@pytest.mark.parametrize("name", ORDER_FUNCTIONS)
def test_each_order_function_is_registered_for_convertibles(name):
    function = getattr(api_abstract, name)
    assert function.registry[INSTRUMENT_TYPE.CONVERTIBLE] is dummy.raise_error
    assert INSTRUMENT_TYPE.CONVERTIBLE in function.register_calls


@pytest.mark.parametrize("name", ORDER_FUNCTIONS)
def test_convertible_orders_raise_the_stored_refusal(name, refusal):
    function = getattr(api_abstract, name)
    with pytest.raises(PermissionDenied) as info:
        function(BOND, 100, price=101.5)
    assert info.value is refusal
    # other instrument types keep the general implementation
    assert function(STOCK, 100) == (name, STOCK, (100,), {})


@pytest.mark.parametrize("name", ORDER_FUNCTIONS)
def test_without_a_stored_error_raising_fails_with_type_error(name, monkeypatch):
    monkeypatch.setattr(dummy, "PERMISSION_ERROR", None)
    with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
        getattr(api_abstract, name)(BOND, 1)


def test_raise_error_ignores_its_arguments_and_reads_the_global_at_call_time(monkeypatch, refusal):
    assert [(p.name, p.kind) for p in inspect.signature(dummy.raise_error).parameters.values()] == [
        ("_", inspect.Parameter.VAR_POSITIONAL),
        ("__", inspect.Parameter.VAR_KEYWORD),
    ]
    for args, kwargs in [
        ((), {}),
        ((1, "x", None), {"a": 1}),
        ((Untouchable(),), {"b": Untouchable()}),
    ]:
        with pytest.raises(PermissionDenied) as info:
            dummy.raise_error(*args, **kwargs)
        assert info.value is refusal
    later = PermissionDenied("a later refusal")
    monkeypatch.setattr(dummy, "PERMISSION_ERROR", later)
    with pytest.raises(PermissionDenied) as info:
        dummy.raise_error()
    assert info.value is later


@pytest.mark.parametrize(
    "stored, error, text",
    [
        (None, TypeError, "exceptions must derive from BaseException"),
        ("denied", TypeError, "exceptions must derive from BaseException"),
        (PermissionDenied, PermissionDenied, ""),  # a class is raised as an instance of it
        (KeyError("k"), KeyError, "'k'"),
    ],
)
def test_raise_error_follows_the_raise_statement(monkeypatch, stored, error, text):
    monkeypatch.setattr(dummy, "PERMISSION_ERROR", stored)
    with pytest.raises(error) as info:
        dummy.raise_error()
    assert str(info.value) == text


def test_instrument_store(refusal):
    assert DummyInstrumentStore.__bases__ == (storage_interface.AbstractInstrumentStore,)
    assert DummyInstrumentStore.__module__ == MODULE
    members = [n for n in vars(DummyInstrumentStore) if not n.startswith("_")]
    assert members == ["instrument_type", "all_id_and_syms", "get_instruments"]
    store = DummyInstrumentStore()
    assert vars(store) == {}
    assert store.instrument_type is INSTRUMENT_TYPE.CONVERTIBLE
    with pytest.raises(AttributeError):
        store.instrument_type = "x"
    with pytest.raises(AttributeError):
        store.all_id_and_syms = []
    assert list(inspect.signature(DummyInstrumentStore.get_instruments).parameters) == [
        "self",
        "id_or_syms",
    ]


@pytest.mark.parametrize(
    "arg",
    [["113050.SH", "128035.SZ"], "113050.SH", None, Untouchable()],
    ids=["list", "code", "none", "untouchable"],
)
def test_get_instruments_raises_without_reading_its_argument(refusal, arg):
    with pytest.raises(PermissionDenied) as info:
        DummyInstrumentStore().get_instruments(arg)
    assert info.value is refusal
    with pytest.raises(PermissionDenied):
        DummyInstrumentStore().get_instruments(id_or_syms=arg)


def test_get_instruments_with_nothing_stored(monkeypatch):
    monkeypatch.setattr(dummy, "PERMISSION_ERROR", None)
    with pytest.raises(TypeError):
        DummyInstrumentStore().get_instruments(["113050.SH"])


def test_all_id_and_syms_asks_the_data_package_on_every_read(monkeypatch):
    calls = []
    answers = iter([["113050.SH", "苏银转债"], ("128035.SZ",)])

    def instruments(*args, **kwargs):
        calls.append((args, kwargs))
        return next(answers)

    monkeypatch.setattr(datac, "instruments", instruments, raising=False)
    store = DummyInstrumentStore()
    first = store.all_id_and_syms
    second = store.all_id_and_syms
    assert first == ["113050.SH", "苏银转债"] and second == ("128035.SZ",)
    assert calls == [(("Convertible",), {}), (("Convertible",), {})]


def test_all_id_and_syms_passes_the_data_package_error_on(monkeypatch):
    def instruments(kind):
        raise PermissionDenied("refused again")

    monkeypatch.setattr(datac, "instruments", instruments, raising=False)
    with pytest.raises(PermissionDenied, match="refused again"):
        _ = DummyInstrumentStore().all_id_and_syms


def test_day_bar_store(refusal):
    assert DummyDayBarStore.__bases__ == (storage_interface.AbstractDayBarStore,)
    assert [n for n in vars(DummyDayBarStore) if not n.startswith("_")] == ["get_bars"]
    assert vars(DummyDayBarStore)["get_bars"] is dummy.raise_error
    for args in [(), ("113050.SH",), ("113050.SH", 5, "1d")]:
        with pytest.raises(PermissionDenied) as info:
            DummyDayBarStore().get_bars(*args, fields=["close"])
        assert info.value is refusal


def test_imports_cleanly():
    assert imports_cleanly(MODULE).returncode == 0


@pytest.mark.parametrize(
    "missing",
    ["valtrix.nimbra.apis.api_abstract", "valtrix.nimbra.data.base_data_source.storage_interface"],
)
def test_import_fails_without_the_engine_parts(missing):
    proc = imports_cleanly(MODULE, missing=missing)
    assert proc.returncode != 0
    assert f"ModuleNotFoundError: {missing}" in proc.stderr


def test_import_fails_without_an_order_function():
    code = (
        "from valtrix.nimbra.apis import api_abstract\n"
        "del api_abstract.exercise\n"
        f"import {MODULE}\n"
    )
    proc = run_python(code)
    assert proc.returncode != 0
    assert "ImportError: cannot import name 'exercise'" in proc.stderr


def test_hostile_inputs():
    run_hostile(
        MODULE,
        [
            "raise_error",
            "DummyInstrumentStore.get_instruments",
            "live.get_instruments",
            "DummyDayBarStore.get_bars",
        ],
        setup=f"""
import {MODULE} as _d
_d.live = _d.DummyInstrumentStore()
_d.PERMISSION_ERROR = RuntimeError("refused")
""",
    )
