// Nested mapping update: lays one nested mapping over another, in place.
#include <utility>

#include "nimbra/module.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::mapping_ops {

// The abstract-mapping test of the host: dicts directly, anything else through typing.Mapping.
inline bool is_mapping(py::handle value, py::handle mapping_abc) {
  if (PyDict_Check(value.ptr())) return true;
  int r = PyObject_IsInstance(value.ptr(), mapping_abc.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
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
          auto [key, value] = unpack<2>(pair);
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
