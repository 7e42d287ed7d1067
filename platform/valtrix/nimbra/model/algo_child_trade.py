# Stand-in for the outside engine algorithmic child-trade model.
"""``AlgoChildTrade.from_relo(report, existing)``: the model of one trade of a child order."""


class AlgoChildTrade:
    def __init__(self):
        self.sys_quote_id = None
        self.parent_quote_id = None
        self.market_code = None
        self.quantity = 0
        self.price = 0.0
        self.updates = 0

    @classmethod
    def from_relo(cls, report, existing):
        model = cls() if existing is None else existing
        model.sys_quote_id = report.sys_quote_id
        model.parent_quote_id = report.parent_quote_id
        model.market_code = report.security_id
        model.quantity = report.trade_qty
        model.price = report.trade_price
        model.updates += 1
        return model
