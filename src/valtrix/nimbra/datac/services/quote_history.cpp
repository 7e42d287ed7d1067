// Corporate actions and market statistics of the data interface: adjustment factors, dividends,
// splits, special-treatment days, the government-bond yield curve, turnover and price-change rates.
//
// Every function reads its module globals at call time, so a replaced client, clock, helper or price
// function takes effect. Reply tables are not changed in place: a reply may be shared with the client.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbra/columns.hpp"
#include "nimbra/dates.hpp"
#include "nimbra/frames.hpp"
#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_call.hpp"
#include "nimbra/py_dates.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"
#include "nimbra/service.hpp"

namespace nimbra::quote_history {

// ---------------------------------------------------------------------------------------------------
// Pure computations.

// The quarter label of a report period's month field: months 1-3 give q1, ..., 10-12 q4; any other
// number q1.
inline const char* quarter_of_month(long long month) {
  if (month >= 4 && month <= 6) return "q2";
  if (month >= 7 && month <= 9) return "q3";
  if (month >= 10 && month <= 12) return "q4";
  return "q1";
}

// Day-to-day relative change of each security's close, per security in row order, with a missing
// close carried forward from the same security's previous one (pandas' default for a grouped
// pct_change), laid out as dates by securities. Rows and columns without any value are left out; the
// rest keep level order, which is ascending. nullopt when two rows hold the same security and date
// (the table library refuses to reshape those; it is left to say so), and for a code that names no
// entry of its level (a missing key is a negative code), which is left to the table library too.
struct ChangeTable {
  std::vector<std::int64_t> dates, codes;  // level positions kept, ascending
  std::vector<double> values;              // dates.size() x codes.size(), row-major, NaN where none
};

std::optional<ChangeTable> change_table(const double* close, const std::int64_t* code_of,
                                        const std::int64_t* date_of, std::size_t n, std::size_t n_codes,
                                        std::size_t n_dates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> last(n_codes, nan);  // last non-missing close of each security
  std::vector<double> change(n, nan);
  std::vector<std::uint8_t> seen(n_codes, 0);  // a row of the security came before
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<std::size_t>(code_of[i]);
    if (c >= n_codes || static_cast<std::size_t>(date_of[i]) >= n_dates) return std::nullopt;
    double filled = std::isnan(close[i]) ? last[c] : close[i];
    if (seen[c]) change[i] = filled / last[c] - 1.0;
    seen[c] = 1;
    last[c] = filled;
  }
  std::vector<std::int64_t> date_slot(n_dates, -1), code_slot(n_codes, -1);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(change[i])) continue;
    date_slot[static_cast<std::size_t>(date_of[i])] = 0;
    code_slot[static_cast<std::size_t>(code_of[i])] = 0;
  }
  ChangeTable out;
  for (std::size_t d = 0; d < n_dates; ++d)
    if (date_slot[d] == 0) {
      date_slot[d] = static_cast<std::int64_t>(out.dates.size());
      out.dates.push_back(static_cast<std::int64_t>(d));
    }
  for (std::size_t c = 0; c < n_codes; ++c)
    if (code_slot[c] == 0) {
      code_slot[c] = static_cast<std::int64_t>(out.codes.size());
      out.codes.push_back(static_cast<std::int64_t>(c));
    }
  const std::size_t width = out.codes.size();
  out.values.assign(out.dates.size() * width, nan);
  std::vector<std::uint8_t> filled_cell(out.values.size(), 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(change[i])) continue;
    const std::size_t cell =
        static_cast<std::size_t>(date_slot[static_cast<std::size_t>(date_of[i])]) * width +
        static_cast<std::size_t>(code_slot[static_cast<std::size_t>(code_of[i])]);
    if (filled_cell[cell]) return std::nullopt;
    filled_cell[cell] = 1;
    out.values[cell] = change[i];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Python glue.

using service::Success;

// A failed code raises with the function's text; a table without rows is read by the function.
constexpr service::Policy kExFactorReply{.success = Success::ZlinkIsSuccessCode,
                                         .fail_text = "get_ex_factor  fail.{}{}"};
constexpr service::Policy kDividendReply{.success = Success::ZlinkIsSuccessCode,
                                         .fail_text = "get_dividend  fail.{}{}"};
constexpr service::Policy kTurnoverReply{.success = Success::ZlinkIsSuccessCode,
                                         .fail_text = "zlink.get_turnover_rate failed: {}:{}"};
// The code is tested before the table is touched: a failed reply may carry none.
constexpr service::Policy kStDaysReply{.success = Success::ApiRspCodeIsSucc, .empty_is_nothing = true};
// Read whatever the code says; no table (or an empty one) gives None.
constexpr service::Policy kYieldCurveReply{.empty_is_nothing = true};
constexpr service::Policy kSplitReply{};

using columns::dtype_text;
using columns::kNaT;
using columns::object_items;

bool no_rows(py::handle table) {
  return py::len(table.attr("index")) == 0;
}

// A bound of the adjustment-factor queries: None is the open bound "0".
template <class G>
py::object open_or_date_text(const G& a, py::handle value) {
  if (value.is_none()) return py::str(dates::kOpenBound);
  return py_dates::date_int_text(a, a.g("ensure_date_int")(value));
}

// ---- get_ex_factor ---------------------------------------------------------------------------------

py::object empty_ex_factor_table(py::handle pd) {
  py::dict columns;
  columns["market_code"] = pd.attr("Series")(py::list(), py::arg("dtype") = "object");
  columns["ex_factor"] = pd.attr("Series")(py::list(), py::arg("dtype") = "float64");
  columns["ex_cum_factor"] = pd.attr("Series")(py::list(), py::arg("dtype") = "float64");
  py::object index = pd.attr("DatetimeIndex")(py::list(), py::arg("name") = "ex_date");
  return pd.attr("DataFrame")(columns, py::arg("index") = index);
}

constexpr auto kGetExFactor =
    signature(arg("order_book_ids"), arg_none("start_date"), arg_none("end_date"), arg("market", "cn"));

py::object get_ex_factor(ArgsOf<kGetExFactor> a) {
  py::object codes = a.g("ensure_list_of_string")(a["order_book_ids"]);
  py::object start = open_or_date_text(a, a["start_date"]);
  py::object end = open_or_date_text(a, a["end_date"]);
  service::Reply r = service::ask(a, kExFactorReply, "exfactor", codes, start, end);
  py::object pd = a.g("pd");
  // A successful reply without rows has no first row to drop: it gives the table without rows.
  if (!r || no_rows(r.data)) return empty_ex_factor_table(pd);

  // Duplicates are judged on the cumulative factor alone, over all securities together.
  py::object df = r.data.attr("drop_duplicates")(py::arg("subset") = text_list({"cum_factor"}));
  df = df[text_list({"ex_date", "market_code", "ex_factor", "cum_factor"})];
  df = df.attr("assign")(py::arg("cum_factor") = df[py::str("cum_factor")].attr("astype")("float64"));
  df = df.attr("sort_values")(text_list({"market_code", "ex_date"}));
  df = df.attr("set_index")("ex_date");
  df.attr("columns") = text_list({"market_code", "ex_factor", "ex_cum_factor"});
  df = df.attr("iloc")[py::slice(1, std::nullopt, std::nullopt)];
  df.attr("index") = pd.attr("to_datetime")(df.attr("index"));
  return df;
}

// ---- convert_date_to_quarter / get_dividend ----------------------------------------------------

// The label of one report period. Plain ASCII texts are read here; anything else takes the
// interpreter's slicing and int(), which raise what they raise.
py::object quarter_label(py::handle date_str) {
  PyObject* v = date_str.ptr();
  if (PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v) && PyUnicode_GET_LENGTH(v) >= 6) {
    const char* s = reinterpret_cast<const char*>(PyUnicode_DATA(v));
    if (s[4] >= '0' && s[4] <= '9' && s[5] >= '0' && s[5] <= '9') {
      std::string label(s, 4);
      label += quarter_of_month((s[4] - '0') * 10 + (s[5] - '0'));
      return py::str(label);
    }
  }
  py::object year = date_str[py::slice(std::nullopt, 4, std::nullopt)];
  py::object month = to_int(date_str[py::slice(4, 6, std::nullopt)]);
  const long long m = PyLong_AsLongLong(month.ptr());
  const char* label = "q1";
  if (m == -1 && PyErr_Occurred())
    PyErr_Clear();  // far outside 1..12
  else
    label = quarter_of_month(m);
  return py::str("{}{}").format(year, label);
}

const char* const kDividendColumns[] = {"declaration_announcement_date",
                                        "dividend_cash_before_tax",
                                        "market_code",
                                        "book_closure_date",
                                        "ex_dividend_date",
                                        "payable_date",
                                        "advance_date",
                                        "quarter"};
const char* const kDividendDates[] = {"declaration_announcement_date", "book_closure_date",
                                      "ex_dividend_date", "payable_date", "advance_date"};

py::list dividend_columns() {
  py::list out;
  for (const char* name : kDividendColumns) out.append(py::str(name));
  return out;
}

// The dividend table's index: one level when exactly one code is asked and expect_df is false.
py::object index_dividends(py::object df, bool one_level) {
  if (one_level) return df.attr("set_index")("declaration_announcement_date").attr("sort_index")();
  return df.attr("set_index")(text_list({"market_code", "declaration_announcement_date"}))
      .attr("sort_index")();
}

py::object empty_dividend_table(py::handle pd) {
  py::dict columns;
  for (const char* name : kDividendColumns) {
    const bool is_date = std::find_if(std::begin(kDividendDates), std::end(kDividendDates),
                                      [name](const char* d) { return std::string_view(d) == name; }) !=
                         std::end(kDividendDates);
    const char* dtype = is_date
                            ? "datetime64[ns]"
                            : (std::string_view(name) == "dividend_cash_before_tax" ? "float64" : "object");
    columns[py::str(name)] = pd.attr("Series")(py::list(), py::arg("dtype") = dtype);
  }
  columns["round_lot"] = pd.attr("Series")(py::list(), py::arg("dtype") = "int64");
  return pd.attr("DataFrame")(columns);
}

// ---- the dividend table in one pass ----

// The dividend table when the reply has the plain form: unique columns, texts or None in the code,
// date and period columns (compact day texts, periods whose month field is two digits), float
// amounts, and the module's own quarter converter. The steps are those of the general path: rows
// without announcement day or code go, amounts per 10 shares, rows without a positive amount go,
// the index is set and sorted as pandas sorts it. nullopt for any other form.
std::optional<py::object> dividends_in_one_pass(py::handle pd, py::handle np, py::handle data,
                                                bool one_level) {
  if (!is_instance(data, pd.attr("DataFrame"))) return std::nullopt;
  py::object columns = data.attr("columns");
  if (!truthy(columns.attr("is_unique"))) return std::nullopt;
  const char* service_names[] = {"date_dvd_ann",   "dvd_per_share_pre_tax_cash",
                                 "market_code",    "date_eqy_record",
                                 "date_ex",        "date_dvd_payout",
                                 "div_prelandate", "report_period"};
  for (const char* name : service_names)
    if (!contains(columns, py::str(name))) return std::nullopt;
  const auto n = static_cast<std::size_t>(py::len(data.attr("index")));
  auto ann = object_items(data[py::str("date_dvd_ann")], n);
  auto code = object_items(data[py::str("market_code")], n);
  auto period = object_items(data[py::str("report_period")], n);
  const char* other_dates[] = {"date_eqy_record", "date_ex", "date_dvd_payout", "div_prelandate"};
  std::optional<columns::ObjectItems> dates[4];
  for (int k = 0; k < 4; ++k) dates[k] = object_items(data[py::str(other_dates[k])], n);
  py::object amount_column = data[py::str("dvd_per_share_pre_tax_cash")];
  if (!ann || !code || !period || !dates[0] || !dates[1] || !dates[2] || !dates[3] ||
      dtype_text(amount_column) != "float64")
    return std::nullopt;
  py::array_t<double, py::array::c_style | py::array::forcecast> amounts = amount_column.attr("to_numpy")();
  // A column of another length than the table (a subclass's own column, rows dropped by code run
  // since the count) is left to pandas.
  if (static_cast<std::size_t>(amounts.size()) != n) return std::nullopt;
  const double* amount = amounts.data();

  struct Row {
    std::size_t i;
    std::int64_t ann;
    std::string_view code;
  };
  std::vector<Row> rows;
  std::vector<std::int64_t> day_ns(4 * n, kNaT);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* a = (*ann)[py::ssize_t(i)];
    PyObject* c = (*code)[py::ssize_t(i)];
    if (a == Py_None || c == Py_None) continue;  // dropped before anything is converted
    auto code_text = ascii_view(c);
    if (!code_text) return std::nullopt;
    std::int64_t ann_ns = 0;
    if (!columns::day_ns(a, ann_ns) || ann_ns == kNaT) return std::nullopt;
    for (int k = 0; k < 4; ++k)
      if (!columns::day_ns((*dates[k])[py::ssize_t(i)], day_ns[4 * i + k])) return std::nullopt;
    auto p = ascii_view((*period)[py::ssize_t(i)]);
    if (!p || p->size() < 6 || (*p)[4] < '0' || (*p)[4] > '9' || (*p)[5] < '0' || (*p)[5] > '9')
      return std::nullopt;
    if (!(amount[i] * 10.0 > 0)) continue;
    rows.push_back(Row{i, ann_ns, *code_text});
  }

  // sort_index: nothing moves when the index is already in order; otherwise one level sorts as
  // numpy's quicksort does, two levels stably by code, then day.
  if (one_level) {
    bool ordered = true;
    for (std::size_t r = 1; r < rows.size() && ordered; ++r) ordered = rows[r - 1].ann <= rows[r].ann;
    if (!ordered) {
      py::array_t<std::int64_t> keys(static_cast<py::ssize_t>(rows.size()));
      for (std::size_t r = 0; r < rows.size(); ++r) keys.mutable_data()[r] = rows[r].ann;
      py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> order =
          np.attr("argsort")(keys, py::arg("kind") = "quicksort");
      std::vector<Row> sorted;
      sorted.reserve(rows.size());
      for (py::ssize_t r = 0; r < order.size(); ++r)
        sorted.push_back(rows[static_cast<std::size_t>(order.data()[r])]);
      rows = std::move(sorted);
    }
  } else {
    std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
      return x.code != y.code ? x.code < y.code : x.ann < y.ann;
    });
  }

  const auto m = static_cast<py::ssize_t>(rows.size());
  py::array_t<double> cash(m);
  py::array_t<std::int64_t> ann_out(m), lot(m);
  py::array_t<std::int64_t> day_out[4] = {py::array_t<std::int64_t>(m), py::array_t<std::int64_t>(m),
                                          py::array_t<std::int64_t>(m), py::array_t<std::int64_t>(m)};
  py::list code_out(m), quarter_out(m);
  for (py::ssize_t r = 0; r < m; ++r) {
    const Row& row = rows[static_cast<std::size_t>(r)];
    cash.mutable_data()[r] = amount[row.i] * 10.0;
    ann_out.mutable_data()[r] = row.ann;
    lot.mutable_data()[r] = 10;
    for (int k = 0; k < 4; ++k) day_out[k].mutable_data()[r] = day_ns[4 * row.i + k];
    // The arrays are the reply's own, and Python code may have run since they were checked (the
    // module's np.argsort, a collection): each item is held while it is read, since reading one that
    // is no longer a plain text runs its own code.
    code_out[static_cast<std::size_t>(r)] = borrow((*code)[py::ssize_t(row.i)]);
    py::object period_text = borrow((*period)[py::ssize_t(row.i)]);
    quarter_out[static_cast<std::size_t>(r)] = quarter_label(period_text);
  }
  auto stamps = [&](py::array_t<std::int64_t>& values) { return values.attr("view")("M8[ns]"); };
  py::object object_dtype = np.attr("dtype")("O");
  auto objects = [&](py::list& values) { return np.attr("array")(values, py::arg("dtype") = object_dtype); };
  py::object ann_index =
      pd.attr("DatetimeIndex")(stamps(ann_out), py::arg("name") = "declaration_announcement_date");
  py::object index = ann_index;
  py::dict out;
  out["dividend_cash_before_tax"] = cash;
  if (one_level)
    out["market_code"] = objects(code_out);
  else
    index = pd.attr("MultiIndex")
                .attr("from_arrays")(
                    list_of(pd.attr("Index")(objects(code_out), py::arg("name") = "market_code"), ann_index));
  out["book_closure_date"] = stamps(day_out[0]);
  out["ex_dividend_date"] = stamps(day_out[1]);
  out["payable_date"] = stamps(day_out[2]);
  out["advance_date"] = stamps(day_out[3]);
  out["quarter"] = objects(quarter_out);
  out["round_lot"] = lot;
  return pd.attr("DataFrame")(out, py::arg("index") = index);
}

// What the module body kept: its own quarter labeller and the date converter as imported, which the
// direct paths stand in for while the globals still hold them.
struct Own {
  py::handle convert_date_to_quarter, int8_to_date;
};

constexpr auto kGetDividend = signature(arg("order_book_ids"), arg_none("start_date"), arg_none("end_date"),
                                        arg("adjusted", false), arg("expect_df", false), arg("market", "cn"));

py::object get_dividend(ArgsOf<kGetDividend> a) {
  if (truthy(a["adjusted"]))
    // The module's warnings.warn with the text alone: the default category, and (with no frame of
    // ours) the caller's line.
    a.g("warnings")
        .attr("warn")(
            "get_dividend adjusted = `True` is not supported yet. The default value is `False` now.");
  py::object codes = a.g("ensure_list_of_string")(a["order_book_ids"]);
  py::handle start_date = a["start_date"], end_date = a["end_date"];
  py::object start =
      start_date.is_none() ? py::object(py::int_(19900101)) : a.g("ensure_date_int")(start_date);
  py::object end = end_date.is_none() ? to_int(a.g("datetime").attr("now")().attr("strftime")("%Y%m%d"))
                                      : a.g("ensure_date_int")(end_date);
  py::object start_text = py_dates::date_int_text(a, start);
  py::object end_text = py_dates::date_int_text(a, end);
  service::Reply r = service::ask(a, kDividendReply, "divident", codes, start_text, end_text);

  const bool one_level = py::len(codes) == 1 && !truthy(a["expect_df"]);
  py::object pd = a.g("pd");
  // No rows to read: the table without rows, in the shape asked for.
  if (!r || no_rows(r.data)) return index_dividends(empty_dividend_table(pd), one_level);

  py::object convert = a.g("convert_date_to_quarter");
  if (convert.is(kept<Own>().convert_date_to_quarter))
    if (auto table = dividends_in_one_pass(pd, a.g("np"), r.data, one_level)) return *table;

  py::object df =
      r.data[text_list({"date_dvd_ann", "dvd_per_share_pre_tax_cash", "market_code", "date_eqy_record",
                        "date_ex", "date_dvd_payout", "div_prelandate", "report_period"})];
  df = df.attr("dropna")(py::arg("subset") = text_list({"date_dvd_ann", "market_code"}));
  df.attr("columns") = dividend_columns();
  // Columns are replaced through assign: item assignment from here would look like a chained one to
  // pandas, which has no frame of ours to count references in.
  py::dict changed;
  py::object amount = df[py::str("dividend_cash_before_tax")];
  // A missing amount may come as None; it is a missing value, not a reason to fail.
  if (dtype_text(amount) == "object") amount = amount.attr("astype")("float64");
  changed["dividend_cash_before_tax"] = amount * py::float_(10.0);
  changed["round_lot"] = py::int_(10);
  for (const char* name : kDividendDates)
    changed[py::str(name)] = columns::to_datetime(pd, df[py::str(name)]);

  changed["quarter"] = df[py::str("quarter")].attr("map")(convert);
  df = df.attr("assign")(**changed);
  py::object keep = df[py::str("dividend_cash_before_tax")].attr("gt")(0);
  df = df.attr("loc")[keep];
  return index_dividends(df, one_level);
}

// ---- get_split ------------------------------------------------------------------------------------

constexpr auto kGetSplit =
    signature(arg("order_book_ids"), arg("start_date", "0"), arg("end_date", "0"), arg("market", "cn"));

py::object get_split(ArgsOf<kGetSplit> a) {
  service::Reply r =
      service::ask(a, kSplitReply, "split", a["order_book_ids"], a["start_date"], a["end_date"],
                   py::arg("fields") = text_list({"market_code", "split", "ex_date"}));
  // A reply without a table has no column to rename.
  if (!r) return py::none();
  py::dict names;
  names["split"] = "split_factor";
  return r.data.attr("rename")(py::arg("columns") = names);
}

// ---- get_st_days ------------------------------------------------------------------------------------

constexpr auto kGetStDays =
    signature(arg("market_code"), arg("start_date", "0"), arg("end_date", "2999-12-31"), arg("market", "cn"));

py::object get_st_days(ArgsOf<kGetStDays> a) {
  service::Reply r =
      service::ask(a, kStDaysReply, "st_days", a["market_code"], a["start_date"], a["end_date"],
                   py::arg("fields") = text_list({"market_code", "trade_days"}));
  if (!r) return py::none();
  py::object df = r.data.attr("drop_duplicates")();
  if (no_rows(df)) return py::none();
  py::dict out;
  py::object groups = df.attr("groupby")("market_code")[py::str("trade_days")];
  for (py::handle item : groups) {
    auto [key, values] = unpack<2>(item);
    out[key] = values.attr("tolist")();
  }
  return out;
}

// ---- get_yield_curve --------------------------------------------------------------------------------

const char* const kYieldCurveFields[][2] = {
    {"end_date", "date"}, {"yield_0s", "0S"},   {"yield_1m", "1M"},   {"yield_2m", "2M"},
    {"yield_3m", "3M"},   {"yield_6m", "6M"},   {"yield_9m", "9M"},   {"yield_1y", "1Y"},
    {"yield_2y", "2Y"},   {"yield_3y", "3Y"},   {"yield_4y", "4Y"},   {"yield_5y", "5Y"},
    {"yield_6y", "6Y"},   {"yield_7y", "7Y"},   {"yield_8y", "8Y"},   {"yield_9y", "9Y"},
    {"yield_10y", "10Y"}, {"yield_15y", "15Y"}, {"yield_20y", "20Y"}, {"yield_30y", "30Y"},
    {"yield_40y", "40Y"}, {"yield_50y", "50Y"}};

// The yield-curve table built in one pass, when the reply has the plain form: unique column names
// that stay unique when renamed, and selected yields that are float columns or object columns of
// floats and None. nullopt otherwise, and for a selected tenor that the reply lacks (the table
// library raises for that on the general path).
template <class DaysOf>
std::optional<py::object> curve_in_one_pass(py::handle pd, py::handle data, py::handle fields,
                                            py::handle selection, DaysOf days_of) {
  // Each column is read for its own length, which must be the table's row count taken below: a
  // column of another length (a subclass's own column, rows dropped by code run meanwhile) leaves
  // the table to pandas.
  if (!is_instance(data, pd.attr("DataFrame"))) return std::nullopt;
  py::object columns = data.attr("columns");
  if (!truthy(columns.attr("is_unique"))) return std::nullopt;
  py::dict position;  // output name -> reply column
  py::object get = fields.attr("get");
  for (py::handle c : columns) {
    py::object renamed = get(c, c);
    if (contains(position, renamed)) return std::nullopt;
    position[renamed] = c;
  }
  if (!contains(position, py::str("date"))) return std::nullopt;
  py::list picked;
  for (py::handle tenor : selection) {
    if (!PyUnicode_Check(tenor.ptr()) || !contains(position, tenor)) return std::nullopt;
    picked.append(position[tenor]);
  }
  const auto n = static_cast<py::ssize_t>(py::len(data.attr("index")));
  const auto k = static_cast<py::ssize_t>(py::len(picked));
  py::array_t<double, py::array::f_style> values({n, k});
  double* out = values.mutable_data();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (py::ssize_t j = 0; j < k; ++j) {
    py::object column = data[picked[static_cast<std::size_t>(j)]];
    const std::string dtype = dtype_text(column);
    double* dst = out + j * n;
    if (dtype == "float64") {
      py::array_t<double, py::array::c_style | py::array::forcecast> src = column.attr("to_numpy")();
      if (src.size() != n) return std::nullopt;
      std::copy(src.data(), src.data() + n, dst);
    } else if (dtype == "object") {
      auto items = columns::array_items(column.attr("to_numpy")());
      if (!items || items->size != n) return std::nullopt;
      for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* item = (*items)[i];
        if (item == Py_None)
          dst[i] = nan;
        else if (PyFloat_CheckExact(item))
          dst[i] = PyFloat_AS_DOUBLE(item);
        else
          return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  py::list days = new_list(data[position["date"]].attr("tolist")());
  if (static_cast<py::ssize_t>(days.size()) != n) return std::nullopt;
  py::object index = pd.attr("Index")(days_of(days));
  return pd.attr("DataFrame")(values, py::arg("index") = index, py::arg("columns") = new_list(selection));
}

constexpr auto kGetYieldCurve =
    signature(arg_none("start_date"), arg_none("end_date"), arg_none("tenor"), arg("market", "cn"));

py::object get_yield_curve(ArgsOf<kGetYieldCurve> a) {
  auto [start, end] = unpack<2>(a.g("ensure_date_range")(a["start_date"], a["end_date"]));
  py::object ensure_date_str = a.g("ensure_date_str");
  py::object start_text = ensure_date_str(start);
  py::object end_text = ensure_date_str(end);
  py::object fields = a.g("yield_curve_fields");
  py::list all_tenor;
  bool first = true;
  for (py::handle v : fields.attr("values")()) {
    if (!first) all_tenor.append(v);
    first = false;
  }
  py::object selection = all_tenor;
  if (truthy(a["tenor"])) {
    selection = a.g("ensure_list_of_string")(a["tenor"], "tenor");
    a.g("check_items_in_container")(selection, all_tenor, "tenor");
    selection = a.g("ensure_order")(selection, all_tenor);
  }
  service::Reply r = service::ask(a, kYieldCurveReply, "get_yield_curve", start_text, end_text);
  if (!r) return py::none();

  py::object pd = a.g("pd");
  py::object int8_to_date = a.g("int8_to_date");
  const bool direct = int8_to_date.is(kept<Own>().int8_to_date);
  // [int8_to_date(int(v)) for v in days], `days` a list of our own
  auto days_of = [&](py::list days) {
    return py_dates::dates_of(columns::list_items(std::move(days)), int8_to_date, direct);
  };
  if (auto table = curve_in_one_pass(pd, r.data, fields, selection, days_of)) return *table;

  py::object df = r.data.attr("rename")(py::arg("columns") = fields);
  df = df.attr("set_index")("date");
  py::list days = days_of(new_list(df.attr("index")));
  df.attr("index") = pd.attr("Index")(days);
  df = df[selection];
  // None stands for a missing yield: NaN, and a column of numbers is a float column.
  py::object np = a.g("np");
  bool any_object = false;
  for (py::handle dtype : df.attr("dtypes"))
    any_object = any_object || str_of(dtype).equal(py::str("object"));
  if (!any_object) return df;
  py::dict mapping;
  mapping[py::none()] = np.attr("nan");
  py::object opt = pd.attr("option_context")("future.no_silent_downcasting", true);
  opt.attr("__enter__")();
  try {
    df = df.attr("replace")(mapping).attr("infer_objects")();
  } catch (py::error_already_set& e) {
    Handling handling(e);  // an error of the exit chains to the body's, as in a with statement
    opt.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  } catch (...) {
    opt.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  opt.attr("__exit__")(py::none(), py::none(), py::none());
  return df;
}

// ---- get_turnover_rate ----------------------------------------------------------------------------

constexpr auto kGetTurnoverRate =
    signature(arg("order_book_ids"), arg_none("start_date"), arg_none("end_date"), arg_none("fields"),
              arg("expect_df", true), arg("market", "cn"));

py::object get_turnover_rate(ArgsOf<kGetTurnoverRate> a) {
  py::object codes = a.g("ensure_list_of_string")(a["order_book_ids"]);
  auto [start, end] = unpack<2>(a.g("ensure_date_range")(a["start_date"], a["end_date"]));
  py::object fields = borrow(a["fields"]);
  if (fields.is_none())
    fields = text_list({"market_code", "trade_date", "today", "week", "month", "three_month", "six_month",
                        "year", "current_year"});
  py::object start_text = py_dates::date_int_text(a, start);
  py::object end_text = py_dates::date_int_text(a, end);
  service::Reply r =
      service::ask(a, kTurnoverReply, "get_turnover_rate", codes, start_text, end_text, fields, true);
  if (!r) return py::none();  // a successful reply without a table
  return frames::index_by_code_date(r.data);
}

// ---- get_price_change_rate ------------------------------------------------------------------------

// The price-change table computed in one pass from the close column, when it has the plain form:
// float64 closes over a two-level index of its own with sorted levels, one of them "market_code", and
// no missing keys. The column is grouped by its own index, as pandas groups it.
std::optional<py::object> change_in_one_pass(py::handle pd, py::handle close) {
  if (!is_instance(close, pd.attr("Series")) || dtype_text(close) != "float64") return std::nullopt;
  py::object index = close.attr("index");
  if (!is_instance(index, pd.attr("MultiIndex")) || py::len(index.attr("levels")) != 2) return std::nullopt;
  py::list names = index.attr("names");
  if (names.size() != 2) return std::nullopt;
  py::str market("market_code");
  const bool first_is_code = py::object(names[0]).equal(market);
  const bool second_is_code = py::object(names[1]).equal(market);
  if (first_is_code == second_is_code) return std::nullopt;
  const int code_level = first_is_code ? 0 : 1;
  py::object levels = index.attr("levels");
  py::object code_values = levels[py::int_(code_level)], date_values = levels[py::int_(1 - code_level)];
  if (!truthy(code_values.attr("is_monotonic_increasing")) ||
      !truthy(date_values.attr("is_monotonic_increasing")))
    return std::nullopt;

  using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
  using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
  F64 closes = close.attr("to_numpy")();
  I64 code_of = py::object(index.attr("codes")[py::int_(code_level)]);
  I64 date_of = py::object(index.attr("codes")[py::int_(1 - code_level)]);
  // Each array is read for its own length (arrays of other lengths, a subclass's own, are left to the
  // table library), and each code is checked against its level as it is read.
  const auto n = static_cast<std::size_t>(closes.size());
  if (static_cast<std::size_t>(code_of.size()) != n || static_cast<std::size_t>(date_of.size()) != n)
    return std::nullopt;
  auto table = change_table(closes.data(), code_of.data(), date_of.data(), n,
                            static_cast<std::size_t>(py::len(code_values)),
                            static_cast<std::size_t>(py::len(date_values)));
  if (!table) return std::nullopt;
  if (table->values.empty()) return py::none();

  py::array_t<std::int64_t> date_pos(static_cast<py::ssize_t>(table->dates.size()), table->dates.data());
  py::array_t<std::int64_t> code_pos(static_cast<py::ssize_t>(table->codes.size()), table->codes.data());
  py::object row_index = date_values.attr("take")(date_pos);
  row_index.attr("name") = names[1 - code_level];
  py::object column_index = code_values.attr("take")(code_pos);
  column_index.attr("name") = market;
  py::array_t<double> values(
      {static_cast<py::ssize_t>(table->dates.size()), static_cast<py::ssize_t>(table->codes.size())},
      table->values.data());
  return pd.attr("DataFrame")(values, py::arg("index") = row_index, py::arg("columns") = column_index);
}

constexpr auto kGetPriceChangeRate =
    signature(arg("order_book_ids"), arg_none("start_date"), arg_none("end_date"), arg("expect_df", true),
              arg("market", "cn"));

py::object get_price_change_rate(ArgsOf<kGetPriceChangeRate> a) {
  auto [start, end] = unpack<2>(a.g("ensure_date_range")(a["start_date"], a["end_date"]));
  py::object codes = a.g("ensure_list_of_string")(a["order_book_ids"]);
  if (!truthy(codes)) return py::none();
  py::object start_prev = a.g("get_previous_trading_date")(start);
  // end // 10000, (end % 10000) // 100 and end % 100, with the interpreter's number protocol.
  py::int_ k10000(10000), k100(100);
  py::object year = steal_or_throw(PyNumber_FloorDivide(end.ptr(), k10000.ptr()));
  py::object month = steal_or_throw(
      PyNumber_FloorDivide(steal_or_throw(PyNumber_Remainder(end.ptr(), k10000.ptr())).ptr(), k100.ptr()));
  py::object day = steal_or_throw(PyNumber_Remainder(end.ptr(), k100.ptr()));
  py::object end_text = py::str("{}-{:02d}-{:02d}").format(year, month, day);
  py::object df = a.g("get_price")(py::arg("market_code") = codes, py::arg("start_date") = start_prev,
                                   py::arg("end_date") = end_text, py::arg("adjust_type") = "post",
                                   py::arg("expect_df") = true);
  if (df.is_none()) return py::none();
  py::object pd = a.g("pd");
  py::object close = df[py::str("close_price")];
  py::object table;
  if (auto fast = change_in_one_pass(pd, close)) {
    if (fast->is_none()) return py::none();
    table = *fast;
  } else {
    py::object series =
        close.attr("groupby")(py::arg("level") = "market_code").attr("pct_change")().attr("dropna")();
    if (truthy(series.attr("empty"))) return py::none();
    // Unstacking keeps the order in which dates first appear once a level has unused entries (a
    // security that starts later comes first); the table is by date and code, ascending.
    table = series.attr("unstack")(py::arg("level") = "market_code")
                .attr("sort_index")()
                .attr("sort_index")(py::arg("axis") = 1);
  }
  if (py::len(codes) == 1 && !truthy(a["expect_df"])) return table[codes[py::int_(0)]];
  return table;
}

constexpr auto kConvertDateToQuarter = signature(arg("date_str"));
constexpr Decorators kRetiredCountry{.country = true, .export_api = true};
constexpr Decorators kExported{.export_api = true};

}  // namespace nimbra::quote_history

NIMBRA_MODULE(quote_history, m) {
  using namespace nimbra;
  namespace qh = nimbra::quote_history;
  py_dates::import_datetime_api();

  import_as(m, "six");
  import_as(m, "warnings");
  import_as(m, "numpy", "np");
  import_as(m, "pandas", "pd");
  import_from(m, "datetime", {"datetime"});
  import_from(m, "valtrix", {"zlink"});
  import_from(m, "..utils", {"int8_to_date"});
  import_from(m, "..decorators", {"export_as_api", "compatible_with_parm"});
  import_from(m, "valtrix.data.tbclient.commons", {"ApiRspCode"});
  import_from(m, "..validators",
              {"ensure_date_or_today_int", "check_quarter", "quarter_string_to_date", "ensure_list_of_string",
               "ensure_order", "check_items_in_container", "ensure_date_range", "ensure_date_int",
               "ensure_date_str", "raise_for_no_panel"});
  import_from(m, "valtrix.nimbra.apis", {"assure_market_code"});
  import_from(m, ".calendar", {"get_previous_trading_date"});
  import_from(m, ".get_price", {"get_price"});

  publish<qh::kGetExFactor>(
      m, "get_ex_factor", qh::get_ex_factor,
      "证券的除权因子表：以 ex_date 为索引，列为 market_code、ex_factor、ex_cum_factor。",
      qh::kRetiredCountry);

  py::object convert_date_to_quarter = publish<qh::kConvertDateToQuarter>(
      m, "convert_date_to_quarter",
      [](ArgsOf<qh::kConvertDateToQuarter> a) { return qh::quarter_label(a["date_str"]); },
      "把报告期（如 20201231）转换为季度标签（如 2020q4）。");

  kept<qh::Own>([&] { return qh::Own{keep(convert_date_to_quarter), keep(m.attr("int8_to_date"))}; });

  publish<qh::kGetDividend>(m, "get_dividend", qh::get_dividend,
                            "证券在公告日期区间内的现金分红（每 10 股税前派现）。", qh::kRetiredCountry);

  publish<qh::kGetSplit>(m, "get_split", qh::get_split,
                         "证券的拆分（送转）记录，拆分比例在 split_factor 列。", qh::kRetiredCountry);

  publish<qh::kGetStDays>(m, "get_st_days", qh::get_st_days, "各证券被 ST 的交易日，{代码: [交易日, ...]}。",
                          qh::kExported);

  py::dict fields;
  for (const auto& pair : qh::kYieldCurveFields) fields[py::str(pair[0])] = py::str(pair[1]);
  m.attr("yield_curve_fields") = fields;

  publish<qh::kGetYieldCurve>(m, "get_yield_curve", qh::get_yield_curve,
                              "国债收益率曲线：每个日期一行，每个期限一列（0S 至 50Y）。",
                              qh::kRetiredCountry);

  publish<qh::kGetTurnoverRate>(m, "get_turnover_rate", qh::get_turnover_rate,
                                "证券的换手率，按 (market_code, trade_date) 索引。", qh::kExported);

  publish<qh::kGetPriceChangeRate>(m, "get_price_change_rate", qh::get_price_change_rate,
                                   "证券的日涨跌幅（后复权收盘价），每个证券一列。", qh::kExported);
}
