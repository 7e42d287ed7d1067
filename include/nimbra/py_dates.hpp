// "Today" and the default bounds of date ranges, read through the module's own `datetime` global
// at call time (so a patched clock takes effect), and service days turned into datetime.date, one or
// a column at a time.
//
// `G` is a function's Args or ArgsOf (anything with .g(name)).
#pragma once

#include "nimbra/dates.hpp"
#include "nimbra/module.hpp"
#include "nimbra/py_ops.hpp"

// The datetime C interface needs Python.h first; the including module calls import_datetime_api().
#include <datetime.h>

namespace nimbra::py_dates {

// Make the datetime C interface ready for this module. Its capsule is imported first, as a Python
// module's `from datetime import datetime_CAPI` does, so that an error of that import reaches the
// importer as raised (the capsule lookup alone would put an ImportError of its own in its place).
inline void import_datetime_api() {
  import_names("datetime", {"datetime_CAPI"});
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
}

// datetime.date.today()
template <class G>
py::object today(const G& g) {
  return g.g("datetime").attr("date").attr("today")();
}

// datetime.date.today().isoformat()
template <class G>
py::object today_iso(const G& g) {
  return today(g).attr("isoformat")();
}

// `value` itself, or today's ISO text when it is None (only None: an empty text stays).
template <class G>
py::object or_today_iso(const G& g, py::handle value) {
  if (value.is_none()) return today_iso(g);
  return borrow(value);
}

// datetime.date(today.year, 12, 31).strftime("%Y-%m-%d"): the open end of a range this year.
template <class G>
py::object year_end_text(const G& g) {
  py::object date_type = g.g("datetime").attr("date");
  py::object current = date_type.attr("today")();
  return date_type(current.attr("year"), 12, 31).attr("strftime")("%Y-%m-%d");
}

// datetime.strptime(str(date_int), "%Y%m%d").strftime(format): the digits of a YYYYMMDD value written
// in another form ("%Y-%m-%d", the DateStr), through the module's `datetime` global, which is the
// class (`from datetime import datetime`), read at call time.
template <class G>
py::object date_int_text(const G& g, py::handle date_int, const char* format = "%Y-%m-%d") {
  return g.g("datetime").attr("strptime")(str_of(date_int), "%Y%m%d").attr("strftime")(format);
}

// The day a service value plainly gives (an exact int, or an exact str of eight digits) when it is
// one the datetime module can hold; nullopt for anything else, which the caller hands to the
// module's own converter.
inline std::optional<dates::Ymd> plain_service_day(py::handle value) {
  PyObject* v = value.ptr();
  if (PyUnicode_CheckExact(v)) {
    // Eight digits are eight one-byte characters of a ready str (a str made by the old wide-character
    // calls may not be ready yet: the caller's converter reads it).
#if PY_VERSION_HEX < 0x030C0000
    if (!PyUnicode_IS_READY(v)) return std::nullopt;
#endif
    if (PyUnicode_GET_LENGTH(v) != 8 || PyUnicode_KIND(v) != PyUnicode_1BYTE_KIND) return std::nullopt;
    return dates::ymd_of_digits8(static_cast<const char*>(PyUnicode_DATA(v)));
  }
  if (auto exact = exact_long_long(value)) return dates::from_date_int(*exact);
  return std::nullopt;
}

// datetime.date(y, m, d); the module must have called import_datetime_api().
inline py::object make_date(dates::Ymd t) {
  return steal_or_throw(PyDate_FromDate(t.y, t.m, t.d));
}

// [int8_to_date(int(v)) for v in items], `items` read in place (columns::ObjectItems: size and
// items by position). `direct` says that the module's int8_to_date is still the one it imported,
// which makes datetime.date(i // 10000, i // 100 % 100, i % 100): plain service days are then made
// here.
template <class Items>
py::list dates_of(const Items& items, py::handle int8_to_date, bool direct) {
  const py::ssize_t n = items.size;
  py::list out(n);  // made before any item is read: making it may run the collector
  py::ssize_t i = 0;
  // Making a date runs no Python code, so the items are read in place.
  if (direct)
    for (; i < n; ++i) {
      auto t = plain_service_day(items[i]);
      if (!t) break;
      PyList_SET_ITEM(out.ptr(), i, make_date(*t).release().ptr());
    }
  if (i == n) return out;
  // The converter may run any code, which could change an array in place: the rest is read from a
  // list of our own.
  py::list rest(n - i);
  for (py::ssize_t j = i; j < n; ++j) PyList_SET_ITEM(rest.ptr(), j - i, Py_NewRef(items[j]));
  for (py::ssize_t j = i; j < n; ++j) {
    py::handle v = PyList_GET_ITEM(rest.ptr(), j - i);
    std::optional<dates::Ymd> t;
    py::object day = direct && (t = plain_service_day(v)) ? make_date(*t) : int8_to_date(to_int(v));
    PyList_SET_ITEM(out.ptr(), j, day.release().ptr());
  }
  return out;
}

}  // namespace nimbra::py_dates
