"""Futures: the dominant-contract run slicer over 1,000,000 (contract, value) items, against the
natural Python generator, with the collector on (both sides hand out one slice object per run); and
over 100,000 items of cross-sections with the collector off and on, a size that an instruction count
runs in reasonable time.
"""

import gc
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from common import median_interleaved_us, report

from valtrix.nimbra.datac.services import future

N_ITEMS = 1_000_000
N_SMALL = 100_000


def reference_slices(data):
    s = None
    uids = set()
    for i, (uid, _) in enumerate(data):
        if uid in uids:
            uids.clear()
            yield slice(s, i)
            s = i
        uids.add(uid)
    yield slice(s, None)


def cross_sections(n_items=N_ITEMS):
    """Bars of 10 underlyings, one row per dominant contract and minute; contracts roll monthly."""
    contracts = [[f"{u}{2401 + m:04d}" for m in range(12)] for u in "ABCDEFGHIJ"]
    minutes = n_items // 10
    data = []
    for t in range(minutes):
        month = t * 12 // minutes
        for row in contracts:
            data.append((row[month], t))
    return data


def one_contract_series():
    """One underlying's dominant contract bar by bar: every bar repeats the contract."""
    contracts = [f"RB{2401 + m:04d}" for m in range(12)]
    return [(contracts[i * 12 // N_ITEMS], i) for i in range(N_ITEMS)]


def bench_slicer(name, data, collector=True):
    ours = lambda: list(future._slice_dominant_data(data))
    ref = lambda: list(reference_slices(data))
    assert ours() == ref()
    if not collector:
        gc.disable()
    try:
        ours_us, ref_us = median_interleaved_us([ours, ref], rounds=7)
    finally:
        gc.enable()
    report(f"future _slice_dominant_data ({name}, {len(data):,} items)", ours_us, ref_us)


def main():
    bench_slicer("cross-sections of 10 contracts", cross_sections())
    bench_slicer("one contract bar by bar", one_contract_series())
    small = cross_sections(N_SMALL)
    bench_slicer("cross-sections of 10 contracts, collector off", small, collector=False)
    bench_slicer("cross-sections of 10 contracts, collector on", small)


if __name__ == "__main__":
    main()
