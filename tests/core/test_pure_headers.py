"""The headers of pure computations compile on their own, without Python or pybind11."""

import pathlib
import shutil
import subprocess

import pytest

TOP = pathlib.Path(__file__).resolve().parents[2]
INCLUDE = TOP / "include"
# The shared one, and those that sit beside the one module that uses them.
PURE = [
    "include/nimbra/dates.hpp",
    "src/valtrix/nimbra/datac/services/flag_days.hpp",
    "src/valtrix/nimbra/utils/stamp_text.hpp",
    "src/valtrix/nimbra/sdk/shell_text.hpp",
]


def compiler():
    for name in ("c++", "g++", "clang++"):
        if shutil.which(name):
            return name
    raise AssertionError("no C++ compiler: the package cannot be built here either")


@pytest.mark.parametrize("header", PURE)
def test_pure_header_needs_no_python(header, tmp_path):
    source = tmp_path / "use.cpp"
    # Only the standard library and our include directory are on the path.
    source.write_text(f'#include "{TOP / header}"\nint main() {{ return 0; }}\n')
    proc = subprocess.run(
        [
            compiler(),
            "-std=c++20",
            "-fsyntax-only",
            "-Wall",
            "-Wextra",
            "-Werror",
            "-I",
            INCLUDE,
            source,
        ],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert proc.returncode == 0, proc.stderr
    text = (TOP / header).read_text()
    assert "Python.h" not in text and "pybind11" not in text
