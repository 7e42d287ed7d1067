# Stand-in for the remote data service's content: sample corporate actions and market statistics.
"""Sample corporate actions, yield curves and turnover rates of the offline data service.

Synthetic figures, built in code without randomness. Dates are "YYYYMMDD" texts,
as the service writes them.
"""

# Ex-rights events come from the sample bars (valtrix.sample_bars.EX_FACTORS), whose
# unadjusted prices drop by them; the service adds a first row per stock, its
# listing day with the factors 1.0, from which the cumulative factor starts.

# Share splits: (ex_date, split factor: new shares per old share).
SPLITS = {
    "000001.SZ": (("20160616", 1.1),),
    "600000.SH": (("20231115", 1.2),),
}

# Cash dividends: (announcement day, pre-tax cash per share, record day, ex day,
# payout day, advance day (pre-plan announcement), report period). A plan that
# pays nothing is announced with the amount 0.0 and no payout dates.
DIVIDENDS = {
    "000001.SZ": (
        ("20200522", 0.218, "20200527", "20200528", "20200528", "20200214", "20191231"),
        ("20210507", 0.18, "20210513", "20210514", "20210514", "20210202", "20201231"),
        ("20220715", 0.228, "20220721", "20220722", "20220722", "20220310", "20211231"),
        ("20230607", 0.285, "20230613", "20230614", "20230614", "20230309", "20221231"),
        ("20240606", 0.719, "20240613", "20240614", "20240614", "20240315", "20231231"),
        ("20241009", 0.246, "20241010", "20241011", "20241011", "20240816", "20240630"),
    ),
    "000002.SZ": (
        ("20200813", 1.045, "20200819", "20200820", "20200820", "20200331", "20191231"),
        ("20210716", 0.978, "20210722", "20210723", "20210723", "20210331", "20201231"),
        ("20220812", 0.7, "20220818", "20220819", "20220819", "20220331", "20211231"),
        ("20230728", 0.68, "20230803", "20230804", "20230804", "20230331", "20221231"),
        ("20240628", 0.0, None, None, None, "20240331", "20231231"),
    ),
    "300750.SZ": (
        ("20210729", 0.24, "20210804", "20210805", "20210805", "20210427", "20201231"),
        ("20220714", 0.6528, "20220720", "20220721", "20220721", "20220421", "20211231"),
        ("20230413", 2.52, "20230419", "20230420", "20230420", "20230309", "20221231"),
        ("20240424", 5.028, "20240429", "20240430", "20240430", "20240315", "20231231"),
        ("20240925", 2.0, "20240930", "20241008", "20241008", "20240726", "20240630"),
    ),
    "600000.SH": (
        ("20200715", 0.59, "20200722", "20200723", "20200723", "20200428", "20191231"),
        ("20210715", 0.49, "20210721", "20210722", "20210722", "20210430", "20201231"),
        ("20220714", 0.42, "20220720", "20220721", "20220721", "20220429", "20211231"),
        ("20230712", 0.32, "20230718", "20230719", "20230719", "20230428", "20221231"),
        ("20240711", 0.41, "20240717", "20240718", "20240718", "20240430", "20231231"),
    ),
    "601318.SH": (
        ("20200820", 0.80, "20200902", "20200903", "20200903", "20200821", "20200630"),
        ("20210420", 1.40, "20210428", "20210429", "20210429", "20210210", "20201231"),
        ("20210819", 0.88, "20210902", "20210903", "20210903", "20210827", "20210630"),
        ("20220420", 1.50, "20220427", "20220428", "20220428", "20220317", "20211231"),
        ("20231019", 0.93, "20231026", "20231027", "20231027", "20230822", "20230930"),
        ("20240620", 1.50, "20240626", "20240627", "20240627", "20240321", "20231231"),
    ),
}

# Yield-curve tenors of the service, with the tenor in years, and the first day
# on which each tenor is quoted (earlier days carry None for it).
YIELD_TENORS = (
    ("yield_0s", 0.0),
    ("yield_1m", 1 / 12),
    ("yield_2m", 2 / 12),
    ("yield_3m", 3 / 12),
    ("yield_6m", 6 / 12),
    ("yield_9m", 9 / 12),
    ("yield_1y", 1.0),
    ("yield_2y", 2.0),
    ("yield_3y", 3.0),
    ("yield_4y", 4.0),
    ("yield_5y", 5.0),
    ("yield_6y", 6.0),
    ("yield_7y", 7.0),
    ("yield_8y", 8.0),
    ("yield_9y", 9.0),
    ("yield_10y", 10.0),
    ("yield_15y", 15.0),
    ("yield_20y", 20.0),
    ("yield_30y", 30.0),
    ("yield_40y", 40.0),
    ("yield_50y", 50.0),
)
TENOR_QUOTED_FROM = {"yield_40y": "20071101", "yield_50y": "20091124"}

# Turnover-rate columns of the service, with the number of trading days each covers.
TURNOVER_WINDOWS = (
    ("today", 1),
    ("week", 5),
    ("month", 21),
    ("three_month", 63),
    ("six_month", 126),
    ("year", 250),
    ("current_year", None),
)
