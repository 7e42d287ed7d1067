"""What reaches the importer when a module's initialisation fails: the error as it was raised, as the
import of a Python module passes it on (never a general ImportError in its place)."""

import pathlib
import re

import pytest

from tests.child import run_python

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"


def module_path(source):
    """The module a source file belongs to: its folder when one of the folder's files holds the
    entry named for the folder, else the file itself."""
    folder = source.parent
    entry = re.compile(rf"^NIMBRA_MODULE\({re.escape(folder.name)},", re.MULTILINE)
    if any(entry.search(f.read_text()) for f in folder.glob("*.cpp")):
        return folder
    return source.with_suffix("")


# Every module of the package, by its source path.
MODULES = sorted({".".join(module_path(p).relative_to(SRC).parts) for p in SRC.rglob("*.cpp")})
# Modules whose body imports nothing: their initialisation has no import to fail.
IMPORT_NOTHING = {
    "valtrix.nimbra.datac.services.orm.fin_catalog",
    "valtrix.nimbra.datac.share.protocol",
    "valtrix.nimbra.utils.code_mapper",
}

# The first import the module's body asks for raises an exception of the child's own class.
FIRST_IMPORT_FAILS = """
import builtins, importlib, sys
target = {target!r}
importlib.import_module(target.rpartition(".")[0])

class Boom(Exception):
    pass

boom = Boom("raised while the module imports")
real_import = builtins.__import__

def failing_import(*args, **kwargs):
    builtins.__import__ = real_import
    raise boom

builtins.__import__ = failing_import
try:
    importlib.import_module(target)
except BaseException as e:
    print(type(e).__name__, e is boom, target in sys.modules)
else:
    print("imported")
"""


@pytest.mark.parametrize("target", [m for m in MODULES if m not in IMPORT_NOTHING])
def test_an_error_of_the_body_reaches_the_importer_unchanged(target):
    proc = run_python(FIRST_IMPORT_FAILS.format(target=target))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["Boom", "True", "False"]


def test_the_table_of_modules_is_the_package():
    assert len(MODULES) == 26 and IMPORT_NOTHING <= set(MODULES)


# A finder that makes one module's import fail with the given exception.
HIDDEN = """
import sys
class Hide:
    def find_spec(self, name, path=None, target=None):
        if name == {hidden!r}:
            raise {raised}(name, name=name) if {raised} is ModuleNotFoundError else {raised}()
sys.meta_path.insert(0, Hide())
try:
    import {target}
except BaseException as e:
    print(type(e).__name__, getattr(e, "name", None))
else:
    print("imported")
"""


@pytest.mark.parametrize(
    "target, hidden, raised, shown",
    [
        (
            "valtrix.nimbra.datac.services.calendar",
            "valtrix.nimbra.datac.validators",
            "ModuleNotFoundError",
            "ModuleNotFoundError valtrix.nimbra.datac.validators",
        ),
        (
            "valtrix.nimbra.utils.webclient",
            "valtrix.nimbra.utils.logger",
            "ModuleNotFoundError",
            "ModuleNotFoundError valtrix.nimbra.utils.logger",
        ),
        (
            "valtrix.nimbra.datac.services.factor",
            "valtrix.factor.op",
            "KeyboardInterrupt",
            "KeyboardInterrupt None",
        ),
    ],
)
def test_a_missing_or_interrupted_dependency_keeps_its_type(target, hidden, raised, shown):
    proc = run_python(HIDDEN.format(target=target, hidden=hidden, raised=raised))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == shown
