// Python coroutine objects written as C++20 coroutines.
//
// A C++ function returning `coro::Coroutine` may `co_await coro::await_(awaitable)` on any Python
// awaitable (an aiohttp call, asyncio.sleep, a future) and receives an `Outcome`: the value, or the
// exception the awaitable raised. `coro::make_coroutine` wraps the C++ coroutine in a Python object
// with __await__, send, throw and close, registered as collections.abc.Coroutine, so that asyncio
// (run, create_task, run_coroutine_threadsafe) and `await` in Python code drive it like a native one.
//
// The interpreter drives the object: send/throw go first to the awaitable the body waits on; when that
// finishes, its result or exception resumes the C++ body, which runs to its next co_await or its end.
//
// Code in these bodies often runs on daemon threads. At interpreter exit such a thread is ended by
// forced unwinding when it next asks for the GIL, which runs C++ destructors without the GIL; `Ref`
// therefore only drops its reference while this thread holds the GIL (otherwise the object is leaked,
// which is harmless at exit). Bodies use Ref and the raw C interface, not pybind11 objects.
#pragma once

#include <Python.h>
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>
#include <structmember.h>

#include <coroutine>
#include <exception>
#include <initializer_list>
#include <new>
#include <utility>

#include "nimbra/py_core.hpp"

namespace nimbra::coro {

// Does the calling thread hold the GIL?
inline bool holds_gil() noexcept {
  PyThreadState* mine = PyGILState_GetThisThreadState();
  return mine != nullptr && mine == _PyThreadState_UncheckedGet();
}

// An owned reference that is dropped only while the GIL is held.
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
    if (p != nullptr && holds_gil()) Py_DECREF(p);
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
    Outcome delivered;  // what that awaitable produced, handed to the body when it resumes
    Outcome result;     // set by co_return

    Coroutine get_return_object() {
      return Coroutine(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(Outcome o) { result = std::move(o); }
    void unhandled_exception() {
      nimbra::set_python_error();  // the forced unwinding of an ending thread goes on to the resumer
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
    if (!code) return code;
    if (PyCode_Check(code.get()) &&
        (reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_ITERABLE_COROUTINE))
      return Ref::borrow(obj);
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

// ---- the Python object ------------------------------------------------------------------------

namespace detail {

struct CoroObject {
  PyObject_HEAD Coroutine::Handle h;
  PyObject* name;
  PyObject* qualname;
  PyObject* weakrefs;
  bool started;
  bool running;
  bool closed;
};

inline CoroObject* as_coro(PyObject* self) {
  return reinterpret_cast<CoroObject*>(self);
}

// End the C++ body: its frame (and every reference it holds) goes at once.
inline void finish(CoroObject* co) {
  co->closed = true;
  co->running = false;
  if (co->h) std::exchange(co->h, {}).destroy();
}

// Raise StopIteration carrying `value` (a tuple or an exception would be mistaken for arguments).
inline void set_stop_iteration(PyObject* value) {
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (exc == nullptr) return;
  PyErr_SetObject(PyExc_StopIteration, exc);
  Py_DECREF(exc);
}

// The value of a pending StopIteration; clears it.
inline Ref fetch_stop_value() {
  Ref exc = fetch_error();
  PyObject* value = PyObject_GetAttrString(exc.get(), "value");
  return Ref::steal(value);
}

// Throw `exc` into the iterator `it` the way the interpreter throws into a sub-iterator.
inline PySendResult throw_into(PyObject* it, PyObject* exc, PyObject** out) {
  if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
    Ref close = Ref::steal(PyObject_GetAttrString(it, "close"));
    if (close) {
      Ref r = Ref::steal(PyObject_CallNoArgs(close.get()));
      if (!r) return PYGEN_ERROR;
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
    } else {
      return PYGEN_ERROR;
    }
    restore_error(exc);
    return PYGEN_ERROR;
  }
  Ref meth = Ref::steal(PyObject_GetAttrString(it, "throw"));
  if (!meth) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
    PyErr_Clear();
    restore_error(exc);
    return PYGEN_ERROR;
  }
  PyObject* r = PyObject_CallOneArg(meth.get(), exc);
  if (r != nullptr) {
    *out = r;
    return PYGEN_NEXT;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    Ref v = fetch_stop_value();
    if (!v) return PYGEN_ERROR;
    *out = v.release();
    return PYGEN_RETURN;
  }
  return PYGEN_ERROR;
}

// One step of the coroutine: send `value` (borrowed) or throw `exc` (borrowed instance, or null).
inline PySendResult drive(CoroObject* co, PyObject* value, PyObject* exc, PyObject** out) {
  *out = nullptr;
  if (co->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return PYGEN_ERROR;
  }
  if (co->closed) {
    if (exc != nullptr) {
      restore_error(exc);
    } else {
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    }
    return PYGEN_ERROR;
  }
  if (!co->started) {
    if (exc != nullptr) {  // thrown in before the first line: the body never runs
      finish(co);
      restore_error(exc);
      return PYGEN_ERROR;
    }
    if (value != nullptr && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
  }
  co->running = true;
  Coroutine::promise_type& p = co->h.promise();
  Ref v = Ref::borrow(value != nullptr ? value : Py_None);
  Ref e = Ref::borrow(exc);
  for (;;) {
    if (co->started) {
      if (p.awaiting) {
        PyObject* r = nullptr;
        const PySendResult st =
            e ? throw_into(p.awaiting.get(), e.get(), &r) : PyIter_Send(p.awaiting.get(), v.get(), &r);
        if (st == PYGEN_NEXT) {
          co->running = false;
          *out = r;
          return PYGEN_NEXT;
        }
        p.awaiting.reset();
        p.delivered = st == PYGEN_RETURN ? Outcome::ok(Ref::steal(r)) : Outcome::raised();
      } else {
        p.delivered = e ? Outcome::failed(e) : Outcome::ok(v);
      }
    }
    co->started = true;
    co->h.resume();
    if (co->h.done()) {
      Outcome result = std::move(p.result);
      finish(co);
      if (result.error) {
        if (PyErr_GivenExceptionMatches(result.error.get(), PyExc_StopIteration)) {
          PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
          Ref wrapped = fetch_error();
          PyException_SetCause(wrapped.get(), Py_NewRef(result.error.get()));
          PyException_SetContext(wrapped.get(), Py_NewRef(result.error.get()));
          result.error = std::move(wrapped);
        }
        restore_error(result.error.get());
        return PYGEN_ERROR;
      }
      *out = result.value ? result.value.release() : Py_NewRef(Py_None);
      return PYGEN_RETURN;
    }
    v = Ref::borrow(Py_None);
    e.reset();
  }
}

inline PyObject* method_result(PySendResult st, PyObject* r) {
  if (st == PYGEN_NEXT) return r;
  if (st == PYGEN_RETURN) {
    set_stop_iteration(r);
    Py_DECREF(r);
  }
  return nullptr;
}

inline PySendResult am_send(PyObject* self, PyObject* arg, PyObject** result) {
  return drive(as_coro(self), arg, nullptr, result);
}

inline PyObject* iternext(PyObject* self) {
  PyObject* r = nullptr;
  const PySendResult st = drive(as_coro(self), Py_None, nullptr, &r);
  if (st == PYGEN_RETURN) {
    if (r != Py_None) set_stop_iteration(r);
    Py_DECREF(r);
    return nullptr;
  }
  return st == PYGEN_NEXT ? r : nullptr;
}

inline PyObject* send(PyObject* self, PyObject* arg) {
  PyObject* r = nullptr;
  const PySendResult st = drive(as_coro(self), arg, nullptr, &r);
  return method_result(st, r);
}

// throw(value) or the older throw(type[, value[, traceback]]).
inline PyObject* throw_(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : Py_None;
  PyObject* tb = nargs > 2 ? args[2] : Py_None;
  if (tb != Py_None && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  Ref exc;
  if (PyExceptionClass_Check(typ)) {
    PyObject *t = Py_NewRef(typ), *v = val == Py_None ? nullptr : Py_NewRef(val),
             *b = tb == Py_None ? nullptr : Py_NewRef(tb);
    PyErr_NormalizeException(&t, &v, &b);
    if (PyErr_Occurred()) {
      Py_XDECREF(t);
      Py_XDECREF(v);
      Py_XDECREF(b);
      return nullptr;
    }
    if (b != nullptr) PyException_SetTraceback(v, b);
    Py_XDECREF(t);
    Py_XDECREF(b);
    exc = Ref::steal(v);
  } else if (PyExceptionInstance_Check(typ)) {
    if (val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Ref::borrow(typ);
    if (tb != Py_None) PyException_SetTraceback(exc.get(), tb);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  PyObject* r = nullptr;
  const PySendResult st = drive(as_coro(self), Py_None, exc.get(), &r);
  return method_result(st, r);
}

inline PyObject* close(PyObject* self, PyObject*) {
  CoroObject* co = as_coro(self);
  if (co->closed) Py_RETURN_NONE;
  if (!co->started) {
    finish(co);
    Py_RETURN_NONE;
  }
  Ref exit = Ref::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
  if (!exit) return nullptr;
  PyObject* r = nullptr;
  const PySendResult st = drive(co, Py_None, exit.get(), &r);
  if (st == PYGEN_NEXT) {
    Py_DECREF(r);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (st == PYGEN_RETURN) {
    Py_DECREF(r);
    Py_RETURN_NONE;
  }
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

inline PyObject* await_self(PyObject* self) {
  return Py_NewRef(self);
}

inline void finalize(PyObject* self) {
  CoroObject* co = as_coro(self);
  if (co->closed) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  if (!co->started) {
    finish(co);
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", co->qualname) < 0)
      PyErr_WriteUnraisable(self);
  } else {
    PyObject* r = close(self, nullptr);
    if (r == nullptr)
      PyErr_WriteUnraisable(self);
    else
      Py_DECREF(r);
  }
  PyErr_Restore(t, v, tb);
}

inline void dealloc(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  CoroObject* co = as_coro(self);
  PyTypeObject* tp = Py_TYPE(self);
  if (co->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  if (co->h) std::exchange(co->h, {}).destroy();
  Py_CLEAR(co->name);
  Py_CLEAR(co->qualname);
  tp->tp_free(self);
  Py_DECREF(tp);
}

inline PyObject* repr(PyObject* self) {
  return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(self)->qualname, self);
}

inline PyObject* get_name(PyObject* self, void*) {
  return Py_NewRef(as_coro(self)->name);
}
inline PyObject* get_qualname(PyObject* self, void*) {
  return Py_NewRef(as_coro(self)->qualname);
}
inline PyObject* get_running(PyObject* self, void*) {
  return PyBool_FromLong(as_coro(self)->running);
}
inline PyObject* get_await(PyObject* self, void*) {
  CoroObject* co = as_coro(self);
  if (co->closed || !co->h || !co->h.promise().awaiting) Py_RETURN_NONE;
  return Py_NewRef(co->h.promise().awaiting.get());
}

inline PyObject* make_type() {
  static PyMethodDef methods[] = {
      {"send", reinterpret_cast<PyCFunction>(send), METH_O,
       "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
      {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(throw_)), METH_FASTCALL,
       "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated "
       "value or raise StopIteration."},
      {"close", reinterpret_cast<PyCFunction>(close), METH_NOARGS,
       "close() -> raise GeneratorExit inside coroutine."},
      {nullptr, nullptr, 0, nullptr}};
  static PyGetSetDef getset[] = {{"__name__", get_name, nullptr, nullptr, nullptr},
                                 {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
                                 {"cr_running", get_running, nullptr, nullptr, nullptr},
                                 {"cr_await", get_await, nullptr, nullptr, nullptr},
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyMemberDef members[] = {
      {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  static PyType_Slot slots[] = {{Py_am_await, reinterpret_cast<void*>(await_self)},
                                {Py_am_send, reinterpret_cast<void*>(am_send)},
                                {Py_tp_iternext, reinterpret_cast<void*>(iternext)},
                                {Py_tp_methods, methods},
                                {Py_tp_getset, getset},
                                {Py_tp_members, members},
                                {Py_tp_repr, reinterpret_cast<void*>(repr)},
                                {Py_tp_finalize, reinterpret_cast<void*>(finalize)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
                                {0, nullptr}};
  static PyType_Spec spec = {"valtrix.nimbra.coroutine", sizeof(CoroObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyObject* tp = PyType_FromSpec(&spec);
  if (tp == nullptr) return nullptr;
  // asyncio accepts what collections.abc.Coroutine accepts.
  Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
  Ref base = abc ? Ref::steal(PyObject_GetAttrString(abc.get(), "Coroutine")) : Ref();
  Ref r = base ? Ref::steal(PyObject_CallMethod(base.get(), "register", "(O)", tp)) : Ref();
  if (!r) {
    Py_DECREF(tp);
    return nullptr;
  }
  return tp;
}

inline PyTypeObject* coroutine_type() {
  PYBIND11_CONSTINIT static pybind11::gil_safe_call_once_and_store<pybind11::object> storage;
  return reinterpret_cast<PyTypeObject*>(storage
                                             .call_once_and_store_result([] {
                                               PyObject* tp = make_type();
                                               if (tp == nullptr) throw pybind11::error_already_set();
                                               return pybind11::reinterpret_steal<pybind11::object>(tp);
                                             })
                                             .get_stored()
                                             .ptr());
}

}  // namespace detail

// The Python coroutine object running `body`; a new reference, or null with an error set.
inline PyObject* make_coroutine(Coroutine body, const char* name, const char* qualname) {
  PyTypeObject* tp = nullptr;
  try {
    tp = detail::coroutine_type();
  } catch (pybind11::error_already_set& e) {
    e.restore();
    return nullptr;
  }
  Ref n = Ref::steal(PyUnicode_FromString(name));
  Ref q = Ref::steal(PyUnicode_FromString(qualname));
  if (!n || !q) return nullptr;
  auto* co = PyObject_New(detail::CoroObject, tp);
  if (co == nullptr) return nullptr;
  co->h = body.release();
  co->name = n.release();
  co->qualname = q.release();
  co->weakrefs = nullptr;
  co->started = co->running = co->closed = false;
  return reinterpret_cast<PyObject*>(co);
}

// Await another C++ coroutine from a body.
inline Await await_(Coroutine inner, const char* qualname) {
  return Await(Ref::steal(make_coroutine(std::move(inner), qualname, qualname)));
}

}  // namespace nimbra::coro
