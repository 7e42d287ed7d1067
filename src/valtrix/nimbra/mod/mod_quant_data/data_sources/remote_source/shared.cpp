// RemoteSource's shared pieces: plain computations, argument checks, time stamps read from any
// datetime64 form, and the converted copies kept beside the source's caches.

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "internal.hpp"

namespace nimbra::remote_source {

bool is_text(py::handle value, std::string_view text) {
  if (const auto view = ascii_view(value)) return *view == text;
  return equals_text(value, std::string(text).c_str());
}

// ---- plain computations ----------------------------------------------------------------------------

std::int64_t midnight_ns(std::int64_t ns) {
  if (ns == kNsMax || ns == kNsMin) return ns;  // saturated ends stay ends
  return floor_div(ns, kNsPerDay) * kNsPerDay;
}

bool midnight_of_datetime_int(std::int64_t v, std::int64_t& out) {
  if (v < 10000000000000LL || v > 99999999999999LL) return false;
  const std::int64_t date = v / 1000000, time = v % 1000000;
  const int y = int(date / 10000), m = int(date / 100 % 100), d = int(date % 100);
  const int hh = int(time / 10000), mm = int(time / 100 % 100), ss = int(time % 100);
  // Only years whose every moment epoch nanoseconds hold; the table library reads and reports the
  // others. This reads date-times, not days, so columns::compact_day_ns's whole-day bounds do not fit:
  // a time after 23:47:16 on 2262-04-11 lies outside the range, and the table library refuses it
  // where a day reader would take its midnight.
  if (y < 1678 || y > 2261 || m < 1 || m > 12 || d < 1 || d > dates::days_in_month(y, m)) return false;
  if (hh > 23 || mm > 59 || ss > 61) return false;
  out = dates::days_from_civil(dates::Ymd{y, m, d}) * kNsPerDay;
  return true;
}

// Nanoseconds per step of a datetime64 type text such as "<M8[us]" or "<M8[10s]"; 0 for a unit of
// no fixed length (years, months, generic) or a byte order other than the machine's.
std::int64_t ns_per_step(std::string_view s) {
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

void index_bars_in_place(py::handle df) {
  df.attr("reset_index")(py::arg("inplace") = true);
  df.attr("set_index")(frames::code_date_keys("orig_time"), py::arg("inplace") = true);
  df.attr("sort_index")(py::arg("inplace") = true);
}

Py_ssize_t count_of(py::handle value) {
  py::object i = steal_or_throw(PyNumber_Index(value.ptr()));
  const Py_ssize_t n = PyNumber_AsSsize_t(i.ptr(), nullptr);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

Py_ssize_t bar_count_of(py::handle value) {
  const Py_ssize_t n = count_of(value);
  if (n < 0) raise(PyExc_ValueError, py::str("bar_count must not be negative, got {}").format(n));
  return n;
}

void check_fields(py::handle fields) {
  if (fields.is_none() || PyUnicode_Check(fields.ptr())) return;
  if (PyList_Check(fields.ptr())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields.ptr()); ++i) {
      py::object name = borrow(PyList_GET_ITEM(fields.ptr(), i));
      if (!PyUnicode_Check(name.ptr()))
        raise(PyExc_TypeError, py::str("field names must be texts, got {!r}").format(name));
    }
    return;
  }
  raise(PyExc_TypeError, py::str("fields must be None, a field name or a list of field names, not {}")
                             .format(Py_TYPE(fields.ptr())->tp_name));
}

py::object field_list_of(py::handle fields) {
  if (PyUnicode_Check(fields.ptr())) return list_of(fields);
  return borrow(fields);
}

Py_ssize_t saturating_mul(Py_ssize_t x, Py_ssize_t y) {
  if (x != 0 && y > std::numeric_limits<Py_ssize_t>::max() / x) return std::numeric_limits<Py_ssize_t>::max();
  return x * y;
}

// ---- module globals and the module's own methods ------------------------------------------------------

const Own& own() {
  return kept<Own>();
}

const Names& names() {
  return kept<Names>([] { return Names(); });
}

Resolved resolve(py::handle self, py::handle name, py::handle f) {
  Resolved r{get(self, name)};
  PyObject* m = r.attr.ptr();
  if (PyMethod_Check(m))
    r.own = PyMethod_GET_FUNCTION(m) == f.ptr() && PyMethod_GET_SELF(m) == self.ptr();
  else
    r.own = m == f.ptr();
  return r;
}

bool converter_is_own(py::handle globals) {
  return global(globals, "convert_dt_to_int").is(own().converter);
}

// ---- normalising time stamps ---------------------------------------------------------------------------

std::optional<Stamps> stamps_of(py::handle globals, py::handle values) {
  py::object dtype = get_optional(values, names().dtype);
  if (!dtype) return std::nullopt;
  if (!py::isinstance<py::dtype>(dtype)) return std::nullopt;  // a time zone's type is no numpy type
  py::dtype d = py::reinterpret_borrow<py::dtype>(dtype);
  if (d.kind() != 'M') return std::nullopt;
  const std::int64_t step = ns_per_step(utf8_of(d.attr("str")));
  if (step == 0) return std::nullopt;
  py::object raw = global(globals, "np").attr("asarray")(values);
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

// ---- converted copies of cached tables --------------------------------------------------------------

void gather(const Column& col, const std::vector<Py_ssize_t>& rows, char* dst, Py_ssize_t itemsize,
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
bool same_values(py::handle a, py::handle b) {
  if (a.is(b)) return true;
  if (!py::isinstance<py::array>(a) || !py::isinstance<py::array>(b)) return false;
  const auto x = py::reinterpret_borrow<py::array>(a), y = py::reinterpret_borrow<py::array>(b);
  if (x.data() != y.data() || x.ndim() != y.ndim()) return false;
  for (py::ssize_t i = 0; i < x.ndim(); ++i)
    if (x.shape(i) != y.shape(i) || x.strides(i) != y.strides(i)) return false;
  return x.dtype().is(y.dtype()) || compare(x.dtype(), y.dtype(), Py_EQ);
}

// Each column's values of `df`, in column order, through its public column iteration.
template <class F>
void each_column_values(py::handle df, F&& each) {
  const Names& nm = names();
  for_each_item(get(df, nm.items)(), [&](py::handle pair) { each(get(unpack<2>(pair)[1], nm.values)); });
}

// df.<name> of a marked table. Where its type keeps the interpreter's own __getattribute__, that
// lookup is asked directly: the table's __getattr__ hook only serves names it does not find, and the
// properties read here are found on the type.
py::object table_attr(const TableMark& t, py::handle df, py::handle name) {
  PyObject* key = name.ptr();
  const bool generic = t.generic_lookup && reinterpret_cast<PyObject*>(Py_TYPE(df.ptr())) == t.type.ptr();
  return steal_or_throw(generic ? PyObject_GenericGetAttr(df.ptr(), key) : PyObject_GetAttr(df.ptr(), key));
}

TableMark mark_of(py::handle globals, py::handle df) {
  TableMark t;
  if (!is_instance(df, global(globals, "pd").attr("DataFrame"))) return t;
  t.table = true;
  t.type = py::reinterpret_borrow<py::object>(py::type::handle_of(df));
  const py::handle object_type = builtin_type(PyBaseObject_Type);
  t.generic_lookup = t.type.attr("__getattribute__").is(object_type.attr("__getattribute__"));
  t.index = df.attr("index");
  t.columns = df.attr("columns");
  // The first read is held while the second is made: a fresh copy each time cannot come back at the
  // same address.
  py::object first = df.attr("values");
  py::object second = df.attr("values");
  if (py::isinstance<py::array>(first) && same_values(first, second)) {
    t.whole = std::move(first);
    return t;
  }
  each_column_values(df, [&](py::object v) { t.values.push_back(std::move(v)); });
  return t;
}

// Whether `df` still holds what its mark saw.
bool mark_holds(const TableMark& t, py::handle df) {
  if (!t.table) return true;
  const Names& nm = names();
  if (!table_attr(t, df, nm.index).is(t.index) || !table_attr(t, df, nm.columns).is(t.columns)) return false;
  if (t.whole) return same_values(table_attr(t, df, nm.values), t.whole);
  std::size_t i = 0;
  bool same = true;
  each_column_values(df, [&](py::object v) {
    same = same && i < t.values.size() && same_values(v, t.values[i]);
    ++i;
  });
  return same && i == t.values.size();
}

bool is_current(const DailyCopy& copy, py::handle df) {
  return copy.table.is(df) && mark_holds(copy.mark, df);
}

std::string shelf_key(py::handle part) {
  return PyUnicode_CheckExact(part.ptr()) ? utf8_of(part) : utf8_of(py::repr(part));
}

std::string shelf_key(py::handle a, py::handle b) {
  std::string key = shelf_key(a);
  key += '\x1f';
  key += shelf_key(b);
  return key;
}

HeldShelf shelf_of(py::handle self) {
  py::object owner = get(self, names().converted_bars);
  Shelf* shelf = state_of<Shelf>(owner);
  if (shelf == nullptr) raise(PyExc_TypeError, py::str("_converted_bars holds no bar shelf"));
  return HeldShelf{std::move(owner), *shelf};
}

std::shared_ptr<SuspensionCopy> suspension_copy(py::handle globals, Shelf& shelf, py::handle code,
                                                py::handle series) {
  const std::string key = shelf_key(code);
  auto found = shelf.suspension.find(key);
  if (found != shelf.suspension.end() && found->second->series.is(series)) return found->second;
  auto copy = std::make_shared<SuspensionCopy>();
  copy->series = py::reinterpret_borrow<py::object>(series);
  copy->index = series.attr("index");
  std::optional<Stamps> st = stamps_of(globals, copy->index);
  if (!st) {
    // Object entries (dates, texts) are read by the table library; a time zone cannot be compared
    // with the engine's naive date-times.
    st = stamps_of(globals, global(globals, "pd").attr("DatetimeIndex")(copy->index));
    if (!st) raise(PyExc_TypeError, py::str("Cannot compare tz-naive and tz-aware datetime-like objects"));
  }
  // value == False, as the selection reads it.
  py::object eq = steal_or_throw(PyObject_RichCompare(series.ptr(), Py_False, Py_EQ));
  py::array_t<bool> flags = py::reinterpret_borrow<py::array>(
      global(globals, "np")
          .attr("ascontiguousarray")(global(globals, "np").attr("asarray")(eq, py::arg("dtype") = "bool")));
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
  release_held(shelf.suspension[key], copy);
  return copy;
}

py::object active_stamp(SuspensionCopy& s, std::size_t i) {
  if (!s.stamps[i]) s.stamps[i] = s.index[py::int_(s.active_pos[i])];
  return s.stamps[i];
}

}  // namespace nimbra::remote_source
