// Stock-status services of the data interface: suspension and special-treatment flags, industry and
// concept members, margin trading, share capital and stock-connect holdings.
//
// Every function asks the data service through `zlink` and reads its module globals at call time, so
// a replaced client, clock or helper takes effect. Replies are never changed in place: a reply table
// may be shared with the client, and the module's own tables are handed out only as copies.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nimbra/module.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::equity_state {

// ---------------------------------------------------------------------------------------------------
// Flag days: pure computation on epoch nanoseconds.

constexpr std::int64_t kDayNs = 86'400'000'000'000;
// Below this a value is NaT or its midnight falls outside pandas' Timestamp range; such replies take
// the per-row path, which lets pandas decide.
constexpr std::int64_t kLowestFastNs = std::numeric_limits<std::int64_t>::min() + 2 * kDayNs;

// Midnight of the day holding `ns` (floor, also before 1970).
inline std::int64_t floor_day(std::int64_t ns) {
  std::int64_t q = ns / kDayNs;
  if (ns % kDayNs < 0) --q;
  return q * kDayNs;
}

// The flag table after every flagged day has been set: calendar rows keep their value and get True
// when their day is flagged; a flagged day missing from the calendar becomes one more row holding
// True; rows end sorted by day (stable, as the table's sort keeps equal days in place).
struct FlagRows {
  std::vector<std::int64_t> days;
  std::vector<std::uint8_t> flags;
  bool reordered = false;  // false: the calendar rows, unchanged in number and order
};

std::optional<FlagRows> set_flag_days(const std::int64_t* calendar, std::size_t n_calendar,
                                      const std::int64_t* flagged, std::size_t n_flagged) {
  std::vector<std::int64_t> days;
  days.reserve(n_flagged);
  for (std::size_t i = 0; i < n_flagged; ++i) {
    if (flagged[i] < kLowestFastNs) return std::nullopt;
    days.push_back(floor_day(flagged[i]));
  }
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());

  std::vector<std::int64_t> known(calendar, calendar + n_calendar);
  std::sort(known.begin(), known.end());

  std::vector<std::pair<std::int64_t, std::uint8_t>> rows;
  rows.reserve(n_calendar + days.size());
  for (std::size_t i = 0; i < n_calendar; ++i)
    rows.emplace_back(calendar[i], std::binary_search(days.begin(), days.end(), calendar[i]) ? 1 : 0);
  for (std::int64_t day : days)
    if (!std::binary_search(known.begin(), known.end(), day)) rows.emplace_back(day, 1);

  FlagRows out;
  bool sorted = std::is_sorted(calendar, calendar + n_calendar);
  out.reordered = rows.size() != n_calendar || !sorted;
  if (out.reordered)
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
  out.days.reserve(rows.size());
  out.flags.reserve(rows.size());
  for (const auto& [day, flag] : rows) {
    out.days.push_back(day);
    out.flags.push_back(flag);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Python glue.

bool isinstance_of(py::handle value, py::handle type) {
  int r = PyObject_IsInstance(value.ptr(), type.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

py::object borrow(py::handle h) {
  return py::reinterpret_borrow<py::object>(h);
}

// A service reply as (data, code, msg).
struct Reply {
  py::object data, code, msg;
};

Reply unpack_reply(py::handle reply) {
  auto [data, code, msg] = unpack<3>(reply);
  return Reply{data, code, msg};
}

bool is_succ(const Args& a, py::handle code) {
  return truthy(a.g("ApiRspCode").attr("is_succ")(code));
}

py::list one_element_list(py::handle value) {
  py::list out;
  out.append(value);
  return out;
}

py::list sh_exchange() {
  return one_element_list(py::str("SH"));
}

// `x if isinstance(x, (list, tuple)) else [x]`
py::object code_list(py::handle market_code) {
  if (PyList_Check(market_code.ptr()) || PyTuple_Check(market_code.ptr())) return borrow(market_code);
  return one_element_list(market_code);
}

// list(value): always a new list (py::list would hand back a list argument itself).
py::list new_list(py::handle value) {
  PyObject* out = PySequence_List(value.ptr());
  if (out == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(out);
}

py::object builtin_list() {
  return borrow(reinterpret_cast<PyObject*>(&PyList_Type));
}

// The flag table with every flagged day set, computed in one pass when the table and the reply have
// the plain forms (a datetime64[ns] index without NaT, integer nanoseconds, a text column name);
// nullopt otherwise.
std::optional<py::object> flags_in_one_pass(py::handle pd, py::handle df, py::handle market_code,
                                            py::handle values) {
  if (!PyUnicode_Check(market_code.ptr())) return std::nullopt;
  py::module_ np = py::module_::import("numpy");
  if (!isinstance_of(values, pd.attr("Series"))) return std::nullopt;
  py::object vdtype = values.attr("dtype");
  if (!isinstance_of(vdtype, np.attr("dtype")) || py::str(vdtype.attr("kind")).cast<std::string>() != "i")
    return std::nullopt;
  py::object index = df.attr("index");
  if (!isinstance_of(index, pd.attr("DatetimeIndex"))) return std::nullopt;
  if (py::str(index.attr("dtype")).cast<std::string>() != "datetime64[ns]") return std::nullopt;
  if (truthy(index.attr("hasnans"))) return std::nullopt;

  using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
  I64 flagged = values.attr("to_numpy")(py::arg("dtype") = "int64");
  I64 calendar = py::object(index.attr("asi8"));
  auto rows = set_flag_days(calendar.data(), static_cast<std::size_t>(calendar.size()), flagged.data(),
                            static_cast<std::size_t>(flagged.size()));
  if (!rows) return std::nullopt;

  const auto n = static_cast<py::ssize_t>(rows->days.size());
  py::array_t<bool> flags({n, py::ssize_t{1}});
  bool* out = flags.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) out[i] = rows->flags[static_cast<std::size_t>(i)] != 0;
  py::object new_index = index;
  if (rows->reordered) {
    py::array_t<std::int64_t> days(n, rows->days.data());
    new_index = pd.attr("DatetimeIndex")(days.attr("view")("M8[ns]"), py::arg("name") = index.attr("name"));
  }
  return pd.attr("DataFrame")(flags, py::arg("index") = new_index, py::arg("columns") = df.attr("columns"));
}

// is_suspended / is_st_stock: calendar days as rows, the flagged days of `op`'s reply set to True.
py::object flag_table(const Args& a, const char* op, const char* day_column) {
  py::handle market_code = a[0];
  py::object start_date = borrow(a[1]);
  py::object end_date = borrow(a[2]);
  if (end_date.is_none()) end_date = a.g("datetime").attr("date").attr("today")().attr("isoformat")();

  py::object zlink = a.g("zlink");
  Reply calendar = unpack_reply(zlink.attr("trade_calendar")(
      py::arg("market") = sh_exchange(), py::arg("start_time") = start_date, py::arg("end_time") = end_date));
  // A failed calendar would otherwise read as a range without trading days.
  if (!is_succ(a, calendar.code)) return py::none();
  py::object pd = a.g("pd");
  py::object trading_dates = pd.attr("to_datetime")(calendar.data[py::str("trade_days")]);
  py::object df =
      pd.attr("DataFrame")(py::arg("data") = false, py::arg("columns") = one_element_list(market_code),
                           py::arg("index") = trading_dates);

  Reply flagged = unpack_reply(zlink.attr(op)(
      one_element_list(market_code), py::arg("start_time") = start_date, py::arg("end_time") = end_date));
  // A failed flag reply would otherwise read as "never flagged".
  if (!is_succ(a, flagged.code)) return py::none();
  if (truthy(flagged.data.attr("empty"))) return df;

  py::object values = flagged.data[py::str(day_column)];
  if (auto table = flags_in_one_pass(pd, df, market_code, values)) return *table;

  // Any other form: one day at a time through pandas.
  py::object loc = df.attr("loc");
  py::object to_datetime = pd.attr("to_datetime");
  for (py::handle item : values.attr("items")()) {
    py::object value = py::reinterpret_borrow<py::object>(item)[py::int_(1)];
    py::object date = to_datetime(value, py::arg("unit") = "ns").attr("normalize")();
    loc[py::make_tuple(date, market_code)] = py::bool_(true);
  }
  // A row added for a day outside the calendar turns the column into objects; it holds flags only,
  // so it stays bool as on the one-pass path.
  df = df.attr("infer_objects")();
  df.attr("sort_index")(py::arg("inplace") = true);
  return df;
}

py::object is_suspended(const Args& a) {
  return flag_table(a, "get_suspended_days", "trade_date");
}

py::object is_st_stock(const Args& a) {
  return flag_table(a, "st_days", "trade_days");
}

py::object is_st_stock_on(const Args& a) {
  py::handle order_book_id = a[0];
  py::handle date = a[1];
  py::object df = a.g("is_st_stock")(order_book_id, py::arg("start_date") = date, py::arg("end_date") = date,
                                     py::arg("market") = a[2]);
  if (df.is_none()) return py::bool_(false);
  if (truthy(df.attr("empty"))) return py::bool_(false);
  return df[order_book_id].attr("iloc")[py::int_(0)];
}

py::object get_suspend_days(const Args& a) {
  Reply r = unpack_reply(a.g("zlink").attr("get_suspended_days")(a[0], a[1], a[2]));
  if (!is_succ(a, r.code)) return py::none();
  if (truthy(r.data.attr("empty"))) return py::none();
  py::object grouped =
      r.data.attr("groupby")("market_code")[py::str("trade_date")].attr("apply")(builtin_list());
  return grouped.attr("to_dict")();
}

// Shared tail of get_industry and concept: the member codes as a Series named "market_code".
py::object members(const Args& a, const Reply& r) {
  if (!is_succ(a, r.code)) return py::none();
  // A success without a table carries no members either.
  if (r.data.is_none() || truthy(r.data.attr("empty"))) return py::none();
  py::object data = r.data;
  if (py::len(data.attr("columns")) == 1) {
    data = data.attr("copy")();  // relabel our own copy, not the reply
    data.attr("columns") = one_element_list(py::str("market_code"));
  }
  return data[py::str("market_code")];
}

py::object get_industry(const Args& a) {
  py::object date = borrow(a[2]);
  py::object datetime = a.g("datetime");
  if (date.is_none()) date = a.g("convert_dt_to_date_str")(datetime.attr("date").attr("today")());
  if (isinstance_of(date, datetime.attr("datetime"))) date = a.g("convert_dt_to_date_str")(date);
  return members(a, unpack_reply(a.g("zlink").attr("get_industry")(a[0], a[1], date)));
}

// `concept` is a C++ keyword.
py::object concept_members(const Args& a) {
  py::handle concepts = a[0];
  py::handle kwargs = a[1];
  PyObject* given = PyDict_GetItemString(kwargs.ptr(), "date");
  py::object date = given ? borrow(given) : py::none();
  py::object datetime = a.g("datetime");
  if (date.is_none()) date = datetime.attr("date").attr("today")();
  if (isinstance_of(date, datetime.attr("date"))) date = a.g("convert_dt_to_date_str")(date);
  return members(a, unpack_reply(a.g("zlink").attr("get_concept")(concepts, date)));
}

// `fields` of the margin and share functions, validated and put into the order of `table`.
py::object checked_fields(const Args& a, py::handle fields, py::handle table) {
  py::object out = a.g("ensure_list_of_string")(fields, "fields");
  a.g("check_items_in_container")(out, table, "fields");
  return a.g("ensure_order")(out, table);
}

// Shapes of expect_df false without a panel: one code drops the code level (one field gives that
// field's Series); several codes and one field give a code-per-column table with unnamed axes.
py::object narrow_shape(const Args& a, py::object df, py::handle codes, py::handle fields) {
  const bool one_code = py::len(codes) == 1;
  const bool one_field = py::len(fields) == 1;
  if (!one_code && !one_field) a.g("raise_for_no_panel")();
  if (one_code) {
    df = df.attr("reset_index")(py::arg("level") = 0, py::arg("drop") = true);
    if (one_field) return df[fields[py::int_(0)]];
    return df;
  }
  df = df.attr("unstack")(0)[fields[py::int_(0)]];
  df.attr("index").attr("name") = py::none();
  df.attr("columns").attr("name") = py::none();
  return df;
}

bool greater(py::handle x, py::handle y) {
  py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(x.ptr(), y.ptr(), Py_GT));
  if (!r) throw py::error_already_set();
  return truthy(r);
}

py::object get_securities_margin(const Args& a) {
  py::object codes = code_list(a[0]);
  py::object table = a.g("MARGIN_FIELDS");
  py::object fields = a[3].is_none() ? py::object(new_list(table)) : checked_fields(a, a[3], table);
  auto range = unpack<2>(a.g("ensure_date_range")(a[1], a[2]));
  py::object start_date = range[0], end_date = range[1];
  py::object ensure_date_or_today_int = a.g("ensure_date_or_today_int");
  if (greater(end_date, ensure_date_or_today_int(py::none()))) {
    py::object today = a.g("datetime").attr("date").attr("today")();
    end_date = ensure_date_or_today_int(a.g("get_previous_trading_date")(today));
  }
  py::object s = a.g("ensure_date_str")(start_date);
  py::object e = a.g("ensure_date_str")(end_date);

  Reply r = unpack_reply(a.g("zlink").attr("margin_detail")(
      py::arg("market_code") = codes, py::arg("start_time") = s, py::arg("end_time") = e));
  py::object df = r.data;
  if (df.is_none() || truthy(df.attr("empty"))) return py::none();
  py::list keys;
  keys.append("market_code");
  keys.append("trade_date");
  // New tables at each step: the reply itself stays as the service sent it.
  df = df.attr("sort_values")(keys);
  df = df.attr("set_index")(keys);
  df = df.attr("reindex")(py::arg("columns") = fields);
  if (truthy(a[4])) {
    nimbra::print(df);
    return df;
  }
  return narrow_shape(a, df, codes, fields);
}

constexpr const char* kPanelWarning =
    "Panel is removed after pandas version 0.25.0. the default value of 'expect_df' will change to True in "
    "the future.";

py::object get_shares(const Args& a) {
  py::object codes = code_list(a[0]);
  auto range = unpack<2>(a.g("ensure_date_range")(a[1], a[2]));
  py::object start_time = a.g("ensure_date_str")(range[0]);
  py::object end_time = a.g("ensure_date_str")(range[1]);
  py::object table = a.g("SHARE_FIELDS");
  py::object fields = truthy(a[3]) ? checked_fields(a, a[3], table) : py::object(new_list(table));
  py::handle expect_df = a[4];

  Reply r = unpack_reply(a.g("zlink").attr("get_share_daily")(
      py::arg("market_code") = codes, py::arg("start_time") = start_time, py::arg("end_time") = end_time));
  py::object df = r.data;
  if (df.is_none() || truthy(df.attr("empty"))) return py::none();

  py::object pd = a.g("pd");
  // Requested codes the reply lacks get one empty row at the reply's last day.
  py::set present(df[py::str("market_code")]);
  py::list missing;
  for (py::handle code : codes) {
    int in = PySet_Contains(present.ptr(), code.ptr());
    if (in < 0) throw py::error_already_set();
    if (in == 0) missing.append(code);
  }
  if (py::len(missing) > 0) {
    py::dict rows;
    rows["market_code"] = missing;
    rows["trade_date"] = df[py::str("trade_date")].attr("iloc")[py::int_(-1)];
    py::list parts;
    parts.append(df);
    parts.append(pd.attr("DataFrame")(rows));
    df = pd.attr("concat")(parts);
  }

  py::list day_code;
  day_code.append("trade_date");
  day_code.append("market_code");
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
  py::list code_day;
  code_day.append("market_code");
  code_day.append("trade_date");
  df = df.attr("reorder_levels")(code_day).attr("sort_index")();
  if (truthy(expect_df)) return df;
  return narrow_shape(a, df, codes, fields);
}

py::object get_stock_connect(const Args& a) {
  py::object start_time = a[1].attr("strftime")("%Y-%m-%d");
  py::object end_time = a[2].attr("strftime")("%Y-%m-%d");
  Reply r = unpack_reply(a.g("zlink").attr("get_stock_connect")(
      one_element_list(a[0]), py::arg("start_time") = start_time, py::arg("end_time") = end_time));
  // No table at all holds no holdings either.
  if (r.data.is_none() || truthy(r.data.attr("empty"))) return py::none();
  return r.data;
}

py::object get_margin_stocks(const Args& a) {
  py::object date = borrow(a[0]);
  py::object ensure_date_str = a.g("ensure_date_str");
  if (truthy(date)) {
    date = ensure_date_str(date);
  } else {
    py::object today = a.g("datetime").attr("date").attr("today")();
    date = ensure_date_str(a.g("get_previous_trading_date")(today));
  }

  py::object accepted = a.g("EXCHANGE_CONTENT");
  py::object exchanges;
  if (a[1].is_none()) {
    exchanges = new_list(accepted);  // the client gets a copy, never the module's list
  } else {
    py::object exchange = a.g("ensure_string")(a[1], "exchange");
    py::object aliases = a.g("EXCHANGE_TYPE");
    int known = PySequence_Contains(aliases.ptr(), exchange.ptr());
    if (known < 0) throw py::error_already_set();
    if (known) exchange = aliases[exchange];
    a.g("check_items_in_container")(exchange, accepted, "exchange");
    exchanges = one_element_list(exchange);
  }
  py::object margin_type = a.g("ensure_string")(a[2], "margin_type");
  a.g("check_items_in_container")(margin_type, a.g("MARGIN_TYPE"), "margin_type");

  Reply r = unpack_reply(a.g("zlink").attr("get_margin_stocks")(
      py::arg("exchange") = exchanges, py::arg("margin_type") = margin_type, py::arg("date") = date));
  // A failed reply would otherwise read as "no eligible securities".
  if (!is_succ(a, r.code)) return py::none();
  if (r.data.is_none() || truthy(r.data.attr("empty"))) return py::list();
  py::object codes = r.data[py::int_(0)].attr("tolist")();
  nimbra::print(py::len(codes));
  return codes;
}

}  // namespace nimbra::equity_state

namespace {

using namespace nimbra;

py::tuple texts(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* item : items) out.append(py::str(item));
  return py::tuple(out);
}

py::dict text_map(std::initializer_list<std::pair<const char*, const char*>> items) {
  py::dict out;
  for (const auto& [key, value] : items) out[py::str(key)] = py::str(value);
  return out;
}

// export_as_api(f), or export_as_api(converter(f)) with the "market_code" list converter.
void publish(py::module_& m, const char* name, std::vector<Param> params, Impl impl, const char* doc,
             bool with_converter) {
  py::object export_as_api = m.attr("export_as_api");
  py::object converter;
  if (with_converter)
    converter = m.attr("xrdatah_serialize")(py::arg("converter") = m.attr("http_conv_list_to_csv"),
                                            py::arg("name") = "market_code");
  py::object f = make_function(m, name, std::move(params), std::move(impl), doc);
  if (with_converter) f = converter(f);
  m.attr(name) = export_as_api(f);
}

}  // namespace

PYBIND11_MODULE(equity_state, m) {
  namespace es = nimbra::equity_state;

  m.attr("warnings") = py::module_::import("warnings");
  m.attr("datetime") = py::module_::import("datetime");
  m.attr("pd") = py::module_::import("pandas");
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

  publish(m, "is_suspended", {arg("market_code"), arg("start_date", "2020-01-01"), arg_none("end_date")},
          es::is_suspended, "证券在区间内每个交易日是否停牌（True 为停牌），索引为交易日。", true);
  publish(m, "is_st_stock",
          {arg("market_code"), arg("start_date", "2020-01-01"), arg_none("end_date"), arg("market", "cn")},
          es::is_st_stock, "证券在区间内每个交易日是否为 ST（True 为 ST），索引为交易日。", false);
  publish(m, "_is_st_stock", {arg("order_book_id"), arg_none("date"), arg("market", "cn")},
          es::is_st_stock_on, "证券在某一日是否为 ST。", false);
  publish(m, "get_suspend_days", {arg("market_code"), arg("start_date"), arg("end_date")},
          es::get_suspend_days, "各证券在区间内的停牌日，{代码: [停牌日, ...]}。", true);
  publish(m, "get_industry", {arg("industry"), arg("source", 12), arg_none("date")}, es::get_industry,
          "行业成分股代码（名为 market_code 的 Series）。", false);
  publish(m, "concept", {varargs("concepts"), varkw("kwargs")}, es::concept_members,
          "概念成分股代码（名为 market_code 的 Series）；关键字 date 指定日期。", true);

  m.attr("MARGIN_FIELDS") =
      texts({"borrow_money_balance", "purch_with_borrow_money", "repayment_of_borrow_money",
             "sec_lending_balance", "sales_of_borrowed_sec", "repayment_of_borrow_sec",
             "sec_lending_balance_vol", "margin_trade_balance"});
  m.attr("MARGIN_SUMMARY_MAP") =
      text_map({{"SH", "XSHG"}, {"XSHG", "XSHG"}, {"SZ", "XSHE"}, {"XSHE", "XSHE"}});

  publish(m, "get_securities_margin",
          {arg("market_code"), arg_none("start_date"), arg_none("end_date"), arg_none("fields"),
           arg("expect_df", true), arg("market", "cn")},
          es::get_securities_margin, "融资融券明细，按 (market_code, trade_date) 索引。", true);

  py::dict share_fields = text_map({{"tot_share", "tot_share"},
                                    {"float_a_share", "a_cir_shares"},
                                    {"non_circulation_a", "a_non_cir_shares"},
                                    {"tot_a_share", "tot_a_share"},
                                    {"preferred_shares", "preferred_shares"},
                                    {"free_circulation", "free_circulation"}});
  m.attr("share_fields") = share_fields;
  py::dict reversed_fields;
  for (auto item : share_fields) reversed_fields[item.second] = item.first;
  m.attr("reversed_fields") = reversed_fields;
  m.attr("SHARE_FIELDS") = texts({"tot_share", "float_a_share", "non_tradable_share", "tot_a_share"});

  publish(m, "get_shares",
          {arg("market_code"), arg_none("start_date"), arg_none("end_date"), arg_none("fields"),
           arg("expect_df", true), arg("market", "cn")},
          es::get_shares, "股本数据，按 (market_code, trade_date) 索引。", false);
  publish(m, "get_stock_connect",
          {arg("market_code"), arg_none("start_date"), arg_none("end_date"), arg_none("fields"),
           arg("expect_df", true)},
          es::get_stock_connect, "沪深港通持股数据。", false);

  m.attr("MARGIN_TYPE") = texts({"all", "stock", "cash"});
  m.attr("EXCHANGE_TYPE") = text_map({{"XSHE", "SZ"},
                                      {"xshe", "SZ"},
                                      {"sz", "SZ"},
                                      {"XSHG", "SH"},
                                      {"xshg", "SH"},
                                      {"sh", "SH"},
                                      {"bj", "BJ"}});
  py::list exchange_content;
  for (const char* code : {"SH", "SZ", "BJ"}) exchange_content.append(code);
  m.attr("EXCHANGE_CONTENT") = exchange_content;

  publish(m, "get_margin_stocks",
          {arg_none("date"), arg_none("exchange"), arg("margin_type", "all"), arg("market", "cn")},
          es::get_margin_stocks, "某日可融资融券的证券代码列表。", true);
}
