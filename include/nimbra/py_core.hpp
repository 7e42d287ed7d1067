// The smallest shared layer of Python glue: the pybind11 namespace alias, raising an exception built
// by calling its type, and reading a module global at call time. Every other Python helper header
// stands on this one.
#pragma once

#include <Python.h>
#include <dlfcn.h>
#include <pybind11/pybind11.h>
#include <unistd.h>
#include <unwind.h>

#include <exception>
#include <new>
#include <string>
#include <unordered_map>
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

namespace detail {

// The interned str of a text, made once per text and kept for the process: module globals, call
// keywords and attribute names are looked up on every call, and making and hashing the str each time
// would cost more than the lookup. Touched only with the GIL held.
inline PyObject* interned_text(const std::string& text) {
  static std::unordered_map<std::string, PyObject*> by_text;
  auto found = by_text.find(text);
  if (found != by_text.end()) return found->second;
  PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (str == nullptr) throw py::error_already_set();
  PyUnicode_InternInPlace(&str);
  by_text.emplace(text, str);
  return str;
}

// The same for a name given as a C string, found by its address first (names are string literals)
// and its text confirmed, so a name in a reused buffer is never mistaken for another.
inline PyObject* interned(const char* name) {
  struct Seen {
    std::string text;
    PyObject* str;
  };
  static std::unordered_map<const char*, Seen> by_address;
  auto at = by_address.find(name);
  if (at != by_address.end() && at->second.text == name) return at->second.str;
  std::string text(name);
  PyObject* str = interned_text(text);
  by_address.insert_or_assign(name, Seen{std::move(text), str});
  return str;
}

}  // namespace detail

// An interned str of `text` (a new reference to the one detail::interned keeps). A text that is not
// a literal (a parameter name held in a std::string) is interned by its text only.
inline py::object intern(const char* text) {
  return py::reinterpret_borrow<py::object>(detail::interned(text));
}
inline py::object intern(const std::string& text) {
  return py::reinterpret_borrow<py::object>(detail::interned_text(text));
}

// Stop a thread the interpreter is ending at exit (caught in its forced unwinding) for good: it holds
// nothing and asks for nothing until the process is gone.
[[noreturn]] inline void park_ended_thread() {
  for (;;) pause();
}

}  // namespace nimbra

// Threads at interpreter exit. A daemon thread that asks for the GIL while the interpreter finalises
// is ended by a forced unwinding (pthread_exit) started inside the interpreter: every call into
// Python may ask for the GIL (a blocking call re-acquiring it, the evaluation loop handing it over),
// and so may our own re-acquire after a release. Unwinding on into our frames would run their
// destructors (pybind11 objects, temporaries of a call) without the GIL while the main thread tears
// the interpreter down. The unwinder enters each C++ frame through its personality routine, so the
// package's frames get this one: a forced unwinding that arrives in a frame of ours on a thread
// without the GIL parks the thread there, before any cleanup of that frame or of its callers runs.
// Everything else (exceptions, a forced unwinding with the GIL held) goes to the C++ runtime's own
// routine unchanged. The definition is hidden, so it binds this module's frames only.
namespace nimbra::detail {

using Personality = _Unwind_Reason_Code (*)(int, _Unwind_Action, _Unwind_Exception_Class, _Unwind_Exception*,
                                            _Unwind_Context*);

inline Personality runtime_personality() noexcept {
  static const Personality next = reinterpret_cast<Personality>(dlsym(RTLD_NEXT, "__gxx_personality_v0"));
  return next;
}

}  // namespace nimbra::detail

extern "C" [[gnu::visibility("hidden"), gnu::used]] inline _Unwind_Reason_Code __gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class cls, _Unwind_Exception* exc,
    _Unwind_Context* context) {
  if ((actions & _UA_FORCE_UNWIND) != 0 && PyGILState_Check() == 0) nimbra::park_ended_thread();
  nimbra::detail::Personality next = nimbra::detail::runtime_personality();
  if (next == nullptr) return _URC_FATAL_PHASE1_ERROR;
  return next(version, actions, cls, exc, context);
}

namespace nimbra {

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

// The module global `name` of `globals`, read at call time so that a replaced global takes effect; a
// builtin when the module has no such global, NameError when neither has it. `name` is a str.
inline py::object global(py::handle globals, py::handle name) {
  PyObject* v = PyDict_GetItemWithError(globals.ptr(), name.ptr());
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
  PyObject* builtins = PyEval_GetBuiltins();
  v = builtins ? PyDict_GetItemWithError(builtins, name.ptr()) : nullptr;
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
  raise(PyExc_NameError, py::str("name '{}' is not defined").format(name));
}

inline py::object global(py::handle globals, const char* name) {
  return global(globals, py::handle(detail::interned(name)));
}

}  // namespace nimbra
