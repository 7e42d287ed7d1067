// Fast paths for modules that call back into Python on every event: interned names, attribute
// access by name object, module globals by name object and vectorcalls with keyword names.
#pragma once

#include <initializer_list>

#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra {

// An interned str; kept by callers in storage that is never destroyed (gil_safe_call_once_and_store).
inline py::object intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// A tuple of interned names, the keyword names of a vectorcall.
inline py::object kwnames(std::initializer_list<const char*> names) {
  py::tuple t(names.size());
  std::size_t i = 0;
  for (const char* n : names) t[i++] = intern(n);
  return t;
}

inline py::object steal_or_throw(PyObject* p) {
  if (p == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

// obj.name
inline py::object get(py::handle obj, const py::object& name) {
  return steal_or_throw(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// obj.name = value
inline void put(py::handle obj, const py::object& name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// obj.name, or a null object when that raises AttributeError (what hasattr tests); other errors pass.
inline py::object get_optional(py::handle obj, const py::object& name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (v != nullptr) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

// The module global `name` of `globals` (then the builtins), looked up now.
inline py::object global_of(py::handle globals, const py::object& name) {
  PyObject* v = PyDict_GetItemWithError(globals.ptr(), name.ptr());
  if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
  if (PyErr_Occurred()) throw py::error_already_set();
  PyObject* builtins = PyEval_GetBuiltins();
  v = builtins ? PyDict_GetItemWithError(builtins, name.ptr()) : nullptr;
  if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
  if (PyErr_Occurred()) throw py::error_already_set();
  raise(PyExc_NameError, py::str("name '{}' is not defined").format(name));
}

// f(*positional, **dict(zip(kw, values))) where `kw` is a tuple made by kwnames.
inline py::object call(py::handle f, std::initializer_list<py::handle> args, py::handle kw = py::handle()) {
  PyObject* argv[16];
  const std::size_t n = args.size();
  if (n > 16) throw std::logic_error("too many call arguments");
  std::size_t i = 0;
  for (py::handle h : args) argv[i++] = h.ptr();
  const std::size_t nkw = kw ? static_cast<std::size_t>(PyTuple_GET_SIZE(kw.ptr())) : 0;
  return steal_or_throw(PyObject_Vectorcall(f.ptr(), argv, n - nkw, kw ? kw.ptr() : nullptr));
}

// obj.name(*args), without making a bound method.
inline py::object call_method(py::handle obj, const py::object& name, std::initializer_list<py::handle> args,
                              py::handle kw = py::handle()) {
  PyObject* argv[17];
  const std::size_t n = args.size();
  if (n > 16) throw std::logic_error("too many call arguments");
  argv[0] = obj.ptr();
  std::size_t i = 1;
  for (py::handle h : args) argv[i++] = h.ptr();
  const std::size_t nkw = kw ? static_cast<std::size_t>(PyTuple_GET_SIZE(kw.ptr())) : 0;
  return steal_or_throw(
      PyObject_VectorcallMethod(name.ptr(), argv, (n + 1 - nkw), kw ? kw.ptr() : nullptr));
}

}  // namespace nimbra
