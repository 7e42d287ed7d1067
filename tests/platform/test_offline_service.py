"""The offline data-service client's contract, as the data modules rely on it."""

import datetime
import pickle

import numpy as np
import pandas as pd
import pytest

from valtrix import ServiceReply, zlink
from valtrix.data.tbclient.commons import ApiRspCode
from valtrix.service_fields import MARGIN_FIELDS, SHARE_FIELDS

CALENDAR_COLUMNS = ["trade_days", "last_trade_days", "next_trade_days"]


@pytest.fixture(autouse=True)
def clean_client():
    zlink.reset()
    yield
    zlink.reset()


def calendar(start, end):
    data, code, msg = zlink.trade_calendar(market=["SZ"], start_time=start, end_time=end)
    assert (code, msg) == (0, "success")
    return data


# -- trading calendar -----------------------------------------------------------


@pytest.mark.parametrize(
    ("start", "end", "days"),
    [
        # 1 January holiday, then a weekend
        (
            "2024-01-01",
            "2024-01-09",
            ["20240102", "20240103", "20240104", "20240105", "20240108", "20240109"],
        ),
        # Spring Festival week
        ("2024-02-07", "2024-02-19", ["20240207", "20240208", "20240216", "20240219"]),
        # National Day week
        ("2024-09-27", "2024-10-09", ["20240927", "20240930", "20241008", "20241009"]),
    ],
)
def test_calendar_skips_weekends_and_holidays(start, end, days):
    data = calendar(start, end)
    assert list(data.columns) == CALENDAR_COLUMNS
    assert data["trade_days"].tolist() == days


def test_calendar_neighbours_across_a_holiday():
    data = calendar("2024-09-30", "2024-10-08")
    assert data.values.tolist() == [
        ["20240930", "20240927", "20241008"],
        ["20241008", "20240930", "20241009"],
    ]


def test_day_values_read_as_date_int_and_as_day():
    data = calendar("2024-01-02", "2024-01-02")
    for column in CALENDAR_COLUMNS:
        (value,) = data[column].tolist()
        assert isinstance(value, str)
    value = data["trade_days"][0]
    assert int(value) == 20240102
    assert pd.to_datetime(value) == pd.Timestamp(2024, 1, 2)
    assert pd.to_datetime(data["trade_days"]).tolist() == [pd.Timestamp(2024, 1, 2)]


def test_calendar_span_and_its_edges():
    data = calendar(None, None)
    assert data.iloc[0].tolist() == ["20050104", "20041231", "20050105"]
    assert data.iloc[-1].tolist() == ["20301231", "20301230", "20310102"]
    assert data["trade_days"].is_monotonic_increasing


@pytest.mark.parametrize(
    "day",
    [
        "2024-01-02",
        "20240102",
        20240102,
        datetime.date(2024, 1, 2),
        datetime.datetime(2024, 1, 2, 15, 0),
    ],
)
def test_calendar_accepts_date_forms(day):
    assert calendar(day, day)["trade_days"].tolist() == ["20240102"]


@pytest.mark.parametrize(
    ("start", "end"),
    [
        ("2024-01-06", "2024-01-07"),  # weekend
        ("2024-10-01", "2024-10-01"),  # holiday
        ("2024-03-01", "2024-02-01"),  # start after end
        ("1990-01-01", "1990-12-31"),  # before the calendar
    ],
)
def test_range_without_trading_days_is_an_empty_table(start, end):
    data = calendar(start, end)
    assert data.empty
    assert list(data.columns) == CALENDAR_COLUMNS


@pytest.mark.parametrize("bad", ["2024-13-01", "next monday", True, 3.5])
def test_unreadable_date_is_a_failure_reply(bad):
    data, code, msg = zlink.trade_calendar(market=["SZ"], start_time=bad, end_time="2024-12-31")
    assert data is None
    assert not zlink.is_success_code(code)
    assert not ApiRspCode.is_succ(code)
    assert repr(bad) in msg


def test_response_codes():
    assert zlink.is_success_code(0) and ApiRspCode.is_succ(ApiRspCode.SUCCESS)
    assert not zlink.is_success_code(ApiRspCode.FAILURE)
    assert not ApiRspCode.is_succ(False)


# -- fresh tables ----------------------------------------------------------------

OPERATION_CALLS = [
    (
        "trade_calendar",
        (),
        {"market": ["SH"], "start_time": "2024-01-02", "end_time": "2024-01-31"},
    ),
    (
        "get_suspended_days",
        (["600000.SH"],),
        {"start_time": "2020-01-01", "end_time": "2024-12-31"},
    ),
    ("st_days", (["430047.BJ"],), {"start_time": "2020-01-01", "end_time": "2024-12-31"}),
    ("get_industry", ("银行", 12, "2024-01-02"), {}),
    ("get_concept", (("金融科技",), "2024-01-02"), {}),
    (
        "margin_detail",
        (),
        {"market_code": ["000001.SZ"], "start_time": "2024-01-02", "end_time": "2024-01-05"},
    ),
    (
        "get_margin_stocks",
        (),
        {"exchange": ["SH", "SZ", "BJ"], "margin_type": "all", "date": "2024-01-02"},
    ),
    (
        "get_share_daily",
        (),
        {"market_code": ["000001.SZ"], "start_time": "2024-01-02", "end_time": "2024-01-05"},
    ),
    ("get_stock_connect", (["000001.SZ"],), {"start_time": "2024-01-02", "end_time": "2024-01-05"}),
]


@pytest.mark.parametrize(("op", "args", "kwargs"), OPERATION_CALLS)
def test_every_call_returns_a_fresh_table(op, args, kwargs):
    first = getattr(zlink, op)(*args, **kwargs)
    assert isinstance(first, ServiceReply) and first.code == 0 and len(first.data) > 0
    pristine = first.data.copy()
    first.data.iloc[0, 0] = "changed"
    first.data.drop(first.data.index[-1], inplace=True)
    second = getattr(zlink, op)(*args, **kwargs)
    pd.testing.assert_frame_equal(second.data, pristine)


# -- test hook -------------------------------------------------------------------


def test_set_reply_table_is_copied_per_call():
    table = pd.DataFrame(
        {"trade_days": ["20240102"], "last_trade_days": ["20231229"], "next_trade_days": ["x"]}
    )
    zlink.set_reply("trade_calendar", ServiceReply(table, 0, "success"))
    data, code, msg = zlink.trade_calendar(
        market=["SZ"], start_time="2030-01-02", end_time="2030-01-02"
    )
    assert (code, msg) == (0, "success")
    pd.testing.assert_frame_equal(data, table)
    data.iloc[0, 0] = "changed"
    again = zlink.trade_calendar(market=["SZ"], start_time="2030-01-02", end_time="2030-01-02").data
    assert again["trade_days"].tolist() == ["20240102"]
    assert table["trade_days"].tolist() == ["20240102"]


def test_set_reply_callable_gets_the_call_and_returns_as_is():
    seen = []

    def reply(*args, **kwargs):
        seen.append((args, kwargs))
        return "not a triple"

    zlink.set_reply("get_industry", reply)
    assert zlink.get_industry("银行", 12, "2024-01-02") == "not a triple"
    assert seen == [(("银行", 12, "2024-01-02"), {})]


def test_calls_record_every_data_call_as_made():
    codes = ["600000.SH"]
    zlink.init("alice", "pw")
    zlink.set_reply("get_suspended_days", ServiceReply(None, -1, "down"))
    assert zlink.get_suspended_days(codes, "2020-01-01", "2020-12-31") == (None, -1, "down")
    zlink.trade_calendar(market=["SH"], start_time="2024-01-02", end_time="2024-01-02")
    assert zlink.calls == [
        ("get_suspended_days", (codes, "2020-01-01", "2020-12-31"), {}),
        (
            "trade_calendar",
            (),
            {"market": ["SH"], "start_time": "2024-01-02", "end_time": "2024-01-02"},
        ),
    ]
    assert zlink.calls[0][1][0] is codes


def test_clear_replies_and_reset():
    zlink.set_reply("get_industry", ServiceReply(None, -1, "down"))
    zlink.init("alice", "pw")
    zlink.clear_replies()
    assert zlink.get_industry("银行", 12, "2024-01-02").code == 0
    zlink.set_reply("get_industry", ServiceReply(None, -1, "down"))
    zlink.reset()
    assert zlink.calls == []
    assert (zlink.logged_in_user, zlink.login_count) == (None, 0)
    assert zlink.get_industry("银行", 12, "2024-01-02").code == 0


def test_set_reply_refuses_unknown_operation_and_reply():
    with pytest.raises(ValueError, match="trade_calender"):
        zlink.set_reply("trade_calender", ServiceReply(None, 0, "success"))
    with pytest.raises(TypeError):
        zlink.set_reply("trade_calendar", (None, 0, "success"))


def test_misshapen_call_raises_and_is_not_recorded():
    with pytest.raises(TypeError):
        zlink.trade_calendar(["SZ"], "2024-01-02", "2024-01-02", "extra")
    with pytest.raises(TypeError):
        zlink.margin_detail(codes=["000001.SZ"])
    assert zlink.calls == []


def test_init_records_login_and_never_keeps_the_password(capsys):
    zlink.init("alice", "s3cret-Pw")
    zlink.init("alice", "s3cret-Pw")
    assert (zlink.logged_in_user, zlink.login_count) == ("alice", 2)
    assert b"s3cret-Pw" not in pickle.dumps(vars(zlink))
    assert capsys.readouterr() == ("", "")
    assert zlink.calls == []


# -- stock status tables ----------------------------------------------------------


def test_suspended_days_by_code_then_day():
    data, code, _ = zlink.get_suspended_days(
        ["600000.SH", "000002.SZ", "000001.SZ"], "2020-01-01", "2024-12-31"
    )
    assert code == 0
    assert list(data.columns) == ["market_code", "trade_date"]
    assert data["trade_date"].dtype == np.int64
    assert data["market_code"].tolist() == ["000002.SZ", "000002.SZ", "600000.SH", "600000.SH"]
    days = pd.to_datetime(data["trade_date"], unit="ns")
    assert days.dt.normalize().dt.strftime("%Y-%m-%d").tolist() == [
        "2024-03-05",
        "2024-03-06",
        "2020-06-01",
        "2023-11-15",
    ]
    assert days[0] == pd.Timestamp("2024-03-05 09:30")


def test_suspended_days_range_and_open_bounds():
    keyword = zlink.get_suspended_days(["430047.BJ"], start_time="2022-08-02", end_time=None).data
    assert pd.to_datetime(keyword["trade_date"], unit="ns").dt.strftime("%Y%m%d").tolist() == [
        "20220802",
        "20220803",
    ]
    single = zlink.get_suspended_days("430047.BJ", None, "2022-08-01").data
    assert len(single) == 1
    none = zlink.get_suspended_days(
        ["000001.SZ"], start_time="2020-01-01", end_time="2024-12-31"
    ).data
    assert none.empty and list(none.columns) == ["market_code", "trade_date"]
    assert none["trade_date"].dtype == np.int64


def test_st_days_and_fields():
    data = zlink.st_days(["000002.SZ"], start_time="2024-01-01", end_time="2024-12-31").data
    assert list(data.columns) == ["market_code", "trade_days"]
    assert pd.to_datetime(data["trade_days"], unit="ns").dt.strftime("%m%d").tolist() == [
        "0603",
        "0604",
        "0605",
        "0606",
        "0607",
    ]
    narrow = zlink.st_days(["430047.BJ"], "2021-05-10", "2021-05-11", fields=["trade_days"]).data
    assert list(narrow.columns) == ["trade_days"] and len(narrow) == 2
    assert zlink.st_days(["430047.BJ"], fields=["nope"]).data is None


def test_industry_and_concept_members():
    assert zlink.get_industry("银行", 12, "2024-01-02").data["code"].tolist() == [
        "000001.SZ",
        "600000.SH",
    ]
    data, code, _ = zlink.get_industry("no such industry", 12, datetime.date(2024, 1, 2))
    assert code == 0 and data.empty and list(data.columns) == ["code"]
    data = zlink.get_concept(("金融科技", "大湾区"), "2024-01-02").data
    assert data["market_code"].tolist() == ["000001.SZ", "600000.SH", "601318.SH", "000002.SZ"]
    assert zlink.get_concept((), "2024-01-02").data.empty


def test_margin_detail_rows_and_columns():
    data = zlink.margin_detail(
        market_code=["600000.SH", "000001.SZ", "430047.BJ"],
        start_time="2024-01-02",
        end_time="2024-01-03",
    ).data
    assert list(data.columns) == ["market_code", "trade_date", *MARGIN_FIELDS]
    # by day, then code: not the order the callers want
    assert data["market_code"].tolist() == ["000001.SZ", "600000.SH", "000001.SZ", "600000.SH"]
    assert (
        data["trade_date"].tolist()
        == [pd.Timestamp("2024-01-02")] * 2 + [pd.Timestamp("2024-01-03")] * 2
    )
    assert (
        data["margin_trade_balance"] == data["borrow_money_balance"] + data["sec_lending_balance"]
    ).all()


@pytest.mark.parametrize(
    ("exchange", "margin_type", "codes"),
    [
        (
            ["SH", "SZ", "BJ"],
            "all",
            ["000001.SZ", "000002.SZ", "300750.SZ", "600000.SH", "601318.SH"],
        ),
        (["SH"], "all", ["600000.SH", "601318.SH"]),
        (["SH", "SZ", "BJ"], "stock", ["000001.SZ", "600000.SH", "601318.SH"]),
        (["BJ"], "cash", []),
    ],
)
def test_margin_stocks(exchange, margin_type, codes):
    data, code, _ = zlink.get_margin_stocks(
        exchange=exchange, margin_type=margin_type, date="2024-01-02"
    )
    assert code == 0
    assert data[0].tolist() == codes


def test_margin_stocks_refuses_unknown_type():
    assert (
        zlink.get_margin_stocks(exchange=["SH"], margin_type="ALL", date="2024-01-02").data is None
    )


def test_share_daily_changes_and_missing_codes():
    data = zlink.get_share_daily(
        market_code=["000001.SZ", "430047.BJ"], start_time="2024-06-13", end_time="2024-06-17"
    ).data
    assert list(data.columns) == ["market_code", "trade_date", *SHARE_FIELDS]
    assert data["market_code"].unique().tolist() == ["000001.SZ"]
    assert data["trade_date"].dt.strftime("%m%d").tolist() == ["0613", "0614", "0617"]
    assert data["tot_share"].tolist() == [14.30e9, 19.40e9, 19.40e9]
    assert data["tot_a_share"].tolist() == [14.30e9, 19.40e9, 19.40e9]


def test_stock_connect_holdings():
    data = zlink.get_stock_connect(
        [["600000.SH", "430047.BJ"]], start_time="2024-06-13", end_time="2024-06-14"
    ).data
    assert list(data.columns) == ["market_code", "trade_date", "shares_holding", "holding_ratio"]
    assert data["market_code"].tolist() == ["600000.SH", "600000.SH"]
    empty = zlink.get_stock_connect(
        ["430047.BJ"], start_time="2024-06-13", end_time="2024-06-14"
    ).data
    assert empty.empty and list(empty.columns) == list(data.columns)
