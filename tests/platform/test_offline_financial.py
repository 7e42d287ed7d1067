"""The offline service's performance, forecast and industry operations."""

import pytest

from valtrix import zlink
from valtrix.data.tbclient.commons import ApiRspCode

OK = ApiRspCode.SUCCESS


@pytest.fixture(autouse=True)
def clean_client():
    zlink.reset()
    yield
    zlink.reset()


def test_performance_reports_up_to_a_disclosure_day():
    every, code, _ = zlink.current_performance(["000001.SZ"], end_time="", fileds=None)
    assert code == OK
    assert every["info_date"].is_monotonic_increasing
    up_to, _, _ = zlink.current_performance(["000001.SZ"], end_time="2020-07-11", fileds=None)
    assert up_to["info_date"].tolist() == ["20190711", "20200111", "20200711"]
    assert up_to["end_date"].tolist() == ["20190630", "20191231", "20200630"]
    assert len(every) > len(up_to)


def test_performance_field_selection_keeps_the_keys():
    data, _, _ = zlink.current_performance(
        ["600000.SH", "nope"], end_time="20210101", fileds=["roe", "basic_eps"]
    )
    assert list(data.columns) == [
        "market_code",
        "info_date",
        "end_date",
        "info_type",
        "enterprise_type",
        "roe",
        "basic_eps",
    ]
    assert set(data["market_code"]) == {"600000.SH"}


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((["000001.SZ"],), {"fileds": ["no_such_field"]}),
        ((["000001.SZ"],), {"end_time": "someday"}),
        (([1],), {}),
        (([["000001.SZ", None]],), {}),
    ],
)
def test_performance_requests_the_service_refuses(args, kwargs):
    data, code, msg = zlink.current_performance(*args, **kwargs)
    assert data is None and code == ApiRspCode.FAILURE and msg


def test_forecasts_take_nested_code_lists():
    data, code, _ = zlink.fina_forecast(market_code=[["300750.SZ", "000002.SZ"]])
    assert code == OK
    assert data["market_code"].tolist() == ["000002.SZ"] * 5 + ["300750.SZ"] * 5
    assert data["end_date"].str.endswith("1231").all()
    assert (data["forecast_growth_rate_ceiling"] - data["forecast_growth_rate_floor"] == 10).all()


def test_industry_rows_of_every_source_with_history():
    data, code, _ = zlink.industry(["000002.SZ", "unknown"])
    assert code == OK
    assert data["industries_type"].tolist() == [10, 12, 13, 14, 14]
    latest = data.iloc[-1]
    assert (latest["in_date"], latest["out_date"]) == ("20210730", None)
    assert data.iloc[-2]["out_date"] == "20210730"
    # Each level's code extends the one above it.
    for _, row in data.iterrows():
        assert row["ind_code_l2"].startswith(row["ind_code_l1"])
        assert row["ind_code_l3"].startswith(row["ind_code_l2"])


def test_industry_without_known_codes_is_an_empty_table():
    data, code, _ = zlink.industry([])
    assert code == OK and data.empty
    assert "ind_name_l3" in data.columns
