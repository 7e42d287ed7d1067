// Module set-up and the interpreter services a module body needs, apart from the function type: the
// module entry (`NIMBRA_MODULE`), `import x` and `import x as y` (bound in the module, or handed back
// inside a function), `from x import names` (and `from x import name as alias`) with the import
// statement's error (bound in the module, or handed back inside a function), `from x import *`,
// console output through builtins.print, and a recursion guard for walks over caller data.
#pragma once

#include <Python.h>
#include <pthread.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nimbra/py_core.hpp"

namespace nimbra {

namespace detail {

// The import of a module: make the module object and run its body. An error in the body reaches the
// importer as it was raised (a KeyboardInterrupt stays one, a missing dependency stays
// ModuleNotFoundError), as a Python module's import passes it on.
//
// The modules run in the main interpreter only. In another one the entry refuses at once, before
// anything of pybind11 runs (its first step takes the GIL through PyGILState_Ensure, which never
// returns in a subinterpreter). The module's definition says it can be initialised again (m_size 0,
// where pybind11 says -1), so the interpreter calls the entry for every interpreter that imports it
// instead of handing a subinterpreter a copy of the main interpreter's module.
inline PyObject* module_entry(const char* name, PyModuleDef* def, void (*body)(py::module_&)) {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_Format(PyExc_ImportError,
                 "the modules of valtrix.nimbra run in the main interpreter only: %s cannot be imported in "
                 "a subinterpreter",
                 name);
    return nullptr;
  }
  if (const char* missing = find_runtime_personality()) {
    PyErr_Format(PyExc_ImportError,
                 "%s cannot hand C++ exceptions on: the runtime's %s was not found "
                 "(is the C++ runtime linked statically?)",
                 name, missing);
    return nullptr;
  }
  try {
    if (State* state = State::existing(); state != nullptr && state->first_names()) {
      // Imported again in this interpreter: a new module with the first import's names, as the
      // interpreter does for a module that can be initialised once only.
      py::object names = py::reinterpret_borrow<py::object>(state->first_names());
      py::module_ again = steal_or_throw<py::module_>(PyModule_NewObject(names["__name__"].ptr()));
      if (PyDict_Update(again.attr("__dict__").ptr(), names.ptr()) < 0) throw py::error_already_set();
      return again.release().ptr();
    }
    py::detail::get_internals();
    *def = PyModuleDef{PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
    py::module_ m = steal_or_throw<py::module_>(PyModule_Create(def));
    State& state = State::get();
    state.keep_module(m);  // what the module keeps, made before its body runs
    body(m);
    state.keep_first_names(steal_or_throw(PyDict_Copy(m.attr("__dict__").ptr())));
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

namespace detail {

// `import <name>`, through the import machinery (sys.modules first) at each use: the module `name`,
// and what the statement binds under the name `top`: the module itself, or for a dotted name its
// top-level package (`import valtrix.nimbra.datac` binds `valtrix`).
struct ImportStatement {
  py::module_ module;
  py::module_ bound;
  std::string top;
};

// Cold: run at import or on a retired name, and kept out of line so that the hot code beside it keeps
// its inlining.
[[gnu::cold, gnu::noinline]] inline ImportStatement import_statement(const char* name) {
  py::module_ mod = py::module_::import(name);
  std::string top(name);
  const auto cut = top.find('.');
  if (cut == std::string::npos) return {mod, mod, std::move(top)};
  top.resize(cut);
  py::module_ package = py::module_::import(top.c_str());
  return {std::move(mod), std::move(package), std::move(top)};
}

}  // namespace detail

// `import <name>` as the statement binds it: `name`'s top-level package in the module
// (`import valtrix.nimbra.datac` binds `valtrix`), or the module itself as `as` when given
// (`import pandas as pd`). Returns the module `name`.
inline py::module_ import_as(py::module_& m, const char* name, const char* as = nullptr) {
  if (as != nullptr) {
    py::module_ mod = py::module_::import(name);
    m.attr(as) = mod;
    return mod;
  }
  detail::ImportStatement got = detail::import_statement(name);
  m.attr(py::str(got.top)) = got.bound;
  return got.module;
}

// What `from x import name` counts as a missing name, once `name` is not found on x and the
// submodule x.name is tried in its place.
enum class MissingName {
  // Any error of the lookup, and any error but an interrupt or exit of the submodule's import: a
  // module body's imports, whose failure fails the module's import either way.
  AnyError,
  // Only the lookup's AttributeError and the submodule's ModuleNotFoundError; every other error passes
  // unchanged, so a caller that absorbs ImportError absorbs nothing else.
  NotFound,
};

namespace detail {

// `from <module> import names...` with `module` absolute: the object of the i-th name handed to
// `take(i, object)` in order; a missing name raises ImportError as the import statement does.
template <class Take>
py::module_ import_each(const std::string& module, std::span<const char* const> names, MissingName rule,
                        Take take) {
  py::module_ src = py::module_::import(module.c_str());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const char* name = names[i];
    py::object found;
    try {
      found = get_optional(src, py::str(name));
    } catch (py::error_already_set&) {
      if (rule == MissingName::NotFound) throw;  // AnyError: any error of the lookup tries the submodule
    }
    if (found) {
      take(i, std::move(found));
      continue;
    }
    try {
      take(i, py::module_::import((module + "." + name).c_str()));
    } catch (py::error_already_set& e) {
      if (!e.matches(rule == MissingName::NotFound ? PyExc_ModuleNotFoundError : PyExc_Exception)) throw;
      raise(PyExc_ImportError, py::str("cannot import name '{}' from '{}'").format(name, module),
            py::arg("name") = module);
    }
  }
  return src;
}

// The absolute name of an import target given absolute or relative to the package of `m` ("..utils").
inline std::string absolute_target(py::module_& m, const std::string& target) {
  if (target.empty() || target[0] != '.') return target;
  std::string pkg = py::str(m.attr("__name__")).cast<std::string>();
  std::size_t dots = 0;
  while (dots < target.size() && target[dots] == '.') ++dots;
  for (std::size_t i = 0; i < dots; ++i) {
    auto cut = pkg.rfind('.');
    pkg = cut == std::string::npos ? std::string() : pkg.substr(0, cut);
  }
  return pkg + (dots < target.size() ? "." + target.substr(dots) : "");
}

}  // namespace detail

// `from <target> import names...` in a module body, with `target` absolute or relative to the
// module's package ("..utils"): the names bound in the module.
inline py::module_ import_from(py::module_& m, const std::string& target,
                               std::initializer_list<const char*> names,
                               MissingName rule = MissingName::AnyError) {
  std::span<const char* const> each(names.begin(), names.size());
  return detail::import_each(detail::absolute_target(m, target), each, rule,
                             [&](std::size_t i, py::object value) { m.attr(each[i]) = std::move(value); });
}

// `from <target> import name as alias, ...` in a module body: import_from(m, "x", {{"name", "alias"}}).
struct ImportAs {
  const char* name;
  const char* as;
};

inline py::module_ import_from(py::module_& m, const std::string& target,
                               std::initializer_list<ImportAs> names,
                               MissingName rule = MissingName::AnyError) {
  std::vector<const char*> each;
  for (const ImportAs& n : names) each.push_back(n.name);
  return detail::import_each(
      detail::absolute_target(m, target), each, rule,
      [&](std::size_t i, py::object value) { m.attr(names.begin()[i].as) = std::move(value); });
}

// `from <module> import *` in a module body, with `module` absolute: the names in the module's
// __all__, or else every name of its namespace without a leading underscore, bound in `m`.
inline void import_star(py::module_& m, const char* module) {
  py::module_ src = py::module_::import(module);
  py::object public_names = get_optional(src, "__all__");
  if (!public_names) {
    py::list all;
    for (py::handle key : src.attr("__dict__")) {
      py::str name = py::reinterpret_borrow<py::str>(key);
      if (!name.cast<std::string>().starts_with("_")) all.append(name);
    }
    public_names = all;
  }
  for (py::handle name : public_names) m.attr(name) = src.attr(name);
}

// `from <module> import names...` inside a function, with `module` absolute: the objects in the
// order named; nothing is bound.
inline std::vector<py::object> import_names(const std::string& module,
                                            std::initializer_list<const char*> names,
                                            MissingName rule = MissingName::AnyError) {
  std::vector<py::object> out;
  out.reserve(names.size());
  detail::import_each(module, std::span<const char* const>(names.begin(), names.size()), rule,
                      [&out](std::size_t, py::object value) { out.push_back(std::move(value)); });
  return out;
}

// `import <name>` inside a function: what the statement binds, looked up through the import
// machinery at each call (a replaced sys.modules entry is seen, a module global of the same name is
// not): the module, or for a dotted name its top-level package, where importlib.import_module gives
// the named module itself. Nothing is bound.
inline py::module_ import_bound(const char* name) {
  return detail::import_statement(name).bound;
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

// Console output through builtins.print, looked up at call time.
template <class... A>
void print(A&&... args) {
  builtin("print")(std::forward<A>(args)...);
}

}  // namespace nimbra
