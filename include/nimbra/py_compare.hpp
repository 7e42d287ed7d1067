// Comparisons as the interpreter's operators do them: the rich comparison, then the truth of its result
// (unlike PyObject_RichCompareBool, no shortcut for an object compared with itself).
#pragma once

#include "nimbra/py_ops.hpp"

namespace nimbra {

namespace py_compare_detail {

inline bool rich(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (r == nullptr) throw py::error_already_set();
  return truthy(py::reinterpret_steal<py::object>(r));
}

}  // namespace py_compare_detail

// `a == b`
inline bool equal(py::handle a, py::handle b) {
  return py_compare_detail::rich(a, b, Py_EQ);
}

// `a != b`
inline bool not_equal(py::handle a, py::handle b) {
  return py_compare_detail::rich(a, b, Py_NE);
}

// `a > b`
inline bool greater(py::handle a, py::handle b) {
  return py_compare_detail::rich(a, b, Py_GT);
}

}  // namespace nimbra
