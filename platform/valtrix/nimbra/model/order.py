# Stand-in for the outside engine order model.
"""An engine order: the live bridge changes its status, quantities and prices in place."""

import itertools

from valtrix.nimbra.const import ORDER_STATUS

_ids = itertools.count(1)


class Order:
    def __init__(self, market_code, quantity, side, price=None, position_effect=None):
        self.order_id = next(_ids)
        self.secondary_order_id = None
        self.market_code = market_code
        self.quantity = quantity
        self.side = side
        self.position_effect = position_effect
        self.price = price
        self.status = ORDER_STATUS.PENDING_NEW
        self.avg_price = 0.0
        self.filled_quantity = 0
        self.unfilled_quantity = quantity
        self.frozen_cash = 0.0
        self.message = ""

    def set_frozen_cash(self, value):
        self.frozen_cash = value

    def mark_rejected(self, reject_reason):
        self.status = ORDER_STATUS.REJECTED
        self.message = reject_reason

    def is_final(self):
        return self.status in (ORDER_STATUS.FILLED, ORDER_STATUS.CANCELLED, ORDER_STATUS.REJECTED)

    def __repr__(self):
        return (
            f"Order(order_id={self.order_id}, market_code={self.market_code!r}, "
            f"status={self.status}, filled_quantity={self.filled_quantity})"
        )
