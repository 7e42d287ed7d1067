"""The modules in a subinterpreter (an embedder that runs each application in its own, or
_xxsubinterpreters): the import is refused at once with ImportError, never hangs, whether or not the
main interpreter has imported the module, and the main interpreter's module keeps working."""

import pytest

from tests.child import run_python
from tests.modules import MODULES

# The module's own file is loaded in a subinterpreter without its package (whose stand-in imports
# numpy, which refuses a second interpreter by itself), so the refusal seen is the module's own.
CHILD = """
import importlib, importlib.util, sys
import _xxsubinterpreters as interpreters

target = {target!r}
origin = importlib.util.find_spec(target).origin

def in_subinterpreter():
    sub = interpreters.create()
    try:
        interpreters.run_string(sub, '''
import importlib.util, sys
spec = importlib.util.spec_from_file_location({target!r}, {{origin!r}})
try:
    importlib.util.module_from_spec(spec)
except ImportError as e:
    print("refused:", e, flush=True)
else:
    print("imported", flush=True)
'''.format(origin=origin))
    finally:
        interpreters.destroy(sub)

in_subinterpreter()
module = importlib.import_module(target)
names = sorted(vars(module))
in_subinterpreter()
assert sys.modules[target] is module and sorted(vars(module)) == names
print("main:", module.__name__)
"""


@pytest.mark.parametrize("target", MODULES)
def test_a_subinterpreter_is_refused_before_and_after_the_main_import(target):
    proc = run_python(CHILD.format(target=target), timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    lines = proc.stdout.splitlines()
    assert len(lines) == 3, proc.stdout
    for refused in lines[:2]:
        assert refused.startswith("refused:") and "main interpreter only" in refused, refused
    assert lines[2] == f"main: {target}"


def test_the_main_interpreter_calls_on_after_a_refusal():
    proc = run_python(
        """
        import importlib, sys
        import _xxsubinterpreters as interpreters
        from valtrix.nimbra.datac.services import calendar
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import valtrix.nimbra.datac.services.calendar")
        except interpreters.RunFailedError:
            pass
        interpreters.destroy(sub)
        print(calendar.get_trading_dates("2024-03-01", "2024-03-08"))
        # imported again after its removal: a new module with the same functions
        del sys.modules[calendar.__name__]
        again = importlib.import_module(calendar.__name__)
        print(again is not calendar, again.get_trading_dates is calendar.get_trading_dates)
        """,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    first, second = proc.stdout.splitlines()
    assert first.count("datetime.date(2024, 3, ") == 6
    assert second == "True True"
