"""A tour of the package on the offline data service.

Run after installing the package: python3 examples/tour.py
Nothing here touches your real home directory: the set-up tools run in a temporary one.
"""

import datetime
import os
import pathlib
import tempfile

import logbook

from valtrix import zlink
from valtrix.nimbra import const
from valtrix.nimbra.datac.services import calendar, equity_state
from valtrix.nimbra.datac.share import protocol
from valtrix.nimbra.utils import code_mapper, logtrap, mapping_ops, tagged_json


def section(title):
    print(f"\n== {title} ==")


section("Shared utilities")
record = {
    "day": datetime.date(2024, 1, 2),
    "at": datetime.datetime(2024, 1, 2, 9, 30),
    "status": const.ORDER_STATUS.FILLED,
}
text = tagged_json.convert_dict_to_json(record)
print("tagged JSON:", text)
print("read back equal:", tagged_json.convert_json_to_dict(text) == record)

settings = {"base": {"start_date": "2024-01-02", "frequency": "1d"}}
mapping_ops.deep_update({"base": {"frequency": "1m"}, "mod": {"sys_analyser": True}}, settings)
print("merged settings:", settings)

for code in ("000001.XSHE", "600000.XSHG", "00700.XHKG", "430047.BJ"):
    print(f"{code} -> {code_mapper.convert_exchange_to_wind(code)}")

logger = logbook.Logger("tour")
shown = logbook.TestHandler()
logger.handlers.append(shown)
with logtrap.LogTrap(logger) as trap:
    logger.info("held back until replay")
    holder = logger.handlers[0]  # while trapped, the logger's only handler holds the records
print("records while trapped:", len(shown.records), "| captured:", len(holder.captured))
trap.replay()
print("records after replay:", [r.message for r in shown.records])

section("SDK set-up and login (in a temporary home)")
from valtrix.nimbra.sdk import cred_env, relay_check
from valtrix.nimbra.utils import login

home_before = os.environ.get("HOME")
with tempfile.TemporaryDirectory() as home:
    os.environ["HOME"] = home
    try:
        bashrc = pathlib.Path(home, ".bashrc")
        bashrc.write_text("alias ll='ls -l'\n", encoding="utf8")
        cred_env.set_to_environ("VALTRIX_LICENSE", "demo_user:demo pass")
        lines = bashrc.read_text(encoding="utf8").splitlines()
        print(".bashrc now has", len(lines), "lines; mode", oct(bashrc.stat().st_mode & 0o777))
        print("account read back:", cred_env.get_license_info()[0], "/ ******")
        login.init_zlink()
        print("data service logged in as:", zlink.logged_in_user)
    finally:
        # Put HOME back before the temporary home is removed, so it never names a missing folder.
        if home_before is None:
            os.environ.pop("HOME", None)
        else:
            os.environ["HOME"] = home_before
print(
    "proxy socks5://127.0.0.1:1080 accepted:",
    relay_check.verify_proxy_uri("socks5://127.0.0.1:1080"),
)
try:
    relay_check.verify_proxy_uri("https://127.0.0.1:8080")
except ValueError as exc:
    print("proxy https://... refused:", exc)

section("Wire protocol")
print("MSG_TYPE[2] =", protocol.MSG_TYPE[2], "| header format", protocol.HEADER_FORMAT)

section("Trading calendar")
days = calendar.get_trading_dates("2024-09-26", "2024-10-10")
print("trading days 2024-09-26..2024-10-10:", [d.isoformat() for d in days])
print("previous trading day of 2024-10-08:", calendar.get_previous_trading_date("2024-10-08"))
print("next trading day of 2024-09-30:", calendar.get_next_trading_date("2024-09-30"))
print("5th trading day after 2024-09-30:", calendar.get_next_trading_date("2024-09-30", n=5))
print("as CSV text:")
print(calendar.get_trading_dates.http_converter(days[:3]))

section("Stock status")
flags = equity_state.is_suspended("000002.SZ", "2024-03-01", "2024-03-08")
print("suspension flags of 000002.SZ:")
print(flags)
print("special-treatment flags of 000002.SZ in early June 2024:")
print(equity_state.is_st_stock("000002.SZ", "2024-06-03", "2024-06-05"))
print("members of the industry 银行:", list(equity_state.get_industry("银行", date="2024-01-02")))
print(
    "suspension days:",
    equity_state.get_suspend_days(["000002.SZ", "600000.SH"], "2020-01-01", "2024-12-31"),
)

section("Dividends, adjustment factors and the yield curve")
import pandas as pd

from valtrix.nimbra.datac.services import quote_history

with pd.option_context("display.width", 120, "display.max_columns", 8):
    dividends = quote_history.get_dividend("601318.SH", "2023-01-01", "2024-12-31")
    print("cash dividends of 601318.SH per 10 shares (before tax):")
    print(dividends[["dividend_cash_before_tax", "ex_dividend_date", "quarter", "round_lot"]])
    print("adjustment factors of 000001.SZ and 600000.SH:")
    print(quote_history.get_ex_factor(["000001.SZ", "600000.SH"]))
    print("splits of 000001.SZ:")
    print(quote_history.get_split("000001.SZ"))
    print("government-bond yields (%), first days of 2024:")
    print(quote_history.get_yield_curve("2024-01-02", "2024-01-05", tenor=["1Y", "10Y", "30Y"]))
    print("daily change of the post-adjusted close:")
    print(quote_history.get_price_change_rate(["000001.SZ", "600000.SH"], 20240311, 20240315))
section("Industry classification, performance reports and forecasts")
from valtrix.nimbra.datac.services import financial, sector_class
from valtrix.nimbra.datac.services.orm import fin_catalog

print("first-level industries (source 14):")
print(sector_class.get_instrument_industry(["000001.SZ", "000002.SZ", "300750.SZ"]))
print("all three levels of 000002.SZ, reclassified in 2021:")
print(sector_class.get_instrument_industry("000002.SZ", level=0).T)
report = financial.current_performance("601318.SH", info_date="2024-12-31")
latest = report.iloc[-1]
print(
    f"latest express report of 601318.SH ({latest['end_date']}):",
    financial.INFO_TYPE_MAP[latest["info_type"]],
    "|",
    financial.ENTERPRISE_TYPE_MAP[latest["enterprise_type"]],
    "| roe",
    latest["roe"],
)
forecast = financial.performance_forecast("300750.SZ", fields=["forecast_type"])
print("forecasts of 300750.SZ:")
print(forecast[["end_date", "forecast_type", "forecast_description"]].to_string(index=False))
print(
    "point-in-time financial fields:",
    len(fin_catalog.FIELDS_LIST_EX),
    "| first:",
    fin_catalog.FIELDS_LIST_EX[:3],
)

section("Backtest data source: daily and one-minute bar history")
from valtrix.nimbra.environment import Environment
from valtrix.nimbra.mod.mod_quant_data.data_sources.remote_source import RemoteSource

engine_env = Environment()
source = RemoteSource()
engine_env.instruments = {ins.market_code: ins for ins in source.get_instruments()}
stock = engine_env.instruments["000002.SZ"]
at = datetime.datetime(2024, 3, 8, 15, 0)
daily = source.history_bars(stock, 5, "1d", ["orig_time", "close_price", "volume"], at)
print("last 5 daily bars of 000002.SZ up to 2024-03-08 (suspended days left out):")
for bar in daily:
    print(f"  {bar['orig_time']}  close {bar['close_price']:.2f}  volume {bar['volume']:.0f}")
minutes = source.history_bars(stock, 3, "1m", ["orig_time", "close_price"], at)
print("last 3 one-minute bars:", [(int(t), float(c)) for t, c in minutes])
print("5-minute closes:", source.history_bars(stock, 4, "5m", "close_price", at).tolist())
print("data range of daily bars:", source.available_data_range("1d"))
