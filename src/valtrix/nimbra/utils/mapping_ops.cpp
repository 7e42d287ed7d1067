// Nested mapping update: lays one nested mapping over another, in place.
#include <utility>

#include "nimbra/py_function.hpp"

namespace nimbra::mapping_ops {

// The abstract-mapping test of the host: dicts directly, anything else through typing.Mapping.
inline bool is_mapping(py::handle value, py::handle mapping_abc) {
  if (PyDict_Check(value.ptr())) return true;
  int r = PyObject_IsInstance(value.ptr(), mapping_abc.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// `key, value = pair` with the interpreter's own errors: the pairs come from the caller's items().
inline std::pair<py::object, py::object> unpack_pair(py::handle pair) {
  PyObject* p = pair.ptr();
  if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 2)
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 1))};
  if (Py_TYPE(p)->tp_iter == nullptr && !PySequence_Check(p))
    raise(PyExc_TypeError, py::str("cannot unpack non-iterable {} object").format(Py_TYPE(p)->tp_name));
  py::object items[2];
  std::size_t got = 0;
  for (py::handle item : py::iter(pair)) {
    if (got == 2) raise(PyExc_ValueError, py::str("too many values to unpack (expected 2)"));
    items[got++] = py::reinterpret_borrow<py::object>(item);
  }
  if (got < 2)
    raise(PyExc_ValueError, py::str("not enough values to unpack (expected 2, got {})").format(got));
  return {std::move(items[0]), std::move(items[1])};
}

}  // namespace nimbra::mapping_ops

PYBIND11_MODULE(mapping_ops, m) {
  using namespace nimbra;
  m.attr("Mapping") = py::module_::import("typing").attr("Mapping");

  def(
      m, "deep_update", {arg("from_dict"), arg("to_dict")},
      [](const Args& a) -> py::object {
        // Cyclic or very deep input must end in RecursionError, not a crashed interpreter.
        RecursionGuard guard(" in deep_update");
        py::object from_dict = py::reinterpret_borrow<py::object>(a[0]);
        py::object to_dict = py::reinterpret_borrow<py::object>(a[1]);
        py::object mapping_abc = a.g("Mapping");
        py::object items = from_dict.attr("items")();
        for (py::handle pair : items) {
          auto [key, value] = mapping_ops::unpack_pair(pair);
          // Key present, its target a Mapping, the new value a Mapping: tested in this order.
          int present = PySequence_Contains(to_dict.ptr(), key.ptr());
          if (present < 0) throw py::error_already_set();
          if (present == 1) {
            py::object current = to_dict[key];
            if (mapping_ops::is_mapping(current, mapping_abc) &&
                mapping_ops::is_mapping(value, mapping_abc)) {
              a.g("deep_update")(value, current);
              continue;
            }
          }
          to_dict[key] = value;
        }
        return py::none();
      },
      "把 from_dict 中的键值逐层合并到 to_dict 中（原地修改）。");
}
