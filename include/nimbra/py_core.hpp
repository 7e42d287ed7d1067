// The smallest shared layer of Python glue: the pybind11 namespace alias, raising an exception built
// by calling its type, and reading a module global at call time. Every other Python helper header
// stands on this one.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <utility>

namespace nimbra {

namespace py = pybind11;

// Raise `type(*args)`: the exception carries exactly the given arguments.
template <class... A>
[[noreturn]] void raise(py::handle type, A&&... args) {
  py::object exc = type(std::forward<A>(args)...);
  PyErr_SetObject(type.ptr(), exc.ptr());
  throw py::error_already_set();
}

// The module global `name`, read at call time so that a replaced global takes effect; a builtin
// when the module has no such global, NameError when neither has it.
inline py::object global(py::handle globals, const char* name) {
  PyObject* v = PyDict_GetItemString(globals.ptr(), name);
  if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
  PyObject* builtins = PyEval_GetBuiltins();
  v = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
  if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
  raise(PyExc_NameError, py::str("name '{}' is not defined").format(name));
}

}  // namespace nimbra
