// Classes on Python bases with C++ methods.
//
// The class is made by types.new_class so that the bases' metaclass runs as for a class statement;
// the methods are nimbra function objects placed in the namespace before the metaclass sees it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "nimbra/py_function.hpp"

namespace nimbra {

struct Method {
  std::string name;
  std::vector<Param> params;  // including self
  Impl impl;
  const char* doc = nullptr;
};

// Create class `name` in module `m` with `bases`, the given methods and plain attributes, and bind it
// in the module. __module__ and __qualname__ are those of a class statement in the module.
inline py::object make_class(py::module_& m, const char* name, py::tuple bases, std::vector<Method> methods,
                             py::dict attributes = py::dict(), const char* doc = nullptr) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  if (doc) ns["__doc__"] = py::str(doc);
  for (auto item : attributes) ns[item.first] = item.second;
  for (Method& meth : methods) {
    std::string qual = std::string(name) + "." + meth.name;
    ns[py::str(meth.name)] = make_function(m, meth.name.c_str(), std::move(meth.params), std::move(meth.impl),
                                           meth.doc, qual.c_str());
  }
  // exec_body copies our namespace into the one the metaclass prepared.
  py::cpp_function fill([ns](py::dict target) {
    for (auto item : ns) target[item.first] = item.second;
  });
  py::object cls = py::module_::import("types").attr("new_class")(name, bases, py::dict(), fill);
  m.attr(name) = cls;
  return cls;
}

}  // namespace nimbra
