"""What a module keeps (what it imported and compares against, its own functions, its names) sits in
its state: the collector sees who holds each kept object, and the interpreter's teardown releases
it."""

import pytest

from tests.child import run_python

# A stand-in for a dependency: the object the module keeps says when it is released, by a write that
# needs nothing of the interpreter's modules, which are gone by then.
KEEP_AND_WATCH = """
import gc, importlib, os, sys, types

class Watched:
    def __call__(self, *args):
        raise AssertionError("not called here")
    def __del__(self, write=os.write):
        write(1, b"released\\n")

dependency, names, target = {dependency!r}, {names!r}, {target!r}
if "." in dependency:
    importlib.import_module(dependency.rpartition(".")[0])
fake = types.ModuleType(dependency)
for name in names:
    setattr(fake, name, Watched() if name == names[0] else (lambda *a: None))
sys.modules[dependency] = fake
module = importlib.import_module(target)
watched = getattr(fake, names[0])
holders = [r for r in gc.get_referrers(watched) if isinstance(r, list) and any(x is watched for x in r)]
print("held by a list:", len(holders) == 1, flush=True)
del watched, holders, fake, module
"""

CASES = [
    # kvcache compares the module's json.loads with simplejson.loads as it imported it
    ("simplejson", ("loads",), "valtrix.nimbra.mod.mod_quant_data.kvcache"),
    # the calendar compares its int8_to_date global with the converter as imported
    (
        "valtrix.nimbra.datac.utils",
        ("int8_to_date", "int_to_datetime"),
        "valtrix.nimbra.datac.services.calendar",
    ),
]


@pytest.mark.parametrize(
    "dependency, names, target", CASES, ids=[c[2].rpartition(".")[2] for c in CASES]
)
def test_a_kept_object_is_seen_by_the_collector_and_released_at_teardown(dependency, names, target):
    child = run_python(KEEP_AND_WATCH.format(dependency=dependency, names=names, target=target))
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert lines[0] == "held by a list: True"
    assert lines[1:] == ["released"]


def test_each_module_has_a_state_of_its_own_and_the_interpreter_ends_cleanly():
    # Every module imported in one interpreter; a closure made afterwards still belongs to the module
    # that made it, and teardown releases every state without a word on stderr.
    child = run_python(
        """
        import importlib
        from tests.core.test_module_entry import MODULES
        for name in MODULES:
            importlib.import_module(name)
        from valtrix.nimbra.datac.share import protocol
        decorator = protocol.with_metaclass(type)
        print(len(MODULES), decorator.__module__, decorator.__globals__ is vars(protocol))
        """
    )
    assert child.returncode == 0, child.stderr
    count, module, same_globals = child.stdout.split()
    assert int(count) >= 26
    assert (module, same_globals) == ("valtrix.nimbra.datac.share.protocol", "True")
    assert child.stderr == ""
