// Lookup caches for code that reads the same attributes and module globals on every call, as the
// interpreter's own inline caches do for Python code.
//
// SlotAttr: an attribute that the object's type keeps in a __slots__ member is read at its offset
// while the type is unchanged (its version tag is the same); every other read, and every miss,
// takes the interpreter's ordinary path, with its errors.
// GlobalName: a module global is re-read only when the module's dict has changed since the last
// read (the dict's version tag), or the builtins' dict when the name lives there.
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
    learn(tp);
    PyObject* v = PyObject_GetAttr(o, name_.ptr());
    if (v == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
  }

 private:
  struct Entry {
    PyTypeObject* type = nullptr;  // compared only, never dereferenced unless it matches
    unsigned int version = 0;
    Py_ssize_t offset = 0;
  };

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
    PyObject* g = globals.ptr();
    PyObject* builtins = PyEval_GetBuiltins();
#if PY_VERSION_HEX < 0x030C0000
    const uint64_t version = reinterpret_cast<PyDictObject*>(g)->ma_version_tag;
    const uint64_t builtins_version = builtins ? reinterpret_cast<PyDictObject*>(builtins)->ma_version_tag : 0;
    if (value_ != nullptr && g == dict_ && version == version_ && builtins == builtins_ &&
        builtins_version == builtins_version_)
      return py::reinterpret_borrow<py::object>(value_);
#endif
    PyObject* v = PyDict_GetItemWithError(g, name_.ptr());
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (v == nullptr && builtins != nullptr) {
      v = PyDict_GetItemWithError(builtins, name_.ptr());
      if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    }
    if (v == nullptr) raise(PyExc_NameError, py::str("name '{}' is not defined").format(name_));
#if PY_VERSION_HEX < 0x030C0000
    // Held borrowed: the dict that holds the value keeps it alive while neither version changes.
    dict_ = g;
    version_ = version;
    builtins_ = builtins;
    builtins_version_ = builtins_version;
    value_ = v;
#endif
    return py::reinterpret_borrow<py::object>(v);
  }

 private:
  py::object name_;
  mutable PyObject* dict_ = nullptr;
  mutable uint64_t version_ = 0;
  mutable PyObject* builtins_ = nullptr;
  mutable uint64_t builtins_version_ = 0;
  mutable PyObject* value_ = nullptr;
};

}  // namespace nimbra
