// What the files of remote_source share: plain computations, time stamps, converted copies, bodies.
// Declarations: shared.cpp defines them, but for the bodies (bars.cpp, minute.cpp), dt_ns (source.cpp)
// and the per-row steps, defined here so that they inline into every file's loops.

#pragma once

#include <pybind11/numpy.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nimbra/dates.hpp"
#include "nimbra/frames.hpp"
#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_call.hpp"
#include "nimbra/py_class.hpp"
#include "nimbra/py_cpp_class.hpp"
#include "nimbra/py_dates.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::remote_source {

constexpr const char* kClass = "RemoteSource";
constexpr long long kMinutesPerDay = 240;
using columns::kNaT;
using dates::kNsPerDay;
constexpr std::int64_t kNsMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kNsMin = kNaT + 1;
constexpr std::int64_t kNsDayLimit = 106750;  // whole days that epoch nanoseconds hold either way

using frames::none_or_empty;

// value == "text". The bar reads test a few texts on every call: an exact ASCII str is compared in
// place (a read through compare or equals_text costs them a measurable share of a cached read).
bool is_text(py::handle value, std::string_view text);

// ---- plain computations ----------------------------------------------------------------------------

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// YYYYMMDDhhmmss of nanosecond epoch times (naive, proleptic Gregorian). Bars come in runs of one
// day, so the date part is worked out once per run.
struct DateTimeIntOf {
  std::int64_t last_day = std::numeric_limits<std::int64_t>::min();
  std::uint64_t last_date = 0;
  std::uint64_t operator()(std::int64_t ns) {
    const std::int64_t secs = floor_div(ns, 1000000000LL);
    const std::int64_t days = floor_div(secs, 86400);
    const std::int64_t sod = secs - days * 86400;
    if (days != last_day) {
      const dates::Ymd t = dates::civil_from_days(days);
      last_day = days;
      last_date = std::uint64_t(t.y) * 10000 + std::uint64_t(t.m) * 100 + std::uint64_t(t.d);
    }
    return last_date * 1000000 + std::uint64_t(sod / 3600) * 10000 + std::uint64_t(sod / 60 % 60) * 100 +
           std::uint64_t(sod % 60);
  }
};

// Epoch nanoseconds of the midnight that starts the day of `ns`; the saturated ends stay ends.
std::int64_t midnight_ns(std::int64_t ns);

// The 14 digits YYYYMMDDhhmmss of a valid date-time, as epoch nanoseconds of its midnight.
bool midnight_of_datetime_int(std::int64_t v, std::int64_t& out);

// A bar table as the engine reads it, changed in place: indexed by (market_code, orig_time), sorted.
void index_bars_in_place(py::handle df);

// An integer count (anything with __index__), saturated to the range of Py_ssize_t.
Py_ssize_t count_of(py::handle value);

// A bar count: an integer that is not negative.
Py_ssize_t bar_count_of(py::handle value);

// The caller's fields: None, one field name or a list of field names.
void check_fields(py::handle fields);

// The conversion's field list of a request: a text is a one-name list.
py::object field_list_of(py::handle fields);

// memcpy of one field: the usual sizes as fixed-size copies the compiler inlines.
inline void copy_bytes(char* to, const char* from, Py_ssize_t size) {
  switch (size) {
    case 8:
      std::memcpy(to, from, 8);
      break;
    case 4:
      std::memcpy(to, from, 4);
      break;
    case 2:
      std::memcpy(to, from, 2);
      break;
    case 1:
      *to = *from;
      break;
    default:
      std::memcpy(to, from, std::size_t(size));
  }
}

Py_ssize_t saturating_mul(Py_ssize_t x, Py_ssize_t y);

// ---- module globals and the module's own methods ------------------------------------------------------

// Helpers shared by several bodies take the module's globals (a.globals()) and read them at call
// time with global().

// The functions the module defined, kept in the module's state: a fast path runs only where the
// instance still resolves a name to the module's own function, so an override (on a subclass, on the
// class, on the instance) is always called.
struct Own {
  py::handle history_day_bars, get_day_bars, ndarray_from_df, prepare_for, minute_day;
  py::handle converter;  // convert_dt_to_int as imported
};

// What the module body kept.
const Own& own();

// The names that cached bar reads and the conversion look up on every call, kept interned in the
// module's state: looked up by its C text, each would make and hash a new str, which costs a cached
// read a measurable share of its time.
struct Names {
  py::handle market_code = kept_name("market_code"), type = kept_name("type"), dtype = kept_name("dtype"),
             values = kept_name("values"), fields = kept_name("fields"), hasobject = kept_name("hasobject"),
             items = kept_name("items"), index = kept_name("index"), columns = kept_name("columns");
  py::handle converted_bars = kept_name("_converted_bars"), history_cache = kept_name("_history_cache"),
             minute_bar_cache = kept_name("_minute_bar_cache");
  // the methods a fast path finds to be the module's own
  py::handle history_day_bars = kept_name("_history_day_bars"), get_day_bars = kept_name("_get_day_bars"),
             ndarray_from_df = kept_name("_ndarray_from_df"), prepare_for = kept_name("_prepare_for"),
             minute_day = kept_name("_get_minute_bars_of_day");
};

const Names& names();

// self.<name>, and whether it is the module's own method `f` bound to self.
struct Resolved {
  py::object attr;
  bool own = false;
};
Resolved resolve(py::handle self, py::handle name, py::handle f);

bool converter_is_own(py::handle globals);

// ---- normalising time stamps ---------------------------------------------------------------------------

// Epoch nanoseconds of a naive datetime64 array-like of any unit, order or stride. NaT entries are
// kNaT; values beyond the nanosecond range saturate to its ends (flagged). nullopt for anything else
// (object entries, time zones, calendar units), which the caller hands to the documented steps.
struct Stamps {
  std::vector<std::int64_t> ns;
  bool nat = false;
  bool saturated = false;
};

std::optional<Stamps> stamps_of(py::handle globals, py::handle values);

// The dt threshold of a comparison with the day stamps, as epoch nanoseconds. It reads date-times
// through the datetime C interface, which datetime.h keeps in a static of each file: it lives in
// source.cpp, whose interface the module entry makes ready.
std::int64_t dt_ns(py::handle globals, py::handle dt);

// ---- converted copies of cached tables --------------------------------------------------------------

// One table column as a contiguous array.
struct Column {
  py::str name;
  py::array values;
  py::dtype dtype;
  bool objects = false;
};

// Copy field `col` of the rows `rows` into the field at `offset` of consecutive records of `dst`.
void gather(const Column& col, const std::vector<Py_ssize_t>& rows, char* dst, Py_ssize_t itemsize,
            Py_ssize_t offset);

// What a copy of a cached table was made from, beyond the table object: its index and column labels
// (as objects) and the memory of its values. A table of one block shows that memory through
// `values`, which views it; a table of several blocks through each column's values. Assigning a
// column, setting an index or labels, adding, dropping or renaming columns and dropping rows in place
// all give new objects or new memory here, and the copy is made again. The marks hold what they
// compare, so no other array can take the same address meanwhile.
// Not noticed: a write into memory the table already holds (df.loc[:, name] = ..., df.iloc[i, j] =
// ..., df.update(...), a write through `values`), which leaves every object and address as it was,
// and index level names set in place on the same index. A table changed that way is read afresh
// once it is stored in the cache as a new object.
struct TableMark {
  bool table = false;  // a DataFrame; anything else is told by its identity alone
  py::object type;     // the table's type, and whether it keeps the interpreter's attribute lookup
  bool generic_lookup = false;
  py::object index, columns;
  py::object whole;                // `values` where it views the table's one block
  std::vector<py::object> values;  // otherwise each column's values, in column order
};

TableMark mark_of(py::handle globals, py::handle df);

// A record layout decided once for a field list: (column or -1 for orig_time, offset) per field.
struct Layout {
  py::object fields;  // the field list it was made for (a list of its own)
  py::dtype dtype;
  bool as_asked = false;  // the list names the record's fields in its own order
  std::vector<std::pair<int, Py_ssize_t>> slots;
};

// The daily table of one cache entry, reshaped once (market_code as the first column, the bar's day
// at midnight as the index) and split into arrays.
struct DailyCopy {
  py::object table;     // the cache entry it was made from, compared by identity
  TableMark mark;       // and what that table held then
  Py_ssize_t rows = 0;  // len(table)
  bool empty = true;    // table.empty
  py::object reshaped;  // the reshaped table, made where a read needs the table itself
  bool fast = false;    // every column held exactly below
  bool sorted = true;
  std::vector<std::int64_t> day_ns;
  std::vector<std::uint64_t> orig_time;
  std::vector<Column> columns;
  std::vector<std::shared_ptr<const Layout>> layouts;
};

// Whether `copy` still stands for the cache entry `df`.
bool is_current(const DailyCopy& copy, py::handle df);

// The suspension series of one security, normalised: entries sorted by day (NaT last, ties in
// their order), and the active (not suspended) days among them.
struct SuspensionCopy {
  py::object series;
  py::object index;
  std::vector<std::int64_t> sorted_ns;
  std::vector<std::int64_t> active_ns;
  std::vector<Py_ssize_t> active_pos;  // positions in the series as given
  std::vector<py::object> stamps;      // the index's entries for the active days, made on first use
};

// The layout of one-minute arrays of one record type for one field request, decided once: which
// bytes of a cached day array go where in the answer.
struct MinuteLayout {
  py::object source_dtype;
  py::object fields;                             // None, a text or a list of its own
  py::dtype dtype;                               // the answer's element type
  std::vector<std::array<Py_ssize_t, 3>> moves;  // (source offset, answer offset, size)
  bool fast = false;
};

// Converted copies kept beside the data source's caches; owned by the instance (the module's
// _BarShelf). A copy sits in one shelf only, so the collector is shown each of its objects once.
struct Shelf {
  std::unordered_map<std::string, std::shared_ptr<DailyCopy>> daily;
  std::unordered_map<std::string, std::shared_ptr<SuspensionCopy>> suspension;
  std::vector<std::shared_ptr<const MinuteLayout>> minute_layouts;

  template <class F>
  void each_object(F&& visit) const {
    for (const auto& [key, d] : daily) {
      if (!d) continue;
      for (const py::object* o :
           {&d->table, &d->reshaped, &d->mark.type, &d->mark.index, &d->mark.columns, &d->mark.whole})
        visit(*o);
      for (const py::object& o : d->mark.values) visit(o);
      for (const Column& c : d->columns) {
        visit(c.name);
        visit(c.values);
        visit(c.dtype);
      }
      for (const auto& l : d->layouts)
        if (l) {
          visit(l->fields);
          visit(l->dtype);
        }
    }
    for (const auto& [key, s] : suspension) {
      if (!s) continue;
      visit(s->series);
      visit(s->index);
      for (const py::object& o : s->stamps) visit(o);
    }
    for (const auto& l : minute_layouts)
      if (l) {
        visit(l->source_dtype);
        visit(l->fields);
        visit(l->dtype);
      }
  }
  // Everything moved out at once: a finalizer run by a release finds the shelf already empty.
  void clear() { release_held(*this); }
  // The daily copies alone, at the start of a trading day.
  void clear_daily() { release_held(daily); }
};

// A text key of a cache key's part: the text itself or its repr, which is enough to tell keys apart
// here because the copy found is confirmed against the cached object's identity.
std::string shelf_key(py::handle part);

// The same for a key of two parts.
std::string shelf_key(py::handle a, py::handle b);

// The instance's shelf, held by the caller for as long as it works with it: Python code run
// meanwhile may replace or drop the instance's attribute.
struct HeldShelf {
  py::object owner;
  Shelf& shelf;
};

HeldShelf shelf_of(py::handle self);

// The normalised copy of a suspension series, remade when the series object changes.
std::shared_ptr<SuspensionCopy> suspension_copy(py::handle globals, Shelf& shelf, py::handle code,
                                                py::handle series);

// The series' index entry of the i-th active day.
py::object active_stamp(SuspensionCopy& s, std::size_t i);

// ---- bodies bound by the module entry ------------------------------------------------------------------

// The signatures are inline so that every file of the module names the same object.
inline constexpr auto kNdarrayFromDf = signature(arg("df"), arg("fields"));
inline constexpr auto kHistoryDayBars =
    signature(arg("self"), arg("instrument"), arg("bar_count"), arg("fields"), arg("dt"),
              arg("skip_suspended"), arg("adjust_type"));
inline constexpr auto kNTradingDaysBefore = signature(arg("self"), arg("dt"), arg("count"));
inline constexpr auto kFetchDayBars = signature(arg("self"), arg("instrument"), arg("bar_count"), arg("dt"),
                                                arg("adjust_type"), arg("variety"), arg("skip_suspended"));
inline constexpr auto kGetDayBars = signature(arg("self"), arg("instrument"), arg("bar_count"), arg("dt"),
                                              arg("adjust_type"), arg("skip_suspended"));
inline constexpr auto kHistoryBars =
    signature(arg("self"), arg("instrument"), arg("bar_count"), arg("frequency"), arg("fields"), arg("dt"),
              arg("skip_suspended", true), arg("include_now", false), arg("adjust_type", "pre"),
              arg_none("adjust_orig"));
inline constexpr auto kMinuteBarsOfDay =
    signature(arg("self"), arg("market_code"), arg("day"), arg("adjust_type"), arg("variety"));
inline constexpr auto kPrepareFor =
    signature(arg("self"), arg("instrument"), arg("dates"), arg("adjust_type"));

// bars.cpp
py::object ndarray_from_df_impl(py::handle globals, py::handle df, py::handle fields);
py::object history_day_bars_impl(py::handle globals, py::handle self, py::handle instrument,
                                 py::handle bar_count_arg, py::handle fields, py::handle dt, py::handle skip,
                                 py::handle adjust);
py::object ndarray_from_df(ArgsOf<kNdarrayFromDf> a);
py::object history_day_bars(ArgsOf<kHistoryDayBars> a);
py::object n_trading_days_before(ArgsOf<kNTradingDaysBefore> a);
py::object fetch_day_bars(ArgsOf<kFetchDayBars> a);
py::object get_day_bars(ArgsOf<kGetDayBars> a);

// minute.cpp
py::object history_bars(ArgsOf<kHistoryBars> a);
py::object get_minute_bars_of_day(ArgsOf<kMinuteBarsOfDay> a);
py::object prepare_for(ArgsOf<kPrepareFor> a);

}  // namespace nimbra::remote_source
