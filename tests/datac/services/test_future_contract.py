"""The futures services keep the data-function contract."""

import warnings
from typing import ClassVar

from tests.child import run_python
from tests.datac.contract import DataFunction, DataFunctionContract


def quiet(call):
    """A call of a retired name, its warning silenced."""

    def run(f, **kw):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return call(f, **kw)

    return run


MODULE = "valtrix.nimbra.datac.services.future"

# `__internal_get_ex_factor` sits between get_ex_factor and DOMINANT_PRICE_ADJUST_FIELDS.
BODY = [
    "six",
    "datetime",
    "warnings",
    "bisect",
    "pd",
    "np",
    "relativedelta",
    "get_dominant_future",
    "get_dominant",
    "current_real_contract",
    "_FIELDS",
    "future_commission_margin",
    "get_commission_margin",
    "get_future_member_rank",
    "get_member_rank",
    "get_warehouse_stocks",
    "get_contract_multiplier",
    "get_current_basis",
    "VALID_FIELDS_MAP",
    "FUTURE_PRICE_FIELDS_MAP",
    "get_basis",
    "VALID_ADJUST_METHODS",
    "_get_future_factors_df",
    "get_ex_factor",
    "DOMINANT_PRICE_ADJUST_FIELDS",
    "DOMINANT_PRICE_FIELDS",
    "_slice_dominant_data",
    "get_dominant_price",
    "get_ob_datetime_multi_index",
    "TRADING_PARAMETERS_FIELDS",
    "get_trading_parameters",
    "get_exchange_daily",
]


FUNCTIONS = [
    DataFunction(
        "get_dominant_future",
        "(underlying_symbol, start_date=None, end_date=None, rule=0, rank=1, market='cn')",
        call=quiet(lambda f, **kw: f("IF", **kw)),
        exported=False,
    ),
    DataFunction(
        "get_dominant",
        "(underlying_symbol, start_date=None, end_date=None, rule=0, rank=1, market='cn')",
        call=lambda f, **kw: f("IF", **kw),
        exported=False,
    ),
    DataFunction(
        "current_real_contract",
        "(ob, market)",
        call=lambda f, **kw: f("IF88", "cn", **kw),
        exported=False,
    ),
    # The data package publishes the retired commission name itself (the backtest source
    # looks it up there); no decorator of the module does.
    DataFunction(
        "future_commission_margin",
        "(market_code=None, fields=None, hedge_flag='speculation')",
        call=quiet(lambda f, **kw: f("RB2405", **kw)),
        exported=True,
    ),
    DataFunction(
        "get_commission_margin",
        "(market_code=None, fields=None, hedge_flag='speculation')",
        call=lambda f, **kw: f("RB2405", **kw),
        exported=False,
    ),
    DataFunction(
        "get_future_member_rank",
        "(market_code, trading_date=None, info_type='volume')",
        call=quiet(lambda f, **kw: f("RB2405", **kw)),
        exported=False,
    ),
    DataFunction(
        "get_member_rank",
        "(obj, trading_date=None, rank_by='volume', **kwargs)",
        call=lambda f, **kw: f("RB2405", **kw),
        exported=False,
    ),
    DataFunction(
        "get_warehouse_stocks",
        "(underlying_symbols, start_date=None, end_date=None, market='cn')",
        call=lambda f, **kw: f("CU", **kw),
        exported=False,
    ),
    DataFunction(
        "get_contract_multiplier",
        "(underlying_symbols, start_date=None, end_date=None, market='cn')",
        call=lambda f, **kw: f("CU", **kw),
        exported=False,
    ),
    DataFunction(
        "get_current_basis",
        "(market_code, market='cn')",
        call=lambda f, **kw: f("IF2401", **kw),
        exported=False,
    ),
    DataFunction(
        "get_basis",
        "(market_code, start_date=None, end_date=None, fields=None, frequency='1d', market='cn')",
        call=lambda f, **kw: f("IF2401", **kw),
        exported=False,
    ),
    DataFunction(
        "_get_future_factors_df",
        "(rule=0, market='cn')",
        call=lambda f, **kw: f(**kw),
        exported=False,
    ),
    DataFunction(
        "get_ex_factor",
        "(underlying_symbols, start_date=None, end_date=None, "
        "adjust_method='prev_close_spread', rule=0, market='cn')",
        call=lambda f, **kw: f(["RB"], **kw),
        exported=False,
    ),
    DataFunction(
        "__internal_get_ex_factor",
        "(underlying_symbols, adjust_type, adjust_method, rule=0)",
        exported=False,
    ),
    DataFunction("_slice_dominant_data", "(data)", exported=False),
    DataFunction(
        "get_dominant_price",
        "(underlying_symbols, start_date=None, end_date=None, frequency='1d', fields=None, "
        "adjust_type='pre', adjust_method='prev_close_spread', rule=0)",
        call=lambda f, **kw: f("RB", **kw),
        exported=False,
    ),
    DataFunction(
        "get_ob_datetime_multi_index",
        "(market_code, start_date, end_date, names=['market_code', 'trading_date'])",
        exported=False,
    ),
    DataFunction(
        "get_trading_parameters",
        "(market_code, start_date=None, end_date=None, fields=None, market='cn')",
        call=lambda f, **kw: f("RB2405", 20240105, 20240105, **kw),
        exported=False,
    ),
    DataFunction(
        "get_exchange_daily",
        "(market_code, start_date=None, end_date=None, fields=None, market='cn')",
        call=lambda f, **kw: f("RB2405", **kw),
        exported=False,
    ),
]


class TestFutureContract(DataFunctionContract):
    MODULE = MODULE
    BODY: ClassVar[list[str]] = BODY
    FUNCTIONS: ClassVar[list[DataFunction]] = FUNCTIONS

    def test_decorators_made_outermost_first_and_applied_innermost_first(self):
        # The futures functions carry no decorator at all: importing the module makes none.
        code = f"""
            import importlib
            from valtrix.nimbra.datac import decorators, payload_conv
            log = []
            decorators.compatible_with_parm = lambda **kw: log.append("country")
            decorators.export_as_api = lambda f: log.append("export")
            payload_conv.xrdatah_serialize = lambda **kw: log.append("converter")
            importlib.import_module({self.MODULE!r})
            print(log)
            """
        proc = run_python(code)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.strip() == "[]"

    # No futures function asks the data service: the reply tests become one check that none does.
    test_failed_reply = None
    test_reply_that_is_not_a_triple = None
    test_reply_left_unchanged = None

    def test_asks_nothing_of_the_service(self):
        from valtrix import zlink

        for fn in self.FUNCTIONS:
            if fn.call is not None:
                fn.call(self.func(fn))
        assert zlink.calls == []
