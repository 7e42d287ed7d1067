// Small pieces of the interpreter's own semantics that several modules need from C++: unpacking
// with its exact error texts, truth tests, int() and str(), and UTF-8 views of texts.
#pragma once

#include <array>
#include <string>

#include "nimbra/py_function.hpp"

namespace nimbra {

// `a, b, ... = value` with N targets, raising what the interpreter raises.
template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
  PyObject* v = value.ptr();
  std::array<py::object, N> out;
  if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
    if (size > Py_ssize_t(N))
      raise(PyExc_ValueError, py::str("too many values to unpack (expected {})").format(N));
    if (size < Py_ssize_t(N))
      raise(PyExc_ValueError, py::str("not enough values to unpack (expected {}, got {})").format(N, size));
    PyObject** items = PySequence_Fast_ITEMS(v);
    for (std::size_t i = 0; i < N; ++i) out[i] = py::reinterpret_borrow<py::object>(items[i]);
    return out;
  }
  PyObject* it = PyObject_GetIter(v);
  if (it == nullptr) {
    PyTypeObject* tp = Py_TYPE(v);
    if (PyErr_ExceptionMatches(PyExc_TypeError) && tp->tp_iter == nullptr && !PySequence_Check(v)) {
      PyErr_Clear();
      raise(PyExc_TypeError, py::str("cannot unpack non-iterable {} object").format(tp->tp_name));
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = py::reinterpret_steal<py::object>(PyIter_Next(it));
    if (!out[i]) {
      if (PyErr_Occurred()) throw py::error_already_set();
      raise(PyExc_ValueError, py::str("not enough values to unpack (expected {}, got {})").format(N, i));
    }
  }
  py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(it));
  if (extra) raise(PyExc_ValueError, py::str("too many values to unpack (expected {})").format(N));
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

// `if value:`
inline bool truthy(py::handle value) {
  const int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// int(value)
inline py::object to_int(py::handle value) {
  PyObject* r = PyNumber_Long(value.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// str(value)
inline py::str str_of(py::handle value) {
  PyObject* s = PyObject_Str(value.ptr());
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// UTF-8 of a str. Lone surrogates pass through unchanged, so that every str round-trips.
inline std::string utf8_of(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data != nullptr) return std::string(data, static_cast<std::size_t>(size));
  PyErr_Clear();
  py::object raw =
      py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  if (!raw) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
}

// The str of UTF-8 made by utf8_of.
inline py::str text_of(const std::string& utf8) {
  PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

}  // namespace nimbra
