"""Shared table of hostile inputs, run against a module's public callables in a child interpreter.

A crash (segfault, abort) of the child fails the test instead of killing the pytest run; every
Python exception raised by a callable counts as a clean refusal.
"""

import subprocess
import sys
import textwrap

# Built inside the child: the expressions are evaluated there.
HOSTILE_EXPRESSIONS = [
    "None",
    "float('nan')",
    "float('inf')",
    "-1",
    "0",
    "10**100",
    "-(10**100)",
    "2**63",
    "''",
    "'\\x00'",
    "'中文代码.XSHE'",
    "'\\ud800'",
    "b'\\xff\\xfe'",
    "[]",
    "{}",
    "()",
    "set()",
    "[None]",
    "{'a': None}",
    "deep_list",
    "deep_dict",
    "cyclic_list",
    "cyclic_dict",
    "object()",
    "Exploding()",
    # Far past any fixed buffer, yet cheap enough for date parsers whose tokenisers grow worse than
    # linearly with the text (a million characters took minutes under the sanitizers).
    "'x' * 100_000",
]

_CHILD = r"""
import importlib, inspect, sys, warnings
warnings.simplefilter("ignore")

class Exploding:
    def __getattr__(self, name):
        raise RuntimeError("boom " + name)
    def __str__(self):
        raise RuntimeError("no str")
    def __iter__(self):
        raise RuntimeError("no iter")
    def __len__(self):
        raise RuntimeError("no len")

deep_list = []
cur = deep_list
for _ in range(100_000):
    nxt = []
    cur.append(nxt)
    cur = nxt
deep_dict = {}
cur = deep_dict
for _ in range(100_000):
    cur["k"] = {}
    cur = cur["k"]
cyclic_list = []
cyclic_list.append(cyclic_list)
cyclic_dict = {}
cyclic_dict["self"] = cyclic_dict

module = importlib.import_module(MODULE)
calls = 0
for name in NAMES:
    target = module
    for part in name.split("."):
        target = getattr(target, part)
    try:
        nparams = len([p for p in inspect.signature(target).parameters.values()
                       if p.default is p.empty and p.kind == p.POSITIONAL_OR_KEYWORD])
    except (TypeError, ValueError):
        nparams = 1
    for expr in EXPRESSIONS:
        value = eval(expr)
        for arity in sorted({max(nparams, 1), 1}):
            try:
                target(*([value] * arity))
            except BaseException as exc:  # a refusal is fine; only a crash is not
                if isinstance(exc, (SystemExit, KeyboardInterrupt)):
                    raise
            calls += 1
print("calls", calls)
"""


def run_hostile(module: str, names: list[str], setup: str = "", timeout: float = 300) -> int:
    """Call every name of `module` with every hostile input in a child; return the call count."""
    code = (
        f"MODULE = {module!r}\nNAMES = {names!r}\nEXPRESSIONS = {HOSTILE_EXPRESSIONS!r}\n"
        + textwrap.dedent(setup)
        + _CHILD
    )
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, check=False
    )
    assert proc.returncode == 0, (
        f"child died with {proc.returncode}\nstdout tail:\n{proc.stdout[-2000:]}\n"
        f"stderr tail:\n{proc.stderr[-4000:]}"
    )
    count = int(proc.stdout.strip().splitlines()[-1].split()[1])
    assert count >= len(names) * len(HOSTILE_EXPRESSIONS)
    return count


def imports_cleanly(module: str, missing: str | None = None) -> subprocess.CompletedProcess:
    """Import `module` in a fresh interpreter; with `missing`, first hide that module from import."""
    hide = ""
    if missing:
        hide = (
            "import sys\n"
            "class _Hide:\n"
            "    def find_spec(self, name, path=None, target=None):\n"
            f"        if name == {missing!r}:\n"
            "            raise ModuleNotFoundError(name)\n"
            "sys.meta_path.insert(0, _Hide())\n"
        )
    return subprocess.run(
        [sys.executable, "-c", hide + f"import {module}"],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
