// Backtest data source over the data interface: instruments, calendar, daily and minute bar history
// with caches, status flags, corporate actions, yield curve and futures costs.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "nimbra/dates.hpp"
#include "nimbra/frames.hpp"
#include "nimbra/module.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"

// The datetime C interface needs Python.h first.
#include <datetime.h>

namespace nimbra::remote_source {

// Name of the class built at import; it is also the prefix of every method's qualified name, and
// history_minute_bars looks it up among the module globals to find the class's own _prepare_for.
constexpr const char* kClass = "RemoteSource";
// Bars per day used only to estimate how many days a minute request spans. For example, 500 bars
// of 5 minutes give 2500 / 240 = 10, plus one, so 11 days.
constexpr long long kMinutesPerDay = 240;
// 86400 seconds times 10^9, so 86_400_000_000_000 nanoseconds in one day.
constexpr std::int64_t kNsPerDay = 86400LL * 1000000000LL;
// pandas stores NaT in `asi8` as the smallest int64, so orig_times scans for this value before it
// takes the vectorised path.
constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
// 106750 days × 86400 s × 10^9 is about 9.2232e18, which stays below 2^63 − 1 (about 9.2234e18).
// So any day within ±106750 of the epoch, at any time of day, fits in int64 nanoseconds.
constexpr std::int64_t kNsDayLimit = 106750;  // whole days that epoch nanoseconds hold either way

// ---- plain computations ----------------------------------------------------------------------------

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, so a negative quotient is one too high when there is a
  // remainder.
  std::int64_t q = a / b;
  // This steps down only when the remainder is nonzero and the signs differ. floor_div(-1, 10^9)
  // gives 0 from the division, then -1 here, so a time just before the epoch falls in day -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// YYYYMMDDhhmmss of nanosecond epoch times (naive, proleptic Gregorian). Bars come in runs of one
// day, so the date part is worked out once per run.
struct DateTimeIntOf {
  // The smallest int64 never equals a real day count, so the first call always computes the date
  // part.
  std::int64_t last_day = std::numeric_limits<std::int64_t>::min();
  // YYYYMMDD of last_day, reused while consecutive inputs fall on the same day.
  std::uint64_t last_date = 0;
  // Returns YYYYMMDDhhmmss for one epoch-nanosecond time. The object keeps state, so feed it times
  // of one array in order to get the per-run saving.
  std::uint64_t operator()(std::int64_t ns) {
    // Floor division keeps times before the epoch on the correct second; truncation would round
    // them toward zero.
    const std::int64_t secs = floor_div(ns, 1000000000LL);
    const std::int64_t days = floor_div(secs, 86400);
    // Seconds since midnight, always from 0 to 86399 because days was floored.
    const std::int64_t sod = secs - days * 86400;
    // A calendar conversion happens only when the day changes, which for daily or minute bars is
    // once per run of rows.
    if (days != last_day) {
      const dates::Ymd t = dates::civil_from_days(days);
      last_day = days;
      last_date = std::uint64_t(t.y) * 10000 + std::uint64_t(t.m) * 100 + std::uint64_t(t.d);
    }
    // The seconds of the day become hhmmss. For sod = 34260: 34260 / 3600 = 9, 34260 / 60 % 60 =
    // 31, 34260 % 60 = 0, giving 93100, which is appended after the date's eight digits.
    return last_date * 1000000 + std::uint64_t(sod / 3600) * 10000 + std::uint64_t(sod / 60 % 60) * 100 +
           std::uint64_t(sod % 60);
  }
};

// Flooring sends a time before the epoch to its own earlier midnight, not to the later one.
inline std::int64_t midnight_ns(std::int64_t ns) {
  return floor_div(ns, kNsPerDay) * kNsPerDay;
}

// The 14 digits YYYYMMDDhhmmss of a valid date-time, as epoch nanoseconds of its midnight.
inline bool midnight_of_datetime_int(std::int64_t v, std::int64_t& out) {
  // Only values of exactly 14 digits are accepted. A bare YYYYMMDD is below 10^13 and is refused,
  // so daily_copy falls back to text parsing.
  if (v < 10000000000000LL || v > 99999999999999LL) return false;
  // The split is by decimal position: the upper eight digits are the date and the lower six are
  // hhmmss.
  const std::int64_t date = v / 1000000, time = v % 1000000;
  const int y = int(date / 10000), m = int(date / 100 % 100), d = int(date % 100);
  // The time fields are checked for range but not used. Only the date part reaches `out`.
  const int hh = int(time / 10000), mm = int(time / 100 % 100), ss = int(time % 100);
  // Only days that epoch nanoseconds can hold; the table library reports the others.
  if (y < 1678 || y > 2261 || m < 1 || m > 12 || d < 1 || d > dates::days_in_month(y, m)) return false;
  // Hours up to 23 and minutes up to 59 are allowed. Seconds are allowed up to 61.
  if (hh > 23 || mm > 59 || ss > 61) return false;
  // The result is midnight of the date, so every bar of one day maps to the same value and
  // equal_range can group them.
  out = dates::days_from_civil(dates::Ymd{y, m, d}) * kNsPerDay;
  return true;
}

// An integer count (anything with __index__), saturated to the range of Py_ssize_t.
inline Py_ssize_t count_of(py::handle value) {
  // __index__ accepts ints and int-like objects and refuses floats and texts with TypeError.
  PyObject* i = PyNumber_Index(value.ptr());
  if (i == nullptr) throw py::error_already_set();
  // The reference is owned from here on, so it is released on every exit, including the throws
  // below.
  py::object hold = py::reinterpret_steal<py::object>(i);
  // With no exception type given, CPython clamps an out-of-range value to the ends of Py_ssize_t
  // instead of raising. A huge bar count therefore becomes PY_SSIZE_T_MAX.
  const Py_ssize_t n = PyNumber_AsSsize_t(i, nullptr);
  // -1 is also a valid count, so only a pending error marks failure.
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

// Marked noreturn so that callers such as unsupported need no return statement after it; it always
// leaves by NotImplementedError.
[[noreturn]] inline void not_implemented() {
  raise(PyExc_NotImplementedError);
}

using frames::none_or_empty;

// ---- converted copies of cached tables --------------------------------------------------------------

// One table column as a contiguous array, with what a gather needs.
struct Column {
  // Column name as a Python str, compared against requested field names with Python equality.
  py::str name;
  // A C-contiguous copy or view made by column_of, so record i starts at i × itemsize.
  py::array values;
  py::dtype dtype;
  // True for object columns, whose slots hold PyObject pointers that need reference counting when
  // copied.
  bool objects = false;
};

// Pick the record `index` of `src` into the field at `offset` of record `row` of `dst`.
inline void gather(const Column& col, const std::vector<Py_ssize_t>& rows, char* dst, Py_ssize_t itemsize,
                   Py_ssize_t offset) {
  // The source is indexed by record because column_of made the values contiguous.
  const char* src = static_cast<const char*>(col.values.data());
  // The column's own itemsize; record_type takes field types from the same columns, so the
  // destination field has this width.
  const Py_ssize_t size = col.dtype.itemsize();
  // Row r of the result takes record rows[r] of the column. Rows may repeat or be in any order.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    char* to = dst + Py_ssize_t(r) * itemsize + offset;
    // No bounds check: every entry of rows must be below the column length.
    const char* from = src + rows[r] * size;
    if (col.objects) {
      // memcpy-free reads of pointers are used here because object fields in a numpy record are
      // pointer-aligned slots.
      PyObject* v = *reinterpret_cast<PyObject* const*>(from);
      PyObject* old = *reinterpret_cast<PyObject**>(to);
      // The new reference is taken before the old one is dropped. If the slot already holds the
      // same object, its count never reaches zero in between.
      Py_XINCREF(v);
      std::memcpy(to, &v, sizeof v);
      Py_XDECREF(old);
    } else {
      // Plain bytes are copied with memcpy because record fields may sit at unaligned offsets.
      std::memcpy(to, from, std::size_t(size));
    }
  }
}

// The daily table of one cache entry, reshaped once (market_code as the first column, the bar's day at
// midnight as the index) and split into arrays, so that a read is a binary search and a gather.
struct DailyCopy {
  // A copy is valid only while the cache still holds this very table object; daily_copy checks it
  // with `is`.
  py::object table;     // the cache entry it was made from, compared by identity
  py::object reshaped;  // the reshaped table itself, for the rare reads the arrays cannot answer
  // Epoch nanoseconds of each row's day at midnight, in table order; binary searches need
  // `sorted`.
  std::vector<std::int64_t> day_ns;
  // DateTimeInt of each row, taken from the midnight index, so its hhmmss part is 000000.
  std::vector<std::uint64_t> orig_time;
  std::vector<Column> columns;
  // Cleared if any day is earlier than the one before it. An unsorted copy sends skip-branch reads
  // to the table library.
  bool sorted = true;
  // The record layout of the last field list asked for: (column or -1 for orig_time, offset).
  py::object layout_fields;
  py::object layout_dtype;
  // One entry per requested field: the column index, or -1 for orig_time, and the field's byte
  // offset in the record.
  std::vector<std::pair<int, Py_ssize_t>> layout;
};

// The suspension series of one security, as day numbers and flags.
struct SuspensionCopy {
  // The series the copy was made from; suspension_copy reuses the copy only while the same object
  // is handed in.
  py::object series;
  // Epoch nanoseconds of the series index, in the series' own order.
  std::vector<std::int64_t> day_ns;
  // One byte per day, nonzero where the security was suspended, converted through numpy's bool.
  std::vector<char> suspended;
  // Starts as empty handles of the same length as day_ns; stamp_at fills a slot the first time it
  // is read.
  std::vector<py::object> stamps;  // the index's timestamps, made on first use
};

// Converted copies kept beside the data source's caches; owned by the instance.
struct Shelf {
  // Keyed by shelf_key(market_code, adjust). The listener registered in init empties this map
  // before each trading day.
  std::unordered_map<std::string, std::shared_ptr<DailyCopy>> daily;
  // Keyed by the market code's text. This map is not cleared by the listener; stale entries are
  // replaced when the series object differs.
  std::unordered_map<std::string, std::shared_ptr<SuspensionCopy>> suspension;
};

// A text key of a cache key tuple: the repr of its members, which is enough to tell keys apart here
// because the copy found is confirmed against the cache entry's identity.
inline std::string shelf_key(py::handle a, py::handle b) {
  // Exact str values give their own text, anything else its repr. An int 1 and the text "1" can
  // both give "1"; the identity check in daily_copy keeps such a clash from returning the wrong
  // copy.
  auto part = [](py::handle v) { return PyUnicode_CheckExact(v.ptr()) ? utf8_of(v) : utf8_of(py::repr(v)); };
  // A control character joins the two parts, so it cannot collide with ordinary text in either
  // part.
  return part(a) + "\x1f" + part(b);
}

inline Shelf& shelf_of(py::handle self) {
  // The attribute holds the Shelf that init wrapped with py::cast. Casting back by reference edits
  // that same instance's Shelf, not a copy.
  return py::cast<Shelf&>(self.attr("_converted_bars"));
}

// Builds one Column for daily_copy. The numpy import is repeated per column but resolves through
// the module cache.
inline Column column_of(py::handle name, py::handle values_obj) {
  Column c;
  c.name = py::str(name);
  py::module_ np = py::module_::import("numpy");
  // Forcing contiguity lets gather address record i as data + i × itemsize whatever stride the
  // table column had.
  c.values = py::reinterpret_borrow<py::array>(np.attr("ascontiguousarray")(values_obj));
  c.dtype = c.values.dtype();
  // Kind 'O' marks object columns, which gather copies with reference counting.
  c.objects = c.dtype.kind() == 'O';
  return c;
}

// ---- the data source ----------------------------------------------------------------------------------

struct Source {
  // Holds a reference to the call's arguments, so a Source must not outlive the call that built
  // it.
  const Args& a;
  py::handle self;
  explicit Source(const Args& args) : a(args), self(args[0]) {}

  // Each helper reads a module global through a.g at call time, so a replaced global is seen by
  // later calls.
  py::object xr() const { return a.g("xrdatac"); }
  py::object pd() const { return a.g("pd"); }
  py::object np() const { return a.g("np"); }
  py::object date_str(py::handle d) const { return a.g("convert_dt_to_date_str")(d); }
  // A pandas Timestamp of any value pandas accepts, such as an int of nanoseconds, a date or a
  // text.
  py::object timestamp(py::handle v) const { return pd().attr("Timestamp")(v); }
};

// Runs as RemoteSource.__init__. It loads instruments, builds per-type stores and the trading
// calendar, sets up the caches, and registers the daily cache clearing. Each step uses attributes
// set by earlier ones.
py::object init(const Args& a) {
  py::handle self = a[0];
  // Log in before anything is asked of the service.
  py::module_ login = py::module_::import("valtrix.nimbra.utils.login");
  // Without init_zlink, this raises the same ImportError message a `from ... import` statement
  // would give.
  if (!py::hasattr(login, "init_zlink"))
    raise(PyExc_ImportError, py::str("cannot import name 'init_zlink' from 'valtrix.nimbra.utils.login'"));
  // Login comes first; every later step queries the data interface.
  login.attr("init_zlink")();

  // One dict per instrument row; records are filtered before becoming Instrument objects.
  py::object records =
      a.g("xrdatac").attr("all_instruments")().attr("to_dict")(py::arg("orient") = "records");
  py::object is_valid = a.g("_is_valid_order_book_ie");
  py::object Instrument = a.g("Instrument");
  py::list instruments;
  for (py::handle record : records) {
    if (record.is_none()) continue;
    // Codes refused by _is_valid_order_book_ie, which means non-text or empty codes, are dropped.
    if (!truthy(is_valid(record[py::str("market_code")]))) continue;
    instruments.append(Instrument(record));
  }

  // id_map sends each id or symbol to its instrument type so get_instruments can group ids by
  // store. `stores` holds one store per default type.
  py::dict id_map, stores;
  self.attr("_ins_id_or_sym_type_map") = id_map;
  self.attr("_instruments_stores") = stores;
  py::object InstrumentStore = a.g("InstrumentStore");
  // Each default type builds its store from the full list. An id found in several stores keeps the
  // type of the last one.
  for (py::handle ins_type : a.g("BaseDataSource").attr("DEFAULT_INS_TYPES")) {
    py::object store = InstrumentStore(instruments, ins_type);
    for (py::handle id : store.attr("all_id_and_syms")) id_map[id] = ins_type;
    stores[ins_type] = store;
  }

  py::object pd = a.g("pd");
  py::object Timestamp = pd.attr("Timestamp");
  py::list stamps;
  // The calendar covers a fixed span, so dates outside it fall outside _trading_dates.
  for (py::handle d : a.g("xrdatac").attr("get_trading_dates")("2005-01-04", "2050-01-01"))
    stamps.append(Timestamp(d));
  // The list of Timestamps becomes one DatetimeIndex, which n_trading_days_before searches.
  self.attr("_trading_dates") = pd.attr("DatetimeIndex")(stamps);

  py::dict calendars;
  // Only the exchange calendar is registered with the mixin.
  calendars[a.g("TRADING_CALENDAR_TYPE").attr("EXCHANGE")] = self.attr("_trading_dates");
  a.g("TradingDatesMixin").attr("__init__")(self, calendars);

  // Daily tables keyed by (market_code, adjust) and kept until the next trading day starts.
  self.attr("_history_cache") = py::dict();
  // Minute bar arrays keyed by (market_code, day, adjust); at most 512 days are kept.
  self.attr("_minute_bar_cache") = a.g("lru_dict")(512);
  // The Shelf is owned by the instance, so each data source has its own converted copies.
  self.attr("_converted_bars") = py::cast(Shelf());

  // The daily bars of a trading day are fetched afresh: empty the cache before each day's trading.
  py::object source = py::reinterpret_borrow<py::object>(self);
  // The listener is a function of the module named by __name__, and its qualified name says it is
  // local to __init__.
  py::object listener = make_function(
      py::module_::import(py::str(a.g("__name__")).cast<std::string>().c_str()), "clear_history_cache",
      {arg("event")},
      [source](const Args&) {
        source.attr("_history_cache").attr("clear")();
        // Both are emptied together so a converted copy never outlives the table it mirrors in the
        // cache.
        shelf_of(source).daily.clear();
        return py::none();
      },
      nullptr, "RemoteSource.__init__.<locals>.clear_history_cache");
  py::object bus = a.g("Environment").attr("get_instance")().attr("event_bus");
  // Runs before each trading day's preparation, so daily bars are fetched again for the new day.
  bus.attr("add_listener")(a.g("EVENT").attr("PRE_BEFORE_TRADING"), listener);
  return py::none();
}

py::object get_trading_calendars(const Args& a) {
  // Returns the instance's trading_calendars attribute unchanged.
  return a[0].attr("trading_calendars");
}

// The lazy instrument sequence of get_instruments: nothing is looked up before the first item.
struct InstrumentIter {
  // source is the data source; id_or_syms and types are the caller's arguments, kept until the
  // first item is asked for.
  py::object source, id_or_syms, types;
  bool started = false;
  // The store lookups to run, in order. ids is None when every instrument of the type is wanted.
  std::vector<std::pair<py::object, py::object>> pairs;  // (type, ids or None)
  // Index of the next pair to open once `current` runs out.
  std::size_t next_pair = 0;
  // An empty handle when no store answer is being walked.
  py::object current;  // iterator over one store's answer

  // Builds `pairs` once, on the first call to next.
  void start() {
    started = true;
    py::dict stores = source.attr("_instruments_stores");
    // With ids given, types is ignored and the ids decide the stores.
    if (!id_or_syms.is_none()) {
      py::dict id_map = source.attr("_ins_id_or_sym_type_map");
      // Group the ids by type, stably; the types in store order, ids without a type last (they
      // yield nothing).
      std::vector<py::object> order;
      // Store types in the dict's iteration order, which becomes the order of the results.
      for (auto item : stores) order.push_back(py::reinterpret_borrow<py::object>(item.first));
      // The extra last slot gathers ids whose type is unknown or not one of the stores.
      std::vector<py::list> runs(order.size() + 1);
      // Type of each slot, None until an id lands in it.
      std::vector<py::object> run_type(order.size() + 1, py::none());
      for (py::handle id : id_or_syms) {
        // dict.get gives None for an id that init never saw.
        py::object t = id_map.attr("get")(id);
        std::size_t slot = order.size();
        if (!t.is_none()) {
          // A linear search with Python equality, not hashing, because the stores are few.
          for (std::size_t i = 0; i < order.size(); ++i)
            if (compare(order[i], t, Py_EQ)) {
              slot = i;
              break;
            }
        }
        // Sets the slot's type. For the extra slot the type is the last id's, and next then skips
        // it.
        run_type[slot] = t;
        runs[slot].append(id);
      }
      for (std::size_t i = 0; i < runs.size(); ++i)
        if (py::len(runs[i]) > 0) pairs.emplace_back(run_type[i], runs[i]);
      return;
    }
    py::object keys = stores.attr("keys")();
    // Falsy types, such as None or an empty list, mean every store.
    py::object chosen = truthy(types) ? types : keys;
    // Each chosen type is asked with None as the ids.
    for (py::handle t : chosen) pairs.emplace_back(py::reinterpret_borrow<py::object>(t), py::none());
  }

  // Yields the instruments of each pair's store in turn, and stops after the last pair.
  py::object next() {
    if (!started) start();
    while (true) {
      if (current) {
        // PyIter_Next returns a new reference, or null at the end or on error.
        PyObject* item = PyIter_Next(current.ptr());
        if (item != nullptr) return py::reinterpret_steal<py::object>(item);
        // A null with an error set is an error from the store's iterator, not the end, and is
        // passed on.
        if (PyErr_Occurred()) throw py::error_already_set();
        current = py::object();
      }
      if (next_pair >= pairs.size()) throw py::stop_iteration();
      auto& [type, ids] = pairs[next_pair++];
      // The extra slot's pair has no type here, or a type with no store, and yields nothing.
      if (type.is_none()) continue;
      py::dict stores = source.attr("_instruments_stores");
      // Caller-given types that have no store are skipped, not refused.
      if (!stores.contains(type)) continue;
      // Looked up again on each pair, so stores replaced on the instance after start are the ones
      // used.
      current = py::iter(stores[type].attr("get_instruments")(ids));
    }
  }
};

// Returns an _InstrumentIterator at once; no store is consulted until its first __next__.
py::object get_instruments(const Args& a) {
  InstrumentIter it;
  it.source = py::reinterpret_borrow<py::object>(a[0]);
  it.id_or_syms = py::reinterpret_borrow<py::object>(a[1]);
  it.types = py::reinterpret_borrow<py::object>(a[2]);
  return py::cast(std::move(it));
}

// A Python list of n False values, the answer when there is no data.
py::list all_false(Py_ssize_t n) {
  py::list out;
  for (Py_ssize_t i = 0; i < n; ++i) out.append(py::bool_(false));
  return out;
}

// ST flags of one security for each of `dates`, which must support indexing and len.
py::object is_st_stock(const Args& a) {
  py::handle market_code = a[1], dates = a[2];
  const Py_ssize_t n = py::len(dates);
  py::object xr = a.g("xrdatac");
  // A single date uses the one-day query and returns a one-element list.
  if (n == 1) {
    py::list one;
    one.append(xr.attr("_is_st_stock")(market_code, dates[py::int_(0)]));
    return one;
  }
  // Otherwise the range from the first to the last date is queried once, so dates are expected in
  // ascending order.
  py::object df = xr.attr("is_st_stock")(market_code, dates[py::int_(0)], dates[py::int_(-1)]);
  // No table means False for every asked date.
  if (none_or_empty(df)) return all_false(n);
  // The column of this code, as an array with one flag per row of the returned table.
  return df[market_code].attr("values");
}

// Suspension flags for `dates`; only stocks are queried, and any other type is never suspended.
py::object is_suspended(const Args& a) {
  py::handle market_code = a[1], dates = a[2];
  py::object ins = a.g("Environment").attr("get_instance")().attr("get_instrument")(market_code);
  if (!equals_text(ins.attr("type"), "stock")) return all_false(py::len(dates));
  py::object df = py::none();
  // The first and last dates are passed as texts and span the range.
  try {
    df = a.g("xrdatac").attr("is_suspended")(market_code, str_of(dates[py::int_(0)]),
                                             str_of(dates[py::int_(-1)]));
  } catch (py::error_already_set& e) {
    // A ValueError from the data interface is read as no data; any other error propagates.
    if (!e.matches(PyExc_ValueError)) throw;
    df = py::none();
  }
  if (none_or_empty(df)) return all_false(py::len(dates));
  // One flag per row the data interface returned for the range.
  return df[market_code].attr("values");
}

// ---- conversion to bar arrays ------------------------------------------------------------------------

// The index's date-times as DateTimeInts: vectorised for a naive DatetimeIndex without NaT while the
// module's converter is the one it imported; otherwise the converter is called for every entry.
py::object orig_times(const Args& a, py::handle index, bool direct, std::vector<std::uint64_t>* out) {
  py::object pd = a.g("pd");
  // Only a naive DatetimeIndex is read as raw nanoseconds; a tz-aware one would need its zone
  // applied first.
  if (direct && py::isinstance(index, pd.attr("DatetimeIndex")) && index.attr("tz").is_none()) {
    // ensure gives an empty handle when asi8 cannot be read as int64, and that falls through to
    // the per-entry path.
    py::array_t<std::int64_t> ns = py::array_t<std::int64_t>::ensure(index.attr("asi8"));
    if (ns) {
      auto v = ns.unchecked<1>();
      bool nat = false;
      // A single NaT sends the whole index to the per-entry converter, which decides what NaT
      // becomes.
      for (Py_ssize_t i = 0; i < v.shape(0); ++i) nat |= v(i) == kNaT;
      if (!nat) {
        py::array_t<std::uint64_t> result(v.shape(0));
        auto r = result.mutable_unchecked<1>();
        // A fresh converter per call, so its cached day never leaks between indexes.
        DateTimeIntOf convert;
        for (Py_ssize_t i = 0; i < v.shape(0); ++i) r(i) = convert(v(i));
        // The vector gets the same values as the returned array.
        if (out) out->assign(result.data(), result.data() + v.shape(0));
        return result;
      }
    }
  }
  // The current module global, which may be a replacement, is called once per entry.
  py::object convert = a.g("convert_dt_to_int");
  py::list values;
  for (py::handle entry : index) values.append(convert(entry));
  // The list becomes a uint64 array; a converted value outside uint64 makes numpy raise.
  py::object arr = a.g("np").attr("array")(values, py::arg("dtype") = "uint64");
  if (out) {
    // Wrapping as array_t converts the array if its type differs, so the raw data is uint64.
    py::array_t<std::uint64_t> u(arr);
    out->assign(u.data(), u.data() + u.size());
  }
  return arr;
}

// The converter the module imported, for the vectorised path.
inline py::object& imported_converter() {
  // Looked up once per interpreter under the GIL and kept for the module's life.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
  return storage
      .call_once_and_store_result(
          [] { return py::module_::import("valtrix.nimbra.utils.datetime_func").attr("convert_dt_to_int"); })
      .get_stored();
}

// Compares by identity. If anyone replaced the module's convert_dt_to_int, the vectorised paths
// are skipped and the replacement is called instead.
inline bool converter_is_original(const Args& a) {
  return a.g("convert_dt_to_int").is(imported_converter());
}

// The record type of a field list over the table's column types: orig_time first when named, then
// the other names in order.
py::object record_type(const Args& a, py::handle dtypes, py::handle field_list) {
  // Field specs for np.dtype. Field names that are no column make dtypes[f] raise KeyError.
  py::list spec;
  bool has_time = false;
  // orig_time may be named anywhere in the list, but it always becomes the first field.
  for (py::handle f : field_list) has_time |= equals_text(f, "orig_time");
  if (has_time) spec.append(py::make_tuple("orig_time", a.g("np").attr("uint64")));
  // For example, [close, orig_time, open] gives [(orig_time, uint64), (close, its type), (open,
  // its type)].
  for (py::handle f : field_list)
    if (!equals_text(f, "orig_time")) spec.append(py::make_tuple(f, dtypes[f]));
  return spec;
}

// Static method: builds a structured array from a table whose index holds the bar times. None as
// fields means orig_time plus every column.
py::object ndarray_from_df(const Args& a) {
  py::handle df = a[0], fields = a[1];
  py::object np = a.g("np");
  py::object dtypes = df.attr("dtypes");
  py::object field_list;
  if (fields.is_none()) {
    py::list names;
    names.append(py::str("orig_time"));
    for (py::handle c : df.attr("columns")) names.append(c);
    field_list = names;
  } else {
    field_list = py::reinterpret_borrow<py::object>(fields);
  }
  // The record layout follows record_type, so field offsets come from numpy, not from the order
  // given.
  py::object spec = record_type(a, dtypes, field_list);
  // np.empty leaves number fields uninitialised; each field of the list is written below.
  py::array arr = np.attr("empty")(py::make_tuple(py::len(df)), py::arg("dtype") = spec);
  char* base = static_cast<char*>(arr.mutable_data());
  const Py_ssize_t itemsize = arr.dtype().itemsize();
  const Py_ssize_t n = arr.shape(0);
  // numpy's dtype.fields maps each name to (type, offset, ...), from which the byte offsets are
  // read.
  py::dict offsets = arr.dtype().attr("fields");
  for (py::handle f : field_list) {
    const Py_ssize_t offset = py::cast<Py_ssize_t>(offsets[f][py::int_(1)]);
    if (equals_text(f, "orig_time")) {
      // The index is converted with the direct path only while the module's own converter is in
      // place.
      std::vector<std::uint64_t> times;
      orig_times(a, df.attr("index"), converter_is_original(a), &times);
      // One time per row. The index must have as many entries as the table has rows.
      for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(base + i * itemsize + offset, &times[std::size_t(i)], 8);
      continue;
    }
    py::object values = df[f].attr("values");
    // A plain column of the field's own type is copied straight in; anything else by numpy.
    py::dtype field_type = py::reinterpret_borrow<py::dtype>(offsets[f][py::int_(0)]);
    // Object fields are excluded, since a byte copy would skip reference counting.
    if (py::isinstance<py::array>(values) && field_type.kind() != 'O' &&
        !truthy(field_type.attr("hasobject"))) {
      py::array col = py::reinterpret_borrow<py::array>(values);
      // Only a one-dimensional column of the table's length with exactly the field's dtype is
      // copied byte-wise; anything else needs numpy's casting.
      if (col.ndim() == 1 && col.shape(0) == n && compare(col.dtype(), field_type, Py_EQ)) {
        // Contiguity makes record i of the column start at i × size.
        col = np.attr("ascontiguousarray")(col);
        const char* src = static_cast<const char*>(col.data());
        const Py_ssize_t size = field_type.itemsize();
        for (Py_ssize_t i = 0; i < n; ++i)
          std::memcpy(base + i * itemsize + offset, src + i * size, std::size_t(size));
        continue;
      }
    }
    // numpy assigns and casts the column into the field, one value per row.
    arr[f] = values;
  }
  return arr;
}

// The rows `rows` gathered into a bar array of the field list (orig_time first).
py::object gather_bars(const Args& a, DailyCopy& copy, const std::vector<Py_ssize_t>& rows,
                       py::handle field_list) {
  // The layout is rebuilt only when the field list changes. A tuple never equals the stored list,
  // so tuple requests rebuild every time.
  if (!copy.layout_fields || !compare(copy.layout_fields, field_list, Py_EQ)) {
    py::dict dtypes;
    // The column types feed record_type, so result fields have exactly the widths gather copies.
    for (const Column& c : copy.columns) dtypes[c.name] = c.dtype;
    py::object spec = record_type(a, dtypes, field_list);
    py::dtype rec = a.g("np").attr("dtype")(spec);
    py::dict offsets = rec.attr("fields");
    std::vector<std::pair<int, Py_ssize_t>> layout;
    for (py::handle f : field_list) {
      const Py_ssize_t offset = py::cast<Py_ssize_t>(offsets[f][py::int_(1)]);
      // -1 marks orig_time, which is read from copy.orig_time rather than from a column.
      int column = -1;
      if (!equals_text(f, "orig_time"))
        for (std::size_t i = 0; i < copy.columns.size(); ++i)
          if (compare(copy.columns[i].name, f, Py_EQ)) {
            column = int(i);
            break;
          }
      layout.emplace_back(column, offset);
    }
    // A list copy, so later changes to the caller's list do not alter the cached key.
    copy.layout_fields = a.g("list")(field_list);
    copy.layout_dtype = rec;
    copy.layout = std::move(layout);
  }
  // A fresh array of the cached record type with one record per selected row.
  py::array arr(py::reinterpret_borrow<py::dtype>(copy.layout_dtype),
                std::vector<py::ssize_t>{py::ssize_t(rows.size())});
  char* base = static_cast<char*>(arr.mutable_data());
  const Py_ssize_t itemsize = arr.dtype().itemsize();
  for (const auto& [column, offset] : copy.layout) {
    if (column < 0) {
      for (std::size_t r = 0; r < rows.size(); ++r) {
        // rows index the copy's arrays directly, so each entry must be below the table length.
        const std::uint64_t v = copy.orig_time[std::size_t(rows[r])];
        std::memcpy(base + Py_ssize_t(r) * itemsize + offset, &v, sizeof v);
      }
    } else {
      gather(copy.columns[std::size_t(column)], rows, base, itemsize, offset);
    }
  }
  return arr;
}

// ---- daily bars ------------------------------------------------------------------------------------

std::shared_ptr<SuspensionCopy> suspension_copy(const Args& a, py::handle self, py::handle code,
                                                py::handle series) {
  // Converted form of one security's suspension series, cached in the Shelf by market code.
  Shelf& shelf = shelf_of(self);
  // PyUnicode_Check also accepts str subclasses, unlike shelf_key's exact check.
  const std::string key = PyUnicode_Check(code.ptr()) ? utf8_of(code) : utf8_of(py::repr(code));
  auto found = shelf.suspension.find(key);
  // Reused only while the caller hands in the very same series object.
  if (found != shelf.suspension.end() && found->second->series.is(series)) return found->second;
  auto copy = std::make_shared<SuspensionCopy>();
  copy->series = py::reinterpret_borrow<py::object>(series);
  py::object pd = a.g("pd");
  // DatetimeIndex around the series index yields nanoseconds through asi8.
  py::array_t<std::int64_t> ns =
      py::array_t<std::int64_t>::ensure(pd.attr("DatetimeIndex")(series.attr("index")).attr("asi8"));
  if (!ns) throw py::error_already_set();
  copy->day_ns.assign(ns.data(), ns.data() + ns.size());
  // numpy casts the values to bool, one byte per day.
  py::array_t<bool> flags(a.g("np").attr("asarray")(series.attr("values"), py::arg("dtype") = "bool"));
  copy->suspended.assign(flags.data(), flags.data() + flags.size());
  // One empty slot per day; stamp_at fills them lazily.
  copy->stamps.resize(copy->day_ns.size());
  // Replaces any stale copy kept under the same code.
  shelf.suspension[key] = copy;
  return copy;
}

// Index label at position i of the series, made once and then kept.
py::object stamp_at(SuspensionCopy& s, std::size_t i) {
  if (!s.stamps[i]) s.stamps[i] = s.series.attr("index")[py::int_(i)];
  return s.stamps[i];
}

// The dt threshold of a comparison with midnight timestamps, as epoch nanoseconds.
std::int64_t dt_ns(const Args& a, py::handle dt) {
  PyObject* v = dt.ptr();
  // A naive date-time (a timestamp included) or a date, read directly; anything else through pandas.
  if (PyDateTime_Check(v) && reinterpret_cast<PyDateTime_DateTime*>(v)->hastzinfo == 0) {
    const std::int64_t days = dates::days_from_civil(
        dates::Ymd{PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)});
    // Beyond the nanosecond range every day compares the same way as with the range's ends.
    if (days > kNsDayLimit) return std::numeric_limits<std::int64_t>::max();
    // min + 1 is used because min itself is the NaT value; every real midnight is above it.
    if (days < -kNsDayLimit) return std::numeric_limits<std::int64_t>::min() + 1;
    // Whole seconds since the epoch, computed without leaving int64 because the day is within
    // kNsDayLimit.
    const std::int64_t secs = days * 86400 + PyDateTime_DATE_GET_HOUR(v) * 3600 +
                              PyDateTime_DATE_GET_MINUTE(v) * 60 + PyDateTime_DATE_GET_SECOND(v);
    return secs * 1000000000LL + std::int64_t(PyDateTime_DATE_GET_MICROSECOND(v)) * 1000;
  }
  // Only exact date objects, so a datetime, being a date subclass, never reaches here.
  if (PyDate_CheckExact(v)) {
    const std::int64_t days = dates::days_from_civil(
        dates::Ymd{PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)});
    if (days > kNsDayLimit) return std::numeric_limits<std::int64_t>::max();
    if (days < -kNsDayLimit) return std::numeric_limits<std::int64_t>::min() + 1;
    // A date compares as its midnight.
    return days * kNsPerDay;
  }
  py::object pd = a.g("pd");
  // Any other value goes through pandas, which also parses texts.
  py::object ts = pd.attr("Timestamp")(dt);
  if (ts.is(pd.attr("NaT"))) raise(PyExc_ValueError, py::str("dt is NaT: {!r}").format(dt));
  // The same message pandas gives when naive and aware values are compared.
  if (!ts.attr("tz").is_none())
    raise(PyExc_TypeError, py::str("Cannot compare tz-naive and tz-aware datetime-like objects"));
  // Timestamp.value is epoch nanoseconds.
  return py::cast<std::int64_t>(ts.attr("value"));
}

// The converted DailyCopy of one cached daily table, made on the first request after the table
// changes.
std::shared_ptr<DailyCopy> daily_copy(const Args& a, py::handle self, py::handle key_code, py::handle adjust,
                                      py::handle df) {
  Shelf& shelf = shelf_of(self);
  const std::string key = shelf_key(key_code, adjust);
  auto found = shelf.daily.find(key);
  // The cache still holds this same table, so the earlier conversion stands.
  if (found != shelf.daily.end() && found->second->table.is(df)) return found->second;

  auto copy = std::make_shared<DailyCopy>();
  copy->table = py::reinterpret_borrow<py::object>(df);
  py::object pd = a.g("pd");
  // market_code into the first column; the index becomes the bar's day at midnight.
  py::object t = df.attr("reset_index")(py::arg("level") = "market_code");
  py::object times = t.attr("index");
  // numpy's view of the index shows whether it is made of integers.
  py::object raw = a.g("np").attr("asarray")(times);
  std::vector<std::int64_t> days;
  // Integer times can be converted without text; every other kind is parsed.
  bool direct = py::str(raw.attr("dtype").attr("kind")).cast<std::string>() == "i";
  if (direct) {
    py::array_t<std::int64_t> v = py::array_t<std::int64_t>::ensure(raw);
    days.resize(std::size_t(v.size()));
    // Stops at the first value that is not a valid 14-digit date-time; the text path then redoes
    // all rows.
    for (Py_ssize_t i = 0; i < v.size() && direct; ++i)
      direct = midnight_of_datetime_int(v.data()[i], days[i]);
  }
  py::object index;
  if (direct) {
    py::array_t<std::int64_t> ns(days.size());
    std::copy(days.begin(), days.end(), ns.mutable_data());
    // int64 nanoseconds reinterpreted as datetime64[ns], giving a naive DatetimeIndex of
    // midnights.
    index = pd.attr("DatetimeIndex")(ns.attr("astype")("datetime64[ns]"));
  } else {
    // The text route parses each value as YYYYMMDDhhmmss and normalize() moves it to midnight.
    index = pd.attr("to_datetime")(times.attr("astype")(py::str("str")), py::arg("format") = "%Y%m%d%H%M%S")
                .attr("normalize")();
    py::array_t<std::int64_t> ns =
        py::array_t<std::int64_t>::ensure(pd.attr("DatetimeIndex")(index).attr("asi8"));
    // days gets the nanoseconds of whichever index was built.
    days.assign(ns.data(), ns.data() + ns.size());
  }
  // The reshaped table's index is replaced by the midnight index, which both the fallback reads
  // and orig_times see.
  t.attr("index") = index;
  copy->reshaped = t;
  copy->day_ns = days;
  // Nondecreasing days keep sorted true; one step back clears it.
  for (std::size_t i = 1; i < days.size(); ++i) copy->sorted &= days[i - 1] <= days[i];
  // Converted from the midnight index, so every orig_time here ends in 000000.
  orig_times(a, t.attr("index"), true, &copy->orig_time);
  // One Column per remaining column, market_code included, in table order.
  for (py::handle c : t.attr("columns")) copy->columns.push_back(column_of(c, t[c].attr("values")));
  shelf.daily[key] = copy;
  return copy;
}

// The field list of a request: a text is a one-name list; None is orig_time and every column.
py::object field_list_of(py::handle fields, const DailyCopy* copy) {
  // A single field name becomes a one-name list, so the record path always has a list.
  if (PyUnicode_Check(fields.ptr())) {
    py::list one;
    one.append(fields);
    return one;
  }
  // None is expanded only when a copy is given; otherwise it stays None, which ndarray_from_df
  // also reads as every column.
  if (fields.is_none() && copy) {
    py::list names;
    names.append(py::str("orig_time"));
    for (const Column& c : copy->columns) names.append(c.name);
    return names;
  }
  // Any other value, a list or tuple of names, is passed through unchanged.
  return py::reinterpret_borrow<py::object>(fields);
}

// The answer of a request: the structured array itself, or indexed by the caller's fields (a list
// naming every field in the array's own order selects the array as it is).
py::object select_fields(py::object arr, py::handle fields) {
  // None returns the full record array.
  if (fields.is_none()) return arr;
  // An exact list that names every field in order returns the array itself, without numpy building
  // a field view.
  if (PyList_CheckExact(fields.ptr())) {
    py::object names = arr.attr("dtype").attr("names");
    if (!names.is_none() && compare(py::tuple(py::reinterpret_borrow<py::list>(fields)), names, Py_EQ))
      return arr;
  }
  // numpy's field indexing: one name gives that field's values, a list gives the subset of
  // records.
  return arr[fields];
}

// Daily bars of one instrument up to dt as a structured array, with at most bar_count rows, or
// None when nothing is found.
py::object history_day_bars(const Args& a) {
  Source s(a);
  py::handle self = a[0], instrument = a[1], fields = a[3], dt = a[4], skip = a[5], adjust = a[6];
  // Negative counts act as 0; a huge count was already clamped by count_of.
  const Py_ssize_t bar_count = std::max<Py_ssize_t>(count_of(a[2]), 0);
  py::object code = instrument.attr("market_code");
  // Skipping suspended days applies only to stocks.
  const bool skip_branch = truthy(skip) && equals_text(instrument.attr("type"), "stock");

  // Midnight nanoseconds of the chosen trading days, oldest first.
  std::vector<std::int64_t> selected;  // the selected days, skip branch only
  py::object df;
  if (skip_branch) {
    // The module's _is_suspended answer for the code, converted once per series object.
    py::object series = a.g("_is_suspended")(code);
    auto sus = suspension_copy(a, self, code, series);
    const std::int64_t limit = dt_ns(a, dt);
    // One more than asked, the margin the fetch also requests.
    const std::size_t want = std::size_t(bar_count) + 1;
    std::vector<std::int64_t> days;
    // Walks newest to oldest and keeps days that are not suspended and not after dt, until enough
    // are found.
    for (std::size_t i = sus->day_ns.size(); i-- > 0 && days.size() < want;)
      if (!sus->suspended[i] && sus->day_ns[i] <= limit) days.push_back(midnight_ns(sus->day_ns[i]));
    if (days.empty()) return py::none();
    // Oldest first, the order of the table rows.
    std::reverse(days.begin(), days.end());
    selected = days;
    // Counts series days from the oldest chosen day to the end of the series, suspended ones
    // included, so the fetch asks for enough calendar rows. If the first chosen day is position 6
    // of 10, n is 4.
    const auto first = std::lower_bound(sus->day_ns.begin(), sus->day_ns.end(), days.front());
    const Py_ssize_t n = Py_ssize_t(sus->day_ns.end() - first);
    // Goes through the instance's _get_day_bars, so its cache and any override are used.
    df = self.attr("_get_day_bars")(instrument, n, dt, adjust, skip);
  } else {
    df = self.attr("_get_day_bars")(instrument, bar_count, dt, adjust, skip);
  }
  // No table means no bars.
  if (df.is_none()) return py::none();

  auto copy = daily_copy(a, self, code, adjust, df);
  const std::size_t rows_total = copy->day_ns.size();
  std::vector<Py_ssize_t> rows;
  // Without skipping, or when the table holds no more rows than wanted, every row is a candidate;
  // the newest are kept below.
  if (!skip_branch || rows_total <= std::size_t(bar_count)) {
    rows.resize(rows_total);
    for (std::size_t i = 0; i < rows_total; ++i) rows[i] = Py_ssize_t(i);
  } else {
    // An unsorted copy cannot be binary searched, so it goes straight to the table library.
    bool missing = !copy->sorted;
    for (std::int64_t d : selected) {
      if (missing) break;
      // All rows of one day; a day with several rows keeps them all.
      auto [lo, hi] = std::equal_range(copy->day_ns.begin(), copy->day_ns.end(), d);
      // A chosen day absent from the table ends the fast path.
      if (lo == hi) missing = true;
      for (auto it = lo; it != hi; ++it) rows.push_back(Py_ssize_t(it - copy->day_ns.begin()));
    }
    if (missing) {
      // Let the table library select (and report a missing day) as it does.
      py::list labels;
      // Each day's nanoseconds become a Timestamp label matching the midnight index.
      for (std::int64_t d : selected) labels.append(s.timestamp(py::int_(d)));
      // pandas' .loc with a list of labels selects the rows and reports labels it cannot find.
      py::object result = copy->reshaped.attr("loc")[labels];
      // Without a copy, None stays None and means every column.
      py::object field_list = field_list_of(fields, nullptr);
      if (truthy(result.attr("empty"))) return py::none();
      // Looked up on the class, so a replaced _ndarray_from_df is used.
      py::object arr = a.g("RemoteSource").attr("_ndarray_from_df")(result, field_list);
      Py_ssize_t len = py::len(arr);
      // Keeps the newest bar_count rows; with bar_count 0 the result is empty.
      arr = arr[py::slice(std::max<Py_ssize_t>(len - bar_count, 0), len, 1)];
      return select_fields(arr, fields);
    }
  }
  // An empty table yields None, not an empty array.
  if (rows.empty()) return py::none();
  // Only the newest bar_count rows are kept.
  if (rows.size() > std::size_t(bar_count)) rows.erase(rows.begin(), rows.end() - bar_count);
  py::object field_list = field_list_of(fields, copy.get());
  // With a replaced converter, orig_time must come from it, so the rows go through
  // _ndarray_from_df.
  if (!converter_is_original(a)) {
    py::object all =
        a.g("RemoteSource").attr("_ndarray_from_df")(copy->reshaped.attr("iloc")[py::cast(rows)], field_list);
    return select_fields(all, fields);
  }
  // With the module's own converter the precomputed copy answers by gather.
  return select_fields(gather_bars(a, *copy, rows, field_list), fields);
}

// The trading date `count` positions before dt in _trading_dates, never before the first.
py::object n_trading_days_before(const Args& a) {
  py::object dates = a[0].attr("_trading_dates");
  // side="right" places dt after an equal date. If dt is a trading date at position 100, pos is
  // 101.
  py::object pos = dates.attr("searchsorted")(a.g("pd").attr("Timestamp")(a[1]), py::arg("side") = "right");
  // With count 6, the example gives position 95.
  pos = pos - py::reinterpret_borrow<py::object>(a[2]);
  // A negative position is clamped to the oldest trading date.
  if (compare(pos, py::int_(0), Py_LT)) pos = py::int_(0);
  return dates[pos];
}

// Fetches daily bars from the data interface for bar_count + 1 trading days up to dt, indexed by
// (market_code, orig_time).
py::object fetch_day_bars(const Args& a) {
  Source s(a);
  py::handle self = a[0], market_code = a[1], bar_count = a[2], dt = a[3];
  py::object start =
      self.attr("_n_trading_days_before")(dt, py::reinterpret_borrow<py::object>(bar_count) + py::int_(1));
  py::object start_text = s.date_str(start);
  py::object end_text = s.date_str(dt);
  py::object df = s.xr().attr("get_price")(market_code, start_text, end_text, py::arg("frequency") = "1d",
                                           py::arg("adjust_type") = a[4], py::arg("expect_df") = true,
                                           py::arg("variety") = a[5], py::arg("skip_suspended") = a[6]);
  if (!none_or_empty(df)) {
    // The returned index is flattened and rebuilt as (market_code, orig_time), then sorted.
    // daily_copy expects this index shape.
    df.attr("reset_index")(py::arg("inplace") = true);
    py::list keys;
    keys.append(py::str("market_code"));
    keys.append(py::str("orig_time"));
    df.attr("set_index")(keys, py::arg("inplace") = true);
    df.attr("sort_index")(py::arg("inplace") = true);
  }
  return df;
}

// The cached daily table of an instrument and adjust type, extended with older bars when the cache
// holds fewer than bar_count rows.
py::object get_day_bars(const Args& a) {
  Source s(a);
  py::handle self = a[0], instrument = a[1], bar_count = a[2], dt = a[3], adjust = a[4], skip = a[5];
  py::object cache = self.attr("_history_cache");
  // One entry per (code, adjust); dt is not part of the key.
  py::object key = py::make_tuple(instrument.attr("market_code"), adjust);
  try {
    py::object r = cache[key];
    // An empty table, or one with at least bar_count rows, is returned as it is, possibly longer
    // than asked.
    if (none_or_empty(r) || compare(py::int_(py::len(r)), bar_count, Py_GE)) return r;
    // The oldest row's index is (market_code, orig_time), so element 1 is its DateTimeInt.
    py::object earliest = r.attr("index")[py::int_(0)];
    py::object first_time = a.g("convert_int_to_datetime")(earliest[py::int_(1)]);
    // The trading day before the oldest cached bar is the end of the extension.
    py::object end = self.attr("get_previous_trading_date")(first_time);
    // Nothing older can exist once that day is at or before the listing date.
    if (compare(end, instrument.attr("listed_date"), Py_LE)) return r;
    // Only the shortfall is fetched, for example 50 asked and 30 cached give 20.
    py::object missing = py::reinterpret_borrow<py::object>(bar_count) - py::int_(py::len(r));
    // Calls the name-mangled private fetch with the instrument's type as the variety.
    py::object h = self.attr("_RemoteSource__get_day_bars")(instrument.attr("market_code"), missing, end,
                                                            adjust, instrument.attr("type"), skip);
    if (none_or_empty(h)) return r;
    py::list parts;
    parts.append(h);
    parts.append(r);
    // Older bars first, so the joined table stays in time order.
    py::object joined = s.pd().attr("concat")(parts);
    // The longer table replaces the cached one for later calls.
    cache[key] = joined;
    return joined;
  } catch (py::error_already_set& e) {
    // A missing key starts a fresh fetch below; any other error propagates.
    if (!e.matches(PyExc_KeyError)) throw;
  }
  py::object h = self.attr("_RemoteSource__get_day_bars")(instrument.attr("market_code"), bar_count, dt,
                                                          adjust, instrument.attr("type"), skip);
  // The first fetch is cached even when it is None or empty.
  cache[key] = h;
  return h;
}

// ---- minute bars -----------------------------------------------------------------------------------

// N of an "<N>m" frequency; anything else is refused.
Py_ssize_t minutes_of(const Args& a, py::handle frequency) {
  // The text before the last character; for "15m" this is "15".
  py::object text = frequency[py::slice(0, -1, 1)];
  py::object unit = frequency[py::int_(-1)];
  // Only a trailing "m" is accepted.
  if (!equals_text(unit, "m"))
    raise(PyExc_ValueError, py::str("unsupported frequency: {!r}").format(frequency));
  // int() of the text, so "m" alone or "xm" raises ValueError there.
  py::object n = a.g("int")(text);
  const Py_ssize_t minutes = count_of(n);
  // Zero or negative minute counts, such as "0m", are refused.
  if (minutes < 1) raise(PyExc_ValueError, py::str("unsupported frequency: {!r}").format(frequency));
  return minutes;
}

// x × y for nonnegative values, clamped to PY_SSIZE_T_MAX instead of overflowing.
inline Py_ssize_t saturating_mul(Py_ssize_t x, Py_ssize_t y) {
  // If y exceeds max / x, the product would exceed max.
  if (x != 0 && y > std::numeric_limits<Py_ssize_t>::max() / x) return std::numeric_limits<Py_ssize_t>::max();
  return x * y;
}

// Whether `arr` can be copied row by row into a result of `dtype`: same record type, no objects.
inline bool plain_rows(py::handle arr, py::handle dtype) {
  // The caller hands in numpy arrays; arr is only viewed, not converted.
  py::array a = py::reinterpret_borrow<py::array>(arr);
  // Rows can be copied only if the record type is identical to the result's.
  if (!compare(a.dtype(), dtype, Py_EQ)) return false;
  // Object fields would need reference counting.
  if (truthy(a.dtype().attr("hasobject"))) return false;
  // C contiguity lets one memcpy read a block of whole rows.
  return (a.flags() & py::array::c_style) != 0;
}

// Minute bars of one instrument up to dt, `minutes` bars per bar, newest bar_count kept. Days are
// gathered newest first from the minute cache.
py::object history_minute_bars(const Args& a, Py_ssize_t minutes) {
  Source s(a);
  py::handle self = a[0], instrument = a[1], fields = a[4], dt = a[5], skip = a[6], adjust = a[8];
  const Py_ssize_t bar_count = std::max<Py_ssize_t>(count_of(a[2]), 0);
  // A single name becomes a list for resampling, while `fields` itself is kept for the final
  // selection.
  py::object field_list = PyUnicode_Check(fields.ptr()) ? field_list_of(fields, nullptr)
                                                        : py::reinterpret_borrow<py::object>(fields);
  py::object code = instrument.attr("market_code");

  // The candidate days, oldest first, as objects taken on demand.
  std::shared_ptr<SuspensionCopy> sus;
  std::vector<std::size_t> positions;  // skip branch: positions in the suspension series
  py::object trading_days;             // other branch: the mixin's answer
  Py_ssize_t total = 0;
  py::object variety = instrument.attr("type");
  // For stocks with skipping, only unsuspended days of the series count.
  if (truthy(skip) && equals_text(variety, "stock")) {
    py::object series = a.g("_is_suspended")(code);
    sus = suspension_copy(a, self, code, series);
    const std::int64_t limit = dt_ns(a, dt);
    // Stops at the first day after dt, so the series must be in ascending order.
    for (std::size_t i = 0; i < sus->day_ns.size() && sus->day_ns[i] <= limit; ++i)
      if (!sus->suspended[i]) positions.push_back(i);
    total = Py_ssize_t(positions.size());
  } else {
    // Otherwise the days are the trading days of the 365 days up to dt, starting no earlier than
    // the listing date.
    py::object start = py::reinterpret_borrow<py::object>(dt) - a.g("datetime").attr("timedelta")(365);
    py::object listed = instrument.attr("listed_date");
    if (compare(listed, start, Py_GT)) start = listed;
    trading_days = self.attr("get_trading_dates")(start, dt);
    total = py::len(trading_days);
  }
  // Day i, oldest first, as the object the cache keys use: a series label or a trading date.
  auto day_at = [&](Py_ssize_t i) -> py::object {
    if (sus) return stamp_at(*sus, positions[std::size_t(i)]);
    return trading_days[py::int_(i)];
  };

  // Days expected to cover the request, at least 1. For 500 bars of 5 minutes this is 11.
  const Py_ssize_t n_days = saturating_mul(bar_count, minutes) / kMinutesPerDay + 1;
  // Only the newest n_days candidates are prefetched.
  const Py_ssize_t first = std::max<Py_ssize_t>(total - n_days, 0);
  py::object prepare = self.attr("_prepare_for");
  // Our own prefetch returns at once when fewer than 3 days are missing; that common case is
  // settled here without building its arguments.
  bool settled = false;
  // True only while the instance's _prepare_for is the class's own. An override is always called.
  if (py::hasattr(prepare, "__func__") &&
      py::object(prepare.attr("__func__"))
          .is(py::object(a.g(kClass).attr("__dict__")[py::str("_prepare_for")]))) {
    py::object cache = self.attr("_minute_bar_cache");
    int missing = 0;
    // Counting stops at 3, the point from which _prepare_for may fetch.
    for (Py_ssize_t i = first; i < total && missing < 3; ++i)
      missing += !cache.contains(py::make_tuple(code, day_at(i), adjust));
    // Fewer than 3 missing days make _prepare_for return at once, so calling it is skipped.
    settled = missing < 3;
  }
  if (!settled) {
    py::list prefetch;
    // The candidate days, oldest first, as _prepare_for expects.
    for (Py_ssize_t i = first; i < total; ++i) prefetch.append(day_at(i));
    prepare(instrument, prefetch, adjust);
  }

  py::object get_day = self.attr("_get_minute_bars_of_day");
  py::object resample = minutes != 1 ? a.g("resample_bars") : py::object();
  std::vector<py::object> gathered;  // newest first
  Py_ssize_t need = bar_count;
  // Newest day first, stopping once enough bars are gathered.
  for (Py_ssize_t i = total; i-- > 0;) {
    py::object bars = get_day(code, day_at(i), adjust, variety);
    // A day without bars is skipped without ending the loop.
    if (bars.is_none()) continue;
    // Resampled with the full field list, before the requested fields are picked.
    if (minutes != 1) bars = resample(instrument, bars, field_list, minutes);
    if (!fields.is_none()) bars = bars[fields];
    gathered.push_back(bars);
    // Bars still needed; a day may overshoot, and the extra is trimmed below.
    need -= Py_ssize_t(py::len(bars));
    if (need <= 0) break;
  }
  if (gathered.empty()) return py::none();

  // Oldest day first; only the newest bar_count bars are kept. Plain rows of one record type are
  // copied straight into the answer; anything else goes through numpy's own concatenation.
  py::object dtype = gathered.front().attr("dtype");
  bool plain = true;
  for (const py::object& g : gathered) plain = plain && plain_rows(g, dtype);
  if (!plain) {
    py::list parts;
    // Reversed into oldest-first order for numpy's concatenation.
    for (auto it = gathered.rbegin(); it != gathered.rend(); ++it) parts.append(*it);
    py::object all = a.g("np").attr("hstack")(parts);
    const Py_ssize_t len = py::len(all);
    // The last bar_count records, or all of them when fewer exist.
    return all[py::slice(std::max<Py_ssize_t>(len - bar_count, 0), len, 1)];
  }
  Py_ssize_t available = 0;
  for (const py::object& g : gathered) available += Py_ssize_t(py::len(g));
  // For example, 7 bars available and 5 asked give 5.
  const Py_ssize_t keep = std::min(available, bar_count);
  py::array out(py::reinterpret_borrow<py::dtype>(dtype), std::vector<py::ssize_t>{keep});
  const Py_ssize_t itemsize = out.dtype().itemsize();
  // Filling starts at the end of the result, because gathered is newest first.
  char* dst = static_cast<char*>(out.mutable_data()) + keep * itemsize;
  Py_ssize_t left = keep;
  for (const py::object& g : gathered) {
    if (left == 0) break;
    py::array arr = py::reinterpret_borrow<py::array>(g);
    const Py_ssize_t len = arr.shape(0);
    // Each day gives its newest `take` rows. With keep 5, a day of 3 fills slots 2–4, then the
    // next-older day of 4 gives its last 2 rows to slots 0–1.
    const Py_ssize_t take = std::min(len, left);
    dst -= take * itemsize;
    std::memcpy(dst, static_cast<const char*>(arr.data()) + (len - take) * itemsize,
                std::size_t(take * itemsize));
    left -= take;
  }
  return out;
}

// Dispatches by frequency: "1d" goes to _history_day_bars, "1w" is refused, and "<N>m" goes to
// minute bars.
py::object history_bars(const Args& a) {
  py::handle self = a[0], frequency = a[3];
  // Passes instrument, bar_count, fields, dt, skip_suspended and adjust_type, in
  // _history_day_bars' order.
  if (equals_text(frequency, "1d")) return self.attr("_history_day_bars")(a[1], a[2], a[4], a[5], a[6], a[8]);
  if (equals_text(frequency, "1w")) not_implemented();
  return history_minute_bars(a, minutes_of(a, frequency));
}

// Only days before today count as settled, judged by the local date.
inline bool settled_day(const Args& a, py::handle day) {
  // Bars of a past day do not change; today's and later ones may still come.
  py::object today = a.g("datetime").attr("date").attr("today")();
  // The day is normalised through pandas, so dates, datetimes and texts all give a date.
  py::object d = a.g("pd").attr("Timestamp")(day).attr("date")();
  return compare(d, today, Py_LT);
}

// One day's minute bars as a structured array, from the minute cache or fetched and then cached.
py::object get_minute_bars_of_day(const Args& a) {
  Source s(a);
  py::handle self = a[0], market_code = a[1], day = a[2], adjust = a[3], variety = a[4];
  py::object cache = self.attr("_minute_bar_cache");
  py::object key = py::make_tuple(market_code, day, adjust);
  try {
    // A cached None is returned as well, standing for a settled day with no bars.
    return cache[key];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
  }
  // The same day is both the start and the end of the query.
  py::object start_text = s.date_str(day);
  py::object end_text = s.date_str(day);
  py::object df = s.xr().attr("get_price")(market_code, start_text, end_text, py::arg("frequency") = "1m",
                                           py::arg("adjust_type") = adjust, py::arg("expect_df") = true,
                                           py::arg("variety") = variety);
  if (none_or_empty(df)) {
    // Only past empty days are remembered; today's may still get bars later.
    if (settled_day(a, day)) cache[key] = py::none();
    return py::none();
  }
  // The index is rebuilt as (market_code, orig_time) and sorted, then market_code is dropped, so
  // orig_time alone remains as the index.
  df.attr("reset_index")(py::arg("inplace") = true);
  py::list keys;
  keys.append(py::str("market_code"));
  keys.append(py::str("orig_time"));
  df.attr("set_index")(keys, py::arg("inplace") = true);
  df.attr("sort_index")(py::arg("inplace") = true);
  df.attr("reset_index")(py::arg("level") = "market_code", py::arg("drop") = true, py::arg("inplace") = true);
  // Through the instance, so a replaced _ndarray_from_df applies; None means every column.
  py::object arr = self.attr("_ndarray_from_df")(df, py::none());
  cache[key] = arr;
  return arr;
}

// Fetches a run of missing minute days in one query and caches each day, when enough of the asked
// days are missing and close together.
py::object prepare_for(const Args& a) {
  Source s(a);
  py::handle self = a[0], instrument = a[1], dates = a[2], adjust = a[3];
  py::object code = instrument.attr("market_code");
  py::object cache = self.attr("_minute_bar_cache");
  py::list missing;
  Py_ssize_t asked = 0;
  // dates may be any iterable; it is walked once.
  for (py::handle d : dates) {
    ++asked;
    if (!cache.contains(py::make_tuple(code, d, adjust))) missing.append(d);
  }
  const Py_ssize_t n = py::len(missing);
  // Fewer than 3 missing days are left to per-day fetches.
  if (n < 3) return py::none();
  // Less than a fifth of the asked days missing is also left alone, for example 3 of 20.
  if (double(n) / double(asked) < 0.2) return py::none();
  py::object span = self.attr("get_trading_dates")(missing[py::int_(0)], missing[py::int_(-1)]);
  // Missing days spread out too far are skipped. For example, 4 missing days spanning 10 trading
  // days give 2.5.
  if (double(py::len(span)) / double(n) > 2.0) return py::none();

  py::object start_text = s.date_str(missing[py::int_(0)]);
  py::object end_text = s.date_str(missing[py::int_(-1)]);
  py::object variety = instrument.attr("type");
  py::object df = s.xr().attr("get_price")(code, start_text, end_text, py::arg("frequency") = "1m",
                                           py::arg("adjust_type") = adjust, py::arg("expect_df") = true,
                                           py::arg("variety") = variety);
  if (df.is_none()) return py::none();
  // Drops the first index level, leaving the bar times.
  df = df.attr("droplevel")(0);
  // Futures are grouped by their trading_date column, other types by their bar time.
  py::object when =
      equals_text(variety, "Future") ? df[py::str("trading_date")].attr("dt") : df.attr("index");
  py::list by;
  by.append(when.attr("year"));
  by.append(when.attr("month"));
  by.append(when.attr("day"));
  py::object Timestamp = s.pd().attr("Timestamp");
  py::object convert = self.attr("_ndarray_from_df");
  // groupby over three keys yields ((year, month, day), rows) pairs.
  for (py::handle item : df.attr("groupby")(by)) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::tuple ymd = pair[0];
    // Midnight of the group's day, the form the cache key compares with.
    py::object ts = Timestamp(py::arg("year") = ymd[0], py::arg("month") = ymd[1], py::arg("day") = ymd[2]);
    // Only days that were asked and missing are stored; extra days in the range are dropped.
    if (!missing.contains(ts)) continue;
    // Stored under the same key shape _get_minute_bars_of_day reads.
    cache[py::make_tuple(code, ts, adjust)] = convert(pair[1], py::none());
  }
  return py::none();
}

// ---- corporate actions, yield curve, share transformation --------------------------------------------

// DateInt of a date-like value; a missing date (None, NaT, NaN) is 0.
std::uint32_t date_int_of(const Args& a, py::handle v) {
  // pandas isna covers None, NaT and NaN, all of which give 0.
  if (v.is_none() || truthy(a.g("pd").attr("isna")(v))) return 0;
  const long long y = py::cast<long long>(to_int(v.attr("year")));
  const long long m = py::cast<long long>(to_int(v.attr("month")));
  const long long d = py::cast<long long>(to_int(v.attr("day")));
  // YYYYMMDD as y × 10000 + m × 100 + d.
  return std::uint32_t(y * 10000 + m * 100 + d);
}

// A Python list of DateInts, one per value, from the values' tolist().
py::list date_ints(const Args& a, py::handle values) {
  py::list out;
  for (py::handle v : values.attr("tolist")()) out.append(py::int_(date_int_of(a, v)));
  return out;
}

// Dividends of an instrument as a structured array with DateInt date fields, limited to entries
// indexed at or before now.
py::object get_dividend(const Args& a) {
  py::object df = a.g("xrdatac").attr("get_dividend")(a[1].attr("market_code"), py::arg("adjusted") = false);
  if (none_or_empty(df)) return py::none();
  py::object now = a.g("datetime").attr("datetime").attr("now")();
  // Rows whose index is later than the current time are dropped.
  df = df[df.attr("index").attr("__le__")(now)];
  py::object np = a.g("np");
  py::list spec;
  for (const char* f : {"announcement_date", "book_closure_date", "ex_dividend_date", "payable_date"})
    spec.append(py::make_tuple(f, "<u4"));
  spec.append(py::make_tuple("dividend_cash_before_tax", np.attr("float64")));
  spec.append(py::make_tuple("round_lot", "<u4"));
  py::object arr = np.attr("empty")(py::make_tuple(py::len(df)), py::arg("dtype") = spec);
  // The announcement date is the table's index; the other dates are columns.
  arr[py::str("announcement_date")] = date_ints(a, df.attr("index"));
  for (const char* f : {"book_closure_date", "ex_dividend_date", "payable_date"})
    arr[py::str(f)] = date_ints(a, df[py::str(f)]);
  arr[py::str("dividend_cash_before_tax")] = df[py::str("dividend_cash_before_tax")].attr("values");
  // Cash and lot size are copied as the table holds them, cast by numpy to the field types.
  arr[py::str("round_lot")] = df[py::str("round_lot")].attr("values");
  return arr;
}

// Passes the start date, end date and tenor straight to the data interface.
py::object get_yield_curve(const Args& a) {
  return a.g("xrdatac").attr("get_yield_curve")(a[1], a[2], a[3]);
}

// Splits of an instrument as (ex_date as YYYYMMDD000000, split_factor) records, or None when there
// are none.
py::object get_split(const Args& a) {
  py::object df = a.g("xrdatac").attr("get_split")(a[1].attr("market_code"));
  if (none_or_empty(df)) return py::none();
  py::object np = a.g("np");
  py::list spec;
  spec.append(py::make_tuple("ex_date", np.attr("int64")));
  spec.append(py::make_tuple("split_factor", np.attr("float64")));
  py::object arr = np.attr("empty")(py::make_tuple(py::len(df)), py::arg("dtype") = spec);
  py::list columns = df.attr("columns").attr("tolist")();
  // The ex-dates come from the index, or from an ex_date column where the table keeps them there
  // (as dates, date texts or YYYYMMDD numbers).
  py::object dates = df.attr("index");
  // An ex_date column takes precedence over the index and is parsed with pandas' mixed format.
  if (columns.contains(py::str("ex_date")))
    dates = a.g("pd").attr("to_datetime")(df[py::str("ex_date")].attr("astype")(py::str("str")),
                                          py::arg("format") = "mixed");
  py::list ex;
  // DateInt × 10^6 gives a DateTimeInt at midnight; a missing date gives 0.
  for (py::handle v : dates.attr("tolist")()) ex.append(py::int_(std::int64_t(date_int_of(a, v)) * 1000000));
  arr[py::str("ex_date")] = ex;
  // The factor is to ÷ from when a split_coefficient_to column exists or no split_factor column
  // does.
  if (columns.contains(py::str("split_coefficient_to")) || !columns.contains(py::str("split_factor")))
    arr[py::str("split_factor")] = df[py::str("split_coefficient_to")].attr("values").attr("__truediv__")(
        df[py::str("split_coefficient_from")].attr("values"));
  else
    arr[py::str("split_factor")] = df[py::str("split_factor")].attr("values");
  return arr;
}

// (successor, conversion ratio) from the first row of the share transformation table, or None.
py::object get_share_transformation(const Args& a) {
  py::handle market_code = a[1];
  py::object df;
  try {
    df = a.g("xrdatac").attr("get_share_transformation")(market_code);
  } catch (py::error_already_set& e) {
    // AttributeError means the data interface has no such function; it is logged and answered with
    // None.
    if (!e.matches(PyExc_AttributeError)) throw;
    a.g("system_log")
        .attr("debug")(py::str("xrdatac no api get_share_transformation for get {}").format(market_code));
    return py::none();
  }
  if (none_or_empty(df)) return py::none();
  py::object loc = df.attr("loc");
  // The row labelled 0 in the table's index.
  return py::make_tuple(loc[py::make_tuple(0, "successor")],
                        loc[py::make_tuple(0, "share_conversion_ratio")]);
}

// ---- futures ----------------------------------------------------------------------------------------

py::object commission_type(const Args& a, py::handle value) {
  // "by_money" gives BY_MONEY; every other value gives BY_VOLUME.
  py::object types = a.g("COMMISSION_TYPE");
  return equals_text(value, "by_money") ? types.attr("BY_MONEY") : types.attr("BY_VOLUME");
}

// Commission info always uses the speculation hedge flag.
py::object get_commission_info(const Args& a) {
  return a[0].attr("_get_future_info")(a[1], "speculation");
}

// The cached body of _get_future_info. A missing answer leaves the cache by the exception below, so
// that a failed or empty answer is asked again next time instead of standing for the whole run.
py::object future_info_body(const Args& a) {
  // One table per (instrument, hedge flag); only its first row is read.
  py::object df =
      a.g("xrdatac").attr("future_commission_margin")(a[1].attr("market_code"), py::arg("hedge_flag") = a[2]);
  if (none_or_empty(df)) raise(a.g("_NoFutureInfo"));
  py::object row = df.attr("iloc")[py::int_(0)];
  py::dict info;
  info["close_commission_ratio"] = row[py::str("close_commission_ratio")];
  info["close_commission_today_ratio"] = row[py::str("close_commission_today_ratio")];
  info["open_commission_ratio"] = row[py::str("open_commission_ratio")];
  info["commission_type"] = commission_type(a, row[py::str("commission_type")]);
  info["short_margin_ratio"] = row[py::str("short_margin_ratio")];
  info["long_margin_ratio"] = row[py::str("long_margin_ratio")];
  return info;
}

// Trading parameters for the single day dt, from its first row, or None.
py::object get_futures_trading_parameters(const Args& a) {
  py::object dt = py::reinterpret_borrow<py::object>(a[2]);
  py::object df =
      a.g("xrdatac").attr("futures").attr("get_trading_parameters")(a[1].attr("market_code"), dt, dt);
  if (none_or_empty(df)) return py::none();
  py::object row = df.attr("iloc")[py::int_(0)];
  py::object close = row.attr("close_commission");
  py::object close_today = row.attr("close_commission_today");
  py::object type = commission_type(a, row.attr("commission_type"));
  py::object open = row.attr("open_commission");
  py::object long_margin = row.attr("long_margin_ratio");
  py::object short_margin = row.attr("short_margin_ratio");
  return a.g("FuturesTradingParameters")(
      py::arg("close_commission_ratio") = close, py::arg("close_commission_today_ratio") = close_today,
      py::arg("commission_type") = type, py::arg("open_commission_ratio") = open,
      py::arg("long_margin_ratio") = long_margin, py::arg("short_margin_ratio") = short_margin);
}

// ---- data range ----------------------------------------------------------------------------------------

py::object available_data_range(const Args& a) {
  // (first day, last day with bars) of the given frequency, found by querying an index over a
  // window that widens backwards until bars appear.
  Source s(a);
  py::handle self = a[0], frequency = a[1];
  py::object dt_mod = a.g("datetime");
  py::object date = dt_mod.attr("date");
  py::object timedelta = dt_mod.attr("timedelta");
  // Fixed start of the range, also the oldest point the search reaches.
  py::object first = date(2005, 1, 4);
  // A week before the previous trading day.
  py::object start =
      self.attr("get_previous_trading_date")(date.attr("today")()) - timedelta(py::arg("days") = 7);
  while (true) {
    py::object start_text = s.date_str(start);
    py::object end_text = s.date_str(date.attr("today")());
    py::object df =
        s.xr().attr("get_price")("000001.SH", start_text, end_text, py::arg("fields") = "close_price",
                                 py::arg("frequency") = frequency, py::arg("adjust_type") = "none",
                                 py::arg("expect_df") = true, py::arg("variety") = "index");
    // A table without rows has no last bar either: widen the window as for no answer.
    if (!none_or_empty(df)) {
      py::object index = df.attr("index");
      // The newest bar's index entry.
      py::object last = index[py::int_(-1)];
      py::object orig_time = last;
      // A MultiIndex entry is a tuple; the orig_time level is chosen by name, else the last level.
      if (PyTuple_Check(last.ptr())) {
        py::list name_list;
        for (py::handle n : index.attr("names")) name_list.append(n);
        orig_time = name_list.contains(py::str("orig_time"))
                        ? py::object(last[name_list.attr("index")(py::str("orig_time"))])
                        : py::object(last[py::int_(-1)]);
      }
      // Minute bars carry their time as a date-time rather than a DateTimeInt.
      if (py::isinstance(orig_time, py::module_::import("datetime").attr("datetime")) ||
          py::isinstance(orig_time, a.g("np").attr("datetime64")))
        orig_time = a.g("convert_dt_to_int")(s.timestamp(orig_time));
      // The DateTimeInt is turned back into a date-time and reduced to its date.
      py::object last_day = a.g("convert_int_to_datetime")(orig_time).attr("date")();
      return py::make_tuple(first, last_day);
    }
    // Nothing is older than the first day of the range: the search ends there.
    py::object Timestamp = s.pd().attr("Timestamp");
    // Once the window already starts at the first day, no older data remains.
    if (compare(Timestamp(start), Timestamp(first), Py_LE))
      raise(PyExc_RuntimeError,
            py::str("no {} bars of 000001.SH from 2005-01-04 to today").format(py::repr(frequency)));
    // Widens by 30 days per round, never past the first day.
    start = start - timedelta(py::arg("days") = 30);
    if (compare(Timestamp(start), Timestamp(first), Py_LT)) start = first;
  }
}

// Used for every method this source does not provide; it always raises NotImplementedError.
py::object unsupported(const Args&) {
  not_implemented();
}

// ---- module functions ----------------------------------------------------------------------------------

py::object is_suspended_of(const Args& a) {
  // The suspension column of one code over its whole history.
  py::handle code = a[0];
  return a.g("xrdatac").attr("is_suspended")(code)[code];
}

py::object get_tick_size(const Args& a) {
  return a.g("xrdatac").attr("instruments")(a[0]).attr("tick_size")();
}

// True only for nonempty texts.
py::object is_valid_order_book_ie(const Args& a) {
  py::handle code = a[0];
  if (!py::isinstance(code, a.g("string_types"))) return py::bool_(false);
  return py::bool_(truthy(code));
}

}  // namespace nimbra::remote_source

// Builds the RemoteSource class and its helpers as module globals; the functions above read their
// dependencies from these globals.
PYBIND11_MODULE(remote_source, m) {
  using namespace nimbra;
  namespace rs = nimbra::remote_source;
  // The datetime C interface must be loaded before dt_ns uses its checks and accessors.
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();

  m.attr("datetime") = py::module_::import("datetime");
  import_from(m, "itertools", {"groupby"});
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("xrdatac") = py::module_::import("valtrix.nimbra.datac");
  m.attr("lru_dict") = py::module_::import("lru").attr("LRU");
  import_from(m, "valtrix.nimbra.data.trading_dates_mixin", {"TradingDatesMixin"});
  import_from(m, "valtrix.nimbra.const", {"COMMISSION_TYPE"});
  import_from(m, "valtrix.nimbra.environment", {"Environment"});
  import_from(m, "valtrix.nimbra.core.events", {"EVENT"});
  import_from(m, "valtrix.nimbra.interface", {"AbstractDataSource"});
  import_from(m, "valtrix.nimbra.model.instrument", {"Instrument"});
  import_from(m, "valtrix.nimbra.utils.datetime_func",
              {"convert_dt_to_int", "convert_dt_to_date_str", "convert_int_to_datetime"});
  import_from(m, "valtrix.nimbra.utils.logger", {"system_log"});
  import_from(m, "valtrix.nimbra.utils.functools", {"lru_cache"});
  import_from(m, "valtrix.nimbra.const", {"TRADING_CALENDAR_TYPE"});
  import_from(m, "valtrix.nimbra.data.base_data_source.data_source", {"BaseDataSource"});
  import_from(m, "valtrix.nimbra.data.base_data_source.storages",
              {"InstrumentStore", "FuturesTradingParameters"});
  import_from(m, "six", {"string_types"});
  import_from(m, ".resample_helper", {"resample_bars"});
  // Stores the imported converter now, before anyone can replace the module's convert_dt_to_int.
  rs::imported_converter();

  // Registering Shelf lets init wrap it and shelf_of cast it back.
  py::class_<rs::Shelf>(m, "_BarShelf", py::module_local());
  // The iterator returns itself from __iter__, so it works directly in for loops.
  py::class_<rs::InstrumentIter>(m, "_InstrumentIterator", py::module_local())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &rs::InstrumentIter::next);

  py::object lru_cache = m.attr("lru_cache");
  // _is_suspended is cached for 128 codes, so repeated calls return the same series object, which
  // suspension_copy relies on for reuse.
  bind_decorated(m, "_is_suspended",
                 make_function(m, "_is_suspended", {arg("market_code")}, rs::is_suspended_of),
                 {lru_cache(128)});
  bind_decorated(m, "_get_tick_size",
                 make_function(m, "_get_tick_size", {arg("market_code")}, rs::get_tick_size),
                 {lru_cache(256)});
  def(m, "_is_valid_order_book_ie", {arg("market_code")}, rs::is_valid_order_book_ie);

  // Raised when there is no future info, so that its answer is not cached.
  PyObject* no_info = PyErr_NewException(
      "valtrix.nimbra.mod.mod_quant_data.data_sources.remote_source._NoFutureInfo", PyExc_Exception, nullptr);
  if (no_info == nullptr) throw py::error_already_set();
  m.attr("_NoFutureInfo") = py::reinterpret_steal<py::object>(no_info);

  // The class namespace, in definition order.
  std::vector<std::pair<std::string, py::object>> ns;
  // Prepends self, sets the qualified name RemoteSource.<name> and records the function in
  // definition order.
  auto method = [&](const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr) {
    std::vector<Param> full{arg("self")};
    for (Param& p : params) full.push_back(std::move(p));
    std::string qual = std::string(rs::kClass) + "." + name;
    py::object f = make_function(m, name, std::move(full), std::move(impl), doc, qual.c_str());
    ns.emplace_back(name, f);
    return f;
  };
  method("__init__", {}, rs::init);
  method("get_trading_calendars", {}, rs::get_trading_calendars);
  method("get_instruments", {arg_none("id_or_syms"), arg_none("types")}, rs::get_instruments);
  method("is_st_stock", {arg("market_code"), arg("dates")}, rs::is_st_stock);
  method("is_suspended", {arg("market_code"), arg("dates")}, rs::is_suspended);
  method("_get_minute_bars_of_day", {arg("market_code"), arg("day"), arg("adjust_type"), arg("variety")},
         rs::get_minute_bars_of_day);
  method("_prepare_for", {arg("instrument"), arg("dates"), arg("adjust_type")}, rs::prepare_for);
  method("get_dividend", {arg("instrument")}, rs::get_dividend);
  method("get_yield_curve", {arg("start_date"), arg("end_date"), arg_none("tenor")}, rs::get_yield_curve);
  method("_n_trading_days_before", {arg("dt"), arg("count")}, rs::n_trading_days_before);
  method("_RemoteSource__get_day_bars",
         {arg("instrument"), arg("bar_count"), arg("dt"), arg("adjust_type"), arg("variety"),
          arg("skip_suspended")},
         rs::fetch_day_bars);
  method("_get_day_bars",
         {arg("instrument"), arg("bar_count"), arg("dt"), arg("adjust_type"), arg("skip_suspended")},
         rs::get_day_bars);
  {
    // A staticmethod, so RemoteSource._ndarray_from_df(df, fields) works on the class and on
    // instances.
    py::object f = make_function(m, "_ndarray_from_df", {arg("df"), arg("fields")}, rs::ndarray_from_df,
                                 nullptr, "RemoteSource._ndarray_from_df");
    ns.emplace_back("_ndarray_from_df", py::module_::import("builtins").attr("staticmethod")(f));
  }
  method("_history_day_bars",
         {arg("instrument"), arg("bar_count"), arg("fields"), arg("dt"), arg("skip_suspended"),
          arg("adjust_type")},
         rs::history_day_bars);
  method("history_bars",
         {arg("instrument"), arg("bar_count"), arg("frequency"), arg("fields"), arg("dt"),
          arg("skip_suspended", true), arg("include_now", false), arg("adjust_type", "pre"),
          arg_none("adjust_orig")},
         rs::history_bars);
  method("get_trading_minutes_for", {arg("instrument"), arg("trading_dt")}, rs::unsupported);
  method("get_bar", {arg("instrument"), arg("dt"), arg("frequency")}, rs::unsupported);
  method("get_last_price", {arg("instrument"), arg("dt")}, rs::unsupported);
  method("get_commission_info", {arg("instrument")}, rs::get_commission_info);
  {
    py::object body =
        make_function(m, "_get_future_info", {arg("self"), arg("instrument"), arg("hedge_type")},
                      rs::future_info_body, nullptr, "RemoteSource._get_future_info");
    // The cache key includes self, instrument and hedge type.
    py::object cached = lru_cache(128)(body);
    py::object no_info_type = m.attr("_NoFutureInfo");
    // Turns _NoFutureInfo from the cached body into None; other errors propagate.
    py::object outer = make_function(
        m, "_get_future_info", {arg("self"), arg("instrument"), arg("hedge_type")},
        [cached, no_info_type](const Args& a) -> py::object {
          try {
            return cached(a[0], a[1], a[2]);
          } catch (py::error_already_set& e) {
            if (!e.matches(no_info_type)) throw;
            return py::none();
          }
        },
        nullptr, "RemoteSource._get_future_info");
    // The cache controls of the wrapped function are exposed on the outer one.
    outer.attr("__wrapped__") = cached;
    outer.attr("cache_info") = cached.attr("cache_info");
    outer.attr("cache_clear") = cached.attr("cache_clear");
    ns.emplace_back("_get_future_info", outer);
  }
  method("current_snapshot", {arg("instrument"), arg("frequency"), arg("dt")}, rs::unsupported);
  method("get_settle_price", {arg("instrument"), arg("date")}, rs::unsupported);
  method("get_split", {arg("instrument")}, rs::get_split);
  method("available_data_range", {arg("frequency")}, rs::available_data_range);
  method("get_share_transformation", {arg("market_code")}, rs::get_share_transformation,
         "获取获取转股信息\nxrdatac不支持此API时返回 None");
  method("get_futures_trading_parameters", {arg("instrument"), arg("dt")},
         rs::get_futures_trading_parameters);

  // The class namespace, with module and qualified name set as a class statement would.
  py::dict body;
  body["__module__"] = m.attr("__name__");
  body["__qualname__"] = py::str(rs::kClass);
  for (auto& [name, f] : ns) body[py::str(name)] = f;
  // types.new_class calls this with the fresh namespace, which receives every recorded entry.
  py::cpp_function fill([body](py::dict target) {
    for (auto item : body) target[item.first] = item.second;
  });
  py::tuple bases = py::make_tuple(m.attr("TradingDatesMixin"), m.attr("AbstractDataSource"));
  // The class derives from TradingDatesMixin, then AbstractDataSource, and is published under
  // kClass.
  m.attr(rs::kClass) = py::module_::import("types").attr("new_class")(rs::kClass, bases, py::dict(), fill);
}
