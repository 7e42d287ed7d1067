import datetime
import inspect
import warnings

import numpy as np
import pandas as pd
import pytest

import valtrix.nimbra.datac
from tests.datac.contract import decorator_log
from tests.datac.service_calls import calls_of, shared
from tests.datac.services.test_equity_state_contract import BODY, FUNCTIONS, IMPORTED_FIRST, MODULE
from tests.hostile import imports_cleanly, run_hostile
from valtrix import ServiceReply, zlink
from valtrix.nimbra.datac.services import equity_state as es
from valtrix.service_fields import MARGIN_FIELDS, SHARE_FIELDS

OK, FAIL = 0, -1
PUBLIC = [fn.name for fn in FUNCTIONS]


def today_iso():
    return datetime.date.today().isoformat()


def ns(text):
    return pd.Timestamp(text).value


def calendar_reply(*days, code=OK):
    """A trade_calendar reply over the given YYYYMMDD texts, in the given order."""
    data = pd.DataFrame(
        {"trade_days": list(days), "last_trade_days": list(days), "next_trade_days": list(days)},
        dtype=object,
    )
    return ServiceReply(data, code, "msg")


def flag_reply(column, values, code=OK):
    data = pd.DataFrame(
        {"market_code": ["X"] * len(values), column: np.array(values, dtype=np.int64)}
    )
    return ServiceReply(data, code, "msg")


FLAG_FUNCTIONS = [
    pytest.param(es.is_suspended, "get_suspended_days", "trade_date", id="is_suspended"),
    pytest.param(es.is_st_stock, "st_days", "trade_days", id="is_st_stock"),
]


def documented_flags(op, column, market_code, start_date="2020-01-01", end_date=None):
    """is_suspended (op get_suspended_days) and is_st_stock (op st_days) as the documented steps."""
    if end_date is None:
        end_date = datetime.date.today().isoformat()
    dtdata, _dtcode, _dtmsg = zlink.trade_calendar(
        market=["SH"], start_time=start_date, end_time=end_date
    )
    trading_dates = pd.to_datetime(dtdata["trade_days"])
    df = pd.DataFrame(data=False, columns=[market_code], index=trading_dates)
    data, _code, _msg = getattr(zlink, op)([market_code], start_time=start_date, end_time=end_date)
    if data.empty:
        return df
    for value in data[column]:
        df.loc[pd.to_datetime(value, unit="ns").normalize(), market_code] = True
    df.sort_index(inplace=True)
    return df


def no_data_text(op, code, msg):
    return f"{op} answered without data (code {code}, message {msg!r})"


# -- module ------------------------------------------------------------------------------------------


def test_module_tables():
    assert es.MARGIN_FIELDS == MARGIN_FIELDS and type(es.MARGIN_FIELDS) is tuple
    assert es.MARGIN_SUMMARY_MAP == {"SH": "XSHG", "XSHG": "XSHG", "SZ": "XSHE", "XSHE": "XSHE"}
    assert list(es.share_fields.items()) == [
        ("tot_share", "tot_share"),
        ("float_a_share", "a_cir_shares"),
        ("non_circulation_a", "a_non_cir_shares"),
        ("tot_a_share", "tot_a_share"),
        ("preferred_shares", "preferred_shares"),
        ("free_circulation", "free_circulation"),
    ]
    assert list(es.reversed_fields.items()) == [
        ("tot_share", "tot_share"),
        ("a_cir_shares", "float_a_share"),
        ("a_non_cir_shares", "non_circulation_a"),
        ("tot_a_share", "tot_a_share"),
        ("preferred_shares", "preferred_shares"),
        ("free_circulation", "free_circulation"),
    ]
    assert es.SHARE_FIELDS == SHARE_FIELDS
    assert es.MARGIN_TYPE == ("all", "stock", "cash")
    assert list(es.EXCHANGE_TYPE.items()) == [
        ("XSHE", "SZ"),
        ("xshe", "SZ"),
        ("sz", "SZ"),
        ("XSHG", "SH"),
        ("xshg", "SH"),
        ("sh", "SH"),
        ("bj", "BJ"),
    ]
    assert es.EXCHANGE_CONTENT == ["SH", "SZ", "BJ"]
    for name in ("MARGIN_SUMMARY_MAP", "share_fields", "reversed_fields", "EXCHANGE_TYPE"):
        assert type(getattr(es, name)) is dict
    for name in ("SHARE_FIELDS", "MARGIN_TYPE"):
        assert type(getattr(es, name)) is tuple
    assert type(es.EXCHANGE_CONTENT) is list


@pytest.mark.parametrize(
    "name, signature, has_converter",
    [(fn.name, fn.signature, fn.converter is not None) for fn in FUNCTIONS],
)
def test_functions_published_with_their_signatures(name, signature, has_converter):
    f = getattr(es, name)
    assert str(inspect.signature(f)) == signature
    assert f.__name__ == name and f.__module__ == MODULE
    assert getattr(valtrix.nimbra.datac, name) is f  # published by export_as_api
    assert hasattr(f, "http_converter") is has_converter
    if has_converter:
        assert f.http_converter.keywords == {"name": "market_code"}


def test_no_function_takes_country():
    with pytest.raises(TypeError, match="unexpected keyword argument 'country'"):
        es.is_suspended("A", country="cn")


def test_module_globals():
    import warnings as warnings_module

    import pandas

    assert es.pd is pandas and es.warnings is warnings_module and es.datetime is datetime
    assert es.zlink is zlink
    from valtrix.nimbra.datac.services import calendar

    assert es.get_previous_trading_date is calendar.get_previous_trading_date
    for name in BODY[BODY.index("ApiRspCode") : BODY.index("to_datetime") + 1]:
        assert hasattr(es, name), name


def test_module_body_order():
    assert [k for k in vars(es) if not k.startswith("__")] == BODY


def test_converter_attached_inside_export_as_api():
    # Each function: the converter is made, the function gets it, then export_as_api publishes it.
    expected = []
    for name in PUBLIC:
        if name in (
            "is_suspended",
            "get_suspend_days",
            "concept",
            "get_securities_margin",
            "get_margin_stocks",
        ):
            expected += [
                "make converter market_code",
                f"apply converter {name}",
                f"export {name} with",
            ]
        else:
            expected.append(f"export {name}")
    assert decorator_log(MODULE, IMPORTED_FIRST) == expected


def test_imports_cleanly():
    proc = imports_cleanly(MODULE)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize(
    "missing",
    ["valtrix.nimbra.datac.services.calendar", "valtrix.nimbra.datac.payload_conv", "pandas"],
)
def test_import_fails_without_a_dependency(missing):
    proc = imports_cleanly(MODULE, missing=missing)
    assert proc.returncode != 0
    assert "ModuleNotFoundError" in proc.stderr or "ImportError" in proc.stderr


def test_hostile_inputs():
    run_hostile(MODULE, PUBLIC)


# -- is_suspended / is_st_stock -----------------------------------------------------------------------


@pytest.mark.parametrize("func, op, column", FLAG_FUNCTIONS)
def test_flag_defaults_ask_both_services(func, op, column):
    func("600000.SH")
    assert calls_of("trade_calendar") == [
        ((), {"market": ["SH"], "start_time": "2020-01-01", "end_time": today_iso()})
    ]
    assert calls_of(op) == [
        ((["600000.SH"],), {"start_time": "2020-01-01", "end_time": today_iso()})
    ]


@pytest.mark.parametrize("func, op, column", FLAG_FUNCTIONS)
def test_flag_dates_sent_as_received(func, op, column):
    day = datetime.date(2024, 1, 2)
    zlink.set_reply("trade_calendar", calendar_reply("20240102"))
    zlink.set_reply(op, flag_reply(column, []))
    func("A", day, "")
    assert calls_of("trade_calendar")[0][1] == {"market": ["SH"], "start_time": day, "end_time": ""}
    assert calls_of(op)[0][1] == {"start_time": day, "end_time": ""}


@pytest.mark.parametrize("func, op, column", FLAG_FUNCTIONS)
def test_no_flagged_days_keeps_calendar_order(func, op, column):
    zlink.set_reply("trade_calendar", calendar_reply("20240105", "20240102", "20240103"))
    zlink.set_reply(op, flag_reply(column, []))
    df = func("000001.SZ", "2024-01-01", "2024-01-10")
    assert list(df.index) == [
        pd.Timestamp("2024-01-05"),
        pd.Timestamp("2024-01-02"),
        pd.Timestamp("2024-01-03"),
    ]
    assert df.index.name == "trade_days"
    assert list(df.columns) == ["000001.SZ"]
    assert df["000001.SZ"].dtype == bool and not df["000001.SZ"].any()


@pytest.mark.parametrize("func, op, column", FLAG_FUNCTIONS)
def test_flagged_days_at_any_time_land_on_their_day(func, op, column):
    zlink.set_reply(
        "trade_calendar", calendar_reply("20240105", "20240102", "20240103", "20240104")
    )
    values = [ns("2024-01-03 23:59:59.999999999"), ns("2024-01-05 09:30"), ns("2024-01-03")]
    zlink.set_reply(op, flag_reply(column, values))
    df = func("000001.SZ", "2024-01-01", "2024-01-10")
    expected = pd.DataFrame(
        {"000001.SZ": [False, True, False, True]},
        index=pd.DatetimeIndex(
            ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"], name="trade_days"
        ),
    )
    pd.testing.assert_frame_equal(df, expected)


@pytest.mark.parametrize("func, op, column", FLAG_FUNCTIONS)
def test_flagged_day_outside_calendar_is_added_and_sorted(func, op, column):
    zlink.set_reply("trade_calendar", calendar_reply("20240102", "20240104"))
    zlink.set_reply(
        op, flag_reply(column, [ns("2024-01-06 10:00"), ns("2024-01-01"), ns("2024-01-04")])
    )
    df = func("A", "2024-01-01", "2024-01-10")
    expected = pd.DataFrame(
        {"A": [True, False, True, True]},
        index=pd.DatetimeIndex(
            ["2024-01-01", "2024-01-02", "2024-01-04", "2024-01-06"], name="trade_days"
        ),
    )
    pd.testing.assert_frame_equal(df, expected)


@pytest.mark.parametrize("func, op, column", FLAG_FUNCTIONS)
def test_flags_on_empty_calendar(func, op, column):
    zlink.set_reply("trade_calendar", calendar_reply())
    zlink.set_reply(op, flag_reply(column, [ns("2024-01-06")]))
    df = func("A", "2024-01-06", "2024-01-06")
    assert list(df.index) == [pd.Timestamp("2024-01-06")] and df["A"].tolist() == [True]


@pytest.mark.parametrize("func, op, column", FLAG_FUNCTIONS)
def test_flags_match_per_row_reference_on_sample_data(func, op, column):
    code = "000002.SZ"  # suspended with a time of day; ST for a week
    df = func(code, "2024-01-01", "2024-12-31")
    cal = zlink.trade_calendar(market=["SH"], start_time="2024-01-01", end_time="2024-12-31").data
    flagged = getattr(zlink, op)([code], start_time="2024-01-01", end_time="2024-12-31").data
    ref = pd.DataFrame(data=False, columns=[code], index=pd.to_datetime(cal["trade_days"]))
    for value in flagged[column]:
        ref.loc[pd.to_datetime(value, unit="ns").normalize(), code] = True
    ref.sort_index(inplace=True)
    pd.testing.assert_frame_equal(df, ref)
    assert 2 <= df[code].sum() <= 5


@pytest.mark.parametrize("func, op, column", FLAG_FUNCTIONS)
def test_flags_other_value_forms_go_through_pandas(func, op, column):
    zlink.set_reply("trade_calendar", calendar_reply("20240102", "20240103"))
    data = pd.DataFrame({column: [float(ns("2024-01-03 12:00"))]})
    zlink.set_reply(op, ServiceReply(data, OK, ""))
    df = func("A", "2024-01-01", "2024-01-10")
    assert list(df.columns) == ["A"]
    assert df["A"].tolist() == [False, True]


@pytest.mark.parametrize(
    "market_code, kind",
    [(["A", "B"] * 50, "list"), (("A",), "tuple"), (7, "int"), (None, "NoneType")],
)
@pytest.mark.parametrize("func, op, column", FLAG_FUNCTIONS)
def test_flags_take_one_code(func, op, column, market_code, kind):
    # A list that repeats codes used to cost time with the square of its length.
    zlink.set_reply("trade_calendar", calendar_reply("20240102", "20240103"))
    zlink.set_reply(op, flag_reply(column, [ns("2024-01-03")] * 20))
    name = func.__name__
    with pytest.raises(
        TypeError, match=rf"^{name}\(\) takes one security code as text, not {kind}$"
    ):
        func(market_code, "2024-01-01", "2024-01-10")
    assert zlink.calls == []


@pytest.mark.parametrize("func, op, column", FLAG_FUNCTIONS)
def test_flags_through_pandas_stay_bool_when_a_day_is_added(func, op, column):
    zlink.set_reply("trade_calendar", calendar_reply("20240103", "20240102"))
    data = pd.DataFrame({column: [float(ns("2024-01-06 12:00")), float(ns("2024-01-02"))]})
    zlink.set_reply(op, ServiceReply(data, OK, ""))
    df = func("A", "2024-01-01", "2024-01-10")
    expected = pd.DataFrame(
        {"A": [True, False, True]},
        index=pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-06"], name="trade_days"),
    )
    pd.testing.assert_frame_equal(df, expected)


@pytest.mark.parametrize("func, op, column", FLAG_FUNCTIONS)
def test_failed_flag_reply_with_a_table_is_none(func, op, column):
    zlink.set_reply(op, ServiceReply(pd.DataFrame({column: []}), FAIL, "denied"))
    assert func("000002.SZ", "2024-01-01", "2024-12-31") is None


@pytest.mark.parametrize("func, op, column", FLAG_FUNCTIONS)
def test_failed_calendar_reply_is_none_without_flag_request(func, op, column):
    zlink.set_reply("trade_calendar", ServiceReply(pd.DataFrame({"trade_days": []}), FAIL, "down"))
    assert func("000002.SZ") is None
    assert calls_of(op) == []


@pytest.mark.parametrize(
    "calendar, code, msg",
    [
        pytest.param(True, FAIL, "invalid start_time: 'x'", id="calendar-failed"),
        pytest.param(True, OK, "", id="calendar-succeeded"),
        pytest.param(False, FAIL, "拒绝", id="flags-failed"),
        pytest.param(False, OK, "success", id="flags-succeeded"),
    ],
)
@pytest.mark.parametrize("func, op, column", FLAG_FUNCTIONS)
def test_reply_without_a_table_fails_as_the_documented_steps(func, op, column, calendar, code, msg):
    # Whatever its code, a reply without a table is no answer (it once read as None): the error of
    # the documented steps (TypeError on the calendar's column, AttributeError on the flags'
    # `empty`), saying what the service answered. The flags are not asked after such a calendar.
    answered = "trade_calendar" if calendar else op
    zlink.set_reply(answered, ServiceReply(None, code, msg))
    with pytest.raises(Exception) as twin:
        documented_flags(op, column, "000002.SZ", "2024-01-01", "2024-12-31")
    twin_calls = list(zlink.calls)
    zlink.calls.clear()
    with pytest.raises(Exception) as ours:
        func("000002.SZ", "2024-01-01", "2024-12-31")
    assert type(ours.value) is type(twin.value) is (TypeError if calendar else AttributeError)
    assert str(ours.value) == no_data_text(answered, code, msg)
    assert zlink.calls == twin_calls


@pytest.mark.parametrize(
    "start, end",
    [("2024/03/01", "2024-03-29"), ("2024-03-01", "2024/03/29"), ("2024-03-01", "yesterday")],
)
@pytest.mark.parametrize("func, op, column", FLAG_FUNCTIONS)
def test_date_the_service_refuses_is_no_answer(func, op, column, start, end):
    refused = zlink.trade_calendar(market=["SH"], start_time=start, end_time=end)
    assert refused.data is None and refused.code == FAIL
    with pytest.raises(TypeError):
        documented_flags(op, column, "000002.SZ", start, end)
    zlink.calls.clear()
    with pytest.raises(TypeError) as ours:
        func("000002.SZ", start, end)
    assert str(ours.value) == no_data_text("trade_calendar", FAIL, refused.msg)
    assert calls_of(op) == []


@pytest.mark.parametrize("func, op, column", FLAG_FUNCTIONS)
def test_flag_replies_are_not_changed(func, op, column):
    cal = calendar_reply("20240103", "20240102")
    flags = flag_reply(column, [ns("2024-01-04 08:00")])
    cal_before, flags_before = cal.data.copy(), flags.data.copy()
    zlink.set_reply("trade_calendar", shared(cal))
    zlink.set_reply(op, shared(flags))
    func("A", "2024-01-01", "2024-01-10")
    pd.testing.assert_frame_equal(cal.data, cal_before)
    pd.testing.assert_frame_equal(flags.data, flags_before)


def test_is_suspended_csv_text():
    zlink.set_reply("trade_calendar", calendar_reply("20240102", "20240103"))
    zlink.set_reply("get_suspended_days", flag_reply("trade_date", [ns("2024-01-03")]))
    df = es.is_suspended("A", "2024-01-02", "2024-01-03")
    expected = pd.DataFrame(
        {"A": [False, True]},
        index=pd.DatetimeIndex(["2024-01-02", "2024-01-03"], name="trade_days"),
    )
    pd.testing.assert_frame_equal(df, expected)
    printed = str(df)  # the table as pandas prints it: several lines
    assert printed.count("\n") >= 2
    # A multi-line element is one CSV field, quoted.
    assert es.is_suspended.http_converter(df) == 'market_code\n"' + printed + '"'


# -- _is_st_stock -------------------------------------------------------------------------------------


def test_is_st_stock_on_one_day():
    assert es._is_st_stock("000002.SZ", "2024-06-04") is np.True_
    assert es._is_st_stock("000002.SZ", "2024-06-10") is np.False_
    assert es._is_st_stock("000002.SZ", "2024-06-08") is False  # a Saturday: empty table
    assert calls_of("st_days")[-1] == (
        (["000002.SZ"],),
        {"start_time": "2024-06-08", "end_time": "2024-06-08"},
    )


def test_is_st_stock_on_failure_with_a_table_is_false():
    zlink.set_reply("st_days", ServiceReply(pd.DataFrame({"trade_days": []}), FAIL, "denied"))
    assert es._is_st_stock("000002.SZ", "2024-06-04") is False


@pytest.mark.parametrize(
    "answered, date, error",
    [
        ("st_days", "2024-06-04", AttributeError),
        ("trade_calendar", "2024-06-04", TypeError),
        (None, "2024/06/04", TypeError),  # a date the offline service refuses
    ],
)
def test_is_st_stock_on_reply_without_a_table_fails(answered, date, error):
    if answered:
        zlink.set_reply(answered, ServiceReply(None, FAIL, "denied"))
    with pytest.raises(Exception) as direct:
        es.is_st_stock("000002.SZ", date, date)
    with pytest.raises(Exception) as ours:
        es._is_st_stock("000002.SZ", date)
    assert type(ours.value) is type(direct.value) is error
    assert str(ours.value) == str(direct.value)
    assert ("denied" if answered else date) in str(ours.value)


def test_is_st_stock_on_uses_published_function(monkeypatch):
    seen = []

    def fake(order_book_id, start_date=None, end_date=None, market="cn"):
        seen.append((order_book_id, start_date, end_date, market))
        return pd.DataFrame({order_book_id: [True, False]})

    monkeypatch.setattr(es, "is_st_stock", fake)
    assert es._is_st_stock("A", market="hk") is np.True_
    assert seen == [("A", None, None, "hk")]


@pytest.mark.parametrize(
    "order_book_id, kind",
    [(["000002.SZ"] * 600, "list"), (("000002.SZ",), "tuple"), (None, "NoneType")],
)
def test_is_st_stock_on_takes_one_code(order_book_id, kind):
    # A list of repeated codes used to select its columns once per code: quadratic memory.
    with pytest.raises(TypeError, match=f"takes one security code as text, not {kind}"):
        es._is_st_stock(order_book_id, "2024-06-04")
    assert zlink.calls == []


def test_is_st_stock_on_without_date_sends_none_start():
    es._is_st_stock("000002.SZ")
    assert calls_of("trade_calendar")[0][1] == {
        "market": ["SH"],
        "start_time": None,
        "end_time": today_iso(),
    }


# -- get_suspend_days ---------------------------------------------------------------------------------


def test_suspend_days_grouping():
    data = pd.DataFrame(
        {"market_code": ["B.SZ", "A.SH", "B.SZ", "A.SH"], "trade_date": [30, 20, 10, 40]}
    )
    zlink.set_reply("get_suspended_days", ServiceReply(data, OK, ""))
    result = es.get_suspend_days(["B.SZ", "A.SH"], "2020-01-01", 20201231)
    assert list(result.items()) == [("A.SH", [20, 40]), ("B.SZ", [30, 10])]
    assert calls_of("get_suspended_days") == [((["B.SZ", "A.SH"], "2020-01-01", 20201231), {})]


def test_suspend_days_from_sample_data():
    result = es.get_suspend_days(["600000.SH", "430047.BJ"], "2005-01-01", "2030-12-31")
    assert list(result) == ["430047.BJ", "600000.SH"]
    assert result["600000.SH"] == [ns("2020-06-01"), ns("2023-11-15")]


@pytest.mark.parametrize(
    "reply",
    [
        ServiceReply(pd.DataFrame({"market_code": ["A"], "trade_date": [1]}), FAIL, "x"),
        ServiceReply(None, FAIL, "x"),
        ServiceReply(pd.DataFrame({"market_code": [], "trade_date": []}), OK, ""),
    ],
)
def test_suspend_days_failure_or_empty_is_none(reply):
    zlink.set_reply("get_suspended_days", reply)
    assert es.get_suspend_days("A", "2020-01-01", "2020-12-31") is None


def test_suspend_days_success_without_table():
    zlink.set_reply("get_suspended_days", ServiceReply(None, OK, ""))
    with pytest.raises(AttributeError):
        es.get_suspend_days("A", "2020-01-01", "2020-12-31")


def test_suspend_days_csv_text():
    result = {"A": [1, 2]}
    assert (
        es.get_suspend_days.http_converter(result) == "market_code\n\"{'A': [1, 2]}\""
    )  # quoted: it holds a comma


# -- get_industry / concept ---------------------------------------------------------------------------


def test_industry_defaults():
    s = es.get_industry("银行")
    assert calls_of("get_industry") == [(("银行", 12, today_iso()), {})]
    assert s.name == "market_code" and s.tolist() == ["000001.SZ", "600000.SH"]


@pytest.mark.parametrize(
    "date, sent",
    [
        (datetime.date(2024, 1, 2), datetime.date(2024, 1, 2)),
        (datetime.datetime(2024, 1, 2, 15, 30), "2024-01-02"),
        (pd.Timestamp("2024-01-02 10:00"), "2024-01-02"),
        ("20240102", "20240102"),
        (20240102, 20240102),
    ],
)
def test_industry_date_handling(date, sent):
    es.get_industry("银行", 3, date)
    ((args, kwargs),) = calls_of("get_industry")
    assert args == ("银行", 3, sent) and type(args[2]) is type(sent) and kwargs == {}


@pytest.mark.parametrize(
    "concepts, kwargs, sent",
    [
        (("新能源", "大湾区"), {}, (("新能源", "大湾区"), today_iso())),
        ((), {}, ((), today_iso())),
        (
            ("新能源",),
            {"date": datetime.date(2024, 1, 2), "market": "hk"},
            (("新能源",), "2024-01-02"),
        ),
        (("新能源",), {"date": datetime.datetime(2024, 1, 2, 9)}, (("新能源",), "2024-01-02")),
        (("新能源",), {"date": "20240102"}, (("新能源",), "20240102")),
        (
            ("新能源", datetime.date(2024, 1, 2)),
            {},
            (("新能源", datetime.date(2024, 1, 2)), today_iso()),
        ),
    ],
)
def test_concept_request(concepts, kwargs, sent):
    zlink.set_reply("get_concept", ServiceReply(pd.DataFrame({"market_code": []}), OK, ""))
    es.concept(*concepts, **kwargs)
    assert calls_of("get_concept") == [(sent, {})]


def test_concept_members():
    s = es.concept("金融科技")
    assert s.name == "market_code" and s.tolist() == ["000001.SZ", "600000.SH", "601318.SH"]


MEMBER_FUNCTIONS = [
    pytest.param(lambda: es.get_industry("x"), "get_industry", id="get_industry"),
    pytest.param(lambda: es.concept("x"), "get_concept", id="concept"),
]


@pytest.mark.parametrize("call, op", MEMBER_FUNCTIONS)
def test_members_single_column_relabelled(call, op):
    reply = ServiceReply(pd.DataFrame({"whatever": ["A.SZ", "B.SH"]}), OK, "")
    zlink.set_reply(op, shared(reply))
    s = call()
    assert isinstance(s, pd.Series) and s.name == "market_code" and s.tolist() == ["A.SZ", "B.SH"]
    assert list(reply.data.columns) == ["whatever"]  # the reply keeps its label


@pytest.mark.parametrize("call, op", MEMBER_FUNCTIONS)
def test_members_market_code_column(call, op):
    zlink.set_reply(
        op, ServiceReply(pd.DataFrame({"name": ["a", "b"], "market_code": ["A", "B"]}), OK, "")
    )
    s = call()
    assert s.name == "market_code" and s.tolist() == ["A", "B"]
    zlink.set_reply(op, ServiceReply(pd.DataFrame({"name": ["a"], "code": ["A"]}), OK, ""))
    with pytest.raises(KeyError):
        call()


@pytest.mark.parametrize("call, op", MEMBER_FUNCTIONS)
@pytest.mark.parametrize(
    "reply",
    [
        ServiceReply(pd.DataFrame({"market_code": ["A"]}), FAIL, "x"),
        ServiceReply(None, FAIL, "x"),
        ServiceReply(pd.DataFrame({"market_code": []}), OK, ""),
        ServiceReply(None, OK, ""),
    ],
)
def test_members_failure_empty_or_no_table_is_none(call, op, reply):
    zlink.set_reply(op, reply)
    assert call() is None


def test_concept_csv_text():
    s = es.concept("新能源")
    assert es.concept.http_converter(s) == "market_code\n" + '"' + str(s) + '"'


def test_industry_requires_industry():
    with pytest.raises(
        TypeError, match=r"get_industry\(\) missing 1 required positional argument: 'industry'"
    ):
        es.get_industry()


# -- get_securities_margin ----------------------------------------------------------------------------


def margin_table(codes, days, fields=MARGIN_FIELDS):
    rows = [(c, pd.Timestamp(d)) for d in days for c in codes]
    data = {"market_code": [r[0] for r in rows], "trade_date": [r[1] for r in rows]}
    for k, f in enumerate(fields):
        data[f] = [float(k * 1000 + i) for i in range(len(rows))]
    return pd.DataFrame(data)


def test_margin_defaults(capsys):
    df = es.get_securities_margin("600000.SH", "2024-01-02", "2024-01-05")
    assert calls_of("margin_detail") == [
        ((), {"market_code": ["600000.SH"], "start_time": "2024-01-02", "end_time": "2024-01-05"})
    ]
    assert list(df.columns) == list(MARGIN_FIELDS)
    assert df.index.names == ["market_code", "trade_date"]
    assert len(df) == 4
    assert capsys.readouterr().out == str(df) + "\n"


def test_margin_sorted_and_reindexed():
    data = margin_table(
        ["B", "A"], ["2024-01-03", "2024-01-02"], fields=("margin_trade_balance", "extra")
    )
    zlink.set_reply("margin_detail", ServiceReply(data, OK, ""))
    df = es.get_securities_margin(
        ("B", "A"), "2024-01-01", "2024-01-05", ["margin_trade_balance", "borrow_money_balance"]
    )
    assert calls_of("margin_detail")[0][1]["market_code"] == ("B", "A")
    assert list(df.columns) == ["borrow_money_balance", "margin_trade_balance"]
    assert df["borrow_money_balance"].isna().all()
    assert list(df.index) == [
        ("A", pd.Timestamp("2024-01-02")),
        ("A", pd.Timestamp("2024-01-03")),
        ("B", pd.Timestamp("2024-01-02")),
        ("B", pd.Timestamp("2024-01-03")),
    ]
    # A at 01-02 was row 3 of the reply (values 3.0 in the first reply field).
    assert df["margin_trade_balance"].tolist() == [3.0, 1.0, 2.0, 0.0]


def test_margin_single_field_text():
    df = es.get_securities_margin("600000.SH", "2024-01-02", "2024-01-03", "sec_lending_balance")
    assert list(df.columns) == ["sec_lending_balance"]


@pytest.mark.parametrize("fields", ["price", ["borrow_money_balance", "price"], [1], 5])
def test_margin_refuses_fields_before_request(fields):
    with pytest.raises((ValueError, TypeError)):
        es.get_securities_margin("600000.SH", "2024-01-02", "2024-01-03", fields)
    assert zlink.calls == []


@pytest.mark.parametrize(
    "func, message",
    [
        # margin detail checks its fields before its dates, share capital its dates first
        (es.get_securities_margin, r"^fields: invalid value 'price'"),
        (es.get_shares, r"^expect a date, got 'not a date'$"),
    ],
)
def test_fields_and_dates_checked_in_order(func, message):
    with pytest.raises(ValueError, match=message):
        func("600000.SH", "not a date", None, "price")
    assert zlink.calls == []


def test_margin_refuses_bad_dates_before_request():
    with pytest.raises(ValueError):
        es.get_securities_margin("600000.SH", "not a date")
    assert zlink.calls == []


def test_margin_end_after_today_becomes_previous_trading_day():
    zlink.set_reply("trade_calendar", calendar_reply("20240105"))  # last_trade_days at position 0
    future = datetime.date.today() + datetime.timedelta(days=30)
    es.get_securities_margin("600000.SH", "2024-01-02", future)
    assert calls_of("trade_calendar")[0][1]["start_time"] == today_iso()
    assert calls_of("margin_detail")[0][1]["end_time"] == "2024-01-05"


def test_margin_end_today_stays():
    es.get_securities_margin("600000.SH", "2024-01-02", datetime.date.today())
    assert calls_of("trade_calendar") == []
    assert calls_of("margin_detail")[0][1]["end_time"] == today_iso()


def test_margin_expect_df_false_shapes(capsys):
    days = ["2024-01-02", "2024-01-03"]
    zlink.set_reply("margin_detail", ServiceReply(margin_table(["A"], days), OK, ""))
    s = es.get_securities_margin("A", days[0], days[1], "sec_lending_balance", expect_df=False)
    assert isinstance(s, pd.Series) and s.name == "sec_lending_balance"
    assert s.index.name == "trade_date" and list(s.index) == [pd.Timestamp(d) for d in days]
    df = es.get_securities_margin(
        "A", days[0], days[1], ["sec_lending_balance", "borrow_money_balance"], False
    )
    assert (
        list(df.columns) == ["borrow_money_balance", "sec_lending_balance"]
        and df.index.name == "trade_date"
    )

    zlink.set_reply("margin_detail", ServiceReply(margin_table(["B", "A"], days), OK, ""))
    wide = es.get_securities_margin(["B", "A"], days[0], days[1], "borrow_money_balance", False)
    assert list(wide.columns) == ["A", "B"] and list(wide.index) == [pd.Timestamp(d) for d in days]
    assert wide.index.name is None and wide.columns.name is None
    assert wide.loc[pd.Timestamp(days[1]), "A"] == 3.0
    zlink.calls.clear()
    with pytest.raises(ValueError, match="Panel"):
        es.get_securities_margin(["B", "A"], days[0], days[1], None, False)
    assert len(calls_of("margin_detail")) == 1  # refused after the request
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("data", [None, pd.DataFrame({"market_code": [], "trade_date": []})])
def test_margin_no_data_is_none(data, capsys):
    zlink.set_reply("margin_detail", ServiceReply(data, OK, ""))
    assert es.get_securities_margin("A", "2024-01-02", "2024-01-03") is None
    assert capsys.readouterr().out == ""


def test_margin_reply_not_changed():
    reply = ServiceReply(margin_table(["B", "A"], ["2024-01-03", "2024-01-02"]), OK, "")
    before = reply.data.copy()
    zlink.set_reply("margin_detail", shared(reply))
    es.get_securities_margin(["B", "A"], "2024-01-01", "2024-01-05")
    es.get_securities_margin(["B", "A"], "2024-01-01", "2024-01-05", "borrow_money_balance", False)
    pd.testing.assert_frame_equal(reply.data, before)


# -- get_shares ---------------------------------------------------------------------------------------


def share_table(rows, columns=SHARE_FIELDS, dtype=float):
    data = {"market_code": [r[0] for r in rows], "trade_date": [pd.Timestamp(r[1]) for r in rows]}
    for k, col in enumerate(columns):
        data[col] = np.array([k * 100 + i for i in range(len(rows))], dtype=dtype)
    return pd.DataFrame(data)


def test_shares_defaults(monkeypatch):
    # The open range ends today; pin today inside the sample data's span.
    from valtrix.nimbra.datac import validators

    monkeypatch.setattr(validators, "_today", lambda: datetime.date(2024, 6, 17))
    df = es.get_shares("600000.SH")
    end = datetime.date(2024, 6, 17)
    start = end - datetime.timedelta(days=15)
    assert calls_of("get_share_daily") == [
        (
            (),
            {
                "market_code": ["600000.SH"],
                "start_time": start.isoformat(),
                "end_time": end.isoformat(),
            },
        )
    ]
    assert df.index.names == ["market_code", "trade_date"]
    assert list(df.columns) == list(SHARE_FIELDS)


def test_shares_text_dates_and_one_field_keeps_all_columns():
    df = es.get_shares("600000.SH", "20240102", "2024-01-05", "tot_share")
    assert calls_of("get_share_daily")[0][1] == {
        "market_code": ["600000.SH"],
        "start_time": "2024-01-02",
        "end_time": "2024-01-05",
    }
    assert list(df.columns) == list(SHARE_FIELDS)
    assert list(df.index.get_level_values("trade_date")) == [
        pd.Timestamp(d) for d in ("2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05")
    ]


def test_shares_sorted_by_code_then_day():
    rows = [("B", "2024-01-03"), ("A", "2024-01-03"), ("B", "2024-01-02"), ("A", "2024-01-02")]
    zlink.set_reply("get_share_daily", ServiceReply(share_table(rows), OK, ""))
    df = es.get_shares(["B", "A"], "2024-01-01", "2024-01-05")
    assert list(df.index) == [
        ("A", pd.Timestamp("2024-01-02")),
        ("A", pd.Timestamp("2024-01-03")),
        ("B", pd.Timestamp("2024-01-02")),
        ("B", pd.Timestamp("2024-01-03")),
    ]
    assert df["tot_share"].tolist() == [3.0, 1.0, 2.0, 0.0]


def test_shares_missing_code_row_at_last_day():
    rows = [("A", "2024-01-02"), ("A", "2024-01-03")]
    zlink.set_reply("get_share_daily", ServiceReply(share_table(rows, dtype=np.int64), OK, ""))
    df = es.get_shares(["A", "Z"], "2024-01-01", "2024-01-05")
    # The empty row of Z joins the table (integer columns become float to hold its missing values);
    # with pandas 2, stacking drops a row that holds nothing but missing values.
    assert df.dtypes.tolist() == [np.float64] * 4
    assert list(df.index) == [("A", pd.Timestamp("2024-01-02")), ("A", pd.Timestamp("2024-01-03"))]
    assert "Z" in df.index.levels[0]
    zlink.set_reply("get_share_daily", ServiceReply(share_table(rows, dtype=np.int64), OK, ""))
    assert es.get_shares(["A"], "2024-01-01", "2024-01-05").dtypes.tolist() == [np.int64] * 4


def test_shares_expect_df_false_shapes():
    rows = [("A", "2024-01-02"), ("B", "2024-01-02"), ("A", "2024-01-03"), ("B", "2024-01-03")]
    zlink.set_reply("get_share_daily", ServiceReply(share_table(rows[::2]), OK, ""))
    s = es.get_shares("A", "2024-01-02", "2024-01-03", "tot_a_share", expect_df=False)
    assert s.tolist() == [300.0, 301.0] and list(s.index) == [
        pd.Timestamp("2024-01-02"),
        pd.Timestamp("2024-01-03"),
    ]
    df = es.get_shares("A", "2024-01-02", "2024-01-03", [], expect_df=False)  # no fields: all four
    assert isinstance(df, pd.DataFrame) and df.index.name == "trade_date"
    assert list(df.columns) == list(SHARE_FIELDS)

    zlink.set_reply("get_share_daily", ServiceReply(share_table(rows), OK, ""))
    wide = es.get_shares(("B", "A"), "2024-01-02", "2024-01-03", ["float_a_share"], expect_df=False)
    assert (
        list(wide.columns) == ["A", "B"] and wide.index.name is None and wide.columns.name is None
    )
    assert wide.loc[pd.Timestamp("2024-01-03"), "B"] == 103.0
    zlink.calls.clear()
    with pytest.raises(ValueError, match="Panel"):
        es.get_shares(["A", "B"], "2024-01-02", "2024-01-03", expect_df=False)
    assert len(calls_of("get_share_daily")) == 1


class FakePanel:
    def __init__(self, log):
        self.log = log

    def minor_xs(self, code):
        self.log.append(("minor_xs", code))
        return self

    def __getitem__(self, field):
        self.log.append(("item", field))
        return self


@pytest.mark.parametrize(
    "codes, fields, expected_log, warned",
    [
        (["A"], ["tot_share"], [("minor_xs", "A"), ("item", "tot_share")], False),
        (["A"], None, [("minor_xs", "A")], False),
        (["A", "B"], ["tot_share"], [("item", "tot_share")], False),
        (["A", "B"], None, [], True),
    ],
)
def test_shares_panel_branch(monkeypatch, codes, fields, expected_log, warned):
    log = []
    monkeypatch.setattr(es, "is_panel_removed", False)
    monkeypatch.setattr(pd.DataFrame, "to_panel", lambda self: FakePanel(log), raising=False)
    rows = [("A", "2024-01-02"), ("B", "2024-01-02")]
    zlink.set_reply("get_share_daily", ServiceReply(share_table(rows), OK, ""))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = es.get_shares(codes, "2024-01-02", "2024-01-02", fields, expect_df=False)
    assert isinstance(result, FakePanel) and log == expected_log
    texts = [str(w.message) for w in caught if w.category is UserWarning]
    panel_text = (
        "Panel is removed after pandas version 0.25.0. "
        "the default value of 'expect_df' will change to True in the future."
    )
    assert texts == ([panel_text] if warned else [])
    # expect_df true never builds a panel
    log.clear()
    assert (
        isinstance(es.get_shares(codes, "2024-01-02", "2024-01-02", fields), pd.DataFrame)
        and log == []
    )


@pytest.mark.parametrize("fields", ["price", ["tot_share", "x"], [3]])
def test_shares_refuses_fields_before_request(fields):
    with pytest.raises((ValueError, TypeError)):
        es.get_shares("A", "2024-01-02", "2024-01-03", fields)
    assert zlink.calls == []


@pytest.mark.parametrize("data", [None, pd.DataFrame({"market_code": [], "trade_date": []})])
def test_shares_no_data_is_none(data):
    zlink.set_reply("get_share_daily", ServiceReply(data, OK, ""))
    assert es.get_shares("A", "2024-01-02", "2024-01-03") is None


def test_shares_reply_not_changed():
    rows = [("B", "2024-01-03"), ("A", "2024-01-02")]
    reply = ServiceReply(share_table(rows), OK, "")
    before = reply.data.copy()
    zlink.set_reply("get_share_daily", shared(reply))
    es.get_shares(["A", "B", "C"], "2024-01-01", "2024-01-05")
    es.get_shares(["A"], "2024-01-01", "2024-01-05", "tot_share", False)
    pd.testing.assert_frame_equal(reply.data, before)


# -- get_stock_connect --------------------------------------------------------------------------------


def test_stock_connect_request_and_result():
    table = pd.DataFrame({"market_code": ["A"], "shares_holding": [1.0]})
    reply = ServiceReply(table, OK, "")
    zlink.set_reply("get_stock_connect", shared(reply))
    result = es.get_stock_connect(
        ["A", "B"],
        datetime.date(2024, 1, 2),
        pd.Timestamp("2024-01-05 10:00"),
        fields="x",
        expect_df=False,
    )
    assert result is table
    assert calls_of("get_stock_connect") == [
        (([["A", "B"]],), {"start_time": "2024-01-02", "end_time": "2024-01-05"})
    ]


def test_stock_connect_sample_data():
    df = es.get_stock_connect("600000.SH", datetime.date(2024, 1, 2), datetime.date(2024, 1, 3))
    assert df["shares_holding"].tolist() == [630000000.0, 636000000.0]


@pytest.mark.parametrize("data", [None, pd.DataFrame({"market_code": []})])
def test_stock_connect_no_data_is_none(data):
    zlink.set_reply("get_stock_connect", ServiceReply(data, FAIL, "x"))
    assert es.get_stock_connect("A", datetime.date(2024, 1, 2), datetime.date(2024, 1, 3)) is None


@pytest.mark.parametrize("start, end", [(None, None), ("2024-01-02", datetime.date(2024, 1, 3))])
def test_stock_connect_needs_date_objects(start, end):
    with pytest.raises(AttributeError):
        es.get_stock_connect("A", start, end)
    assert zlink.calls == []


# -- get_margin_stocks --------------------------------------------------------------------------------


def test_margin_stocks_defaults(capsys):
    zlink.set_reply("trade_calendar", calendar_reply("20240105"))
    result = es.get_margin_stocks()
    assert calls_of("trade_calendar")[0][1] == {
        "market": ["SZ"],
        "start_time": today_iso(),
        "end_time": today_iso(),
    }
    ((args, kwargs),) = calls_of("get_margin_stocks")
    assert args == () and kwargs == {
        "exchange": ["SH", "SZ", "BJ"],
        "margin_type": "all",
        "date": "2024-01-05",
    }
    assert kwargs["exchange"] is not es.EXCHANGE_CONTENT
    assert result == ["000001.SZ", "000002.SZ", "300750.SZ", "600000.SH", "601318.SH"]
    assert capsys.readouterr().out == "5\n"


@pytest.mark.parametrize("date", [None, "", 0])
def test_margin_stocks_missing_date_uses_previous_trading_day(date):
    zlink.set_reply("trade_calendar", calendar_reply("20240105"))
    es.get_margin_stocks(date)
    assert calls_of("get_margin_stocks")[0][1]["date"] == "2024-01-05"


def test_margin_stocks_given_date():
    es.get_margin_stocks(20240103, margin_type="stock")
    assert calls_of("trade_calendar") == []
    assert calls_of("get_margin_stocks")[0][1] == {
        "exchange": ["SH", "SZ", "BJ"],
        "margin_type": "stock",
        "date": "2024-01-03",
    }


@pytest.mark.parametrize(
    "exchange, sent",
    [
        ("xshg", "SH"),
        ("XSHG", "SH"),
        ("sh", "SH"),
        ("SZ", "SZ"),
        ("xshe", "SZ"),
        ("sz", "SZ"),
        ("bj", "BJ"),
        ("BJ", "BJ"),
    ],
)
def test_margin_stocks_exchange_mapping(exchange, sent):
    es.get_margin_stocks("2024-01-03", exchange)
    assert calls_of("get_margin_stocks")[0][1]["exchange"] == [sent]


@pytest.mark.parametrize(
    "kwargs",
    [
        {"exchange": "NY"},
        {"exchange": "Sh"},
        {"exchange": 1},
        {"exchange": ["SH"]},
        {"margin_type": "ALL"},
        {"margin_type": "margin"},
        {"margin_type": None},
    ],
)
def test_margin_stocks_refusals_before_request(kwargs):
    with pytest.raises((ValueError, TypeError)):
        es.get_margin_stocks("2024-01-03", **kwargs)
    assert zlink.calls == []


def test_margin_stocks_checks_date_first():
    with pytest.raises(ValueError, match="expect a date"):
        es.get_margin_stocks("bad", "NY", "ALL")
    with pytest.raises(ValueError, match="exchange"):
        es.get_margin_stocks("2024-01-03", "NY", "ALL")


def test_margin_stocks_prints_count(capsys):
    data = pd.DataFrame({0: ["C.SZ", "A.SH", "B.BJ"]})
    zlink.set_reply("get_margin_stocks", ServiceReply(data, OK, ""))
    assert es.get_margin_stocks("2024-01-03") == ["C.SZ", "A.SH", "B.BJ"]
    assert capsys.readouterr().out == "3\n"


@pytest.mark.parametrize(
    "reply, expected",
    [
        (ServiceReply(pd.DataFrame({0: []}), OK, ""), []),
        (ServiceReply(None, OK, ""), []),
        (ServiceReply(None, FAIL, "denied"), None),
        (ServiceReply(pd.DataFrame({0: []}), FAIL, "denied"), None),
        (ServiceReply(pd.DataFrame({0: ["A"]}), FAIL, "denied"), None),
    ],
)
def test_margin_stocks_empty_or_failed(reply, expected, capsys):
    zlink.set_reply("get_margin_stocks", reply)
    assert es.get_margin_stocks("2024-01-03") == expected
    assert capsys.readouterr().out == ""


def test_margin_stocks_client_cannot_change_exchange_table():
    def greedy(exchange=None, margin_type=None, date=None):
        exchange.append("HK")
        exchange[0] = "XX"
        return ServiceReply(pd.DataFrame({0: ["A"]}), OK, "")

    zlink.set_reply("get_margin_stocks", greedy)
    es.get_margin_stocks("2024-01-03")
    es.get_margin_stocks("2024-01-03")
    assert es.EXCHANGE_CONTENT == ["SH", "SZ", "BJ"]
    first, second = (kwargs["exchange"] for _, kwargs in calls_of("get_margin_stocks"))
    assert first is not second and second == ["XX", "SZ", "BJ", "HK"]  # each call got a fresh copy


def test_margin_stocks_csv_text():
    assert es.get_margin_stocks.http_converter(["A.SH", "B.SZ"]) == "market_code\nA.SH\nB.SZ"


# -- shared behaviour ---------------------------------------------------------------------------------


def test_today_is_read_from_module_datetime_at_call_time(monkeypatch):
    class FixedDate(datetime.date):
        @classmethod
        def today(cls):
            return cls(2024, 1, 3)

    class FakeDatetime:
        date = FixedDate
        datetime = datetime.datetime

    monkeypatch.setattr(es, "datetime", FakeDatetime)
    es.is_suspended("600000.SH")
    es.get_industry("银行")
    assert calls_of("trade_calendar")[0][1]["end_time"] == "2024-01-03"
    assert calls_of("get_industry")[0][0][2] == "2024-01-03"


@pytest.mark.parametrize(
    "call, op",
    [
        (lambda: es.is_suspended("A", "2024-01-02", "2024-01-03"), "trade_calendar"),
        (lambda: es.get_suspend_days("A", "2024-01-02", "2024-01-03"), "get_suspended_days"),
        (lambda: es.get_industry("x"), "get_industry"),
        (lambda: es.get_securities_margin("A", "2024-01-02", "2024-01-03"), "margin_detail"),
        (lambda: es.get_shares("A", "2024-01-02", "2024-01-03"), "get_share_daily"),
        (lambda: es.get_margin_stocks("2024-01-03"), "get_margin_stocks"),
    ],
)
@pytest.mark.parametrize(
    "reply, error, text",
    [
        ((None, 0), ValueError, "not enough values to unpack (expected 3, got 2)"),
        ((None, 0, "", 1), ValueError, "too many values to unpack (expected 3)"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
    ],
)
def test_reply_must_be_a_triple(call, op, reply, error, text):
    zlink.set_reply(op, lambda *a, **k: reply)
    with pytest.raises(error) as info:
        call()
    assert info.value.args == (text,)


# -- the calendar's day column, read as pandas reads it --------------------------------------------


def day_column_reply(days):
    column = pd.Series(
        days, name="trade_days", dtype=object if not isinstance(days, pd.Series) else None
    )
    return ServiceReply(pd.DataFrame({"trade_days": column}), OK, "success")


@pytest.mark.parametrize(
    "days",
    [
        ["20240102", "20240103", "20240105"],
        ["20240105", "20240102", "20240103"],  # kept in the reply's order
        ["16770922", "22620411"],  # the first and last whole days of datetime64[ns]
        ["2024-01-02", "2024-01-03"],  # other text forms go to pandas
        [20240102, 20240103],
        ["20240102", None],
        [],
    ],
)
def test_flag_table_index_is_what_pandas_reads(days):
    zlink.set_reply("trade_calendar", day_column_reply(days))
    zlink.set_reply("get_suspended_days", ServiceReply(pd.DataFrame({"trade_date": []}), OK, "ok"))
    got = es.is_suspended("A", "2024-01-01", "2024-01-31")
    expected = pd.DataFrame(
        data=False,
        columns=["A"],
        index=pd.to_datetime(pd.Series(days, name="trade_days", dtype=object)),
    )
    pd.testing.assert_frame_equal(got, expected)


@pytest.mark.parametrize(
    "days", [["20240230"], ["16770921"], ["99991231"], ["20240102", " 2024010"]]
)
def test_flag_table_day_pandas_cannot_read_fails_as_in_pandas(days):
    zlink.set_reply("trade_calendar", day_column_reply(days))
    with pytest.raises(Exception) as ours:
        es.is_suspended("A", "2024-01-01", "2024-01-31")
    with pytest.raises(Exception) as theirs:
        pd.to_datetime(pd.Series(days, name="trade_days", dtype=object))
    assert type(ours.value) is type(theirs.value)


def test_flag_table_index_from_a_strided_column():
    # A column that is a view with a stride reads each of its own values.
    frame = pd.DataFrame({"trade_days": ["20240102", "x", "20240103", "y"]}, dtype=object).iloc[::2]
    zlink.set_reply("trade_calendar", ServiceReply(frame, OK, "success"))
    zlink.set_reply(
        "get_suspended_days",
        ServiceReply(
            pd.DataFrame({"trade_date": [pd.Timestamp("2024-01-03 10:00").value]}), OK, "ok"
        ),
    )
    got = es.is_suspended("A", "2024-01-01", "2024-01-31")
    assert list(got.index) == [pd.Timestamp("2024-01-02"), pd.Timestamp("2024-01-03")]
    assert got.index.name == "trade_days"
    assert got["A"].tolist() == [False, True]
