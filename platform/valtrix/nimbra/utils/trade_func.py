# Stand-in for the outside engine trading helpers (gateway code translators).
"""Translators from the gateway's codes to the engine's: exchange suffix, trading type, level-2
order side, order type, level-2 order type and trade type."""

from pyrelo.enums import MarketType, TDType
from valtrix.nimbra.const import ORDER_TYPE, SIDE

_EXCHANGE = {MarketType.SZSE: "SZ", MarketType.SSE: "SH"}
_SIDE = {
    MarketType.SZSE: {"1": SIDE.BUY, "2": SIDE.SELL},
    MarketType.SSE: {"B": SIDE.BUY, "S": SIDE.SELL},
}
_ORDER_TYPE = {
    MarketType.SZSE: {"1": ORDER_TYPE.MARKET, "2": ORDER_TYPE.LIMIT, "U": ORDER_TYPE.LIMIT},
    MarketType.SSE: {"A": ORDER_TYPE.LIMIT, "D": ORDER_TYPE.LIMIT},
}
_L2_ORDER_TYPE = {
    MarketType.SZSE: {"1": "market", "2": "limit", "U": "best_own"},
    MarketType.SSE: {"A": "add", "D": "delete"},
}
_TRADE_TYPE = {"F": "fill", "4": "cancel"}


def get_exchane_from_relo_mdtype(market_type):
    """The exchange suffix of the gateway's market type ("SZ", "SH")."""
    return _EXCHANGE[market_type]


def get_relo_tdtype(dest):
    """The gateway trading type named by an upper-case destination text."""
    try:
        return TDType[dest]
    except KeyError:
        raise ValueError(f"unknown trading destination: {dest}") from None


def get_side_from_relo_l2_order(side, market_type):
    return _SIDE[market_type][side]


def get_order_type_from_relo_l2_order(order_type, market_type):
    return _ORDER_TYPE[market_type][order_type]


def get_l2order_type_from_relo(order_type, market_type):
    return _L2_ORDER_TYPE[market_type][order_type]


def get_trade_type_from_relo(trade_type):
    return _TRADE_TYPE[trade_type]
