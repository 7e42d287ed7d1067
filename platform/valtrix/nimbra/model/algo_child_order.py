# Stand-in for the outside engine algorithmic child-order model.
"""``AlgoChildOrder.from_relo(report, existing)``: the model of one order an algorithm placed."""


class AlgoChildOrder:
    def __init__(self):
        self.sys_quote_id = None
        self.parent_quote_id = None
        self.market_code = None
        self.status = None
        self.quantity = 0
        self.filled_quantity = 0
        self.updates = 0

    @classmethod
    def from_relo(cls, report, existing):
        model = cls() if existing is None else existing
        model.sys_quote_id = report.sys_quote_id
        model.parent_quote_id = report.parent_quote_id
        model.market_code = report.security_id
        model.status = report.status
        model.quantity = report.order_qty
        model.filled_quantity = report.trade_qty
        model.updates += 1
        return model
