# Stand-in for the data service's field lists: the figure columns of its margin and share tables.
"""Field tables of the data service, defined once for the offline service and the tests."""

# Margin-trading detail (margin_detail), after market_code and trade_date, in this order.
MARGIN_FIELDS = (
    "borrow_money_balance",
    "purch_with_borrow_money",
    "repayment_of_borrow_money",
    "sec_lending_balance",
    "sales_of_borrowed_sec",
    "repayment_of_borrow_sec",
    "sec_lending_balance_vol",
    "margin_trade_balance",
)

# Share capital (get_share_daily), after market_code and trade_date, in this order.
SHARE_FIELDS = ("tot_share", "float_a_share", "non_tradable_share", "tot_a_share")
