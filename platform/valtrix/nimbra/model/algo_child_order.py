# Stand-in for the outside engine algorithmic child-order model.
"""``AlgoChildOrder.from_relo(report, existing)``: the model of one order an algorithm placed."""

from valtrix.nimbra.model._report_model import ReportModel


class AlgoChildOrder(ReportModel):
    FIELDS = (
        ("sys_quote_id", "sys_quote_id", None),
        ("parent_quote_id", "parent_quote_id", None),
        ("market_code", "security_id", None),
        ("status", "status", None),
        ("quantity", "order_qty", 0),
        ("filled_quantity", "trade_qty", 0),
    )
