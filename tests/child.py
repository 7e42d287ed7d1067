"""Run a piece of Python in a fresh interpreter, for tests of what a module does at import."""

import subprocess
import sys
import textwrap


def run_python(code: str, timeout: float = 120) -> subprocess.CompletedProcess:
    """Run `code` (dedented) in a child interpreter; return its exit status and text output."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )
