# Stand-in for the outside engine level-2 order model.
"""A level-2 order record, made with ``L2Order.__from_create__`` from nine positional values."""


class L2Order:
    __slots__ = (
        "biz_index",
        "datetime",
        "l2_order_type",
        "market_code",
        "order_type",
        "orig_order_no",
        "price",
        "quantity",
        "side",
    )

    @classmethod
    def __from_create__(
        cls, biz_index, market_code, dt, side, price, quantity, order_type, orig_order_no, l2_type
    ):
        o = cls()
        o.biz_index = biz_index
        o.market_code = market_code
        o.datetime = dt
        o.side = side
        o.price = price
        o.quantity = quantity
        o.order_type = order_type
        o.orig_order_no = orig_order_no
        o.l2_order_type = l2_type
        return o
