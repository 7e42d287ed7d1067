// Python coroutine and generator objects written as C++20 coroutines: the package's one generator
// protocol.
//
// A C++ function returning `coro::Coroutine` is a body. It works on py::object as any function of the
// package does: it reads attributes with .attr, calls with pybind11's calls, and lets exceptions
// propagate; an exception leaving the body is its outcome, raised to whoever drives the object.
//
//   coro::Coroutine close_all(py::handle session) {
//     coro::Await closing = coro::await_(session.attr("close")());
//     py::object closed = co_await closing;  // the awaitable's result, or its exception thrown here
//     co_return closed;
//   }
//
// `co_await coro::await_(awaitable)` waits on any Python awaitable (an aiohttp call, asyncio.sleep, a
// future) and gives its result, or throws its exception as py::error_already_set. `co_yield value`
// hands a value to the caller and gives what the caller sends, or throws what the caller throws in.
// A body catches an awaited failure with try/catch around the co_await (C++ allows no co_await inside
// a handler: keep the exception with error_of and act on it after the handler).
//
// Awaiters are built in statements of their own, never inside a co_await operand: GCC 12 mishandles
// temporaries there (braced lists, objects with destructors).
//
// `coro::make_coroutine` wraps a body in a Python object with __await__, send, throw and close,
// registered as collections.abc.Coroutine, so that asyncio (run, create_task,
// run_coroutine_threadsafe) and `await` in Python code drive it like a native one;
// `coro::make_generator` wraps it in an iterator with send, throw and close, registered as
// collections.abc.Generator. The interpreter drives the object: send/throw go first to the awaitable
// the body waits on; when that finishes, its result or exception resumes the C++ body, which runs to
// its next co_await or its end.
//
// The collector sees what the object holds: the objects it was made with (the body gets them as
// handles, valid for the body's whole life), the awaitable it waits on, and whatever a body shows it
// with `co_await coro::show_to_collector(visit)`. Other references in a body's locals are not seen;
// they only keep their objects alive.
//
// Bodies often run on daemon threads. One that the interpreter ends at exit is parked by the
// package's personality routine (py_core.hpp) before any of its frames unwinds, so a body's
// destructors never run without the GIL and its locals can be ordinary py::objects.
#pragma once

#include <Python.h>
#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "nimbra/py_core.hpp"

namespace nimbra::coro {

namespace detail {

// The pending exception as one normalised instance carrying its traceback; clears it.
inline py::object fetch_error() {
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
  return py::reinterpret_steal<py::object>(value);
}

// Raise the exception instance `exc` again, with its traceback, for a caller that reports errors
// the interpreter's way.
inline void restore_error(PyObject* exc) {
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                PyException_GetTraceback(exc));
}

}  // namespace detail

// The exception instance of a caught error, carrying its traceback.
inline py::object error_of(const py::error_already_set& e) {
  py::object exc = e.value();
  if (e.trace()) PyException_SetTraceback(exc.ptr(), e.trace().ptr());
  return exc;
}

// Raise the exception instance `exc` again, with its traceback.
[[noreturn]] inline void rethrow(py::handle exc) {
  detail::restore_error(exc.ptr());
  throw py::error_already_set();
}

// What an awaited step, a co_yield or a whole body produced: a value, or an exception instance.
struct Outcome {
  py::object value;
  py::object error;
  static Outcome ok(py::object v) { return Outcome{std::move(v), py::object()}; }
  static Outcome failed(py::object exc) { return Outcome{py::object(), std::move(exc)}; }
  // The pending Python error; clears it.
  static Outcome raised() { return failed(detail::fetch_error()); }
  // The value (None when there is none), or the error raised again.
  py::object take() {
    if (error) rethrow(std::exchange(error, py::object()));
    py::object v = std::exchange(value, py::object());
    return v ? v : py::none();
  }
};

class Coroutine {
 public:
  struct promise_type {
    py::object awaiting;  // iterator of the Python awaitable the body is suspended on
    py::object yielded;   // the value of a co_yield, handed out by the step that reached it
    Outcome delivered;    // what that awaitable produced (or what was sent in), handed to the body
    Outcome result;       // the body's end: its co_return, or the exception that left it
    std::function<int(visitproc, void*)> visit;  // the body's own references, for the collector

    Coroutine get_return_object() {
      return Coroutine(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object v) { result = Outcome::ok(std::move(v)); }

    // `co_yield value` hands `value` to the caller and gives what the caller sends next (or throws
    // what it throws in).
    struct Yield {
      promise_type* p;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type>) const noexcept {}
      py::object await_resume() const { return p->delivered.take(); }
    };
    Yield yield_value(py::object value) {
      yielded = std::move(value);
      return Yield{this};
    }

    void unhandled_exception() {
      try {
        nimbra::set_python_error();
      } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: no outcome of the body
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

// The iterator that `await obj` drives, as the interpreter finds it.
inline py::object awaitable_iter(py::handle awaitable) {
  PyObject* obj = awaitable.ptr();
  if (PyCoro_CheckExact(obj)) return py::reinterpret_borrow<py::object>(obj);
  // A generator marked by types.coroutine awaits like a coroutine.
  if (PyGen_CheckExact(obj) &&
      (awaitable.attr("gi_code").attr("co_flags").cast<long>() & CO_ITERABLE_COROUTINE))
    return py::reinterpret_borrow<py::object>(obj);
  PyAsyncMethods* am = Py_TYPE(obj)->tp_as_async;
  if (am == nullptr || am->am_await == nullptr)
    raise(PyExc_TypeError,
          py::str("object {} can't be used in 'await' expression").format(py::str(Py_TYPE(obj)->tp_name)));
  PyObject* it = am->am_await(obj);
  if (it == nullptr) throw py::error_already_set();
  py::object iter = py::reinterpret_steal<py::object>(it);
  if (PyCoro_CheckExact(it)) raise(PyExc_TypeError, py::str("__await__() returned a coroutine"));
  if (!PyIter_Check(it))
    raise(PyExc_TypeError,
          py::str("__await__() returned non-iterator of type '{}'").format(py::str(Py_TYPE(it)->tp_name)));
  return iter;
}

}  // namespace detail

// `co_await await_(obj)`: await a Python awaitable. Gives its result, or throws its exception.
class Await {
 public:
  explicit Await(py::handle awaitable) : iter_(detail::awaitable_iter(awaitable)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(Coroutine::Handle h) noexcept {
    promise_ = &h.promise();
    promise_->awaiting = std::move(iter_);
  }
  py::object await_resume() { return promise_->delivered.take(); }

 private:
  py::object iter_;
  Coroutine::promise_type* promise_ = nullptr;
};

inline Await await_(py::handle awaitable) {
  return Await(awaitable);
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

// The Python coroutine object running `make(held...)`: `make` is called at once with handles of
// `held` (which the object keeps and shows to the collector) and returns the body.
template <class Make, class... H>
py::object make_coroutine(const char* name, const char* qualname, Make make, const H&... held) {
  static_assert((std::is_convertible_v<const H&, py::handle> && ...));
  return detail::make_object(false, name, qualname, make, std::index_sequence_for<H...>(),
                             py::handle(held)...);
}

// The same as a generator object: its body hands out values with co_yield.
template <class Make, class... H>
py::object make_generator(const char* name, const char* qualname, Make make, const H&... held) {
  static_assert((std::is_convertible_v<const H&, py::handle> && ...));
  return detail::make_object(true, name, qualname, make, std::index_sequence_for<H...>(),
                             py::handle(held)...);
}

// Await another C++ coroutine from a body.
inline Await await_(Coroutine inner, const char* qualname) {
  auto* holder = &inner;
  return Await(make_coroutine(qualname, qualname, [holder]() { return std::move(*holder); }));
}

}  // namespace nimbra::coro
