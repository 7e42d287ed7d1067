// Reading pandas columns from C++ without a per-item Python call where the column has a plain form:
// the dtype as text, the items of an object column, ASCII texts, and compact service days
// ("20240105") as epoch nanoseconds (datetime64[ns]).
//
//   auto items = columns::object_items(df["date_ex"], n);   // nullopt: not a plain object column
//   std::int64_t ns;
//   if (columns::day_ns((*items)[i], ns)) ...             // None -> NaT, "20240105" -> its midnight
//   columns::to_datetime(pd, df["date_ex"])                 // pd.to_datetime(column), read here when plain
//
// Anything that is not plain is left to pandas, so results and errors stay pandas' own.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "nimbra/dates.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::columns {

constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

// Epoch nanoseconds of the midnight of a compact day text ("20240105"), when it names a day whose
// midnight datetime64[ns] holds: 1677-09-22 to 2262-04-11, the first and last whole days. pandas reads
// every such text to this same value, and refuses the days outside.
inline std::optional<std::int64_t> compact_day_ns(std::string_view text) {
  constexpr long long kFirst = dates::days_from_civil(dates::Ymd{1677, 9, 22});
  constexpr long long kLast = dates::days_from_civil(dates::Ymd{2262, 4, 11});
  if (text.size() != 8) return std::nullopt;
  auto t = dates::ymd_of_digits8(text.data());
  if (!t) return std::nullopt;
  const long long day = dates::days_from_civil(*t);
  if (day < kFirst || day > kLast) return std::nullopt;
  return day * dates::kNsPerDay;
}

// str(column.dtype)
inline std::string dtype_text(py::handle column) {
  return py::str(column.attr("dtype")).cast<std::string>();
}

// The items of an object array read in place, at any stride (a column of a two-dimensional array, a
// reversed or stepped view); `hold` keeps them alive. Code that reads them must not run Python code
// between reads unless it holds its own reference: that code could change the array.
struct ObjectItems {
  py::object hold;
  const char* base = nullptr;
  py::ssize_t stride = 0, size = 0;

  PyObject* operator[](py::ssize_t i) const {
    PyObject* item;
    std::memcpy(&item, base + i * stride, sizeof item);
    return item;
  }
};

// The items of a one-dimensional object array; nullopt for anything else.
inline std::optional<ObjectItems> array_items(py::handle values) {
  if (!py::isinstance<py::array>(values)) return std::nullopt;
  auto array = py::reinterpret_borrow<py::array>(values);
  if (array.ndim() != 1 || array.dtype().kind() != 'O') return std::nullopt;
  const char* base = static_cast<const char*>(array.data());
  const py::ssize_t stride = array.strides(0), size = array.shape(0);
  return ObjectItems{std::move(array), base, stride, size};
}

// The items of a list (which the caller does not hand to other code while reading them).
inline ObjectItems list_items(py::list items) {
  const char* base = reinterpret_cast<const char*>(PySequence_Fast_ITEMS(items.ptr()));
  const py::ssize_t size = PyList_GET_SIZE(items.ptr());
  return ObjectItems{std::move(items), base, py::ssize_t(sizeof(PyObject*)), size};
}

// The items of an object column (a Series) of `n` rows.
inline std::optional<ObjectItems> object_items(py::handle column, std::size_t n) {
  if (dtype_text(column) != "object") return std::nullopt;
  auto items = array_items(column.attr("to_numpy")());
  if (!items || items->size != py::ssize_t(n)) return std::nullopt;
  return items;
}

// The column `name` of a plain table (a DataFrame whose labels are texts, `name` among them once,
// and whose values are objects), read through its values array without building the label index
// that a column lookup on a fresh table builds first. Nullopt for any other table, which the caller
// reads through pandas. `name` is a literal.
inline std::optional<ObjectItems> frame_items(py::handle data, const char* name) {
  PyObject* pandas = PyImport_GetModule(kept_name("pandas").ptr());
  if (pandas == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (pandas == nullptr) return std::nullopt;  // no pandas loaded: no DataFrame either
  py::object pd = py::reinterpret_steal<py::object>(pandas);
  if (!py::type::handle_of(data).is(pd.attr("DataFrame"))) return std::nullopt;
  py::object columns = data.attr("columns");
  if (!py::type::handle_of(columns).is(pd.attr("Index"))) return std::nullopt;
  py::object labels = columns.attr("tolist")();
  if (!PyList_CheckExact(labels.ptr())) return std::nullopt;
  const py::ssize_t width = PyList_GET_SIZE(labels.ptr());
  PyObject* wanted = kept_name(name).ptr();
  py::ssize_t at = -1;
  for (py::ssize_t k = 0; k < width; ++k) {
    PyObject* label = PyList_GET_ITEM(labels.ptr(), k);
    if (!PyUnicode_CheckExact(label)) return std::nullopt;
    if (label != wanted && PyUnicode_Compare(label, wanted) != 0) continue;
    if (at >= 0) return std::nullopt;  // twice: pandas gives a table
    at = k;
  }
  if (at < 0) return std::nullopt;
  py::object values = data.attr("values");
  if (!py::isinstance<py::array>(values)) return std::nullopt;
  auto array = py::reinterpret_borrow<py::array>(values);
  if (array.ndim() != 2 || array.dtype().kind() != 'O' || array.shape(1) != width) return std::nullopt;
  const char* base = static_cast<const char*>(array.data()) + at * array.strides(1);
  const py::ssize_t stride = array.strides(0), size = array.shape(0);
  return ObjectItems{std::move(array), base, stride, size};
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
    for (std::size_t i = 0; i < n && plain; ++i) plain = day_ns((*items)[py::ssize_t(i)], ns[i]);
    if (plain)
      return pd.attr("Series")(out.attr("view")("M8[ns]"), py::arg("index") = column.attr("index"),
                               py::arg("name") = column.attr("name"));
  }
  return pd.attr("to_datetime")(column);
}

}  // namespace nimbra::columns
