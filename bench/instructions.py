"""Instructions per call under valgrind's callgrind: the benchmarks' second measure.

Wall time on a shared machine moves 10% or more from round to round; an instruction count does not
(same binary, same inputs, hash seed fixed). `bench/run.py --instructions` runs each benchmark script
under callgrind with instrumentation off at start; inside, common.median_interleaved_us counts
instead of timing: for each measured function it switches instrumentation on, zeroes the counters,
runs the calls, dumps the counters with a label and reads the dump back, twice, keeping the lower
count (the first run can carry the allocator's growth), less what an empty segment costs.

Two figures per function: every instruction the process ran, and those that ran in the package's own
compiled modules (self cost of the objects under valtrix/nimbra/), which leaves out the interpreter,
numpy, pandas and whatever stands in for a library.

The client requests are valgrind's macros from <valgrind/callgrind.h>, compiled once into a small
shared library (a C compiler and valgrind's header are needed: Debian's valgrind package has it).
"""

import ctypes
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

ENV_DIR = (
    "NIMBRA_BENCH_INSTRUCTIONS"  # folder of the dumps; set when the script runs under callgrind
)
HASH_SEED = "0"

C_SOURCE = r"""
#include <valgrind/callgrind.h>
void nimbra_start(void) { CALLGRIND_START_INSTRUMENTATION; }
void nimbra_stop(void) { CALLGRIND_STOP_INSTRUMENTATION; }
void nimbra_zero(void) { CALLGRIND_ZERO_STATS; }
void nimbra_dump(const char* label) { CALLGRIND_DUMP_STATS_AT(label); }
"""


def active():
    return bool(os.environ.get(ENV_DIR))


def _library(folder):
    """The client-request library, compiled into `folder` when it is not there yet."""
    lib = folder / "nimbra_callgrind.so"
    if not lib.exists():
        src = folder / "nimbra_callgrind.c"
        src.write_text(C_SOURCE)
        cc = os.environ.get("CC") or sysconfig.get_config_var("CC").split()[0] or "cc"
        subprocess.run([cc, "-O1", "-shared", "-fPIC", "-o", str(lib), str(src)], check=True)
    return ctypes.CDLL(str(lib))


def own_object(path):
    """Whether a callgrind object path is one of the package's compiled modules."""
    return "/valtrix/nimbra/" in path and path.endswith(".so")


def read_dump(path):
    """(all instructions, the package's own) of one callgrind dump written without compression."""
    total = None
    own = 0
    obj = ""
    skip_next = False
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if skip_next:  # the inclusive cost of a call, counted where the callee ran
                skip_next = False
                continue
            c = line[:1]
            if c.isdigit() or c in "+-*":
                if own_object(obj):
                    own += int(line.split()[-1])
            elif line.startswith("ob="):
                obj = line[3:].strip()
            elif line.startswith("calls="):
                skip_next = True
            elif line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
    if total is None:
        raise RuntimeError(f"{path}: no totals in the callgrind dump")
    return total, own


class Count(float):
    """Instructions per call, as the number the benchmark works with, and the package's own share."""

    own: float = 0.0


class Counter:
    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.lib = _library(self.folder)
        self.lib.nimbra_dump.argtypes = [ctypes.c_char_p]
        self.pid = os.getpid()
        self.seen = set()
        self.segments = 0

    def _segment(self, fn, number):
        """(all, own) instructions of `number` calls of `fn`, read from a dump of their own."""
        self.segments += 1
        label = f"nimbra-{self.segments}".encode()
        lib = self.lib
        lib.nimbra_zero()
        for _ in range(number):
            fn()
        lib.nimbra_dump(label)
        dumps = [
            p
            for p in self.folder.glob(f"callgrind.{self.pid}.*")
            if p.name not in self.seen and p.suffix[1:].isdigit()
        ]
        if not dumps:
            raise RuntimeError("callgrind wrote no dump: is the script running under valgrind?")
        dump = max(dumps, key=lambda p: int(p.suffix[1:]))
        self.seen.add(dump.name)
        result = read_dump(dump)
        dump.unlink()
        self.seen.discard(dump.name)
        return result

    def _lower_of_two(self, fn, number):
        a = self._segment(fn, number)
        b = self._segment(fn, number)
        return min(a, b)

    def count(self, fns, number=1):
        """Instructions per call of each of `fns` (a Count each), less an empty segment's cost."""
        self.lib.nimbra_start()
        try:
            base_all, base_own = self._lower_of_two(lambda: None, number)
            out = []
            for fn in fns:
                n_all, n_own = self._lower_of_two(fn, number)
                c = Count(max(n_all - base_all, 0) / number)
                c.own = max(n_own - base_own, 0) / number
                out.append(c)
        finally:
            self.lib.nimbra_stop()
        return out


_counter = None


def count(fns, number=1):
    global _counter
    if _counter is None:
        _counter = Counter(os.environ[ENV_DIR])
    return _counter.count(fns, number)


def fmt(n):
    n = float(n)
    if n >= 1e6:
        return f"{n / 1e6:.2f} M"
    if n >= 1e3:
        return f"{n / 1e3:.1f} k"
    return f"{n:.0f}"


def report_line(name, ours, reference):
    own = getattr(ours, "own", None)
    own_text = f" ({fmt(own)} in the package's modules)" if own is not None else ""
    ratio = float(reference) / float(ours) if float(ours) else float("inf")
    return (
        f"{name}: ours {fmt(ours)} instructions{own_text}, "
        f"reference {fmt(reference)} instructions, ratio {ratio:.2f}x"
    )


def command(script, folder):
    """The command that runs `script` under callgrind with its dumps in `folder`."""
    if shutil.which("valgrind") is None:
        sys.exit(
            "bench/run.py --instructions: valgrind is missing (Debian: apt-get install valgrind)"
        )
    return [
        "valgrind",
        "--tool=callgrind",
        "--quiet",
        "--instr-atstart=no",
        "--dump-instr=no",
        "--compress-strings=no",
        "--compress-pos=no",
        f"--callgrind-out-file={folder}/callgrind.%p",
        sys.executable,
        str(script),
    ]


def environment(env, folder):
    env = dict(env)
    env[ENV_DIR] = str(folder)
    env["PYTHONHASHSEED"] = HASH_SEED
    # pymalloc's arenas come from mmap either way; valgrind replaces malloc for the rest. One
    # allocator for every run keeps counts comparable.
    env.setdefault("PYTHONMALLOC", "pymalloc")
    return env
