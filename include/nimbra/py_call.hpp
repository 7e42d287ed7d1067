// Fast paths for modules that call back into Python on every event: keyword-name tuples, attribute
// access by name object and method vectorcalls with keyword names. Kept names (`kept_name`), module
// globals (`global`, by literal or by str), `get_optional` and `steal_or_throw` come from py_core.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra {

// A tuple of interned names, the keyword names of a vectorcall.
inline py::object kwnames(std::initializer_list<const char*> names) {
  py::tuple t(names.size());
  std::size_t i = 0;
  for (const char* n : names) t[i++] = kept_name(n);
  return t;
}

// obj.name
inline py::object get(py::handle obj, py::handle name) {
  return steal_or_throw(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// obj.name = value
inline void put(py::handle obj, py::handle name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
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
inline py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args,
                              py::handle kw = py::handle()) {
  PyObject* argv[17];
  const std::size_t n = args.size();
  if (n > 16) throw std::logic_error("too many call arguments");
  argv[0] = obj.ptr();
  std::size_t i = 1;
  for (py::handle h : args) argv[i++] = h.ptr();
  const std::size_t nkw = kw ? static_cast<std::size_t>(PyTuple_GET_SIZE(kw.ptr())) : 0;
  return steal_or_throw(PyObject_VectorcallMethod(name.ptr(), argv, (n + 1 - nkw), kw ? kw.ptr() : nullptr));
}

// Method calls with positional and keyword arguments through the interpreter's vectorcall protocol:
//
//   vcall_method(zlink, "trade_calendar", py::arg("market") = m);   // zlink.trade_calendar(market=m)
//
// The same call as pybind11's operator() with py::arg values, without building an argument tuple and
// a keyword dict on every call: positional values first, keyword values after them, their names in
// one tuple, as a Python caller passes them.
namespace vcall_detail {

template <class T>
constexpr bool is_keyword = std::is_base_of_v<py::arg_v, std::remove_cvref_t<T>>;

template <class T>
py::object as_object(T&& v) {
  if constexpr (std::is_base_of_v<py::handle, std::remove_cvref_t<T>>)
    return py::reinterpret_borrow<py::object>(v);
  else
    return py::cast(std::forward<T>(v));
}

// Fills `slots` from index 1 (0 is left for self) with the positional values, then the keyword
// values, and returns the keyword names.
template <std::size_t N, class... A>
py::object collect(std::array<py::object, N>& slots, A&&... args) {
  constexpr std::size_t n_kw = (std::size_t(is_keyword<A>) + ... + 0);
  std::size_t pos = 1, kw = 1 + (N - 1 - n_kw);
  py::object names = n_kw ? steal_or_throw(PyTuple_New(Py_ssize_t(n_kw))) : py::object();
  std::size_t k = 0;
  [[maybe_unused]] auto put = [&](auto&& a) {
    using T = decltype(a);
    if constexpr (is_keyword<T>) {
      // pybind11 leaves the value null, with no error set, when it cannot convert it.
      if (!a.value)
        throw py::cast_error(std::string("Unable to convert call argument '") + a.name +
                             "' to a Python object");
      slots[kw++] = a.value;
      PyTuple_SET_ITEM(names.ptr(), Py_ssize_t(k++), Py_NewRef(kept_name(a.name).ptr()));
    } else {
      slots[pos++] = as_object(std::forward<decltype(a)>(a));
    }
  };
  (put(std::forward<A>(args)), ...);
  return names;
}

}  // namespace vcall_detail

// self.name(args...) with py::arg("name") = value for keywords, the method looked up on self as attribute
// access does.
template <class... A>
py::object vcall_method(py::handle self, const char* name, A&&... args) {
  constexpr std::size_t n = sizeof...(A);
  constexpr std::size_t n_kw = (std::size_t(vcall_detail::is_keyword<A>) + ... + 0);
  std::array<py::object, n + 1> slots;
  py::object names = vcall_detail::collect(slots, std::forward<A>(args)...);
  slots[0] = py::reinterpret_borrow<py::object>(self);
  std::array<PyObject*, n + 1> argv{};
  for (std::size_t i = 0; i <= n; ++i) argv[i] = slots[i].ptr();
  PyObject* method_name = kept_name(name).ptr();
  // No free slot before self, so no PY_VECTORCALL_ARGUMENTS_OFFSET here.
  return steal_or_throw(PyObject_VectorcallMethod(method_name, argv.data(), n - n_kw + 1, names.ptr()));
}

}  // namespace nimbra
