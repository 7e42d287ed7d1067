# Stand-in for the outside gateway's enumerations.
"""Enumerations of the gateway: market-data, market, subscription, trading and algorithmic types,
order statuses and algorithmic control types."""

from enum import Enum

__all__ = [
    "AlgoControlType",
    "AlgoType",
    "MDType",
    "MarketType",
    "OrderStatusType",
    "SubscribeDataType",
    "TDType",
]


class MDType(Enum):
    ReMD = 1
    AMD = 2


class MarketType(Enum):
    SSE = 1
    SZSE = 2


class SubscribeDataType(Enum):
    Snapshot = 1
    TickOrder = 2
    TickTrade = 3
    Bar = 4


class TDType(Enum):
    SIM = 1
    CTP = 2
    ATP = 3


class AlgoType(Enum):
    ATX = 1


class OrderStatusType(Enum):
    UnSend = 0
    Sended = 1
    PartiallyFilled = 2
    Filled = 3
    PartiallyFilledPartiallyCancelled = 4
    WaitCancelled = 5
    PartiallyFilledWaitCancelled = 6
    Cancelled = 7
    Reject = 8
    Unknown = 9


class AlgoControlType(Enum):
    Pause = 1
    Resume = 2
