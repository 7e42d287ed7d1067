# Stand-in for the outside engine algorithmic parent-order model.
"""``AlgoParentOrder.from_relo(report, existing)``: the model of one gateway parent order."""

from valtrix.nimbra.model._report_model import ReportModel


class AlgoParentOrder(ReportModel):
    FIELDS = (
        ("sys_quote_id", "sys_quote_id", None),
        ("market_code", "security_id", None),
        ("status", "status", None),
        ("quantity", "order_qty", 0),
        ("filled_quantity", "trade_qty", 0),
    )
