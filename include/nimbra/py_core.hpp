// The smallest shared layer of Python glue: the pybind11 namespace alias, raising an exception built
// by calling its type, and reading a module global at call time. Every other Python helper header
// stands on this one.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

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
namespace detail {

// The interned str of a global's name, made once per name: module globals are looked up on every
// call, and making and hashing the str each time would cost more than the lookup. A name is found by
// its address first (names are string literals) and its text confirmed, so a name in a reused
// buffer is never mistaken for another. The strings live as long as the process.
inline PyObject* interned(const char* name) {
  struct Entry {
    const char* address;
    std::string text;
    PyObject* str;
  };
  static std::vector<Entry> cache;  // touched only with the GIL held
  for (const Entry& e : cache)
    if (e.address == name && e.text == name) return e.str;
  for (const Entry& e : cache)
    if (e.text == name) return e.str;
  PyObject* str = PyUnicode_InternFromString(name);
  if (str == nullptr) throw py::error_already_set();
  cache.push_back(Entry{name, name, str});
  return str;
}

}  // namespace detail

// Stop a thread the interpreter is ending at exit (caught in its forced unwinding) for good: it holds
// nothing and asks for nothing until the process is gone.
[[noreturn]] inline void park_ended_thread() {
  for (;;) pause();
}

// Inside a catch block: sets the Python error for the C++ exception being handled, for a caller that
// then returns the interpreter's error value. The forced unwinding that ends a thread the interpreter
// is shutting down is let through. (It is not caught by name: its object is null, and binding a
// reference to it is undefined.)
inline void set_python_error() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    throw;
  }
}

inline py::object global(py::handle globals, const char* name) {
  PyObject* key = detail::interned(name);
  PyObject* v = PyDict_GetItemWithError(globals.ptr(), key);
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
  PyObject* builtins = PyEval_GetBuiltins();
  v = builtins ? PyDict_GetItemWithError(builtins, key) : nullptr;
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
  raise(PyExc_NameError, py::str("name '{}' is not defined").format(name));
}

}  // namespace nimbra
