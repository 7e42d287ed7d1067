// Python coroutine and generator objects written as C++20 coroutines: the package's one generator
// protocol.
//
// A C++ function returning `coro::Coroutine` may `co_await coro::await_(awaitable)` on any Python
// awaitable (an aiohttp call, asyncio.sleep, a future) and receives an `Outcome`: the value, or the
// exception the awaitable raised. It may also `co_yield` a value (a new reference) and receives what
// the caller sends or throws in. `coro::make_coroutine` wraps the body in a Python object with
// __await__, send, throw and close, registered as collections.abc.Coroutine, so that asyncio (run,
// create_task, run_coroutine_threadsafe) and `await` in Python code drive it like a native one;
// `coro::make_generator` wraps it in an iterator with send, throw and close, registered as
// collections.abc.Generator.
//
// The interpreter drives the object: send/throw go first to the awaitable the body waits on; when that
// finishes, its result or exception resumes the C++ body, which runs to its next co_await or its end.
//
// The collector sees what the object holds: the objects it was made with (the body reads them as
// borrowed pointers, valid for the body's whole life), the awaitable it waits on, and whatever a body
// shows it with `co_await coro::show_to_collector(visit)`. Other references in a body's locals are
// not seen; they only keep their objects alive.
//
// Code in these bodies often runs on daemon threads. A daemon thread that the interpreter ends at
// exit is parked by the package's personality routine (py_core.hpp) before any of its frames unwinds,
// so bodies keep ordinary owned references (`Ref`) and call through the raw C interface below.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "nimbra/py_core.hpp"

namespace nimbra::coro {

// An owned reference.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return steal(p);
  }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }
  void reset() noexcept {
    PyObject* p = std::exchange(p_, nullptr);
    Py_XDECREF(p);
  }
  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// The pending exception as one normalised instance carrying its traceback; clears it.
inline Ref fetch_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
    PyErr_Fetch(&type, &value, &tb);
  }
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
}

// Raise the exception instance `exc` again.
inline void restore_error(PyObject* exc) {
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                PyException_GetTraceback(exc));
}

// Whether an exception instance is an `Exception` (what `except Exception` catches).
inline bool is_exception(PyObject* exc) {
  return PyErr_GivenExceptionMatches(exc, PyExc_Exception) != 0;
}

// ---- calls from bodies ----------------------------------------------------------------------------
//
// Each gives a Ref, null with the error set, and passes on the error of a null input without
// calling anything, so a chain of steps stops at the first failure.

inline Ref attr(PyObject* o, const char* name) {
  if (o == nullptr) return Ref();
  return Ref::steal(PyObject_GetAttr(o, nimbra::kept_name(name).ptr()));
}

// The module global `name` (then the builtin), read now.
inline Ref global(PyObject* globals, const char* name) {
  PyObject* key = nimbra::kept_name(name).ptr();
  PyObject* v = PyDict_GetItemWithError(globals, key);
  if (v == nullptr && !PyErr_Occurred()) {
    PyObject* builtins = PyEval_GetBuiltins();
    v = builtins ? PyDict_GetItemWithError(builtins, key) : nullptr;
    if (v == nullptr && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  }
  return Ref::borrow(v);
}

struct Kw {
  const char* name;
  PyObject* value;
};

// f(*args, **kw)
inline Ref call(PyObject* f, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kws = {}) {
  if (f == nullptr) return Ref();
  PyObject* argv[16];
  if (args.size() + kws.size() > 16) {
    PyErr_SetString(PyExc_SystemError, "too many call arguments");
    return Ref();
  }
  std::size_t n = 0;
  for (PyObject* x : args) {
    if (x == nullptr) return Ref();
    argv[n++] = x;
  }
  Ref names;
  if (kws.size() > 0) {
    names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kws.size())));
    if (!names) return Ref();
    Py_ssize_t k = 0;
    for (const Kw& kw : kws) {
      if (kw.value == nullptr) return Ref();
      PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(nimbra::kept_name(kw.name).ptr()));
      argv[n++] = kw.value;
    }
  }
  return Ref::steal(PyObject_Vectorcall(f, argv, args.size(), names.get()));
}

inline Ref call_method(PyObject* o, const char* name, std::initializer_list<PyObject*> args = {},
                       std::initializer_list<Kw> kws = {}) {
  Ref m = attr(o, name);
  return call(m.get(), args, kws);
}

// Truth of `o`: 1, 0, or -1 with an error set (also for a null `o`).
inline int truth(PyObject* o) {
  return o == nullptr ? -1 : PyObject_IsTrue(o);
}

// What an awaited step or a whole coroutine produced: a value, or an exception instance.
struct Outcome {
  Ref value;
  Ref error;
  static Outcome ok(Ref v) { return Outcome{std::move(v), Ref()}; }
  static Outcome none() { return ok(Ref::borrow(Py_None)); }
  static Outcome raised() { return Outcome{Ref(), fetch_error()}; }
  static Outcome failed(Ref exc) { return Outcome{Ref(), std::move(exc)}; }
};

class Coroutine {
 public:
  struct promise_type {
    Ref awaiting;       // iterator of the Python awaitable the body is suspended on
    Ref yielded;        // the value of a co_yield, handed out by the step that reached it
    Outcome delivered;  // what that awaitable produced (or what was sent in), handed to the body
    Outcome result;     // set by co_return
    std::function<int(visitproc, void*)> visit;  // the body's own references, for the collector

    Coroutine get_return_object() {
      return Coroutine(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(Outcome o) { result = std::move(o); }

    // `Outcome sent = co_yield value;` hands `value` (a new reference) to the caller.
    struct Yield {
      promise_type* p;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type>) const noexcept {}
      Outcome await_resume() const { return std::move(p->delivered); }
    };
    Yield yield_value(Ref value) {
      yielded = std::move(value);
      return Yield{this};
    }

    void unhandled_exception() {
      try {
        nimbra::set_python_error();
      } catch (...) {
        // An exception of no known kind: a failure of the body, not of the interpreter.
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in a coroutine");
      }
      result = Outcome::raised();
    }
  };
  using Handle = std::coroutine_handle<promise_type>;

  explicit Coroutine(Handle h) : h_(h) {}
  Coroutine(Coroutine&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Coroutine& operator=(Coroutine&&) = delete;
  ~Coroutine() {
    if (h_) h_.destroy();
  }
  Handle release() noexcept { return std::exchange(h_, {}); }

 private:
  Handle h_;
};

namespace detail {

// The iterator that `await obj` drives, as the interpreter finds it; null with an error set.
inline Ref awaitable_iter(PyObject* obj) {
  if (PyCoro_CheckExact(obj)) return Ref::borrow(obj);
  if (PyGen_CheckExact(obj)) {
    // A generator marked by types.coroutine awaits like a coroutine.
    Ref code = Ref::steal(PyObject_GetAttrString(obj, "gi_code"));
    Ref flags = code ? Ref::steal(PyObject_GetAttrString(code.get(), "co_flags")) : Ref();
    if (!flags) return flags;
    const long f = PyLong_AsLong(flags.get());
    if (f == -1 && PyErr_Occurred()) return Ref();
    if (f & CO_ITERABLE_COROUTINE) return Ref::borrow(obj);
  }
  PyAsyncMethods* am = Py_TYPE(obj)->tp_as_async;
  if (am == nullptr || am->am_await == nullptr) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(obj)->tp_name);
    return Ref();
  }
  Ref it = Ref::steal(am->am_await(obj));
  if (!it) return it;
  if (PyCoro_CheckExact(it.get())) {
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    return Ref();
  }
  if (!PyIter_Check(it.get())) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                 Py_TYPE(it.get())->tp_name);
    return Ref();
  }
  return it;
}

}  // namespace detail

// `co_await await_(obj)`: await a Python awaitable (a new reference, or null with an error set).
class Await {
 public:
  explicit Await(Ref awaitable) {
    if (!awaitable) {
      early_ = Outcome::raised();
      return;
    }
    iter_ = detail::awaitable_iter(awaitable.get());
    if (!iter_) early_ = Outcome::raised();
  }
  bool await_ready() const noexcept { return !iter_; }
  void await_suspend(Coroutine::Handle h) noexcept {
    promise_ = &h.promise();
    promise_->awaiting = std::move(iter_);
  }
  Outcome await_resume() {
    if (promise_ == nullptr) return std::move(early_);
    return std::move(promise_->delivered);
  }

 private:
  Ref iter_;
  Outcome early_;
  Coroutine::promise_type* promise_ = nullptr;
};

inline Await await_(Ref awaitable) {
  return Await(std::move(awaitable));
}

// `co_await show_to_collector(visit)`: from here on the collector also sees the references that
// `visit(visitproc, arg)` reports (locals of the body, captured by reference). Does not suspend.
class ShowToCollector {
 public:
  explicit ShowToCollector(std::function<int(visitproc, void*)> visit) : visit_(std::move(visit)) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(Coroutine::Handle h) noexcept {
    h.promise().visit = std::move(visit_);
    return false;
  }
  void await_resume() const noexcept {}

 private:
  std::function<int(visitproc, void*)> visit_;
};

inline ShowToCollector show_to_collector(std::function<int(visitproc, void*)> visit) {
  return ShowToCollector(std::move(visit));
}

}  // namespace nimbra::coro

// The objects' machinery, after the body types it holds.
#include "nimbra/detail/coroutine_type.hpp"

namespace nimbra::coro {

// The Python coroutine object running `make(held...)`: `make` is called at once with borrowed
// pointers to `held` (which the object keeps and shows to the collector) and returns the body.
// A new reference, or null with an error set.
template <class Make, class... H>
PyObject* make_coroutine(const char* name, const char* qualname, Make make, H... held) {
  static_assert((std::is_convertible_v<H, PyObject*> && ...));
  return detail::make_object(false, name, qualname, make, std::index_sequence_for<H...>(),
                             static_cast<PyObject*>(held)...);
}

// The same as a generator object: its body hands out values with co_yield.
template <class Make, class... H>
PyObject* make_generator(const char* name, const char* qualname, Make make, H... held) {
  static_assert((std::is_convertible_v<H, PyObject*> && ...));
  return detail::make_object(true, name, qualname, make, std::index_sequence_for<H...>(),
                             static_cast<PyObject*>(held)...);
}

// Await another C++ coroutine from a body.
inline Await await_(Coroutine inner, const char* qualname) {
  auto* holder = &inner;
  return Await(Ref::steal(make_coroutine(qualname, qualname, [holder]() { return std::move(*holder); })));
}

}  // namespace nimbra::coro
