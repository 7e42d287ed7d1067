// Lookup caches for code that reads the same attributes and module globals on every call, as the
// interpreter's own inline caches do for Python code.
//
// SlotAttr: an attribute that the object's type keeps in a __slots__ member is read at its offset
// while the type is unchanged (its version tag is the same); every other read, and every miss,
// takes the interpreter's ordinary path, with its errors.
// GlobalName: a module global is re-read only when the module's dict has changed since the last
// read (the dict's version tag), or the builtins' dict when the name lives there.
// ClassAttr: `cls.name` on a class whose metatype looks attributes up as `type` does, kept while
// neither the class nor its metatype has changed: a plain value (an enumeration member) is handed
// back as it is, a classmethod's function is called with the class in front, as the bound method
// would call it.
// NewInstance: `cls(*args, **kw)` for a plain class (object's __new__, a def __init__), without
// the argument tuple and keyword dict that the generic type call builds and unpacks again.
#pragma once

#include <Python.h>
#include <structmember.h>

#include <cstdint>

#include "nimbra/py_function.hpp"

namespace nimbra {

class SlotAttr {
 public:
  explicit SlotAttr(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw py::error_already_set();
    name_ = py::reinterpret_steal<py::object>(s);
  }
  const py::object& name() const { return name_; }

  // obj.<name>, a new reference.
  py::object get(py::handle obj) const {
    PyObject* o = obj.ptr();
    PyTypeObject* tp = Py_TYPE(o);
    for (const Entry& e : entries_) {
      if (e.type == tp && e.version != 0 && tp->tp_version_tag == e.version) {
        PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + e.offset);
        if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
        break;  // an unset slot: the ordinary path raises the AttributeError
      }
    }
    return get_slow(o);
  }

 private:
  struct Entry {
    PyTypeObject* type = nullptr;  // compared only, never dereferenced unless it matches
    unsigned int version = 0;
    Py_ssize_t offset = 0;
  };

  // Kept out of line, so that the cached read above stays small enough to be inlined.
  [[gnu::noinline]] py::object get_slow(PyObject* o) const {
    learn(Py_TYPE(o));
    PyObject* v = PyObject_GetAttr(o, name_.ptr());
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
  }

  void learn(PyTypeObject* tp) const {
    if (tp->tp_getattro != PyObject_GenericGetAttr) return;
    PyObject* descr = _PyType_Lookup(tp, name_.ptr());  // borrowed; gives the type a version tag
    if (descr == nullptr || !Py_IS_TYPE(descr, &PyMemberDescr_Type)) return;
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) || tp->tp_version_tag == 0) return;
    const PyMemberDef* def = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    if (def->type != T_OBJECT_EX || (def->flags & READ_RESTRICTED) != 0) return;
    Entry& slot = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    slot = Entry{tp, tp->tp_version_tag, def->offset};
  }

  static constexpr int kEntries = 4;
  py::object name_;
  mutable Entry entries_[kEntries];
  mutable int next_ = 0;
};

class GlobalName {
 public:
  explicit GlobalName(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw py::error_already_set();
    name_ = py::reinterpret_steal<py::object>(s);
  }
  const py::object& name() const { return name_; }

  // The global `name` of `globals` (a module's dict), then of the builtins; NameError otherwise.
  py::object get(py::handle globals) const {
#if PY_VERSION_HEX < 0x030C0000
    PyObject* g = globals.ptr();
    if (value_ != nullptr && g == dict_ && reinterpret_cast<PyDictObject*>(g)->ma_version_tag == version_) {
      // A name the module itself holds hides the builtins' one: they matter only for a builtin.
      if (builtins_ == nullptr) return py::reinterpret_borrow<py::object>(value_);
      PyObject* builtins = PyEval_GetBuiltins();
      if (builtins == builtins_ &&
          reinterpret_cast<PyDictObject*>(builtins)->ma_version_tag == builtins_version_)
        return py::reinterpret_borrow<py::object>(value_);
    }
#endif
    return lookup(globals.ptr());
  }

 private:
  // Kept out of line, so that the cached read above stays small enough to be inlined.
  [[gnu::noinline]] py::object lookup(PyObject* g) const {
    PyObject* builtins = PyEval_GetBuiltins();
#if PY_VERSION_HEX < 0x030C0000
    const uint64_t version = reinterpret_cast<PyDictObject*>(g)->ma_version_tag;
    const uint64_t builtins_version = builtins ? reinterpret_cast<PyDictObject*>(builtins)->ma_version_tag : 0;
#endif
    PyObject* v = PyDict_GetItemWithError(g, name_.ptr());
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    const bool in_module = v != nullptr;
    if (v == nullptr && builtins != nullptr) {
      v = PyDict_GetItemWithError(builtins, name_.ptr());
      if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    }
    if (v == nullptr) raise(PyExc_NameError, py::str("name '{}' is not defined").format(name_));
#if PY_VERSION_HEX < 0x030C0000
    // Held borrowed: the dict that holds the value keeps it alive while its version is unchanged.
    dict_ = g;
    version_ = version;
    builtins_ = in_module ? nullptr : builtins;
    builtins_version_ = builtins_version;
    value_ = v;
#endif
    return py::reinterpret_borrow<py::object>(v);
  }

  py::object name_;
  mutable PyObject* dict_ = nullptr;
  mutable uint64_t version_ = 0;
  mutable PyObject* builtins_ = nullptr;  // where the value was found, when not in the module
  mutable uint64_t builtins_version_ = 0;
  mutable PyObject* value_ = nullptr;
};

namespace detail {

// A class's version tag, or 0 when it has none (the class was changed and not looked at since, or
// the interpreter ran out of tags). Tags are never reused, so an equal non-zero tag means the
// same, unchanged class.
inline unsigned int type_version(PyTypeObject* tp) {
  return PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) ? tp->tp_version_tag : 0;
}

// The offset of classmethod's function, read from its __func__ member so that a classmethod
// whose __init__ is run again is followed too.
inline Py_ssize_t classmethod_func_offset() {
  static Py_ssize_t offset = [] {
    PyObject* descr = _PyType_Lookup(&PyClassMethod_Type, py::str("__func__").ptr());
    if (descr == nullptr || !Py_IS_TYPE(descr, &PyMemberDescr_Type)) return Py_ssize_t(-1);
    const PyMemberDef* def = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    return def->type == T_OBJECT ? def->offset : Py_ssize_t(-1);
  }();
  return offset;
}

}  // namespace detail

// A class attribute taken now and called later, as `f = cls.name` ... `f(*args)` does: a
// classmethod keeps the function and the class it was taken from.
class BoundClassAttr {
 public:
  // f(*args), keyword values last with their names in `kwnames`.
  py::object call(std::initializer_list<py::handle> args, py::handle kwnames = py::handle()) const {
    PyObject* argv[17];
    const std::size_t n = args.size();
    if (n > 16) throw std::logic_error("too many call arguments");
    std::size_t i = 1;
    for (py::handle h : args) argv[i++] = h.ptr();
    const std::size_t nkw = kwnames ? std::size_t(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
    PyObject* r;
    if (cls_) {
      argv[0] = cls_.ptr();
      r = PyObject_Vectorcall(func_.ptr(), argv, n + 1 - nkw, kwnames.ptr());
    } else {
      r = PyObject_Vectorcall(func_.ptr(), argv + 1, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                              kwnames.ptr());
    }
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }

 private:
  friend class ClassAttr;
  py::object func_;  // the classmethod's function, or the attribute as read
  py::object cls_;   // the class that goes first, or null
};

class ClassAttr {
 public:
  explicit ClassAttr(const char* text) : name_(interned(text)), getattribute_(interned("__getattribute__")) {}
  const py::object& name() const { return name_; }

  // cls.<name>, a new reference.
  py::object get(py::handle cls) const {
    if (found(cls) && kind_ == Kind::Value) return py::reinterpret_borrow<py::object>(value_);
    return steal(PyObject_GetAttr(cls.ptr(), name_.ptr()));
  }

  // f = cls.<name>, to be called later; a classmethod is not made into a bound method.
  BoundClassAttr bind(py::handle cls) const {
    BoundClassAttr b;
    if (found(cls) && kind_ == Kind::ClassMethod) {
      PyObject* func =
          *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(value_) + detail::classmethod_func_offset());
      if (func != nullptr && PyFunction_Check(func)) {
        b.func_ = py::reinterpret_borrow<py::object>(func);
        b.cls_ = py::reinterpret_borrow<py::object>(cls);
        return b;
      }
    }
    b.func_ = steal(PyObject_GetAttr(cls.ptr(), name_.ptr()));
    return b;
  }

  // cls.<name>(*args), keyword values last with their names in `kwnames`.
  py::object call(py::handle cls, std::initializer_list<py::handle> args,
                  py::handle kwnames = py::handle()) const {
    return bind(cls).call(args, kwnames);
  }

 private:
  enum class Kind { Other, Value, ClassMethod };

  static py::object steal(PyObject* p) {
    if (p == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
  }

  // Whether `cls.<name>` is known for this very class in its present state; learns it otherwise.
  bool found(py::handle cls) const {
    PyObject* c = cls.ptr();
    PyTypeObject* meta = Py_TYPE(c);
    // The metatype is compared first: a live object of that metatype at the remembered address
    // is a class, and its version tag tells whether it is the remembered one, unchanged.
    if (meta == meta_ && meta_version_ != 0 && detail::type_version(meta) == meta_version_ &&
        c == reinterpret_cast<PyObject*>(type_) && detail::type_version(type_) == version_)
      return true;
    learn(c);
    return false;
  }

  void learn(PyObject* c) const {
    meta_ = nullptr;
    if (!PyType_Check(c)) return;
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(c);
    PyTypeObject* meta = Py_TYPE(c);
    // The metatype must read attributes with type.__getattribute__ (a __getattr__ of its own is
    // asked only for a name that is not found) and hold no attribute of this name itself.
    PyObject* meta_getattribute = _PyType_Lookup(meta, getattribute_.ptr());
    if (meta_getattribute == nullptr ||
        meta_getattribute != _PyType_Lookup(&PyType_Type, getattribute_.ptr()))
      return;
    if (_PyType_Lookup(meta, name_.ptr()) != nullptr) return;
    PyObject* attr = _PyType_Lookup(tp, name_.ptr());
    if (attr == nullptr) return;
    Kind kind = Kind::Other;
    if (Py_TYPE(attr)->tp_descr_get == nullptr)
      kind = Kind::Value;
    else if (Py_IS_TYPE(attr, &PyClassMethod_Type) && detail::classmethod_func_offset() >= 0)
      kind = Kind::ClassMethod;
    if (kind == Kind::Other) return;
    const unsigned int version = detail::type_version(tp), meta_version = detail::type_version(meta);
    if (version == 0 || meta_version == 0) return;
    type_ = tp;
    version_ = version;
    meta_ = meta;
    meta_version_ = meta_version;
    value_ = attr;  // borrowed: the class's dict holds it while the class is unchanged
    kind_ = kind;
  }

  static py::object interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
  }

  py::object name_, getattribute_;
  mutable PyTypeObject* type_ = nullptr;  // compared only, read only when its metatype matches
  mutable unsigned int version_ = 0;
  mutable PyTypeObject* meta_ = nullptr;
  mutable unsigned int meta_version_ = 0;
  mutable PyObject* value_ = nullptr;
  mutable Kind kind_ = Kind::Other;
};

class NewInstance {
 public:
  NewInstance()
      : init_name_(py::reinterpret_steal<py::object>(PyUnicode_InternFromString("__init__"))),
        no_args_(py::reinterpret_steal<py::object>(PyTuple_New(0))) {
    if (!init_name_ || !no_args_) throw py::error_already_set();
  }

  // cls(*args), keyword values last with their names in `kwnames`.
  py::object call(py::handle cls, std::initializer_list<py::handle> args,
                  py::handle kwnames = py::handle()) const {
    PyObject* argv[17];
    const std::size_t n = args.size();
    if (n > 16) throw std::logic_error("too many call arguments");
    std::size_t i = 1;
    for (py::handle h : args) argv[i++] = h.ptr();
    return call(cls, argv, n, kwnames);
  }

  // The same with the `n` values in argv[1..n]; argv[0] is scratch space for the call.
  py::object call(py::handle cls, PyObject** argv, std::size_t n, py::handle kwnames) const {
    const std::size_t nkw = kwnames ? std::size_t(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
    PyObject* init = plain_init(cls.ptr());
    if (init == nullptr)
      return steal(PyObject_Vectorcall(cls.ptr(), argv + 1, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       kwnames.ptr()));
    // What type.__call__ does for such a class: object.__new__ makes the object (it does not look
    // at the arguments when __init__ is the class's own), __init__ runs on it and must answer
    // None; the generic call counts one level of recursion for it.
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (Py_EnterRecursiveCall(" while calling a Python object")) throw py::error_already_set();
    struct Leave {
      ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    py::object obj = steal(tp->tp_new(tp, no_args_.ptr(), nullptr));
    argv[0] = obj.ptr();
    py::object keep = py::reinterpret_borrow<py::object>(init);
    py::object res = steal(PyObject_Vectorcall(init, argv, n + 1 - nkw, kwnames.ptr()));
    if (!res.is_none()) {
      PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                   Py_TYPE(res.ptr())->tp_name);
      throw py::error_already_set();
    }
    return obj;
  }

 private:
  static py::object steal(PyObject* p) {
    if (p == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
  }

  // The class's __init__ function when `cls(...)` is the plain sequence above, else null.
  PyObject* plain_init(PyObject* c) const {
    PyTypeObject* meta = Py_TYPE(c);
    if (meta->tp_call != PyType_Type.tp_call) return nullptr;  // also: not a class at all
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(c);
    if (tp->tp_new != PyBaseObject_Type.tp_new || tp->tp_init == PyBaseObject_Type.tp_init ||
        PyType_HasFeature(tp, Py_TPFLAGS_IS_ABSTRACT) || !PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE))
      return nullptr;
    if (tp == type_ && version_ != 0 && detail::type_version(tp) == version_) return init_;
    PyObject* init = _PyType_Lookup(tp, init_name_.ptr());
    const unsigned int version = detail::type_version(tp);
    if (init == nullptr || !PyFunction_Check(init) || version == 0) return nullptr;
    type_ = tp;
    version_ = version;
    init_ = init;  // borrowed: held by the class's MRO while the class is unchanged
    return init;
  }

  py::object init_name_, no_args_;
  mutable PyTypeObject* type_ = nullptr;
  mutable unsigned int version_ = 0;
  mutable PyObject* init_ = nullptr;
};

}  // namespace nimbra
