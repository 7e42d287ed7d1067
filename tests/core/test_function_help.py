"""help() on the package's functions: pydoc must document them as it documents a def."""

import inspect
import pydoc
import types

import pytest

from tests.core.test_function_type import MODULES


def our_functions():
    """(module, name) of every function of our type a module defines at its top level, undecorated."""
    found = []
    for name in MODULES:
        module = __import__(name, fromlist=["_"])
        for attr, value in vars(module).items():
            ours = type(value).__name__ == "function" and not isinstance(value, types.FunctionType)
            if ours and value.__module__ == name:
                found.append((name, attr))
    return found


FUNCTIONS = our_functions()


def def_twin(f):
    """A def carrying f's name, module, doc and signature: what pydoc should print for f."""

    def twin(*args, **kwargs):
        pass

    twin.__name__, twin.__qualname__ = f.__name__, f.__qualname__
    twin.__module__, twin.__doc__ = f.__module__, f.__doc__
    twin.__signature__ = inspect.signature(f)
    return twin


def test_there_are_functions_to_document():
    assert len(FUNCTIONS) >= 20


@pytest.mark.parametrize(("module", "name"), FUNCTIONS, ids=[f"{m}.{n}" for m, n in FUNCTIONS])
def test_help_of_a_function_reads_as_for_a_def(module, name):
    f = getattr(__import__(module, fromlist=["_"]), name)
    assert inspect.isroutine(f)
    ours = pydoc.plaintext.document(f)
    assert ours == pydoc.plaintext.document(def_twin(f))
    assert ours.startswith(f"{f.__name__}{inspect.signature(f)}\n")
    title = pydoc.render_doc(f, renderer=pydoc.plaintext).splitlines()[0]
    assert title.endswith(f" in module {module}")


def test_help_of_a_class_lists_our_methods_as_defs():
    from valtrix.nimbra.utils.logtrap import LogTrap

    text = pydoc.plaintext.document(LogTrap)
    methods = text.split("Methods defined here:")[1].split("----")[0]
    assert " |  __init__(self, logger)\n" in methods
    assert f" |  replay(self)\n |      {LogTrap.replay.__doc__.splitlines()[0]}" in methods
