// The definition tables of a type made with PyType_FromSpec, built one way for every type of ours (the
// function type, the coroutine and generator types, the classes with C++ state). A table lists its
// entries in order; an entry that one kind of type lacks is given as when(condition, entry) and
// left out where the condition fails, never written as an end marker, so no entry after it can
// vanish. The end markers are added here, and the method, attribute and member tables are slotted
// in by build_type itself.
//
//   return build_type<Tag>(TypeSpec{"valtrix.nimbra.x", sizeof(Object), flags},
//                         methods(method("__reduce__", reduce, METH_NOARGS)),
//                         attributes(attribute("__name__", get_name)),
//                         members(offset_member("__weaklistoffset__", offsetof(Object, weakrefs))),
//                         slots(slot(Py_tp_dealloc, dealloc), when(iterates, slot(Py_tp_iter, iter))));
//
// The interpreter copies the slots, the PyType_Spec and the name into the type, but reads the method and
// attribute tables (and, on some versions, the member table) through pointers for the type's life.
// Those three are kept in storage of the process's life, one per Tag (a type of the builder's own):
// plain C tables that hold no Python object. Each type is made once in a process (a module imported
// again gets the first import's names); one made again from the same Tag would read the tables the
// first filled, and different tables under one Tag are refused (SystemError).
#pragma once

#include <Python.h>
#include <structmember.h>

#include <cstddef>

namespace nimbra::detail {

// An entry that a table holds only where `on` is true.
template <class Entry>
struct Maybe {
  bool on;
  Entry entry;
};

template <class Entry>
Maybe<Entry> when(bool on, const Entry& entry) {
  return {on, entry};
}

// The entries of one table in order, then zero entries to the end: room for every entry given
// and the end marker, so leaving an entry out only shortens the table.
template <class Entry, std::size_t N>
struct Table {
  Entry entries[N + 1]{};
  std::size_t size = 0;

  void add(const Entry& e) { entries[size++] = e; }
  void add(const Maybe<Entry>& e) {
    if (e.on) add(e.entry);
  }
};

template <class Entry, class... E>
Table<Entry, sizeof...(E)> table_of(const E&... entries) {
  Table<Entry, sizeof...(E)> t;
  (t.add(entries), ...);
  return t;
}

// Each entry is an Entry or a Maybe<Entry> of the table's kind.
template <class... E>
auto methods(const E&... e) {
  return table_of<PyMethodDef>(e...);
}
template <class... E>
auto attributes(const E&... e) {
  return table_of<PyGetSetDef>(e...);
}
template <class... E>
auto members(const E&... e) {
  return table_of<PyMemberDef>(e...);
}
template <class... E>
auto slots(const E&... e) {
  return table_of<PyType_Slot>(e...);
}

// A method of any of the interpreter's calling conventions, named by `flags`.
template <class F>
PyMethodDef method(const char* name, F* f, int flags, const char* doc = nullptr) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), flags, doc};
}

inline PyGetSetDef attribute(const char* name, getter get, setter set = nullptr) {
  return {name, get, set, nullptr, nullptr};
}

// A read-only offset the interpreter reads from the type (__weaklistoffset__, __dictoffset__,
// __vectorcalloffset__).
inline PyMemberDef offset_member(const char* name, std::size_t offset) {
  return {name, T_PYSSIZET, static_cast<Py_ssize_t>(offset), READONLY, nullptr};
}

template <class F>
PyType_Slot slot(int id, F* f) {
  return {id, reinterpret_cast<void*>(f)};
}

struct TypeSpec {
  const char* name;  // qualified; the interpreter copies it
  int basicsize;
  unsigned int flags;
};

// A table of the process's life for the builder Tag, zero until filled.
template <class Tag, class Entry, std::size_t N>
inline Entry kept_table[N + 1];
template <class Tag, class Entry, std::size_t N>
inline bool kept_table_filled = false;

inline bool same_entry(const PyMethodDef& a, const PyMethodDef& b) {
  return a.ml_name == b.ml_name && a.ml_meth == b.ml_meth && a.ml_flags == b.ml_flags && a.ml_doc == b.ml_doc;
}
inline bool same_entry(const PyGetSetDef& a, const PyGetSetDef& b) {
  return a.name == b.name && a.get == b.get && a.set == b.set && a.doc == b.doc && a.closure == b.closure;
}
inline bool same_entry(const PyMemberDef& a, const PyMemberDef& b) {
  return a.name == b.name && a.type == b.type && a.offset == b.offset && a.flags == b.flags && a.doc == b.doc;
}

// The kept copy of `t` for Tag, or null with SystemError where Tag's tables were filled with others.
template <class Tag, class Entry, std::size_t N>
Entry* keep_table(const Table<Entry, N>& t) {
  Entry* kept = kept_table<Tag, Entry, N>;
  if (!kept_table_filled<Tag, Entry, N>) {
    for (std::size_t i = 0; i < t.size; ++i) kept[i] = t.entries[i];
    kept_table_filled<Tag, Entry, N> = true;
    return kept;
  }
  bool same = true;
  for (std::size_t i = 0; i <= N; ++i) same = same && same_entry(kept[i], t.entries[i]);
  if (same) return kept;
  PyErr_SetString(PyExc_SystemError, "a type's definition tables differ from those it was first made with");
  return nullptr;
}

// The type that `spec` (a PyType_Spec in our form) describes, with the given tables: a new reference, or null
// with the error set.
template <class Tag, std::size_t M, std::size_t A, std::size_t Mem, std::size_t S>
PyObject* build_type(const TypeSpec& spec, const Table<PyMethodDef, M>& method_table,
                     const Table<PyGetSetDef, A>& attribute_table,
                     const Table<PyMemberDef, Mem>& member_table, const Table<PyType_Slot, S>& slot_table) {
  PyMethodDef* kept_methods = keep_table<Tag>(method_table);
  PyGetSetDef* kept_attributes = keep_table<Tag>(attribute_table);
  PyMemberDef* kept_members = keep_table<Tag>(member_table);
  if (kept_methods == nullptr || kept_attributes == nullptr || kept_members == nullptr) return nullptr;
  Table<PyType_Slot, S + 3> all;
  for (std::size_t i = 0; i < slot_table.size; ++i) all.add(slot_table.entries[i]);
  all.add(when(method_table.size > 0, PyType_Slot{Py_tp_methods, kept_methods}));
  all.add(when(attribute_table.size > 0, PyType_Slot{Py_tp_getset, kept_attributes}));
  all.add(when(member_table.size > 0, PyType_Slot{Py_tp_members, kept_members}));
  PyType_Spec made = {spec.name, spec.basicsize, 0, spec.flags, all.entries};
  return PyType_FromSpec(&made);
}

}  // namespace nimbra::detail
