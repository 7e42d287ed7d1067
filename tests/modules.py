"""The package's extension modules as the build makes them: the list cmake/modules.cmake prints,
whose rule CMakeLists.txt builds by, so the tests hold no second copy of which sources are a
module."""

import functools
import pathlib
import shutil
import subprocess
import sys
import sysconfig
from dataclasses import dataclass

TOP = pathlib.Path(__file__).resolve().parents[1]


@dataclass(frozen=True)
class Module:
    name: str  # the import name
    root: pathlib.Path  # the source without .cpp, or the module's folder; relative to the top
    sources: tuple[pathlib.Path, ...]  # its .cpp and .hpp files, relative to the top


def cmake():
    """The cmake program: on PATH, or installed from PyPI beside this interpreter."""
    found = shutil.which("cmake") or shutil.which("cmake", path=sysconfig.get_path("scripts"))
    if found is None:
        raise RuntimeError(
            f"cmake is missing; install it with {sys.executable} -m pip install 'cmake>=3.18'"
        )
    return found


def parse(listing):
    """The modules of `cmake -P cmake/modules.cmake`'s output: one line each, tab-separated."""
    modules = []
    for line in listing.splitlines():
        name, root, *sources = line.split("\t")
        modules.append(Module(name, pathlib.Path(root), tuple(map(pathlib.Path, sources))))
    return modules


@functools.cache
def modules(top=TOP):
    """Every module of the tree at `top`, by import name."""
    run = subprocess.run(
        [cmake(), "-P", str(pathlib.Path(top) / "cmake" / "modules.cmake")],
        capture_output=True,
        text=True,
        check=False,
    )
    if run.returncode != 0:
        raise RuntimeError(f"cmake/modules.cmake failed:\n{run.stderr}")
    return tuple(parse(run.stdout))


# The import names of the package's modules, sorted.
MODULES = [m.name for m in modules()]
