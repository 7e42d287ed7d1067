"""Convertible-bond transaction costs: commission with its minimum, no tax, free conversion."""

import inspect
import math
import types

import pytest

from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra import const, interface
from valtrix.nimbra.const import SIDE
from valtrix.nimbra.mod.mod_convertible import transaction
from valtrix.nimbra.mod.mod_convertible.transaction import ConvertibleTransactionDecider

MODULE = "valtrix.nimbra.mod.mod_convertible.transaction"
DOC = "\n    订单税费计算接口，通过实现次接口可以定义不同市场、不同合约的个性化税费计算逻辑。\n    "


def trade(side, price, quantity):
    return types.SimpleNamespace(side=side, last_price=price, last_quantity=quantity)


def order(side, price, quantity):
    return types.SimpleNamespace(side=side, frozen_price=price, quantity=quantity)


def test_module_globals_and_class():
    names = [n for n in vars(transaction) if not n.startswith("__")]
    assert names == ["SIDE", "AbstractTransactionCostDecider", "ConvertibleTransactionDecider"]
    assert transaction.SIDE is const.SIDE
    assert ConvertibleTransactionDecider.__bases__ == (interface.AbstractTransactionCostDecider,)
    assert ConvertibleTransactionDecider.__module__ == MODULE
    assert ConvertibleTransactionDecider.__qualname__ == "ConvertibleTransactionDecider"
    assert ConvertibleTransactionDecider.__doc__ == DOC
    methods = [
        n for n in vars(ConvertibleTransactionDecider) if not n.startswith("__") or n == "__init__"
    ]
    assert methods == [
        "__init__",
        "_get_commission",
        "get_trade_tax",
        "get_trade_commission",
        "get_order_transaction_cost",
    ]


@pytest.mark.parametrize(
    "name, params",
    [
        ("__init__", ["self", "commission_rate", "min_commission"]),
        ("_get_commission", ["self", "price", "quantity"]),
        ("get_trade_tax", ["self", "trade"]),
        ("get_trade_commission", ["self", "trade"]),
        ("get_order_transaction_cost", ["self", "order"]),
    ],
)
def test_signatures(name, params):
    method = getattr(ConvertibleTransactionDecider, name)
    sig = inspect.signature(method).parameters.values()
    assert [p.name for p in sig] == params
    assert all(p.default is p.empty and p.kind is p.POSITIONAL_OR_KEYWORD for p in sig)
    assert method.__qualname__ == "ConvertibleTransactionDecider." + name


def test_fields_are_kept_unchanged():
    rate, minimum = object(), object()
    decider = ConvertibleTransactionDecider(rate, minimum)
    assert vars(decider) == {"_commission_rate": rate, "_min_commission": minimum}
    assert list(vars(decider)) == ["_commission_rate", "_min_commission"]
    decider = ConvertibleTransactionDecider(min_commission=5, commission_rate="x")
    assert decider._commission_rate == "x" and decider._min_commission == 5


@pytest.mark.parametrize(
    "rate, minimum, price, quantity, expected",
    [
        (0.0005, 5, 100, 10, 5),  # 0.5 computed: below the minimum, the minimum itself
        (0.0005, 5, 100, 200, 10.0),  # above
        (0.001, 5, 100, 50, 5.0),  # exactly at the minimum: the computed float wins the tie
        (0.0, 5, 100, 200, 5),  # no rate: every trade costs the minimum
        (0.0003, 0, 10.5, 1000, 10.5 * 1000 * 0.0003),
        (
            0.00025,
            0,
            100.1,
            10,
            0.25025000000000003,
        ),  # (price * quantity) * rate, not price * (...)
    ],
)
@pytest.mark.parametrize("side", [SIDE.BUY, SIDE.SELL])
def test_commission_rule(rate, minimum, price, quantity, expected, side):
    decider = ConvertibleTransactionDecider(rate, minimum)
    for got in (
        decider._get_commission(price, quantity),
        decider.get_trade_commission(trade(side, price, quantity)),
        decider.get_order_transaction_cost(order(side, price, quantity)),
    ):
        assert got == expected and type(got) is type(expected)
        if type(expected) is int:
            assert got is decider._min_commission  # the stored object itself


def test_multiplication_order_matters_for_the_example():
    assert 100.1 * (10 * 0.00025) != 0.25025000000000003


def test_minimum_given_as_object_is_returned_as_it_is():
    class Money(float):
        pass

    minimum = Money(5)
    decider = ConvertibleTransactionDecider(0.0005, minimum)
    assert decider._get_commission(100, 10) is minimum
    assert (
        decider._get_commission(100, 100) == 5.0
        and decider._get_commission(100, 100) is not minimum
    )


def test_conversion_into_stock_costs_nothing():
    decider = ConvertibleTransactionDecider(0.5, 100)
    bare_trade = types.SimpleNamespace(side=SIDE.CONVERT_STOCK)  # price and quantity not read
    bare_order = types.SimpleNamespace(side=SIDE.CONVERT_STOCK)
    for got in (
        decider.get_trade_commission(bare_trade),
        decider.get_order_transaction_cost(bare_order),
    ):
        assert got == 0 and type(got) is int


@pytest.mark.parametrize(
    "value", [None, object(), trade(SIDE.BUY, None, None), types.SimpleNamespace()]
)
def test_no_tax_whatever_the_trade(value):
    got = ConvertibleTransactionDecider(0.001, 5).get_trade_tax(value)
    assert got == 0 and type(got) is int


def test_side_enumeration_is_read_at_call_time(monkeypatch):
    class OtherSide:
        CONVERT_STOCK = "swap"

    monkeypatch.setattr(transaction, "SIDE", OtherSide)
    decider = ConvertibleTransactionDecider(0.001, 5)
    assert decider.get_trade_commission(types.SimpleNamespace(side="swap")) == 0
    assert decider.get_trade_commission(trade(SIDE.CONVERT_STOCK, 100, 100)) == 10.0


def test_commission_goes_through_the_instance_method():
    class Flat(ConvertibleTransactionDecider):
        def _get_commission(self, price, quantity):
            return ("flat", price, quantity)

    decider = Flat(0.001, 5)
    assert decider.get_trade_commission(trade(SIDE.BUY, 1, 2)) == ("flat", 1, 2)
    assert decider.get_order_transaction_cost(order(SIDE.SELL, 3, 4)) == ("flat", 3, 4)


@pytest.mark.parametrize(
    "obj, error",
    [
        (types.SimpleNamespace(side=SIDE.BUY, last_price=1), AttributeError),
        (types.SimpleNamespace(last_price=1, last_quantity=1), AttributeError),
        (trade(SIDE.BUY, "10", None), TypeError),
        (trade(SIDE.BUY, [1], 10**6), TypeError),
    ],
)
def test_bad_trades_raise(obj, error):
    with pytest.raises(error):
        ConvertibleTransactionDecider(0.001, 5).get_trade_commission(obj)


def test_nan_price_gives_nan():
    got = ConvertibleTransactionDecider(0.001, 5).get_trade_commission(
        trade(SIDE.BUY, float("nan"), 10)
    )
    assert math.isnan(got)


def test_imports_cleanly():
    assert imports_cleanly(MODULE).returncode == 0


def test_import_fails_without_the_engine_interface():
    proc = imports_cleanly(MODULE, missing="valtrix.nimbra.interface")
    assert proc.returncode != 0
    assert "ModuleNotFoundError: valtrix.nimbra.interface" in proc.stderr


def test_hostile_inputs():
    run_hostile(
        MODULE,
        [
            "ConvertibleTransactionDecider",
            "live._get_commission",
            "live.get_trade_tax",
            "live.get_trade_commission",
            "live.get_order_transaction_cost",
        ],
        setup=f"""
import {MODULE} as _t
_t.live = _t.ConvertibleTransactionDecider(0.0005, 5)
""",
    )
