// Classes whose instances hold C++ state: the package's one way to make one. The type is a C type
// made by PyType_FromSpec, as the interpreter's own are, with object as its only base.
//
//   struct Shelf {
//     ...
//     template <class F> void each_object(F&& visit) const;  // shows every object it holds
//     void clear();                                          // drops them: release_held(*this)
//   };
//   cpp_class<Shelf>(m, "_BarShelf");              // the module body: the type, bound in the module
//   py::object shelf = new_instance<Shelf>();      // an instance, its value made from the arguments
//   Shelf* s = state_of<Shelf>(obj);               // its value, or null for any other object
//
// Only C++ makes an instance, so none exists without its state: Python code cannot call the type,
// subclass it or change it (TypeError, as for the interpreter's own types), and an instance refuses
// pickling and copying at every protocol (TypeError) instead of being rebuilt by copyreg from a
// base. The collector sees what each value holds (each_object; a null object is skipped) and breaks
// a cycle through it (clear, which leaves a value that its methods still answer for). A T with
// `py::object next()` is an iterator that ends as a generator does: iter(x) is x, next(x) gives what
// next() returns and ends with a bare StopIteration where it returns a null object; a StopIteration
// thrown out of next() (from Python code it called) raises RuntimeError("generator raised
// StopIteration") chained to it, so that it never reads as the end.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>
#include <structmember.h>

#include <concepts>
#include <cstddef>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "nimbra/detail/type_tables.hpp"
#include "nimbra/py_core.hpp"

namespace nimbra {

namespace detail {

// The instance layout: the value sits in storage of its own size and alignment, so the layout stays
// a plain C struct whatever T holds.
template <class T>
struct CppInstance {
  PyObject_HEAD PyObject* weakrefs;
  PyObject* state_owner;  // the owner of the module's state, which the value's code reads
  alignas(T) unsigned char storage[sizeof(T)];
  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
concept Iterating = requires(T& t) {
  { t.next() } -> std::same_as<py::object>;
};

// Pickling and copying reach this through object.__reduce_ex__ at every protocol.
inline PyObject* refuse_pickle(PyObject* self, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
  return nullptr;
}

template <class T>
struct CppClassSlots {
  using Instance = CppInstance<T>;

  static T& value_of(PyObject* self) { return reinterpret_cast<Instance*>(self)->value(); }

  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<Instance*>(self)->state_owner);
    int status = 0;
    value_of(self).each_object([&](const py::object& o) {
      if (status == 0 && o) status = visit(o.ptr(), arg);
    });
    return status;
  }

  static int clear(PyObject* self) {
    value_of(self).clear();
    return 0;
  }

  static void dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // A value may hold another instance, and that one the next: a long chain is freed without
    // recursing once per link, as the interpreter frees its own containers.
    // clang-format off
    Py_TRASHCAN_BEGIN(self, dealloc)
      auto* o = reinterpret_cast<Instance*>(self);
      if (o->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
      o->value().~T();
      PyObject* state_owner = o->state_owner;  // let go once the value is gone
      tp->tp_free(self);
      Py_DECREF(state_owner);
      Py_DECREF(tp);
    Py_TRASHCAN_END
    // clang-format on
  }

  static PyObject* iternext(PyObject* self) {
    if constexpr (Iterating<T>) {
      try {
        return value_of(self).next().release().ptr();  // null without an error: the end
      } catch (...) {
        set_python_error();
        stop_iteration_as_runtime_error("generator");
      }
    }
    return nullptr;
  }

  static py::object make_type(const std::string& name) {
    constexpr unsigned int kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                    Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
    return steal_or_throw(build_type<Instance>(
        {name.c_str(), static_cast<int>(sizeof(Instance)), kFlags},
        methods(method("__reduce__", refuse_pickle, METH_NOARGS)), attributes(),
        members(offset_member("__weaklistoffset__", offsetof(Instance, weakrefs))),
        slots(slot(Py_tp_traverse, traverse), slot(Py_tp_clear, clear), slot(Py_tp_dealloc, dealloc),
              when(Iterating<T>, slot(Py_tp_iter, PyObject_SelfIter)),
              when(Iterating<T>, slot(Py_tp_iternext, iternext)))));
  }
};

// The type as this module's state keeps it.
template <class T>
struct KeptCppClass {
  PyTypeObject* type;
};

}  // namespace detail

// Make the class `name` of module `m` whose instances hold a T, and bind it in the module; made once
// per module, and kept in its state.
template <class T>
py::object cpp_class(py::module_& m, const char* name) {
  const auto& k = kept<detail::KeptCppClass<T>>([&] {
    const std::string full = py::str(m.attr("__name__")).cast<std::string>() + "." + name;
    py::handle tp = keep(detail::CppClassSlots<T>::make_type(full));
    return detail::KeptCppClass<T>{reinterpret_cast<PyTypeObject*>(tp.ptr())};
  });
  py::object tp = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(k.type));
  m.attr(name) = tp;
  return tp;
}

// A new instance of the module's class of T, its value made from `args`.
template <class T, class... A>
py::object new_instance(A&&... args) {
  static_assert(std::is_nothrow_move_constructible_v<T>, "the value moves into the instance");
  T value(std::forward<A>(args)...);
  PyTypeObject* tp = kept<detail::KeptCppClass<T>>().type;
  using Instance = detail::CppInstance<T>;
  py::object made = steal_or_throw(reinterpret_cast<PyObject*>(PyObject_GC_New(Instance, tp)));
  auto* o = reinterpret_cast<Instance*>(made.ptr());
  o->weakrefs = nullptr;
  o->state_owner = Py_NewRef(State::get().owner().ptr());
  new (o->storage) T(std::move(value));
  PyObject_GC_Track(o);
  return made;
}

// The value of an instance of the module's class of T, or null where `obj` is anything else (the
// class has no subclasses).
template <class T>
T* state_of(py::handle obj) {
  if (Py_TYPE(obj.ptr())->tp_dealloc != &detail::CppClassSlots<T>::dealloc) return nullptr;
  return &detail::CppClassSlots<T>::value_of(obj.ptr());
}

}  // namespace nimbra
