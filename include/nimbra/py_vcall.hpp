// Calls with positional and keyword arguments through the interpreter's vectorcall protocol:
//
//   vcall(f, x, py::arg("start_time") = s);            // f(x, start_time=s)
//   vcall_method(zlink, "trade_calendar", py::arg("market") = m);
//
// The same call as pybind11's operator() with py::arg values, without building an argument tuple and
// a keyword dict on every call: positional values first, keyword values after them, their names in
// one tuple, as a Python caller passes them.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace nimbra {

namespace py = pybind11;

namespace detail {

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
  py::object names = n_kw ? py::reinterpret_steal<py::object>(PyTuple_New(Py_ssize_t(n_kw))) : py::object();
  if (n_kw && !names) throw py::error_already_set();
  std::size_t k = 0;
  auto put = [&](auto&& a) {
    using T = decltype(a);
    if constexpr (is_keyword<T>) {
      if (!a.value) throw py::error_already_set();
      slots[kw++] = a.value;
      PyObject* name = PyUnicode_InternFromString(a.name);
      if (name == nullptr) throw py::error_already_set();
      PyTuple_SET_ITEM(names.ptr(), Py_ssize_t(k++), name);
    } else {
      slots[pos++] = as_object(std::forward<decltype(a)>(a));
    }
  };
  (put(std::forward<A>(args)), ...);
  return names;
}

inline py::object finish(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace detail

// callable(args...) with py::arg("name") = value for keywords.
template <class... A>
py::object vcall(py::handle callable, A&&... args) {
  constexpr std::size_t n = sizeof...(A);
  constexpr std::size_t n_kw = (std::size_t(detail::is_keyword<A>) + ... + 0);
  std::array<py::object, n + 1> slots;
  py::object names = detail::collect(slots, std::forward<A>(args)...);
  std::array<PyObject*, n + 1> argv{};
  for (std::size_t i = 0; i <= n; ++i) argv[i] = slots[i].ptr();
  return detail::finish(PyObject_Vectorcall(callable.ptr(), argv.data() + 1,
                                            (n - n_kw) | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

// self.name(args...), the method looked up on self as attribute access does.
template <class... A>
py::object vcall_method(py::handle self, const char* name, A&&... args) {
  constexpr std::size_t n = sizeof...(A);
  constexpr std::size_t n_kw = (std::size_t(detail::is_keyword<A>) + ... + 0);
  std::array<py::object, n + 1> slots;
  py::object names = detail::collect(slots, std::forward<A>(args)...);
  slots[0] = py::reinterpret_borrow<py::object>(self);
  std::array<PyObject*, n + 1> argv{};
  for (std::size_t i = 0; i <= n; ++i) argv[i] = slots[i].ptr();
  py::object method_name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
  if (!method_name) throw py::error_already_set();
  // No free slot before self, so no PY_VECTORCALL_ARGUMENTS_OFFSET here.
  return detail::finish(PyObject_VectorcallMethod(method_name.ptr(), argv.data(), n - n_kw + 1, names.ptr()));
}

}  // namespace nimbra
