import datetime
import inspect
import warnings

import numpy as np
import pandas as pd
import pytest

import valtrix.nimbra.datac
from tests.child import run_python
from tests.datac.contract import COUNTRY_KEYWORDS, decorator_log
from tests.datac.service_calls import calls_of, shared
from tests.datac.services.test_quote_history_contract import BODY, FUNCTIONS, IMPORTED_FIRST, MODULE
from tests.hostile import imports_cleanly, run_hostile
from tests.raised import raised, shown
from valtrix import ServiceReply, zlink
from valtrix.nimbra.datac.services import quote_history as qh

OK, FAIL = 0, -1
D = datetime.date
PUBLIC = [fn.name for fn in FUNCTIONS]
TENORS = [
    "0S",
    "1M",
    "2M",
    "3M",
    "6M",
    "9M",
    "1Y",
    "2Y",
    "3Y",
    "4Y",
    "5Y",
    "6Y",
    "7Y",
    "8Y",
    "9Y",
    "10Y",
    "15Y",
    "20Y",
    "30Y",
    "40Y",
    "50Y",
]
TURNOVER_DEFAULT_FIELDS = [
    "market_code",
    "trade_date",
    "today",
    "week",
    "month",
    "three_month",
    "six_month",
    "year",
    "current_year",
]
DIVIDEND_SERVICE_COLUMNS = [
    "date_dvd_ann",
    "dvd_per_share_pre_tax_cash",
    "market_code",
    "date_eqy_record",
    "date_ex",
    "date_dvd_payout",
    "div_prelandate",
    "report_period",
]
DIVIDEND_COLUMNS_ONE_LEVEL = [
    "dividend_cash_before_tax",
    "market_code",
    "book_closure_date",
    "ex_dividend_date",
    "payable_date",
    "advance_date",
    "quarter",
    "round_lot",
]
DIVIDEND_DATES = [
    "book_closure_date",
    "ex_dividend_date",
    "payable_date",
    "advance_date",
]


def table(**columns):
    return pd.DataFrame({k: pd.Series(v, dtype=object) for k, v in columns.items()})


class FixedClock(datetime.datetime):
    """The module's datetime class with a fixed present."""

    @classmethod
    def now(cls, tz=None):
        return cls(2024, 7, 5, 10, 30)


# -- module -----------------------------------------------------------------------------------------


def test_module_body_order():
    assert [k for k in vars(qh) if not k.startswith("__")] == BODY


def test_module_globals_are_the_imported_objects():
    import six

    from valtrix.nimbra import apis
    from valtrix.nimbra.datac import decorators, utils, validators
    from valtrix.nimbra.datac.services import calendar, get_price

    assert qh.six is six and qh.warnings is warnings and qh.np is np and qh.pd is pd
    assert qh.datetime is datetime.datetime
    assert qh.zlink is zlink
    assert qh.int8_to_date is utils.int8_to_date
    assert qh.export_as_api is decorators.export_as_api
    assert qh.ensure_date_range is validators.ensure_date_range
    assert qh.assure_market_code is apis.assure_market_code
    assert qh.get_previous_trading_date is calendar.get_previous_trading_date
    assert qh.get_price is get_price.get_price


def test_yield_curve_fields():
    assert type(qh.yield_curve_fields) is dict
    assert list(qh.yield_curve_fields.items()) == [("end_date", "date")] + [
        ("yield_" + t.lower(), t) for t in TENORS
    ]


@pytest.mark.parametrize(
    "name, signature, takes_country",
    [(fn.name, fn.signature, fn.country) for fn in FUNCTIONS if fn.exported],
)
def test_public_functions_published_with_their_signatures(name, signature, takes_country):
    f = getattr(qh, name)
    assert str(inspect.signature(f)) == signature
    assert f.__name__ == name and f.__module__ == MODULE
    assert getattr(valtrix.nimbra.datac, name) is f  # published by export_as_api
    assert f.__wrapped__ is not None if takes_country else not hasattr(f, "__wrapped__")


def test_convert_date_to_quarter_is_a_plain_module_function():
    f = qh.convert_date_to_quarter
    assert str(inspect.signature(f)) == "(date_str)" and f.__module__ == MODULE
    assert getattr(valtrix.nimbra.datac, "convert_date_to_quarter", None) is not f


@pytest.mark.parametrize(
    "call",
    [
        lambda: qh.get_ex_factor("000001.SZ", country="cn"),
        lambda: qh.get_split("000001.SZ", country="cn"),
        lambda: qh.get_dividend("000001.SZ", country="cn"),
        lambda: qh.get_yield_curve(20240102, 20240105, country="cn"),
    ],
)
def test_retired_keyword_country_is_accepted(call):
    with pytest.warns(DeprecationWarning):
        call()


@pytest.mark.parametrize("name", ["get_st_days", "get_turnover_rate", "get_price_change_rate"])
def test_country_is_not_a_parameter(name):
    with pytest.raises(TypeError, match="unexpected keyword argument 'country'"):
        getattr(qh, name)("000001.SZ", country="cn")


def test_decorators_made_outermost_first_and_applied_innermost_first():
    expected = []
    for name in PUBLIC:
        if name in ("get_ex_factor", "get_dividend", "get_split", "get_yield_curve"):
            expected += [
                f"make country {COUNTRY_KEYWORDS}",
                f"apply country {name}",
                f"export {name}",
            ]
        elif name != "convert_date_to_quarter":
            expected.append(f"export {name}")
    assert decorator_log(MODULE, IMPORTED_FIRST) == expected


def test_imports_cleanly():
    proc = imports_cleanly(MODULE)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize(
    "missing",
    [
        "six",
        "valtrix.nimbra.apis",
        "valtrix.nimbra.datac.services.get_price",
        "valtrix.nimbra.datac.services.calendar",
        "valtrix.data.tbclient.commons",
    ],
)
def test_import_fails_without_a_dependency(missing):
    proc = imports_cleanly(MODULE, missing=missing)
    assert proc.returncode != 0
    assert "ModuleNotFoundError" in proc.stderr


def test_import_fails_without_an_unused_validator():
    code = """
        from valtrix.nimbra.datac import validators
        del validators.quarter_string_to_date
        import valtrix.nimbra.datac.services.quote_history
        """
    proc = run_python(code)
    assert proc.returncode != 0
    assert "ImportError: cannot import name 'quarter_string_to_date'" in proc.stderr


def test_hostile_inputs():
    run_hostile(MODULE, PUBLIC)


# -- get_ex_factor ----------------------------------------------------------------------------------


def exfactor_reply(rows, code=OK, msg="success"):
    """rows: (market_code, ex_date, ex_factor, cum_factor), in reply order."""
    data = pd.DataFrame(
        {
            "cum_factor": [r[3] for r in rows],
            "ex_date": pd.Series([r[1] for r in rows], dtype=object),
            "market_code": pd.Series([r[0] for r in rows], dtype=object),
            "ex_factor": [r[2] for r in rows],
            "other": ["x"] * len(rows),
        }
    )
    return ServiceReply(data, code, msg)


def test_ex_factor_defaults_send_open_bounds():
    qh.get_ex_factor("000001.SZ")
    assert calls_of("exfactor") == [((["000001.SZ"], "0", "0"), {})]


@pytest.mark.parametrize(
    "start, end, texts",
    [
        (20200103, None, ("2020-01-03", "0")),
        (None, "2024-12-31", ("0", "2024-12-31")),
        (D(2016, 6, 1), datetime.datetime(2024, 3, 14, 15), ("2016-06-01", "2024-03-14")),
    ],
)
def test_ex_factor_dates_become_service_texts(start, end, texts):
    qh.get_ex_factor(["000001.SZ", "600000.SH"], start, end)
    assert calls_of("exfactor") == [((["000001.SZ", "600000.SH"], *texts), {})]


def test_ex_factor_table_from_the_sample_service():
    df = qh.get_ex_factor(["600000.SH", "000001.SZ", "601318.SH"])
    assert df.index.name == "ex_date" and isinstance(df.index, pd.DatetimeIndex)
    assert list(df.columns) == ["market_code", "ex_factor", "ex_cum_factor"]
    assert df["ex_cum_factor"].dtype == np.float64
    assert list(df.itertuples(name=None)) == [
        (pd.Timestamp("2016-06-16"), "000001.SZ", 1.1, 1.1),
        (pd.Timestamp("2024-03-14"), "000001.SZ", 1.05, 1.155),
        (pd.Timestamp("2023-11-15"), "600000.SH", 1.2, 1.2),
        (pd.Timestamp("2019-07-26"), "601318.SH", 1.03, 1.03),
    ]


def test_ex_factor_duplicates_judged_across_securities_and_first_row_dropped():
    zlink.set_reply(
        "exfactor",
        exfactor_reply(
            [
                ("600000.SH", "19991110", 1.0, 1.0),
                ("600000.SH", "20120615", 1.25, 1.25),
                ("000001.SZ", "19910403", 1.0, 1.0),  # same factor as the row above: gone
                ("000001.SZ", "20120615", 1.25, 1.25),  # gone too, other security or not
                ("000001.SZ", "20130620", 1.2, 1.5),
            ]
        ),
    )
    df = qh.get_ex_factor(["000001.SZ", "600000.SH"])
    # Sorted: 000001.SZ 20130620 comes first and is the one row removed.
    assert list(df.itertuples(name=None)) == [
        (pd.Timestamp("1999-11-10"), "600000.SH", 1.0, 1.0),
        (pd.Timestamp("2012-06-15"), "600000.SH", 1.25, 1.25),
    ]


def test_ex_factor_removes_exactly_one_row_with_a_shared_date():
    zlink.set_reply(
        "exfactor",
        exfactor_reply(
            [
                ("600000.SH", "20200101", 1.0, 1.0),
                ("000001.SZ", "20200101", 1.0, 2.0),
                ("000001.SZ", "20210101", 1.1, 2.2),
            ]
        ),
    )
    df = qh.get_ex_factor(["000001.SZ", "600000.SH"])
    assert list(df.itertuples(name=None)) == [
        (pd.Timestamp("2021-01-01"), "000001.SZ", 1.1, 2.2),
        (pd.Timestamp("2020-01-01"), "600000.SH", 1.0, 1.0),
    ]


def test_ex_factor_text_factors_become_floats():
    zlink.set_reply(
        "exfactor",
        exfactor_reply([("A", "20200101", 1.0, "1.0"), ("A", "20210101", 1.5, "1.5")]),
    )
    df = qh.get_ex_factor("A")
    assert df["ex_cum_factor"].dtype == np.float64
    assert df["ex_cum_factor"].tolist() == [1.5]


def test_ex_factor_unreadable_factor_raises_the_conversion_error():
    reply = exfactor_reply([("A", "20200101", 1.0, "1.0"), ("A", "20210101", 1.5, "abc")])
    zlink.set_reply("exfactor", reply)
    expected = raised(reply.data["cum_factor"].astype, "float64")
    with pytest.raises(ValueError) as info:
        qh.get_ex_factor("A")
    assert shown(info.value) == shown(expected)


@pytest.mark.parametrize("data", [None, pd.DataFrame({"cum_factor": [1.0]})])
def test_ex_factor_failure_raises_before_the_table_is_read(data):
    zlink.set_reply("exfactor", ServiceReply(data, FAIL, "no access"))
    with pytest.raises(ValueError) as info:
        qh.get_ex_factor("000001.SZ")
    assert info.value.args == ("get_ex_factor  fail.-1no access",)


@pytest.mark.parametrize("data", [None, exfactor_reply([]).data, pd.DataFrame()])
def test_ex_factor_success_without_rows_gives_an_empty_table(data):
    zlink.set_reply("exfactor", ServiceReply(data, OK, "success"))
    df = qh.get_ex_factor("000001.SZ")
    assert df.empty and df.index.name == "ex_date" and isinstance(df.index, pd.DatetimeIndex)
    assert list(df.columns) == ["market_code", "ex_factor", "ex_cum_factor"]


def test_ex_factor_validator_errors_reach_the_caller():
    with pytest.raises(TypeError):
        qh.get_ex_factor(123)
    with pytest.raises(ValueError):
        qh.get_ex_factor("A", "not a date")
    assert zlink.calls == []


# -- convert_date_to_quarter / get_dividend -----------------------------------------------------------


@pytest.mark.parametrize(
    "date_str, label",
    [
        ("20201231", "2020q4"),
        ("20200630", "2020q2"),
        ("20200930", "2020q3"),
        ("20200331", "2020q1"),
        ("20201001", "2020q4"),
        ("20200401", "2020q2"),
        ("20201300", "2020q1"),
        ("2020-06-30", "2020q1"),  # "-0" reads as 0
        ("2020-12-31", "2020q1"),
        ("2020 6xx", "2020q2"),  # int() allows the blank
        ("2020+9", "2020q3"),
        ("202012", "2020q4"),
        ("２０２０1231", "２０２０q4"),
        ("2020１２31", "2020q4"),  # int() reads full-width digits
    ],
)
def test_convert_date_to_quarter(date_str, label):
    assert qh.convert_date_to_quarter(date_str) == label


@pytest.mark.parametrize(
    "value, error",
    [(20201231, TypeError), (None, TypeError), ("2020", ValueError), ("2020ab31", ValueError)],
)
def test_convert_date_to_quarter_errors(value, error):
    with pytest.raises(error):
        qh.convert_date_to_quarter(value)


def dividend_reply(rows, code=OK, msg="success"):
    """rows: the eight service columns in DIVIDEND_SERVICE_COLUMNS order, plus one extra column."""
    data = pd.DataFrame(
        {
            name: pd.Series([r[i] for r in rows], dtype=object)
            for i, name in enumerate(DIVIDEND_SERVICE_COLUMNS)
        }
    )
    data["dvd_per_share_pre_tax_cash"] = data["dvd_per_share_pre_tax_cash"].astype(float)
    data.insert(0, "extra", 1)
    return ServiceReply(data, code, msg)


def row(ann, cash, code="000001.SZ", period="20231231", dates=("20240613", "20240614", "20240614")):
    return (ann, cash, code, *dates, "20240315", period)


def test_dividend_defaults_request(monkeypatch):
    monkeypatch.setattr(qh, "datetime", FixedClock)
    qh.get_dividend("000001.SZ")
    assert calls_of("divident") == [((["000001.SZ"], "1990-01-01", "2024-07-05"), {})]


def test_dividend_dates_go_through_ensure_date_int():
    qh.get_dividend(["000001.SZ"], "2020-01-01", 20221231)
    assert calls_of("divident") == [((["000001.SZ"], "2020-01-01", "2022-12-31"), {})]


@pytest.mark.parametrize("codes", ["000001.SZ", ["000001.SZ"]])
def test_dividend_one_code_one_level_index(codes):
    df = qh.get_dividend(codes, 20200101, 20221231)
    assert df.index.name == "declaration_announcement_date"
    assert isinstance(df.index, pd.DatetimeIndex)
    assert list(df.columns) == DIVIDEND_COLUMNS_ONE_LEVEL
    assert list(df.index) == [pd.Timestamp("2020-05-22"), pd.Timestamp("2021-05-07")] + [
        pd.Timestamp("2022-07-15")
    ]
    assert df["dividend_cash_before_tax"].tolist() == pytest.approx([2.18, 1.8, 2.28])
    assert df["quarter"].tolist() == ["2019q4", "2020q4", "2021q4"]
    assert df["round_lot"].tolist() == [10, 10, 10] and df["round_lot"].dtype == np.int64
    assert df["market_code"].tolist() == ["000001.SZ"] * 3
    first = df.iloc[0]
    assert first["book_closure_date"] == pd.Timestamp("2020-05-27")
    assert first["ex_dividend_date"] == pd.Timestamp("2020-05-28")
    assert first["payable_date"] == pd.Timestamp("2020-05-28")
    assert first["advance_date"] == pd.Timestamp("2020-02-14")
    for name in DIVIDEND_DATES:
        assert df[name].dtype == "datetime64[ns]"


@pytest.mark.parametrize(
    "codes, expect_df",
    [("000001.SZ", True), (["000001.SZ", "000002.SZ"], False), (["000002.SZ", "000001.SZ"], True)],
)
def test_dividend_two_level_index(codes, expect_df):
    df = qh.get_dividend(codes, 20200101, 20211231, expect_df=expect_df)
    assert df.index.names == ["market_code", "declaration_announcement_date"]
    assert list(df.columns) == [c for c in DIVIDEND_COLUMNS_ONE_LEVEL if c != "market_code"]
    assert df.index.is_monotonic_increasing
    assert list(df.index.get_level_values(0).unique()) == sorted(set(np.atleast_1d(codes)))


def test_dividend_amounts_per_ten_shares_and_rows_dropped():
    zlink.set_reply(
        "divident",
        dividend_reply(
            [
                row("20240606", 0.35),
                row("20230606", 0.0),
                row("20220606", -0.1),
                row("20210606", None),
                row(None, 0.5),
                row("20200606", 0.5, code=None),
                row("20190606", 0.2, period="2019-06-30"),
            ]
        ),
    )
    df = qh.get_dividend("000001.SZ")
    assert list(df.index) == [pd.Timestamp("2019-06-06"), pd.Timestamp("2024-06-06")]
    assert df["dividend_cash_before_tax"].tolist() == [2.0, 3.5]
    assert df["dividend_cash_before_tax"].dtype == np.float64
    # The quarter label of a hyphenated period reads "-0" as the month.
    assert df["quarter"].tolist() == ["2019q1", "2023q4"]


def test_dividend_missing_amount_as_none_is_dropped_not_fatal():
    reply = dividend_reply([row("20240606", 0.35), row("20230606", 0.2)])
    reply.data["dvd_per_share_pre_tax_cash"] = pd.Series([0.35, None], dtype=object)
    zlink.set_reply("divident", reply)
    df = qh.get_dividend("000001.SZ")
    assert df["dividend_cash_before_tax"].tolist() == [3.5]


def test_dividend_missing_other_dates_are_nat():
    zlink.set_reply(
        "divident", dividend_reply([row("20240606", 0.35, dates=(None, "2024-06-14", None))])
    )
    df = qh.get_dividend("000001.SZ")
    assert pd.isna(df["book_closure_date"].iloc[0]) and pd.isna(df["payable_date"].iloc[0])
    assert df["ex_dividend_date"].iloc[0] == pd.Timestamp("2024-06-14")
    for name in DIVIDEND_DATES:
        assert df[name].dtype == "datetime64[ns]"


def test_dividend_date_forms_read_by_pandas_give_the_same_days():
    compact = dividend_reply([row("20240606", 0.35)])
    iso = dividend_reply(
        [row("2024-06-06", 0.35, dates=("2024-06-13", "2024-06-14", "2024-06-14"))]
    )
    zlink.set_reply("divident", compact)
    a = qh.get_dividend("000001.SZ")
    zlink.set_reply("divident", iso)
    b = qh.get_dividend("000001.SZ")
    pd.testing.assert_frame_equal(a, b)


@pytest.mark.parametrize(
    "day", ["2024x", "20240230", "16770101", "16770921", "22620412", "22630101"]
)
def test_dividend_unreadable_date_raises_the_pandas_error(day):
    zlink.set_reply("divident", dividend_reply([row("20240606", 0.35, dates=(day, None, None))]))
    with pytest.raises((ValueError, pd.errors.ParserError)):
        qh.get_dividend("000001.SZ")


@pytest.mark.parametrize(
    "day, stamp",
    [
        ("16770922", "1677-09-22"),  # the first and last whole days of datetime64[ns]
        ("16780101", "1678-01-01"),
        ("22611231", "2261-12-31"),
        ("22620411", "2262-04-11"),
    ],
)
def test_dividend_days_at_the_ends_of_the_timestamp_range(day, stamp):
    zlink.set_reply("divident", dividend_reply([row("20240606", 0.35, dates=(day, None, None))]))
    assert qh.get_dividend("000001.SZ")["book_closure_date"].iloc[0] == pd.Timestamp(stamp)


def test_dividend_report_period_that_cannot_be_sliced_fails_the_call():
    zlink.set_reply("divident", dividend_reply([row("20240606", 0.35, period=None)]))
    with pytest.raises(TypeError):
        qh.get_dividend("000001.SZ")


@pytest.mark.parametrize("period", [20231231, 20231231.0])
def test_dividend_numeric_report_period_fails_with_the_slicing_error(period):
    # Each period reaches the converter as the Python number pandas' map hands over.
    reply = dividend_reply([row("20240606", 0.35), row("20230606", 0.2)])
    reply.data["report_period"] = pd.Series([period, period])
    zlink.set_reply("divident", reply)
    kind = type(period).__name__
    with pytest.raises(TypeError, match=f"'{kind}' object is not subscriptable"):
        qh.get_dividend("000001.SZ")


def test_dividend_uses_the_current_quarter_converter(monkeypatch):
    monkeypatch.setattr(qh, "convert_date_to_quarter", lambda s: "Q:" + s)
    df = qh.get_dividend("000001.SZ", 20200101, 20201231)
    assert df["quarter"].tolist() == ["Q:20191231"]


def test_dividend_adjusted_warns_once_and_changes_nothing():
    plain = qh.get_dividend("000001.SZ")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        adjusted = qh.get_dividend("000001.SZ", adjusted=True)
    assert [(w.category, str(w.message)) for w in caught] == [
        (
            UserWarning,
            "get_dividend adjusted = `True` is not supported yet. The default value is `False` now.",
        )
    ]
    pd.testing.assert_frame_equal(plain, adjusted)
    # The warning names the line that called the function.
    with pytest.warns(UserWarning) as record:
        qh.get_dividend.__wrapped__("000001.SZ", adjusted=True)
    assert record[0].filename == __file__


def test_dividend_warns_through_the_module_warnings(monkeypatch):
    said = []
    monkeypatch.setattr(qh, "warnings", type("W", (), {"warn": staticmethod(said.append)}))
    qh.get_dividend("000001.SZ", adjusted=1)
    assert said == [
        "get_dividend adjusted = `True` is not supported yet. The default value is `False` now."
    ]


@pytest.mark.parametrize("data", [None, pd.DataFrame({"x": [1]})])
def test_dividend_failure_raises_before_the_table_is_read(data):
    zlink.set_reply("divident", ServiceReply(data, FAIL, "busy"))
    with pytest.raises(ValueError) as info:
        qh.get_dividend("000001.SZ")
    assert info.value.args == ("get_dividend  fail.-1busy",)


@pytest.mark.parametrize("data", [None, pd.DataFrame(), dividend_reply([]).data])
@pytest.mark.parametrize("codes, two_levels", [("000001.SZ", False), (["A", "B"], True)])
def test_dividend_success_without_rows_gives_the_empty_table(data, codes, two_levels):
    zlink.set_reply("divident", ServiceReply(data, OK, "success"))
    df = qh.get_dividend(codes)
    assert df.empty
    if two_levels:
        assert df.index.names == ["market_code", "declaration_announcement_date"]
        assert list(df.columns) == [c for c in DIVIDEND_COLUMNS_ONE_LEVEL if c != "market_code"]
    else:
        assert df.index.name == "declaration_announcement_date"
        assert list(df.columns) == DIVIDEND_COLUMNS_ONE_LEVEL


def test_dividend_all_rows_filtered_gives_a_table_without_rows():
    zlink.set_reply("divident", dividend_reply([row("20240606", 0.0)]))
    df = qh.get_dividend("000001.SZ")
    assert df.empty and list(df.columns) == DIVIDEND_COLUMNS_ONE_LEVEL


def test_dividend_period_changed_in_the_table_while_it_is_read():
    # Code run between the one-pass check of the table and the writing of the quarters (here the
    # module's np.argsort) puts a period into the reply's own array that takes itself out of the
    # array when it is sliced: it must stay alive until both slices are read. Run in a child: read
    # without a reference of ours, the period is freed between them.
    code = """
        import types, weakref
        import numpy as np
        import pandas as pd
        from valtrix import ServiceReply, zlink
        from valtrix.nimbra.datac.services import quote_history as qh

        rows = [
            ("20240606", 0.35, "000001.SZ", "20240613", "20240614", "20240614", "20240315", "20231231"),
            ("20230606", 0.2, "000001.SZ", "20230613", "20230614", "20230614", "20230315", "20221231"),
        ]
        names = ["date_dvd_ann", "dvd_per_share_pre_tax_cash", "market_code", "date_eqy_record",
                 "date_ex", "date_dvd_payout", "div_prelandate", "report_period"]
        data = pd.DataFrame({n: pd.Series([r[i] for r in rows], dtype=object) for i, n in enumerate(names)})
        data["dvd_per_share_pre_tax_cash"] = data["dvd_per_share_pre_tax_cash"].astype(float)
        periods = data["report_period"].to_numpy()  # the table's own array
        freed = []

        class Period:
            def __getitem__(self, key):
                if freed:
                    raise RuntimeError("read after it was freed")
                periods[0] = "20231231"
                return "20240630"[key]

        def argsort(keys, kind):
            period = Period()
            weakref.finalize(period, freed.append, True)
            periods[0] = period
            return np.argsort(keys, kind=kind)

        qh.np = types.ModuleType("numpy")
        vars(qh.np).update(vars(np), argsort=argsort)
        zlink.set_reply("divident", lambda *args, **kwargs: ServiceReply(data, 0, "success"))
        print(qh.get_dividend("000001.SZ")["quarter"].tolist())
        """
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "['2022q4', '2024q2']"


# -- get_split --------------------------------------------------------------------------------------


def test_split_passes_its_arguments_unchanged():
    qh.get_split("000001.SZ")
    assert calls_of("split") == [
        (("000001.SZ", "0", "0"), {"fields": ["market_code", "split", "ex_date"]})
    ]
    qh.get_split(["600000.SH"], 20200101, D(2024, 1, 1))
    assert calls_of("split")[1][0] == (["600000.SH"], 20200101, D(2024, 1, 1))


def test_split_table_from_the_sample_service():
    df = qh.get_split(["000001.SZ", "600000.SH"])
    assert list(df.columns) == ["market_code", "split_factor", "ex_date"]
    assert list(df.itertuples(index=False, name=None)) == [
        ("000001.SZ", 1.1, "20160616"),
        ("600000.SH", 1.2, "20231115"),
    ]


def test_split_failure_code_still_gives_its_table():
    data = pd.DataFrame({"market_code": ["A"], "split": [2.0], "ex_date": ["20200101"]})
    zlink.set_reply("split", ServiceReply(data, FAIL, "partial"))
    df = qh.get_split("A")
    assert list(df.columns) == ["market_code", "split_factor", "ex_date"]
    assert df["split_factor"].tolist() == [2.0]


def test_split_reply_without_table_gives_none():
    zlink.set_reply("split", ServiceReply(None, FAIL, "down"))
    assert qh.get_split("A") is None


# -- get_st_days ------------------------------------------------------------------------------------


def st_reply(rows, code=OK):
    data = pd.DataFrame(
        {
            "market_code": pd.Series([r[0] for r in rows], dtype=object),
            "trade_days": np.array([r[1] for r in rows], dtype=np.int64),
        }
    )
    return ServiceReply(data, code, "msg")


def test_st_days_passes_its_arguments_unchanged():
    qh.get_st_days("000001.SZ")
    assert calls_of("st_days") == [
        (("000001.SZ", "0", "2999-12-31"), {"fields": ["market_code", "trade_days"]})
    ]


def test_st_days_from_the_sample_service():
    days = qh.get_st_days(["430047.BJ", "000002.SZ", "600000.SH"])
    assert list(days) == ["000002.SZ", "430047.BJ"]
    assert [pd.Timestamp(v).date() for v in days["000002.SZ"]] == [
        D(2024, 6, 3),
        D(2024, 6, 4),
        D(2024, 6, 5),
        D(2024, 6, 6),
        D(2024, 6, 7),
    ]


def test_st_days_duplicates_count_once_and_keys_sorted():
    zlink.set_reply(
        "st_days",
        st_reply([("600000.SH", 3), ("000001.SZ", 2), ("600000.SH", 3), ("600000.SH", 1)]),
    )
    assert qh.get_st_days(["600000.SH", "000001.SZ"]) == {"000001.SZ": [2], "600000.SH": [3, 1]}


@pytest.mark.parametrize(
    "reply",
    [
        st_reply([("A", 1)], code=FAIL),
        ServiceReply(None, FAIL, "down"),
        ServiceReply(None, OK, "success"),
        st_reply([]),
    ],
)
def test_st_days_failed_or_empty_reply_gives_none(reply):
    zlink.set_reply("st_days", reply)
    assert qh.get_st_days("A") is None


# -- get_yield_curve --------------------------------------------------------------------------------


def curve_reply(days, yields=None, code=OK):
    data = pd.DataFrame({"end_date": days})
    for i, tenor in enumerate(TENORS):
        data["yield_" + tenor.lower()] = (
            [1.0 + i / 10 for _ in days] if yields is None else yields.get(tenor, [0.0] * len(days))
        )
    return ServiceReply(data, code, "msg")


def test_yield_curve_request_and_all_tenors():
    df = qh.get_yield_curve(20240102, "2024-01-05")
    assert calls_of("get_yield_curve") == [(("2024-01-02", "2024-01-05"), {})]
    assert list(df.columns) == TENORS
    assert list(df.index) == [D(2024, 1, 2), D(2024, 1, 3), D(2024, 1, 4), D(2024, 1, 5)]
    assert df.index.name is None and df.index.dtype == object
    assert all(df[t].dtype == np.float64 for t in TENORS)
    assert not df.isna().any().any()


def test_yield_curve_without_arguments_uses_the_validators_range():
    df = qh.get_yield_curve()
    (start, end), _ = calls_of("get_yield_curve")[0]
    today = datetime.date.today()
    assert end == today.isoformat()
    assert start == (today - datetime.timedelta(days=15)).isoformat()
    assert df is None or list(df.columns) == TENORS


@pytest.mark.parametrize(
    "tenor, columns",
    [
        ("1Y", ["1Y"]),
        (["10Y", "1M"], ["1M", "10Y"]),
        (("50Y", "0S", "3M"), ["0S", "3M", "50Y"]),
        ([], TENORS),
        ("", TENORS),
        (None, TENORS),
    ],
)
def test_yield_curve_tenor_selection(tenor, columns):
    df = qh.get_yield_curve(20240102, 20240105, tenor=tenor)
    assert isinstance(df, pd.DataFrame) and list(df.columns) == columns


@pytest.mark.parametrize("tenor", ["1y", ["1Y", "11Y"], ["0s"]])
def test_yield_curve_unknown_tenor_refused_before_asking(tenor):
    with pytest.raises(ValueError):
        qh.get_yield_curve(20240102, 20240105, tenor=tenor)
    assert zlink.calls == []


def test_yield_curve_bad_dates_refused_before_asking():
    with pytest.raises(ValueError):
        qh.get_yield_curve("yesterday", 20240105)
    assert zlink.calls == []


@pytest.mark.parametrize(
    "days", [[20200103, 20200106], ["20200103", "20200106"], [20200103.0, 20200106.0]]
)
def test_yield_curve_end_date_forms(days):
    zlink.set_reply("get_yield_curve", curve_reply(days))
    df = qh.get_yield_curve(20200101, 20200110)
    assert list(df.index) == [D(2020, 1, 3), D(2020, 1, 6)]
    assert all(type(d) is datetime.date for d in df.index)


def test_yield_curve_none_becomes_nan():
    reply = curve_reply([20200103, 20200106], yields={"50Y": [None, 3.25], "1Y": [1.5, 1.6]})
    reply.data["yield_50y"] = pd.Series([None, 3.25], dtype=object)
    zlink.set_reply("get_yield_curve", reply)
    df = qh.get_yield_curve(20200101, 20200110, tenor=["1Y", "50Y"])
    assert df["50Y"].dtype == np.float64
    assert np.isnan(df["50Y"].iloc[0]) and df["50Y"].iloc[1] == 3.25
    assert df["1Y"].tolist() == [1.5, 1.6]


def test_yield_curve_sample_long_tenors_missing_before_first_quote():
    df = qh.get_yield_curve(20091120, 20091126, tenor="50Y")
    assert df["50Y"].isna().tolist() == [True, True, False, False, False]


@pytest.mark.parametrize(
    "reply",
    [
        ServiceReply(None, OK, "success"),
        ServiceReply(None, FAIL, "down"),
        ServiceReply(pd.DataFrame({"end_date": []}), OK, "success"),
    ],
)
def test_yield_curve_no_table_gives_none(reply):
    zlink.set_reply("get_yield_curve", reply)
    assert qh.get_yield_curve(20200101, 20200110) is None


def test_yield_curve_failure_code_with_rows_still_gives_the_table():
    zlink.set_reply("get_yield_curve", curve_reply([20200103], code=FAIL))
    assert list(qh.get_yield_curve(20200101, 20200110, tenor="0S").index) == [D(2020, 1, 3)]


def test_yield_curve_tenor_missing_from_reply_raises_key_error():
    reply = curve_reply([20200103])
    zlink.set_reply("get_yield_curve", ServiceReply(reply.data.drop(columns="yield_9m"), OK, ""))
    with pytest.raises(KeyError):
        qh.get_yield_curve(20200101, 20200110, tenor="9M")


def test_yield_curve_uses_the_current_date_converter(monkeypatch):
    monkeypatch.setattr(qh, "int8_to_date", lambda i: ("day", i))
    zlink.set_reply("get_yield_curve", curve_reply(["20200103"]))
    df = qh.get_yield_curve(20200101, 20200110, tenor="0S")
    assert list(df.index) == [("day", 20200103)]


def test_yield_curve_reply_left_unchanged():
    reply = curve_reply([20200103])
    before = reply.data.copy()
    zlink.set_reply("get_yield_curve", shared(reply))
    qh.get_yield_curve(20200101, 20200110)
    pd.testing.assert_frame_equal(reply.data, before)


# -- get_turnover_rate ------------------------------------------------------------------------------


def test_turnover_request():
    qh.get_turnover_rate("000001.SZ", 20240102, 20240131)
    assert calls_of("get_turnover_rate") == [
        ((["000001.SZ"], "2024-01-02", "2024-01-31", TURNOVER_DEFAULT_FIELDS, True), {})
    ]
    # A new default list on each call.
    qh.get_turnover_rate("000001.SZ", 20240102, 20240131)
    first, second = calls_of("get_turnover_rate")
    assert first[0][3] is not second[0][3]


def test_turnover_fields_sent_as_given():
    qh.get_turnover_rate("000001.SZ", 20240102, 20240105, fields="today")
    assert calls_of("get_turnover_rate")[0][0][3] == "today"


@pytest.mark.parametrize("expect_df", [True, False, None])
def test_turnover_table(expect_df):
    df = qh.get_turnover_rate(["600000.SH", "000001.SZ"], 20240102, 20240104, expect_df=expect_df)
    assert df.index.names == ["market_code", "trade_date"]
    assert list(df.columns) == TURNOVER_DEFAULT_FIELDS[2:]
    assert list(df.index) == [
        (code, pd.Timestamp(day))
        for code in ("000001.SZ", "600000.SH")
        for day in ("2024-01-02", "2024-01-03", "2024-01-04")
    ]


def test_turnover_rows_sorted_by_code_then_day():
    data = pd.DataFrame(
        {
            "market_code": ["B", "A", "B", "A"],
            "trade_date": [2, 2, 1, 1],
            "today": [0.4, 0.3, 0.2, 0.1],
        }
    )
    zlink.set_reply("get_turnover_rate", ServiceReply(data, OK, ""))
    df = qh.get_turnover_rate(["A", "B"], 20240102, 20240104, fields=["today"])
    assert list(df.index) == [("A", 1), ("A", 2), ("B", 1), ("B", 2)]
    assert df["today"].tolist() == [0.1, 0.3, 0.2, 0.4]


def test_turnover_failure():
    zlink.set_reply("get_turnover_rate", ServiceReply(None, FAIL, "quota"))
    with pytest.raises(ValueError) as info:
        qh.get_turnover_rate("000001.SZ", 20240102, 20240104)
    assert info.value.args == ("zlink.get_turnover_rate failed: -1:quota",)


def test_turnover_validators_run_codes_first():
    with pytest.raises(TypeError):
        qh.get_turnover_rate(1, "bad", "bad")
    assert zlink.calls == []


# -- get_price_change_rate --------------------------------------------------------------------------


def price_table(rows, close_dtype="float64", date_name="orig_time"):
    """rows: (market_code, day, close) in table order."""
    index = pd.MultiIndex.from_arrays(
        [[r[0] for r in rows], [r[1] for r in rows]], names=["market_code", date_name]
    )
    return pd.DataFrame(
        {"close_price": np.array([r[2] for r in rows], dtype=close_dtype)}, index=index
    )


@pytest.fixture
def price_spy(monkeypatch):
    """Replaces the module's price function; records its calls and answers with `answer`."""

    class Spy:
        def __init__(self):
            self.calls = []
            self.answer = None

        def __call__(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            return self.answer

    spy = Spy()
    monkeypatch.setattr(qh, "get_price", spy)
    return spy


def test_price_change_asks_get_price_from_the_previous_trading_day(price_spy):
    qh.get_price_change_rate(["000001.SZ", "600000.SH"], 20240102, 20240105)
    assert price_spy.calls == [
        (
            (),
            {
                "market_code": ["000001.SZ", "600000.SH"],
                "start_date": D(2023, 12, 29),
                "end_date": "2024-01-05",
                "adjust_type": "post",
                "expect_df": True,
            },
        )
    ]


@pytest.mark.parametrize("end, text", [(20241231, "2024-12-31"), (20240705, "2024-07-05")])
def test_price_change_end_text(price_spy, end, text):
    qh.get_price_change_rate("000001.SZ", 20240701, end)
    assert price_spy.calls[0][1]["end_date"] == text


def test_price_change_on_the_sample_prices():
    df = qh.get_price_change_rate(["000001.SZ", "600000.SH"], 20240102, 20240105)
    assert df.columns.name == "market_code"
    assert list(df.columns) == ["000001.SZ", "600000.SH"]
    assert list(df.index) == [20240102150000, 20240103150000, 20240104150000, 20240105150000]
    assert df.index.name == "orig_time"
    from valtrix.nimbra.datac.services.get_price import get_price

    closes = get_price(
        market_code=["000001.SZ"],
        start_date=D(2023, 12, 29),
        end_date="2024-01-02",
        adjust_type="post",
    )["close_price"].tolist()
    assert df["000001.SZ"].iloc[0] == pytest.approx(closes[1] / closes[0] - 1, rel=1e-15)


def test_price_change_values_and_missing_bars(price_spy):
    price_spy.answer = price_table(
        [
            ("A", 1, 10.0),
            ("A", 2, 11.0),
            ("A", 3, 12.1),
            ("B", 1, 4.0),
            ("B", 3, 5.0),  # no bar on day 2
        ]
    )
    df = qh.get_price_change_rate(["A", "B"], 20240102, 20240105)
    assert list(df.index) == [2, 3]
    assert df["A"].tolist() == pytest.approx([0.1, 0.1])
    assert np.isnan(df.loc[2, "B"]) and df.loc[3, "B"] == 0.25


@pytest.mark.parametrize(
    "codes, expect_df, kind, width",
    [
        ("A", False, pd.Series, None),
        (["A"], None, pd.Series, None),
        ("A", True, pd.DataFrame, 1),
        (["A", "B"], False, pd.DataFrame, 2),
    ],
)
def test_price_change_result_shapes(price_spy, codes, expect_df, kind, width):
    price_spy.answer = price_table([("A", 1, 10.0), ("A", 2, 11.0), ("B", 1, 4.0), ("B", 2, 5.0)])
    if isinstance(codes, str) or len(codes) == 1:
        price_spy.answer = price_spy.answer.loc[["A"]]
    result = qh.get_price_change_rate(codes, 20240102, 20240105, expect_df=expect_df)
    assert isinstance(result, kind)
    if kind is pd.Series:
        assert result.name == "A" and result.index.name == "orig_time"
        assert result.tolist() == pytest.approx([0.1])
    else:
        assert result.shape[1] == width


def test_price_change_empty_codes_ask_nothing(price_spy, monkeypatch):
    asked = []
    monkeypatch.setattr(qh, "get_previous_trading_date", lambda *a: asked.append(a))
    assert qh.get_price_change_rate([], 20240102, 20240105) is None
    assert price_spy.calls == [] and asked == [] and zlink.calls == []


def test_price_change_dates_checked_before_codes():
    with pytest.raises(ValueError):
        qh.get_price_change_rate(123, "not a date")


@pytest.mark.parametrize(
    "answer",
    [None, price_table([("A", 1, 10.0), ("B", 1, 4.0)]), price_table([])],
)
def test_price_change_nothing_to_compare_gives_none(price_spy, answer):
    price_spy.answer = answer
    assert qh.get_price_change_rate(["A", "B"], 20240102, 20240105) is None


def test_price_change_start_without_calendar_passes_none(price_spy, monkeypatch):
    monkeypatch.setattr(qh, "get_previous_trading_date", lambda d: None)
    qh.get_price_change_rate("A", 20240102, 20240105)
    assert price_spy.calls[0][1]["start_date"] is None


def literal_change(df):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        series = df["close_price"].groupby(level="market_code").pct_change().dropna()
    # Unstacking alone can leave the dates in order of first appearance (see below).
    return series.unstack(level="market_code").sort_index().sort_index(axis=1)


def shuffled_levels():
    """Index levels that are not sorted (codes in the order asked)."""
    index = pd.MultiIndex(
        levels=[["B", "A"], [3, 1, 2]],
        codes=[[0, 0, 0, 1, 1, 1], [1, 2, 0, 1, 2, 0]],
        names=["market_code", "orig_time"],
    )
    return pd.DataFrame({"close_price": [4.0, 5.0, 6.0, 10.0, 11.0, 9.0]}, index=index)


def swapped_levels():
    df = price_table([("A", 1, 10.0), ("A", 2, 11.0), ("B", 1, 4.0), ("B", 2, 5.0)])
    return df.swaplevel().sort_index()


PRICE_CASES = {
    "suspended closes carried forward": price_table(
        [
            ("A", 1, 10.0),
            ("A", 2, np.nan),
            ("A", 3, 12.0),
            ("B", 1, np.nan),
            ("B", 2, 5.0),
            ("B", 3, 6.0),
        ]
    ),
    "zero closes": price_table(
        [("A", 1, 0.0), ("A", 2, 0.0), ("A", 3, 2.0), ("B", 1, 1.0), ("B", 2, 0.0)]
    ),
    "interleaved rows": price_table(
        [("B", 1, 4.0), ("A", 1, 10.0), ("B", 2, 5.0), ("A", 2, 11.0), ("A", 3, 9.0)]
    ),
    "unsorted levels": shuffled_levels(),
    "code level second": swapped_levels(),
    "integer closes": price_table([("A", 1, 10), ("A", 2, 11), ("B", 1, 4), ("B", 2, 5)], "int64"),
    "timestamp days": price_table(
        [("A", pd.Timestamp("2024-01-02"), 10.0), ("A", pd.Timestamp("2024-01-03"), 11.0)],
        date_name="datetime",
    ),
    "date objects": price_table([("A", D(2024, 1, 2), 10.0), ("A", D(2024, 1, 3), 11.0)]),
    "other columns": price_table([("A", 1, 10.0), ("A", 2, 11.0)]).assign(volume=[1, 2]),
}


@pytest.mark.parametrize("answer", list(PRICE_CASES.values()), ids=list(PRICE_CASES))
def test_price_change_matches_the_grouped_change_of_pandas(price_spy, answer):
    price_spy.answer = answer
    ours = qh.get_price_change_rate(["A", "B"], 20240102, 20240105)
    pd.testing.assert_frame_equal(ours, literal_change(answer))


def test_price_change_dates_ascending_when_the_first_security_starts_later(price_spy):
    price_spy.answer = price_table(
        [("A", 3, 1.0), ("A", 4, 2.0), ("B", 1, 1.0), ("B", 2, 2.0), ("B", 3, 3.0), ("B", 4, 4.0)]
    )
    df = qh.get_price_change_rate(["A", "B"], 20240102, 20240105)
    assert list(df.index) == [2, 3, 4]
    assert df["B"].tolist() == pytest.approx([1.0, 0.5, 1 / 3])
    assert np.isnan(df.loc[2, "A"]) and np.isnan(df.loc[3, "A"]) and df.loc[4, "A"] == 1.0


def test_price_change_suspended_close_counts_as_unchanged(price_spy):
    price_spy.answer = PRICE_CASES["suspended closes carried forward"]
    df = qh.get_price_change_rate(["A", "B"], 20240102, 20240105)
    assert df["A"].tolist() == pytest.approx([0.0, 0.2])
    assert np.isnan(df.loc[2, "B"]) and df.loc[3, "B"] == pytest.approx(0.2)


def test_price_change_duplicate_bars_raise_the_reshape_error(price_spy):
    price_spy.answer = price_table([("A", 1, 10.0), ("A", 2, 11.0), ("A", 2, 12.0)])
    expected = raised(literal_change, price_spy.answer)
    with pytest.raises(ValueError) as info:
        qh.get_price_change_rate(["A", "B"], 20240102, 20240105)
    assert shown(info.value) == shown(expected)


def test_price_change_price_table_without_code_level_raises(price_spy):
    price_spy.answer = pd.DataFrame({"close_price": [1.0, 2.0]})
    with pytest.raises((KeyError, ValueError)):
        qh.get_price_change_rate(["A", "B"], 20240102, 20240105)


DIVIDEND_FORMS = {
    "sample, several codes": None,
    "unsorted days with ties": [
        row("20240606", 0.35),
        row("20230101", 0.2),
        row("20240606", 0.5, period="20240630"),
        row("20220101", 0.1, code="600000.SH"),
        row("20230101", 0.3, code="600000.SH"),
    ],
    "codes out of order": [
        row("20240606", 0.35, code="600000.SH"),
        row("20230101", 0.2, code="000001.SZ"),
        row("20200101", 0.2, code="300750.SZ"),
        row("20210101", 0.0, code="300750.SZ"),
    ],
    "missing days and amounts": [
        row("20240606", 0.35, dates=(None, None, "20240614")),
        row(None, 0.35),
        row("20230101", float("nan")),
        row("20220101", 0.2, code=None),
    ],
    "non-ASCII code": [row("20240606", 0.35, code="中文.SZ"), row("20230101", 0.2)],
    "hyphenated period": [row("20240606", 0.35, period="2023-12-31")],
    "date texts with hyphens": [row("2024-06-06", 0.35)],
}


@pytest.mark.parametrize("expect_df", [False, True])
@pytest.mark.parametrize("rows", list(DIVIDEND_FORMS.values()), ids=list(DIVIDEND_FORMS))
def test_dividend_plain_replies_give_what_the_general_steps_give(monkeypatch, rows, expect_df):
    if rows is not None:
        zlink.set_reply("divident", dividend_reply(rows))
    codes = ["000001.SZ"] if expect_df is False else ["000001.SZ", "600000.SH"]
    ours = qh.get_dividend(codes, expect_df=expect_df)
    # Any other quarter converter takes the general, step-by-step path.
    own = qh.convert_date_to_quarter
    monkeypatch.setattr(qh, "convert_date_to_quarter", lambda s: own(s))
    general = qh.get_dividend(codes, expect_df=expect_df)
    pd.testing.assert_frame_equal(ours, general)


# -- tables the service hands over as views: object columns read at any stride ---------------------
# (a reply set as a ServiceReply is handed over as a deep copy: these hand over the view itself)


@pytest.mark.parametrize("step", [-1, 2, -2])
def test_dividend_of_a_stepped_view_is_that_of_its_copy(step):
    rows = [row(f"20{y}0606", 0.1 * (y % 7)) for y in range(10, 22)]
    rows[3] = row("20130606", 0.35, dates=(None, "20130614", None))
    view = dividend_reply(rows).data.iloc[::step]
    assert view["date_dvd_ann"].to_numpy().strides[0] == 8 * step  # read in place, not copied
    zlink.set_reply("divident", ServiceReply(view.copy(), OK, "success"))
    expected = qh.get_dividend("000001.SZ")
    zlink.set_reply("divident", lambda *args, **kwargs: ServiceReply(view, OK, "success"))
    pd.testing.assert_frame_equal(qh.get_dividend("000001.SZ"), expected)


@pytest.mark.parametrize("step", [-1, 2])
def test_yield_curve_object_column_of_a_stepped_view_is_that_of_its_copy(step):
    days = [20200102 + i for i in range(6)]
    data = curve_reply(
        days, yields={"50Y": [None, 3.25, 1.0, None, 2.0, 2.5], "1Y": [1.5] * 6}
    ).data
    data["yield_50y"] = data["yield_50y"].astype(object)
    view = data.iloc[::step]
    assert view["yield_50y"].to_numpy().strides[0] == 8 * step
    zlink.set_reply("get_yield_curve", ServiceReply(view.copy(), OK, "msg"))
    expected = qh.get_yield_curve(20200101, 20200110, tenor=["1Y", "50Y"])
    zlink.set_reply("get_yield_curve", lambda *args, **kwargs: ServiceReply(view, OK, "msg"))
    pd.testing.assert_frame_equal(
        qh.get_yield_curve(20200101, 20200110, tenor=["1Y", "50Y"]), expected
    )


# -- columns of another length than the table ---------------------------------------------------------
# A reply (or price table) whose column is shorter or longer than its row count, through a subclass's
# own lookup or a label whose hash drops rows during the call: the result is what the documented steps
# give on that table (tests/datac/services/hostile_tables.py holds the tables and the twins). Each case
# runs in a child: a reader that trusts a row count taken elsewhere reads past the column's end.


@pytest.mark.parametrize(
    "function, hostility",
    [
        ("get_yield_curve", "shorter column"),
        ("get_yield_curve", "dropping label"),
        ("get_dividend", "shorter column"),
        ("get_dividend", "dropping label"),
        ("get_price_change_rate", "shorter column"),
        ("get_price_change_rate", "longer column"),
        ("get_price_change_rate", "dropping label"),
    ],
)
def test_column_of_another_length_gives_what_the_steps_give(function, hostility):
    child = run_python(
        f"""
        from tests.datac.services.hostile_tables import check
        check({function!r}, {hostility!r})
        print("ok")
        """,
        timeout=600,
    )
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout == "ok\n"
