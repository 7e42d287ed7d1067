// Trading calendar: trading days between two dates and the neighbours of a day, from the data service.
#include <algorithm>
#include <string>
#include <vector>

#include "nimbra/columns.hpp"
#include "nimbra/dates.hpp"
#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_dates.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"
#include "nimbra/service.hpp"

namespace nimbra::calendar {

using dates::civil_from_days;
using dates::days_from_civil;
using dates::kMaxDay;
using dates::kMinDay;

constexpr const char* kExchange = "SZ";
constexpr long long kQuietDays = 366;

// A failed code reads as no calendar: a range without data prints the no-data line and gives None,
// a neighbour gives None silently. An empty table is an empty calendar.
constexpr service::Policy kRangeReply{.success = service::Success::ZlinkIsSuccessCode,
                                      .no_data_text = "trade_calendar无数据"};
constexpr service::Policy kNeighbourReply{.success = service::Success::ZlinkIsSuccessCode};

// ---- plain arithmetic on trading days ------------------------------------------------------------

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

// One trade_calendar request, always for the SZ exchange (a fresh list each call).
template <class G>
service::Reply ask_calendar(const G& g, const service::Policy& policy, py::handle start_time,
                            py::handle end_time) {
  return service::ask(g, policy, "trade_calendar", py::arg("market") = list_of(py::str(kExchange)),
                      py::arg("start_time") = start_time, py::arg("end_time") = end_time);
}

inline py::object column_list(py::handle data, const char* column) {
  return data[py::str(column)].attr("tolist")();
}

// The n-th trading day after (or before) a day whose nearest neighbour `first` is known: the service
// is asked for a range from `first` on (or up to it) that should hold n trading days, widened while
// it does not. A year without a single trading day, or the end of the date range, means the service
// has no further days.
template <class G>
py::object nth_neighbour(const G& g, py::handle int8_to_date, long long first, long long n, bool forward) {
  auto first_day = dates::from_date_int(first);
  if (!first_day)
    raise(PyExc_ValueError, py::str("trade_calendar gave an invalid trading day: {}").format(first));
  const long long origin = days_from_civil(*first_day);
  long long span = std::min(2 * n + 30, kMaxDay - kMinDay);
  long long seen = -1, grown_at = 0;
  while (true) {
    const long long lo = forward ? origin : dates::shift_clamped(origin, -span);
    const long long hi = forward ? dates::shift_clamped(origin, span) : origin;
    service::Reply r = ask_calendar(g, kNeighbourReply, py::str(dates::iso_text(civil_from_days(lo))),
                                    py::str(dates::iso_text(civil_from_days(hi))));
    if (!r) return r.nothing();
    std::vector<long long> days;
    for (py::handle v : column_list(r.data, "trade_days")) {
      if (auto day = long_long_of(to_int(v))) days.push_back(*day);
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

// ---- the functions, in module order ----------------------------------------------------------------

constexpr auto kMapExpectType = signature(arg("ty"), arg("fmt"), arg("dates"));

py::object map_expect_type(ArgsOf<kMapExpectType> a) {
  py::handle ty = a["ty"], fmt = a["fmt"], dates = a["dates"];
  if (equals_text(ty, "int")) return borrow(dates);
  if (equals_text(ty, "datetime")) {
    py::object int_to_datetime = a.g("int_to_datetime");
    py::list out;
    for (py::handle d : dates) out.append(int_to_datetime(d));
    return out;
  }
  if (equals_text(ty, "date")) {
    py::object int8_to_date = a.g("int8_to_date");
    py::list out;
    for (py::handle d : dates) out.append(int8_to_date(d));
    return out;
  }
  if (equals_text(ty, "str")) {
    py::object int_to_datetime = a.g("int_to_datetime");
    py::list out;
    for (py::handle d : dates) out.append(int_to_datetime(d).attr("strftime")(fmt));
    return out;
  }
  raise(PyExc_TypeError, ty);
}

constexpr auto kTradingDatesInType = signature(
    arg("start_date"), arg("end_date"), arg("expect_type", "datetime"), arg_none("fmt"), arg("market", "cn"));

py::object get_trading_dates_in_type(ArgsOf<kTradingDatesInType> a) {
  py::object ensure_date_str = a.g("ensure_date_str");
  py::object start_time = ensure_date_str(a["start_date"]);
  py::object end_time = ensure_date_str(a["end_date"]);
  service::Reply r = ask_calendar(a, kRangeReply, start_time, end_time);
  if (!r) return r.nothing();
  py::list dates;
  for (py::handle v : column_list(r.data, "trade_days")) dates.append(to_int(v));
  return a.g("_map_expect_type")(a["expect_type"], a["fmt"], dates);
}

// What the module body kept: the converter the direct date path stands in for, while the global
// still holds it.
struct Imported {
  py::handle int8_to_date;
};

constexpr auto kTradingDates = signature(arg("start_date"), arg("end_date"), arg("market", "cn"));

py::object get_trading_dates(ArgsOf<kTradingDates> a) {
  py::object ensure_date_str = a.g("ensure_date_str");
  py::object start_time = ensure_date_str(a["start_date"]);
  // An open end (None, "", 0) is the last day of the current year.
  py::object end_time = truthy(a["end_date"]) ? ensure_date_str(a["end_date"]) : py_dates::year_end_text(a);
  service::Reply r = ask_calendar(a, kRangeReply, start_time, end_time);
  if (!r) return r.nothing();
  std::optional<columns::ObjectItems> days = columns::frame_items(r.data, "trade_days");
  if (!days) days = columns::list_items(new_list(column_list(r.data, "trade_days")));
  py::object int8_to_date = a.g("int8_to_date");
  return py_dates::dates_of(*days, int8_to_date, int8_to_date.is(kept<Imported>().int8_to_date));
}

constexpr auto kNeighbour = signature(arg("date"), arg("n", 1), arg("market", "cn"));

// get_previous_trading_date / get_next_trading_date.
py::object neighbour(ArgsOf<kNeighbour> a, bool forward) {
  py::handle n = a["n"];
  const py::int_ one(1);
  if (compare(n, one, Py_LT))
    raise(PyExc_ValueError, py::str("n: except a positive value, got {}").format(n));
  // A count beyond the first neighbour must be a whole number; larger than any calendar is as good
  // as "none left".
  long long count = 1;
  if (compare(n, one, Py_GT)) {
    const Py_ssize_t k = PyNumber_AsSsize_t(n.ptr(), nullptr);
    if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
    count = std::clamp<long long>(k, 1, kMaxDay - kMinDay + 1);
  }
  py::object date = a.g("ensure_date_str")(a["date"]);
  service::Reply r = ask_calendar(a, kNeighbourReply, date, date);
  if (!r) return r.nothing();
  const char* column = forward ? "next_trade_days" : "last_trade_days";
  py::object first;
  if (auto plain = columns::frame_items(r.data, column)) {
    if (plain->size == 0) raise(PyExc_IndexError, "list index out of range");
    first = borrow((*plain)[0]);
  } else {
    first = column_list(r.data, column)[py::int_(0)];
  }
  py::object int8_to_date = a.g("int8_to_date");
  if (count == 1) {
    // The imported converter's date, made directly for a plain service day.
    if (int8_to_date.is(kept<Imported>().int8_to_date))
      if (auto t = py_dates::plain_service_day(first)) return py_dates::make_date(*t);
    return int8_to_date(to_int(first));
  }
  py::object first_int = to_int(first);
  auto value = long_long_of(first_int);
  if (!value) return int8_to_date(first_int);  // not a day; let the converter refuse it
  return nth_neighbour(a, int8_to_date, *value, count, forward);
}

// The three public functions: one-column CSV under "trading_date", the retired keyword `country`,
// published on the data package.
constexpr Decorators kPublic{.converter = "trading_date", .country = true, .export_api = true};

}  // namespace nimbra::calendar

NIMBRA_MODULE(calendar, m) {
  using namespace nimbra;
  namespace cal = nimbra::calendar;
  py_dates::import_datetime_api();

  import_from(m, "valtrix", {"zlink"});
  import_as(m, "bisect");
  import_as(m, "datetime");
  import_from(m, "..utils", {"int8_to_date", "int_to_datetime"});
  import_from(m, "..validators", {"ensure_date_int", "ensure_date_str"});
  import_from(m, "..decorators", {"export_as_api", "ttl_cache", "compatible_with_parm"});
  import_from(m, "..payload_conv", {"xrdatah_serialize", "http_conv_list_to_csv"});

  publish<cal::kMapExpectType>(
      m, "_map_expect_type", cal::map_expect_type,
      "把 YYYYMMDD 整数列表转换为 ty 指定的形式：int、datetime、date 或按 fmt 格式化的 str。");
  publish<cal::kTradingDatesInType>(
      m, "get_trading_dates_in_type", cal::get_trading_dates_in_type,
      "获取两个日期之间的交易日列表，元素形式由 expect_type 决定（int、datetime、date、str）。");

  kept<cal::Imported>([&] { return cal::Imported{keep(m.attr("int8_to_date"))}; });
  publish<cal::kTradingDates>(
      m, "get_trading_dates", cal::get_trading_dates,
      "获取两个日期之间的交易日列表（datetime.date）；end_date 为空时取当年 12 月 31 日。", cal::kPublic);
  publish<cal::kNeighbour>(
      m, "get_previous_trading_date", [](ArgsOf<cal::kNeighbour> a) { return cal::neighbour(a, false); },
      "获取指定日期之前的第 n 个交易日。", cal::kPublic);
  publish<cal::kNeighbour>(
      m, "get_next_trading_date", [](ArgsOf<cal::kNeighbour> a) { return cal::neighbour(a, true); },
      "获取指定日期之后的第 n 个交易日。", cal::kPublic);
}
