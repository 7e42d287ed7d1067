"""Reply tables that change under the reader, for the quote-history functions that read columns in
place, with Python twins of their documented steps to compare against.

Two kinds of hostility:
- a DataFrame subclass whose own lookup of one column label gives a column of another length;
- a column label whose hash, at its `at`-th call during the call, drops every other row of the
  table (and every hash makes the table look its labels up afresh, so that each later lookup
  hashes again): the result must be the twin's on the table as it was before, or as it is after.

`check(function, hostility)` runs one case and raises AssertionError on a wrong result; it is run in
a child process, since a reader that trusts a row count taken elsewhere reads past a column's end.
"""

import numpy as np
import pandas as pd

from tests.datac.services.test_quote_history import DIVIDEND_SERVICE_COLUMNS
from valtrix import ServiceReply, zlink
from valtrix.nimbra.datac.services import quote_history as qh

ROWS = 64
DIVIDEND_COLUMNS = [
    "declaration_announcement_date",
    "dividend_cash_before_tax",
    "market_code",
    "book_closure_date",
    "ex_dividend_date",
    "payable_date",
    "advance_date",
    "quarter",
]
DIVIDEND_DATES = [
    "declaration_announcement_date",
    "book_closure_date",
    "ex_dividend_date",
    "payable_date",
    "advance_date",
]


# -- the tables ---------------------------------------------------------------------------------------


def yield_table(rows=ROWS):
    days = pd.date_range("2020-01-01", periods=rows).strftime("%Y%m%d").astype(int)
    data = {"end_date": days}
    for k, name in enumerate(list(qh.yield_curve_fields)[1:]):
        data[name] = np.full(rows, 0.25 * k)
    return pd.DataFrame(data)


def dividend_table(rows=ROWS):
    def texts(values):
        return pd.Series(list(values), dtype=object)

    days = pd.date_range("2020-01-01", periods=rows).strftime("%Y%m%d")
    return pd.DataFrame(
        {
            "date_dvd_ann": texts(days),
            "dvd_per_share_pre_tax_cash": np.full(rows, 0.05),
            "market_code": texts(f"{i % 4:06d}.SZ" for i in range(rows)),
            "date_eqy_record": texts(["20240613"] * rows),
            "date_ex": texts(["20240614"] * rows),
            "date_dvd_payout": texts(["20240614"] * rows),
            "div_prelandate": texts(["20240315"] * rows),
            "report_period": texts(["20231231", "20230630"] * (rows // 2)),
        }
    )


def price_table(rows=ROWS):
    """Two securities, A rising 10% a day and B 20%, one row per security and day."""
    days = np.arange(rows // 2)
    index = pd.MultiIndex.from_product([["A", "B"], days], names=["market_code", "orig_time"])
    close = np.concatenate([10 * 1.1**days, 10 * 1.2**days])
    return pd.DataFrame({"close_price": close, "open_price": close}, index=index)


# -- the twins: the documented steps after the table is in hand ---------------------------------------


def yield_curve_twin(data):
    if data is None or data.empty:
        return None
    data = data.copy()
    data.rename(columns=qh.yield_curve_fields, inplace=True)
    data = data.set_index("date")
    data.index = pd.Index([qh.int8_to_date(int(v)) for v in data.index])
    data = data.replace({None: np.nan})
    return data[list(qh.yield_curve_fields.values())[1:]]


def quarter_twin(period):
    month = int(period[4:6])
    return period[:4] + ("q" + str((month - 1) // 3 + 1) if 1 <= month <= 12 else "q1")


def dividend_twin(data):
    """Two codes asked: the two-level shape."""
    df = data[DIVIDEND_SERVICE_COLUMNS]
    df = df.rename(columns={"date_dvd_ann": "declaration_announcement_date"})
    df = df.dropna(subset=["declaration_announcement_date", "market_code"]).copy()
    df.columns = DIVIDEND_COLUMNS
    df["dividend_cash_before_tax"] = df["dividend_cash_before_tax"] * 10.0
    df["round_lot"] = 10
    for name in DIVIDEND_DATES:
        df[name] = pd.to_datetime(df[name])
    df["quarter"] = df["quarter"].map(quarter_twin)
    df = df[df["dividend_cash_before_tax"] > 0]
    return df.set_index(["market_code", "declaration_announcement_date"]).sort_index()


def price_change_twin(df):
    """Two codes asked: the price-change table, by date and code ascending."""
    series = df["close_price"].groupby(level="market_code").pct_change().dropna()
    if series.empty:
        return None
    return series.unstack(level="market_code").sort_index().sort_index(axis=1)


def ask_yield_curve(table):
    zlink.set_reply("get_yield_curve", lambda *args, **kwargs: ServiceReply(table, 0, "success"))
    return qh.get_yield_curve(20200101, 20200110)


def ask_dividend(table):
    zlink.set_reply("divident", lambda *args, **kwargs: ServiceReply(table, 0, "success"))
    return qh.get_dividend(["000000.SZ", "000001.SZ"])


def ask_price_change(table):
    qh.get_price = lambda **kwargs: table
    return qh.get_price_change_rate(["A", "B"], 20240102, 20240105)


# function: (make the table, the column the hostility concerns, ask ours, the twin)
FUNCTIONS = {
    "get_yield_curve": (yield_table, "yield_1y", ask_yield_curve, yield_curve_twin),
    "get_dividend": (dividend_table, "dvd_per_share_pre_tax_cash", ask_dividend, dividend_twin),
    "get_price_change_rate": (price_table, "close_price", ask_price_change, price_change_twin),
}


# -- the hostility ------------------------------------------------------------------------------------


def reshaping(table, name, reshape):
    """`table` as a DataFrame subclass whose own lookup of the label `name` gives reshape(column)."""

    class Reshaped(pd.DataFrame):
        def __getitem__(self, key):
            column = super().__getitem__(key)
            if isinstance(key, str) and key == name:
                return reshape(column)
            return column

    return Reshaped(table)


RESHAPES = {
    "shorter column": lambda column: column.iloc[::2].copy(),
    "longer column": lambda column: price_table(2 * ROWS)["close_price"],
}


class Dropper:
    """Counts the hashes of its label while armed; the `at`-th drops every other row of the table."""

    def __init__(self, at):
        self.at, self.calls, self.table, self.dropped = at, 0, None, False

    def hashed(self, label):
        table = self.table
        if table is not None:
            self.calls += 1
            if self.calls == self.at:
                table.drop(table.index[1::2], inplace=True)
                self.dropped = True
            table.columns = list(table.columns)
        return str.__hash__(label)


class DroppingLabel(str):
    __eq__ = str.__eq__

    def __hash__(self):
        return self.dropper.hashed(self)


def with_dropping_label(table, name, dropper):
    label = DroppingLabel(name)
    label.dropper = dropper
    table.columns = [label if c == name else c for c in table.columns]
    dropper.table = table
    return table


def same(ours, twin):
    if ours is None or twin is None:
        return ours is None and twin is None
    try:
        pd.testing.assert_frame_equal(ours, twin)
    except AssertionError:
        return False
    return True


def check(function, hostility):
    make, name, ask, twin = FUNCTIONS[function]
    if hostility in RESHAPES:
        reshape = RESHAPES[hostility]
        ours = ask(reshaping(make(), name, reshape))
        expected = twin(reshaping(make(), name, reshape))
        assert same(ours, expected), f"{function}, {hostility}:\n{ours}\nexpected\n{expected}"
        return
    # How often the call hashes the label when nothing is dropped; then a drop at each of them.
    counter = Dropper(0)
    ask(with_dropping_label(make(), name, counter))
    assert counter.calls > 0, f"{function} never hashed the label"
    for at in range(1, counter.calls + 1):
        dropper = Dropper(at)
        table = with_dropping_label(make(), name, dropper)
        ours = ask(table)
        dropper.table = None
        assert dropper.dropped, f"{function}: hash {at} of {counter.calls} never came"
        before, after = twin(make()), twin(table.copy())
        assert same(ours, before) or same(ours, after), (
            f"{function}, rows dropped at hash {at}:\n{ours}\nexpected\n{before}\nor\n{after}"
        )
