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

# Performance-report figures (current_performance), after the keys, in this order.
PERFORMANCE_FIELDS = (
    "operating_revenue",
    "gross_profit",
    "operating_profit",
    "total_profit",
    "np_parent_owners",
    "net_profit_cut",
    "net_operate_cashflow",
    "total_assets",
    "se_parent_owners",
    "se_without_minority",
    "total_shares",
    "basic_eps",
    "eps_weighted",
    "eps_cut_epscut",
    "eps_cut_weighted",
    "roe",
    "roe_weighted",
    "roe_cut",
    "roe_cut_weighted",
    "net_operate_cashflow_per_share",
    "equity_per_share",
    "operating_revenue_yoy",
    "gross_profit_yoy",
    "operating_profit_yoy",
    "total_profit_yoy",
    "np_parent_minority_pany_yoy",
    "ne_t_minority_ty_yoy",
    "net_operate_cash_flow_yoy",
    "total_assets_to_opening",
    "se_without_minority_to_opening",
    "basic_eps_yoy",
    "eps_weighted_yoy",
    "eps_cut_yoy",
    "eps_cut_weighted_yoy",
    "roe_yoy",
    "roe_weighted_yoy",
    "roe_cut_yoy",
    "roe_cut_weighted_yoy",
    "net_operate_cash_flow_per_share_yoy",
    "net_asset_psto_opening",
)

# Performance forecasts (fina_forecast), after the keys, in this order.
PERFORMANCE_FORECAST_FIELDS = (
    "forecast_type",
    "forecast_description",
    "forecast_growth_rate_floor",
    "forecast_growth_rate_ceiling",
    "forecast_earning_floor",
    "forecast_earning_ceiling",
    "forecast_np_floor",
    "forecast_np_ceiling",
    "forecast_eps_floor",
    "forecast_eps_ceiling",
    "net_profit_yoy_const_forecast",
)
