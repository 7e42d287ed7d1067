// Module set-up and the interpreter services a module body needs, apart from the function type: the
// module entry (`NIMBRA_MODULE`), `from x import names` with the import statement's error,
// `import x as y`, console output through builtins.print, warnings from C++, and a recursion guard
// for walks over caller data.
#pragma once

#include <Python.h>
#include <pthread.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "nimbra/py_core.hpp"

namespace nimbra {

namespace detail {

// The import of a module: make the module object and run its body. An error in the body reaches the
// importer as it was raised (a KeyboardInterrupt stays one, a missing dependency stays
// ModuleNotFoundError), as a Python module's import passes it on.
inline PyObject* module_entry(const char* name, PyModuleDef* def, void (*body)(py::module_&)) {
  try {
    py::detail::get_internals();
    py::module_ m = py::module_::create_extension_module(name, nullptr, def);
    body(m);
    return m.release().ptr();
  } catch (...) {
    set_python_error();
  }
  return nullptr;
}

}  // namespace detail

// The entry of every extension module of the package, in place of PYBIND11_MODULE (whose entry
// turns any error of the body into ImportError):
//
//   NIMBRA_MODULE(calendar, m) { import_from(m, "valtrix", {"zlink"}); ... }
#define NIMBRA_MODULE(name, variable)                                               \
  static void nimbra_module_body_##name(::pybind11::module_&);                      \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                            \
    PYBIND11_CHECK_PYTHON_VERSION                                                   \
    static PyModuleDef def{};                                                       \
    return ::nimbra::detail::module_entry(#name, &def, &nimbra_module_body_##name); \
  }                                                                                 \
  static void nimbra_module_body_##name(::pybind11::module_& variable)

// `import <name>` bound in the module as `as` (the last dotted part of `name` when null).
inline py::module_ import_as(py::module_& m, const char* name, const char* as = nullptr) {
  py::module_ mod = py::module_::import(name);
  if (as == nullptr) {
    std::string full(name);
    auto cut = full.rfind('.');
    m.attr(py::str(cut == std::string::npos ? full : full.substr(cut + 1))) = mod;
  } else {
    m.attr(as) = mod;
  }
  return mod;
}

// `from <target> import names...`, with `target` absolute or relative to the module's package
// ("..utils"); a missing name raises ImportError as the import statement does. An interrupt or exit
// raised while a submodule is imported is not a missing name: it passes unchanged.
inline py::module_ import_from(py::module_& m, const std::string& target,
                               std::initializer_list<const char*> names) {
  std::string absolute = target;
  if (!target.empty() && target[0] == '.') {
    std::string pkg = py::str(m.attr("__name__")).cast<std::string>();
    std::size_t dots = 0;
    while (dots < target.size() && target[dots] == '.') ++dots;
    for (std::size_t i = 0; i < dots; ++i) {
      auto cut = pkg.rfind('.');
      pkg = cut == std::string::npos ? std::string() : pkg.substr(0, cut);
    }
    absolute = pkg + (dots < target.size() ? "." + target.substr(dots) : "");
  }
  py::module_ src = py::module_::import(absolute.c_str());
  for (const char* name : names) {
    if (py::hasattr(src, name)) {
      m.attr(name) = src.attr(name);
      continue;
    }
    try {
      m.attr(name) = py::module_::import((absolute + "." + name).c_str());
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      raise(PyExc_ImportError, py::str("cannot import name '{}' from '{}'").format(name, absolute),
            py::arg("name") = absolute);
    }
  }
  return src;
}

namespace detail {

// Lowest safe address of this thread's C stack: its bottom plus a margin for raising and unwinding.
inline std::uintptr_t stack_floor() {
  thread_local const std::uintptr_t floor = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t(0);
    void* addr = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::uintptr_t(0);
    constexpr std::size_t kMargin = 256 * 1024;
    return reinterpret_cast<std::uintptr_t>(addr) + (size > 2 * kMargin ? kMargin : size / 2);
  }();
  return floor;
}

}  // namespace detail

// Recursion guard: deep caller data ends in RecursionError instead of a crash. The interpreter's
// limit counts calls only; a raised limit could still run our C stack out, so that is checked too.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    char probe = 0;
    if (reinterpret_cast<std::uintptr_t>(&probe) < detail::stack_floor())
      raise(PyExc_RecursionError, py::str("maximum recursion depth exceeded") + py::str(where));
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// warnings.warn from C++: with no Python frame of our own, stacklevel 1 names the caller's line.
inline void warn(py::handle category, const std::string& message, Py_ssize_t stacklevel = 1) {
  if (PyErr_WarnEx(category.ptr(), message.c_str(), stacklevel) < 0) throw py::error_already_set();
}

// Console output through builtins.print, looked up at call time.
template <class... A>
void print(A&&... args) {
  py::module_::import("builtins").attr("print")(std::forward<A>(args)...);
}

}  // namespace nimbra
