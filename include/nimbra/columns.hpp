// Reading pandas columns from C++ without a per-item Python call where the column has a plain form:
// the dtype as text, the items of an object column, ASCII texts, and compact service days
// ("20240105") as epoch nanoseconds (datetime64[ns]).
//
//   auto items = columns::object_items(df["date_ex"], n);   // nullopt: not a plain object column
//   std::int64_t ns;
//   if (columns::day_ns(items->items[i], ns)) ...          // None -> NaT, "20240105" -> its midnight
//   columns::to_datetime(pd, df["date_ex"])                 // pd.to_datetime(column), read here when plain
//
// Anything that is not plain is left to pandas, so results and errors stay pandas' own.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "nimbra/dates.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::columns {

constexpr std::int64_t kDayNs = 86'400'000'000'000;
constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

// Epoch nanoseconds of the midnight of a compact day text, when it is a valid day of a whole year
// that pandas' nanosecond timestamps hold (1678..2261).
inline std::optional<std::int64_t> compact_day_ns(std::string_view text) {
  auto date_int = dates::parse_yyyymmdd(text);
  if (!date_int) return std::nullopt;
  auto t = dates::from_date_int(*date_int);
  if (!t || t->y < 1678 || t->y > 2261) return std::nullopt;
  return dates::days_from_civil(*t) * kDayNs;
}

// str(column.dtype)
inline std::string dtype_text(py::handle column) {
  return py::str(column.attr("dtype")).cast<std::string>();
}

// The items of an object column of `n` rows as one contiguous array (held alive by `hold`).
struct ObjectItems {
  py::array hold;
  PyObject* const* items = nullptr;
};

inline std::optional<ObjectItems> object_items(py::handle column, std::size_t n) {
  if (dtype_text(column) != "object") return std::nullopt;
  py::array values = column.attr("to_numpy")();
  if (values.ndim() != 1 || static_cast<std::size_t>(values.size()) != n ||
      (n > 1 && values.strides(0) != py::ssize_t(sizeof(PyObject*))))
    return std::nullopt;
  ObjectItems out;
  out.items = static_cast<PyObject* const*>(values.data());
  out.hold = std::move(values);
  return out;
}

// A day item as pandas reads it without a format: None is NaT, a compact day text its midnight;
// false for anything else.
inline bool day_ns(PyObject* v, std::int64_t& out) {
  if (v == Py_None) {
    out = kNaT;
    return true;
  }
  auto text = ascii_view(v);
  if (!text) return false;
  auto ns = compact_day_ns(*text);
  if (!ns) return false;
  out = *ns;
  return true;
}

// pd.to_datetime(column): an object column of compact day texts and None is read here, anything
// else by pandas.
inline py::object to_datetime(py::handle pd, py::handle column) {
  const auto n = static_cast<std::size_t>(py::len(column));
  if (auto items = object_items(column, n)) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(n));
    std::int64_t* ns = out.mutable_data();
    bool plain = true;
    for (std::size_t i = 0; i < n && plain; ++i) plain = day_ns(items->items[i], ns[i]);
    if (plain)
      return pd.attr("Series")(out.attr("view")("M8[ns]"), py::arg("index") = column.attr("index"),
                               py::arg("name") = column.attr("name"));
  }
  return pd.attr("to_datetime")(column);
}

}  // namespace nimbra::columns
