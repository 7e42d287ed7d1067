// Nested mapping update: lays one nested mapping over another, in place.
#include <utility>

#include "nimbra/module.hpp"
#include "nimbra/publish.hpp"
#include "nimbra/py_function.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::mapping_ops {

// typing.Mapping, collections.abc.Mapping and abc.get_cache_token, kept in the module's state, with
// what the last look at the ABC registry found (touched only with the GIL held).
struct MappingTypes {
  py::handle typing_mapping, abc_mapping, cache_token;
  State::Slot seen_token;  // None until the registry is first looked at
  mutable bool scalars_plain = false;
};

inline const MappingTypes& mapping_types() {
  return kept<MappingTypes>([] {
    return MappingTypes{keep(import_names("typing", {"Mapping"})[0]),
                        keep(import_names("collections.abc", {"Mapping"})[0]),
                        keep(import_names("abc", {"get_cache_token"})[0]), State::get().slot(py::none())};
  });
}

// The leaf values of a configuration: exact builtin scalars and sequences, whose class is their type.
inline bool is_plain_scalar(PyObject* v) {
  return v == Py_None || PyLong_CheckExact(v) || PyUnicode_CheckExact(v) || PyFloat_CheckExact(v) ||
         PyBool_Check(v) || PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyBytes_CheckExact(v);
}

// True while no ABC registration has made one of those builtin types a Mapping. abc's cache token
// changes on every registration anywhere, so the answer is re-checked only then.
inline bool scalars_are_plain(const MappingTypes& t) {
  py::object token = t.cache_token();
  if (t.seen_token.get().equal(token)) return t.scalars_plain;
  bool plain = true;
  for (py::handle tp : {builtin_type(*Py_TYPE(Py_None)), builtin_type(PyLong_Type),
                        builtin_type(PyUnicode_Type), builtin_type(PyFloat_Type), builtin_type(PyBool_Type),
                        builtin_type(PyList_Type), builtin_type(PyTuple_Type), builtin_type(PyBytes_Type)}) {
    if (is_subclass(tp, t.abc_mapping)) plain = false;
  }
  t.seen_token.set(std::move(token));
  t.scalars_plain = plain;
  return plain;
}

// The host's abstract-mapping test against the module's `Mapping`. While that is the standard
// typing.Mapping, the test is the one it forwards to, collections.abc.Mapping, asked directly: the
// same answer (registrations included) without typing's Python-level __instancecheck__ per value.
inline bool is_mapping(py::handle value, py::handle mapping) {
  if (PyDict_Check(value.ptr())) return true;
  const MappingTypes& t = mapping_types();
  const bool standard = mapping.is(t.typing_mapping);
  if (standard && is_plain_scalar(value.ptr()) && scalars_are_plain(t)) return false;
  return is_instance(value, standard ? py::handle(t.abc_mapping) : mapping);
}

// to_dict[key] when the key is among to_dict's keys, else a null handle. A plain dict is read
// directly; anything else goes through `in` and item lookup, as the host would do it.
inline py::object present_value(py::handle to_dict, py::handle key) {
  if (PyDict_CheckExact(to_dict.ptr())) {
    PyObject* v = PyDict_GetItemWithError(to_dict.ptr(), key.ptr());
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
  }
  if (!contains(to_dict, key)) return py::object();
  return to_dict[key];
}

inline void store(py::handle to_dict, py::handle key, py::handle value) {
  int r = PyDict_CheckExact(to_dict.ptr()) ? PyDict_SetItem(to_dict.ptr(), key.ptr(), value.ptr())
                                           : PyObject_SetItem(to_dict.ptr(), key.ptr(), value.ptr());
  if (r < 0) throw py::error_already_set();
}

constexpr auto kDeepUpdate = signature(arg("from_dict"), arg("to_dict"));

py::object deep_update(ArgsOf<kDeepUpdate> a) {
  // Cyclic or very deep input must end in RecursionError, not a crashed interpreter.
  RecursionGuard guard(" in deep_update");
  py::handle from_dict = a["from_dict"], to_dict = a["to_dict"];
  py::object mapping = a.g("Mapping");
  // A method call with no bound-method object: a daemon thread ended at interpreter exit inside
  // items() unwinds through here, and must not drop a reference to an object of its own.
  py::object items = steal_or_throw(PyObject_CallMethodNoArgs(from_dict.ptr(), kept_name("items").ptr()));
  for (py::handle pair : items) {
    auto [key, value] = unpack<2>(pair);
    // Key present, its target a Mapping, the new value a Mapping: tested in this order.
    py::object current = present_value(to_dict, key);
    if (current && is_mapping(current, mapping) && is_mapping(value, mapping)) {
      a.g("deep_update")(value, current);
      continue;
    }
    store(to_dict, key, value);
  }
  return py::none();
}

}  // namespace nimbra::mapping_ops

NIMBRA_MODULE(mapping_ops, m) {
  using namespace nimbra;
  import_from(m, "typing", {"Mapping"});

  publish<mapping_ops::kDeepUpdate>(m, "deep_update", mapping_ops::deep_update,
                                    "把 from_dict 中的键值逐层合并到 to_dict 中（原地修改）。");
}
