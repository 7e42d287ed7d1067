# Stand-in for the outside engine constants module.
"""Engine enumerations.

Only ``enum`` is imported here: the tagged JSON decoder looks enumerations up by
name on this module, so every public attribute should be a constant.
"""

from enum import Enum


class CustomEnum(Enum):
    """Base of the engine's enumerations; a member reads as "ENUM_NAME.MEMBER"."""

    def __str__(self):
        return f"{type(self).__name__}.{self.name}"

    def __repr__(self):
        return self.__str__()


class EVENT(CustomEnum):
    PRE_BEFORE_TRADING = "PRE_BEFORE_TRADING"
    BEFORE_TRADING = "BEFORE_TRADING"
    OPEN_AUCTION = "OPEN_AUCTION"
    AFTER_TRADING = "AFTER_TRADING"
    BAR = "BAR"
    TICK = "TICK"
    L2_ORDER = "L2_ORDER"
    L2_TRANSACTION = "L2_TRANSACTION"
    LOGIN = "LOGIN"
    QUERY_ACCOUNT = "QUERY_ACCOUNT"
    QUERY_POSITION = "QUERY_POSITION"
    ORDER_CREATION_PASS = "ORDER_CREATION_PASS"
    TRADE = "TRADE"
    ORDER_CANCELLATION_PASS = "ORDER_CANCELLATION_PASS"
    ORDER_PENDING_CANCEL = "ORDER_PENDING_CANCEL"
    ORDER_UNSOLICITED_UPDATE = "ORDER_UNSOLICITED_UPDATE"
    ORDER_CANCELLATION_REJECT = "ORDER_CANCELLATION_REJECT"
    ALGO_LOGIN = "ALGO_LOGIN"
    PARENT_ORDER_CREATE = "PARENT_ORDER_CREATE"
    PARENT_ORDER_CANCEL = "PARENT_ORDER_CANCEL"
    PARENT_ORDER_PAUSE = "PARENT_ORDER_PAUSE"
    PARENT_ORDER_RESUME = "PARENT_ORDER_RESUME"
    PARENT_ORDER_UPDATE = "PARENT_ORDER_UPDATE"
    CHILD_ORDER_UPDATE = "CHILD_ORDER_UPDATE"
    CHILD_ORDER_TRADE = "CHILD_ORDER_TRADE"


class ORDER_STATUS(CustomEnum):
    PENDING_NEW = "PENDING_NEW"
    ACTIVE = "ACTIVE"
    PARTIALLY_FILLED = "PARTIALLY_FILLED"
    FILLED = "FILLED"
    CANCELLED = "CANCELLED"
    REJECTED = "REJECTED"


class SIDE(CustomEnum):
    BUY = "BUY"
    SELL = "SELL"
    CONVERT_STOCK = "CONVERT_STOCK"


class POSITION_DIRECTION(CustomEnum):
    LONG = "LONG"


class INSTRUMENT_TYPE(CustomEnum):
    CONVERTIBLE = "CONVERTIBLE"


class RUN_TYPE(CustomEnum):
    BACKTEST = "BACKTEST"


class MATCHING_TYPE(CustomEnum):
    COUNTERPARTY_OFFER = "COUNTERPARTY_OFFER"


class DEFAULT_ACCOUNT_TYPE(CustomEnum):
    FUTURE = "FUTURE"


class COMMISSION_TYPE(CustomEnum):
    BY_MONEY = "BY_MONEY"
    BY_VOLUME = "BY_VOLUME"


class TRADING_CALENDAR_TYPE(CustomEnum):
    EXCHANGE = "EXCHANGE"


class ORDER_TYPE(CustomEnum):
    MARKET = "MARKET"
    LIMIT = "LIMIT"


class POSITION_EFFECT(CustomEnum):
    OPEN = "OPEN"
    CLOSE = "CLOSE"
