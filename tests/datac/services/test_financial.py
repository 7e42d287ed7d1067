import inspect

import pandas as pd
import pytest

from tests.child import run_python
from tests.datac.contract import with_signatures
from tests.datac.service_calls import calls_of
from tests.datac.services.test_financial_contract import BODY, FUNCTIONS, MODULE
from tests.hostile import imports_cleanly, run_hostile
from valtrix import ServiceReply, zlink
from valtrix.nimbra import datac
from valtrix.nimbra.datac.services import financial as fin
from valtrix.nimbra.datac.services.orm import fin_catalog
from valtrix.service_fields import PERFORMANCE_FIELDS, PERFORMANCE_FORECAST_FIELDS

PUBLIC = [fn.name for fn in FUNCTIONS]
OK, FAIL = 0, -1

INFO_CATEGORIES = [
    (10, "发行上市书"),
    (20, "定期报告"),
    (30, "业绩快报"),
    (50, "章程制度"),
    (70, "临时公告"),
    (90, "交易所通报"),
    (91, "交易所临时停(复)牌公告"),
    (99, "其他"),
]

# (family, group) -> sub-type names, serial numbers counted from 01.
INFO_SUBTYPES = {
    (11, 1): [
        "年度报告",
        "半年度报告",
        "第一季报",
        "第三季报",
        "审计报告",
        "第二季报",
        "第四季报",
        "第五季报",
        "第二季报（更正后）",
        "第四季报（更正后）",
        "第五季报（更正后）",
    ],
    (11, 2): ["年度报告(关联方)", "半年度报告(关联方)", "第一季报(关联方)", "第三季报(关联方)"],
    (12, 1): [
        "审计报告(更正后)",
        "年度报告(更正后)",
        "半年度报告(更正后)",
        "第一季报(更正后)",
        "第三季报(更正后)",
        "公开转让说明书(更正后)",
        "业绩快报",
        "业绩快报(更正后)",
    ],
    (12, 2): [
        "跟踪评级报告",
        "同业存单发行计划",
        "比较式财务报表",
        "关联方",
        "其他",
        "前期差错更正",
        "第一季度报告",
        "第二季度报告",
        "第三季度报告",
        "第四季度报告",
        "年度报告",
    ],
    (13, 1): [
        "募集说明书",
        "招股说明书(申报稿)",
        "招股意向书",
        "上市公告书",
        "审阅报告",
        "招股说明书",
        "公开转让说明书",
        "发行公告",
        "审计报告",
        "关联方",
        "其他",
    ],
    (14, 1): ["第一季报", "半年度报告", "第三季报", "审计报告", "募集说明书", "跟踪评级报告"],
}
FAMILY_LABELS = {11: "定期报告", 12: "临时公告", 13: "发行上市书", 14: "发行披露文件"}
FULL_WIDTH_COLON = {120211, 140103, 140104, 140105, 140106}


def data_calls():
    return [name for name, _, _ in zlink.calls]


def returning(value):
    """A reply callable that hands out `value` itself."""
    return lambda *args, **kwargs: value


# -- module ------------------------------------------------------------------------------------------


def test_module_body_order():
    assert [k for k in vars(fin) if not k.startswith("__")] == BODY


def test_imported_names_are_the_outside_objects():
    import datetime
    import math

    from valtrix.nimbra.datac import decorators, validators

    assert fin.datetime is datetime and fin.math is math and fin.pd is pd
    assert fin.zlink is zlink
    assert fin.FIELDS_LIST_EX is fin_catalog.FIELDS_LIST_EX
    assert fin.export_as_api is decorators.export_as_api
    for name in (
        "ensure_list_of_string",
        "ensure_string",
        "check_items_in_container",
        "ensure_date_int",
    ):
        assert getattr(fin, name) is getattr(validators, name)


def test_enterprise_types():
    assert type(fin.ENTERPRISE_TYPE_MAP) is dict
    assert list(fin.ENTERPRISE_TYPE_MAP.items()) == [
        (13, "business_bank"),
        (31, "securities_firms"),
        (33, "trust"),
        (35, "insurance_company"),
        (39, "other_financial_institution"),
        (99, "general_enterprise"),
    ]


def test_disclosure_types_in_order_with_their_labels():
    expected = list(INFO_CATEGORIES)
    for (family, group), names in INFO_SUBTYPES.items():
        for serial, name in enumerate(names, start=1):
            key = family * 10000 + group * 100 + serial
            colon = "：" if key in FULL_WIDTH_COLON else ":"
            expected.append((key, FAMILY_LABELS[family] + colon + name))
    assert type(fin.INFO_TYPE_MAP) is dict
    assert len(fin.INFO_TYPE_MAP) == 59
    assert list(fin.INFO_TYPE_MAP.items()) == expected
    assert all(type(k) is int for k in fin.INFO_TYPE_MAP)


@pytest.mark.parametrize(
    ("key", "label"),
    [
        (91, "交易所临时停(复)牌公告"),
        (110109, "定期报告:第二季报\uff08更正后\uff09"),
        (110111, "定期报告:第五季报\uff08更正后\uff09"),
        (110201, "定期报告:年度报告(关联方)"),
        (120211, "临时公告\uff1a年度报告"),
        (130102, "发行上市书:招股说明书(申报稿)"),
        (140102, "发行披露文件:半年度报告"),
        (140106, "发行披露文件\uff1a跟踪评级报告"),
    ],
)
def test_disclosure_labels_keep_their_full_width_marks(key, label):
    assert fin.INFO_TYPE_MAP[key] == label


def test_field_lists_and_quarter_ends():
    assert type(fin.PERFORMANCE_FORECAST_FIELDS) is list
    assert fin.PERFORMANCE_FORECAST_FIELDS == list(PERFORMANCE_FORECAST_FIELDS)
    assert fin.PERFORMANCE_FORECAST_FIELDS[::5] == [
        "forecast_type",
        "forecast_earning_ceiling",
        "net_profit_yoy_const_forecast",
    ]
    assert type(fin.PERFORMANCE_FIELDS) is list
    assert fin.PERFORMANCE_FIELDS == list(PERFORMANCE_FIELDS)
    # The service's own spellings, kept as they are.
    assert fin.PERFORMANCE_FIELDS[25:27] == ["np_parent_minority_pany_yoy", "ne_t_minority_ty_yoy"]
    assert fin.PERFORMANCE_FIELDS[-1] == "net_asset_psto_opening"
    assert len(fin.PERFORMANCE_FIELDS) == 40 and len(fin.PERFORMANCE_FORECAST_FIELDS) == 11
    assert type(fin.QUARTER_DATE_MAP) is dict
    assert list(fin.QUARTER_DATE_MAP.items()) == [
        (1, (3, 31)),
        (2, (6, 30)),
        (3, (9, 30)),
        (4, (12, 31)),
    ]
    assert fin.ENTERPRISE_TYPE_MAP[99] == "general_enterprise"


@pytest.mark.parametrize(
    ("name", "signature", "defaults"),
    with_signatures(
        FUNCTIONS,
        [
            ("get_fin_catalog", (None, "latest", "cn")),
            ("current_performance", ("", None, "1q", None, "cn")),
            ("performance_forecast", (None, None, None, "cn")),
        ],
    ),
)
def test_signatures_and_publication(name, signature, defaults):
    func = getattr(fin, name)
    assert str(inspect.signature(func)) == signature
    assert func.__defaults__ == defaults
    assert (func.__name__, func.__qualname__, func.__module__) == (name, name, MODULE)
    assert getattr(datac, name) is func
    assert not hasattr(func, "__wrapped__")


@pytest.mark.parametrize("name", PUBLIC)
def test_no_retired_country_keyword(name):
    with pytest.raises(
        TypeError, match=f"^{name}\\(\\) got an unexpected keyword argument 'country'$"
    ):
        getattr(fin, name)("000001.SZ", "a", "b", "c", country="cn")
    assert zlink.calls == []


# -- get_fin_catalog -----------------------------------------------------------------------------------


def test_fin_catalog_query_takes_its_arguments_and_returns_none():
    assert fin.get_fin_catalog("000001.SZ", ["total_assets"], "2020q1", "2020q4") is None
    assert (
        fin.get_fin_catalog(
            order_book_ids=["000001.SZ"],
            fields="anything",
            start_quarter=None,
            end_quarter=object(),
            date="not a date",
            statements="all",
            market="hk",
        )
        is None
    )
    assert zlink.calls == []


def test_fin_catalog_query_missing_argument():
    with pytest.raises(TypeError) as err:
        fin.get_fin_catalog("000001.SZ", ["total_assets"], "2020q1")
    assert (
        str(err.value) == "get_fin_catalog() missing 1 required positional argument: 'end_quarter'"
    )


# -- current_performance -----------------------------------------------------------------------------


def test_current_performance_defaults_reach_the_service_unchanged():
    result = fin.current_performance("000001.SZ")
    assert calls_of("current_performance") == [((["000001.SZ"],), {"end_time": "", "fileds": None})]
    assert list(result.columns) == [
        "market_code",
        "info_date",
        "end_date",
        "info_type",
        "enterprise_type",
        *PERFORMANCE_FIELDS,
    ]
    assert set(result["market_code"]) == {"000001.SZ"}
    # A bank, reporting by express report.
    assert set(result["enterprise_type"].map(fin.ENTERPRISE_TYPE_MAP)) == {"business_bank"}
    assert set(result["info_type"].map(fin.INFO_TYPE_MAP)) == {"临时公告:业绩快报"}


def test_current_performance_passes_date_and_fields_as_given():
    result = fin.current_performance("000001.SZ", "20200101", "2020q1", "4q", ["roe"])
    assert calls_of("current_performance") == [
        ((["000001.SZ"],), {"end_time": "20200101", "fileds": ["roe"]})
    ]
    assert result["info_date"].tolist() == ["20190711"]
    assert list(result.columns)[-1] == "roe"


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"quarter": "2020q1"}, {"interval": "4q"}, {"market": "hk"}, {"quarter": [1, 2]}],
)
def test_current_performance_quarter_interval_market_change_nothing(kwargs):
    fin.current_performance("600000.SH", **kwargs)
    assert calls_of("current_performance") == [((["600000.SH"],), {"end_time": "", "fileds": None})]


def test_current_performance_sends_a_fresh_list_holding_the_code_as_given():
    codes = ["000001.SZ", "600000.SH"]
    fin.current_performance(codes, info_date=20200101, fields="roe")
    ((args, kwargs),) = calls_of("current_performance")
    assert args == ([codes],) and args[0][0] is codes
    assert kwargs["end_time"] == 20200101 and kwargs["fileds"] == "roe"


def test_current_performance_returns_the_reply_data_itself():
    table = pd.DataFrame({"market_code": ["000001.SZ"], "roe": [1.5]})
    zlink.set_reply("current_performance", returning(ServiceReply(table, OK, "success")))
    assert fin.current_performance("000001.SZ") is table
    assert table.to_dict("list") == {"market_code": ["000001.SZ"], "roe": [1.5]}


def test_current_performance_does_not_read_the_code():
    zlink.set_reply("current_performance", ServiceReply(None, FAIL, "no right"))
    assert fin.current_performance("000001.SZ") is None
    # The service itself refuses an unreadable date with data None.
    zlink.clear_replies()
    assert fin.current_performance("000001.SZ", info_date="yesterday") is None


# -- performance_forecast ----------------------------------------------------------------------------


def test_performance_forecast_plain_call():
    result = fin.performance_forecast("000001.SZ")
    assert calls_of("fina_forecast") == [((), {"market_code": ["000001.SZ"]})]
    assert list(result.columns) == [
        "market_code",
        "info_date",
        "end_date",
        *PERFORMANCE_FORECAST_FIELDS,
    ]
    assert set(result["market_code"]) == {"000001.SZ"}


def test_performance_forecast_nests_a_list_of_codes():
    codes = ["000001.SZ", "300750.SZ"]
    result = fin.performance_forecast(codes)
    ((_, kwargs),) = calls_of("fina_forecast")
    assert kwargs == {"market_code": [codes]} and kwargs["market_code"][0] is codes
    assert sorted(set(result["market_code"])) == codes


@pytest.mark.parametrize(
    "fields", [["forecast_type"], "forecast_eps_floor", PERFORMANCE_FORECAST_FIELDS, [], ""]
)
def test_performance_forecast_accepts_forecast_fields(fields):
    fin.performance_forecast("000001.SZ", fields=fields)
    assert calls_of("fina_forecast") == [((), {"market_code": ["000001.SZ"]})]


@pytest.mark.parametrize(
    ("fields", "exc"),
    [
        (["roe"], ValueError),
        (["forecast_type", "eps"], ValueError),
        ([1], TypeError),
        (5, TypeError),
    ],
)
def test_performance_forecast_refuses_other_fields_before_the_service(fields, exc):
    with pytest.raises(exc):
        fin.performance_forecast("000001.SZ", fields=fields)
    assert zlink.calls == []


def test_performance_forecast_reads_the_field_list_at_call_time(monkeypatch):
    monkeypatch.setattr(fin, "PERFORMANCE_FORECAST_FIELDS", ["roe"])
    fin.performance_forecast("000001.SZ", fields=["roe"])
    with pytest.raises(ValueError):
        fin.performance_forecast("000001.SZ", fields=["forecast_type"])
    assert len(calls_of("fina_forecast")) == 1


@pytest.mark.parametrize(
    ("info_date", "end_date", "refused"),
    [
        ("2024-01-31", "not a date", False),  # end_date is not looked at
        (20240131, object(), False),
        ("bad", None, True),
        ("bad", "2024-01-31", True),
        (None, "bad", True),
        ("", "bad", True),  # an empty info_date leaves end_date to be checked
        (None, "2024-01-31", False),
        (0, 0, False),  # both falsy: no date is checked
    ],
)
def test_performance_forecast_checks_at_most_one_date(info_date, end_date, refused):
    if refused:
        with pytest.raises(ValueError):
            fin.performance_forecast("000001.SZ", info_date=info_date, end_date=end_date)
        assert zlink.calls == []
    else:
        fin.performance_forecast("000001.SZ", info_date=info_date, end_date=end_date)
        assert calls_of("fina_forecast") == [((), {"market_code": ["000001.SZ"]})]


def test_performance_forecast_returns_the_reply_data_itself():
    table = pd.DataFrame({"forecast_type": ["预增"]})
    zlink.set_reply("fina_forecast", returning(ServiceReply(table, OK, "success")))
    assert fin.performance_forecast("000001.SZ") is table
    zlink.set_reply("fina_forecast", ServiceReply(None, FAIL, "no right"))
    assert fin.performance_forecast("000001.SZ") is None


# -- replies -----------------------------------------------------------------------------------------

CALLS = [
    pytest.param("current_performance", lambda: fin.current_performance("000001.SZ"), id="current"),
    pytest.param("fina_forecast", lambda: fin.performance_forecast("000001.SZ"), id="forecast"),
]


@pytest.mark.parametrize(("op", "call"), CALLS)
@pytest.mark.parametrize(
    ("reply", "exc", "message"),
    [
        ((None, OK), ValueError, "not enough values to unpack (expected 3, got 2)"),
        ((None, OK, "", 1), ValueError, "too many values to unpack (expected 3)"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
    ],
)
def test_reply_that_is_not_a_triple(op, call, reply, exc, message):
    zlink.set_reply(op, returning(reply))
    with pytest.raises(exc) as err:
        call()
    assert str(err.value) == message


@pytest.mark.parametrize(("op", "call"), CALLS)
def test_client_errors_reach_the_caller(op, call):
    def broken(*args, **kwargs):
        raise ConnectionError("service down")

    zlink.set_reply(op, broken)
    with pytest.raises(ConnectionError, match="service down"):
        call()


# -- import and hostile input ----------------------------------------------------------------------


def test_imports_in_a_clean_interpreter():
    proc = imports_cleanly(MODULE)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize(
    "missing",
    ["valtrix.nimbra.datac.services.orm.fin_catalog", "valtrix.nimbra.datac.validators"],
)
def test_import_fails_without_a_module_it_imports(missing):
    proc = imports_cleanly(MODULE, missing=missing)
    assert proc.returncode != 0 and "ModuleNotFoundError" in proc.stderr


@pytest.mark.parametrize(
    ("target", "name"),
    [
        ("valtrix.nimbra.datac.validators", "ensure_string"),
        ("valtrix.nimbra.datac.validators", "check_items_in_container"),
        ("valtrix.nimbra.datac.services.orm.fin_catalog", "FIELDS_LIST_EX"),
    ],
)
def test_import_fails_without_a_name_it_imports(target, name):
    proc = run_python(
        f"""
        import importlib
        module = importlib.import_module({target!r})
        delattr(module, {name!r})
        import {MODULE}
        """
    )
    assert proc.returncode != 0
    assert f"cannot import name '{name}'" in proc.stderr


def test_hostile_input_never_crashes():
    assert run_hostile(MODULE, PUBLIC) > 0
