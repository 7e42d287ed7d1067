# Stand-in for the outside engine algorithmic child-trade model.
"""``AlgoChildTrade.from_relo(report, existing)``: the model of one trade of a child order."""

from valtrix.nimbra.model._report_model import ReportModel


class AlgoChildTrade(ReportModel):
    FIELDS = (
        ("sys_quote_id", "sys_quote_id", None),
        ("parent_quote_id", "parent_quote_id", None),
        ("market_code", "security_id", None),
        ("quantity", "trade_qty", 0),
        ("price", "trade_price", 0.0),
    )
