"""Timing helpers shared by the benchmarks: medians of interleaved rounds and the one-line report.

Under `bench/run.py --instructions` the same two calls count instructions per call instead of
timing (instructions.py), so every benchmark line has both measures without a second copy.
"""

import statistics
import time

import instructions


def amount(value, digits=1):
    """A measured figure with its unit: microseconds, or instructions under callgrind."""
    if instructions.active():
        return f"{instructions.fmt(value)} instructions"
    return f"{value:.{digits}f} us"


def measure():
    """What the figures are: "time", or "instructions" under callgrind."""
    return "instructions" if instructions.active() else "time"


def report(name, ours_us, reference_us, note=""):
    if instructions.active():
        line = instructions.report_line(name, ours_us, reference_us)
    else:
        line = (
            f"{name}: ours {ours_us:.1f} us, reference {reference_us:.1f} us, "
            f"speed-up {reference_us / ours_us:.2f}x"
        )
    if note:
        line += f"; {note}"
    print(line, flush=True)
    return line


def median_interleaved_us(fns, rounds=15, number=1):
    """Median wall time of each of `fns`, in microseconds per call, over interleaved rounds.

    Each round times every function once in turn, so a change in the machine's load falls on all of
    them alike. The collector stays as the caller has it (on), and the median keeps the rounds in
    which it ran: a best-of would report only the rounds it skipped.

    Under callgrind (instructions.active()), instructions per call instead.
    """
    if instructions.active():
        return instructions.count(fns, number)
    times = [[] for _ in fns]
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            for _ in range(number):
                fn()
            times[i].append((time.perf_counter() - start) / number)
    return [statistics.median(t) * 1e6 for t in times]
