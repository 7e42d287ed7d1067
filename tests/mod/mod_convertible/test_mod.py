"""Start-up of the convertible-bond mod on the stand-in engine: every branch and the order of steps."""

import inspect
import os
import pathlib
import sys
import textwrap
import types

import logbook
import numpy as np
import pytest

import valtrix
from tests.child import run_python
from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra import const, interface
from valtrix.nimbra.apis import api_abstract
from valtrix.nimbra.const import DEFAULT_ACCOUNT_TYPE, INSTRUMENT_TYPE, MATCHING_TYPE, RUN_TYPE
from valtrix.nimbra.data.base_data_source import BaseDataSource
from valtrix.nimbra.datac.share.errors import PermissionDenied
from valtrix.nimbra.environment import Environment
from valtrix.nimbra.mod import mod_convertible
from valtrix.nimbra.mod.mod_convertible import data, dummy, matcher, mod, validator
from valtrix.nimbra.mod.mod_convertible.mod import ConvertibleMod
from valtrix.nimbra.mod.mod_convertible.transaction import ConvertibleTransactionDecider
from valtrix.nimbra.mod.mod_quant_data.data_sources import data_store
from valtrix.nimbra.mod.mod_sys_simulation.simulation_broker import SimulationBroker
from valtrix.nimbra.utils.attr_dict import AttrDict

MODULE = "valtrix.nimbra.mod.mod_convertible.mod"
DISABLED = "mod_convertible only support backtest, disabled"
SIGNAL = "mod_convertible: signal mode enabled, some transaction type may not be supported"
NO_H5 = "contertible minbar store disabled, mod_quant_data needed"
MISSING = object()


def make_env(frequency="1d", matching_type="current_bar", h5_minbar_path="/h5min", **base):
    """An engine environment whose configuration has every key start-up reads.

    A keyword given as MISSING removes that key; h5_minbar_path=MISSING removes the quant_data node.
    """
    values = {
        "run_type": RUN_TYPE.BACKTEST,
        "frequency": frequency,
        "data_bundle_path": "/bundle",
        "future_info": None,
        "accounts": None,
        "futures_time_series_trading_parameters": "series",
        "end_date": "2024-06-28",
    }
    values.update(base)
    config = AttrDict(base={}, mod={"sys_simulation": {}})
    for key, value in values.items():
        if value is not MISSING:
            setattr(config.base, key, value)
    if values["future_info"] is None:
        config.base.future_info = {"IF": {"margin": 0.12}}
    if values["accounts"] is None:
        config.base.accounts = {"STOCK": 1_000_000}
    if matching_type is not MISSING:
        config.mod.sys_simulation.matching_type = matching_type
    if h5_minbar_path is not MISSING:
        config.mod.quant_data = AttrDict(h5_minbar_path=h5_minbar_path)
    return Environment(config)


MOD_CONFIG = AttrDict(commission_rate=0.0003, min_commission=1)


@pytest.fixture(autouse=True)
def _clean_engine(monkeypatch):
    monkeypatch.setattr(mod_convertible, "events", [])
    monkeypatch.setattr(dummy, "PERMISSION_ERROR", dummy.PERMISSION_ERROR)
    monkeypatch.setattr(data.ConvertibleInstrumentStore, "refuse", None)
    monkeypatch.setattr(data.ConvertibleInstrumentStore, "refusal", None)
    monkeypatch.setattr(data.ConvertibleSuspendedDaysDataset, "days", ("2024-01-02",))
    monkeypatch.setattr(data_store, "created", [])
    yield
    Environment.reset()


@pytest.fixture
def logs():
    with logbook.TestHandler() as handler:
        yield handler


def records(handler):
    return [(r.level_name, r.channel, r.message) for r in handler.records]


def start(env, mod_config=MOD_CONFIG):
    m = ConvertibleMod()
    assert m.start_up(env, mod_config) is None
    return m


def calls(env, name):
    return [c[1:] for c in getattr(env, "calls", []) if c[0] == name]


# -- module and class shape ---------------------------------------------------------------------


def test_module_globals_in_order():
    names = [n for n in vars(mod) if not n.startswith("__")]
    assert names == [
        "os",
        "valtrix",
        "np",
        "INSTRUMENT_TYPE",
        "RUN_TYPE",
        "MATCHING_TYPE",
        "DEFAULT_ACCOUNT_TYPE",
        "BaseDataSource",
        "AbstractMod",
        "system_log",
        "ConvertibleMod",
    ]
    assert mod.os is os and mod.valtrix is valtrix and mod.np is np
    assert mod.INSTRUMENT_TYPE is const.INSTRUMENT_TYPE and mod.BaseDataSource is BaseDataSource
    assert mod.AbstractMod is interface.AbstractMod


def test_class_shape():
    assert ConvertibleMod.__bases__ == (interface.AbstractMod,)
    assert ConvertibleMod.__module__ == MODULE and ConvertibleMod.__qualname__ == "ConvertibleMod"
    methods = [n for n in vars(ConvertibleMod) if not n.startswith("__") or n == "__init__"]
    assert methods == ["__init__", "start_up", "_register_minbar_store", "tear_down"]
    sigs = {
        name: [
            (p.name, p.default)
            for p in inspect.signature(getattr(ConvertibleMod, name)).parameters.values()
        ]
        for name in methods
    }
    empty = inspect.Parameter.empty
    assert sigs == {
        "__init__": [("self", empty)],
        "start_up": [("self", empty), ("env", empty), ("mod_config", empty)],
        "_register_minbar_store": [("self", empty), ("data_source", empty)],
        "tear_down": [("self", empty), ("code", empty), ("exception", None)],
    }


def test_instance_fields_and_minute_bar_record():
    m = ConvertibleMod()
    assert list(vars(m)) == ["_env", "_dtypes_map"]
    assert m._env is None
    assert list(m._dtypes_map) == ["Convertible"]
    dtype = m._dtypes_map["Convertible"]
    assert dtype.names == (
        "datetime",
        "open_price",
        "high_price",
        "low_price",
        "close_price",
        "volume",
        "total_turnover",
    )
    assert [dtype.fields[n][0].str for n in dtype.names] == ["<i8"] + ["<f8"] * 6
    assert [dtype.fields[n][1] for n in dtype.names] == list(range(0, 56, 8))
    assert dtype.itemsize == 56 and not dtype.isalignedstruct
    other = ConvertibleMod()
    assert other._dtypes_map == m._dtypes_map and other._dtypes_map is not m._dtypes_map


@pytest.mark.parametrize("exception", [(), (None,), (RuntimeError("x"),)])
def test_tear_down_does_nothing(exception):
    m = ConvertibleMod()
    before = dict(vars(m))
    assert m.tear_down(0, *exception) is None
    assert m.tear_down(code=1) is None
    assert vars(m) == before


# -- run type --------------------------------------------------------------------------------------


@pytest.mark.parametrize("run_type", ["PAPER_TRADING", None, "BACKTEST", RUN_TYPE.BACKTEST.value])
def test_other_run_types_only_log(logs, run_type):
    env = make_env(run_type=run_type)
    m = start(env)
    assert m._env is env
    assert records(logs) == [("INFO", "system_log", DISABLED)]
    assert env.broker is None and env.data_source is None
    assert not hasattr(env, "calls")
    assert mod_convertible.events == []


def test_other_run_types_import_nothing():
    code = textwrap.dedent(
        f"""
        import sys
        from valtrix.nimbra.environment import Environment
        from valtrix.nimbra.utils.attr_dict import AttrDict
        from {MODULE} import ConvertibleMod
        env = Environment(AttrDict(base={{"run_type": "LIVE"}}))
        ConvertibleMod().start_up(env, None)
        pkg = "valtrix.nimbra.mod.mod_convertible."
        print(sorted(n[len(pkg):] for n in sys.modules if n.startswith(pkg)))
        """
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "['mod']"


# -- the whole start-up, in order --------------------------------------------------------------------

ORDER_SCRIPT = """
import types
from valtrix.nimbra.data.base_data_source import BaseDataSource
from valtrix.nimbra.environment import Environment
from valtrix.nimbra.mod import mod_convertible
from valtrix.nimbra.mod.mod_quant_data.data_sources import data_store
from valtrix.nimbra.mod.mod_sys_simulation.simulation_broker import SimulationBroker
from valtrix.nimbra.const import RUN_TYPE
from valtrix.nimbra.utils.attr_dict import AttrDict
from {module} import ConvertibleMod

def trace(cls, *names):
    for name in names:
        original = getattr(cls, name)
        def wrapper(self, *args, _name=name, _original=original, **kwargs):
            mod_convertible.events.append((cls.__name__, _name))
            return _original(self, *args, **kwargs)
        setattr(cls, name, wrapper)

trace(SimulationBroker, "__init__", "register_matcher")
trace(BaseDataSource, "__init__", "register_day_bar_store", "register_instruments_store",
      "append_suspend_date_set", "register_minbar_store")
trace(Environment, "set_broker", "set_data_source", "set_transaction_cost_decider",
      "add_frontend_validator")
trace(data_store.H5MinBarStore, "__init__")
config = AttrDict(
    base=dict(run_type=RUN_TYPE.BACKTEST, frequency="1m", data_bundle_path="/bundle",
              accounts={{}}, end_date="2024-06-28"),
    mod=dict(sys_simulation=dict(matching_type="x"), quant_data=dict(h5_minbar_path="")),
)
ConvertibleMod().start_up(Environment(config), AttrDict(commission_rate=0.0003, min_commission=1))
for event in mod_convertible.events:
    print(event[0], event[1])
"""


def test_start_up_steps_in_order():
    proc = run_python(ORDER_SCRIPT.format(module=MODULE))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "import api",
        "import data",
        "XRDataDayBarStore __init__",
        "ConvertibleInstrumentStore __init__",
        "ConvertibleInstrumentStore get_all_instruments",
        "ConvertibleSuspendedDaysDataset __init__",
        "import position",
        "import matcher",
        "SimulationBroker __init__",
        "ConvertibleBarMatcher __init__",
        "SimulationBroker register_matcher",
        "Environment set_broker",
        "BaseDataSource __init__",
        "BaseDataSource register_day_bar_store",
        "BaseDataSource register_instruments_store",
        "BaseDataSource append_suspend_date_set",
        "Environment set_data_source",
        "Environment set_transaction_cost_decider",
        "import validator",
        "ConvertibleValidator __init__",
        "Environment add_frontend_validator",
        "H5MinBarStore __init__",
        "BaseDataSource register_minbar_store",
    ]


def test_complete_start_up_installs_everything(logs):
    env = make_env(frequency="1m")
    m = start(env)
    assert m._env is env
    broker, source = env.broker, env.data_source
    assert type(broker) is SimulationBroker and type(source) is BaseDataSource
    (day_bar_store,) = source.day_bar_stores.values()
    assert source.day_bar_stores == {INSTRUMENT_TYPE.CONVERTIBLE: day_bar_store}
    assert type(day_bar_store) is data.XRDataDayBarStore
    assert [type(s) for s in source.instruments_stores] == [data.ConvertibleInstrumentStore]
    assert [type(s) for s in source.suspend_date_sets] == [data.ConvertibleSuspendedDaysDataset]
    decider = env.transaction_cost_deciders[INSTRUMENT_TYPE.CONVERTIBLE]
    assert type(decider) is ConvertibleTransactionDecider
    assert decider._commission_rate is MOD_CONFIG.commission_rate
    assert decider._min_commission is MOD_CONFIG.min_commission
    assert calls(env, "set_transaction_cost_decider") == [(INSTRUMENT_TYPE.CONVERTIBLE, decider)]
    (check,) = env.frontend_validators
    assert type(check) is validator.ConvertibleValidator and check.env is env
    (store,) = data_store.created
    assert source.minbar_stores == {INSTRUMENT_TYPE.CONVERTIBLE: store}
    assert store.dtypes_map is m._dtypes_map and store.path == "/h5min"
    assert records(logs) == []


def test_start_up_by_keyword():
    env = make_env()
    assert ConvertibleMod().start_up(mod_config=MOD_CONFIG, env=env) is None
    assert env.data_source is not None


# -- broker and matcher ------------------------------------------------------------------------------


def test_missing_broker_is_made_and_set():
    env = make_env()
    start(env)
    broker = env.broker
    assert type(broker) is SimulationBroker
    assert broker.env is env and broker.mod_config is env.config.mod.sys_simulation
    ((kind, bar_matcher),) = broker.matchers
    assert kind is INSTRUMENT_TYPE.CONVERTIBLE
    assert bar_matcher.env is env and bar_matcher.mod_config is env.config.mod.sys_simulation
    assert calls(env, "set_broker") == [(broker,)]


def test_existing_simulation_broker_gets_the_matcher_and_is_set_again():
    class OwnBroker(SimulationBroker):
        pass

    env = make_env()
    broker = OwnBroker(env, None)
    env.broker = broker
    start(env)
    assert env.broker is broker and len(broker.matchers) == 1
    assert calls(env, "set_broker") == [(broker,)]


def test_other_broker_means_signal_mode(logs):
    env = make_env()
    signal_broker = types.SimpleNamespace(name="signal")
    env.broker = signal_broker
    start(env)
    assert records(logs) == [("INFO", "system_log", SIGNAL)]
    assert env.broker is signal_broker and calls(env, "set_broker") == []
    assert not any(e[0].endswith("Matcher") for e in mod_convertible.events)
    # the rest of start-up still happens
    assert env.data_source.instruments_stores
    assert INSTRUMENT_TYPE.CONVERTIBLE in env.transaction_cost_deciders
    assert len(env.frontend_validators) == 1


def test_falsy_broker_is_replaced():
    class EmptyBroker(SimulationBroker):
        def __len__(self):
            return 0

    env = make_env()
    env.broker = EmptyBroker(env, None)
    start(env)
    assert type(env.broker) is SimulationBroker


@pytest.mark.parametrize(
    "frequency, matching_type, expected",
    [
        ("tick", MATCHING_TYPE.COUNTERPARTY_OFFER, matcher.ConvertibleCounterPartyMatcher),
        ("tick", "best_own", matcher.ConvertibleTickMatcher),
        ("tick", "COUNTERPARTY_OFFER", matcher.ConvertibleTickMatcher),
        ("tick", MISSING, None),  # read only for tick runs: missing, it is an error
        ("1d", MATCHING_TYPE.COUNTERPARTY_OFFER, matcher.ConvertibleBarMatcher),
        ("1m", "best_own", matcher.ConvertibleBarMatcher),
        ("1d", MISSING, matcher.ConvertibleBarMatcher),  # not read for bar runs
        ("TICK", MATCHING_TYPE.COUNTERPARTY_OFFER, matcher.ConvertibleBarMatcher),
    ],
)
def test_matcher_choice(frequency, matching_type, expected):
    env = make_env(frequency=frequency, matching_type=matching_type)
    if expected is None:
        with pytest.raises(AttributeError, match="matching_type"):
            start(env)
        return
    start(env)
    ((_, chosen),) = env.broker.matchers
    assert type(chosen) is expected


# -- data source ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "accounts, parameters, expected",
    [
        ({"STOCK": 1}, "series", False),
        ({"STOCK": 1}, MISSING, False),  # not read without a futures account
        ({DEFAULT_ACCOUNT_TYPE.FUTURE: 1}, None, None),
        ({DEFAULT_ACCOUNT_TYPE.FUTURE: 1}, "series", "series"),
        ([DEFAULT_ACCOUNT_TYPE.FUTURE], 0, 0),  # handed on, not turned into a bool
        ({"FUTURE": 1}, "series", False),  # membership of the enumeration member itself
    ],
)
def test_base_data_source_arguments(accounts, parameters, expected):
    env = make_env(accounts=accounts, futures_time_series_trading_parameters=parameters)
    start(env)
    path, future_info, third, end_date = env.data_source.args
    assert path == "/bundle" and end_date == "2024-06-28"
    assert future_info is env.config.base.future_info
    assert third == expected and type(third) is type(expected)


def test_missing_future_info_gives_a_new_empty_dict():
    env = make_env(future_info=MISSING)
    start(env)
    future_info = env.data_source.args[1]
    assert future_info == {} and type(future_info) is dict
    env2 = make_env(future_info=MISSING)
    start(env2)
    assert env2.data_source.args[1] is not future_info


def test_future_info_lookup_errors_other_than_missing_propagate():
    env = make_env()

    class Base(type(env.config.base)):
        @property
        def future_info(self):
            raise KeyError("broken")

    env.config.base.__class__ = Base
    with pytest.raises(KeyError, match="broken"):
        start(env)


def test_existing_data_source_is_used_and_set_again():
    env = make_env()
    source = BaseDataSource("/other", {}, False, None)
    env.data_source = source
    start(env)
    assert env.data_source is source and calls(env, "set_data_source") == [(source,)]
    assert [c[0] for c in source.calls] == [
        "register_day_bar_store",
        "register_instruments_store",
        "append_suspend_date_set",
    ]


CAPABILITIES = ["register_day_bar_store", "register_instruments_store", "append_suspend_date_set"]


def source_without(*missing):
    def ignore(self, *args):
        self.seen.append(args)

    members = {name: ignore for name in CAPABILITIES if name not in missing}
    members["__init__"] = lambda self: setattr(self, "seen", [])
    return type("PartialSource", (), members)()


@pytest.mark.parametrize("missing", CAPABILITIES)
def test_data_source_lacking_a_capability(missing):
    env = make_env()
    source = source_without(missing)
    env.data_source = source
    with pytest.raises(RuntimeError) as info:
        start(env)
    text = "Only support BaseDataSource like data source, current: "
    assert info.value.args == (f"{text}<class '{__name__}.PartialSource'>",)
    assert source.seen == []  # nothing registered
    assert calls(env, "set_broker") == [(env.broker,)]  # the broker set-up stays
    assert calls(env, "set_data_source") == [] and calls(env, "set_transaction_cost_decider") == []


def test_capability_lookup_errors_other_than_missing_propagate():
    env = make_env()

    class Source(BaseDataSource):
        @property
        def register_instruments_store(self):
            raise ValueError("not ready")

    env.data_source = Source("/b", {}, False, None)
    with pytest.raises(ValueError, match="not ready"):
        start(env)


def test_empty_suspended_days_are_not_appended(monkeypatch):
    monkeypatch.setattr(data.ConvertibleSuspendedDaysDataset, "days", ())
    env = make_env()
    start(env)
    assert env.data_source.suspend_date_sets == []
    assert [c[0] for c in env.data_source.calls] == [
        "register_day_bar_store",
        "register_instruments_store",
    ]


# -- permission refused ------------------------------------------------------------------------------


@pytest.mark.parametrize("step", ["constructor", "get_all_instruments"])
def test_permission_refusal_installs_the_fallback(step, monkeypatch):
    monkeypatch.setattr(data.ConvertibleInstrumentStore, "refuse", step)
    env = make_env()
    start(env)
    refusal = data.ConvertibleInstrumentStore.refusal
    assert isinstance(refusal, PermissionDenied)
    assert dummy.PERMISSION_ERROR is refusal
    (store,) = env.data_source.instruments_stores
    assert type(store) is dummy.DummyInstrumentStore
    # the run goes on with the regular day-bar store, suspended days, decider and validator
    assert (
        type(env.data_source.day_bar_stores[INSTRUMENT_TYPE.CONVERTIBLE]) is data.XRDataDayBarStore
    )
    assert len(env.data_source.suspend_date_sets) == 1
    assert INSTRUMENT_TYPE.CONVERTIBLE in env.transaction_cost_deciders
    # and convertible orders now fail with the service's refusal
    bond = types.SimpleNamespace(type=INSTRUMENT_TYPE.CONVERTIBLE)
    with pytest.raises(PermissionDenied) as info:
        api_abstract.order_shares(bond, 10)
    assert info.value is refusal
    with pytest.raises(PermissionDenied):
        store.get_instruments(["113050.SH"])


def test_refusal_subclass_is_caught_too(monkeypatch):
    class Expired(PermissionDenied):
        pass

    error = Expired("licence expired")

    def refuse(self):
        raise error

    monkeypatch.setattr(data.ConvertibleInstrumentStore, "get_all_instruments", refuse)
    env = make_env()
    start(env)
    assert dummy.PERMISSION_ERROR is error


def _python_probe(store_class, fallback):
    """The probe's except clause as Python code."""
    try:
        store_class().get_all_instruments()
    except valtrix.nimbra.datac.share.errors.PermissionDenied:
        return fallback()


@pytest.mark.parametrize("run", ["ours", "python"])
def test_fallback_error_keeps_the_refusal_as_its_context(monkeypatch, run):
    monkeypatch.setattr(data.ConvertibleInstrumentStore, "refuse", "get_all_instruments")
    seen = []

    def broken_fallback():
        seen.append(sys.exc_info()[1])
        raise LookupError("no fallback store")

    monkeypatch.setattr(dummy, "DummyInstrumentStore", broken_fallback)
    with pytest.raises(LookupError) as info:
        if run == "ours":
            start(make_env())
        else:
            _python_probe(data.ConvertibleInstrumentStore, broken_fallback)
    refusal = data.ConvertibleInstrumentStore.refusal
    assert isinstance(refusal, PermissionDenied)
    assert info.value.__context__ is refusal and seen == [refusal]


@pytest.mark.parametrize("error", [ValueError("bad reply"), KeyboardInterrupt()])
def test_other_errors_of_the_probe_propagate(error, monkeypatch):
    def fail(self):
        raise error

    monkeypatch.setattr(data.ConvertibleInstrumentStore, "get_all_instruments", fail)
    env = make_env()
    with pytest.raises(type(error)):
        start(env)
    assert dummy.PERMISSION_ERROR is None
    assert not hasattr(env, "calls") and env.data_source is None


# -- minute bars -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "h5_minbar_path, expected",
    [
        ("/data/h5min", "/data/h5min"),
        ("", "/bundle/h5"),
        (None, "/bundle/h5"),
        (MISSING, "/bundle/h5"),  # no quant_data node at all
        (pathlib.PurePosixPath("/p/minbars"), "/p/minbars"),
        ("relative/dir", "relative/dir"),
    ],
)
def test_minute_bar_store_directory(h5_minbar_path, expected):
    env = make_env(frequency="1m", h5_minbar_path=h5_minbar_path)
    m = start(env)
    (store,) = data_store.created
    assert store.path == expected and type(store.path) is str
    assert store.dtypes_map is m._dtypes_map
    assert env.data_source.minbar_stores == {INSTRUMENT_TYPE.CONVERTIBLE: store}


def test_quant_data_node_without_the_key():
    env = make_env(frequency="1m")
    env.config.mod.quant_data = AttrDict()
    start(env)
    assert data_store.created[0].path == "/bundle/h5"


def test_bundle_path_object_is_joined():
    env = make_env(frequency="1m", h5_minbar_path="", data_bundle_path=pathlib.Path("/b"))
    start(env)
    assert data_store.created[0].path == "/b/h5"


@pytest.mark.parametrize("frequency", ["5m", "1d", "tick", "1M", "1m "])
def test_no_minute_bar_store_for_other_frequencies(frequency):
    env = make_env(frequency=frequency)
    start(env)
    assert data_store.created == [] and env.data_source.minbar_stores == {}


def test_data_source_without_minute_bar_registration(logs):
    env = make_env(frequency="1m")
    source = source_without()
    env.data_source = source
    start(env)
    assert records(logs) == [
        ("INFO", "system_log", f"convertible minbar store disabled, current data source {source}")
    ]
    assert data_store.created == []


def test_missing_minute_bar_store_module_only_warns(logs, monkeypatch):
    monkeypatch.setitem(
        sys.modules, "valtrix.nimbra.mod.mod_quant_data.data_sources.data_store", None
    )
    env = make_env(frequency="1m")
    start(env)
    assert records(logs) == [("WARNING", "system_log", NO_H5)]
    assert env.data_source.minbar_stores == {}


def test_missing_minute_bar_store_class_only_warns(logs, monkeypatch):
    monkeypatch.delattr(data_store, "H5MinBarStore")
    env = make_env(frequency="1m")
    start(env)
    assert records(logs) == [("WARNING", "system_log", NO_H5)]


def test_minute_bar_store_lookup_error_other_than_missing_propagates(logs, monkeypatch):
    def refuse(name):
        raise RuntimeError(name)

    monkeypatch.delattr(data_store, "H5MinBarStore")
    monkeypatch.setattr(data_store, "__getattr__", refuse, raising=False)
    env = make_env(frequency="1m")
    with pytest.raises(RuntimeError) as caught:
        start(env)
    assert caught.value.args == ("H5MinBarStore",)
    assert records(logs) == []


def _python_minute_bar_store(log):
    """The minute-bar store's import and its except clause as Python code."""
    try:
        from valtrix.nimbra.mod.mod_quant_data.data_sources.data_store import (  # noqa: F401
            H5MinBarStore,
        )
    except ImportError:
        log.warning(NO_H5)


@pytest.mark.parametrize("run", ["ours", "python"])
def test_warning_error_keeps_the_import_error_as_its_context(monkeypatch, run):
    class Log:
        def warning(self, text):
            self.handled = sys.exc_info()[1]
            raise LookupError("log closed")

    log = Log()
    monkeypatch.delattr(data_store, "H5MinBarStore")
    monkeypatch.setattr(mod, "system_log", log)
    with pytest.raises(LookupError) as info:
        if run == "ours":
            start(make_env(frequency="1m"))
        else:
            _python_minute_bar_store(log)
    assert type(info.value.__context__) is ImportError
    assert log.handled is info.value.__context__


def test_minute_bar_path_that_is_not_a_path_raises():
    env = make_env(frequency="1m", h5_minbar_path=5)
    with pytest.raises(TypeError):
        start(env)


def test_register_minbar_store_directly():
    env = make_env()
    m = ConvertibleMod()
    m._env = env
    source = BaseDataSource("/b", {}, False, None)
    assert m._register_minbar_store(source) is None
    assert source.minbar_stores[INSTRUMENT_TYPE.CONVERTIBLE].path == "/h5min"


# -- optional reads: only AttributeError means "absent" --------------------------------------------------


def raise_on(obj, name, error):
    """Give `obj` a class whose property `name` raises `error`."""

    def read(self):
        raise error

    obj.__class__ = type(type(obj).__name__, (type(obj),), {name: property(read)})


def read_future_info(error):
    env = make_env()
    raise_on(env.config.base, "future_info", error)

    def run():
        start(env)
        return env.data_source.args[1]

    return run


def read_capability(name):
    def case(error):
        env = make_env()
        env.data_source = BaseDataSource("/b", {}, False, None)
        raise_on(env.data_source, name, error)

        def run():
            with pytest.raises(RuntimeError) as refused:
                start(env)
            return refused.value.args[0].split(":")[0]

        return run

    return case


def read_minbar_registration(error):
    env = make_env(frequency="1m")
    env.data_source = BaseDataSource("/b", {}, False, None)
    raise_on(env.data_source, "register_minbar_store", error)

    def run():
        start(env)
        return len(data_store.created)

    return run


MINBAR_PATH_STEPS = ["_env", "config", "mod", "quant_data", "h5_minbar_path"]


def read_minbar_path(step):
    def case(error):
        env = make_env(frequency="1m")
        m = ConvertibleMod()
        m._env = env
        config = env.config
        owner = {"_env": m, "config": env, "mod": config, "quant_data": config.mod}.get(
            step, config.mod.quant_data
        )
        raise_on(owner, step, error)
        source = BaseDataSource("/b", {}, False, None)

        def run():
            m._register_minbar_store(source)
            return source.minbar_stores[INSTRUMENT_TYPE.CONVERTIBLE].path

        return run

    return case


# Each optional read of the mod, and what start-up gives when the attribute is absent. Without _env
# or config the path is read again in full for the bundle directory, and that read raises.
OPTIONAL_READS = {
    "base.future_info": (read_future_info, {}),
    **{
        f"data_source.{name}": (
            read_capability(name),
            "Only support BaseDataSource like data source, current",
        )
        for name in CAPABILITIES
    },
    "data_source.register_minbar_store": (read_minbar_registration, 0),
    **{
        f"h5_minbar_path step {step}": (
            read_minbar_path(step),
            AttributeError if step in ("_env", "config") else "/bundle/h5",
        )
        for step in MINBAR_PATH_STEPS
    },
}


@pytest.mark.parametrize("kind", [KeyError, KeyboardInterrupt])
@pytest.mark.parametrize("read", OPTIONAL_READS)
def test_optional_read_passes_on_errors_other_than_attribute_error(read, kind):
    case, _ = OPTIONAL_READS[read]
    error = kind("the property refused")
    run = case(error)
    with pytest.raises(kind) as caught:
        run()
    assert caught.value is error


@pytest.mark.parametrize("read", OPTIONAL_READS)
def test_optional_read_takes_attribute_error_as_absent(read):
    case, absent = OPTIONAL_READS[read]
    run = case(AttributeError("no such attribute"))
    if absent is AttributeError:
        with pytest.raises(AttributeError, match="no such attribute"):
            run()
    else:
        assert run() == absent


# -- errors that reach the caller ----------------------------------------------------------------------


def test_configuration_errors_propagate_and_nothing_is_undone():
    env = make_env(end_date=MISSING)
    with pytest.raises(AttributeError, match="end_date"):
        start(env)
    assert calls(env, "set_broker") == [(env.broker,)]
    env = make_env()
    with pytest.raises(AttributeError, match="commission_rate"):
        start(env, AttrDict(min_commission=5))
    assert env.data_source is not None and calls(env, "set_transaction_cost_decider") == []


@pytest.mark.parametrize("sibling", ["api", "position"])
def test_missing_outside_module_propagates(monkeypatch, sibling):
    # A relative import takes a submodule already bound on its package: it must be unbound too.
    monkeypatch.delattr(mod_convertible, sibling, raising=False)
    monkeypatch.setitem(sys.modules, f"valtrix.nimbra.mod.mod_convertible.{sibling}", None)
    env = make_env()
    with pytest.raises(ImportError):
        start(env)
    assert not hasattr(env, "calls")


def test_imports_cleanly():
    assert imports_cleanly(MODULE).returncode == 0


@pytest.mark.parametrize(
    "missing", ["valtrix.nimbra.interface", "valtrix.nimbra.data.base_data_source", "numpy"]
)
def test_import_fails_without_what_the_body_imports(missing):
    proc = imports_cleanly(MODULE, missing=missing)
    assert proc.returncode != 0
    assert f"ModuleNotFoundError: {missing}" in proc.stderr


def test_hostile_inputs():
    run_hostile(
        MODULE,
        [
            "ConvertibleMod",
            "live.start_up",
            "live._register_minbar_store",
            "live.tear_down",
            "ConvertibleMod.start_up",
        ],
        setup=f"""
import {MODULE} as _m
_m.live = _m.ConvertibleMod()
""",
    )
