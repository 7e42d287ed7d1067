# Stand-in for the outside engine position module.
"""``Position(market_code, direction, init_quantity)`` with ``set_state`` for the rest."""

_STATE_KEYS = ("quantity", "available_qty", "avg_price", "last_price", "market_value", "daily_pnl")


class Position:
    def __init__(self, market_code, direction, init_quantity=0):
        self.market_code = market_code
        self.direction = direction
        self.init_quantity = init_quantity
        self.quantity = 0
        self.available_qty = 0
        self.avg_price = 0.0
        self.last_price = 0.0
        self.market_value = 0.0
        self.daily_pnl = 0.0

    def set_state(self, state):
        for key in _STATE_KEYS:
            setattr(self, key, state[key])
