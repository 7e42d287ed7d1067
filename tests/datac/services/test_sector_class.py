import copy
import datetime
import inspect
import textwrap

import numpy as np
import pandas as pd
import pytest

from tests.child import run_python
from tests.datac.service_calls import calls_of
from tests.datac.services.test_sector_class_contract import BODY, FUNCTIONS, MODULE
from tests.hostile import imports_cleanly, run_hostile
from tests.raised import raised, shown
from valtrix import ServiceReply, zlink
from valtrix.nimbra import datac
from valtrix.nimbra.datac.services import sector_class as sc

OK, FAIL = 0, -1

ALL_COLUMNS = [
    "source",
    "in_date",
    "first_industry_code",
    "first_industry_name",
    "second_industry_code",
    "second_industry_name",
    "third_industry_code",
    "third_industry_name",
]
LEVEL_COLUMNS = {
    0: ALL_COLUMNS,
    1: ["in_date", "first_industry_code", "first_industry_name"],
    2: ["in_date", "second_industry_code", "second_industry_name"],
    3: ["in_date", "third_industry_code", "third_industry_name"],
}
REPLY_COLUMNS = [
    "market_code",
    "industries_type",
    "in_date",
    "ind_code_l1",
    "ind_name_l1",
    "ind_code_l2",
    "ind_name_l2",
    "ind_code_l3",
    "ind_name_l3",
]


def reply_table(rows, extra=True):
    """A reply table from (code, source, in_date, l1, l2, l3) rows; names are made from the codes."""
    data = {
        "market_code": [r[0] for r in rows],
        "industries_type": np.array([r[1] for r in rows], dtype=np.int64),
        "in_date": [r[2] for r in rows],
    }
    if extra:
        data["out_date"] = [None] * len(rows)
    for level, i in ((1, 3), (2, 4), (3, 5)):
        data[f"ind_code_l{level}"] = [r[i] for r in rows]
        data[f"ind_name_l{level}"] = [f"name {r[i]}" for r in rows]
    return pd.DataFrame(data)


ROWS = [
    ("A.SZ", 14, "20200102", "14a", "14a1", "14a11"),
    ("A.SZ", 10, "20100104", "10a", "10a1", "10a11"),
    ("B.SH", 14, "20190301", "14b", "14b1", "14b11"),
    ("B.SH", 14, "20210730", "14c", "14c1", "14c11"),
    ("C.BJ", 12, "20120105", "12c", "12c1", "12c11"),
]


def serve(rows=ROWS, code=OK, msg="success"):
    zlink.set_reply("industry", ServiceReply(reply_table(rows), code, msg))


# -- module ------------------------------------------------------------------------------------------


def test_module_body_order():
    assert [k for k in vars(sc) if not k.startswith("__")] == BODY


def test_signature_and_publication():
    func = sc.get_instrument_industry
    assert str(inspect.signature(func)) == FUNCTIONS[0].signature
    assert func.__defaults__ == ("14", 1, None, "cn")
    assert (func.__name__, func.__module__) == ("get_instrument_industry", MODULE)
    assert datac.get_instrument_industry is func
    with pytest.raises(TypeError, match="unexpected keyword argument 'country'"):
        func("000001.SZ", country="cn")


# -- main paths ----------------------------------------------------------------------------------------


def test_default_call_on_the_sample_service():
    result = sc.get_instrument_industry("000001.SZ")
    assert calls_of("industry") == [((["000001.SZ"],), {})]
    assert list(result.columns) == LEVEL_COLUMNS[1]
    assert result.index.name == "market_code"
    assert result.index.tolist() == ["000001.SZ"]
    assert result["in_date"].dtype == np.int64
    assert result.iloc[0].tolist() == [20140101, "1401", "金融"]


@pytest.mark.parametrize("level", [0, 1, 2, 3])
def test_level_columns(level):
    serve()
    result = sc.get_instrument_industry(["A.SZ", "B.SH"], level=level)
    assert list(result.columns) == LEVEL_COLUMNS[level]
    assert result.index.name == "market_code"
    # Every row of the source, none merged: B.SH was reclassified and keeps both rows.
    assert result.index.tolist() == ["A.SZ", "B.SH", "B.SH"]
    assert result["in_date"].tolist() == [20200102, 20190301, 20210730]


def test_level_zero_holds_every_level_and_the_integer_source():
    serve()
    result = sc.get_instrument_industry(["A.SZ", "B.SH", "C.BJ"], source="10", level=0)
    assert result.reset_index().values.tolist() == [
        ["A.SZ", 10, 20100104, "10a", "name 10a", "10a1", "name 10a1", "10a11", "name 10a11"]
    ]
    assert result["source"].dtype == np.int64


@pytest.mark.parametrize(("level", "as_level"), [(1.0, 1), (True, 1), (np.int64(3), 3), (0.0, 0)])
def test_level_is_compared_by_equality(level, as_level):
    serve()
    result = sc.get_instrument_industry("A.SZ", level=level)
    assert list(result.columns) == LEVEL_COLUMNS[as_level]


@pytest.mark.parametrize(("source", "codes"), [("14", ["A.SZ", "B.SH", "B.SH"]), ("12", ["C.BJ"])])
def test_rows_of_the_chosen_source_only(source, codes):
    serve()
    result = sc.get_instrument_industry(["A.SZ", "B.SH", "C.BJ"], source=source, level=0)
    assert result.index.tolist() == codes
    assert set(result["source"]) == {int(source)}


def test_no_row_of_the_source_is_an_empty_table_of_the_level():
    serve()
    for level in (0, 1, 2, 3):
        result = sc.get_instrument_industry("A.SZ", source="13", level=level)
        assert result.empty
        assert list(result.columns) == LEVEL_COLUMNS[level]
        assert result.index.name == "market_code"


def test_date_is_checked_and_changes_nothing():
    serve()
    expected = sc.get_instrument_industry("A.SZ", level=0)
    for date in (None, "2020-01-01", 20150105, datetime.date(2024, 1, 2)):
        pd.testing.assert_frame_equal(
            sc.get_instrument_industry("A.SZ", level=0, date=date), expected
        )
    assert [args for args, _ in calls_of("industry")] == [(["A.SZ"],)] * 5


def test_one_code_or_a_list():
    sc.get_instrument_industry(["000001.SZ", "600000.SH"], source="10")
    sc.get_instrument_industry("601318.SH")
    assert calls_of("industry") == [((["000001.SZ", "600000.SH"],), {}), ((["601318.SH"],), {})]


def test_reply_table_is_left_unchanged():
    table = reply_table(ROWS)
    before = copy.deepcopy(table)
    zlink.set_reply("industry", lambda *a, **k: ServiceReply(table, OK, "success"))
    sc.get_instrument_industry(["A.SZ", "B.SH"], level=0)
    pd.testing.assert_frame_equal(table, before)


# -- errors ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("kwargs", "exc", "text"),
    [
        ({"source": "15"}, ValueError, None),
        ({"source": 14}, TypeError, None),
        ({"date": "not a date"}, ValueError, None),
        ({"level": 4}, ValueError, "level must be in [0,1,2,3]"),
        ({"level": -1}, ValueError, "level must be in [0,1,2,3]"),
        ({"level": "1"}, ValueError, "level must be in [0,1,2,3]"),
        ({"level": None}, ValueError, "level must be in [0,1,2,3]"),
        ({"level": 1.5}, ValueError, "level must be in [0,1,2,3]"),
        # The validators come first.
        ({"level": 4, "source": "15"}, ValueError, None),
        ({"level": 4, "date": "bad"}, ValueError, None),
    ],
)
def test_argument_errors_before_any_service_call(kwargs, exc, text):
    with pytest.raises(exc) as err:
        sc.get_instrument_industry("000001.SZ", **kwargs)
    if text is not None:
        assert err.value.args == (text,)
    else:
        assert "level" not in str(err.value)
    assert zlink.calls == []


def test_codes_are_validated():
    with pytest.raises(TypeError):
        sc.get_instrument_industry(12345)
    assert zlink.calls == []


@pytest.mark.parametrize(("code", "msg"), [(FAIL, "no right"), (7, ""), ("E1", "x y")])
def test_failed_reply_raises_with_code_then_message(code, msg):
    serve(code=code, msg=msg)
    with pytest.raises(ValueError) as err:
        sc.get_instrument_industry("A.SZ")
    assert err.value.args == (f"get_instrument_industry  fail.{code}{msg}",)


def test_failed_reply_without_data_raises_too():
    zlink.set_reply("industry", ServiceReply(None, FAIL, "timeout"))
    with pytest.raises(ValueError, match=r"^get_instrument_industry  fail\.-1timeout$"):
        sc.get_instrument_industry("A.SZ", level=0)


@pytest.mark.parametrize(
    "data",
    [None, pd.DataFrame(), pd.DataFrame({"market_code": []}), reply_table([], extra=False)],
    ids=["none", "no-columns", "some-columns", "all-columns"],
)
@pytest.mark.parametrize("level", [0, 1, 3])
def test_successful_reply_without_rows_is_an_empty_table(data, level):
    zlink.set_reply("industry", ServiceReply(data, OK, "success"))
    result = sc.get_instrument_industry("A.SZ", level=level)
    assert result.empty
    assert list(result.columns) == LEVEL_COLUMNS[level]
    assert result.index.name == "market_code"


def test_reply_rows_without_a_needed_column_raise_key_error():
    table = reply_table(ROWS).drop(columns=["ind_name_l2"])
    zlink.set_reply("industry", ServiceReply(table, OK, "success"))
    expected = raised(table.__getitem__, REPLY_COLUMNS)  # pandas' own refusal of the selection
    with pytest.raises(KeyError) as err:
        sc.get_instrument_industry("A.SZ")
    assert shown(err.value) == shown(expected)


@pytest.mark.parametrize(
    ("reply", "exc", "message"),
    [
        ((None, OK), ValueError, "not enough values to unpack (expected 3, got 2)"),
        ((None, OK, "", 1), ValueError, "too many values to unpack (expected 3)"),
        (3, TypeError, "cannot unpack non-iterable int object"),
    ],
)
def test_reply_that_is_not_a_triple(reply, exc, message):
    zlink.set_reply("industry", lambda *a, **k: reply)
    with pytest.raises(exc) as err:
        sc.get_instrument_industry("A.SZ")
    assert str(err.value) == message


def test_one_service_call_per_call():
    for level in (0, 1, 2, 3):
        sc.get_instrument_industry(["000001.SZ", "000002.SZ"], level=level)
    assert len(zlink.calls) == 4


# -- import and hostile input ----------------------------------------------------------------------


def test_imports_in_a_clean_interpreter():
    proc = imports_cleanly(MODULE)
    assert proc.returncode == 0, proc.stderr


def test_import_fails_without_a_name_it_imports():
    # ensure_date_range is imported although no function calls it.
    proc = run_python(
        f"""
        import valtrix.nimbra.datac.validators as v
        del v.ensure_date_range
        import {MODULE}
        """
    )
    assert proc.returncode != 0
    assert "cannot import name 'ensure_date_range'" in proc.stderr


def test_hostile_input_never_crashes():
    assert run_hostile(MODULE, [fn.name for fn in FUNCTIONS]) > 0


def test_hostile_replies_never_crash():
    setup = """
    from valtrix import zlink, ServiceReply
    import pandas as pd
    zlink.set_reply("industry", lambda *a, **k: ServiceReply(REPLY, 0, "ok"))
    """
    for reply in ("pd.DataFrame({'market_code': [1]})", "'text'", "[[1]]", "object()"):
        code = (
            "import importlib\n"
            + textwrap.dedent(setup).replace("REPLY", reply)
            + f"\nm = importlib.import_module({MODULE!r})\n"
            + "try:\n    m.get_instrument_industry('A.SZ')\nexcept Exception:\n    pass\n"
        )
        proc = run_python(code)
        assert proc.returncode == 0, proc.stderr
