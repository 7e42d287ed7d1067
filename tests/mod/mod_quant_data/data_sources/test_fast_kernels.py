"""The two date-time array kernels: minute offsets and the last element of each run."""

import inspect
import itertools
import re
import sys
import threading
import time

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tests.child import run_python
from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra.mod.mod_quant_data.data_sources import fast_kernels
from valtrix.nimbra.mod.mod_quant_data.data_sources.fast_kernels import to_minutes, unique_sorted

MODULE = "valtrix.nimbra.mod.mod_quant_data.data_sources.fast_kernels"


def u64(*values):
    return np.array(values, dtype=np.uint64)


def i64(*values):
    return np.array(values, dtype=np.int64)


def check_result(result, expected):
    assert type(result) is np.ndarray
    assert result.dtype == np.int64 and result.ndim == 1
    assert result.flags.c_contiguous and result.flags.writeable and result.flags.owndata
    assert result.tolist() == expected


def test_module_globals():
    names = {n for n in vars(fast_kernels) if not n.startswith("__")}
    assert names == {"np", "to_minutes", "unique_sorted"}
    assert fast_kernels.np is np


@pytest.mark.parametrize("func, param", [(to_minutes, "dt_array"), (unique_sorted, "array")])
def test_signatures(func, param):
    (p,) = inspect.signature(func).parameters.values()
    assert p.name == param and p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty
    assert func.__module__ == MODULE


@pytest.mark.parametrize(
    "times, expected",
    [
        # one trading day
        (
            [20240102093000, 20240102093100, 20240102113000, 20240102130000, 20240102150000],
            [0, 1, 120, 210, 330],
        ),
        # a night session running past midnight
        ([20240102210000, 20240102235900, 20240103003000, 20240103090000], [0, 179, 210, 720]),
        # earlier in the day than the first element: the following day, whatever the date says
        ([20240102100000, 20240102095900], [0, 1439]),
        ([20240102100000, 20240110100000, 20231231100000], [0, 0, 0]),
        # seconds play no part
        ([20240102093000, 20240102093059], [0, 0]),
        ([20240102093059, 20240102093000], [0, 0]),
        ([20240102093000], [0]),
        ([0], [0]),
        ([0, 235959], [0, 1439]),
        # digits that are no valid time enter the arithmetic as they are: 25:61 is minute 1561
        ([20240102000000, 20240102256100, 20240102009900], [0, 1561, 99]),
        # the date part is dropped even at the top of the unsigned range (hhmmss 551615 is
        # minute 3316); 1440 is added once only, so a bogus first time leaves offsets negative
        ([2**64 - 1, 20240102000000, 2**64 - 1], [0, -1876, 0]),
        # a first element near the top of the range with small ones after it: the hhmmss of
        # each is taken on its own value, with no carry from the range's end
        ([18446744073709000000, 0, 0, 0], [0, 0, 0, 0]),
        ([18446744073709000000, 0, 0], [0, 0, 0]),
    ],
)
def test_to_minutes(times, expected):
    check_result(to_minutes(u64(*times)), expected)
    check_result(to_minutes(dt_array=u64(*times)), expected)


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1, 1, 2, 2, 2, 3], [1, 2, 3]),
        ([5], [5]),
        ([1, 2, 1], [1, 2, 1]),
        ([7, 7, 7, 7], [7]),
        ([3, 2, 2, 1], [3, 2, 1]),
        ([-(2**63), -(2**63), 2**63 - 1], [-(2**63), 2**63 - 1]),
        ([20240102, 20240102, 20240103, 20240103, 20240104], [20240102, 20240103, 20240104]),
    ],
)
def test_unique_sorted(values, expected):
    check_result(unique_sorted(i64(*values)), expected)
    check_result(unique_sorted(array=i64(*values)), expected)


def runs_by_the_rule(values):
    return [v for v, w in itertools.pairwise(values) if v != w] + values[-1:]


@pytest.mark.parametrize("length", range(1, 21))
@pytest.mark.parametrize("pattern", ["constant", "runs-of-5", "alternating", "ascending", "mixed"])
def test_unique_sorted_matches_the_rule_at_every_length(length, pattern):
    make = {
        "constant": lambda i: 7,
        "runs-of-5": lambda i: i // 5,
        "alternating": lambda i: i % 2,
        "ascending": lambda i: i - 10,
        "mixed": lambda i: [3, 3, 3, 3, 3, 3, 4, -1, -1, 2**63 - 1, 2**63 - 1, -(2**63)][i % 12],
    }[pattern]
    values = [make(i) for i in range(length)]
    assert unique_sorted(i64(*values)).tolist() == runs_by_the_rule(values)
    raw = bytearray(8 * length + 5)
    raw[5:] = i64(*values).tobytes()
    shifted = np.frombuffer(raw, dtype="<i8", count=length, offset=5)
    assert unique_sorted(shifted).tolist() == runs_by_the_rule(values)


def test_unique_sorted_keeps_the_last_of_each_run():
    base = np.zeros(6, dtype=[("key", "<i8"), ("pad", "<i8")])
    base["key"] = [1, 1, 2, 2, 2, 3]
    view = base["key"]
    positions = np.arange(6)
    out = unique_sorted(view)
    assert out.tolist() == [1, 2, 3]
    # the run's last element is the one kept: compare with the positions of run ends
    assert positions[np.r_[view[:-1] != view[1:], True]].tolist() == [1, 4, 5]


@pytest.mark.parametrize("func, make", [(to_minutes, u64), (unique_sorted, i64)])
def test_empty_input(func, make):
    check_result(func(make()), [])
    check_result(func(make(1, 2, 3)[3:]), [])
    check_result(func(np.empty(0, dtype=make().dtype)[::-1]), [])


def test_empty_arrays_are_still_type_checked():
    with pytest.raises(ValueError):
        to_minutes(np.empty(0, dtype=np.int64))
    with pytest.raises(ValueError):
        unique_sorted(np.empty((0, 2), dtype=np.int64))


def test_strided_and_reversed_views_are_read_at_their_stride():
    rng = np.random.default_rng(7)
    days = 20240102000000 + 1000000 * rng.integers(0, 30, 4000).astype(np.uint64)
    hhmm = rng.integers(0, 24, 4000).astype(np.uint64) * 10000 + rng.integers(0, 60, 4000) * 100
    times = days + hhmm.astype(np.uint64)
    for view in (times[::-1], times[::3], times[5:-5:7], times[::-2]):
        assert to_minutes(view).tolist() == to_minutes(view.copy()).tolist()
    # a zero stride reads the one element over and over
    repeated = np.broadcast_to(u64(20240102101500), (5,))
    assert repeated.strides == (0,)
    assert to_minutes(repeated).tolist() == [0] * 5
    assert unique_sorted(np.broadcast_to(i64(9), (4,))).tolist() == [9]
    runs = np.sort(rng.integers(0, 50, 4000)).astype(np.int64)
    for view in (runs[::-1], runs[::3], runs[1::2]):
        assert unique_sorted(view).tolist() == unique_sorted(view.copy()).tolist()


def test_fields_of_packed_records():
    # A bar array's time field at an odd offset in a packed record: unaligned, strided reads.
    bars = np.zeros(4, dtype=np.dtype([("flag", "u1"), ("orig_time", "<u8"), ("close", "<f8")]))
    assert bars.dtype.itemsize == 17 and not bars["orig_time"].flags.aligned
    bars["orig_time"] = [20240102093000, 20240102093100, 20240102150000, 20240103093000]
    assert to_minutes(bars["orig_time"]).tolist() == [0, 1, 330, 0]
    assert to_minutes(bars["orig_time"][::-1]).tolist() == [0, 330, 1, 0]
    keys = np.zeros(5, dtype=np.dtype([("flag", "u1"), ("date", "<i8")]))
    keys["date"] = [1, 1, 2, 3, 3]
    assert unique_sorted(keys["date"]).tolist() == [1, 2, 3]


def test_inputs_are_not_changed_and_read_only_arrays_are_accepted():
    times = u64(20240102093000, 20240102093100)
    times.flags.writeable = False
    out = to_minutes(times)
    assert out.tolist() == [0, 1] and times.tolist() == [20240102093000, 20240102093100]
    assert not np.shares_memory(out, times)
    values = i64(1, 1, 2)
    values.flags.writeable = False
    out = unique_sorted(values)
    assert out.tolist() == [1, 2] and not np.shares_memory(out, values)


def test_ndarray_subclasses_are_arrays():
    class Bars(np.ndarray):
        pass

    times = u64(20240102093000, 20240102100000).view(Bars)
    assert to_minutes(times).tolist() == [0, 30]
    assert unique_sorted(i64(4, 4).view(Bars)).tolist() == [4]


def minutes_by_the_rule(values):
    """The offsets computed one by one with Python integers, as the rule states them."""

    def minute(v):
        x = v % 1000000
        return x // 10000 * 60 + x % 10000 // 100

    if not values:
        return []
    start = minute(values[0])
    out = []
    for v in values:
        d = minute(v) - start
        out.append(d + 1440 if d < 0 else d)
    return out


MIDNIGHT = 20240102000000


@pytest.mark.parametrize(
    "values",
    [
        # within 2**32 of the first element's midnight, and just past it
        [MIDNIGHT, MIDNIGHT + 2**32 - 1, MIDNIGHT + 2**32 - 1, MIDNIGHT + 5]
        + [MIDNIGHT + 93000, MIDNIGHT + 2**32 - 1, MIDNIGHT + 2**32, MIDNIGHT + 2**32 + 1] * 3,
        # below the first element's midnight
        [MIDNIGHT + 150000, MIDNIGHT - 1, MIDNIGHT - 10**6, MIDNIGHT + 235959, 5, 0, 1, 2],
        # at the top of the unsigned range, where the rebasing would wrap
        [2**64 - 1, 2**64 - 2, 2**64 - 10**6, 2**64 - 1 - 551615, 0, 2**63, 2**63 - 1, 2**32],
        # a group that starts just below the top of the range and wraps round to small values
        [2**64 - 500000, 0, 1, 10**6 - 1, 2**64 - 1, 93000, 2**64 - 10**6, 5, 0, 0, 0],
        # a year apart inside one group
        [20240102093000, 20250102093100, 20240102093200, 20240102093300, 20240102093400],
        # sorted one-minute bars over a month: the usual case
        [
            (20240101 + d) * 10**6 + h * 10000 + m * 100
            for d in range(30)
            for h in (9, 13)
            for m in range(60)
        ],
    ],
    ids=[
        "near-2**32",
        "below-midnight",
        "top-of-range",
        "wrap-past-the-top",
        "year-apart",
        "month-of-bars",
    ],
)
@pytest.mark.parametrize("skip", [0, 1, 2, 3])
def test_to_minutes_matches_the_rule_element_by_element(values, skip):
    times = u64(*values)[skip:]
    assert to_minutes(times).tolist() == minutes_by_the_rule(values[skip:])
    # the same contiguous elements at an address that is no multiple of 8
    raw = bytearray(8 * len(times) + 3)
    raw[3:] = times.tobytes()
    shifted = np.frombuffer(raw, dtype="<u8", count=len(times), offset=3)
    assert shifted.strides == (8,) and not shifted.flags.aligned
    assert to_minutes(shifted).tolist() == minutes_by_the_rule(values[skip:])


def test_large_random_input_against_a_numpy_oracle():
    rng = np.random.default_rng(11)
    n = 200_000
    times = (
        20200101000000
        + rng.integers(0, 3000, n).astype(np.uint64) * 1000000
        + rng.integers(0, 24, n).astype(np.uint64) * 10000
        + rng.integers(0, 60, n).astype(np.uint64) * 100
        + rng.integers(0, 60, n).astype(np.uint64)
    )
    x = (times % 1000000).astype(np.int64)
    minutes = x // 10000 * 60 + x % 10000 // 100
    expected = (minutes - minutes[0]) % 1440
    assert np.array_equal(to_minutes(times), expected)
    ordered = np.sort(times)
    x = (ordered % 1000000).astype(np.int64)
    minutes = x // 10000 * 60 + x % 10000 // 100
    assert np.array_equal(to_minutes(ordered), (minutes - minutes[0]) % 1440)
    runs = np.sort(rng.integers(-1000, 1000, n)).astype(np.int64)
    assert np.array_equal(unique_sorted(runs), np.unique(runs))
    unsorted = rng.integers(0, 3, n).astype(np.int64)
    assert np.array_equal(
        unique_sorted(unsorted), unsorted[np.r_[unsorted[1:] != unsorted[:-1], True]]
    )


# -- every layout callers pass, against the rules written out in Python ---------------------------

# A minute bar array's record: orig_time, then the value columns.
BAR_FIELDS = ["open_price", "high_price", "low_price", "close_price", "volume", "total_turnover"]
LAYOUTS = [
    "contiguous",
    "strided",
    "reversed",
    "reversed-strided",
    "bar-field",
    "packed-field",
    "unaligned",
    "broadcast",
    "subclass",
    "read-only",
]


class Bars(np.ndarray):
    pass


def lay_out(values, dtype, layout):
    """`values` as a one-dimensional array of `dtype` in the given memory layout."""
    dtype = np.dtype(dtype)
    n = len(values)
    a = np.array(values, dtype=dtype)
    if layout == "contiguous":
        return a
    if layout == "strided":
        b = np.zeros(3 * n + 1, dtype=dtype)
        b[1::3] = a
        return b[1::3]
    if layout == "reversed":
        return a[::-1].copy()[::-1]
    if layout == "reversed-strided":
        b = np.zeros(2 * n, dtype=dtype)
        b[::2] = a[::-1]
        return b[::2][::-1]
    if layout == "bar-field":
        bars = np.zeros(n, dtype=[("orig_time", dtype)] + [(f, "<f8") for f in BAR_FIELDS])
        bars["orig_time"] = a
        return bars["orig_time"]
    if layout == "packed-field":  # at an odd offset in a packed record: unaligned, strided reads
        records = np.zeros(n, dtype=[("flag", "u1"), ("time", dtype), ("close", "<f8")])
        records["time"] = a
        return records["time"]
    if layout == "unaligned":
        raw = bytearray(8 * n + 3)
        raw[3:] = a.tobytes()
        return np.frombuffer(raw, dtype=dtype, count=n, offset=3)
    if layout == "broadcast":  # one element read over and over at stride 0
        return np.broadcast_to(a[:1], (n,)) if n else a
    if layout == "subclass":
        return a.view(Bars)
    assert layout == "read-only"
    a.flags.writeable = False
    return a


def tiled(chunks, repeat):
    values = [v for chunk in chunks for v in chunk]
    return values * repeat


def around(centre, spread):
    return st.integers(-spread, spread).map(lambda d: (centre + d) % 2**64)


# Date-times in clusters: a run of values close together, as bars are (what the vector path takes),
# around any point of the unsigned range and around its ends, where a difference from a base can
# wrap past 2**64; spreads below and above the vector path's 2**32 window.
time_cluster = st.tuples(
    st.one_of(
        st.integers(0, 2**64 - 1),
        st.sampled_from([0, 2**32, 2**63, 2**64 - 2**32, 20240102093000]),
    ),
    st.sampled_from([60, 10**6, 2**31, 2**33, 2**64]),
).flatmap(lambda cs: st.lists(around(*cs), min_size=1, max_size=12))

# Runs of values from a few drawn anywhere in the signed range.
run_values = (
    st.lists(st.integers(-(2**63), 2**63 - 1), min_size=1, max_size=4)
    .flatmap(
        lambda pool: st.lists(st.tuples(st.sampled_from(pool), st.integers(1, 40)), max_size=6)
    )
    .map(lambda runs: [v for v, k in runs for _ in range(k)])
)


@settings(max_examples=300, deadline=None, database=None)
@given(
    chunks=st.lists(time_cluster, max_size=6),
    repeat=st.integers(1, 6),
    dtype=st.sampled_from([np.uint64, np.ulonglong, "<u8", "=u8"]),
    layout=st.sampled_from(LAYOUTS),
)
def test_to_minutes_matches_the_rule_on_every_layout(chunks, repeat, dtype, layout):
    values = tiled(chunks, repeat)
    arr = lay_out(values, dtype, layout)
    expected = minutes_by_the_rule(arr.tolist())
    check_result(to_minutes(arr), expected)


@settings(max_examples=300, deadline=None, database=None)
@given(
    chunks=st.lists(run_values, max_size=4),
    repeat=st.integers(1, 4),
    dtype=st.sampled_from([np.int64, np.longlong, "<i8", "=i8"]),
    layout=st.sampled_from(LAYOUTS),
)
def test_unique_sorted_matches_the_rule_on_every_layout(chunks, repeat, dtype, layout):
    values = tiled(chunks, repeat)
    arr = lay_out(values, dtype, layout)
    check_result(unique_sorted(arr), runs_by_the_rule(arr.tolist()))


def minutes_by_numpy(times):
    x = (times % np.uint64(1000000)).astype(np.int64)
    minutes = x // 10000 * 60 + x % 10000 // 100
    d = minutes - minutes[0]
    return d + np.where(d < 0, 1440, 0)


def test_long_fields_and_views_against_a_numpy_oracle():
    rng = np.random.default_rng(5)
    n = 300_001
    bars = np.zeros(n, dtype=[("orig_time", "<u8")] + [(f, "<f8") for f in BAR_FIELDS])
    days = np.sort(rng.integers(0, 4000, n)).astype(np.uint64) * np.uint64(1000000)
    hhmmss = rng.integers(0, 240000, n).astype(np.uint64)
    bars["orig_time"] = np.uint64(20100104000000) + days + hhmmss
    # stretches of values far apart and near the top of the range among the bar times
    bars["orig_time"][1000:1100] = rng.integers(0, 2**64 - 1, 100, dtype=np.uint64)
    bars["orig_time"][2000:2100] = np.uint64(2**64 - 1) - rng.integers(0, 3 * 10**6, 100).astype(
        np.uint64
    )
    bars["orig_time"][2100:2200] = rng.integers(0, 3 * 10**6, 100).astype(np.uint64)
    field = bars["orig_time"]
    for view in (field, field[::-1], field[7::3], field.copy(), field.copy()[::-1]):
        assert np.array_equal(to_minutes(view), minutes_by_numpy(view))
    dates = (field // np.uint64(1000000)).astype(np.int64)
    dates[::5000] = rng.integers(-(2**63), 2**63 - 1, len(dates[::5000]))
    for view in (dates, dates[::-1], dates[1::2]):
        assert np.array_equal(unique_sorted(view), view[np.r_[view[1:] != view[:-1], True]])


# -- the GIL ------------------------------------------------------------------------------------


@pytest.fixture
def no_forced_switch():
    """No forced hand-over of the GIL: another thread runs only where the running one lets it go."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    yield
    sys.setswitchinterval(old)


def long_inputs():
    n = 1 << 21
    times = np.uint64(20240102000000) + np.arange(n, dtype=np.uint64) % np.uint64(240) * np.uint64(
        100
    )
    records = np.zeros(n, dtype=[("orig_time", "<u8"), ("close", "<f8")])
    records["orig_time"] = times
    dates = np.repeat(np.arange(n // 240 + 1, dtype=np.int64), 240)[:n]
    return {
        "to_minutes contiguous": (to_minutes, times),
        "to_minutes field": (to_minutes, records["orig_time"]),
        "unique_sorted contiguous": (unique_sorted, dates),
        "unique_sorted strided": (unique_sorted, dates[::-1]),
    }


@pytest.mark.parametrize("case", list(long_inputs()))
def test_long_loops_let_other_threads_run(no_forced_switch, case):
    func, arr = long_inputs()[case]
    expected = func(arr)
    state = {"inside": False, "seen": 0}
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            state["seen"] += state["inside"]
            time.sleep(0.0002)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for _ in range(200):
            state["inside"] = True
            got = func(arr)
            state["inside"] = False
            assert np.array_equal(got, expected)
            if state["seen"]:
                break
    finally:
        stop.set()
        watcher.join()
    assert state["seen"] > 0


OTHER_DTYPES = ["<u4", "<i4", "<f8", "<M8[s]", "<m8[s]", "O", "<u2", "V8", "<c8", "?", "<U2"]


@pytest.mark.parametrize("dtype", ["<i8", ">u8", ">i8", *OTHER_DTYPES])
def test_to_minutes_buffer_check_refuses_other_element_types(dtype):
    arr = np.zeros(3, dtype=dtype)
    with pytest.raises(
        ValueError, match=r"to_minutes\(\) argument 'dt_array' must have dtype uint64"
    ):
        to_minutes(arr)


@pytest.mark.parametrize("dtype", ["<u8", ">i8", ">u8", *OTHER_DTYPES])
def test_unique_sorted_buffer_check_refuses_other_element_types(dtype):
    arr = np.zeros(3, dtype=dtype)
    with pytest.raises(
        ValueError, match=r"unique_sorted\(\) argument 'array' must have dtype int64"
    ):
        unique_sorted(arr)


@pytest.mark.parametrize("shape", [(), (2, 3), (0, 3), (1, 1, 1)])
@pytest.mark.parametrize("func, dtype", [(to_minutes, np.uint64), (unique_sorted, np.int64)])
def test_buffer_check_refuses_other_dimensions(func, dtype, shape):
    with pytest.raises(ValueError, match=f"must be one-dimensional, not {len(shape)}-dimensional"):
        func(np.zeros(shape, dtype=dtype))


@pytest.mark.parametrize("func", [to_minutes, unique_sorted])
@pytest.mark.parametrize(
    "value, type_name",
    [
        ([20240102093000], "list"),
        ((1, 2), "tuple"),
        (5, "int"),
        # a static type's full name as numpy gives it ("module.name")
        (np.uint64(5), f"{np.uint64.__module__}.{np.uint64.__name__}"),
        (memoryview(np.zeros(2, dtype=np.uint64)), "memoryview"),
        ("20240102093000", "str"),
    ],
)
def test_non_arrays_are_refused_with_type_error(func, value, type_name):
    with pytest.raises(
        TypeError, match=r"must be numpy\.ndarray, not " + re.escape(type_name) + "$"
    ):
        func(value)


@pytest.mark.parametrize("func", [to_minutes, unique_sorted])
def test_none_fails_where_its_length_is_taken(func):
    with pytest.raises(TypeError, match=r"^object of type 'NoneType' has no len\(\)$"):
        func(None)


def test_imports_cleanly():
    assert imports_cleanly(MODULE).returncode == 0


def test_import_fails_without_numpy():
    proc = imports_cleanly(MODULE, missing="numpy")
    assert proc.returncode != 0
    assert "ModuleNotFoundError: numpy" in proc.stderr


def test_import_fails_when_numpys_c_interface_does_not_load():
    # numpy imports, but its core module offers no C interface: the import fails at once, as
    # ImportError with the reason chained, not at the first call.
    proc = run_python(
        f"""
        import sys, types, numpy
        core = "numpy._core" if int(numpy.__version__.split(".")[0]) >= 2 else "numpy.core"
        sys.modules[core + ".multiarray"] = types.ModuleType(core + ".multiarray")
        try:
            import {MODULE}
        except ImportError as e:
            print(type(e).__name__, e.args, type(e.__cause__).__name__)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        'ImportError ("numpy\'s C interface failed to load",) AttributeError'
    ]


def test_hostile_inputs():
    run_hostile(MODULE, ["to_minutes", "unique_sorted"])
