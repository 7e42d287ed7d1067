"""Run the side-by-side benchmarks of this folder (bench_<name>.py), each in its own interpreter.

Each prints one line per workload: our time, the time of the best plain Python/numpy/pandas version
of the same work, and the ratio, both checked to give equal results. The package must be importable
(installed, or PYTHONPATH=build/stage after tools/devbuild).

With --instructions each line gives instructions per call under valgrind's callgrind instead
(instructions.py): the measure to judge a change to C++ by, before and after.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

import instructions

HERE = pathlib.Path(__file__).resolve().parent


def available():
    return {p.stem.removeprefix("bench_"): p for p in sorted(HERE.glob("bench_*.py"))}


def main(argv=None):
    scripts = available()
    parser = argparse.ArgumentParser(
        prog="bench/run.py",
        description=__doc__.splitlines()[0],
        epilog="benchmarks: " + ", ".join(scripts),
    )
    parser.add_argument(
        "names",
        nargs="*",
        metavar="NAME",
        help="benchmarks to run, e.g. calendar (bench_calendar.py); all when none is named",
    )
    parser.add_argument("--list", action="store_true", help="print the benchmarks' names and exit")
    parser.add_argument(
        "--instructions",
        action="store_true",
        help="count instructions per call under valgrind's callgrind instead of timing "
        "(hash seed fixed; each segment run twice, the lower count kept)",
    )
    args = parser.parse_args(argv)
    if args.list:
        print("\n".join(scripts))
        return 0
    names = [n.removesuffix(".py").removeprefix("bench_") for n in args.names]
    unknown = [n for n in names if n not in scripts]
    if unknown:
        parser.error(f"no benchmark {', '.join(unknown)} (choose from {', '.join(scripts)})")
    # The scripts run in this folder: a relative PYTHONPATH (build/stage) is taken from the caller's.
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        parts = env["PYTHONPATH"].split(os.pathsep)
        env["PYTHONPATH"] = os.pathsep.join(str(pathlib.Path(p).resolve()) for p in parts if p)
    failed = []
    for name in names or list(scripts):
        if args.instructions:
            with tempfile.TemporaryDirectory(prefix="nimbra-callgrind-") as folder:
                proc = subprocess.run(
                    instructions.command(scripts[name], folder),
                    cwd=HERE,
                    env=instructions.environment(env, folder),
                    check=False,
                )
        else:
            proc = subprocess.run(
                [sys.executable, str(scripts[name])], cwd=HERE, env=env, check=False
            )
        if proc.returncode != 0:
            failed.append(name)
    if failed:
        print(f"failed: {', '.join(failed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
