"""Where the checkout is, and what the checks found."""

import pathlib
import sys

# Resolved: a checkout reached through a symbolic link is checked as its target.
top = pathlib.Path(__file__).resolve().parents[2]
problems = []  # each a line "path:line: what" or "path: what"; any fails the run
notes = []  # said, but no failure (a stale module that no target makes any more)


def stop(text):
    """End the run without a verdict: the checks could not be made (a tool missing, a rule unread)."""
    print(f"tools/check-glue: {text}", file=sys.stderr)
    sys.exit(2)


# The words of findings that both the text rules and the build's rules give.
OBJECT_KEPT = "a Python object kept outside the module's state (use keep / kept of py_core.hpp)"
GETATTR = (
    "py::getattr with a default, which swallows every error of the read (use get_optional of "
    "py_core.hpp, which takes only AttributeError as absent)"
)
IMPORT = (
    "py::module_::import (inside a function use import_names or import_bound; a module body "
    "uses import_as, import_from or import_star of module.hpp)"
)
PYBIND_CLASS = "a pybind11 class (use make_class of py_class.hpp, or cpp_class of py_cpp_class.hpp)"
