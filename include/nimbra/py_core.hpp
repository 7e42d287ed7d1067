// The smallest shared layer of Python glue: the pybind11 namespace alias, what a module keeps (its
// state), raising an exception built by calling its type, a caught error handled as in an except
// block, and reading a module global at call time.
// Every other Python helper header stands on this one.
#pragma once

#include <Python.h>
#include <dlfcn.h>
#include <pybind11/pybind11.h>
#include <unistd.h>
#include <unwind.h>

#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nimbra/detail/type_tables.hpp"

namespace nimbra {

namespace py = pybind11;

// Raise `type(*args)`: the exception carries exactly the given arguments.
template <class... A>
[[noreturn]] void raise(py::handle type, A&&... args) {
  py::object exc = type(std::forward<A>(args)...);
  PyErr_SetObject(type.ptr(), exc.ptr());
  throw py::error_already_set();
}

// The new reference a raw C call returned (as T: py::str for a call that makes a str), or its Python
// error thrown when it returned null. The one wrapping of a raw call that returns a new reference;
// a status result is `if (PyX_...(...) < 0) throw py::error_already_set();`, a borrowed result that
// may be null with an error set `if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();`.
// The throw is kept out of line, so that what is left (a test and a branch) inlines into every hot path.
namespace detail {
[[noreturn, gnu::cold, gnu::noinline]] inline void throw_python_error() {
  throw py::error_already_set();
}
}  // namespace detail

template <class T = py::object>
inline T steal_or_throw(PyObject* p) {
  if (p == nullptr) [[unlikely]]
    detail::throw_python_error();
  return py::reinterpret_steal<T>(p);
}

// Empty `held` (a container, an optional, a smart pointer or a struct that holds Python objects), or
// put `value` in its place, as the interpreter empties its own containers: what it held is moved out
// first and let go only once `held` is whole again. A release may run a finaliser, and that may call
// back into the code that owns `held`: it finds it empty (or holding `value`), never half destroyed.
// The one way to clear, replace or reset such a thing where Python code can reach it.
template <class T, class U = T>
void release_held(T& held, U&& value = T()) {
  [[maybe_unused]] T gone = std::exchange(held, std::forward<U>(value));
}

// ---- What a module keeps ------------------------------------------------------------------------
//
// Every Python object a module holds beyond one call (what it imported and compares its globals
// against, its own functions and types, its caches, the interned names it looks things up by) is
// kept in the module's state, and nowhere else:
//   - the objects sit in one list per module, which the collector sees as it sees any list;
//   - C++ reaches them through structs of borrowed handles into that list (`kept<T>(make)`), made
//     once and found again through one pointer per struct type;
//   - the state is owned by a small object of its own (`owner()`), which the interpreter's state dict
//     holds, and so does every object of ours that reads the state after Python code has run: each
//     function, coroutine and generator object and `cpp_class` instance holds its module's owner, as
//     a heap type made from a module holds the module. The state is deleted (and the pointers reset)
//     when the last holder lets go: at teardown, after the collector has run every finaliser of the
//     objects that read it, and never while one of them can still run. The owner shows the collector
//     its list and breaks no cycle itself: the collector breaks one through the list or the objects
//     in it, only once every finaliser has run.
// A C++ static never holds a Python object of its own.
class State {
 public:
  // This module's state, made on first use (the module entry makes it before the module body runs).
  static State& get() {
    State*& s = current();
    if (s == nullptr) s = make();
    return *s;
  }

  // This module's state if it has been made (null before the first import and after teardown).
  static State* existing() { return current(); }

  // The object that owns this state (borrowed): an object of ours that reads the state holds it.
  py::handle owner() const { return owner_; }

  // The module object itself, kept by the module entry before the body runs.
  py::handle module() const { return module_; }
  void keep_module(py::object m) { module_ = keep(std::move(m)); }

  // The module's names as its first import left them: a later import in the same interpreter (after
  // the module was removed from sys.modules) gets a new module holding these.
  py::handle first_names() const { return first_names_; }
  void keep_first_names(py::object names) { first_names_ = keep(std::move(names)); }

  // Holds `value` for the module's life; the handle is borrowed from the state.
  py::handle keep(py::object value) {
    if (PyList_Append(kept_, value.ptr()) < 0) throw py::error_already_set();
    return value;
  }

  // A place in the state for an object the module replaces over time (a cache's last key). It lives
  // in a struct of the state (kept<T>), so never longer than the list it points into.
  class Slot {
   public:
    py::handle get() const { return PyList_GET_ITEM(list_, at_); }
    void set(py::object value) const {
      PyObject* old = PyList_GET_ITEM(list_, at_);
      PyList_SET_ITEM(list_, at_, value.release().ptr());
      Py_DECREF(old);
    }

   private:
    friend class State;
    Slot(PyObject* list, Py_ssize_t at) : list_(list), at_(at) {}
    PyObject* list_;
    Py_ssize_t at_;
  };
  Slot slot(py::object initial) {
    keep(std::move(initial));
    return Slot(kept_, PyList_GET_SIZE(kept_) - 1);
  }

  // The interned str of a text, kept: module globals, call keywords and attribute names are looked up
  // on every call, and making and hashing the str each time would cost more than the lookup.
  PyObject* interned_text(const std::string& text) {
    auto found = by_text_.find(text);
    if (found != by_text_.end()) return found->second;
    py::object made =
        steal_or_throw(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    PyObject* str = made.release().ptr();
    PyUnicode_InternInPlace(&str);
    keep(py::reinterpret_steal<py::object>(str));
    by_text_.emplace(text, str);
    return str;
  }

  // The same for a name given as a C string, found by its address first (names are string literals)
  // and its text confirmed, so a name in a reused buffer is never mistaken for another.
  PyObject* interned(const char* name) {
    auto at = by_address_.find(name);
    if (at != by_address_.end() && at->second.text == name) return at->second.str;
    std::string text(name);
    PyObject* str = interned_text(text);
    by_address_.insert_or_assign(name, Seen{std::move(text), str});
    return str;
  }

  // The module's struct of kept handles of type T, made by `make` on first use (whatever `make` keeps
  // goes through keep()).
  template <class T, class Make>
  static const T& kept(Make&& make) {
    if (T* found = Held<T>::found) return *found;
    State& s = get();
    auto held = std::make_unique<Held<T>>(std::forward<Make>(make)());
    T* value = &held->value;
    s.held_.push_back(std::move(held));
    Held<T>::found = value;
    return *value;
  }

  // The struct a module body made with kept<T>(make); RuntimeError when there is none (the module's
  // state was released at interpreter teardown).
  template <class T>
  static const T& kept() {
    if (T* found = Held<T>::found) return *found;
    raise(PyExc_RuntimeError, "the module's state is gone");
  }

  State(const State&) = delete;
  State& operator=(const State&) = delete;

 private:
  struct Seen {
    std::string text;
    PyObject* str;
  };
  struct HeldBase {
    virtual ~HeldBase() = default;
  };
  template <class T>
  struct Held final : HeldBase {
    explicit Held(T v) : value(std::move(v)) {}
    ~Held() override { found = nullptr; }
    T value;
    static inline T* found = nullptr;  // the one way back to the struct, reset with the state
  };

  State() : kept_(steal_or_throw(PyList_New(0)).release().ptr()) {}
  ~State() {
    held_.clear();
    by_address_.clear();
    by_text_.clear();
    Py_DECREF(kept_);
  }

  // The one pointer to the module's state: borrowed from its owner, reset when the owner goes.
  static State*& current() {
    static State* state = nullptr;
    return state;
  }

  // The owner's layout and slots. It holds the state alone; the collector sees the list of what the
  // module keeps through it. It has no clear: the state stays whole while anything holds the owner.
  struct Owner {
    PyObject_HEAD State* state;
  };

  static int traverse_owner(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    State* s = reinterpret_cast<Owner*>(self)->state;
    if (s != nullptr) Py_VISIT(s->kept_);
    return 0;
  }

  static void dealloc_owner(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    State* s = std::exchange(reinterpret_cast<Owner*>(self)->state, nullptr);
    if (current() == s) current() = nullptr;
    delete s;
    tp->tp_free(self);
    Py_DECREF(tp);
  }

  static State* make() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (dict == nullptr) throw std::runtime_error("no interpreter state dict");
    constexpr unsigned int kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                    Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
    py::object type =
        steal_or_throw(detail::build_type<Owner>({kOwnerName, static_cast<int>(sizeof(Owner)), kFlags},
                                                 detail::methods(), detail::attributes(), detail::members(),
                                                 detail::slots(detail::slot(Py_tp_traverse, traverse_owner),
                                                               detail::slot(Py_tp_dealloc, dealloc_owner))));
    std::unique_ptr<State, void (*)(State*)> made(new State(), [](State* p) { delete p; });
    py::object owner = steal_or_throw(
        reinterpret_cast<PyObject*>(PyObject_GC_New(Owner, reinterpret_cast<PyTypeObject*>(type.ptr()))));
    State* s = made.release();  // the owner owns the state from here
    reinterpret_cast<Owner*>(owner.ptr())->state = s;
    s->owner_ = owner.ptr();
    PyObject_GC_Track(owner.ptr());
    py::str key("valtrix.nimbra.module_states");
    PyObject* states = PyDict_SetDefault(dict, key.ptr(), py::list().ptr());  // borrowed
    if (states == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (states == nullptr || !PyList_Check(states))
      throw std::runtime_error("the interpreter state dict holds no list of module states");
    if (PyList_Append(states, owner.ptr()) < 0) throw py::error_already_set();
    return s;
  }

  static constexpr const char* kOwnerName = "valtrix.nimbra.module_state";

  PyObject* kept_;
  PyObject* owner_ = nullptr;  // borrowed: the owner outlives its state
  py::handle module_;
  py::handle first_names_;
  std::unordered_map<std::string, PyObject*> by_text_;
  std::unordered_map<const char*, Seen> by_address_;
  std::vector<std::unique_ptr<HeldBase>> held_;
};

// This module's struct of kept handles (see State).
template <class T, class Make>
const T& kept(Make&& make) {
  return State::kept<T>(std::forward<Make>(make));
}
template <class T>
const T& kept() {
  return State::kept<T>();
}

// Holds `value` in this module's state for the module's life; the handle is borrowed from there.
inline py::handle keep(py::object value) {
  return State::get().keep(std::move(value));
}

// This module's object, for a function made while a call runs (a closure) or a body that reads the
// module as a whole.
inline py::module_ this_module() {
  return py::reinterpret_borrow<py::module_>(State::get().module());
}

// The interned str of `text` as this module's state keeps it, borrowed: a name for a struct of kept
// handles, or for a lookup on every call.
inline py::handle kept_name(const char* text) {
  return State::get().interned(text);
}
// The same for a text that is not a literal (a parameter name held in a std::string), by its text.
inline py::handle kept_name(const std::string& text) {
  return State::get().interned_text(text);
}

// obj.name, or a null object when that raises AttributeError, as hasattr and getattr(obj, name, None)
// tell "absent"; every other error (a property raising KeyError, KeyboardInterrupt) passes on.
inline py::object get_optional(py::handle obj, py::handle name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (v != nullptr) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}
inline py::object get_optional(py::handle obj, const char* name) {
  return get_optional(obj, kept_name(name));
}

// Stop a thread the interpreter is ending at exit (caught in its forced unwinding) for good: it holds
// nothing and asks for nothing until the process is gone.
[[noreturn]] inline void park_ended_thread() {
  for (;;) pause();
}

}  // namespace nimbra

// Threads at interpreter exit. A daemon thread that asks for the GIL while the interpreter finalises
// is ended by a forced unwinding (pthread_exit) started inside the interpreter: every call into
// Python may ask for the GIL (a blocking call re-acquiring it, the evaluation loop handing it over),
// and so may our own re-acquire after a release. Unwinding on into our frames would run their
// destructors (pybind11 objects, temporaries of a call) without the GIL while the main thread tears
// the interpreter down. The unwinder enters each frame through its personality routine, so the
// package's frames get ours: a forced unwinding that arrives in a frame of ours on a thread without
// the GIL parks the thread there, before any cleanup of that frame or of its callers runs.
// Everything else (exceptions, a forced unwinding with the GIL held) goes to the runtime's own
// routine unchanged.
//
// A frame names one of two routines: the C++ one (__gxx_personality_v0), or, for a frame with
// clean-ups only, the C one (__gcc_personality_v0), which GCC gives such frames when it optimises
// across translation units. Both are defined here, hidden, so they bind this module's frames only.
//
// The routines are for Python 3.11, which ends such threads; a later interpreter parks them itself.
namespace nimbra::detail {

using Personality = _Unwind_Reason_Code (*)(int, _Unwind_Action, _Unwind_Exception_Class, _Unwind_Exception*,
                                            _Unwind_Context*);

// The runtime's routines, which ours hand everything else to. Found when the module is imported
// (find_runtime_personality), so that a module that could not hand exceptions on is never imported.
inline Personality runtime_cxx_personality = nullptr;
inline Personality runtime_c_personality = nullptr;

// The name of a runtime routine that cannot be found (a C++ runtime linked statically into the
// module leaves no symbol to find), or null when both are found.
inline const char* find_runtime_personality() noexcept {
  if (runtime_cxx_personality == nullptr)
    runtime_cxx_personality = reinterpret_cast<Personality>(dlsym(RTLD_NEXT, "__gxx_personality_v0"));
  if (runtime_c_personality == nullptr)
    runtime_c_personality = reinterpret_cast<Personality>(dlsym(RTLD_NEXT, "__gcc_personality_v0"));
  if (runtime_cxx_personality == nullptr) return "__gxx_personality_v0";
  if (runtime_c_personality == nullptr) return "__gcc_personality_v0";
  return nullptr;
}

// Whether this thread holds the GIL, whatever other interpreters exist. 3.11's PyGILState_Check
// cannot tell: once a subinterpreter has been made it answers 1 on every thread, and no other public
// call answers without failing when the thread holds nothing. So this is the test pybind11's own
// gil_scoped_acquire makes: the thread state that runs now is this thread's own. The thread state
// that runs is read through py::detail::get_thread_state_unchecked (3.11's
// _PyThreadState_UncheckedGet), which pybind11 relies on for that test because it never fails; this
// thread's own comes from the public PyGILState_GetThisThreadState.
inline bool this_thread_holds_gil() noexcept {
  PyThreadState* own = PyGILState_GetThisThreadState();
  return own != nullptr && py::detail::get_thread_state_unchecked() == own;
}

// One step of either routine of ours: park a thread ended at exit, hand the rest to `next`.
inline _Unwind_Reason_Code guarded_personality(Personality next, int version, _Unwind_Action actions,
                                               _Unwind_Exception_Class cls, _Unwind_Exception* exc,
                                               _Unwind_Context* context) {
  if ((actions & _UA_FORCE_UNWIND) != 0 && !this_thread_holds_gil()) nimbra::park_ended_thread();
  // Not reached in a module that imported: its entry refuses the import without the runtime's routines.
  if (next == nullptr) return _URC_FATAL_PHASE1_ERROR;
  return next(version, actions, cls, exc, context);
}

}  // namespace nimbra::detail

extern "C" [[gnu::visibility("hidden"), gnu::used]] inline _Unwind_Reason_Code __gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class cls, _Unwind_Exception* exc,
    _Unwind_Context* context) {
  return nimbra::detail::guarded_personality(nimbra::detail::runtime_cxx_personality, version, actions, cls,
                                             exc, context);
}

extern "C" [[gnu::visibility("hidden"), gnu::used]] inline _Unwind_Reason_Code __gcc_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class cls, _Unwind_Exception* exc,
    _Unwind_Context* context) {
  return nimbra::detail::guarded_personality(nimbra::detail::runtime_c_personality, version, actions, cls,
                                             exc, context);
}

namespace nimbra {

// Inside a catch block: sets the Python error for the C++ exception being handled, for a caller that
// then returns the interpreter's error value. The forced unwinding that ends a thread the interpreter
// is shutting down is let through. (It is not caught by name: its object is null, and binding a
// reference to it is undefined.)
inline void set_python_error() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    throw;
  }
}

// Make `context` (an exception instance, or null for none) the __context__ of the exception instance
// `exc`, as raising `exc` while `context` is handled does: where `context`'s own chain already leads
// back to `exc`, that link is cut first, so that the chain never becomes a cycle (a chain walker
// without a seen-set would loop for ever); a cycle already in that chain is walked once, not for
// ever. An exception is never its own context: then nothing changes. The one way to set a context by
// hand; an error raised inside a Handling scope gets its context from the interpreter itself.
inline void set_context(py::handle exc, py::handle context) {
  if (context.is(exc)) return;
  if (context) {
    // Two walkers, the slow one at half speed: they meet once the chain has come round.
    PyObject* o = context.ptr();
    PyObject* slow = o;
    bool step_slow = false;
    for (;;) {
      PyObject* next = PyException_GetContext(o);
      if (next == nullptr) break;
      Py_DECREF(next);  // held by `o` meanwhile: nothing here runs Python code
      if (next == exc.ptr()) {
        PyException_SetContext(o, nullptr);
        break;
      }
      o = next;
      if (o == slow) break;
      if (step_slow) {
        slow = PyException_GetContext(slow);
        Py_DECREF(slow);
      }
      step_slow = !step_slow;
    }
  }
  PyException_SetContext(exc.ptr(), Py_XNewRef(context.ptr()));
}

// For an object of ours that ends as a generator or coroutine body ends, with the error its step
// raised pending: a StopIteration (from code the step called) would read as the object's end, so it
// becomes RuntimeError("<kind> raised StopIteration") with the StopIteration as its __cause__ and
// __context__, as the interpreter's own bodies end (PEP 479). Any other error is left as it is.
inline void stop_iteration_as_runtime_error(const char* kind) {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
  PyObject *type = nullptr, *stop = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &stop, &tb);
  PyErr_NormalizeException(&type, &stop, &tb);
  if (tb != nullptr) PyException_SetTraceback(stop, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  PyErr_Format(PyExc_RuntimeError, "%s raised StopIteration", kind);
  PyObject* wrapped = nullptr;
  PyErr_Fetch(&type, &wrapped, &tb);
  PyErr_NormalizeException(&type, &wrapped, &tb);
  PyException_SetCause(wrapped, Py_NewRef(stop));  // sets __suppress_context__ too
  set_context(wrapped, stop);
  Py_DECREF(stop);
  PyErr_Restore(type, wrapped, tb);
}

namespace detail {

// What the current level of the handled-exception stack holds itself (borrowed; null or None when it
// holds none). The documented reads answer with the innermost level that holds an error, which cannot
// tell "this level holds X" from "this level holds none and the one further out holds X" (a generator
// in its except clause, resumed by a caller handling the same error): the level is read as the
// interpreter's headers declare the thread state.
inline PyObject* current_level_handled() {
  return PyThreadState_Get()->exc_info->exc_value;
}

}  // namespace detail

// While it lives, the caught error is the exception being handled, as in an except block: code run
// meanwhile sees it as sys.exc_info(), and an error raised meanwhile takes it as __context__. The
// first statement of a catch block whose body calls Python; the error handled before is back after.
class Handling {
 public:
  explicit Handling(const py::error_already_set& e) : Handling(e.value(), e.trace()) {}
  // An exception instance kept from a catch block, handled now.
  explicit Handling(py::handle exc) : Handling(exc, py::handle()) {}
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;
  ~Handling() {
    PyErr_SetHandledException(saved_);
    Py_XDECREF(saved_);
  }

 private:
  Handling(py::handle exc, py::handle trace) {
    // Exactly what this level held, whatever the levels around it hold: a generator's own level that
    // held none holds none again, one that held the error its caller handles holds it again.
    saved_ = Py_XNewRef(detail::current_level_handled());
    // The traceback stays on the instance, as an except clause leaves it.
    if (trace && exc) PyException_SetTraceback(exc.ptr(), trace.ptr());
    PyErr_SetHandledException(exc.ptr());
  }

  PyObject* saved_;
};

namespace detail {

// `name` in the interpreter's builtins now (borrowed), or null when they have none; `name` is a str.
inline PyObject* find_builtin(py::handle name) {
  PyObject* builtins = PyEval_GetBuiltins();
  PyObject* v = builtins ? PyDict_GetItemWithError(builtins, name.ptr()) : nullptr;
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

}  // namespace detail

// The module global `name` of `globals`, read at call time so that a replaced global takes effect; a
// builtin when the module has no such global, NameError when neither has it. `name` is a str.
inline py::object global(py::handle globals, py::handle name) {
  PyObject* v = PyDict_GetItemWithError(globals.ptr(), name.ptr());
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (v == nullptr) v = detail::find_builtin(name);
  if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
  raise(PyExc_NameError, py::str("name '{}' is not defined").format(name));
}

inline py::object global(py::handle globals, const char* name) {
  return global(globals, kept_name(name));
}

// A builtin type (`int`, `property`, `super`): the interpreter's own object, never looked up.
inline py::handle builtin_type(PyTypeObject& type) {
  return reinterpret_cast<PyObject*>(&type);
}

// The builtin `name` (`print`, `len`), read now from the interpreter's builtins, so that a replaced
// builtin takes effect; NameError when there is none. The builtin types and exceptions are the
// interpreter's own objects: `PyExc_ImportError`, `builtin_type(PyProperty_Type)`.
inline py::object builtin(const char* name) {
  PyObject* v = detail::find_builtin(kept_name(name));
  if (v == nullptr) raise(PyExc_NameError, py::str("name '{}' is not defined").format(name));
  return py::reinterpret_borrow<py::object>(v);
}

}  // namespace nimbra
