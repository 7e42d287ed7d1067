import re
import types

import pytest

from tests.hostile import imports_cleanly
from valtrix.nimbra.datac.services.orm import fin_catalog as fc

MODULE = "valtrix.nimbra.datac.services.orm.fin_catalog"
GROUPS = [
    ("BALANCE_SHEET_FIELDS", 193),
    ("CASHFLOW_STATEMENT_FIELDS", 73),
    ("INCOME_STATEMENT_FIELDS", 94),
    ("TTM_FIELDS", 23),
    ("MAINDATA_FIELDS", 2),
    ("RND_EXPENDITURE_SHEET_FIELDS", 7),
]


def test_module_holds_exactly_the_seven_lists_in_binding_order():
    names = [k for k in vars(fc) if not k.startswith("__")]
    assert names == [g for g, _ in GROUPS] + ["FIELDS_LIST_EX"]
    for name in names:
        value = getattr(fc, name)
        assert type(value) is list
        assert all(type(v) is str for v in value)
    # Nothing imported, nothing defined.
    assert not any(isinstance(v, (types.ModuleType, types.FunctionType)) for v in vars(fc).values())


@pytest.mark.parametrize(("name", "size"), GROUPS + [("FIELDS_LIST_EX", 392)])
def test_list_sizes(name, size):
    assert len(getattr(fc, name)) == size


def test_all_names_are_distinct_and_the_groups_disjoint():
    assert len(set(fc.FIELDS_LIST_EX)) == 392
    seen = set()
    for name, size in GROUPS:
        group = set(getattr(fc, name))
        assert len(group) == size
        assert not group & seen
        seen |= group


def test_fields_list_ex_runs_the_groups_last_defined_first():
    ex = fc.FIELDS_LIST_EX
    spans = [
        ("RND_EXPENDITURE_SHEET_FIELDS", 0, 7),
        ("MAINDATA_FIELDS", 7, 9),
        ("TTM_FIELDS", 9, 32),
        ("INCOME_STATEMENT_FIELDS", 32, 126),
        ("CASHFLOW_STATEMENT_FIELDS", 126, 199),
        ("BALANCE_SHEET_FIELDS", 199, 392),
    ]
    for name, first, end in spans:
        assert ex[first:end] == getattr(fc, name), name


@pytest.mark.parametrize(
    ("position", "name"),
    [
        (0, "expensed_rnd"),
        (1, "capitalized_rnd"),
        (6, "rnd_employees_ratio"),
        (7, "adjusted_net_profit"),
        (8, "return_on_equity_weighted_average"),
        (9, "operating_expenseTTM"),
        (31, "total_operating_revenueTTM"),
        (32, "total_income_minority"),
        (125, "financing_interest_expense"),
        (126, "exchange_rate_change_effect"),
        (199, "adjusted_earnings_per_share"),
        (390, "circulation_a_shares"),
        (391, "non_circulation_a_shares"),
    ],
)
def test_names_at_known_positions(position, name):
    assert fc.FIELDS_LIST_EX[position] == name


def test_whole_small_groups():
    assert fc.RND_EXPENDITURE_SHEET_FIELDS == [
        "expensed_rnd",
        "capitalized_rnd",
        "total_rnd",
        "rnd_to_revenue",
        "capitalized_rnd_ratio",
        "rnd_employees",
        "rnd_employees_ratio",
    ]
    assert fc.MAINDATA_FIELDS == ["adjusted_net_profit", "return_on_equity_weighted_average"]
    assert fc.TTM_FIELDS[:5] == [
        "operating_expenseTTM",
        "operating_costTTM",
        "net_invest_cashflowTTM",
        "sale_service_render_cashTTM",
        "ebitTTM",
    ]
    assert fc.BALANCE_SHEET_FIELDS[:4] == [
        "adjusted_earnings_per_share",
        "deferred_expense",
        "dividend_payable",
        "short_term_debt",
    ]
    assert fc.BALANCE_SHEET_FIELDS[-4:] == [
        "total_shares",
        "total_a_shares",
        "circulation_a_shares",
        "non_circulation_a_shares",
    ]


@pytest.mark.parametrize(
    ("name", "group"),
    [
        ("adjusted_earnings_per_share", "BALANCE_SHEET_FIELDS"),
        ("fcff", "CASHFLOW_STATEMENT_FIELDS"),
        ("fcfe", "CASHFLOW_STATEMENT_FIELDS"),
        # The service's own spellings, kept as they are.
        ("comission_payable", "BALANCE_SHEET_FIELDS"),
        ("other_illiquidy_financial_assets", "BALANCE_SHEET_FIELDS"),
        ("uncertained_impairment_losses", "BALANCE_SHEET_FIELDS"),
        ("remearsured_other_income", "INCOME_STATEMENT_FIELDS"),
        ("others", "INCOME_STATEMENT_FIELDS"),
        ("r_n_d", "INCOME_STATEMENT_FIELDS"),
        ("ebitTTM", "TTM_FIELDS"),
    ],
)
def test_names_belong_to_their_group_only(name, group):
    owners = [g for g, _ in GROUPS if name in getattr(fc, g)]
    assert owners == [group]


def test_spelling_rules():
    ttm = re.compile(r"[a-z0-9_]+TTM")
    plain = re.compile(r"[a-z0-9_]+")
    for name in fc.TTM_FIELDS:
        assert ttm.fullmatch(name), name
    for group, _ in GROUPS:
        if group != "TTM_FIELDS":
            for name in getattr(fc, group):
                assert plain.fullmatch(name), name


def test_lists_are_independent_objects():
    ex, balance, rnd = fc.FIELDS_LIST_EX, fc.BALANCE_SHEET_FIELDS, fc.RND_EXPENDITURE_SHEET_FIELDS
    before = [list(getattr(fc, g)) for g, _ in GROUPS]
    ex.append("extra")
    try:
        assert [getattr(fc, g) for g, _ in GROUPS] == before
    finally:
        ex.pop()
    balance.append("extra")
    rnd.insert(0, "extra")
    try:
        assert len(fc.FIELDS_LIST_EX) == 392 and "extra" not in fc.FIELDS_LIST_EX
    finally:
        balance.pop()
        rnd.pop(0)


def test_imports_in_a_clean_interpreter():
    proc = imports_cleanly(MODULE)
    assert proc.returncode == 0, proc.stderr
