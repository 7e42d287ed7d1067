"""Run a piece of Python in a fresh interpreter, for tests of what a module does at import."""

import os
import pathlib
import subprocess
import sys
import tempfile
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


# Defines short_of_memory(): from its call on, an allocation past LIMIT_MB megabytes fails with
# MemoryError. The ordinary build caps the address space; under the address sanitizer (which maps far
# more than it uses) the sanitizer's own allocator refuses the allocation, told so at start-up.
SHORT_OF_MEMORY = """
import os as _os
import resource as _resource

LIMIT_MB = {limit_mb}


def short_of_memory():
    if "libasan" in _os.environ.get("LD_PRELOAD", ""):
        return
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    hard = _resource.getrlimit(_resource.RLIMIT_AS)[1]
    _resource.setrlimit(_resource.RLIMIT_AS, (size + LIMIT_MB * 2**20, hard))
"""


def run_python_short_of_memory(
    code: str, limit_mb: int = 60, timeout: float = 120
) -> subprocess.CompletedProcess:
    """`run_python` of `code` (dedented), which may call short_of_memory() to make an allocation past
    `limit_mb` megabytes fail with MemoryError. Under the address sanitizer the refused allocation's
    own warning goes to a log of the child's; any other report there fails the call."""
    env = dict(os.environ)
    sanitized = "libasan" in env.get("LD_PRELOAD", "")
    with tempfile.TemporaryDirectory(prefix="nimbra-short-of-memory-") as logs:
        if sanitized:
            env["ASAN_OPTIONS"] = ":".join(
                p
                for p in (
                    env.get("ASAN_OPTIONS", ""),
                    "allocator_may_return_null=1",
                    f"max_allocation_size_mb={limit_mb}",
                    f"log_path={logs}/asan",
                )
                if p
            )
        proc = subprocess.run(
            [
                sys.executable,
                "-c",
                SHORT_OF_MEMORY.format(limit_mb=limit_mb) + textwrap.dedent(code),
            ],
            capture_output=True,
            text=True,
            timeout=timeout,
            check=False,
            env=env,
        )
        for log in pathlib.Path(logs).iterdir():
            lines = log.read_text(errors="replace").splitlines()
            if not all("failed to allocate" in line for line in lines if line.strip()):
                raise AssertionError(f"sanitizer report of the child:\n{log.read_text()}")
    return proc
