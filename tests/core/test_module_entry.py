"""What reaches the importer when a module's initialisation fails: the error as it was raised, as the
import of a Python module passes it on (never a general ImportError in its place)."""

import importlib.machinery
import importlib.util
import pkgutil

import pytest

import valtrix.nimbra
from tests.child import run_python
from tests.modules import MODULES

# Every module of the package by its import name: the build's list (tests/modules.py) must be
# exactly this, so a rule that loses or gains a module fails here.
PACKAGE = [
    "valtrix.nimbra.datac.payload_conv",
    "valtrix.nimbra.datac.services.calendar",
    "valtrix.nimbra.datac.services.equity_state",
    "valtrix.nimbra.datac.services.factor",
    "valtrix.nimbra.datac.services.financial",
    "valtrix.nimbra.datac.services.future",
    "valtrix.nimbra.datac.services.orm.fin_catalog",
    "valtrix.nimbra.datac.services.quote_history",
    "valtrix.nimbra.datac.services.sector_class",
    "valtrix.nimbra.datac.share.protocol",
    "valtrix.nimbra.mod.mod_convertible.dummy",
    "valtrix.nimbra.mod.mod_convertible.mod",
    "valtrix.nimbra.mod.mod_convertible.transaction",
    "valtrix.nimbra.mod.mod_quant_data.data_sources.fast_kernels",
    "valtrix.nimbra.mod.mod_quant_data.data_sources.remote_source",
    "valtrix.nimbra.mod.mod_quant_data.kvcache",
    "valtrix.nimbra.sdk.cred_env",
    "valtrix.nimbra.sdk.relay_check",
    "valtrix.nimbra.sdk.shell_profile",
    "valtrix.nimbra.utils.code_mapper",
    "valtrix.nimbra.utils.live_bridge",
    "valtrix.nimbra.utils.login",
    "valtrix.nimbra.utils.logtrap",
    "valtrix.nimbra.utils.mapping_ops",
    "valtrix.nimbra.utils.tagged_json",
    "valtrix.nimbra.utils.webclient",
]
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
    assert MODULES == PACKAGE and len(PACKAGE) == 26
    assert IMPORT_NOTHING <= set(MODULES)


def test_the_installed_package_holds_these_modules_and_no_other():
    built = []
    for info in pkgutil.walk_packages(valtrix.nimbra.__path__, "valtrix.nimbra."):
        spec = importlib.util.find_spec(info.name)
        if spec and isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
            built.append(info.name)
    assert sorted(built) == MODULES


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
