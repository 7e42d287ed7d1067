// Factor values: reshaped from the outside factor calculator, computed locally as moving averages
// of the strategy's daily bars, or fetched from the data service.
#include <string>
#include <utility>

#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_call.hpp"
#include "nimbra/py_dates.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"
#include "nimbra/service.hpp"

namespace nimbra::factor {

constexpr auto kCalcFactor = signature(arg("order_book_ids"), arg("source_code"), arg("factor_name"),
                                       arg("start_date"), arg("end_date"), arg("frequency", "1d"));
constexpr auto kResolveFactor = signature(arg("factor"));
constexpr auto kGetFactor = signature(arg("order_book_ids"), arg("factors"), arg_none("start_date"),
                                      arg_none("end_date"), arg_none("universe"), arg("expect_df", true));

constexpr service::Policy kFactorReply{.success = service::Success::ZlinkIsSuccessCode,
                                       .fail_text = "zlink.get_factor failed: {}:{}",
                                       .none_is_nothing = false};

// ---- glue ------------------------------------------------------------------------------------------

py::list columns() {
  return text_list({"security_code", "data_time", "name", "value"});
}

// The dates of a request: both given, a validated range of 15 days at least; one alone, refused;
// neither, both let through as they are.
template <class A>
std::pair<py::object, py::object> date_range(const A& a) {
  py::object start = py::reinterpret_borrow<py::object>(a["start_date"]);
  py::object end = py::reinterpret_borrow<py::object>(a["end_date"]);
  if (truthy(start) && truthy(end)) {
    py::object span = a.g("timedelta")(py::arg("days") = 15);
    auto [s, e] = unpack<2>(a.g("ensure_date_range")(start, end, span));
    return {s, e};
  }
  if (truthy(start)) raise(PyExc_ValueError, py::str("Expect end_date"));
  if (truthy(end)) raise(PyExc_ValueError, py::str("Expect start_date"));
  return {start, end};
}

py::object calc_factor(ArgsOf<kCalcFactor> a) {
  py::object codes = a.g("ensure_list_of_string")(a["order_book_ids"]);
  auto [start, end] = date_range(a);
  py::object calculate = a.g("factor_cal").attr("calc_factor");
  py::object start_text = py_dates::date_int_text(a, start);
  py::object end_text = py_dates::date_int_text(a, end);
  py::object result = calculate(py::arg("market_code") = codes, py::arg("factor_name") = a["source_code"],
                                py::arg("start_time") = start_text, py::arg("end_time") = end_text,
                                py::arg("frequency") = a["frequency"]);
  auto [factor_value, price] = unpack<2>(result);
  py::object df = factor_value.attr("melt")(py::arg("col_level") = 0,
                                            py::arg("value_vars") = factor_value.attr("columns"),
                                            py::arg("var_name") = "security_code",
                                            py::arg("value_name") = "value", py::arg("ignore_index") = false);
  df = df.attr("reset_index")();
  py::dict rename;
  rename["dt"] = "data_time";
  df.attr("rename")(py::arg("columns") = rename, py::arg("inplace") = true);
  df[py::str("name")] = a["factor_name"];
  return df[columns()];
}

// (letters, digits) of a name that starts with ASCII letters followed by ASCII digits, else
// (factor, None); anything after the digits is ignored. The module's `re` is read at each call.
py::object resolve_factor(ArgsOf<kResolveFactor> a) {
  py::handle factor = a["factor"];
  py::object match = a.g("re").attr("match")("([a-zA-Z]+)([0-9]+)", factor);
  if (match.is_none()) return py::make_tuple(factor, py::none());
  return py::make_tuple(match.attr("group")(1), match.attr("group")(2));
}

// One local factor (MA5, local.sma10, ...) for every code: the moving average of the closes before
// the latest bar, dated by the bar before the latest one.
py::object local_factor(ArgsOf<kGetFactor> a, py::handle factor, py::handle codes, py::handle start,
                        py::handle end) {
  py::str name = py::reinterpret_borrow<py::str>(factor);
  py::object factor_name = name;
  if (contains(name, py::str("."))) factor_name = name.attr("split")(".")[py::int_(-1)];
  auto [string_part, number_part] = unpack<2>(a.g("resolve_factor")(factor_name));
  py::object upper = string_part.attr("upper")();
  if (!(contains(a.g("local_calc_factor"), upper) && truthy(number_part)))
    raise(PyExc_ValueError, py::str("local factor name not found.{}").format(factor));
  py::object window = to_int(number_part);
  py::object pd = a.g("pd");
  py::list out_codes, out_dates, out_names, out_values;
  for (py::handle code : codes) {
    // A count of date integers, not of days: it only has to reach back far enough.
    py::object bar_count = (py::reinterpret_borrow<py::object>(end) - start + py::int_(1)) + window;
    py::object history_bars = a.g("history_bars");
    py::object date = history_bars(code, bar_count, "1d", "orig_time");
    // The date part of a YYYYMMDDhhmmss value, by true division as the values come.
    py::object second_last = date[py::int_(-2)];
    py::object quotient = second_last / py::int_(1000000);
    py::object day_int = to_int(quotient);
    py::object strdate = py_dates::date_int_text(a, day_int);
    py::object prices = a.g("history_bars")(code, bar_count, "1d", "close_price");
    py::object func = a.g("op").attr(upper);
    if (!truthy(func)) raise(PyExc_ValueError, py::str("Factor function not found.{}").format(factor));
    py::object value = func(prices[py::slice(py::none(), py::int_(-1), py::none())], window)[py::int_(-1)];
    out_codes.append(code);
    out_dates.append(strdate);
    out_names.append(factor);
    out_values.append(str_of(value));
  }
  if (out_codes.empty()) return pd.attr("DataFrame")();
  // One table of the rows, as stacking one-row tables with a running index gives.
  py::dict table;
  table["security_code"] = out_codes;
  table["data_time"] = out_dates;
  table["name"] = out_names;
  table["value"] = out_values;
  return pd.attr("DataFrame")(table);
}

py::object service_factor(ArgsOf<kGetFactor> a, py::handle factor, py::handle codes, py::handle start,
                          py::handle end) {
  py::object start_text = py_dates::date_int_text(a, start, "%Y-%m-%d 09:30:00");
  py::object end_text = py_dates::date_int_text(a, end, "%Y-%m-%d 09:30:00");
  service::Reply r = service::ask(a, kFactorReply, "get_factor", factor, start_text, end_text, "1d",
                                  a["universe"], codes, a["expect_df"]);
  py::object data = r.data[columns()];
  py::object when = a.g("pd").attr("to_datetime")(data[py::str("data_time")]);
  // A new table with the dates replaced; the reply's own table stays as it came.
  return data.attr("assign")(py::arg("data_time") = when.attr("dt").attr("date"));
}

py::object get_factor(ArgsOf<kGetFactor> a) {
  py::object codes = a.g("ensure_list_of_string")(a["order_book_ids"]);
  py::object factor_list = a.g("ensure_list_of_string")(a["factors"]);
  auto [start, end] = date_range(a);
  py::list frames;
  for (py::handle factor : factor_list) {
    const bool local = contains(factor, py::str("local.")) || !contains(factor, py::str("."));
    frames.append(local ? local_factor(a, factor, codes, start, end)
                        : service_factor(a, factor, codes, start, end));
  }
  return a.g("pd").attr("concat")(frames, py::arg("ignore_index") = true);
}

}  // namespace nimbra::factor

NIMBRA_MODULE(factor, m) {
  using namespace nimbra;
  namespace fa = nimbra::factor;

  import_from(m, "datetime", {"datetime", "timedelta"});
  import_as(m, "warnings");
  import_as(m, "pandas", "pd");
  import_as(m, "numpy", "np");
  import_as(m, "re");
  import_from(m, "valtrix", {"zlink"});
  // The outside factor package is optional: without it only service factors work.
  try {
    import_from(m, "valtrix.factor", {"op"});
    import_from(m, "valtrix.factor", {"factor_cal"});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  import_from(m, "valtrix.nimbra.apis.api_base", {"history_bars"});
  import_from(m, "..decorators", {"export_as_api"});
  import_from(m, "..validators",
              {"ensure_list_of_string", "ensure_date_int", "ensure_date_range", "ensure_string",
               "ensure_string_in", "check_items_in_container"});
  py::list local_calc_factor;
  local_calc_factor.append("MA");
  local_calc_factor.append("SMA");
  m.attr("local_calc_factor") = local_calc_factor;

  publish<fa::kCalcFactor>(
      m, "calc_factor", fa::calc_factor,
      "由外部因子计算器按 source_code 计算因子值，返回 security_code、data_time、name、value "
      "四列的长表，name 列为 factor_name。",
      {.export_api = true});
  publish<fa::kResolveFactor>(m, "resolve_factor", fa::resolve_factor,
                              "把因子名拆成字母和数字两部分，如 MA5 得 ('MA', '5')；不以字母加数字开头时得 "
                              "(factor, None)。");
  publish<fa::kGetFactor>(
      m, "get_factor", fa::get_factor,
      "因子值。MA、SMA 类本地因子（如 MA5、local.sma10）由策略日线计算，其余（如 "
      "public.MA5）向数据服务查询；返回 security_code、data_time、name、value 四列的长表。",
      {.export_api = true});
}
