"""Timing helpers shared by the benchmarks: medians of interleaved rounds and the one-line report."""

import statistics
import time


def report(name, ours_us, reference_us):
    line = (
        f"{name}: ours {ours_us:.1f} us, reference {reference_us:.1f} us, "
        f"speed-up {reference_us / ours_us:.2f}x"
    )
    print(line, flush=True)
    return line


def median_interleaved_us(fns, rounds=15, number=1):
    """Median wall time of each of `fns`, in microseconds per call, over interleaved rounds.

    Each round times every function once in turn, so a change in the machine's load falls on all of
    them alike. The collector stays as the caller has it (on), and the median keeps the rounds in
    which it ran: a best-of would report only the rounds it skipped.
    """
    times = [[] for _ in fns]
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            for _ in range(number):
                fn()
            times[i].append((time.perf_counter() - start) / number)
    return [statistics.median(t) * 1e6 for t in times]
