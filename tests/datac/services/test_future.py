"""Futures services: query stubs, retired names, field tables, factor accumulation, run slicer."""

import collections.abc
import gc
import inspect
import itertools
import math
import sys
import warnings
import weakref

import numpy as np
import pandas as pd
import pytest

from tests.child import run_python
from tests.datac.services.test_future_contract import BODY, FUNCTIONS, MODULE
from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra import datac
from valtrix.nimbra.datac.services import future as fut

accumulate = getattr(fut, "__internal_get_ex_factor")

SIGNATURES = {fn.name: fn.signature for fn in FUNCTIONS}
# The contract's body leaves out dunder names; the module body holds one more, after get_ex_factor.
_AFTER = BODY.index("get_ex_factor") + 1
BODY_ORDER = [*BODY[:_AFTER], "__internal_get_ex_factor", *BODY[_AFTER:]]

DEPRECATED = {
    "get_dominant_future": "'get_dominant_future' is deprecated, please use 'futures.get_dominant' "
    "instead",
    "future_commission_margin": "'future_commission_margin' is deprecated, please use "
    "'futures.get_commission_margin' instead",
    "get_future_member_rank": "'get_future_member_rank' is deprecated, please use "
    "'futures.get_member_rank' instead",
}


# -- module body, signatures, tables ------------------------------------------------------------------


def test_module_body_in_documented_order():
    names = [n for n in vars(fut) if not n.startswith("__") or n == "__internal_get_ex_factor"]
    assert names == BODY_ORDER


def test_module_globals_are_the_imported_modules():
    import bisect
    import datetime

    import six
    from dateutil.relativedelta import relativedelta

    assert fut.six is six and fut.datetime is datetime and fut.warnings is warnings
    assert fut.bisect is bisect and fut.pd is pd and fut.np is np
    assert fut.relativedelta is relativedelta


@pytest.mark.parametrize("name, text", sorted(SIGNATURES.items()))
def test_signature(name, text):
    func = getattr(fut, name)
    assert str(inspect.signature(func)) == text
    assert func.__name__ == name and func.__module__ == MODULE


def test_rule_and_rank_defaults_are_integers():
    params = inspect.signature(fut.get_dominant).parameters
    assert type(params["rule"].default) is int and type(params["rank"].default) is int


def test_tables_exactly():
    assert fut._FIELDS == [
        "margin_type",
        "long_margin_ratio",
        "short_margin_ratio",
        "commission_type",
        "open_commission_ratio",
        "close_commission_ratio",
        "close_commission_today_ratio",
    ]
    basis_1d = [
        "open_price",
        "high_price",
        "low_price",
        "close_price",
        "index",
        "close_index",
        "basis",
        "basis_rate",
        "basis_annual_rate",
        "settlement",
        "settle_basis",
        "settle_basis_rate",
        "settle_basis_annual_rate",
    ]
    assert list(fut.VALID_FIELDS_MAP) == ["1d", "1m", "tick"]
    assert fut.VALID_FIELDS_MAP["1d"] == basis_1d
    assert fut.VALID_FIELDS_MAP["1m"] == basis_1d[:9]
    assert fut.VALID_FIELDS_MAP["tick"] == [
        "index",
        "future_px",
        "index_px",
        "basis",
        "basis_rate",
        "basis_annual_rate",
    ]
    assert fut.FUTURE_PRICE_FIELDS_MAP == {
        "1d": ["close_price", "open_price", "high_price", "low_price", "settlement"],
        "1m": ["close_price", "open_price", "high_price", "low_price"],
        "tick": ["last_price"],
    }
    assert list(fut.FUTURE_PRICE_FIELDS_MAP) == ["1d", "1m", "tick"]
    assert fut.VALID_ADJUST_METHODS == [
        "prev_close_spread",
        "open_spread",
        "prev_close_ratio",
        "open_ratio",
    ]
    assert fut.DOMINANT_PRICE_ADJUST_FIELDS == [
        "open_price",
        "high_price",
        "low_price",
        "close_price",
        "last_price",
        "high_limited",
        "low_limited",
        "settlement",
        "prev_settlement",
        "prev_close",
        *[f"a{i}" for i in range(1, 6)],
        *[f"b{i}" for i in range(1, 6)],
    ]
    assert list(fut.DOMINANT_PRICE_FIELDS) == ["tick", "d", "m"]
    assert fut.DOMINANT_PRICE_FIELDS["tick"] == [
        "trading_date",
        "open_price",
        "last_price",
        "high_price",
        "low_price",
        "prev_close",
        "volume",
        "total_turnover",
        "high_limited",
        "low_limited",
        *[f"a{i}" for i in range(1, 6)],
        *[f"b{i}" for i in range(1, 6)],
        *[f"a{i}_v" for i in range(1, 6)],
        *[f"b{i}_v" for i in range(1, 6)],
        "change_rate",
        "open_interest",
        "prev_settlement",
    ]
    assert fut.DOMINANT_PRICE_FIELDS["d"] == [
        "open_price",
        "close_price",
        "high_price",
        "low_price",
        "total_turnover",
        "volume",
        "prev_close",
        "settlement",
        "prev_settlement",
        "open_interest",
        "high_limited",
        "low_limited",
        "day_session_open",
    ]
    assert fut.DOMINANT_PRICE_FIELDS["m"] == [
        "trading_date",
        "open_price",
        "close_price",
        "high_price",
        "low_price",
        "total_turnover",
        "volume",
        "open_interest",
    ]
    assert fut.TRADING_PARAMETERS_FIELDS == [
        "long_margin_ratio",
        "short_margin_ratio",
        "commission_type",
        "open_commission",
        "close_commission",
        "discount_rate",
        "close_commission_today",
        "non_member_limit_rate",
        "client_limit_rate",
        "non_member_limit",
        "client_limit",
        "min_order_quantity",
        "max_order_quantity",
        "min_margin_ratio",
    ]


def test_table_lengths():
    lengths = [
        len(fut._FIELDS),
        [len(v) for v in fut.VALID_FIELDS_MAP.values()],
        [len(v) for v in fut.FUTURE_PRICE_FIELDS_MAP.values()],
        len(fut.VALID_ADJUST_METHODS),
        len(fut.DOMINANT_PRICE_ADJUST_FIELDS),
        [len(v) for v in fut.DOMINANT_PRICE_FIELDS.values()],
        len(fut.TRADING_PARAMETERS_FIELDS),
    ]
    assert lengths == [7, [13, 9, 6], [5, 4, 1], 4, 20, [33, 13, 8], 14]


# -- stubs --------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("get_dominant", ("IF",), {}),
        ("get_dominant", ("IF", "2024-01-01", "2024-02-01", 1, 2, "cn"), {}),
        ("current_real_contract", ("IF88", "cn"), {}),
        ("get_commission_margin", (), {}),
        ("get_commission_margin", ("IF2401",), {"fields": ["margin_type"], "hedge_flag": "hedge"}),
        ("get_member_rank", ("IF2401",), {"start_date": 20240101, "end_date": 20240105}),
        ("get_member_rank", ("IF2401", 20240105, "long"), {}),
        ("get_warehouse_stocks", (["CU", "AL"],), {}),
        ("get_contract_multiplier", ("CU", None, None, "cn"), {}),
        ("get_current_basis", ("IF2401",), {}),
        ("get_basis", ("IF2401",), {"frequency": "tick", "fields": object()}),
        ("get_dominant_price", ("IF",), {"adjust_method": "nonsense", "rule": -3}),
        ("get_trading_parameters", ("X", 20240105, 20240105), {}),
        ("get_exchange_daily", ("X",), {}),
        ("_get_future_factors_df", (), {}),
        ("get_ex_factor", (["IF"],), {"adjust_method": "no such method"}),
        ("get_ob_datetime_multi_index", ("X", 1, 2), {}),
    ],
)
def test_stubs_return_none(name, args, kwargs):
    assert getattr(fut, name)(*args, **kwargs) is None


@pytest.mark.parametrize(
    "call, text",
    [
        (
            lambda: fut.current_real_contract("X"),
            "current_real_contract() missing 1 required positional argument: 'market'",
        ),
        (
            lambda: fut.get_basis("X", fields=None, bogus=1),
            "get_basis() got an unexpected keyword argument 'bogus'",
        ),
        (
            lambda: fut.get_current_basis("X", "cn", 3),
            "get_current_basis() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (
            lambda: fut.get_dominant("IF", underlying_symbol="IF"),
            "get_dominant() got multiple values for argument 'underlying_symbol'",
        ),
    ],
)
def test_argument_errors_are_the_interpreters(call, text):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == text


@pytest.mark.parametrize(
    "value, text",
    [
        (["IF"], "invalid underlying_symbol: ['IF']"),
        (b"IF", "invalid underlying_symbol: b'IF'"),
        (5, "invalid underlying_symbol: 5"),
        (None, "invalid underlying_symbol: None"),
    ],
)
def test_get_dominant_refuses_what_is_not_text(value, text):
    with pytest.raises(ValueError) as err:
        fut.get_dominant(value)
    assert err.value.args == (text,)


def test_get_dominant_accepts_text_subclasses_and_reads_six_at_call_time(monkeypatch):
    class Code(str):
        pass

    assert fut.get_dominant(Code("IF")) is None
    monkeypatch.setattr(fut.six, "string_types", (int,))
    assert fut.get_dominant(5) is None
    with pytest.raises(ValueError):
        fut.get_dominant("IF")


def test_default_index_names_are_one_shared_list():
    first = fut.get_ob_datetime_multi_index.__defaults__
    assert first == (["market_code", "trading_date"],)
    assert first[0] is fut.get_ob_datetime_multi_index.__defaults__[0]
    assert (
        inspect.signature(fut.get_ob_datetime_multi_index).parameters["names"].default is first[0]
    )


# -- retired names ------------------------------------------------------------------------------------


RETIRED_CALLS = [
    ("get_dominant_future", ("IF",), {"rank": 2}),
    ("future_commission_margin", ("X",), {"hedge_flag": "speculation"}),
    ("get_future_member_rank", ("IF2401",), {}),
]


@pytest.mark.parametrize("name, args, kwargs", RETIRED_CALLS)
def test_retired_name_warns_at_the_callers_line(name, args, kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        result = getattr(fut, name)(*args, **kwargs)
    assert result is None
    assert len(caught) == 1
    w = caught[0]
    assert w.category is DeprecationWarning
    assert str(w.message) == DEPRECATED[name]
    assert w.filename == __file__
    assert w.lineno == line


@pytest.mark.parametrize(
    "name, successor, args, kwargs, passed",
    [
        (
            "get_dominant_future",
            "get_dominant",
            ("IF",),
            {"rank": 2, "market": "hk"},
            ("IF", None, None, 0, 2, "hk"),
        ),
        (
            "future_commission_margin",
            "get_commission_margin",
            ("X",),
            {"hedge_flag": "hedge"},
            ("X", None, "hedge"),
        ),
        (
            "get_future_member_rank",
            "get_member_rank",
            ("IF2401",),
            {"info_type": "short"},
            ("IF2401", None, "short"),
        ),
    ],
)
def test_retired_name_hands_over_by_position_through_the_module_globals(
    monkeypatch, name, successor, args, kwargs, passed
):
    seen = []

    def double(*a, **kw):
        seen.append((a, kw))
        return "answer"

    monkeypatch.setattr(fut, successor, double)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert getattr(fut, name)(*args, **kwargs) == "answer"
    assert seen == [(passed, {})]


class _StandInWarnings:
    """A stand-in for the warnings module that records what it is asked to warn."""

    def __init__(self):
        self.said = []

    def warn(self, *a, **kw):
        self.said.append((a, kw))


def _python_retired(message):
    """A retired name's warning step as Python code."""
    import warnings  # inside the function, as the retired names import it

    warnings.warn(message, category=DeprecationWarning, stacklevel=2)


def _retired_call(run, name, args):
    """The retired name `name` called, ours or its Python equivalent; the line of the call."""
    line = inspect.currentframe().f_lineno + 2
    if run == "ours":
        getattr(fut, name)(*args)
    else:
        _python_retired(DEPRECATED[name])
    return line if run == "ours" else line + 2


@pytest.mark.parametrize("run", ["ours", "python"])
@pytest.mark.parametrize("name, args", [(name, args) for name, args, _ in RETIRED_CALLS])
def test_retired_name_imports_warnings_in_the_function_not_the_module_global(
    monkeypatch, run, name, args
):
    stand_in = _StandInWarnings()
    monkeypatch.setattr(fut, "warnings", stand_in)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = _retired_call(run, name, args)
    assert stand_in.said == []
    assert [(w.category, str(w.message), w.filename, w.lineno) for w in caught] == [
        (DeprecationWarning, DEPRECATED[name], __file__, line)
    ]


@pytest.mark.parametrize("run", ["ours", "python"])
@pytest.mark.parametrize("name, args", [(name, args) for name, args, _ in RETIRED_CALLS])
def test_retired_name_warns_through_the_warnings_module_imported_at_call_time(
    monkeypatch, run, name, args
):
    stand_in = _StandInWarnings()
    monkeypatch.setitem(sys.modules, "warnings", stand_in)
    _retired_call(run, name, args)
    level = 1 if run == "ours" else 2  # no Python frame of ours stands between
    assert stand_in.said == [
        ((DEPRECATED[name],), {"category": DeprecationWarning, "stacklevel": level})
    ]


def test_module_global_warnings_stays_the_module_bound_at_import():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fut.get_dominant_future("IF")
    assert fut.warnings is warnings


def test_retired_dominant_warns_then_lets_the_value_error_through():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError) as err:
            fut.get_dominant_future(5)
    assert err.value.args == ("invalid underlying_symbol: 5",)
    assert [str(w.message) for w in caught] == [DEPRECATED["get_dominant_future"]]


def test_warning_as_error_stops_before_the_successor(monkeypatch):
    called = []
    monkeypatch.setattr(fut, "get_commission_margin", lambda *a: called.append(a))
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as err:
            fut.future_commission_margin("X")
    assert str(err.value) == DEPRECATED["future_commission_margin"]
    assert called == []


def test_argument_error_of_a_retired_name_emits_no_warning():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError):
            fut.get_future_member_rank("IF2401", start_date=1, end_date=2)
    assert caught == []


# -- publication on the data package ----------------------------------------------------------------


def test_backtest_lookups_through_the_data_package():
    assert datac.futures is fut
    assert datac.future_commission_margin is fut.future_commission_margin
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        assert datac.future_commission_margin("RB2405", hedge_flag="speculation") is None
    assert [(w.category, w.lineno) for w in caught] == [(DeprecationWarning, line)]
    assert datac.futures.get_trading_parameters("RB2405", 20240105, 20240105) is None


# -- accumulation of adjustment factors ---------------------------------------------------------------


def factor_table(rows, dtype="float64"):
    """(symbol, ex_date, prev_close_ratio, prev_close_spread) rows as a factor table."""
    index = pd.MultiIndex.from_tuples(
        [(r[0], pd.Timestamp(r[1])) for r in rows], names=["underlying_symbol", "ex_date"]
    )
    table = pd.DataFrame(
        {
            "prev_close_spread": [r[3] for r in rows],
            "open_spread": [r[3] for r in rows],
            "prev_close_ratio": [r[2] for r in rows],
            "open_ratio": [r[2] for r in rows],
        },
        index=index,
    )
    return table.astype(dtype)


@pytest.fixture
def with_table(monkeypatch):
    def use(table):
        seen = []

        def source(rule=0, market="cn"):
            seen.append((rule, market))
            return table

        monkeypatch.setattr(fut, "_get_future_factors_df", source)
        return seen

    return use


EXAMPLE = [("RB", "2024-01-10", 0.5, 2.0), ("RB", "2024-03-10", 0.8, 3.0)]


@pytest.mark.parametrize("dtype", ["float64", "object"])
@pytest.mark.parametrize(
    "adjust_type, method, expected",
    [
        ("post", "prev_close_ratio", [0.5, 0.4]),
        ("pre", "prev_close_ratio", [1.25, 1.0]),
        ("post", "open_ratio", [0.5, 0.4]),
        ("post", "prev_close_spread", [2.0, 5.0]),
        ("pre", "prev_close_spread", [-3.0, 0.0]),
        ("pre", "open_spread", [-3.0, 0.0]),
    ],
)
def test_accumulation_examples(with_table, dtype, adjust_type, method, expected):
    seen = with_table(factor_table(EXAMPLE, dtype))
    result = accumulate(["RB"], adjust_type, method, 7)
    assert seen == [(7, "cn")]
    assert result.name == "ex_cum_factor"
    assert list(result.index.names) == ["underlying_symbol", "ex_date"]
    assert list(result.index) == [
        ("RB", pd.Timestamp("2024-01-10")),
        ("RB", pd.Timestamp("2024-03-10")),
    ]
    assert [float(v) for v in result] == pytest.approx(expected, rel=1e-15)


ROWS = [
    ("RB", "2024-03-10", 0.8, 3.0),
    ("AU", "2024-02-01", 2.0, -1.0),
    ("RB", "2024-01-10", 0.5, 2.0),
    ("CU", "2024-01-05", 1.5, 4.0),
    ("AU", "2024-01-01", 0.25, 6.0),
    ("RB", "2024-05-10", float("nan"), float("nan")),
    ("RB", "2024-06-10", 2.0, 1.0),
]


def test_accumulation_groups_by_sorted_symbol_and_keeps_table_order_within(with_table):
    with_table(factor_table(ROWS))
    result = accumulate(["RB", "AU"], "post", "prev_close_ratio")
    assert list(result.index) == [
        ("AU", pd.Timestamp("2024-02-01")),
        ("AU", pd.Timestamp("2024-01-01")),
        ("RB", pd.Timestamp("2024-03-10")),
        ("RB", pd.Timestamp("2024-01-10")),
        ("RB", pd.Timestamp("2024-05-10")),
        ("RB", pd.Timestamp("2024-06-10")),
    ]
    values = result.tolist()
    assert values[:4] == [2.0, 0.5, 0.8, 0.4]
    assert math.isnan(values[4]) and values[5] == 0.8  # a missing factor is skipped


def test_accumulation_pre_is_relative_to_each_symbols_last_row(with_table):
    with_table(factor_table(ROWS))
    ratio = accumulate(["AU", "CU", "RB"], "pre", "prev_close_ratio")
    assert ratio.loc["AU"].tolist() == [4.0, 1.0]
    assert ratio.loc["CU"].tolist() == [1.0]
    rb = ratio.loc["RB"].tolist()
    assert rb[:2] == [1.0, 0.5] and math.isnan(rb[2]) and rb[3] == 1.0
    spread = accumulate(["AU", "CU", "RB"], "pre", "prev_close_spread")
    assert spread.loc["AU"].tolist() == [-6.0, 0.0]
    assert spread.loc["CU"].tolist() == [0.0]


def test_accumulation_direct_and_literal_paths_agree(with_table):
    rng = np.random.default_rng(7)
    rows = [
        (f"S{rng.integers(0, 9)}", f"2024-{m:02d}-{d:02d}", r, s)
        for m in range(1, 13)
        for d in range(1, 28, 3)
        for r, s in [(float(rng.uniform(0.5, 1.5)), float(rng.normal()))]
    ]
    symbols = sorted({r[0] for r in rows}, reverse=True)
    for adjust_type in ("pre", "post"):
        for method in fut.VALID_ADJUST_METHODS:
            with_table(factor_table(rows))
            direct = accumulate(symbols, adjust_type, method)
            with_table(factor_table(rows, "object"))
            literal = accumulate(symbols, adjust_type, method)
            pd.testing.assert_series_equal(direct, literal.astype("float64"), check_exact=True)


def test_accumulation_of_a_column_whose_values_outnumber_its_rows():
    # The factor column, a Series subclass whose own to_numpy gives more values than it has rows: the
    # accumulation is that of its rows, as pandas groups them. Run in a child: a reader that takes the
    # row count from the values reads past the index codes.
    child = run_python(
        """
        import numpy as np
        import pandas as pd
        from valtrix.nimbra.datac.services import future as fut

        class Long(pd.Series):
            def to_numpy(self, *args, **kwargs):
                return np.concatenate([super().to_numpy(*args, **kwargs)] * 1000)

        class Table(pd.DataFrame):
            @property
            def _constructor(self):
                return Table

            def __getitem__(self, key):
                column = super().__getitem__(key)
                return Long(column) if isinstance(column, pd.Series) else column

        index = pd.MultiIndex.from_tuples(
            [("RB", pd.Timestamp("2024-01-10")), ("RB", pd.Timestamp("2024-03-10"))],
            names=["underlying_symbol", "ex_date"],
        )
        table = Table({"prev_close_ratio": [0.5, 0.8]}, index=index)
        fut._get_future_factors_df = lambda rule=0, market="cn": table
        result = getattr(fut, "__internal_get_ex_factor")(["RB"], "post", "prev_close_ratio")
        print(list(result.index.get_level_values(1).strftime("%Y%m%d")), result.tolist())
        """
    )
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout == "['20240110', '20240310'] [0.5, 0.4]\n"


SORTED_ROWS = sorted(ROWS, key=lambda r: (r[0], r[1]))


@pytest.mark.parametrize(
    "rows, symbols",
    [
        (SORTED_ROWS, ["AU", "CU", "RB"]),  # already grouped, every symbol asked: index kept as is
        (SORTED_ROWS, ["RB", "AU"]),  # a symbol of the table left out
        (SORTED_ROWS, ["CU"]),
        (ROWS, ["CU", "AU", "RB"]),
    ],
)
def test_accumulation_of_grouped_tables_matches_the_literal_steps(with_table, rows, symbols):
    for adjust_type in ("pre", "post"):
        for method in fut.VALID_ADJUST_METHODS:
            with_table(factor_table(rows))
            direct = accumulate(symbols, adjust_type, method)
            with_table(factor_table(rows, "object"))
            literal = accumulate(symbols, adjust_type, method)
            pd.testing.assert_series_equal(direct, literal.astype("float64"), check_exact=True)
            assert direct.index.equals(literal.index)
            assert list(direct.index.levels[0]) == sorted(set(symbols))


def test_accumulation_errors_of_the_table_pass_through(with_table):
    with_table(factor_table(EXAMPLE))
    with pytest.raises(KeyError):
        accumulate(["XX"], "pre", "prev_close_ratio")
    with pytest.raises(KeyError):
        accumulate(["RB"], "pre", "no_such_method")
    with pytest.raises(KeyError):
        accumulate("RB", "pre", "prev_close_ratio")  # one plain symbol drops the symbol level


def test_accumulation_without_a_table_fails_on_none():
    with pytest.raises(AttributeError):
        accumulate(["RB"], "pre", "prev_close_ratio")
    assert fut.get_ex_factor(["RB"]) is None


# -- dominant-contract runs ---------------------------------------------------------------------------

slices = fut._slice_dominant_data


@pytest.mark.parametrize(
    "data, expected",
    [
        (
            [("A", 1), ("B", 2), ("A", 3), ("C", 4), ("A", 5)],
            [slice(None, 2), slice(2, 4), slice(4, None)],
        ),
        ([], [slice(None, None)]),
        ([("A", 1), ("B", 2), ("C", 3)], [slice(None, None)]),
        ([("A", 1), ("A", 2)], [slice(None, 1), slice(1, None)]),
        ([("A", 1), ("A", 1), ("A", 1)], [slice(None, 1), slice(1, 2), slice(2, None)]),
        ([("A", "x"), ("B", "x"), ("B", "y"), ("A", "y")], [slice(None, 2), slice(2, None)]),
    ],
)
def test_runs(data, expected):
    assert list(slices(data)) == expected
    assert list(slices(tuple(data))) == expected
    assert list(slices(iter(data))) == expected


def test_runs_cover_the_sequence_and_never_repeat_a_contract():
    rng = np.random.default_rng(3)
    data = [(f"C{rng.integers(0, 30)}", i) for i in range(5000)]
    cuts = list(slices(data))
    assert cuts[0].start is None and cuts[-1].stop is None
    bounds = [0] + [c.stop for c in cuts[:-1]] + [len(data)]
    assert [c.start or 0 for c in cuts] == bounds[:-1]
    for lo, hi in itertools.pairwise(bounds):
        run = [uid for uid, _ in data[lo:hi]]
        assert len(set(run)) == len(run)
        if hi < len(data):
            assert data[hi][0] in run  # each cut is at the first repeat


def test_runs_use_python_equality_and_hashing():
    class Code:
        def __init__(self, text):
            self.text = text

        def __eq__(self, other):
            return isinstance(other, Code) and self.text.lower() == other.text.lower()

        def __hash__(self):
            return hash(self.text.lower())

    assert list(slices([(1, 0), (1.0, 0), (True, 0)])) == [
        slice(None, 1),
        slice(1, 2),
        slice(2, None),
    ]
    assert list(slices([(Code("if"), 0), (Code("IF"), 0)])) == [slice(None, 1), slice(1, None)]
    nan = float("nan")
    assert list(slices([(nan, 0), (float("nan"), 0)])) == [slice(None, None)]
    assert list(slices([(nan, 0), (nan, 0)])) == [slice(None, 1), slice(1, None)]
    # many contracts in one run go past the scanned set into the indexed one
    long_run = [(f"C{i}", 0) for i in range(1000)] + [("C999", 0), ("C0", 0)]
    assert list(slices(long_run)) == [slice(None, 1000), slice(1000, None)]


def test_runs_are_lazy():
    pulled = []

    def source():
        for item in [("A", 1), ("B", 2), ("A", 3), ("C", 4), ("A", 5)]:
            pulled.append(item[1])
            yield item

    gen = slices(source())
    assert pulled == []
    assert next(gen) == slice(None, 2)
    assert pulled == [1, 2, 3]
    assert next(gen) == slice(2, 4)
    assert pulled == [1, 2, 3, 4, 5]
    assert next(gen) == slice(4, None)
    with pytest.raises(StopIteration):
        next(gen)


def test_runs_refuse_bad_elements_after_the_slices_before():
    gen = slices([("A", 1), ("A", 2), ("B",), ("C", 3)])
    assert next(gen) == slice(None, 1)
    with pytest.raises(ValueError) as err:
        next(gen)
    assert str(err.value) == "not enough values to unpack (expected 2, got 1)"
    assert list(gen) == []  # the error ended the generator
    with pytest.raises(ValueError) as err:
        list(slices([("A", 1, 2)]))
    assert str(err.value) == "too many values to unpack (expected 2)"
    with pytest.raises(TypeError) as err:
        list(slices([5]))
    assert str(err.value) == "cannot unpack non-iterable int object"
    with pytest.raises(TypeError):
        list(slices([(["A"], 1)]))  # an identifier that cannot be hashed
    gen = slices(5)  # the data is first touched by the first step
    with pytest.raises(TypeError):
        next(gen)


def test_runs_pass_on_the_error_of_the_source_as_raised():
    error = LookupError("source broke")

    def source():
        yield ("A", 1)
        yield ("A", 2)
        yield ("A", 3)
        raise error

    gen = slices(source())
    assert next(gen) == slice(None, 1)
    assert gen.send("ignored") == slice(1, 2)  # a value sent in changes nothing
    with pytest.raises(LookupError) as err:
        next(gen)
    assert err.value is error
    # its traceback still reaches the line of the source that raised it
    assert err.value.__traceback__ is not None
    assert "source" in [entry.name for entry in err.traceback]
    assert list(gen) == []


def test_runs_generator_protocol():
    gen = slices([("A", 1), ("A", 2)])
    assert iter(gen) is gen
    with pytest.raises(TypeError):
        gen.send(1)
    assert gen.send(None) == slice(None, 1)
    gen.close()
    assert list(gen) == []
    with pytest.raises(TypeError):
        type(gen)()


def test_runs_are_a_whole_generator():
    gen = slices([("A", 1), ("A", 2), ("A", 3)])
    assert isinstance(gen, collections.abc.Generator)
    assert gen.__name__ == "_slice_dominant_data"
    assert repr(gen).startswith("<generator object _slice_dominant_data at ")
    assert gen.gi_running is False and gen.gi_suspended is False
    assert next(gen) == slice(None, 1)
    assert gen.gi_suspended is True
    with pytest.raises(KeyError, match="thrown"):
        gen.throw(KeyError("thrown"))  # raised at the yield: the generator ends
    assert gen.gi_suspended is False
    assert list(gen) == []
    with pytest.raises(StopIteration):
        gen.send(None)

    gen = slices([("A", 1), ("A", 2)])
    assert next(gen) == slice(None, 1)
    gen.close()  # GeneratorExit at the yield ends it quietly
    assert list(gen) == []

    gen = slices([("A", 1)])
    with pytest.raises(ValueError, match="before"):
        gen.throw(ValueError("before"))  # thrown in before the first step: the data is never read
    assert list(gen) == []


def test_runs_are_collected_in_a_cycle():
    data = [("A", 1), ("A", 2)]
    gen = slices(data)
    data.append(("B", gen))  # the generator reads the list that holds it
    assert next(gen) == slice(None, 1)
    ref = weakref.ref(gen)
    del gen, data
    gc.collect()
    assert ref() is None


def python_runs(data):
    """The slicer written in Python, beside which ours is held."""
    s = None
    uids = set()
    for i, (uid, _) in enumerate(data):
        if uid in uids:
            uids.clear()
            yield slice(s, i)
            s = i
        uids.add(uid)
    yield slice(s, None)


class Key:
    """A contract identifier that can refer back to the generator reading it."""

    def __init__(self, name):
        self.name = name
        self.back = None

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        return isinstance(other, Key) and other.name == self.name


class Feed:
    """An iterator that lets go of each element as it hands it out."""

    def __init__(self, items):
        self.items = items[::-1]
        self.back = None

    def __iter__(self):
        return self

    def __next__(self):
        if not self.items:
            raise StopIteration
        return self.items.pop()


@pytest.mark.parametrize("runs", [slices, python_runs], ids=["ours", "python"])
@pytest.mark.parametrize(
    "names, steps, back",
    [
        (["A"], 0, 0),  # not started: the data refers back
        (["A", "A"], 1, 1),  # at a cut: the key that repeated starts the next run
        (["A", "B", "A"], 1, 2),
        (["A", "B"], 1, 1),  # at the last slice
        (["A", "A"], 3, 0),  # ended
        (["A", "A"], 1, "source"),
    ],
    ids=["not-started", "at-a-cut", "at-a-later-cut", "at-the-last-slice", "ended", "source"],
)
def test_runs_holding_what_refers_back_are_collected(runs, names, steps, back):
    keys = [Key(n) for n in names]
    feed = Feed([(k, i) for i, k in enumerate(keys)])
    gen = runs(feed)
    (feed if back == "source" else keys[back]).back = gen
    for _ in range(steps):
        next(gen, None)
    ref = weakref.ref(gen)
    del gen, feed, keys
    gc.collect()
    assert ref() is None


def test_runs_follow_a_list_growing_while_iterated():
    data = [("A", 1), ("A", 2)]
    gen = slices(data)
    assert next(gen) == slice(None, 1)
    data.append(("A", 3))
    assert list(gen) == [slice(1, 2), slice(2, None)]


def test_runs_reentered_from_eq_is_refused():
    holder = {}

    class Nasty:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            next(holder["gen"])
            return False

    gen = slices([(Nasty(), 0), (Nasty(), 0)])
    holder["gen"] = gen
    with pytest.raises(ValueError) as err:
        list(gen)
    assert str(err.value) == "generator already executing"


class StopKey:
    """A contract identifier whose hash raises StopIteration, kept in `raised`."""

    def __init__(self, raised):
        self.raised = raised

    def __hash__(self):
        self.raised.append(StopIteration("from the hash"))
        raise self.raised[-1]


class StopPair:
    """An element whose unpacking raises StopIteration, kept in `raised`."""

    def __init__(self, raised):
        self.raised = raised

    def __iter__(self):
        self.raised.append(StopIteration())
        raise self.raised[-1]


class EndsWithAValue:
    """Data whose own StopIteration, carrying a value, ends it after its items."""

    def __init__(self, items):
        self.items = iter(items)

    def __iter__(self):
        return self

    def __next__(self):
        for item in self.items:
            return item
        raise StopIteration("the data's end")


def native_stop_iteration_text():
    """What a generator says when its body lets a StopIteration out."""

    def body():
        yield next(iter(()))

    with pytest.raises(RuntimeError) as info:
        next(body())
    return str(info.value)


@pytest.mark.parametrize("runs", [slices, python_runs], ids=["ours", "python"])
@pytest.mark.parametrize(
    "make, before, raises",
    [
        (lambda raised: [(StopKey(raised), 1)], [], True),
        (lambda raised: [("A", 1), ("A", 2), (StopKey(raised), 3)], [slice(None, 1)], True),
        (lambda raised: [("A", 1), StopPair(raised)], [], True),
        (
            lambda raised: EndsWithAValue([("A", 1), ("A", 2)]),
            [slice(None, 1), slice(1, None)],
            False,
        ),
    ],
    ids=["first identifier", "later identifier", "element's unpacking", "data's own end"],
)
def test_runs_turn_a_stop_iteration_of_called_code_into_runtime_error(runs, make, before, raises):
    # A StopIteration out of an identifier's hash or an element's unpacking is no end of the runs: the
    # step raises RuntimeError chained to it, as a generator does; the data's own end stays the end.
    handled = KeyError("the caller's own")
    raised, seen = [], []
    gen = runs(make(raised))
    for _ in range(len(before) + 3):
        try:
            try:
                raise handled
            except KeyError:
                seen.append(next(gen))
        except StopIteration as e:
            seen.append(("StopIteration", e.args))
        except RuntimeError as e:
            cause = e.__cause__
            assert cause is raised[-1] and e.__context__ is cause
            assert e.__suppress_context__ and cause.__context__ is handled
            seen.append(("RuntimeError", str(e)))
    error = [("RuntimeError", native_stop_iteration_text())] if raises else []
    assert seen == before + error + [("StopIteration", ())] * (3 - len(error))


# -- imports and hostile input ------------------------------------------------------------------------


@pytest.mark.parametrize("missing", [None, "six", "dateutil.relativedelta"])
def test_import(missing):
    proc = imports_cleanly(MODULE, missing)
    assert (proc.returncode == 0) == (missing is None), proc.stderr


def test_hostile_input():
    run_hostile(MODULE, sorted(SIGNATURES))


def test_hostile_input_reaching_the_slicer_and_the_accumulation():
    # The generator is drained, and the accumulation reads a real table.
    setup = f"""
import importlib
import pandas as pd
_m = importlib.import_module({MODULE!r})
_m._drain_runs = lambda data: list(_m._slice_dominant_data(data))
_index = pd.MultiIndex.from_tuples(
    [("RB", pd.Timestamp("2024-01-01")), ("RB", pd.Timestamp("2024-02-01"))],
    names=["underlying_symbol", "ex_date"])
_table = pd.DataFrame({{"prev_close_ratio": [0.5, 0.8], "prev_close_spread": [1.0, 2.0]}},
                      index=_index)
_m._get_future_factors_df = lambda rule=0, market="cn": _table
"""
    run_hostile(MODULE, ["_drain_runs", "__internal_get_ex_factor"], setup=setup)
