// Classes on Python bases with C++ methods.
//
// The class is made by types.new_class so that the bases' metaclass runs as for a class statement;
// the methods are nimbra function objects placed in the namespace before the metaclass sees it.
//
//   constexpr auto kGet = signature(arg("self"), arg("key"), arg_none("default"));
//   constexpr auto kParse = signature(arg("text"));
//   make_class(m, "Store", bases, {method<kGet>("get", get, "doc"),
//                                  static_method<kParse>("parse", parse)});
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "nimbra/module.hpp"
#include "nimbra/py_function.hpp"

namespace nimbra {

enum class Binding { Instance, Static };

struct Method {
  std::string name;
  std::vector<Param> params;  // including self for an instance method
  Impl impl;
  const char* doc = nullptr;
  Binding binding = Binding::Instance;
};

// A method whose body reads its arguments by name; `S` names `self` first.
template <const auto& S, class Body>
Method method(const char* name, Body body, const char* doc = nullptr) {
  Impl impl = [body = std::move(body)](const Args& a) -> py::object { return body(ArgsOf<S>(a)); };
  return Method{name, S.to_params(), std::move(impl), doc, Binding::Instance};
}

// The same, stored in the class as a staticmethod.
template <const auto& S, class Body>
Method static_method(const char* name, Body body, const char* doc = nullptr) {
  Method m = method<S>(name, std::move(body), doc);
  m.binding = Binding::Static;
  return m;
}

namespace detail {
inline constexpr auto kExecBody = signature(arg("ns"));
}  // namespace detail

// Create class `name` in module `m` with `bases`, the given methods (in their order) and plain
// attributes, and bind it in the module. __module__ and __qualname__ are those of a class statement
// in the module; a class given its `qualname` is one defined inside another, and the caller keeps it.
inline py::object make_class(py::module_& m, const char* name, py::tuple bases, std::vector<Method> methods,
                             py::dict attributes = py::dict(), const char* doc = nullptr,
                             const char* qualname = nullptr) {
  const char* qual_name = qualname != nullptr ? qualname : name;
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(qual_name);
  if (doc) ns["__doc__"] = py::str(doc);
  for (auto item : attributes) ns[item.first] = item.second;
  for (Method& meth : methods) {
    std::string qual = std::string(qual_name) + "." + meth.name;
    py::object f = detail::make_function_from(m, meth.name.c_str(), std::move(meth.params),
                                              std::move(meth.impl), meth.doc, qual.c_str());
    if (meth.binding == Binding::Static) {
      f = builtin_type(PyStaticMethod_Type)(f);
    }
    ns[py::str(meth.name)] = f;
  }
  // exec_body copies our namespace into the one the metaclass prepared, item by item as a class
  // body sets it; a function of ours that holds the namespace where the collector sees it.
  py::object fill =
      make_closure<detail::kExecBody>(m, "exec_body", py::make_tuple(ns), [](ArgsOf<detail::kExecBody> a) {
        py::handle target = a["ns"];
        for (auto item : py::reinterpret_borrow<py::dict>(a.captured(0))) target[item.first] = item.second;
        return py::none();
      });
  py::object new_class = import_names("types", {"new_class"})[0];
  py::object cls = new_class(name, bases, py::dict(), fill);
  if (qualname == nullptr) m.attr(name) = cls;
  return cls;
}

}  // namespace nimbra
