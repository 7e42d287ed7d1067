"""The contract every data function of the data interface keeps, as one reusable test class.

A data module's test file lists its functions and gets the tests:

    from tests.datac.contract import DataFunction, DataFunctionContract, FAIL_IGNORED

    class TestContract(DataFunctionContract):
        MODULE = "valtrix.nimbra.datac.services.calendar"
        BODY = ["zlink", "bisect", ...]           # module globals in body order
        IMPORTED_FIRST = ()                        # sibling data modules this one imports
        FUNCTIONS = [
            DataFunction(
                "get_trading_dates",
                "(start_date, end_date, market='cn')",
                call=lambda f, **kw: f("2024-02-05", "2024-02-20", **kw),
                op="trade_calendar",
                converter="trading_date",
                country=True,
                failed=None,
            ),
            ...
        ]

The data modules' contract files keep MODULE, BODY, IMPORTED_FIRST and FUNCTIONS at module level
and hand them to the class, so that the module's own test file imports the same tables (never the
class: pytest would collect it twice).

What each function is held to (one parametrized test per point and function):
- signature and publication: its signature text, its module and name, the shared function type,
  `export_as_api` (published on the data package or not), the text converter and its header,
  the retired keyword `country` (accepted with a DeprecationWarning, or refused);
- the decorators made outermost first and applied innermost first, for the whole module body;
- the module body: its globals in the documented order;
- a reply with a failure code: what the function gives then (a value, an exception, or the
  same as a success when the function never tests the code);
- a reply that is not a triple: the interpreter's unpacking errors;
- a reply that is shared with the client is not changed by the call;
- pickling by reference; hostile input never crashes the interpreter.
"""

from __future__ import annotations

import copy
import importlib
import inspect
import pickle
import warnings
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, ClassVar

import pandas as pd
import pytest

from tests.child import run_python
from tests.hostile import run_hostile
from valtrix import ServiceReply, zlink
from valtrix.data.tbclient.commons import ApiRspCode

# `failed` of a function that never tests the reply code: a failure reads as a success.
FAIL_IGNORED = object()


@dataclass(frozen=True)
class Raises:
    """`failed` of a function that raises on a failure code."""

    exception: type[BaseException]
    match: str | None = None


@dataclass(frozen=True)
class DataFunction:
    name: str
    signature: str
    # f, **extra keywords -> result: a call that asks the service for `op` and succeeds.
    call: Callable[..., Any] | None = None
    op: str | None = None  # the operation whose reply the reply tests replace; None: asks nothing
    converter: str | None = None  # header of the text converter, None: no converter
    country: bool = False  # accepts the retired keyword `country`
    exported: bool = True  # published on the data package by export_as_api
    failed: Any = None  # a failure code gives this value, FAIL_IGNORED, or Raises(...)
    hostile: bool = True  # run the hostile-input table on it
    extra: dict = field(default_factory=dict)  # free notes for the module's own tests

    def __str__(self):  # the test id
        return self.name


def same(a, b):
    """Equal results: tables, series, lists and plain values."""
    if isinstance(a, pd.DataFrame):
        return isinstance(b, pd.DataFrame) and a.equals(b) and list(a.columns) == list(b.columns)
    if isinstance(a, pd.Series):
        return isinstance(b, pd.Series) and a.equals(b) and a.name == b.name
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def with_signatures(functions, rows):
    """Parameter rows (name, *rest) with each function's signature text put in second place."""
    signature = {fn.name: fn.signature for fn in functions}
    return [(name, signature[name], *rest) for name, *rest in rows]


# What every data module passes to compatible_with_parm, as the decorator log writes it.
COUNTRY_KEYWORDS = "name=country,value=cn,replace=market"


def decorator_log(module, imported_first=()):
    """Import `module` in a child whose decorators log each one they make and apply; the log.

    An export line ends in " with" when the function carries its text converter by then.
    """
    proc = run_python(
        f"""
        import importlib
        for name in {list(imported_first)!r}:
            importlib.import_module(name)
        from valtrix.nimbra.datac import decorators, payload_conv

        log = []
        real_compat, real_export = decorators.compatible_with_parm, decorators.export_as_api
        real_serialize = payload_conv.xrdatah_serialize

        def compat(**kw):
            log.append("make country " + ",".join(f"{{k}}={{v}}" for k, v in kw.items()))
            deco = real_compat(**kw)
            def apply(f):
                log.append("apply country " + f.__name__)
                return deco(f)
            return apply

        def serialize(**kw):
            log.append("make converter " + kw["name"])
            def apply(f):
                log.append("apply converter " + f.__name__)
                return real_serialize(f, **kw)
            return apply

        def export(f):
            log.append("export " + f.__name__ + (" with" if hasattr(f, "http_converter") else ""))
            return real_export(f)

        decorators.compatible_with_parm = compat
        decorators.export_as_api = export
        payload_conv.xrdatah_serialize = serialize
        importlib.import_module({module!r})
        print("\\n".join(log))
        """
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def normal_data(op, args, kwargs):
    """The table the offline service would have sent for this request."""
    return getattr(zlink, "_" + op)(*args, **kwargs)


def snapshot(value):
    return (
        value.copy(deep=True)
        if isinstance(value, (pd.DataFrame, pd.Series))
        else copy.deepcopy(value)
    )


def function_type():
    from valtrix.nimbra.utils import code_mapper

    return type(code_mapper.convert_exchange_to_wind)


class DataFunctionContract:
    MODULE: ClassVar[str] = ""
    BODY: ClassVar[list[str]] = []
    IMPORTED_FIRST: ClassVar[tuple[str, ...]] = ()
    FUNCTIONS: ClassVar[list[DataFunction]] = []

    # Parametrizes `fn` over FUNCTIONS (only those a test can use, by its marks below).
    def pytest_generate_tests(self, metafunc):
        if "fn" not in metafunc.fixturenames:
            return
        needs = getattr(metafunc.function, "needs", None)
        chosen = [f for f in self.FUNCTIONS if needs is None or needs(f)]
        metafunc.parametrize("fn", chosen, ids=str)

    @property
    def module(self):
        return importlib.import_module(self.MODULE)

    def func(self, fn):
        return getattr(self.module, fn.name)

    # -- signature and publication -------------------------------------------------------------

    def test_signature_and_publication(self, fn):
        from valtrix.nimbra import datac

        f = self.func(fn)
        inner = inspect.unwrap(f)
        assert str(inspect.signature(f)) == fn.signature
        assert (f.__name__, f.__module__) == (fn.name, self.MODULE)
        assert (inner.__name__, inner.__module__) == (fn.name, self.MODULE)
        assert type(inner) is function_type()
        assert (getattr(datac, fn.name, None) is f) is fn.exported
        assert hasattr(f, "http_converter") is (fn.converter is not None)
        if fn.converter is not None:
            assert f.http_converter.keywords == {"name": fn.converter}

    def test_country(self, fn):
        f = self.func(fn)
        if fn.country:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                result = fn.call(f, country="cn")
            assert same(result, fn.call(f))
            assert [w.category for w in caught] == [DeprecationWarning]
        elif any(p.kind is p.VAR_KEYWORD for p in inspect.signature(f).parameters.values()):
            # **kwargs takes it as any other keyword, silently
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                assert same(fn.call(f, country="cn"), fn.call(f))
        else:
            with pytest.raises(TypeError, match="unexpected keyword argument 'country'"):
                fn.call(f, country="cn")

    test_country.needs = lambda fn: fn.call is not None

    def test_pickles_by_reference(self, fn):
        f = self.func(fn)
        assert pickle.loads(pickle.dumps(f)) is f

    def test_module_body_order(self):
        assert [k for k in vars(self.module) if not k.startswith("__")] == self.BODY

    def test_decorators_made_outermost_first_and_applied_innermost_first(self):
        # As for a decorated def: the decorator expressions run top to bottom, then apply bottom up.
        log = decorator_log(self.MODULE, self.IMPORTED_FIRST)
        expected = []
        for fn in sorted(self.FUNCTIONS, key=lambda fn: self.BODY.index(fn.name)):
            expected += [f"make country {COUNTRY_KEYWORDS}"] if fn.country else []
            expected += [f"make converter {fn.converter}"] if fn.converter else []
            expected += [f"apply converter {fn.name}"] if fn.converter else []
            expected += [f"apply country {fn.name}"] if fn.country else []
            with_converter = " with" if fn.converter else ""
            expected += [f"export {fn.name}{with_converter}"] if fn.exported else []
        assert log == expected

    # -- replies ------------------------------------------------------------------------------

    def test_failed_reply(self, fn):
        f = self.func(fn)
        expected = fn.call(f) if fn.failed is FAIL_IGNORED else None
        zlink.set_reply(
            fn.op,
            lambda *a, **k: ServiceReply(normal_data(fn.op, a, k), ApiRspCode.FAILURE, "denied"),
        )
        if isinstance(fn.failed, Raises):
            with pytest.raises(fn.failed.exception, match=fn.failed.match):
                fn.call(f)
            return
        result = fn.call(f)
        if fn.failed is FAIL_IGNORED:
            assert same(result, expected)
        else:
            assert same(result, fn.failed)

    test_failed_reply.needs = lambda fn: fn.op is not None

    @pytest.mark.parametrize(
        "reply, error, text",
        [
            ((None, 0), ValueError, "not enough values to unpack (expected 3, got 2)"),
            ((None, 0, "", 1), ValueError, "too many values to unpack (expected 3)"),
            (5, TypeError, "cannot unpack non-iterable int object"),
        ],
    )
    def test_reply_that_is_not_a_triple(self, fn, reply, error, text):
        zlink.set_reply(fn.op, lambda *a, **k: reply)
        with pytest.raises(error) as info:
            fn.call(self.func(fn))
        assert info.value.args == (text,)

    test_reply_that_is_not_a_triple.needs = lambda fn: fn.op is not None

    def test_reply_left_unchanged(self, fn):
        replies = {}

        def shared(*a, **k):
            # The very same reply object on every call, as a caching client might hand out.
            if "reply" not in replies:
                data = normal_data(fn.op, a, k)
                replies["reply"] = ServiceReply(data, ApiRspCode.SUCCESS, "success")
                replies["before"] = snapshot(data)
            return replies["reply"]

        zlink.set_reply(fn.op, shared)
        fn.call(self.func(fn))
        fn.call(self.func(fn))
        after, before = replies["reply"].data, replies["before"]
        if isinstance(before, pd.DataFrame):
            pd.testing.assert_frame_equal(after, before)
        else:
            assert same(after, before)

    test_reply_left_unchanged.needs = lambda fn: fn.op is not None

    # -- hostile input -------------------------------------------------------------------------

    def test_hostile_inputs(self):
        names = [fn.name for fn in self.FUNCTIONS if fn.hostile]
        run_hostile(self.MODULE, names)


__all__ = [
    "COUNTRY_KEYWORDS",
    "FAIL_IGNORED",
    "DataFunction",
    "DataFunctionContract",
    "Raises",
    "decorator_log",
    "same",
    "with_signatures",
]
