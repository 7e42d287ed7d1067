# Stand-in for the outside gateway's callback objects.
"""The objects the gateway hands to a strategy's callbacks, as plain records.

Time fields carry the YYYYMMDDhhmmss digits followed by three millisecond digits.
"""

from dataclasses import dataclass, field

from pyrelo.enums import MarketType, OrderStatusType


@dataclass(slots=True)
class Snapshot:
    orig_time: int = 20240102093000000
    security_id: str = "000001"
    market_type: MarketType = MarketType.SZSE
    open_price: float = 10.0
    close_price: float = 0.0
    high_price: float = 10.2
    low_price: float = 9.9
    total_value_trade: float = 1.0e6
    total_volume_trade: int = 100000
    pre_close_price: float = 10.0
    ask_volume: list = field(default_factory=lambda: [100, 200, 300, 400, 500])
    ask_price: list = field(default_factory=lambda: [10.01, 10.02, 10.03, 10.04, 10.05])
    bid_volume: list = field(default_factory=lambda: [150, 250, 350, 450, 550])
    bid_price: list = field(default_factory=lambda: [10.0, 9.99, 9.98, 9.97, 9.96])
    high_limited: float = 11.0
    last_price: float = 10.0
    low_limited: float = 9.0
    open_interest: int = 0
    prev_settlement: float = 0.0
    iopv: float = 0.0
    trading_phase_code: str = "T0"


@dataclass(slots=True)
class TickOrder:
    order_time: int = 20240102093000000
    security_id: str = "000001"
    market_type: MarketType = MarketType.SZSE
    side: int = ord("1")
    biz_index: int = 1
    order_price: float = 10.0
    order_volume: int = 100
    order_type: int = ord("2")
    orig_order_no: int = 1


@dataclass(slots=True)
class TickTrade:
    trade_time: int = 20240102093000000
    security_id: str = "000001"
    market_type: MarketType = MarketType.SZSE
    bid_appl_seq_num: int = 2
    offer_appl_seq_num: int = 1
    biz_index: int = 1
    trade_price: float = 10.0
    trade_volume: int = 100
    value_trade: float = 1000.0
    trade_type: int = ord("F")


@dataclass(slots=True)
class Bar:
    security_id: str = "000001"
    market_type: MarketType = MarketType.SZSE
    end_time: int = 20240102093100000
    open: float = 10.0
    close: float = 10.1
    high: float = 10.2
    low: float = 9.9
    amount: float = 1.0e6
    volume: int = 100000
    prev_close: float = 10.0


@dataclass(slots=True)
class LoginRes:
    fund_account_id: str = "A1"
    error_code: int = 0
    client_seq_id: int = 1
    error_msg: str = ""


@dataclass(slots=True)
class AssetRes:
    fund_account_id: str = "A1"
    leaves_value: float = 0.0
    available_t1: float = 0.0
    frozen_all: float = 0.0
    market_value: float = 0.0
    total_asset: float = 0.0
    init_leaves_value: float = 0.0


@dataclass(slots=True)
class PositionRecord:
    security_id: str = "000001"
    market_id: MarketType = MarketType.SZSE
    init_qty: int = 0
    leaves_qty: int = 0
    available_qty: int = 0
    cost_price: float = 0.0
    last_price: float = 0.0
    market_value: float = 0.0
    profit_loss: float = 0.0


@dataclass(slots=True)
class OrderReport:
    client_order_id: int = 1
    security_id: str = "000001"
    order_price: float = 10.0
    order_status: OrderStatusType = OrderStatusType.UnSend
    order_qty: int = 100
    trade_qty: int = 0
    total_trade_value: float = 0.0
    last_match_qty: int = 0
    last_match_price: float = 0.0
    counter_order_id: int = 0
    frozen_trade_value: float = 0.0
    error_code: int = 0
    error_msg: str = ""


@dataclass(slots=True)
class TradeReport:
    client_order_id: int = 1
    security_id: str = "000001"
    trade_qty: int = 0
    trade_price: float = 0.0


@dataclass(slots=True)
class OrderActionError:
    client_order_id: int = 1
    error_code: int = 0
    error_msg: str = ""


@dataclass(slots=True)
class AlgoLoginRes:
    client_seq_id: int = 1
    trader_id: str = "T1"
    error_code: int = 0
    error_msg: str = ""


@dataclass(slots=True)
class CreateParentOrderRes:
    client_seq_id: int = 1
    sys_quote_id: int = 1
    error_code: int = 0
    error_msg: str = ""


@dataclass(slots=True)
class CancelParentOrderRes:
    sys_quote_id: int = 1
    error_code: int = 0
    error_msg: str = ""


@dataclass(slots=True)
class ControlParentOrderRes:
    control_type: object = None
    sys_quote_id: int = 1
    error_code: int = 0
    error_msg: str = ""


@dataclass(slots=True)
class ParentOrder:
    sys_quote_id: int = 1
    security_id: str = "000001"
    status: int = 0
    order_qty: int = 0
    trade_qty: int = 0


@dataclass(slots=True)
class ChildOrder:
    sys_quote_id: int = 1
    parent_quote_id: int = 1
    security_id: str = "000001"
    status: int = 0
    order_qty: int = 0
    trade_qty: int = 0


@dataclass(slots=True)
class ChildTrade:
    sys_quote_id: int = 1
    parent_quote_id: int = 1
    security_id: str = "000001"
    trade_qty: int = 0
    trade_price: float = 0.0
