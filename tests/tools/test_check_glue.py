"""The glue checks on a copy of the sources: the tree as it is passes, and each way of keeping a Python
object outside a module's state, or of making a class outside make_class, is found, with the file and
line that hold it."""

import pathlib
import shutil
import subprocess
import sys

import pytest

TOP = pathlib.Path(__file__).resolve().parents[2]
MODULE = pathlib.Path("src/valtrix/nimbra/utils/mapping_ops.cpp")


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("glue")
    for part in ("src", "include"):
        shutil.copytree(
            TOP / part, root / part, ignore=shutil.ignore_patterns("*.so", "__pycache__")
        )
    (root / "tools").mkdir()
    shutil.copy2(TOP / "tools" / "check-glue", root / "tools" / "check-glue")
    return root


def check(root):
    return subprocess.run(
        [sys.executable, str(root / "tools" / "check-glue")],
        capture_output=True,
        text=True,
        check=False,
    )


def test_the_tree_as_it_is_passes(tree):
    result = check(tree)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize(
    "line",
    [
        "static py::object cached_loads;",
        "  static const py::dict& table = make_table();",
        "static PyObject* last_seen = nullptr;",
        "thread_local py::object per_thread;",
        "PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;",
        "auto slot = std::make_shared<py::object>();",
        'auto f = [hook](ArgsOf<kDeepUpdate> a) { return hook(a["from_dict"]); };',
    ],
)
def test_an_object_kept_outside_the_state_is_found(tree, line):
    assert_found(tree, line, "state")


def test_a_pybind11_class_in_a_module_is_found(tree):
    assert_found(tree, 'void bind(py::module_& m) { py::class_<Thing>(m, "Thing"); }', "make_class")


def assert_found(tree, line, words):
    source = tree / MODULE
    original = source.read_text()
    at = original.index("namespace nimbra::mapping_ops {") + len("namespace nimbra::mapping_ops {")
    source.write_text(original[:at] + "\n" + line + "\n" + original[at:])
    try:
        result = check(tree)
    finally:
        source.write_text(original)
    assert result.returncode == 1
    assert f"{MODULE.as_posix()}:" in result.stdout + result.stderr
    assert words in result.stdout + result.stderr
