// Trading calendar: trading days between two dates and the neighbours of a day, from the data service.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "nimbra/dates.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"

// The datetime C interface needs Python.h first.
#include <datetime.h>

namespace nimbra::calendar {

using dates::civil_from_days;
using dates::days_from_civil;
using dates::days_in_month;
using dates::Ymd;

constexpr const char* kNoData = "trade_calendar无数据";
constexpr const char* kExchange = "SZ";

// ---- plain date arithmetic on YYYYMMDD integers ------------------------------------------------

// The day of a YYYYMMDD integer read as year = i // 10000, month = i // 100 % 100, day = i % 100,
// when that is a day the datetime module can hold.
inline bool split_date_int(long long i, Ymd& out) {
  if (i < 0) return false;
  const long long y = i / 10000, m = i / 100 % 100, d = i % 100;
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > days_in_month(int(y), int(m))) return false;
  out = Ymd{int(y), int(m), int(d)};
  return true;
}

// Eight ASCII digits, as the service writes its days.
inline bool parse_date8(std::string_view text, long long& out) {
  if (text.size() != 8) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

constexpr long long kMinDay = days_from_civil(Ymd{1, 1, 1});
constexpr long long kMaxDay = days_from_civil(Ymd{9999, 12, 31});
constexpr long long kQuietDays = 366;

inline std::string iso_text(Ymd t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.y, t.m, t.d);
  return buf;
}

// The position of the n-th trading day counted from `first` (the first one being `first` itself or
// the nearest day beyond it), forward or backward, in ascending `days`; -1 when there are fewer.
inline long long nth_day(std::vector<long long>& days, long long first, long long n, bool forward,
                         long long& available) {
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  if (forward) {
    const long long pos = std::lower_bound(days.begin(), days.end(), first) - days.begin();
    available = (long long)days.size() - pos;
    return available >= n ? pos + n - 1 : -1;
  }
  const long long end = std::upper_bound(days.begin(), days.end(), first) - days.begin();
  available = end;
  return available >= n ? end - n : -1;
}

// ---- glue ----------------------------------------------------------------------------------------

// One trade_calendar request, always for the SZ exchange (a fresh list each call); returns (data, code).
inline std::pair<py::object, py::object> ask_calendar(py::handle zlink, py::handle start_time,
                                                      py::handle end_time) {
  py::list market;
  market.append(py::str(kExchange));
  py::object reply = zlink.attr("trade_calendar")(
      py::arg("market") = market, py::arg("start_time") = start_time, py::arg("end_time") = end_time);
  auto [data, code, msg] = unpack<3>(reply);
  return {data, code};
}

// No table, or a failure code: the reply carries no calendar.
inline bool no_calendar(py::handle zlink, py::handle data, py::handle code) {
  if (data.is_none()) return true;
  return !py::bool_(zlink.attr("is_success_code")(code));
}

inline py::object column_list(py::handle data, const char* column) {
  return data[py::str(column)].attr("tolist")();
}

// `a <op> b` taken as a condition, as an `if` would.
inline bool compare(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (r == nullptr) throw py::error_already_set();
  py::object hold = py::reinterpret_steal<py::object>(r);
  return truthy(r);
}

inline bool equals(py::handle a, const char* text) {
  return compare(a, py::str(text), Py_EQ);
}
inline bool compare_with_one(py::handle a, int op) {
  return compare(a, py::int_(1), op);
}

// The YYYYMMDD value of a service day when it is plainly one (eight digits, or an int), for the
// direct path; anything else goes through int() and the module's converter.
inline bool plain_date_int(PyObject* v, Ymd& out) {
  long long i = 0;
  if (PyUnicode_CheckExact(v)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(v, &size);
    if (utf8 == nullptr) {
      PyErr_Clear();
      return false;
    }
    if (!parse_date8(std::string_view(utf8, std::size_t(size)), i)) return false;
  } else if (PyLong_CheckExact(v)) {
    int overflow = 0;
    i = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow != 0 || (i == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
  } else {
    return false;
  }
  return split_date_int(i, out);
}

// [int8_to_date(int(v)) for v in values]. While the module's int8_to_date is the one it imported,
// which makes datetime.date(i // 10000, i // 100 % 100, i % 100), plain values are built directly.
inline py::list dates_of(py::handle values, py::handle int8_to_date, bool direct) {
  py::list out;
  for (py::handle v : values) {
    Ymd t;
    if (direct && plain_date_int(v.ptr(), t)) {
      PyObject* day = PyDate_FromDate(t.y, t.m, t.d);
      if (day == nullptr) throw py::error_already_set();
      out.append(py::reinterpret_steal<py::object>(day));
    } else {
      out.append(int8_to_date(to_int(v)));
    }
  }
  return out;
}

// The n-th trading day after (or before) a day whose nearest neighbour `first` is known: the service
// is asked for a range from `first` on (or up to it) that should hold n trading days, widened while
// it does not. A year without a single trading day, or the end of the date range, means the service
// has no further days.
inline py::object nth_neighbour(py::handle zlink, py::handle int8_to_date, long long first, long long n,
                                bool forward) {
  Ymd first_day;
  if (!split_date_int(first, first_day))
    raise(PyExc_ValueError, py::str("trade_calendar gave an invalid trading day: {}").format(first));
  const long long origin = days_from_civil(first_day);
  long long span = std::min(2 * n + 30, kMaxDay - kMinDay);
  long long seen = -1, grown_at = 0;
  while (true) {
    const long long lo = forward ? origin : std::max(kMinDay, origin - span);
    const long long hi = forward ? std::min(kMaxDay, origin + span) : origin;
    auto [data, code] =
        ask_calendar(zlink, py::str(iso_text(civil_from_days(lo))), py::str(iso_text(civil_from_days(hi))));
    if (no_calendar(zlink, data, code)) return py::none();
    std::vector<long long> days;
    for (py::handle v : column_list(data, "trade_days")) {
      py::object i = to_int(v);
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
      if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
      if (overflow == 0) days.push_back(value);
    }
    long long available = 0;
    const long long pos = nth_day(days, first, n, forward, available);
    if (pos >= 0) return int8_to_date(py::int_(days[std::size_t(pos)]));
    if (forward ? hi == kMaxDay : lo == kMinDay) return py::none();
    if (available > seen) {
      seen = available;
      grown_at = span;
    } else if (span - grown_at >= kQuietDays) {
      return py::none();
    }
    span = std::min(span * 2, kMaxDay - kMinDay);
  }
}

py::object map_expect_type(const Args& a, py::handle ty, py::handle fmt, py::handle dates) {
  if (equals(ty, "int")) return py::reinterpret_borrow<py::object>(dates);
  if (equals(ty, "datetime")) {
    py::object int_to_datetime = a.g("int_to_datetime");
    py::list out;
    for (py::handle d : dates) out.append(int_to_datetime(d));
    return out;
  }
  if (equals(ty, "date")) {
    py::object int8_to_date = a.g("int8_to_date");
    py::list out;
    for (py::handle d : dates) out.append(int8_to_date(d));
    return out;
  }
  if (equals(ty, "str")) {
    py::object int_to_datetime = a.g("int_to_datetime");
    py::list out;
    for (py::handle d : dates) out.append(int_to_datetime(d).attr("strftime")(fmt));
    return out;
  }
  raise(PyExc_TypeError, ty);
}

py::object get_trading_dates_in_type(const Args& a) {
  py::object ensure_date_str = a.g("ensure_date_str");
  py::object start_time = ensure_date_str(a[0]);
  py::object end_time = ensure_date_str(a[1]);
  py::object zlink = a.g("zlink");
  auto [data, code] = ask_calendar(zlink, start_time, end_time);
  if (no_calendar(zlink, data, code)) {
    print(kNoData);
    return py::none();
  }
  py::list dates;
  for (py::handle v : column_list(data, "trade_days")) dates.append(to_int(v));
  return a.g("_map_expect_type")(a[2], a[3], dates);
}

py::object get_trading_dates(const Args& a, py::handle imported_int8_to_date) {
  py::object ensure_date_str = a.g("ensure_date_str");
  py::object start_time = ensure_date_str(a[0]);
  py::object end_time;
  if (truthy(a[1])) {
    end_time = ensure_date_str(a[1]);
  } else {
    // Open end: the last day of the current year.
    py::object date_type = a.g("datetime").attr("date");
    py::object current_date = date_type.attr("today")();
    end_time = date_type(current_date.attr("year"), 12, 31).attr("strftime")("%Y-%m-%d");
  }
  py::object zlink = a.g("zlink");
  auto [data, code] = ask_calendar(zlink, start_time, end_time);
  if (no_calendar(zlink, data, code)) {
    print(kNoData);
    return py::none();
  }
  py::object int8_to_date = a.g("int8_to_date");
  return dates_of(column_list(data, "trade_days"), int8_to_date, int8_to_date.is(imported_int8_to_date));
}

// get_previous_trading_date / get_next_trading_date.
py::object neighbour(const Args& a, bool forward) {
  py::handle n = a[1];
  if (compare_with_one(n, Py_LT))
    raise(PyExc_ValueError, py::str("n: except a positive value, got {}").format(n));
  // A count beyond the first neighbour must be a whole number; larger than any calendar is as good
  // as "none left".
  long long count = 1;
  if (compare_with_one(n, Py_GT)) {
    const Py_ssize_t k = PyNumber_AsSsize_t(n.ptr(), nullptr);
    if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
    count = std::clamp<long long>(k, 1, kMaxDay - kMinDay + 1);
  }
  py::object date = a.g("ensure_date_str")(a[0]);
  py::object zlink = a.g("zlink");
  auto [data, code] = ask_calendar(zlink, date, date);
  if (no_calendar(zlink, data, code)) return py::none();
  py::object first = column_list(data, forward ? "next_trade_days" : "last_trade_days")[py::int_(0)];
  py::object first_int = to_int(first);
  py::object int8_to_date = a.g("int8_to_date");
  if (count == 1) return int8_to_date(first_int);
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(first_int.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) return int8_to_date(first_int);  // not a day; let the converter refuse it
  return nth_neighbour(zlink, int8_to_date, value, count, forward);
}

// A public function's decorators, made afresh for it and applied innermost first: the text
// converter, the retired keyword `country`, publication on the data package. As with a decorated
// def, the decorators are looked up and made (outermost first) before the function itself.
template <class MakeFunction>
void bind_public(py::module_& m, const char* name, MakeFunction make) {
  py::object publish = m.attr("export_as_api");
  py::object country = m.attr("compatible_with_parm")(py::arg("name") = "country", py::arg("value") = "cn",
                                                      py::arg("replace") = "market");
  py::object serialize = m.attr("xrdatah_serialize")(py::arg("converter") = m.attr("http_conv_list_to_csv"),
                                                     py::arg("name") = "trading_date");
  bind_decorated(m, name, make(), {serialize, country, publish});
}

}  // namespace nimbra::calendar

PYBIND11_MODULE(calendar, m) {
  using namespace nimbra;
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();

  import_from(m, "valtrix", {"zlink"});
  m.attr("bisect") = py::module_::import("bisect");
  m.attr("datetime") = py::module_::import("datetime");
  import_from(m, "..utils", {"int8_to_date", "int_to_datetime"});
  import_from(m, "..validators", {"ensure_date_int", "ensure_date_str"});
  import_from(m, "..decorators", {"export_as_api", "ttl_cache", "compatible_with_parm"});
  import_from(m, "..payload_conv", {"xrdatah_serialize", "http_conv_list_to_csv"});

  def(
      m, "_map_expect_type", {arg("ty"), arg("fmt"), arg("dates")},
      [](const Args& a) { return calendar::map_expect_type(a, a[0], a[1], a[2]); },
      "把 YYYYMMDD 整数列表转换为 ty 指定的形式：int、datetime、date 或按 fmt 格式化的 str。");

  def(m, "get_trading_dates_in_type",
      {arg("start_date"), arg("end_date"), arg("expect_type", "datetime"), arg_none("fmt"),
       arg("market", "cn")},
      calendar::get_trading_dates_in_type,
      "获取两个日期之间的交易日列表，元素形式由 expect_type 决定（int、datetime、date、str）。");

  // The converter the direct date path stands in for, while the global still holds it.
  py::object imported_int8_to_date = m.attr("int8_to_date");
  calendar::bind_public(m, "get_trading_dates", [&m, imported_int8_to_date] {
    return make_function(
        m, "get_trading_dates", {arg("start_date"), arg("end_date"), arg("market", "cn")},
        [imported_int8_to_date](const Args& a) {
          return calendar::get_trading_dates(a, imported_int8_to_date);
        },
        "获取两个日期之间的交易日列表（datetime.date）；end_date 为空时取当年 12 月 31 日。");
  });

  calendar::bind_public(m, "get_previous_trading_date", [&m] {
    return make_function(
        m, "get_previous_trading_date", {arg("date"), arg("n", 1), arg("market", "cn")},
        [](const Args& a) { return calendar::neighbour(a, false); }, "获取指定日期之前的第 n 个交易日。");
  });

  calendar::bind_public(m, "get_next_trading_date", [&m] {
    return make_function(
        m, "get_next_trading_date", {arg("date"), arg("n", 1), arg("market", "cn")},
        [](const Args& a) { return calendar::neighbour(a, true); }, "获取指定日期之后的第 n 个交易日。");
  });
}
