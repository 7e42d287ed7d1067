"""Each type of ours made with PyType_FromSpec (the function type, the coroutine and generator types, the
classes with C++ state) has every method, attribute and slot of its kind, whichever of its entries
another kind lacks: an entry left out for one kind must never take the entries after it along.
The names a type's own namespace holds show its methods, its attributes and most of its slots
(__call__, __get__, __iter__, __next__, __await__, __del__, __repr__...); the slots that leave no
name (release, the collector's walk, weak references) are shown by what they do."""

import gc
import importlib
import inspect
import types
import weakref

import pytest

from tests.core.test_bare_objects import COROUTINE, FUNCTION, GENERATOR, REMOTE_SOURCE, SOURCE
from valtrix.nimbra.environment import Environment

INSTRUMENTS = f"{SOURCE}.get_instruments()"
SHELF = f"{SOURCE}._converted_bars"

# What each kind's type holds in its own namespace.
OWN_NAMES = {
    "function": {
        "__call__", "__defaults__", "__delattr__", "__dict__", "__doc__", "__get__", "__getattribute__",
        "__globals__", "__kwdefaults__", "__module__", "__name__", "__qualname__", "__reduce__",
        "__repr__", "__setattr__", "__signature__", "__vectorcalloffset__",
    },
    "generator": {
        "__del__", "__doc__", "__iter__", "__module__", "__name__", "__next__", "__qualname__",
        "__reduce__", "__repr__", "close", "gi_running", "gi_suspended", "gi_yieldfrom", "send", "throw",
    },
    "coroutine": {
        "__await__", "__del__", "__doc__", "__module__", "__name__", "__next__", "__qualname__",
        "__reduce__", "__repr__", "close", "cr_await", "cr_running", "cr_suspended", "send", "throw",
    },
    "iterating class": {"__doc__", "__iter__", "__module__", "__next__", "__reduce__"},
    "class": {"__doc__", "__module__", "__reduce__"},
}  # fmt: skip
MAKE = {
    "function": FUNCTION,
    "generator": GENERATOR,
    "coroutine": COROUTINE,
    "iterating class": INSTRUMENTS,
    "class": SHELF,
}


def _native_generator():
    yield 1


async def _native_coroutine():
    pass


def _native(kind):
    if kind == "function":
        return _native_generator
    if kind == "generator":
        return _native_generator()
    return _native_coroutine()


# What the interpreter's own kinds have and ours do not stand in for: their code objects, frames,
# origin tracking and size, a class of their own for __new__ and __getattribute__, the annotations
# and closure cells of a def.
NOT_OURS = {
    "__annotations__", "__builtins__", "__closure__", "__code__", "__new__", "__getattribute__",
    "__sizeof__", "gi_code", "gi_frame", "cr_code", "cr_frame", "cr_origin",
}  # fmt: skip


def _made(kind):
    return eval(MAKE[kind], {"importlib": importlib, "__import__": __import__})


@pytest.fixture
def make():
    """Objects of a kind, closed at the end where they close."""
    made = []

    def make(kind):
        made.append(_made(kind))
        return made[-1]

    yield make
    for obj in made:
        if hasattr(obj, "close"):
            obj.close()
    Environment.reset()


@pytest.mark.parametrize("kind", list(OWN_NAMES))
def test_each_kind_has_every_entry_of_its_tables(kind, make):
    assert set(vars(type(make(kind)))) == OWN_NAMES[kind]


@pytest.mark.parametrize("kind", ["function", "generator", "coroutine"])
def test_each_kind_answers_every_name_of_the_native_kind_it_stands_for(kind, make):
    native = _native(kind)
    try:
        expected = set(vars(type(native))) - NOT_OURS
    finally:
        if hasattr(native, "close"):
            native.close()
    assert expected <= set(vars(type(make(kind))))


@pytest.mark.parametrize("kind", [k for k in OWN_NAMES if k != "function"])
def test_each_kind_is_tracked_weakly_referenced_and_released(kind):
    # The module keeps its function; the other kinds are made for the test alone.
    try:
        obj = _made(kind)
        assert type(obj).__weakrefoffset__ > 0
        assert gc.is_tracked(obj)
        gone = []
        ref = weakref.ref(obj, gone.append)
        if hasattr(obj, "close"):
            obj.close()
        del obj
        Environment.reset()  # the environment holds the source that made the instance
        gc.collect()
        assert ref() is None
        assert gone == [ref]
    finally:
        Environment.reset()


def test_the_function_type_is_tracked_and_weakly_referenced(make):
    f = make("function")
    assert type(f).__weakrefoffset__ > 0
    assert gc.is_tracked(f)
    assert weakref.ref(f)() is f


def test_the_function_binds_calls_and_takes_attributes(make):
    f = make("function")
    assert isinstance(f.__dict__, dict)
    f.note = 1
    assert f.note == 1
    del f.note

    class Holder:
        g = f

    assert isinstance(Holder().g, types.MethodType)
    assert repr(f).startswith("<function ")


@pytest.mark.parametrize("kind", ["generator", "iterating class"])
def test_the_iterating_kinds_iterate_to_their_end(kind, make):
    it = make(kind)
    assert iter(it) is it
    assert list(it)
    with pytest.raises(StopIteration) as stop:
        next(it)
    assert stop.value.args == ()


def test_the_generator_iterates_as_the_python_walk_of_its_items(make):
    it = make("generator")
    by_next = []
    while True:
        try:
            by_next.append(next(it))
        except StopIteration:
            break
    assert by_next == list(make("generator"))
    assert by_next


def test_the_coroutine_is_awaitable_and_not_iterable(make):
    co = make("coroutine")
    assert inspect.isawaitable(co)
    assert hasattr(co.__await__(), "__next__")
    with pytest.raises(TypeError):
        iter(co)
    assert repr(co).startswith("<coroutine object ")


def test_the_plain_class_neither_iterates_nor_is_awaited(make):
    shelf = make("class")
    with pytest.raises(TypeError):
        iter(shelf)
    assert f"{REMOTE_SOURCE}._BarShelf" in repr(shelf)
