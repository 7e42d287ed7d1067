# Stand-in for the outside engine account module.
"""``Asset``: the funds of one trading account as the gateway reports them."""


class Asset:
    def __init__(
        self,
        account_id,
        available_cash,
        frozen_cash,
        market_value,
        total_value,
        balance,
        init_balance,
    ):
        self.account_id = account_id
        self.available_cash = available_cash
        self.frozen_cash = frozen_cash
        self.market_value = market_value
        self.total_value = total_value
        self.balance = balance
        self.init_balance = init_balance
