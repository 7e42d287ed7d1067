// The machinery of the package's function type: the objects' layout and their call, the type's
// slots, and the type's one copy per interpreter. Modules include nimbra/py_function.hpp, which
// includes this; they never include it themselves.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>
#include <structmember.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nimbra/detail/type_tables.hpp"
#include "nimbra/module.hpp"
#include "nimbra/py_core.hpp"

namespace nimbra {

enum class Kind { Positional, VarPositional, KeywordOnly, VarKeyword };

// One parameter of a function as the function object holds it; `def` is null for a required one.
struct Param {
  std::string name;
  Kind kind = Kind::Positional;
  py::object def;
};

// The argument slots of one call: held inline for the usual few parameters, so a call allocates
// nothing of its own.
class ArgSlots {
 public:
  void assign(std::size_t n, PyObject* value) {
    n_ = n;
    if (n > kInline) heap_.assign(n, value);
    for (std::size_t i = 0; i < n && i < kInline; ++i) inline_[i] = value;
  }
  PyObject*& operator[](std::size_t i) { return n_ > kInline ? heap_[i] : inline_[i]; }
  PyObject* operator[](std::size_t i) const { return n_ > kInline ? heap_[i] : inline_[i]; }
  std::size_t size() const { return n_; }

 private:
  static constexpr std::size_t kInline = 8;
  PyObject* inline_[kInline] = {};
  std::vector<PyObject*> heap_;
  std::size_t n_ = 0;
};

// Arguments of one call, bound to the function's parameters in declaration order. A *args
// parameter holds a tuple, a **kwargs parameter a dict; the rest are borrowed for the call.
class Args {
 public:
  // Module global of the function's module, looked up now.
  py::object g(const char* name) const { return global(globals_, name); }
  py::handle globals() const { return globals_; }
  // The i-th object the function was made to hold (see make_closure).
  py::handle captured(std::size_t i) const {
    if (!captured_ || i >= static_cast<std::size_t>(PyTuple_GET_SIZE(captured_.ptr())))
      raise(PyExc_RuntimeError, py::str("the function's captured objects are gone"));
    return PyTuple_GET_ITEM(captured_.ptr(), static_cast<Py_ssize_t>(i));
  }

 private:
  friend struct FunctionAccess;
  template <const auto& S>
  friend class ArgsOf;
  ArgSlots values_;
  py::object varargs_, varkw_;
  py::handle globals_;
  py::handle captured_;
};

using Impl = std::function<py::object(const Args&)>;

namespace detail {

// What a function holds. build_key::hash below reads its members' layout: keep it to this list.
struct FunctionData {
  // The owner of the state of the module that made the function, which its body reads: declared
  // first, so that it is let go last.
  py::object state_owner;
  py::object name, qualname, module, doc, globals;
  std::vector<Param> params;
  std::vector<py::object> param_names;  // interned str per parameter
  std::size_t n_positional = 0;         // parameters before *args / keyword-only ones
  std::size_t n_required_positional = 0;
  int var_positional = -1, var_keyword = -1;
  Impl impl;
  py::object signature;  // built on first request
  py::object captured;   // a tuple of objects the body reads, seen by the garbage collector
};

// The object layout every module shares (see function_type). Each object carries the call and the
// destructor of the module that made it, so the data is run and freed by the code that built it.
struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakrefs;
  FunctionData* data;
  void (*destroy)(FunctionData*);
};

inline void destroy_data(FunctionData* d) {
  delete d;
}

[[noreturn]] inline void raise_type_error(const py::object& text) {
  raise(PyExc_TypeError, text);
}

inline std::string join_names(const std::vector<std::string>& names) {
  // 'a', 'a' and 'b', 'a', 'b', and 'c' -- the interpreter's list form.
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2)
        out += " and ";
      else
        out += (i + 1 == names.size()) ? ", and " : ", ";
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace detail

struct FunctionAccess {
  // Not noexcept: the forced unwinding that ends a daemon thread at interpreter exit must pass.
  static PyObject* call(PyObject* self, PyObject* const* argv, size_t nargsf, PyObject* kwnames);
};

namespace detail {

inline detail::FunctionData& data_of(PyObject* self) {
  return *reinterpret_cast<FunctionObject*>(self)->data;
}

inline py::object build_signature(FunctionData& d) {
  std::vector<py::object> inspect = import_names("inspect", {"Parameter", "Signature"});
  py::object Parameter = inspect[0];
  py::list params;
  for (const Param& p : d.params) {
    const char* kind = "POSITIONAL_OR_KEYWORD";
    if (p.kind == Kind::VarPositional) kind = "VAR_POSITIONAL";
    if (p.kind == Kind::KeywordOnly) kind = "KEYWORD_ONLY";
    if (p.kind == Kind::VarKeyword) kind = "VAR_KEYWORD";
    if (p.def)
      params.append(Parameter(p.name, Parameter.attr(kind), py::arg("default") = p.def));
    else
      params.append(Parameter(p.name, Parameter.attr(kind)));
  }
  return inspect[1](params);
}

inline PyObject* get_name(PyObject* self, void*) {
  return data_of(self).name.inc_ref().ptr();
}
inline PyObject* get_qualname(PyObject* self, void*) {
  return data_of(self).qualname.inc_ref().ptr();
}
inline PyObject* get_module(PyObject* self, void*) {
  return data_of(self).module.inc_ref().ptr();
}
inline PyObject* get_doc(PyObject* self, void*) {
  return data_of(self).doc.inc_ref().ptr();
}

inline int set_text(py::object& slot, PyObject* value, const char* what, bool allow_any) {
  if (value == nullptr) {
    PyErr_Format(PyExc_TypeError, "cannot delete %s", what);
    return -1;
  }
  if (!allow_any && !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  slot = py::reinterpret_borrow<py::object>(value);
  return 0;
}
inline int set_name(PyObject* self, PyObject* v, void*) {
  return set_text(data_of(self).name, v, "__name__", false);
}
inline int set_qualname(PyObject* self, PyObject* v, void*) {
  return set_text(data_of(self).qualname, v, "__qualname__", false);
}
inline int set_module(PyObject* self, PyObject* v, void*) {
  return set_text(data_of(self).module, v, "__module__", true);
}
inline int set_doc(PyObject* self, PyObject* v, void*) {
  data_of(self).doc = v ? py::reinterpret_borrow<py::object>(v) : py::none();
  return 0;
}

inline PyObject* get_defaults(PyObject* self, void*) {
  try {
    py::list defs;
    for (const Param& p : data_of(self).params)
      if (p.kind == Kind::Positional && p.def) defs.append(p.def);
    if (defs.empty()) Py_RETURN_NONE;
    return py::tuple(defs).release().ptr();
  } catch (...) {
    set_python_error();
  }
  return nullptr;
}

inline PyObject* get_kwdefaults(PyObject* self, void*) {
  try {
    py::dict defs;
    for (const Param& p : data_of(self).params)
      if (p.kind == Kind::KeywordOnly && p.def) defs[py::str(p.name)] = p.def;
    if (defs.empty()) Py_RETURN_NONE;
    return defs.release().ptr();
  } catch (...) {
    set_python_error();
  }
  return nullptr;
}

inline PyObject* get_signature(PyObject* self, void*) {
  FunctionData& d = data_of(self);
  try {
    if (!d.signature) d.signature = build_signature(d);
  } catch (...) {
    set_python_error();
    return nullptr;
  }
  return d.signature.inc_ref().ptr();
}

// Whether an attribute name is "__module__". The type and its functions answer it differently, as
// a def and the function type do: the type names the package (its own __module__, a text in its
// dict), each function the module that made it. A descriptor in the type's dict would stand for
// both, so a function's is read and written here instead.
inline bool is_module_name(PyObject* name) {
  return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) == 10 &&
         PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

inline PyObject* getattro(PyObject* self, PyObject* name) {
  if (is_module_name(name)) return get_module(self, nullptr);
  return PyObject_GenericGetAttr(self, name);
}

inline int setattro(PyObject* self, PyObject* name, PyObject* value) {
  if (is_module_name(name)) return set_module(self, value, nullptr);
  return PyObject_GenericSetAttr(self, name, value);
}

inline PyObject* get_globals(PyObject* self, void*) {
  return data_of(self).globals.inc_ref().ptr();
}

inline PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

inline PyObject* repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", data_of(self).qualname.ptr(), self);
}

inline int traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->dict);
  if (f->data) {
    Py_VISIT(f->data->state_owner.ptr());
    Py_VISIT(f->data->globals.ptr());
    Py_VISIT(f->data->captured.ptr());
    for (const Param& p : f->data->params) Py_VISIT(p.def.ptr());
  }
  return 0;
}

inline int clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->dict);
  if (f->data) {
    f->data->globals = py::none();
    f->data->captured = py::object();
  }
  return 0;
}

inline void dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  Py_CLEAR(f->dict);
  if (f->data) f->destroy(f->data);
  f->data = nullptr;
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Pickled by reference, as a def is: the unpickler imports __module__ and looks __qualname__ up.
inline PyObject* reduce(PyObject* self, PyObject*) {
  return data_of(self).qualname.inc_ref().ptr();
}

inline PyObject* make_type() {
  constexpr unsigned int kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                  Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                  Py_TPFLAGS_IMMUTABLETYPE;
  return build_type<FunctionObject>(
      {"valtrix.nimbra.function", sizeof(FunctionObject), kFlags},
      methods(method("__reduce__", reduce, METH_NOARGS)),
      attributes(attribute("__name__", get_name, set_name),
                 attribute("__qualname__", get_qualname, set_qualname),
                 attribute("__doc__", get_doc, set_doc), attribute("__defaults__", get_defaults),
                 attribute("__kwdefaults__", get_kwdefaults), attribute("__signature__", get_signature),
                 attribute("__globals__", get_globals),
                 attribute("__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict)),
      members(offset_member("__vectorcalloffset__", offsetof(FunctionObject, vectorcall)),
              offset_member("__dictoffset__", offsetof(FunctionObject, dict)),
              offset_member("__weaklistoffset__", offsetof(FunctionObject, weakrefs))),
      slots(slot(Py_tp_call, PyVectorcall_Call), slot(Py_tp_descr_get, descr_get), slot(Py_tp_repr, repr),
            slot(Py_tp_getattro, getattro), slot(Py_tp_setattro, setattro), slot(Py_tp_traverse, traverse),
            slot(Py_tp_clear, clear), slot(Py_tp_dealloc, dealloc)));
}

// The key under which the interpreter's state dict holds the package's function type. Every
// module's functions run through the slots of the type that the first module made, so the key names
// what those slots rely on: the toolchain, by pybind11's own identity of its internals (its internals
// version, the compiler and the C++ library and ABI, the same test by which pybind11 lets modules
// share their objects), and a hash of the objects' layout. Modules built alike share the type; a
// module built another way makes its own.
namespace build_key {

inline constexpr std::uint64_t kPrime = 0x100000001b3ULL;

// FNV-1a over the eight bytes of `v`.
constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    h ^= (v >> (8 * i)) & 0xffU;
    h *= kPrime;
  }
  return h;
}

// A class without bases is laid out from its members' sizes and alignments in declaration order, so
// the class's and its members' fix the offsets where offsetof is not allowed (FunctionData holds a
// std::function).
template <class... T>
constexpr std::uint64_t mix_types(std::uint64_t h) {
  ((h = mix(mix(h, sizeof(T)), alignof(T))), ...);
  return h;
}

constexpr std::uint64_t hash() {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  h = mix_types<FunctionObject>(h);
  for (std::size_t offset : {offsetof(FunctionObject, vectorcall), offsetof(FunctionObject, dict),
                             offsetof(FunctionObject, weakrefs), offsetof(FunctionObject, data),
                             offsetof(FunctionObject, destroy)})
    h = mix(h, offset);
  using D = FunctionData;
  h = mix_types<D, decltype(D::state_owner), decltype(D::name), decltype(D::qualname), decltype(D::module),
                decltype(D::doc), decltype(D::globals), decltype(D::params), decltype(D::param_names),
                decltype(D::n_positional), decltype(D::n_required_positional), decltype(D::var_positional),
                decltype(D::var_keyword), decltype(D::impl), decltype(D::signature), decltype(D::captured)>(
      h);
  h = mix_types<Param, decltype(Param::name), decltype(Param::kind), decltype(Param::def)>(h);
  return h;
}

// `stem` followed by the hash in sixteen hex digits.
template <std::size_t N>
consteval std::array<char, N + 16> text(const char (&stem)[N], std::uint64_t h) {
  std::array<char, N + 16> out{};
  for (std::size_t i = 0; i + 1 < N; ++i) out[i] = stem[i];
  for (std::size_t j = 0; j < 16; ++j) out[N - 1 + j] = "0123456789abcdef"[(h >> (60 - 4 * j)) & 0xfU];
  return out;
}

}  // namespace build_key

inline constexpr auto kTypeKey =
    build_key::text("valtrix.nimbra.function/" PYBIND11_INTERNALS_ID "/", build_key::hash());

// The package's function type: made by the first module that needs it and kept in the
// interpreter's state dict, where every other module finds it, so that all public functions are
// instances of one `valtrix.nimbra.function`. The dict holds the reference, so the type lives as
// long as the interpreter and no longer; each module's state keeps it too, for speed.
inline PyTypeObject* shared_type() {
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (state == nullptr) throw std::runtime_error("no interpreter state dict");
  py::str key(kTypeKey.data());
  PyObject* found = PyDict_GetItemWithError(state, key.ptr());  // borrowed
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (found != nullptr) {
    if (!PyType_Check(found)) throw std::runtime_error("the interpreter holds no function type");
    return reinterpret_cast<PyTypeObject*>(found);
  }
  py::object tp = steal_or_throw(make_type());
  if (PyDict_SetItem(state, key.ptr(), tp.ptr()) < 0) throw py::error_already_set();
  // The type pickles by reference, as a class does: the package its __module__ names holds it under
  // its name. A type made by a module built another way finds the name taken and keeps out of it.
  py::object package = import_names("valtrix", {"nimbra"})[0];
  if (!get_optional(package, "function")) package.attr("function") = tp;
  return reinterpret_cast<PyTypeObject*>(tp.ptr());  // the dict keeps it alive
}

// The type as this module's state keeps it.
struct KeptFunctionType {
  PyTypeObject* type;
};

inline PyTypeObject* function_type() {
  return kept<KeptFunctionType>([] {
           PyObject* tp = reinterpret_cast<PyObject*>(shared_type());
           return KeptFunctionType{
               reinterpret_cast<PyTypeObject*>(keep(py::reinterpret_borrow<py::object>(tp)).ptr())};
         })
      .type;
}

}  // namespace detail

inline PyObject* FunctionAccess::call(PyObject* self, PyObject* const* argv, size_t nargsf,
                                      PyObject* kwnames) {
  detail::FunctionData& d = detail::data_of(self);
  const std::size_t nargs = PyVectorcall_NARGS(nargsf);
  // Outside the try: a thread parked below must not drop the references its arguments hold.
  Args a;
  try {
    a.globals_ = d.globals;
    a.captured_ = d.captured;
    a.values_.assign(d.params.size(), nullptr);
    const std::size_t npos = d.n_positional;
    const std::size_t nfill = nargs < npos ? nargs : npos;
    for (std::size_t i = 0; i < nfill; ++i) a.values_[i] = argv[i];
    if (d.var_positional >= 0) {
      std::size_t extra = nargs > npos ? nargs - npos : 0;
      a.varargs_ = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(extra)));
      PyObject* t = a.varargs_.ptr();
      for (std::size_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(argv[npos + i]));
      a.values_[d.var_positional] = t;
    }
    if (d.var_keyword >= 0) {
      a.varkw_ = py::dict();
      a.values_[d.var_keyword] = a.varkw_.ptr();
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = argv[nargs + k];
      // By identity first, then by text, as the interpreter matches keywords: a caller's keyword is
      // most often the very interned name of the parameter.
      int found = -1;
      for (int by_text = 0; by_text < 2 && found < 0; ++by_text) {
        for (std::size_t i = 0; i < d.params.size(); ++i) {
          const Kind kind = d.params[i].kind;
          if (kind == Kind::VarPositional || kind == Kind::VarKeyword) continue;
          PyObject* pname = d.param_names[i].ptr();
          if (by_text ? PyUnicode_Compare(pname, key) == 0 : pname == key) {
            found = static_cast<int>(i);
            break;
          }
        }
      }
      if (found < 0) {
        if (d.var_keyword < 0)
          detail::raise_type_error(
              py::str("{}() got an unexpected keyword argument '{}'").format(d.qualname, py::handle(key)));
        if (PyDict_SetItem(a.varkw_.ptr(), key, value) < 0) throw py::error_already_set();
        continue;
      }
      if (a.values_[found] != nullptr)
        detail::raise_type_error(
            py::str("{}() got multiple values for argument '{}'").format(d.qualname, py::handle(key)));
      a.values_[found] = value;
    }
    // Checked after the keywords, as the interpreter does: an unknown or repeated keyword is reported
    // before a count of positional arguments.
    if (nargs > npos && d.var_positional < 0) {
      std::size_t kwonly_given = 0;
      for (std::size_t i = 0; i < d.params.size(); ++i)
        if (d.params[i].kind == Kind::KeywordOnly && a.values_[i] != nullptr) ++kwonly_given;
      const std::size_t with_default = npos - d.n_required_positional;
      const std::string takes = with_default == 0 ? std::to_string(npos)
                                                  : "from " + std::to_string(d.n_required_positional) +
                                                        " to " + std::to_string(npos);
      const bool plural = with_default != 0 || npos != 1;
      std::string given = std::to_string(nargs);
      if (kwonly_given > 0)
        given += std::string(" positional argument") + (nargs != 1 ? "s" : "") + " (and " +
                 std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") +
                 ")";
      const std::string text = "() takes " + takes + " positional argument" + (plural ? "s" : "") + " but " +
                               given + (nargs == 1 && kwonly_given == 0 ? " was" : " were") + " given";
      detail::raise_type_error(py::str(d.qualname) + py::str(text));
    }
    std::vector<std::string> missing_pos, missing_kw;
    for (std::size_t i = 0; i < d.params.size(); ++i) {
      if (a.values_[i] != nullptr) continue;
      const Param& p = d.params[i];
      if (p.def) {
        a.values_[i] = p.def.ptr();
      } else if (p.kind == Kind::KeywordOnly) {
        missing_kw.push_back(p.name);
      } else {
        missing_pos.push_back(p.name);
      }
    }
    if (!missing_pos.empty() || !missing_kw.empty()) {
      const bool pos = !missing_pos.empty();
      const auto& names = pos ? missing_pos : missing_kw;
      const std::string what = pos ? " positional argument" : " keyword-only argument";
      const std::string text = "() missing " + std::to_string(names.size()) + " required" + what +
                               (names.size() == 1 ? ": " : "s: ") + detail::join_names(names);
      detail::raise_type_error(py::str(d.qualname) + py::str(text));
    }
    py::object result = d.impl(a);
    if (!result) Py_RETURN_NONE;
    return result.release().ptr();
  } catch (...) {
    set_python_error();
  }
  return nullptr;
}

namespace detail {
// Make a function object from its parameters and body; the signature-typed makers below and the
// class helper come here. `qualname` defaults to `name`; methods pass "Class.method".
inline py::object make_function_from(py::handle module, const char* name, std::vector<Param> params,
                                     Impl impl, const char* doc = nullptr, const char* qualname = nullptr) {
  auto data = std::make_unique<detail::FunctionData>();
  data->state_owner = py::reinterpret_borrow<py::object>(State::get().owner());
  data->name = py::str(name);
  data->qualname = py::str(qualname ? qualname : name);
  data->globals = module.attr("__dict__");
  data->module = module.attr("__name__");
  data->doc = doc ? py::object(py::str(doc)) : py::object(py::none());
  bool seen_star = false;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    data->param_names.push_back(py::reinterpret_borrow<py::object>(kept_name(p.name)));
    switch (p.kind) {
      case Kind::Positional:
        if (seen_star) throw std::logic_error("positional parameter after *args");
        ++data->n_positional;
        if (!p.def) data->n_required_positional = data->n_positional;
        break;
      case Kind::VarPositional:
        data->var_positional = static_cast<int>(i);
        seen_star = true;
        break;
      case Kind::KeywordOnly:
        seen_star = true;
        break;
      case Kind::VarKeyword:
        data->var_keyword = static_cast<int>(i);
        break;
    }
  }
  data->params = std::move(params);
  data->impl = std::move(impl);

  PyTypeObject* tp = detail::function_type();
  py::object made = steal_or_throw(reinterpret_cast<PyObject*>(PyObject_GC_New(detail::FunctionObject, tp)));
  auto* obj = reinterpret_cast<detail::FunctionObject*>(made.ptr());
  obj->vectorcall = &FunctionAccess::call;
  obj->dict = nullptr;
  obj->weakrefs = nullptr;
  obj->data = data.release();
  obj->destroy = &detail::destroy_data;
  PyObject_GC_Track(obj);
  return made;
}
}  // namespace detail

}  // namespace nimbra
