# Stand-in for the outside engine level-2 transaction model.
"""A level-2 transaction, made with ``L2Transaction.__from_create__`` from ten positional values."""


class L2Transaction:
    __slots__ = (
        "bid_seq_num",
        "biz_index",
        "datetime",
        "market_code",
        "offer_seq_num",
        "price",
        "quantity",
        "side",
        "trade_type",
        "value",
    )

    @classmethod
    def __from_create__(
        cls, biz_index, market_code, dt, side, price, quantity, value, trade_type, bid_no, offer_no
    ):
        t = cls()
        t.biz_index = biz_index
        t.market_code = market_code
        t.datetime = dt
        t.side = side
        t.price = price
        t.quantity = quantity
        t.value = value
        t.trade_type = trade_type
        t.bid_seq_num = bid_no
        t.offer_seq_num = offer_no
        return t
