# Stand-in for the outside engine trade model.
"""An engine trade, made with ``Trade.__from_create__`` from keyword arguments."""

import itertools

_ids = itertools.count(1)


class Trade:
    __slots__ = (
        "amount",
        "frozen_price",
        "market_code",
        "order_id",
        "position_effect",
        "price",
        "side",
        "trade_id",
    )

    @classmethod
    def __from_create__(
        cls, order_id, price, amount, side, position_effect, market_code, frozen_price=None
    ):
        trade = cls()
        trade.trade_id = next(_ids)
        trade.order_id = order_id
        trade.price = price
        trade.amount = amount
        trade.side = side
        trade.position_effect = position_effect
        trade.market_code = market_code
        trade.frozen_price = frozen_price
        return trade
