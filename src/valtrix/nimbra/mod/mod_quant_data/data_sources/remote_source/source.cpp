// Backtest data source over the data interface: instruments, calendar, daily and minute bar history
// with caches, status flags, corporate actions, yield curve and futures costs.
//
// Bar reads are the engine's inner loop. Every table the source reads (bar replies, cached daily
// tables, suspension series) is first normalised into plain C++ arrays: any datetime64 unit, any
// order or stride, NaT entries. The converted copies are kept beside the caches and confirmed by the
// identity of the object they were made from (for a daily table also by the objects and memory it
// holds, see TableMark), so a cached read is a binary search and a gather.
// Where a table is not of a form the copy can hold exactly (object dates, time zones, odd column
// types, a replaced converter or an overridden method), the documented steps run instead.
#include <pybind11/numpy.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nimbra/dates.hpp"
#include "nimbra/frames.hpp"
#include "nimbra/module.hpp"
#include "nimbra/py_call.hpp"
#include "nimbra/py_class.hpp"
#include "nimbra/py_dates.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"

// The datetime C interface needs Python.h first.
#include <datetime.h>

namespace nimbra::remote_source {

constexpr const char* kClass = "RemoteSource";
constexpr long long kMinutesPerDay = 240;
constexpr std::int64_t kNsPerDay = 86400LL * 1000000000LL;
constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNsMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kNsMin = kNaT + 1;
constexpr std::int64_t kNsDayLimit = 106750;  // whole days that epoch nanoseconds hold either way

using frames::none_or_empty;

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

inline std::int64_t midnight_ns(std::int64_t ns) {
  if (ns == kNsMax || ns == kNsMin) return ns;  // saturated ends stay ends
  return floor_div(ns, kNsPerDay) * kNsPerDay;
}

// The 14 digits YYYYMMDDhhmmss of a valid date-time, as epoch nanoseconds of its midnight.
inline bool midnight_of_datetime_int(std::int64_t v, std::int64_t& out) {
  if (v < 10000000000000LL || v > 99999999999999LL) return false;
  const std::int64_t date = v / 1000000, time = v % 1000000;
  const int y = int(date / 10000), m = int(date / 100 % 100), d = int(date % 100);
  const int hh = int(time / 10000), mm = int(time / 100 % 100), ss = int(time % 100);
  // Only days that epoch nanoseconds can hold; the table library reports the others.
  if (y < 1678 || y > 2261 || m < 1 || m > 12 || d < 1 || d > dates::days_in_month(y, m)) return false;
  if (hh > 23 || mm > 59 || ss > 61) return false;
  out = dates::days_from_civil(dates::Ymd{y, m, d}) * kNsPerDay;
  return true;
}

// Nanoseconds per step of a datetime64 type text such as "<M8[us]" or "<M8[10s]"; 0 for a unit of
// no fixed length (years, months, generic) or a byte order other than the machine's.
inline std::int64_t ns_per_step(std::string_view s) {
  if (s.size() < 6 || (s[0] != '<' && s[0] != '=' && s[0] != '|')) return 0;
  if (s[0] == '<' && std::endian::native != std::endian::little) return 0;
  const auto open = s.find('['), close = s.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) return 0;
  std::string_view u = s.substr(open + 1, close - open - 1);
  std::int64_t count = 0;
  std::size_t i = 0;
  for (; i < u.size() && u[i] >= '0' && u[i] <= '9'; ++i) {
    count = count * 10 + (u[i] - '0');
    if (count > 1000000000) return 0;
  }
  if (i == 0) count = 1;
  const std::string_view unit = u.substr(i);
  std::int64_t step = 0;
  if (unit == "W")
    step = 7 * kNsPerDay;
  else if (unit == "D")
    step = kNsPerDay;
  else if (unit == "h")
    step = 3600LL * 1000000000LL;
  else if (unit == "m")
    step = 60LL * 1000000000LL;
  else if (unit == "s")
    step = 1000000000LL;
  else if (unit == "ms")
    step = 1000000LL;
  else if (unit == "us")
    step = 1000LL;
  else if (unit == "ns")
    step = 1;
  std::int64_t out = 0;
  if (step == 0 || count == 0 || __builtin_mul_overflow(step, count, &out)) return 0;
  return out;
}

// obj.name with the name interned once: the bar reads look the same few names up on every call.
inline py::object attr_of(py::handle obj, const char* name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), detail::interned(name));
  if (v == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// A bar table as the engine reads it, changed in place: indexed by (market_code, orig_time), sorted.
inline void index_bars_in_place(py::handle df) {
  df.attr("reset_index")(py::arg("inplace") = true);
  df.attr("set_index")(frames::code_date_keys("orig_time"), py::arg("inplace") = true);
  df.attr("sort_index")(py::arg("inplace") = true);
}

// value == "text", without making the text for an exact str.
inline bool is_text(py::handle value, const char* text) {
  if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
  return equals_text(value, text);
}

// An integer count (anything with __index__), saturated to the range of Py_ssize_t.
inline Py_ssize_t count_of(py::handle value) {
  PyObject* i = PyNumber_Index(value.ptr());
  if (i == nullptr) throw py::error_already_set();
  py::object hold = py::reinterpret_steal<py::object>(i);
  const Py_ssize_t n = PyNumber_AsSsize_t(i, nullptr);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

// A bar count: an integer that is not negative.
inline Py_ssize_t bar_count_of(py::handle value) {
  const Py_ssize_t n = count_of(value);
  if (n < 0) raise(PyExc_ValueError, py::str("bar_count must not be negative, got {}").format(n));
  return n;
}

// The caller's fields: None, one field name or a list of field names.
inline void check_fields(py::handle fields) {
  if (fields.is_none() || PyUnicode_Check(fields.ptr())) return;
  if (PyList_Check(fields.ptr())) {
    const Py_ssize_t n = PyList_GET_SIZE(fields.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!PyUnicode_Check(PyList_GET_ITEM(fields.ptr(), i)))
        raise(PyExc_TypeError, py::str("field names must be texts, got {!r}")
                                   .format(py::handle(PyList_GET_ITEM(fields.ptr(), i))));
    return;
  }
  raise(PyExc_TypeError, py::str("fields must be None, a field name or a list of field names, not {}")
                             .format(Py_TYPE(fields.ptr())->tp_name));
}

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

inline Py_ssize_t saturating_mul(Py_ssize_t x, Py_ssize_t y) {
  if (x != 0 && y > std::numeric_limits<Py_ssize_t>::max() / x) return std::numeric_limits<Py_ssize_t>::max();
  return x * y;
}

// ---- module globals and the module's own methods ------------------------------------------------------

// The module's globals, read at call time, for helpers shared by several bodies.
struct Mod {
  py::handle globals;
  py::object g(const char* name) const { return global(globals, name); }
};

template <class A>
Mod mod_of(const A& a) {
  return Mod{a.globals()};
}

// The functions the module defined, held for the interpreter's life: a fast path runs only where the
// instance still resolves a name to the module's own function, so an override (on a subclass, on the
// class, on the instance) is always called.
struct Own {
  py::object history_day_bars, get_day_bars, ndarray_from_df, prepare_for, minute_day;
  py::object converter;  // convert_dt_to_int as imported
};

inline py::gil_safe_call_once_and_store<Own>& own_storage() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Own> storage;
  return storage;
}
inline const Own& own() {
  return own_storage().get_stored();
}

// self.<name>, and whether it is the module's own method `f` bound to self.
struct Resolved {
  py::object attr;
  bool own = false;
};
inline Resolved resolve(py::handle self, const char* name, const py::object& f) {
  Resolved r{attr_of(self, name)};
  PyObject* m = r.attr.ptr();
  if (PyMethod_Check(m))
    r.own = PyMethod_GET_FUNCTION(m) == f.ptr() && PyMethod_GET_SELF(m) == self.ptr();
  else
    r.own = m == f.ptr();
  return r;
}

inline bool converter_is_own(const Mod& m) {
  return m.g("convert_dt_to_int").is(own().converter);
}

// ---- normalising time stamps ---------------------------------------------------------------------------

// Epoch nanoseconds of a naive datetime64 array-like of any unit, order or stride. NaT entries are
// kNaT; values beyond the nanosecond range saturate to its ends (flagged). nullopt for anything else
// (object entries, time zones, calendar units), which the caller hands to the documented steps.
struct Stamps {
  std::vector<std::int64_t> ns;
  bool nat = false;
  bool saturated = false;
};

inline std::optional<Stamps> stamps_of(const Mod& m, py::handle values) {
  py::object dtype = get_optional(values, intern("dtype"));
  if (!dtype) return std::nullopt;
  if (!py::isinstance<py::dtype>(dtype)) return std::nullopt;  // a time zone's type is no numpy type
  py::dtype d = py::reinterpret_borrow<py::dtype>(dtype);
  if (d.kind() != 'M') return std::nullopt;
  const std::int64_t step = ns_per_step(utf8_of(d.attr("str")));
  if (step == 0) return std::nullopt;
  py::object raw = m.g("np").attr("asarray")(values);
  if (!py::isinstance<py::array>(raw)) return std::nullopt;
  py::array arr = py::reinterpret_borrow<py::array>(raw);
  if (arr.ndim() != 1 || arr.itemsize() != 8 || !compare(arr.dtype(), d, Py_EQ)) return std::nullopt;
  const Py_ssize_t n = arr.shape(0), stride = arr.strides(0);
  const char* base = static_cast<const char*>(arr.data());
  Stamps out;
  out.ns.resize(std::size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::int64_t v;
    std::memcpy(&v, base + i * stride, sizeof v);
    if (v == kNaT) {
      out.ns[std::size_t(i)] = kNaT;
      out.nat = true;
      continue;
    }
    std::int64_t r;
    if (__builtin_mul_overflow(v, step, &r) || r == kNaT) {
      r = v < 0 ? kNsMin : kNsMax;
      out.saturated = true;
    }
    out.ns[std::size_t(i)] = r;
  }
  return out;
}

// The dt threshold of a comparison with the day stamps, as epoch nanoseconds.
template <class G>
std::int64_t dt_ns(const G& m, py::handle dt) {
  PyObject* v = dt.ptr();
  // NaT passes for a date-time but holds none.
  if (PyDateTime_Check(v) && !PyDateTime_CheckExact(v) && dt.is(m.g("pd").attr("NaT")))
    raise(PyExc_ValueError, py::str("dt is NaT: {!r}").format(dt));
  // A naive date-time (a timestamp included) or a date, read directly; anything else through pandas.
  if (PyDateTime_Check(v) && reinterpret_cast<PyDateTime_DateTime*>(v)->hastzinfo == 0) {
    const std::int64_t days = dates::days_from_civil(
        dates::Ymd{PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)});
    // Beyond the nanosecond range every day compares the same way as with the range's ends.
    if (days > kNsDayLimit) return kNsMax;
    if (days < -kNsDayLimit) return kNsMin;
    const std::int64_t secs = days * 86400 + PyDateTime_DATE_GET_HOUR(v) * 3600 +
                              PyDateTime_DATE_GET_MINUTE(v) * 60 + PyDateTime_DATE_GET_SECOND(v);
    std::int64_t ns = secs * 1000000000LL + std::int64_t(PyDateTime_DATE_GET_MICROSECOND(v)) * 1000;
    // A timestamp's own nanoseconds below the microsecond.
    if (!PyDateTime_CheckExact(v)) {
      PyObject* extra = PyObject_GetAttrString(v, "nanosecond");
      if (extra == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
      } else {
        py::object hold = py::reinterpret_steal<py::object>(extra);
        if (PyLong_Check(extra)) {
          const long long add = PyLong_AsLongLong(extra);
          if (add == -1 && PyErr_Occurred()) throw py::error_already_set();
          if (add > 0 && add < 1000) ns += add;
        }
      }
    }
    return ns;
  }
  if (PyDate_CheckExact(v)) {
    const std::int64_t days = dates::days_from_civil(
        dates::Ymd{PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)});
    if (days > kNsDayLimit) return kNsMax;
    if (days < -kNsDayLimit) return kNsMin;
    return days * kNsPerDay;
  }
  py::object pd = m.g("pd");
  py::object ts = pd.attr("Timestamp")(dt);
  if (ts.is(pd.attr("NaT"))) raise(PyExc_ValueError, py::str("dt is NaT: {!r}").format(dt));
  if (!ts.attr("tz").is_none())
    raise(PyExc_TypeError, py::str("Cannot compare tz-naive and tz-aware datetime-like objects"));
  return dt_ns(m, ts);
}

// ---- converted copies of cached tables --------------------------------------------------------------

// One table column as a contiguous array.
struct Column {
  py::str name;
  py::array values;
  py::dtype dtype;
  bool objects = false;
};

// Copy field `col` of the rows `rows` into the field at `offset` of consecutive records of `dst`.
inline void gather(const Column& col, const std::vector<Py_ssize_t>& rows, char* dst, Py_ssize_t itemsize,
                   Py_ssize_t offset) {
  const char* src = static_cast<const char*>(col.values.data());
  const Py_ssize_t size = col.dtype.itemsize();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    char* to = dst + Py_ssize_t(r) * itemsize + offset;
    const char* from = src + rows[r] * size;
    if (col.objects) {
      PyObject* v = *reinterpret_cast<PyObject* const*>(from);
      PyObject* old = *reinterpret_cast<PyObject**>(to);
      Py_XINCREF(v);
      std::memcpy(to, &v, sizeof v);
      Py_XDECREF(old);
    } else {
      copy_bytes(to, from, size);
    }
  }
}

// Whether two values of a table are the same memory seen the same way (arrays) or the same object.
inline bool same_values(py::handle a, py::handle b) {
  if (a.is(b)) return true;
  if (!py::isinstance<py::array>(a) || !py::isinstance<py::array>(b)) return false;
  const auto x = py::reinterpret_borrow<py::array>(a), y = py::reinterpret_borrow<py::array>(b);
  if (x.data() != y.data() || x.ndim() != y.ndim()) return false;
  for (py::ssize_t i = 0; i < x.ndim(); ++i)
    if (x.shape(i) != y.shape(i) || x.strides(i) != y.strides(i)) return false;
  return x.dtype().is(y.dtype()) || compare(x.dtype(), y.dtype(), Py_EQ);
}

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

// Each column's values of `df`, in column order, through its public column iteration.
template <class F>
void each_column_values(py::handle df, F&& each) {
  for_each_item(attr_of(df, "items")(),
                [&](py::handle pair) { each(attr_of(unpack<2>(pair)[1], "values")); });
}

// df.<name> of a marked table. Where its type keeps the interpreter's own __getattribute__, that
// lookup is asked directly: the table's __getattr__ hook only serves names it does not find, and the
// properties read here are found on the type.
inline py::object table_attr(const TableMark& t, py::handle df, const char* name) {
  PyObject* key = detail::interned(name);
  const bool generic = t.generic_lookup && reinterpret_cast<PyObject*>(Py_TYPE(df.ptr())) == t.type.ptr();
  PyObject* v = generic ? PyObject_GenericGetAttr(df.ptr(), key) : PyObject_GetAttr(df.ptr(), key);
  if (v == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

inline TableMark mark_of(const Mod& m, py::handle df) {
  TableMark t;
  if (!is_instance(df, m.g("pd").attr("DataFrame"))) return t;
  t.table = true;
  t.type = py::reinterpret_borrow<py::object>(py::type::handle_of(df));
  t.generic_lookup = attr_of(t.type, "__getattribute__")
                         .is(attr_of(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__getattribute__"));
  t.index = attr_of(df, "index");
  t.columns = attr_of(df, "columns");
  // The first read is held while the second is made: a fresh copy each time cannot come back at the
  // same address.
  py::object first = attr_of(df, "values");
  py::object second = attr_of(df, "values");
  if (py::isinstance<py::array>(first) && same_values(first, second)) {
    t.whole = std::move(first);
    return t;
  }
  each_column_values(df, [&](py::object v) { t.values.push_back(std::move(v)); });
  return t;
}

// Whether `df` still holds what its mark saw.
inline bool mark_holds(const TableMark& t, py::handle df) {
  if (!t.table) return true;
  if (!table_attr(t, df, "index").is(t.index) || !table_attr(t, df, "columns").is(t.columns)) return false;
  if (t.whole) return same_values(table_attr(t, df, "values"), t.whole);
  std::size_t i = 0;
  bool same = true;
  each_column_values(df, [&](py::object v) {
    same = same && i < t.values.size() && same_values(v, t.values[i]);
    ++i;
  });
  return same && i == t.values.size();
}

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
inline bool is_current(const DailyCopy& copy, py::handle df) {
  return copy.table.is(df) && mark_holds(copy.mark, df);
}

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

// Converted copies kept beside the data source's caches; owned by the instance.
struct Shelf {
  std::unordered_map<std::string, std::shared_ptr<DailyCopy>> daily;
  std::unordered_map<std::string, std::shared_ptr<SuspensionCopy>> suspension;
  std::vector<std::shared_ptr<const MinuteLayout>> minute_layouts;
};

// A text key of a cache key's parts: the texts themselves or their repr, which is enough to tell
// keys apart here because the copy found is confirmed against the cached object's identity.
inline std::string shelf_key(py::handle a, py::handle b) {
  auto part = [](py::handle v) { return PyUnicode_CheckExact(v.ptr()) ? utf8_of(v) : utf8_of(py::repr(v)); };
  std::string key = part(a);
  key += '\x1f';
  key += part(b);
  return key;
}

// The instance's shelf, held by the caller for as long as it works with it: Python code run
// meanwhile may replace or drop the instance's attribute.
struct HeldShelf {
  py::object owner;
  Shelf& shelf;
};

inline HeldShelf shelf_of(py::handle self) {
  py::object owner = attr_of(self, "_converted_bars");
  Shelf& shelf = py::cast<Shelf&>(owner);
  return HeldShelf{std::move(owner), shelf};
}

// The normalised copy of a suspension series, remade when the series object changes.
std::shared_ptr<SuspensionCopy> suspension_copy(const Mod& m, Shelf& shelf, py::handle code,
                                                py::handle series) {
  const std::string key = PyUnicode_CheckExact(code.ptr()) ? utf8_of(code) : utf8_of(py::repr(code));
  auto found = shelf.suspension.find(key);
  if (found != shelf.suspension.end() && found->second->series.is(series)) return found->second;
  auto copy = std::make_shared<SuspensionCopy>();
  copy->series = py::reinterpret_borrow<py::object>(series);
  copy->index = series.attr("index");
  std::optional<Stamps> st = stamps_of(m, copy->index);
  if (!st) {
    // Object entries (dates, texts) are read by the table library; a time zone cannot be compared
    // with the engine's naive date-times.
    st = stamps_of(m, m.g("pd").attr("DatetimeIndex")(copy->index));
    if (!st) raise(PyExc_TypeError, py::str("Cannot compare tz-naive and tz-aware datetime-like objects"));
  }
  // value == False, as the selection reads it.
  py::object eq = py::reinterpret_steal<py::object>(PyObject_RichCompare(series.ptr(), Py_False, Py_EQ));
  if (!eq) throw py::error_already_set();
  py::array_t<bool> flags = py::reinterpret_borrow<py::array>(
      m.g("np").attr("ascontiguousarray")(m.g("np").attr("asarray")(eq, py::arg("dtype") = "bool")));
  const std::size_t n = st->ns.size();
  if (std::size_t(flags.size()) != n || flags.ndim() != 1)
    raise(PyExc_ValueError,
          py::str("the suspension series of {!r} has {} flags for {} days").format(code, flags.size(), n));
  std::vector<Py_ssize_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  auto rank = [&](Py_ssize_t i) { return st->ns[std::size_t(i)] == kNaT ? kNsMax : st->ns[std::size_t(i)]; };
  auto nat_last = [&](Py_ssize_t i) { return st->ns[std::size_t(i)] == kNaT; };
  std::stable_sort(order.begin(), order.end(), [&](Py_ssize_t x, Py_ssize_t y) {
    if (nat_last(x) != nat_last(y)) return nat_last(y);
    return rank(x) < rank(y);
  });
  const bool* f = flags.data();
  copy->sorted_ns.reserve(n);
  for (Py_ssize_t i : order) {
    const std::int64_t v = rank(i);
    copy->sorted_ns.push_back(v);
    if (f[i] && !nat_last(i)) {
      copy->active_ns.push_back(v);
      copy->active_pos.push_back(i);
    }
  }
  copy->stamps.resize(copy->active_ns.size());
  shelf.suspension[key] = copy;
  return copy;
}

inline py::object active_stamp(SuspensionCopy& s, std::size_t i) {
  if (!s.stamps[i]) s.stamps[i] = s.index[py::int_(s.active_pos[i])];
  return s.stamps[i];
}

// ---- construction, calendar, instruments ------------------------------------------------------------

constexpr auto kSelf = signature(arg("self"));
constexpr auto kEvent = signature(arg("event"));

py::object init(ArgsOf<kSelf> a) {
  py::handle self = a["self"];
  // Log in before anything is asked of the service.
  py::module_ login = py::module_::import("valtrix.nimbra.utils.login");
  if (!py::hasattr(login, "init_zlink"))
    raise(PyExc_ImportError, py::str("cannot import name 'init_zlink' from 'valtrix.nimbra.utils.login'"));
  login.attr("init_zlink")();

  py::object records =
      a.g("xrdatac").attr("all_instruments")().attr("to_dict")(py::arg("orient") = "records");
  py::object is_valid = a.g("_is_valid_order_book_ie");
  py::object Instrument = a.g("Instrument");
  py::list instruments;
  for (py::handle record : records) {
    if (record.is_none()) continue;
    if (!truthy(is_valid(record[py::str("market_code")]))) continue;
    instruments.append(Instrument(record));
  }

  py::dict id_map, stores;
  self.attr("_ins_id_or_sym_type_map") = id_map;
  self.attr("_instruments_stores") = stores;
  py::object InstrumentStore = a.g("InstrumentStore");
  for (py::handle ins_type : a.g("BaseDataSource").attr("DEFAULT_INS_TYPES")) {
    py::object store = InstrumentStore(instruments, ins_type);
    for (py::handle id : store.attr("all_id_and_syms")) id_map[id] = ins_type;
    stores[ins_type] = store;
  }

  py::object pd = a.g("pd");
  py::object Timestamp = pd.attr("Timestamp");
  py::list stamps;
  for (py::handle d : a.g("xrdatac").attr("get_trading_dates")("2005-01-04", "2050-01-01"))
    stamps.append(Timestamp(d));
  self.attr("_trading_dates") = pd.attr("DatetimeIndex")(stamps);

  py::dict calendars;
  calendars[a.g("TRADING_CALENDAR_TYPE").attr("EXCHANGE")] = self.attr("_trading_dates");
  a.g("TradingDatesMixin").attr("__init__")(self, calendars);

  self.attr("_history_cache") = py::dict();
  self.attr("_minute_bar_cache") = a.g("lru_dict")(512);
  self.attr("_converted_bars") = py::cast(Shelf());

  // The daily bars of a trading day are fetched afresh: empty the cache before each day's trading.
  // The listener holds the source as a closure does, where the collector sees it.
  py::object module = py::module_::import(utf8_of(a.g("__name__")).c_str());
  py::object listener = make_closure<kEvent>(
      module, "clear_history_cache", py::make_tuple(self),
      [](ArgsOf<kEvent> call) -> py::object {
        py::handle source = call.captured(0);
        source.attr("_history_cache").attr("clear")();
        shelf_of(source).shelf.daily.clear();
        return py::none();
      },
      nullptr, "RemoteSource.__init__.<locals>.clear_history_cache");
  py::object bus = a.g("Environment").attr("get_instance")().attr("event_bus");
  bus.attr("add_listener")(a.g("EVENT").attr("PRE_BEFORE_TRADING"), listener);
  return py::none();
}

py::object get_trading_calendars(ArgsOf<kSelf> a) {
  return a["self"].attr("trading_calendars");
}

// The lazy instrument sequence of get_instruments: nothing is looked up before the first item.
struct InstrumentIter {
  py::object source, id_or_syms, types;
  bool started = false;
  std::vector<std::pair<py::object, py::object>> pairs;  // (type, ids or None)
  std::size_t next_pair = 0;
  py::object current;  // iterator over one store's answer

  void start() {
    started = true;
    py::dict stores = source.attr("_instruments_stores");
    if (!id_or_syms.is_none()) {
      py::dict id_map = source.attr("_ins_id_or_sym_type_map");
      // Group the ids by type, stably; the types in store order, ids without a type last (they
      // yield nothing).
      std::vector<py::object> order;
      for (auto item : stores) order.push_back(py::reinterpret_borrow<py::object>(item.first));
      std::vector<py::list> runs(order.size() + 1);
      std::vector<py::object> run_type(order.size() + 1, py::none());
      for (py::handle id : id_or_syms) {
        py::object t = id_map.attr("get")(id);
        std::size_t slot = order.size();
        if (!t.is_none()) {
          for (std::size_t i = 0; i < order.size(); ++i)
            if (compare(order[i], t, Py_EQ)) {
              slot = i;
              break;
            }
        }
        run_type[slot] = t;
        runs[slot].append(id);
      }
      for (std::size_t i = 0; i < runs.size(); ++i)
        if (py::len(runs[i]) > 0) pairs.emplace_back(run_type[i], runs[i]);
      return;
    }
    py::object keys = stores.attr("keys")();
    py::object chosen = truthy(types) ? types : keys;
    for (py::handle t : chosen) pairs.emplace_back(py::reinterpret_borrow<py::object>(t), py::none());
  }

  py::object next() {
    if (!started) start();
    while (true) {
      if (current) {
        PyObject* item = PyIter_Next(current.ptr());
        if (item != nullptr) return py::reinterpret_steal<py::object>(item);
        if (PyErr_Occurred()) throw py::error_already_set();
        current = py::object();
      }
      if (next_pair >= pairs.size()) throw py::stop_iteration();
      auto& [type, ids] = pairs[next_pair++];
      if (type.is_none()) continue;
      py::dict stores = source.attr("_instruments_stores");
      if (!contains(stores, type)) continue;
      current = py::iter(stores[type].attr("get_instruments")(ids));
    }
  }
};

constexpr auto kGetInstruments = signature(arg("self"), arg_none("id_or_syms"), arg_none("types"));

py::object get_instruments(ArgsOf<kGetInstruments> a) {
  InstrumentIter it;
  it.source = borrow(a["self"]);
  it.id_or_syms = borrow(a["id_or_syms"]);
  it.types = borrow(a["types"]);
  return py::cast(std::move(it));
}

// ---- status flags ------------------------------------------------------------------------------------

py::list all_false(Py_ssize_t n) {
  py::list out;
  for (Py_ssize_t i = 0; i < n; ++i) out.append(py::bool_(false));
  return out;
}

constexpr auto kCodeDates = signature(arg("self"), arg("market_code"), arg("dates"));

py::object is_st_stock(ArgsOf<kCodeDates> a) {
  py::handle market_code = a["market_code"], dates = a["dates"];
  const Py_ssize_t n = py::len(dates);
  py::object xr = a.g("xrdatac");
  if (n == 1) return list_of(xr.attr("_is_st_stock")(market_code, dates[py::int_(0)]));
  py::object df = xr.attr("is_st_stock")(market_code, dates[py::int_(0)], dates[py::int_(-1)]);
  if (none_or_empty(df)) return all_false(n);
  return df[market_code].attr("values");
}

py::object is_suspended(ArgsOf<kCodeDates> a) {
  py::handle market_code = a["market_code"], dates = a["dates"];
  py::object ins = a.g("Environment").attr("get_instance")().attr("get_instrument")(market_code);
  if (!is_text(ins.attr("type"), "stock")) return all_false(py::len(dates));
  py::object df = py::none();
  try {
    df = a.g("xrdatac").attr("is_suspended")(market_code, str_of(dates[py::int_(0)]),
                                             str_of(dates[py::int_(-1)]));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    df = py::none();
  }
  if (none_or_empty(df)) return all_false(py::len(dates));
  return df[market_code].attr("values");
}

// ---- conversion to bar arrays ------------------------------------------------------------------------

// Record types of field lists over column types, made once with their field offsets: building a
// numpy record type costs more than converting a day of bars.
struct RecordPlan {
  py::dtype dtype;
  std::vector<Py_ssize_t> offsets;  // per (name, type) pair, in order
  std::vector<py::dtype> types;
  bool objects = false;
};

inline py::dict& record_types() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::dict> storage;
  return storage.call_once_and_store_result([] { return py::dict(); }).get_stored();
}

// The record type of (name, type) pairs (orig_time first when present), as numpy makes it.
inline py::dtype record_type(const Mod& m, const py::list& spec) {
  py::tuple key = py::tuple(spec);
  py::dict& cache = record_types();
  PyObject* hit = PyDict_GetItemWithError(cache.ptr(), key.ptr());
  if (hit != nullptr) return py::reinterpret_borrow<py::dtype>(hit);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::dtype dtype = py::reinterpret_borrow<py::dtype>(m.g("np").attr("dtype")(spec));
  if (PyDict_Size(cache.ptr()) >= 256) PyDict_Clear(cache.ptr());
  cache[key] = dtype;
  return dtype;
}

// The record type of `spec` with the offset and type of each of its fields.
inline RecordPlan plan_of(const Mod& m, const py::list& spec) {
  RecordPlan plan;
  // The pairs as they are now: numpy is handed the list itself, and Python code run later (a field
  // name's hash, a replaced numpy) may change it while the offsets are read.
  const py::tuple pairs(spec);
  plan.dtype = record_type(m, spec);
  py::dict fields = attr_of(plan.dtype, "fields");
  for (py::handle pair : pairs) {
    py::tuple slot = fields[py::reinterpret_borrow<py::tuple>(pair)[0]];
    plan.types.push_back(py::reinterpret_borrow<py::dtype>(slot[0]));
    plan.offsets.push_back(py::cast<Py_ssize_t>(slot[1]));
  }
  plan.objects = attr_of(plan.dtype, "hasobject").cast<bool>();
  return plan;
}

// Strided copy of a column into one field of consecutive records.
inline void copy_into_field(const py::array& col, char* base, Py_ssize_t itemsize, Py_ssize_t offset,
                            Py_ssize_t n) {
  const char* src = static_cast<const char*>(col.data());
  const Py_ssize_t stride = col.strides(0), size = col.itemsize();
  for (Py_ssize_t i = 0; i < n; ++i) copy_bytes(base + i * itemsize + offset, src + i * stride, size);
}

// The documented conversion, with the time stamps and plain columns read natively.
py::object ndarray_from_df_impl(const Mod& m, py::handle df, py::handle fields) {
  py::object np = m.g("np");
  py::list field_list;
  if (fields.is_none()) {
    field_list.append(py::str("orig_time"));
    for (py::handle c : df.attr("columns")) field_list.append(c);
  } else {
    field_list = new_list(fields);
  }
  // Which fields name the time, asked once per field: every later step follows this answer.
  std::vector<char> is_time;
  for (py::handle f : field_list) is_time.push_back(is_text(f, "orig_time"));
  const bool has_time = std::find(is_time.begin(), is_time.end(), 1) != is_time.end();
  // The columns and their types. A name the table lacks fails here, before any array exists.
  py::list spec;
  if (has_time) spec.append(py::make_tuple(py::str("orig_time"), np.attr("uint64")));
  std::vector<std::pair<py::object, py::object>> columns;  // (name, column) in field order
  bool plain = true;
  py::object Series = m.g("pd").attr("Series");
  for (std::size_t i = 0; i < is_time.size(); ++i) {
    if (is_time[i]) continue;
    py::object f = field_list[i];
    py::object col = df[f];
    if (!is_instance(col, Series)) {
      plain = false;
      break;
    }
    spec.append(py::make_tuple(f, attr_of(col, "dtype")));
    columns.emplace_back(borrow(f), col);
  }
  if (!plain) {
    // Repeated column names and the like: the table library's own answer, step by step.
    py::object dtypes = df.attr("dtypes");
    spec = py::list();
    if (has_time) spec.append(py::make_tuple(py::str("orig_time"), np.attr("uint64")));
    for (std::size_t i = 0; i < is_time.size(); ++i)
      if (!is_time[i]) spec.append(py::make_tuple(field_list[i], dtypes[field_list[i]]));
    columns.clear();
  }
  const Py_ssize_t n = py::len(df);
  RecordPlan plan;
  py::array arr;
  if (plain) {
    plan = plan_of(m, spec);
    // numpy's own empty() where objects need their initial None.
    arr = plan.objects ? py::array(np.attr("empty")(py::make_tuple(n), py::arg("dtype") = plan.dtype))
                       : py::array(plan.dtype, std::vector<py::ssize_t>{n});
  } else {
    arr = np.attr("empty")(py::make_tuple(n), py::arg("dtype") = spec);
  }
  char* base = static_cast<char*>(arr.mutable_data());
  const Py_ssize_t itemsize = arr.itemsize();
  auto fill_time = [&] {
    const Py_ssize_t offset =
        plain ? plan.offsets[0]
              : py::cast<Py_ssize_t>(attr_of(arr.dtype(), "fields")[py::str("orig_time")][py::int_(1)]);
    py::object index = df.attr("index");
    std::optional<Stamps> st;
    if (converter_is_own(m)) st = stamps_of(m, index);
    if (st && !st->nat && !st->saturated && Py_ssize_t(st->ns.size()) == n) {
      DateTimeIntOf convert;
      for (Py_ssize_t i = 0; i < n; ++i) {
        const std::uint64_t v = convert(st->ns[std::size_t(i)]);
        std::memcpy(base + i * itemsize + offset, &v, sizeof v);
      }
    } else {
      py::object convert = m.g("convert_dt_to_int");
      py::list values;
      for (py::handle entry : index) values.append(convert(entry));
      arr[py::str("orig_time")] = values;
    }
  };
  // Fields are filled in the order the list names them, the time at its first mention, so that the
  // first field that cannot be filled is the one that fails.
  bool time_filled = false;
  std::size_t k = has_time ? 1 : 0;  // the next value column's place in the plan
  for (std::size_t i = 0; i < is_time.size(); ++i) {
    if (is_time[i]) {
      if (!time_filled) fill_time();
      time_filled = true;
      continue;
    }
    if (!plain) {
      py::object f = field_list[i];
      arr[f] = df[f].attr("values");
      continue;
    }
    const auto& [name, col] = columns[k - (has_time ? 1 : 0)];
    py::object values = attr_of(col, "values");
    const py::dtype& field_type = plan.types[k];
    const Py_ssize_t offset = plan.offsets[k++];
    if (py::isinstance<py::array>(values) && field_type.kind() != 'O' && field_type.kind() != 'V') {
      py::array v = py::reinterpret_borrow<py::array>(values);
      if (v.ndim() == 1 && v.shape(0) == n &&
          (v.dtype().is(field_type) || compare(v.dtype(), field_type, Py_EQ))) {
        copy_into_field(v, base, itemsize, offset, n);
        continue;
      }
    }
    arr[name] = values;
  }
  return arr;
}

constexpr auto kNdarrayFromDf = signature(arg("df"), arg("fields"));

py::object ndarray_from_df(ArgsOf<kNdarrayFromDf> a) {
  return ndarray_from_df_impl(mod_of(a), a["df"], a["fields"]);
}

// ---- daily bars ------------------------------------------------------------------------------------

// The documented reshaping of a cached daily table: market_code into the first column, the bar's
// day at midnight as the index.
py::object reshape_daily(const Mod& m, py::handle df) {
  py::object t = df.attr("reset_index")(py::arg("level") = "market_code");
  t.attr("index") = m.g("pd")
                        .attr("to_datetime")(t.attr("index").attr("astype")(py::str("str")),
                                             py::arg("format") = "%Y%m%d%H%M%S")
                        .attr("normalize")();
  return t;
}

inline py::object reshaped_of(const Mod& m, DailyCopy& copy) {
  if (!copy.reshaped) copy.reshaped = reshape_daily(m, copy.table);
  return copy.reshaped;
}

// Read the cached table into arrays where every part of it has a form the arrays hold exactly.
void fill_daily(const Mod& m, DailyCopy& copy) {
  py::handle df = copy.table;
  py::object index = df.attr("index");
  if (!is_text(py::str(py::type::of(index).attr("__name__")), "MultiIndex") ||
      py::len(index.attr("names")) != 2)
    return;
  py::list names = new_list(index.attr("names"));
  if (!is_text(names[0], "market_code") || !is_text(names[1], "orig_time")) return;
  py::object np = m.g("np");
  py::object times = index.attr("get_level_values")(1);
  std::vector<std::int64_t> days(std::size_t(copy.rows));
  bool direct = false;
  py::object raw = np.attr("asarray")(times);
  if (py::isinstance<py::array>(raw)) {
    py::array v = py::reinterpret_borrow<py::array>(raw);
    const char kind = v.dtype().kind();
    if ((kind == 'i' || kind == 'u') && v.itemsize() == 8 && v.ndim() == 1 && v.shape(0) == copy.rows &&
        compare(v.dtype().attr("isnative"), py::bool_(true), Py_EQ)) {
      direct = true;
      const char* p = static_cast<const char*>(v.data());
      for (Py_ssize_t i = 0; i < copy.rows && direct; ++i) {
        std::int64_t x;
        std::memcpy(&x, p + i * v.strides(0), sizeof x);
        if (kind == 'u' && x < 0) direct = false;
        direct = direct && midnight_of_datetime_int(x, days[std::size_t(i)]);
      }
    }
  }
  if (!direct) {
    // Text or other stamps: read with the documented format (its errors are the documented ones).
    py::object parsed =
        m.g("pd")
            .attr("to_datetime")(times.attr("astype")(py::str("str")), py::arg("format") = "%Y%m%d%H%M%S")
            .attr("normalize")();
    std::optional<Stamps> st = stamps_of(m, parsed);
    if (!st || st->nat || st->saturated || Py_ssize_t(st->ns.size()) != copy.rows) return;
    days = std::move(st->ns);
  }
  // Columns: market_code first, then the table's own, each a plain numpy column of its own type.
  std::vector<Column> columns;
  auto add = [&](py::handle name, py::handle dtype, py::handle values) {
    if (!py::isinstance<py::dtype>(dtype)) return false;
    py::object arr = np.attr("ascontiguousarray")(values);
    if (!py::isinstance<py::array>(arr)) return false;
    Column c;
    c.name = py::reinterpret_borrow<py::str>(name);
    c.values = py::reinterpret_borrow<py::array>(arr);
    c.dtype = c.values.dtype();
    if (c.values.ndim() != 1 || c.values.shape(0) != copy.rows || !compare(c.dtype, dtype, Py_EQ))
      return false;
    c.objects = c.dtype.attr("hasobject").cast<bool>();
    if (c.objects && c.dtype.kind() != 'O') return false;
    columns.push_back(std::move(c));
    return true;
  };
  py::object codes = index.attr("get_level_values")(0);
  if (!add(py::str("market_code"), codes.attr("dtype"), codes)) return;
  py::object Series = m.g("pd").attr("Series");
  for (py::handle c : df.attr("columns")) {
    if (!PyUnicode_CheckExact(c.ptr()) || is_text(c, "orig_time") || is_text(c, "market_code")) return;
    py::object col = df[c];
    if (!is_instance(col, Series)) return;
    if (!add(c, col.attr("dtype"), col.attr("values"))) return;
  }
  copy.day_ns = std::move(days);
  DateTimeIntOf convert;
  copy.orig_time.resize(copy.day_ns.size());
  for (std::size_t i = 0; i < copy.day_ns.size(); ++i) {
    copy.orig_time[i] = convert(copy.day_ns[i]);
    if (i > 0) copy.sorted = copy.sorted && copy.day_ns[i - 1] <= copy.day_ns[i];
  }
  copy.columns = std::move(columns);
  copy.fast = true;
}

// The copy of the cache entry `df` of (code, adjust), remade when the entry changes.
std::shared_ptr<DailyCopy> daily_copy(const Mod& m, Shelf& shelf, py::handle code, py::handle adjust,
                                      py::handle df) {
  const std::string key = shelf_key(code, adjust);
  auto found = shelf.daily.find(key);
  if (found != shelf.daily.end()) {
    // Held before the check, which runs Python code that may change the shelf.
    std::shared_ptr<DailyCopy> kept = found->second;
    if (is_current(*kept, df)) return kept;
  }
  auto copy = std::make_shared<DailyCopy>();
  copy->table = borrow(df);
  copy->mark = mark_of(m, df);
  copy->rows = Py_ssize_t(py::len(df));
  copy->empty = truthy(df.attr("empty"));
  fill_daily(m, *copy);
  shelf.daily[key] = copy;
  return copy;
}

// The layout of a field list over the copy's columns (None: orig_time and every column).
std::shared_ptr<const Layout> daily_layout(const Mod& m, DailyCopy& copy, py::handle fields) {
  // The comparison may run Python code that asks this copy for other layouts: the list is read by
  // position against its length at each step, and each layout is held while it is compared.
  for (std::size_t i = 0; i < copy.layouts.size(); ++i) {
    std::shared_ptr<const Layout> l = copy.layouts[i];
    if (fields.is_none() ? l->fields.is_none() : (!l->fields.is_none() && compare(l->fields, fields, Py_EQ)))
      return l;
  }
  py::list field_list;
  if (fields.is_none()) {
    field_list.append(py::str("orig_time"));
    for (const Column& c : copy.columns) field_list.append(c.name);
  } else {
    field_list = new_list(fields);
  }
  bool has_time = false;
  for (py::handle f : field_list) has_time = has_time || is_text(f, "orig_time");
  py::list spec;
  if (has_time) spec.append(py::make_tuple(py::str("orig_time"), m.g("np").attr("uint64")));
  std::vector<int> column_of;
  for (py::handle f : field_list) {
    if (is_text(f, "orig_time")) continue;
    int column = -1;
    for (std::size_t i = 0; i < copy.columns.size(); ++i)
      if (compare(copy.columns[i].name, f, Py_EQ)) {
        column = int(i);
        break;
      }
    if (column < 0) raise(PyExc_KeyError, borrow(f));
    spec.append(py::make_tuple(f, copy.columns[std::size_t(column)].dtype));
    column_of.push_back(column);
  }
  Layout l;
  l.fields = fields.is_none() ? py::none() : py::object(field_list);
  l.dtype = record_type(m, spec);
  py::dict offsets = l.dtype.attr("fields");
  if (has_time) l.slots.emplace_back(-1, py::cast<Py_ssize_t>(offsets[py::str("orig_time")][py::int_(1)]));
  std::size_t k = 0;
  for (py::handle f : field_list) {
    if (is_text(f, "orig_time")) continue;
    l.slots.emplace_back(column_of[k++], py::cast<Py_ssize_t>(offsets[f][py::int_(1)]));
  }
  if (!fields.is_none()) l.as_asked = compare(py::tuple(l.fields), attr_of(l.dtype, "names"), Py_EQ);
  auto made = std::make_shared<const Layout>(std::move(l));
  if (copy.layouts.size() >= 8) copy.layouts.clear();
  copy.layouts.push_back(made);
  return made;
}

// The rows `rows` of the copy as a bar array of the field list.
py::array gather_daily(const Mod& m, DailyCopy& copy, const std::vector<Py_ssize_t>& rows, py::handle fields,
                       bool& as_asked) {
  const std::shared_ptr<const Layout> l = daily_layout(m, copy, fields);
  as_asked = l->as_asked;
  py::array arr(l->dtype, std::vector<py::ssize_t>{py::ssize_t(rows.size())});
  char* base = static_cast<char*>(arr.mutable_data());
  const Py_ssize_t itemsize = arr.itemsize();
  for (const auto& [column, offset] : l->slots) {
    if (column < 0) {
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::uint64_t v = copy.orig_time[std::size_t(rows[r])];
        std::memcpy(base + Py_ssize_t(r) * itemsize + offset, &v, sizeof v);
      }
    } else {
      gather(copy.columns[std::size_t(column)], rows, base, itemsize, offset);
    }
  }
  return arr;
}

// One field of the rows as a plain array, as the bar array indexed by that name gives it.
py::object gather_daily_field(DailyCopy& copy, const std::vector<Py_ssize_t>& rows, py::handle name) {
  if (is_text(name, "orig_time")) {
    py::array_t<std::uint64_t> out(py::ssize_t(rows.size()));
    std::uint64_t* p = out.mutable_data();
    for (std::size_t r = 0; r < rows.size(); ++r) p[r] = copy.orig_time[std::size_t(rows[r])];
    return out;
  }
  for (const Column& c : copy.columns)
    if (compare(c.name, name, Py_EQ)) {
      py::array out(c.dtype, std::vector<py::ssize_t>{py::ssize_t(rows.size())});
      gather(c, rows, static_cast<char*>(out.mutable_data()), c.dtype.itemsize(), 0);
      return out;
    }
  raise(PyExc_KeyError, borrow(name));
}

// The answer of a request: the structured array itself, or indexed by the caller's fields (a list
// naming every field in the array's own order selects the array as it is).
py::object select_fields(py::object arr, py::handle fields) {
  if (fields.is_none()) return arr;
  if (PyList_CheckExact(fields.ptr())) {
    py::object names = attr_of(attr_of(arr, "dtype"), "names");
    if (!names.is_none() && compare(py::tuple(py::reinterpret_borrow<py::list>(fields)), names, Py_EQ))
      return arr;
  }
  return arr[fields];
}

// The conversion's field list of a request: a text is a one-name list.
inline py::object field_list_of(py::handle fields) {
  if (PyUnicode_Check(fields.ptr())) return list_of(fields);
  return borrow(fields);
}

py::object get_day_bars_impl(const Mod& m, py::handle self, Shelf& shelf, py::handle instrument,
                             py::handle code, py::handle bar_count, py::handle dt, py::handle adjust,
                             py::handle skip, std::shared_ptr<DailyCopy>* confirmed = nullptr);

// self._get_day_bars(...), the module's own run directly. `confirmed` receives the copy of the entry
// returned when the module's own read has just confirmed it.
py::object day_bars(const Mod& m, py::handle self, Shelf& shelf, py::handle instrument, py::handle code,
                    py::handle bar_count, py::handle dt, py::handle adjust, py::handle skip,
                    std::shared_ptr<DailyCopy>* confirmed) {
  Resolved r = resolve(self, "_get_day_bars", own().get_day_bars);
  if (!r.own) return r.attr(instrument, bar_count, dt, adjust, skip);
  return get_day_bars_impl(m, self, shelf, instrument, code, bar_count, dt, adjust, skip, confirmed);
}

py::object history_day_bars_impl(const Mod& m, py::handle self, py::handle instrument,
                                 py::handle bar_count_arg, py::handle fields, py::handle dt, py::handle skip,
                                 py::handle adjust) {
  check_fields(fields);
  const Py_ssize_t bar_count = bar_count_of(bar_count_arg);
  py::object code = attr_of(instrument, "market_code");
  const bool skip_branch = truthy(skip) && is_text(attr_of(instrument, "type"), "stock");
  const HeldShelf held = shelf_of(self);
  Shelf& shelf = held.shelf;

  std::vector<std::int64_t> selected;  // the selected days at midnight, skip branch only
  py::object df;
  std::shared_ptr<DailyCopy> copy;
  if (skip_branch) {
    py::object series = m.g("_is_suspended")(code);
    auto sus = suspension_copy(m, shelf, code, series);
    const std::int64_t limit = dt_ns(m, dt);
    const std::size_t k = std::size_t(std::upper_bound(sus->active_ns.begin(), sus->active_ns.end(), limit) -
                                      sus->active_ns.begin());
    if (k == 0) return py::none();
    const std::size_t want = std::min<std::size_t>(std::size_t(bar_count) + 1, k);
    for (std::size_t i = k - want; i < k; ++i) selected.push_back(midnight_ns(sus->active_ns[i]));
    const auto first = std::lower_bound(sus->sorted_ns.begin(), sus->sorted_ns.end(), selected.front());
    const Py_ssize_t n = Py_ssize_t(sus->sorted_ns.end() - first);
    df = day_bars(m, self, shelf, instrument, code, py::int_(n), dt, adjust, skip, &copy);
  } else {
    df = day_bars(m, self, shelf, instrument, code, py::int_(bar_count), dt, adjust, skip, &copy);
  }
  if (df.is_none()) return py::none();

  if (!copy || !copy->table.is(df)) copy = daily_copy(m, shelf, code, adjust, df);
  Resolved convert = resolve(self, "_ndarray_from_df", own().ndarray_from_df);
  const bool fast = copy->fast && convert.own && converter_is_own(m);
  const bool select = skip_branch && copy->rows > bar_count;
  std::vector<Py_ssize_t> rows;
  bool missing = !fast || !copy->sorted;
  bool any_row = true;  // the result holds rows (before the tail cut)
  if (!select) {
    // The whole table is the result: only its newest bar_count rows are read.
    any_row = copy->rows > 0;
    const Py_ssize_t first = copy->rows - std::min(copy->rows, bar_count);
    rows.resize(std::size_t(copy->rows - first));
    std::iota(rows.begin(), rows.end(), first);
  } else {
    // Both lists ascend: one walk through the table from the first selected day finds the rows
    // of each (a day selected twice takes its rows twice).
    const auto begin = copy->day_ns.begin(), end = copy->day_ns.end();
    auto lo = missing ? end : std::lower_bound(begin, end, selected.front());
    auto hi = lo;
    for (std::size_t i = 0; i < selected.size() && !missing; ++i) {
      const std::int64_t d = selected[i];
      if (i == 0 || d != selected[i - 1]) {
        lo = hi;
        while (lo != end && *lo < d) ++lo;
        hi = lo;
        while (hi != end && *hi == d) ++hi;
      }
      if (lo == hi) missing = true;
      for (auto it = lo; it != hi; ++it) rows.push_back(Py_ssize_t(it - begin));
    }
  }
  if (!fast || (select && missing)) {
    // The documented steps on the reshaped table: the table library selects (and reports a missing
    // day), the instance's conversion converts.
    py::object result = reshaped_of(m, *copy);
    if (select) {
      py::object Timestamp = m.g("pd").attr("Timestamp");
      py::list labels;
      for (std::int64_t d : selected) labels.append(Timestamp(py::int_(d)));
      result = result.attr("loc")[labels];
    }
    if (truthy(result.attr("empty"))) return py::none();
    py::object arr = convert.attr(result, field_list_of(fields));
    const Py_ssize_t len = py::len(arr);
    arr = arr[py::slice(std::max<Py_ssize_t>(len - bar_count, 0), len, 1)];
    return select_fields(arr, fields);
  }
  if (!any_row) return py::none();
  // Only the newest bar_count rows are kept.
  if (rows.size() > std::size_t(bar_count)) rows.erase(rows.begin(), rows.end() - bar_count);
  if (PyUnicode_Check(fields.ptr())) return gather_daily_field(*copy, rows, fields);
  bool as_asked = false;
  py::array arr = gather_daily(m, *copy, rows, fields, as_asked);
  return as_asked ? py::object(arr) : select_fields(arr, fields);
}

constexpr auto kHistoryDayBars = signature(arg("self"), arg("instrument"), arg("bar_count"), arg("fields"),
                                           arg("dt"), arg("skip_suspended"), arg("adjust_type"));

py::object history_day_bars(ArgsOf<kHistoryDayBars> a) {
  return history_day_bars_impl(mod_of(a), a["self"], a["instrument"], a["bar_count"], a["fields"], a["dt"],
                               a["skip_suspended"], a["adjust_type"]);
}

constexpr auto kNTradingDaysBefore = signature(arg("self"), arg("dt"), arg("count"));

py::object n_trading_days_before(ArgsOf<kNTradingDaysBefore> a) {
  py::object dates = a["self"].attr("_trading_dates");
  py::object pos =
      dates.attr("searchsorted")(a.g("pd").attr("Timestamp")(a["dt"]), py::arg("side") = "right");
  pos = pos - borrow(a["count"]);
  if (compare(pos, py::int_(0), Py_LT)) pos = py::int_(0);
  return dates[pos];
}

constexpr auto kFetchDayBars = signature(arg("self"), arg("instrument"), arg("bar_count"), arg("dt"),
                                         arg("adjust_type"), arg("variety"), arg("skip_suspended"));

py::object fetch_day_bars(ArgsOf<kFetchDayBars> a) {
  py::handle dt = a["dt"];
  py::object start = a["self"].attr("_n_trading_days_before")(dt, borrow(a["bar_count"]) + py::int_(1));
  py::object date_str = a.g("convert_dt_to_date_str");
  py::object start_text = date_str(start);
  py::object end_text = date_str(dt);
  py::object df = a.g("xrdatac").attr("get_price")(
      a["instrument"], start_text, end_text, py::arg("frequency") = "1d",
      py::arg("adjust_type") = a["adjust_type"], py::arg("expect_df") = true,
      py::arg("variety") = a["variety"], py::arg("skip_suspended") = a["skip_suspended"]);
  if (!none_or_empty(df)) {
    index_bars_in_place(df);
  }
  return df;
}

py::object get_day_bars_impl(const Mod& m, py::handle self, Shelf& shelf, py::handle instrument,
                             py::handle code, py::handle bar_count, py::handle dt, py::handle adjust,
                             py::handle skip, std::shared_ptr<DailyCopy>* confirmed) {
  py::object cache = attr_of(self, "_history_cache");
  py::object key = py::make_tuple(code, adjust);
  try {
    py::object r = py::reinterpret_steal<py::object>(PyObject_GetItem(cache.ptr(), key.ptr()));
    if (!r) throw py::error_already_set();
    // Length and emptiness of an entry already converted are known without asking the table.
    Py_ssize_t rows = 0;
    bool empty = true;
    std::shared_ptr<DailyCopy> known;
    if (!r.is_none()) {
      auto found = shelf.daily.find(shelf_key(code, adjust));
      if (found != shelf.daily.end()) {
        known = found->second;  // held before the check, which runs Python code
        if (is_current(*known, r)) {
          rows = known->rows;
          empty = known->empty;
        } else {
          known.reset();
        }
      }
    }
    // The entry is handed back as it was just confirmed: no Python code runs from the check to here.
    auto hand_back = [&] {
      if (confirmed != nullptr) *confirmed = known;
      return r;
    };
    if (r.is_none() || (known ? empty : truthy(r.attr("empty")))) return hand_back();
    if (!known) rows = Py_ssize_t(py::len(r));
    if (compare(py::int_(rows), bar_count, Py_GE)) return hand_back();
    py::object earliest = r.attr("index")[py::int_(0)];
    py::object first_time = m.g("convert_int_to_datetime")(earliest[py::int_(1)]);
    py::object end = self.attr("get_previous_trading_date")(first_time);
    if (compare(end, instrument.attr("listed_date"), Py_LE)) return r;
    py::object missing = borrow(bar_count) - py::int_(rows);
    py::object h = self.attr("_RemoteSource__get_day_bars")(code, missing, end, adjust,
                                                            attr_of(instrument, "type"), skip);
    if (none_or_empty(h)) return r;
    py::object joined = m.g("pd").attr("concat")(list_of(h, r));
    cache[key] = joined;
    return joined;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
  }
  py::object h = self.attr("_RemoteSource__get_day_bars")(code, bar_count, dt, adjust,
                                                          attr_of(instrument, "type"), skip);
  cache[key] = h;
  return h;
}

constexpr auto kGetDayBars = signature(arg("self"), arg("instrument"), arg("bar_count"), arg("dt"),
                                       arg("adjust_type"), arg("skip_suspended"));

py::object get_day_bars(ArgsOf<kGetDayBars> a) {
  return get_day_bars_impl(mod_of(a), a["self"], shelf_of(a["self"]).shelf, a["instrument"],
                           attr_of(a["instrument"], "market_code"), a["bar_count"], a["dt"], a["adjust_type"],
                           a["skip_suspended"]);
}

// ---- minute bars -----------------------------------------------------------------------------------

// N of an "<N>m" frequency; anything else is refused.
template <class G>
Py_ssize_t minutes_of(const G& a, py::handle frequency) {
  // The usual "<digits>m" is read here; any other text goes through int() as written.
  if (PyUnicode_CheckExact(frequency.ptr()) && PyUnicode_IS_ASCII(frequency.ptr())) {
    const Py_ssize_t len = PyUnicode_GET_LENGTH(frequency.ptr());
    const char* p = static_cast<const char*>(PyUnicode_DATA(frequency.ptr()));
    Py_ssize_t n = 0;
    bool digits = len >= 2 && len <= 10 && p[len - 1] == 'm';
    for (Py_ssize_t i = 0; digits && i + 1 < len; ++i) {
      digits = p[i] >= '0' && p[i] <= '9';
      n = n * 10 + (p[i] - '0');
    }
    if (digits && n >= 1) return n;
  }
  py::object text = frequency[py::slice(0, -1, 1)];
  py::object unit = frequency[py::int_(-1)];
  if (!is_text(unit, "m")) raise(PyExc_ValueError, py::str("unsupported frequency: {!r}").format(frequency));
  py::object n = a.g("int")(text);
  const Py_ssize_t minutes = count_of(n);
  if (minutes < 1) raise(PyExc_ValueError, py::str("unsupported frequency: {!r}").format(frequency));
  return minutes;
}

inline bool same_fields(py::handle a, py::handle b) {
  if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
  if (PyUnicode_Check(a.ptr()) != PyUnicode_Check(b.ptr())) return false;
  return compare(a, b, Py_EQ);
}

// How the answer for `fields` is cut from day arrays of record type `source`: the type numpy's
// concatenation of the selections gives (a packed record, or the field's own type for a text), and
// the bytes of each field. Object fields are left to numpy.
std::shared_ptr<const MinuteLayout> minute_layout(const Mod& m, Shelf& shelf, py::handle source,
                                                  py::handle fields) {
  // The comparison may run Python code that asks for other layouts: the list is read by position
  // against its length at each step, and each layout is held while it is compared.
  for (std::size_t i = 0; i < shelf.minute_layouts.size(); ++i) {
    std::shared_ptr<const MinuteLayout> l = shelf.minute_layouts[i];
    if ((l->source_dtype.is(source) || compare(l->source_dtype, source, Py_EQ)) &&
        same_fields(l->fields, fields))
      return l;
  }
  py::object np = m.g("np");
  MinuteLayout l;
  l.source_dtype = borrow(source);
  l.fields = PyList_Check(fields.ptr()) ? py::object(new_list(fields)) : borrow(fields);
  py::object none = np.attr("empty")(0, py::arg("dtype") = source);
  py::object selection = fields.is_none() ? none : none[fields];
  l.dtype = py::reinterpret_borrow<py::dtype>(np.attr("hstack")(list_of(selection, selection)).attr("dtype"));
  py::dtype src = py::reinterpret_borrow<py::dtype>(source);
  py::object src_fields = src.attr("fields");
  l.fast = !l.dtype.attr("hasobject").cast<bool>() && !src_fields.is_none();
  if (l.fast) {
    if (PyUnicode_Check(fields.ptr())) {
      py::tuple slot = src_fields[fields];
      l.fast = compare(slot[0], l.dtype, Py_EQ);
      l.moves.push_back({py::cast<Py_ssize_t>(slot[1]), 0, l.dtype.itemsize()});
    } else if (l.dtype.attr("names").is_none()) {
      l.fast = false;
    } else {
      py::dict out_fields = l.dtype.attr("fields");
      for (py::handle name : l.dtype.attr("names")) {
        py::tuple from = src_fields[name], to = out_fields[name];
        if (!compare(from[0], to[0], Py_EQ)) l.fast = false;
        l.moves.push_back({py::cast<Py_ssize_t>(from[1]), py::cast<Py_ssize_t>(to[1]),
                           py::reinterpret_borrow<py::dtype>(to[0]).itemsize()});
      }
    }
  }
  // Fields that follow each other in both records move as one block; the whole record as one.
  if (l.fast && !l.moves.empty()) {
    std::vector<std::array<Py_ssize_t, 3>> merged{l.moves.front()};
    for (std::size_t i = 1; i < l.moves.size(); ++i) {
      auto& last = merged.back();
      const auto& next = l.moves[i];
      if (next[0] == last[0] + last[2] && next[1] == last[1] + last[2])
        last[2] += next[2];
      else
        merged.push_back(next);
    }
    l.moves = std::move(merged);
  }
  auto made = std::make_shared<const MinuteLayout>(std::move(l));
  if (shelf.minute_layouts.size() >= 16) shelf.minute_layouts.clear();
  shelf.minute_layouts.push_back(made);
  return made;
}

py::object minute_day_impl(const Mod& m, py::handle self, py::handle market_code, py::handle day,
                           py::handle adjust, py::handle variety);
py::object fetch_minute_day(const Mod& m, py::handle self, py::handle cache, py::handle key,
                            py::handle market_code, py::handle day, py::handle adjust, py::handle variety);
void prepare_for_impl(const Mod& m, py::handle self, py::handle instrument, py::handle dates,
                      py::handle adjust);

py::object history_minute_bars(const Mod& m, py::handle self, py::handle instrument, py::handle bar_count_arg,
                               Py_ssize_t minutes, py::handle fields, py::handle dt, py::handle skip,
                               py::handle adjust) {
  check_fields(fields);
  const Py_ssize_t bar_count = bar_count_of(bar_count_arg);
  py::object field_list = field_list_of(fields);
  py::object code = attr_of(instrument, "market_code");
  py::object variety = attr_of(instrument, "type");
  const HeldShelf held = shelf_of(self);
  Shelf& shelf = held.shelf;

  // The candidate days, oldest first, as objects taken on demand.
  std::shared_ptr<SuspensionCopy> sus;
  py::object trading_days;  // other branch: the mixin's answer
  Py_ssize_t total = 0;
  if (truthy(skip) && is_text(variety, "stock")) {
    py::object series = m.g("_is_suspended")(code);
    sus = suspension_copy(m, shelf, code, series);
    const std::int64_t limit = dt_ns(m, dt);
    total = std::upper_bound(sus->active_ns.begin(), sus->active_ns.end(), limit) - sus->active_ns.begin();
  } else {
    py::object start = borrow(dt) - m.g("datetime").attr("timedelta")(365);
    py::object listed = instrument.attr("listed_date");
    if (compare(listed, start, Py_GT)) start = listed;
    trading_days = self.attr("get_trading_dates")(start, dt);
    total = py::len(trading_days);
  }
  auto day_at = [&](Py_ssize_t i) -> py::object {
    if (sus) return active_stamp(*sus, std::size_t(i));
    return trading_days[py::int_(i)];
  };

  const Py_ssize_t n_days = saturating_mul(bar_count, minutes) / kMinutesPerDay + 1;
  const Py_ssize_t first = std::max<Py_ssize_t>(total - n_days, 0);
  py::object cache = attr_of(self, "_minute_bar_cache");
  Resolved prepare = resolve(self, "_prepare_for", own().prepare_for);
  // The module's prefetch returns at once when fewer than 3 days are missing; that common case is
  // settled here without building its arguments.
  bool settled = false;
  if (prepare.own) {
    int missing = 0;
    for (Py_ssize_t i = first; i < total && missing < 3 && total - first >= 3; ++i)
      missing += !contains(cache, py::make_tuple(code, day_at(i), adjust));
    settled = missing < 3;
  }
  if (!settled) {
    py::list prefetch;
    for (Py_ssize_t i = first; i < total; ++i) prefetch.append(day_at(i));
    if (prepare.own)
      prepare_for_impl(m, self, instrument, prefetch, adjust);
    else
      prepare.attr(instrument, prefetch, adjust);
  }

  Resolved get_day = resolve(self, "_get_minute_bars_of_day", own().minute_day);
  py::object resample = minutes != 1 ? m.g("resample_bars") : py::object();
  std::vector<py::object> gathered;  // newest first; whole day arrays for one-minute bars
  bool plain = minutes == 1;         // one-minute day arrays, selected at the end
  Py_ssize_t need = bar_count;
  for (Py_ssize_t i = total; i-- > 0;) {
    py::object day = day_at(i);
    py::object bars;
    if (get_day.own) {
      py::object key = py::make_tuple(code, day, adjust);
      PyObject* hit = PyObject_GetItem(cache.ptr(), key.ptr());
      if (hit != nullptr) {
        bars = py::reinterpret_steal<py::object>(hit);
      } else {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        bars = fetch_minute_day(m, self, cache, key, code, day, adjust, variety);
      }
    } else {
      bars = get_day.attr(code, day, adjust, variety);
    }
    if (bars.is_none()) continue;
    if (minutes != 1) bars = resample(instrument, bars, field_list, minutes);
    if (plain && !(py::isinstance<py::array>(bars) && py::reinterpret_borrow<py::array>(bars).ndim() == 1)) {
      // Something other than a day array: select as the documented steps do from here on.
      plain = false;
      if (!fields.is_none())
        for (py::object& g : gathered) g = g[fields];
    }
    if (!plain && !fields.is_none()) bars = bars[fields];
    gathered.push_back(bars);
    need -= Py_ssize_t(py::len(bars));
    if (need <= 0) break;
  }
  if (gathered.empty()) return py::none();

  py::object hold_dtype = plain ? attr_of(gathered.front(), "dtype") : py::object();
  if (plain)
    for (const py::object& g : gathered)
      if (!py::reinterpret_borrow<py::array>(g).dtype().is(hold_dtype) &&
          !compare(py::reinterpret_borrow<py::array>(g).dtype(), hold_dtype, Py_EQ)) {
        plain = false;
        break;
      }
  const std::shared_ptr<const MinuteLayout> layout =
      plain ? minute_layout(m, shelf, hold_dtype, fields) : nullptr;
  if (!layout || !layout->fast) {
    // numpy's own concatenation, oldest day first.
    py::list parts;
    for (auto it = gathered.rbegin(); it != gathered.rend(); ++it)
      parts.append(plain && !fields.is_none() ? py::object((*it)[fields]) : *it);
    py::object all = m.g("np").attr("hstack")(parts);
    const Py_ssize_t len = py::len(all);
    return all[py::slice(std::max<Py_ssize_t>(len - bar_count, 0), len, 1)];
  }
  // Only the newest bar_count bars are kept, copied field by field into the answer's layout.
  Py_ssize_t available = 0;
  for (const py::object& g : gathered) available += Py_ssize_t(py::len(g));
  const Py_ssize_t keep = std::min(available, bar_count);
  py::array out(layout->dtype, std::vector<py::ssize_t>{keep});
  const Py_ssize_t out_size = layout->dtype.itemsize();
  char* dst = static_cast<char*>(out.mutable_data()) + keep * out_size;
  Py_ssize_t left = keep;
  const bool whole = layout->moves.size() == 1 && layout->moves[0][0] == 0 && layout->moves[0][1] == 0 &&
                     layout->moves[0][2] == out_size;
  for (const py::object& g : gathered) {
    if (left == 0) break;
    py::array arr = py::reinterpret_borrow<py::array>(g);
    const Py_ssize_t len = arr.shape(0), stride = arr.strides(0);
    const Py_ssize_t take = std::min(len, left);
    dst -= take * out_size;
    const char* src = static_cast<const char*>(arr.data()) + (len - take) * stride;
    if (whole && stride == out_size) {
      std::memcpy(dst, src, std::size_t(take * out_size));
    } else {
      // The moves as a plain range: the bytes written here cannot move them.
      const std::array<Py_ssize_t, 3>* moves = layout->moves.data();
      const std::size_t n_moves = layout->moves.size();
      for (Py_ssize_t r = 0; r < take; ++r)
        for (std::size_t k = 0; k < n_moves; ++k)
          copy_bytes(dst + r * out_size + moves[k][1], src + r * stride + moves[k][0], moves[k][2]);
    }
    left -= take;
  }
  return out;
}

constexpr auto kHistoryBars =
    signature(arg("self"), arg("instrument"), arg("bar_count"), arg("frequency"), arg("fields"), arg("dt"),
              arg("skip_suspended", true), arg("include_now", false), arg("adjust_type", "pre"),
              arg_none("adjust_orig"));

py::object history_bars(ArgsOf<kHistoryBars> a) {
  py::handle self = a["self"], frequency = a["frequency"];
  Mod m = mod_of(a);
  if (is_text(frequency, "1d")) {
    Resolved daily = resolve(self, "_history_day_bars", own().history_day_bars);
    if (!daily.own)
      return daily.attr(a["instrument"], a["bar_count"], a["fields"], a["dt"], a["skip_suspended"],
                        a["adjust_type"]);
    return history_day_bars_impl(m, self, a["instrument"], a["bar_count"], a["fields"], a["dt"],
                                 a["skip_suspended"], a["adjust_type"]);
  }
  if (is_text(frequency, "1w")) raise(PyExc_NotImplementedError);
  const Py_ssize_t minutes = minutes_of(a, frequency);
  return history_minute_bars(m, self, a["instrument"], a["bar_count"], minutes, a["fields"], a["dt"],
                             a["skip_suspended"], a["adjust_type"]);
}

inline bool settled_day(const Mod& m, py::handle day) {
  // Bars of a past day do not change; today's and later ones may still come.
  py::object today = m.g("datetime").attr("date").attr("today")();
  py::object d = m.g("pd").attr("Timestamp")(day).attr("date")();
  return compare(d, today, Py_LT);
}

// A day missing from the minute cache: fetched, converted and stored under `key`.
py::object fetch_minute_day(const Mod& m, py::handle self, py::handle cache, py::handle key,
                            py::handle market_code, py::handle day, py::handle adjust, py::handle variety) {
  py::object date_str = m.g("convert_dt_to_date_str");
  py::object start_text = date_str(day);
  py::object end_text = date_str(day);
  py::object df = m.g("xrdatac").attr("get_price")(
      market_code, start_text, end_text, py::arg("frequency") = "1m", py::arg("adjust_type") = adjust,
      py::arg("expect_df") = true, py::arg("variety") = variety);
  if (none_or_empty(df)) {
    if (settled_day(m, day)) cache[key] = py::none();
    return py::none();
  }
  index_bars_in_place(df);
  df.attr("reset_index")(py::arg("level") = "market_code", py::arg("drop") = true, py::arg("inplace") = true);
  Resolved convert = resolve(self, "_ndarray_from_df", own().ndarray_from_df);
  py::object arr = convert.own ? ndarray_from_df_impl(m, df, py::none()) : convert.attr(df, py::none());
  cache[key] = arr;
  return arr;
}

py::object minute_day_impl(const Mod& m, py::handle self, py::handle market_code, py::handle day,
                           py::handle adjust, py::handle variety) {
  py::object cache = attr_of(self, "_minute_bar_cache");
  py::object key = py::make_tuple(market_code, day, adjust);
  PyObject* hit = PyObject_GetItem(cache.ptr(), key.ptr());
  if (hit != nullptr) return py::reinterpret_steal<py::object>(hit);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  return fetch_minute_day(m, self, cache, key, market_code, day, adjust, variety);
}

constexpr auto kMinuteBarsOfDay =
    signature(arg("self"), arg("market_code"), arg("day"), arg("adjust_type"), arg("variety"));

py::object get_minute_bars_of_day(ArgsOf<kMinuteBarsOfDay> a) {
  return minute_day_impl(mod_of(a), a["self"], a["market_code"], a["day"], a["adjust_type"], a["variety"]);
}

void prepare_for_impl(const Mod& m, py::handle self, py::handle instrument, py::handle dates,
                      py::handle adjust) {
  py::object code = attr_of(instrument, "market_code");
  py::object cache = attr_of(self, "_minute_bar_cache");
  py::list missing;
  Py_ssize_t asked = 0;
  for (py::handle d : dates) {
    ++asked;
    if (!contains(cache, py::make_tuple(code, d, adjust))) missing.append(d);
  }
  const Py_ssize_t n = py::len(missing);
  if (n < 3) return;
  if (double(n) / double(asked) < 0.2) return;
  py::object span = self.attr("get_trading_dates")(missing[py::int_(0)], missing[py::int_(-1)]);
  if (double(py::len(span)) / double(n) > 2.0) return;

  py::object date_str = m.g("convert_dt_to_date_str");
  py::object start_text = date_str(missing[py::int_(0)]);
  py::object end_text = date_str(missing[py::int_(-1)]);
  py::object variety = attr_of(instrument, "type");
  py::object df = m.g("xrdatac").attr("get_price")(code, start_text, end_text, py::arg("frequency") = "1m",
                                                   py::arg("adjust_type") = adjust,
                                                   py::arg("expect_df") = true, py::arg("variety") = variety);
  if (df.is_none()) return;
  df = df.attr("droplevel")(0);
  py::object when = is_text(variety, "Future") ? df[py::str("trading_date")].attr("dt") : df.attr("index");
  py::list by = list_of(when.attr("year"), when.attr("month"), when.attr("day"));
  py::object Timestamp = m.g("pd").attr("Timestamp");
  Resolved convert = resolve(self, "_ndarray_from_df", own().ndarray_from_df);
  for (py::handle item : df.attr("groupby")(by)) {
    auto [ymd, group] = unpack<2>(item);
    auto [y, mo, d] = unpack<3>(ymd);
    py::object ts = Timestamp(py::arg("year") = y, py::arg("month") = mo, py::arg("day") = d);
    if (!contains(missing, ts)) continue;
    cache[py::make_tuple(code, ts, adjust)] =
        convert.own ? ndarray_from_df_impl(m, group, py::none()) : convert.attr(group, py::none());
  }
}

constexpr auto kPrepareFor = signature(arg("self"), arg("instrument"), arg("dates"), arg("adjust_type"));

py::object prepare_for(ArgsOf<kPrepareFor> a) {
  prepare_for_impl(mod_of(a), a["self"], a["instrument"], a["dates"], a["adjust_type"]);
  return py::none();
}
// ---- corporate actions, yield curve, share transformation --------------------------------------------

// DateInt of a date-like value; a missing date (None, NaT, NaN) is 0.
std::uint32_t date_int_of(const Mod& a, py::handle v) {
  if (v.is_none() || truthy(a.g("pd").attr("isna")(v))) return 0;
  const long long y = py::cast<long long>(to_int(v.attr("year")));
  const long long m = py::cast<long long>(to_int(v.attr("month")));
  const long long d = py::cast<long long>(to_int(v.attr("day")));
  return std::uint32_t(y * 10000 + m * 100 + d);
}

py::list date_ints(const Mod& a, py::handle values) {
  py::list out;
  for (py::handle v : values.attr("tolist")()) out.append(py::int_(date_int_of(a, v)));
  return out;
}

constexpr auto kInstrument = signature(arg("self"), arg("instrument"));

py::object get_dividend(ArgsOf<kInstrument> args) {
  Mod a = mod_of(args);
  py::object df = a.g("xrdatac").attr("get_dividend")(args["instrument"].attr("market_code"),
                                                      py::arg("adjusted") = false);
  if (none_or_empty(df)) return py::none();
  py::object now = a.g("datetime").attr("datetime").attr("now")();
  df = df[df.attr("index").attr("__le__")(now)];
  py::object np = a.g("np");
  py::list spec;
  for (const char* f : {"announcement_date", "book_closure_date", "ex_dividend_date", "payable_date"})
    spec.append(py::make_tuple(f, "<u4"));
  spec.append(py::make_tuple("dividend_cash_before_tax", np.attr("float64")));
  spec.append(py::make_tuple("round_lot", "<u4"));
  py::object arr = np.attr("empty")(py::make_tuple(py::len(df)), py::arg("dtype") = spec);
  arr[py::str("announcement_date")] = date_ints(a, df.attr("index"));
  for (const char* f : {"book_closure_date", "ex_dividend_date", "payable_date"})
    arr[py::str(f)] = date_ints(a, df[py::str(f)]);
  arr[py::str("dividend_cash_before_tax")] = df[py::str("dividend_cash_before_tax")].attr("values");
  arr[py::str("round_lot")] = df[py::str("round_lot")].attr("values");
  return arr;
}

constexpr auto kYieldCurve = signature(arg("self"), arg("start_date"), arg("end_date"), arg_none("tenor"));

py::object get_yield_curve(ArgsOf<kYieldCurve> a) {
  return a.g("xrdatac").attr("get_yield_curve")(a["start_date"], a["end_date"], a["tenor"]);
}

py::object get_split(ArgsOf<kInstrument> args) {
  Mod a = mod_of(args);
  py::object df = a.g("xrdatac").attr("get_split")(args["instrument"].attr("market_code"));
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
  if (contains(columns, py::str("ex_date")))
    dates = a.g("pd").attr("to_datetime")(df[py::str("ex_date")].attr("astype")(py::str("str")),
                                          py::arg("format") = "mixed");
  py::list ex;
  for (py::handle v : dates.attr("tolist")()) ex.append(py::int_(std::int64_t(date_int_of(a, v)) * 1000000));
  arr[py::str("ex_date")] = ex;
  if (contains(columns, py::str("split_coefficient_to")) || !contains(columns, py::str("split_factor")))
    arr[py::str("split_factor")] = df[py::str("split_coefficient_to")].attr("values").attr("__truediv__")(
        df[py::str("split_coefficient_from")].attr("values"));
  else
    arr[py::str("split_factor")] = df[py::str("split_factor")].attr("values");
  return arr;
}

constexpr auto kShareTransformation = signature(arg("self"), arg("market_code"));

py::object get_share_transformation(ArgsOf<kShareTransformation> a) {
  py::handle market_code = a["market_code"];
  py::object df;
  try {
    df = a.g("xrdatac").attr("get_share_transformation")(market_code);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    a.g("system_log")
        .attr("debug")(py::str("xrdatac no api get_share_transformation for get {}").format(market_code));
    return py::none();
  }
  if (none_or_empty(df)) return py::none();
  py::object loc = df.attr("loc");
  return py::make_tuple(loc[py::make_tuple(0, "successor")],
                        loc[py::make_tuple(0, "share_conversion_ratio")]);
}

// ---- futures ----------------------------------------------------------------------------------------

py::object commission_type(const Mod& a, py::handle value) {
  py::object types = a.g("COMMISSION_TYPE");
  return is_text(value, "by_money") ? types.attr("BY_MONEY") : types.attr("BY_VOLUME");
}

py::object get_commission_info(ArgsOf<kInstrument> a) {
  return a["self"].attr("_get_future_info")(a["instrument"], "speculation");
}

constexpr auto kFutureInfo = signature(arg("self"), arg("instrument"), arg("hedge_type"));

// The cached body of _get_future_info. A missing answer leaves the cache by the exception below, so
// that a failed or empty answer is asked again next time instead of standing for the whole run.
py::object future_info_body(ArgsOf<kFutureInfo> a) {
  py::object df = a.g("xrdatac").attr("future_commission_margin")(a["instrument"].attr("market_code"),
                                                                  py::arg("hedge_flag") = a["hedge_type"]);
  if (none_or_empty(df)) raise(a.g("_NoFutureInfo"));
  py::object row = df.attr("iloc")[py::int_(0)];
  py::dict info;
  info["close_commission_ratio"] = row[py::str("close_commission_ratio")];
  info["close_commission_today_ratio"] = row[py::str("close_commission_today_ratio")];
  info["open_commission_ratio"] = row[py::str("open_commission_ratio")];
  info["commission_type"] = commission_type(mod_of(a), row[py::str("commission_type")]);
  info["short_margin_ratio"] = row[py::str("short_margin_ratio")];
  info["long_margin_ratio"] = row[py::str("long_margin_ratio")];
  return info;
}

// _get_future_info: the cached body, with a missing answer given as None. The cached function is
// held as a closure holds it.
py::object future_info(ArgsOf<kFutureInfo> a) {
  try {
    return a.captured(0)(a["self"], a["instrument"], a["hedge_type"]);
  } catch (py::error_already_set& e) {
    if (!e.matches(a.captured(1))) throw;
    return py::none();
  }
}

constexpr auto kInstrumentDt = signature(arg("self"), arg("instrument"), arg("dt"));

py::object get_futures_trading_parameters(ArgsOf<kInstrumentDt> a) {
  py::handle dt = a["dt"];
  py::object df = a.g("xrdatac").attr("futures").attr("get_trading_parameters")(
      a["instrument"].attr("market_code"), dt, dt);
  if (none_or_empty(df)) return py::none();
  py::object row = df.attr("iloc")[py::int_(0)];
  py::object close = row.attr("close_commission");
  py::object close_today = row.attr("close_commission_today");
  py::object type = commission_type(mod_of(a), row.attr("commission_type"));
  py::object open = row.attr("open_commission");
  py::object long_margin = row.attr("long_margin_ratio");
  py::object short_margin = row.attr("short_margin_ratio");
  return a.g("FuturesTradingParameters")(
      py::arg("close_commission_ratio") = close, py::arg("close_commission_today_ratio") = close_today,
      py::arg("commission_type") = type, py::arg("open_commission_ratio") = open,
      py::arg("long_margin_ratio") = long_margin, py::arg("short_margin_ratio") = short_margin);
}

// ---- data range ----------------------------------------------------------------------------------------

constexpr auto kDataRange = signature(arg("self"), arg("frequency"));

py::object available_data_range(ArgsOf<kDataRange> a) {
  py::handle self = a["self"], frequency = a["frequency"];
  py::object dt_mod = a.g("datetime");
  py::object date = dt_mod.attr("date");
  py::object timedelta = dt_mod.attr("timedelta");
  py::object first = date(2005, 1, 4);
  py::object start =
      self.attr("get_previous_trading_date")(date.attr("today")()) - timedelta(py::arg("days") = 7);
  while (true) {
    py::object date_str = a.g("convert_dt_to_date_str");
    py::object start_text = date_str(start);
    py::object end_text = date_str(date.attr("today")());
    py::object df =
        a.g("xrdatac").attr("get_price")("000001.SH", start_text, end_text, py::arg("fields") = "close_price",
                                         py::arg("frequency") = frequency, py::arg("adjust_type") = "none",
                                         py::arg("expect_df") = true, py::arg("variety") = "index");
    // A table without rows has no last bar either: widen the window as for no answer.
    if (!none_or_empty(df)) {
      py::object index = df.attr("index");
      py::object last = index[py::int_(-1)];
      py::object orig_time = last;
      if (PyTuple_Check(last.ptr())) {
        py::list name_list = new_list(index.attr("names"));
        orig_time = contains(name_list, py::str("orig_time"))
                        ? py::object(last[name_list.attr("index")(py::str("orig_time"))])
                        : py::object(last[py::int_(-1)]);
      }
      // Minute bars carry their time as a date-time rather than a DateTimeInt.
      if (is_instance(orig_time, py::module_::import("datetime").attr("datetime")) ||
          is_instance(orig_time, a.g("np").attr("datetime64")))
        orig_time = a.g("convert_dt_to_int")(a.g("pd").attr("Timestamp")(orig_time));
      py::object last_day = a.g("convert_int_to_datetime")(orig_time).attr("date")();
      return py::make_tuple(first, last_day);
    }
    // Nothing is older than the first day of the range: the search ends there.
    py::object Timestamp = a.g("pd").attr("Timestamp");
    if (compare(Timestamp(start), Timestamp(first), Py_LE))
      raise(PyExc_RuntimeError,
            py::str("no {} bars of 000001.SH from 2005-01-04 to today").format(py::repr(frequency)));
    start = start - timedelta(py::arg("days") = 30);
    if (compare(Timestamp(start), Timestamp(first), Py_LT)) start = first;
  }
}

// Operations the source does not serve.
constexpr auto kTradingMinutesFor = signature(arg("self"), arg("instrument"), arg("trading_dt"));
constexpr auto kGetBar = signature(arg("self"), arg("instrument"), arg("dt"), arg("frequency"));
constexpr auto kCurrentSnapshot = signature(arg("self"), arg("instrument"), arg("frequency"), arg("dt"));
constexpr auto kSettlePrice = signature(arg("self"), arg("instrument"), arg("date"));

template <class A>
py::object unsupported(A) {
  raise(PyExc_NotImplementedError);
}

// ---- module functions ----------------------------------------------------------------------------------

constexpr auto kCode = signature(arg("market_code"));

py::object is_suspended_of(ArgsOf<kCode> a) {
  py::handle code = a["market_code"];
  return a.g("xrdatac").attr("is_suspended")(code)[code];
}

py::object get_tick_size(ArgsOf<kCode> a) {
  return a.g("xrdatac").attr("instruments")(a["market_code"]).attr("tick_size")();
}

py::object is_valid_order_book_ie(ArgsOf<kCode> a) {
  py::handle code = a["market_code"];
  if (!is_instance(code, a.g("string_types"))) return py::bool_(false);
  return py::bool_(truthy(code));
}

}  // namespace nimbra::remote_source

NIMBRA_MODULE(remote_source, m) {
  using namespace nimbra;
  namespace rs = nimbra::remote_source;
  py_dates::import_datetime_api();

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

  py::class_<rs::Shelf>(m, "_BarShelf", py::module_local());
  py::class_<rs::InstrumentIter>(m, "_InstrumentIterator", py::module_local())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &rs::InstrumentIter::next);

  py::object lru_cache = m.attr("lru_cache");
  bind_decorated(m, "_is_suspended", make_function<rs::kCode>(m, "_is_suspended", rs::is_suspended_of),
                 {lru_cache(128)});
  bind_decorated(m, "_get_tick_size", make_function<rs::kCode>(m, "_get_tick_size", rs::get_tick_size),
                 {lru_cache(256)});
  m.attr("_is_valid_order_book_ie") =
      make_function<rs::kCode>(m, "_is_valid_order_book_ie", rs::is_valid_order_book_ie);

  PyObject* no_info = PyErr_NewException(
      "valtrix.nimbra.mod.mod_quant_data.data_sources.remote_source._NoFutureInfo", PyExc_Exception, nullptr);
  if (no_info == nullptr) throw py::error_already_set();
  m.attr("_NoFutureInfo") = py::reinterpret_steal<py::object>(no_info);

  using rs::kInstrument;
  py::object cls = make_class(
      m, rs::kClass, py::make_tuple(m.attr("TradingDatesMixin"), m.attr("AbstractDataSource")),
      {
          method<rs::kSelf>("__init__", rs::init),
          method<rs::kSelf>("get_trading_calendars", rs::get_trading_calendars),
          method<rs::kGetInstruments>("get_instruments", rs::get_instruments),
          method<rs::kCodeDates>("is_st_stock", rs::is_st_stock),
          method<rs::kCodeDates>("is_suspended", rs::is_suspended),
          method<rs::kMinuteBarsOfDay>("_get_minute_bars_of_day", rs::get_minute_bars_of_day),
          method<rs::kPrepareFor>("_prepare_for", rs::prepare_for),
          method<kInstrument>("get_dividend", rs::get_dividend),
          method<rs::kYieldCurve>("get_yield_curve", rs::get_yield_curve),
          method<rs::kNTradingDaysBefore>("_n_trading_days_before", rs::n_trading_days_before),
          method<rs::kFetchDayBars>("_RemoteSource__get_day_bars", rs::fetch_day_bars),
          method<rs::kGetDayBars>("_get_day_bars", rs::get_day_bars),
          static_method<rs::kNdarrayFromDf>("_ndarray_from_df", rs::ndarray_from_df),
          method<rs::kHistoryDayBars>("_history_day_bars", rs::history_day_bars),
          method<rs::kHistoryBars>("history_bars", rs::history_bars),
          method<rs::kTradingMinutesFor>("get_trading_minutes_for",
                                         rs::unsupported<ArgsOf<rs::kTradingMinutesFor>>),
          method<rs::kGetBar>("get_bar", rs::unsupported<ArgsOf<rs::kGetBar>>),
          method<rs::kInstrumentDt>("get_last_price", rs::unsupported<ArgsOf<rs::kInstrumentDt>>),
          method<kInstrument>("get_commission_info", rs::get_commission_info),
          // Replaced below by the cached function.
          method<rs::kFutureInfo>("_get_future_info", rs::future_info_body),
          method<rs::kCurrentSnapshot>("current_snapshot", rs::unsupported<ArgsOf<rs::kCurrentSnapshot>>),
          method<rs::kSettlePrice>("get_settle_price", rs::unsupported<ArgsOf<rs::kSettlePrice>>),
          method<kInstrument>("get_split", rs::get_split),
          method<rs::kDataRange>("available_data_range", rs::available_data_range),
          method<rs::kShareTransformation>("get_share_transformation", rs::get_share_transformation,
                                           "获取获取转股信息\nxrdatac不支持此API时返回 None"),
          method<rs::kInstrumentDt>("get_futures_trading_parameters", rs::get_futures_trading_parameters),
      });

  // _get_future_info keeps its place in the class: the cached body, wrapped so that a missing answer
  // is None and is not cached.
  {
    py::object body = make_function<rs::kFutureInfo>(m, "_get_future_info", rs::future_info_body, nullptr,
                                                     "RemoteSource._get_future_info");
    py::object cached = lru_cache(128)(body);
    py::object outer =
        make_closure<rs::kFutureInfo>(m, "_get_future_info", py::make_tuple(cached, m.attr("_NoFutureInfo")),
                                      rs::future_info, nullptr, "RemoteSource._get_future_info");
    outer.attr("__wrapped__") = cached;
    outer.attr("cache_info") = cached.attr("cache_info");
    outer.attr("cache_clear") = cached.attr("cache_clear");
    cls.attr("_get_future_info") = outer;
  }

  // The module's own methods, for the fast paths' check that an instance still uses them.
  py::dict ns = cls.attr("__dict__");
  rs::own_storage().call_once_and_store_result([&] {
    rs::Own o;
    o.history_day_bars = ns[py::str("_history_day_bars")];
    o.get_day_bars = ns[py::str("_get_day_bars")];
    o.ndarray_from_df = cls.attr("_ndarray_from_df");
    o.prepare_for = ns[py::str("_prepare_for")];
    o.minute_day = ns[py::str("_get_minute_bars_of_day")];
    o.converter = m.attr("convert_dt_to_int");
    return o;
  });
}
