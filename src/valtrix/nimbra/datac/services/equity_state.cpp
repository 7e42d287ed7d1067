// Stock-status services of the data interface: suspension and special-treatment flags, industry and
// concept members, margin trading, share capital and stock-connect holdings.
//
// Every function asks the data service through `zlink` and reads its module globals at call time, so
// a replaced client, clock or helper takes effect. Replies are never changed in place: a reply table
// may be shared with the client, and the module's own tables are handed out only as copies.
#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "flag_days.hpp"
#include "nimbra/frames.hpp"
#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_dates.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"
#include "nimbra/service.hpp"

namespace nimbra::equity_state {

using service::Success;

// The calendar request of the flag functions names the SH exchange.
py::list sh_exchange() {
  return list_of(py::str("SH"));
}

// Reply policies. A failed calendar or flag reply would otherwise read as a range without trading
// days or as "never flagged"; a missing table fails first, whatever the code (see require_table).
constexpr service::Policy kFlagReply{.success = Success::ApiRspCodeIsSucc, .none_is_nothing = false};
// Suspension days: failure and an empty table give None; a success without a table fails on `empty`.
constexpr service::Policy kSuspendDaysReply{
    .success = Success::ApiRspCodeIsSucc, .none_is_nothing = false, .empty_is_nothing = true};
// Members of an industry or concept: failure, no table and an empty table give None.
constexpr service::Policy kMembersReply{.success = Success::ApiRspCodeIsSucc, .empty_is_nothing = true};
// Margin detail, share capital, stock connect: the code is not tested; no table or an empty one is None.
constexpr service::Policy kUncheckedTable{.empty_is_nothing = true};
// Margin stocks: failure gives None, no table or an empty one a new empty list.
constexpr service::Policy kMarginStocksReply{
    .success = Success::ApiRspCodeIsSucc, .empty_is_nothing = true, .nothing = service::Nothing::EmptyList};

// The flag table with every flagged day set, computed in one pass when the calendar index and the
// reply have the plain forms (a datetime64[ns] index without NaT, integer nanoseconds); nullopt
// otherwise.
std::optional<py::object> flags_in_one_pass(py::handle pd, py::handle index, py::handle columns,
                                            py::handle values) {
  if (!is_instance(values, pd.attr("Series"))) return std::nullopt;
  py::object vdtype = values.attr("dtype");
  if (!py::isinstance<py::dtype>(vdtype) || py::reinterpret_borrow<py::dtype>(vdtype).kind() != 'i')
    return std::nullopt;
  if (!is_instance(index, pd.attr("DatetimeIndex"))) return std::nullopt;
  if (!py::str(index.attr("dtype")).equal(py::str("datetime64[ns]"))) return std::nullopt;
  if (truthy(index.attr("hasnans"))) return std::nullopt;

  using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
  I64 flagged = values.attr("to_numpy")(py::arg("dtype") = "int64");
  I64 calendar = py::object(index.attr("asi8"));
  auto rows = flag_days::set_flag_days(calendar.data(), static_cast<std::size_t>(calendar.size()),
                                       flagged.data(), static_cast<std::size_t>(flagged.size()));
  if (!rows) return std::nullopt;

  const auto n = static_cast<py::ssize_t>(rows->days.size());
  py::array_t<bool> flags({n, py::ssize_t{1}});
  bool* out = flags.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) out[i] = rows->flags[static_cast<std::size_t>(i)] != 0;
  py::object new_index = py::reinterpret_borrow<py::object>(index);
  if (rows->reordered) {
    py::array_t<std::int64_t> days(n, rows->days.data());
    new_index = pd.attr("DatetimeIndex")(days.attr("view")("M8[ns]"), py::arg("name") = index.attr("name"));
  }
  return pd.attr("DataFrame")(flags, py::arg("index") = new_index, py::arg("columns") = columns);
}

// One code, as text. A list of codes would name one column by the whole list and select it once per
// flagged day, which with repeated codes grows with the square of the list.
void require_one_code(py::handle code, const char* function) {
  if (!PyUnicode_Check(code.ptr()))
    raise(PyExc_TypeError, py::str("{}() takes one security code as text, not {}")
                               .format(function, py::type::handle_of(code).attr("__name__")));
}

// A reply without a table (a date the service refuses, say) is no answer: it fails as reading the
// table fails (`error`: TypeError for the calendar's column, AttributeError for the flags' `empty`),
// with what the service said, rather than passing for a range or a security without flags.
void require_table(PyObject* error, const char* op, const service::Reply& r) {
  if (r.data.is_none())
    raise(error, py::str("{} answered without data (code {}, message {!r})").format(op, r.code, r.msg));
}

// is_suspended / is_st_stock: calendar days as rows, the flagged days of `op`'s reply set to True.
template <class A>
py::object flag_table(const A& a, const char* function, const char* op, const char* day_column) {
  py::handle market_code = a["market_code"];
  require_one_code(market_code, function);
  py::object start_date = borrow(a["start_date"]);
  py::object end_date = py_dates::or_today_iso(a, a["end_date"]);

  service::Reply calendar = service::ask(a, kFlagReply, "trade_calendar", py::arg("market") = sh_exchange(),
                                         py::arg("start_time") = start_date, py::arg("end_time") = end_date);
  require_table(PyExc_TypeError, "trade_calendar", calendar);
  if (!calendar) return calendar.nothing();
  py::object pd = a.g("pd");
  py::object day_texts = calendar.data[py::str("trade_days")];
  auto parsed = frames::day_index_of_texts(pd, day_texts);
  py::object trading_dates = parsed ? *parsed : pd.attr("to_datetime")(day_texts);
  py::list columns = list_of(market_code);
  auto all_false = [&] {
    return pd.attr("DataFrame")(py::arg("data") = false, py::arg("columns") = columns,
                                py::arg("index") = trading_dates);
  };

  // The table is built once the flags are known: with one text code it cannot fail to build.
  service::Reply flagged = service::ask(a, kFlagReply, op, list_of(market_code),
                                        py::arg("start_time") = start_date, py::arg("end_time") = end_date);
  require_table(PyExc_AttributeError, op, flagged);
  if (!flagged) return flagged.nothing();
  if (truthy(flagged.data.attr("empty"))) return all_false();

  py::object values = flagged.data[py::str(day_column)];
  if (auto table = flags_in_one_pass(pd, trading_dates, columns, values)) return *table;
  py::object df = all_false();
  py::object loc = df.attr("loc");
  py::object to_datetime = pd.attr("to_datetime");
  for (py::handle item : values.attr("items")()) {
    py::object value = borrow(item)[py::int_(1)];
    py::object date = to_datetime(value, py::arg("unit") = "ns").attr("normalize")();
    loc[py::make_tuple(date, market_code)] = py::bool_(true);
  }
  // A row added for a day outside the calendar turns the column into objects; it holds flags only,
  // so it stays bool as on the one-pass path.
  df = df.attr("infer_objects")();
  df.attr("sort_index")(py::arg("inplace") = true);
  return df;
}

constexpr auto kIsSuspended =
    signature(arg("market_code"), arg("start_date", "2020-01-01"), arg_none("end_date"));

py::object is_suspended(ArgsOf<kIsSuspended> a) {
  return flag_table(a, "is_suspended", "get_suspended_days", "trade_date");
}

constexpr auto kIsStStock =
    signature(arg("market_code"), arg("start_date", "2020-01-01"), arg_none("end_date"), arg("market", "cn"));

py::object is_st_stock(ArgsOf<kIsStStock> a) {
  return flag_table(a, "is_st_stock", "st_days", "trade_days");
}

constexpr auto kIsStStockOn = signature(arg("order_book_id"), arg_none("date"), arg("market", "cn"));

py::object is_st_stock_on(ArgsOf<kIsStStockOn> a) {
  py::handle order_book_id = a["order_book_id"];
  // One code gives one flag; a list of repeated codes would cost memory with the square of its length.
  require_one_code(order_book_id, "_is_st_stock");
  py::handle date = a["date"];
  py::object df = a.g("is_st_stock")(order_book_id, py::arg("start_date") = date, py::arg("end_date") = date,
                                     py::arg("market") = a["market"]);
  if (frames::none_or_empty(df)) return py::bool_(false);
  return df[order_book_id].attr("iloc")[py::int_(0)];
}

constexpr auto kGetSuspendDays = signature(arg("market_code"), arg("start_date"), arg("end_date"));

py::object get_suspend_days(ArgsOf<kGetSuspendDays> a) {
  service::Reply r = service::ask(a, kSuspendDaysReply, "get_suspended_days", a["market_code"],
                                  a["start_date"], a["end_date"]);
  if (!r) return r.nothing();
  py::object grouped =
      r.data.attr("groupby")("market_code")[py::str("trade_date")].attr("apply")(builtin_list());
  return grouped.attr("to_dict")();
}

// Shared tail of get_industry and concept: the member codes as a Series named "market_code".
py::object members(const service::Reply& r) {
  if (!r) return r.nothing();
  py::object data = r.data;
  if (py::len(data.attr("columns")) == 1) {
    data = data.attr("copy")();  // relabel our own copy, not the reply
    data.attr("columns") = list_of(py::str("market_code"));
  }
  return data[py::str("market_code")];
}

constexpr auto kGetIndustry = signature(arg("industry"), arg("source", 12), arg_none("date"));

py::object get_industry(ArgsOf<kGetIndustry> a) {
  py::object date = borrow(a["date"]);
  if (date.is_none()) date = a.g("convert_dt_to_date_str")(py_dates::today(a));
  if (is_instance(date, a.g("datetime").attr("datetime"))) date = a.g("convert_dt_to_date_str")(date);
  return members(service::ask(a, kMembersReply, "get_industry", a["industry"], a["source"], date));
}

constexpr auto kConcept = signature(varargs("concepts"), varkw("kwargs"));

// `concept` is a C++ keyword.
py::object concept_members(ArgsOf<kConcept> a) {
  PyObject* given = PyDict_GetItemWithError(a["kwargs"].ptr(), kept_name("date").ptr());  // borrowed
  if (given == nullptr && PyErr_Occurred()) throw py::error_already_set();
  py::object date = given ? borrow(given) : py::none();
  if (date.is_none()) date = py_dates::today(a);
  if (is_instance(date, a.g("datetime").attr("date"))) date = a.g("convert_dt_to_date_str")(date);
  return members(service::ask(a, kMembersReply, "get_concept", a["concepts"], date));
}

// `fields` of the margin and share functions, validated and put into the order of `table`.
template <class A>
py::object checked_fields(const A& a, py::handle fields, py::handle table) {
  py::object out = a.g("ensure_list_of_string")(fields, "fields");
  a.g("check_items_in_container")(out, table, "fields");
  return a.g("ensure_order")(out, table);
}

constexpr auto kGetSecuritiesMargin =
    signature(arg("market_code"), arg_none("start_date"), arg_none("end_date"), arg_none("fields"),
              arg("expect_df", true), arg("market", "cn"));

py::object get_securities_margin(ArgsOf<kGetSecuritiesMargin> a) {
  py::object codes = as_list_or_tuple(a["market_code"]);
  py::object table = a.g("MARGIN_FIELDS");
  py::object fields =
      a["fields"].is_none() ? py::object(new_list(table)) : checked_fields(a, a["fields"], table);
  auto [start_date, end_date] = unpack<2>(a.g("ensure_date_range")(a["start_date"], a["end_date"]));
  py::object ensure_date_or_today_int = a.g("ensure_date_or_today_int");
  if (compare(end_date, ensure_date_or_today_int(py::none()), Py_GT))
    end_date = ensure_date_or_today_int(a.g("get_previous_trading_date")(py_dates::today(a)));
  py::object s = a.g("ensure_date_str")(start_date);
  py::object e = a.g("ensure_date_str")(end_date);

  service::Reply r = service::ask(a, kUncheckedTable, "margin_detail", py::arg("market_code") = codes,
                                  py::arg("start_time") = s, py::arg("end_time") = e);
  if (!r) return r.nothing();
  py::object df =
      frames::index_by_code_date(r.data, "trade_date").attr("reindex")(py::arg("columns") = fields);
  if (truthy(a["expect_df"])) {
    nimbra::print(df);
    return df;
  }
  return frames::narrow_expect_df(a, df, codes, fields);
}

constexpr const char* kPanelWarning =
    "Panel is removed after pandas version 0.25.0. the default value of 'expect_df' will change to True in "
    "the future.";

constexpr auto kGetShares = signature(arg("market_code"), arg_none("start_date"), arg_none("end_date"),
                                      arg_none("fields"), arg("expect_df", true), arg("market", "cn"));

py::object get_shares(ArgsOf<kGetShares> a) {
  py::object codes = as_list_or_tuple(a["market_code"]);
  auto range = unpack<2>(a.g("ensure_date_range")(a["start_date"], a["end_date"]));
  py::object start_time = a.g("ensure_date_str")(range[0]);
  py::object end_time = a.g("ensure_date_str")(range[1]);
  py::object table = a.g("SHARE_FIELDS");
  py::object fields =
      truthy(a["fields"]) ? checked_fields(a, a["fields"], table) : py::object(new_list(table));
  py::handle expect_df = a["expect_df"];

  service::Reply r = service::ask(a, kUncheckedTable, "get_share_daily", py::arg("market_code") = codes,
                                  py::arg("start_time") = start_time, py::arg("end_time") = end_time);
  if (!r) return r.nothing();
  py::object df = r.data;

  py::object pd = a.g("pd");
  // Requested codes the reply lacks get one empty row at the reply's last day.
  py::set present(df[py::str("market_code")]);
  py::list missing;
  for (py::handle code : codes)
    if (!contains(present, code)) missing.append(code);
  if (py::len(missing) > 0) {
    py::dict rows;
    rows["market_code"] = missing;
    rows["trade_date"] = df[py::str("trade_date")].attr("iloc")[py::int_(-1)];
    df = pd.attr("concat")(list_of(df, pd.attr("DataFrame")(rows)));
  }

  py::list day_code = list_of(py::str("trade_date"), py::str("market_code"));
  df = df.attr("set_index")(day_code).attr("sort_index")();
  df = df.attr("unstack")(py::arg("level") = 1);
  df = df.attr("dropna")(py::arg("how") = "all");

  const bool one_code = py::len(codes) == 1;
  const bool one_field = py::len(fields) == 1;
  if (!truthy(a.g("is_panel_removed")) && !truthy(expect_df)) {
    py::object pl = df.attr("stack")(1).attr("to_panel")();
    if (one_code) pl = pl.attr("minor_xs")(codes[py::int_(0)]);
    if (one_field) pl = pl[fields[py::int_(0)]];
    if (!one_code && !one_field) a.g("warnings").attr("warn")(kPanelWarning);
    return pl;
  }

  // The classic stack, which drops the rows that are all missing, without pandas' deprecation
  // warning on every call.
  df = df.attr("stack")(1, py::arg("future_stack") = true).attr("dropna")(py::arg("how") = "all");
  df.attr("index").attr("set_names")(day_code, py::arg("inplace") = true);
  df = df.attr("reorder_levels")(frames::code_date_keys("trade_date")).attr("sort_index")();
  if (truthy(expect_df)) return df;
  return frames::narrow_expect_df(a, df, codes, fields);
}

constexpr auto kGetStockConnect = signature(arg("market_code"), arg_none("start_date"), arg_none("end_date"),
                                            arg_none("fields"), arg("expect_df", true));

py::object get_stock_connect(ArgsOf<kGetStockConnect> a) {
  py::object start_time = a["start_date"].attr("strftime")("%Y-%m-%d");
  py::object end_time = a["end_date"].attr("strftime")("%Y-%m-%d");
  // No table at all holds no holdings either.
  service::Reply r = service::ask(a, kUncheckedTable, "get_stock_connect", list_of(a["market_code"]),
                                  py::arg("start_time") = start_time, py::arg("end_time") = end_time);
  if (!r) return r.nothing();
  return r.data;
}

constexpr auto kGetMarginStocks =
    signature(arg_none("date"), arg_none("exchange"), arg("margin_type", "all"), arg("market", "cn"));

py::object get_margin_stocks(ArgsOf<kGetMarginStocks> a) {
  py::object date = borrow(a["date"]);
  py::object ensure_date_str = a.g("ensure_date_str");
  if (truthy(date))
    date = ensure_date_str(date);
  else
    date = ensure_date_str(a.g("get_previous_trading_date")(py_dates::today(a)));

  py::object accepted = a.g("EXCHANGE_CONTENT");
  py::object exchanges;
  if (a["exchange"].is_none()) {
    exchanges = new_list(accepted);  // the client gets a copy, never the module's list
  } else {
    py::object exchange = a.g("ensure_string")(a["exchange"], "exchange");
    py::object aliases = a.g("EXCHANGE_TYPE");
    if (contains(aliases, exchange)) exchange = aliases[exchange];
    a.g("check_items_in_container")(exchange, accepted, "exchange");
    exchanges = list_of(exchange);
  }
  py::object margin_type = a.g("ensure_string")(a["margin_type"], "margin_type");
  a.g("check_items_in_container")(margin_type, a.g("MARGIN_TYPE"), "margin_type");

  service::Reply r = service::ask(a, kMarginStocksReply, "get_margin_stocks", py::arg("exchange") = exchanges,
                                  py::arg("margin_type") = margin_type, py::arg("date") = date);
  if (!r) return r.nothing();
  py::object codes = r.data[py::int_(0)].attr("tolist")();
  nimbra::print(py::len(codes));
  return codes;
}

// Publication: export_as_api, with the one-column CSV converter under "market_code" for some.
constexpr Decorators kExported{.export_api = true};
constexpr Decorators kExportedWithText{.converter = "market_code", .export_api = true};

}  // namespace nimbra::equity_state

NIMBRA_MODULE(equity_state, m) {
  using namespace nimbra;
  namespace es = nimbra::equity_state;
  py_dates::import_datetime_api();

  import_as(m, "warnings");
  import_as(m, "datetime");
  import_as(m, "pandas", "pd");
  import_from(m, "valtrix", {"zlink"});
  import_from(m, "valtrix.data.tbclient.commons", {"ApiRspCode"});
  import_from(m, "valtrix.nimbra.utils.datetime_func", {"convert_dt_to_date_str"});
  import_from(m, "..decorators", {"export_as_api"});
  import_from(m, "..payload_conv", {"xrdatah_serialize", "http_conv_list_to_csv"});
  import_from(
      m, "..validators",
      {"ensure_date_range", "ensure_date_or_today_int", "ensure_list_of_string", "check_items_in_container",
       "ensure_order", "raise_for_no_panel", "ensure_date_str", "ensure_date_int", "ensure_string"});
  import_from(m, ".calendar",
              {"get_trading_dates", "get_previous_trading_date", "get_trading_dates_in_type"});
  import_from(m, "..utils", {"is_panel_removed", "to_datetime"});

  publish<es::kIsSuspended>(m, "is_suspended", es::is_suspended,
                            "证券在区间内每个交易日是否停牌（True 为停牌），索引为交易日。",
                            es::kExportedWithText);
  publish<es::kIsStStock>(m, "is_st_stock", es::is_st_stock,
                          "证券在区间内每个交易日是否为 ST（True 为 ST），索引为交易日。", es::kExported);
  publish<es::kIsStStockOn>(m, "_is_st_stock", es::is_st_stock_on, "证券在某一日是否为 ST。", es::kExported);
  publish<es::kGetSuspendDays>(m, "get_suspend_days", es::get_suspend_days,
                               "各证券在区间内的停牌日，{代码: [停牌日, ...]}。", es::kExportedWithText);
  publish<es::kGetIndustry>(m, "get_industry", es::get_industry,
                            "行业成分股代码（名为 market_code 的 Series）。", es::kExported);
  publish<es::kConcept>(m, "concept", es::concept_members,
                        "概念成分股代码（名为 market_code 的 Series）；关键字 date 指定日期。",
                        es::kExportedWithText);

  m.attr("MARGIN_FIELDS") =
      text_tuple({"borrow_money_balance", "purch_with_borrow_money", "repayment_of_borrow_money",
                  "sec_lending_balance", "sales_of_borrowed_sec", "repayment_of_borrow_sec",
                  "sec_lending_balance_vol", "margin_trade_balance"});
  m.attr("MARGIN_SUMMARY_MAP") =
      text_dict({{"SH", "XSHG"}, {"XSHG", "XSHG"}, {"SZ", "XSHE"}, {"XSHE", "XSHE"}});

  publish<es::kGetSecuritiesMargin>(m, "get_securities_margin", es::get_securities_margin,
                                    "融资融券明细，按 (market_code, trade_date) 索引。",
                                    es::kExportedWithText);

  py::dict share_fields = text_dict({{"tot_share", "tot_share"},
                                     {"float_a_share", "a_cir_shares"},
                                     {"non_circulation_a", "a_non_cir_shares"},
                                     {"tot_a_share", "tot_a_share"},
                                     {"preferred_shares", "preferred_shares"},
                                     {"free_circulation", "free_circulation"}});
  m.attr("share_fields") = share_fields;
  py::dict reversed_fields;
  for (auto item : share_fields) reversed_fields[item.second] = item.first;
  m.attr("reversed_fields") = reversed_fields;
  m.attr("SHARE_FIELDS") = text_tuple({"tot_share", "float_a_share", "non_tradable_share", "tot_a_share"});

  publish<es::kGetShares>(m, "get_shares", es::get_shares, "股本数据，按 (market_code, trade_date) 索引。",
                          es::kExported);
  publish<es::kGetStockConnect>(m, "get_stock_connect", es::get_stock_connect, "沪深港通持股数据。",
                                es::kExported);

  m.attr("MARGIN_TYPE") = text_tuple({"all", "stock", "cash"});
  m.attr("EXCHANGE_TYPE") = text_dict({{"XSHE", "SZ"},
                                       {"xshe", "SZ"},
                                       {"sz", "SZ"},
                                       {"XSHG", "SH"},
                                       {"xshg", "SH"},
                                       {"sh", "SH"},
                                       {"bj", "BJ"}});
  m.attr("EXCHANGE_CONTENT") = text_list({"SH", "SZ", "BJ"});

  publish<es::kGetMarginStocks>(m, "get_margin_stocks", es::get_margin_stocks,
                                "某日可融资融券的证券代码列表。", es::kExportedWithText);
}
