// Small pieces of the interpreter's own semantics that several modules need from C++: unpacking
// with its exact error texts, truth tests, item access, isinstance and issubclass, `in`, rich comparison,
// int() and str(), list building, UTF-8 and ASCII views of texts, and tuples, lists and dicts of texts for
// module tables.
//
// Each helper does what the one-line Python in its comment does, raising what the interpreter
// raises. Write these once here; a module never spells out PyObject_IsInstance and friends itself.
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "nimbra/py_core.hpp"

namespace nimbra {

// next(iterator): the next item, or a null object once the iterator is exhausted; its error is thrown.
inline py::object next_item(py::handle iterator) {
  PyObject* item = PyIter_Next(iterator.ptr());
  if (item == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(item);
}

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
    out[i] = next_item(iter);
    if (!out[i])
      raise(PyExc_ValueError, py::str("not enough values to unpack (expected {}, got {})").format(N, i));
  }
  if (next_item(iter)) raise(PyExc_ValueError, py::str("too many values to unpack (expected {})").format(N));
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
  return steal_or_throw(PyNumber_Long(value.ptr()));
}

// str(value)
inline py::str str_of(py::handle value) {
  return steal_or_throw<py::str>(PyObject_Str(value.ptr()));
}

// The UTF-8 of a str, read in place (the str keeps it while it lives), or nullopt for a str that has
// none: a lone surrogate, whose UnicodeEncodeError is cleared. Any other error (a MemoryError) is
// thrown. The one read of a str's UTF-8.
inline std::optional<std::string_view> utf8_view(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data != nullptr) return std::string_view(data, static_cast<std::size_t>(size));
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  return std::nullopt;
}

// UTF-8 of a str. Lone surrogates pass through unchanged, so that every str round-trips.
inline std::string utf8_of(py::handle text) {
  if (const auto view = utf8_view(text)) return std::string(*view);
  py::object raw = steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  return std::string(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
}

// The text of an exact, all-ASCII str, read in place; nullopt for any other object.
inline std::optional<std::string_view> ascii_view(py::handle value) {
  PyObject* v = value.ptr();
  if (!PyUnicode_CheckExact(v) || !PyUnicode_IS_ASCII(v)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(v)),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(v)));
}

// The str of UTF-8 made by utf8_of.
inline py::str text_of(const std::string& utf8) {
  return steal_or_throw<py::str>(
      PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass"));
}

// A new reference to a borrowed handle.
inline py::object borrow(py::handle h) {
  return py::reinterpret_borrow<py::object>(h);
}

// container[key]
inline py::object get_item(py::handle container, py::handle key) {
  return steal_or_throw(PyObject_GetItem(container.ptr(), key.ptr()));
}

// isinstance(value, type); `type` may be a tuple of types.
inline bool is_instance(py::handle value, py::handle type) {
  const int r = PyObject_IsInstance(value.ptr(), type.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// issubclass(cls, base); `base` may be a tuple of classes.
inline bool is_subclass(py::handle cls, py::handle base) {
  const int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// item in container (a plain dict is asked directly)
inline bool contains(py::handle container, py::handle item) {
  const int r = PyDict_CheckExact(container.ptr()) ? PyDict_Contains(container.ptr(), item.ptr())
                                                   : PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// `bool(a <op> b)` with op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE, as an `if` reads it.
inline bool compare(py::handle a, py::handle b, int op) {
  return truthy(steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

// value == "text"
inline bool equals_text(py::handle value, const char* text) {
  return compare(value, py::str(text), Py_EQ);
}

// The value of an int that fits a C long long; nullopt for any other value or a bigger int.
inline std::optional<long long> exact_long_long(py::handle value) {
  if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) return std::nullopt;
  return v;
}

// The value of an int (any int, subclasses included) when it fits a C long long; nullopt when it
// does not. A value that is no int raises TypeError.
inline std::optional<long long> long_long_of(py::handle int_value) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(int_value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) return std::nullopt;
  return v;
}

// `[a, b, ...]`: a new list of the given values.
template <class... A>
py::list list_of(A&&... items) {
  py::list out;
  (out.append(std::forward<A>(items)), ...);
  return out;
}

// list(value): always a new list (py::list would hand back a list argument itself).
inline py::list new_list(py::handle value) {
  return steal_or_throw<py::list>(PySequence_List(value.ptr()));
}

// `for item in iterable: each(item)`. `each` may run any Python code, and that code may change the
// list being walked: a plain list is read as its own iterator reads it, by position against its
// length at that step, with the list and the current item held by references of our own. Anything
// else (a list subclass too, which may define its own __iter__) goes through iter() and next().
template <class F>
void for_each_item(py::handle iterable, F&& each) {
  py::object held = borrow(iterable);
  PyObject* v = held.ptr();
  if (PyList_CheckExact(v)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
      py::object item = borrow(PyList_GET_ITEM(v, i));
      each(py::handle(item));
    }
    return;
  }
  py::object iter = steal_or_throw(PyObject_GetIter(v));
  while (py::object item = next_item(iter)) each(py::handle(item));
}

// `value if isinstance(value, (list, tuple)) else [value]`: codes given as one or many.
inline py::object as_list_or_tuple(py::handle value) {
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return borrow(value);
  return list_of(value);
}

// The builtin `list` type itself (for `apply(list)` and the like).
inline py::object builtin_list() {
  return borrow(builtin_type(PyList_Type));
}

// name.startswith("_"), for names of class bodies and objects' attributes.
inline bool is_private_name(py::handle name) {
  if (PyUnicode_Check(name.ptr()))
    return PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
  return truthy(name.attr("startswith")("_"));
}

// Module tables of texts: ("a", "b"), ["a", "b"] and {"k": "v", ...} in the order given.
inline py::tuple text_tuple(std::initializer_list<const char*> items) {
  py::tuple out(items.size());
  std::size_t i = 0;
  for (const char* item : items) out[i++] = py::str(item);
  return out;
}

inline py::list text_list(std::span<const char* const> items) {
  py::list out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = py::str(items[i]);
  return out;
}

inline py::list text_list(std::initializer_list<const char*> items) {
  return text_list(std::span<const char* const>(items.begin(), items.size()));
}

inline py::dict text_dict(std::initializer_list<std::pair<const char*, const char*>> items) {
  py::dict out;
  for (const auto& [key, value] : items) out[py::str(key)] = py::str(value);
  return out;
}

}  // namespace nimbra
