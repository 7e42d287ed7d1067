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
// a handler: keep the exception with error_of and act on it after the handler). Where a failure is
// only passed on or handled in one place, `co_await coro::attempt(...)` gives the Outcome (a value or
// an exception instance) without throwing, and `co_return outcome;` ends the body with it: a C++
// exception costs far more than the work of a failed post, and is paid once per layer it crosses.
//
// `co_await coro::await_(body)` (or attempt) runs another C++ body inside the awaiting one, as an
// `await` of a coroutine written in the same function runs: one object, one state, so send, throw and
// close reach the innermost body as they reach the innermost frame of a native coroutine.
// `coro::async_with(cm, body)` is `async with cm as value:` around such a body, with the interpreter's
// protocol and texts: the exception of the body is the one being handled while __aexit__ runs.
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
// handles, valid for the body's whole life), the awaitable it waits on, and what a body shows it with
// `co_await coro::show_to_collector(a, b, ...)` (py::object locals declared at the top of the body,
// seen whatever they hold at any suspension) or `show_to_collector(visit)`. A value a body keeps across
// a suspension that may refer back to its object must be shown, or the cycle is never freed.
//
// Bodies often run on daemon threads. One that the interpreter ends at exit is parked by the
// package's personality routine (py_core.hpp) before any of its frames unwinds, so a body's
// destructors never run without the GIL and its locals can be ordinary py::objects.
#pragma once

#include <Python.h>
#include <cxxabi.h>
#include <pybind11/pybind11.h>
#include <structmember.h>

#include <array>
#include <coroutine>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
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
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  struct promise_type {
    py::object awaiting;  // iterator of the Python awaitable the body is suspended on
    Handle inner;         // a body awaited in this one's frame (owned), run to its end before this resumes
    py::object yielded;   // the value of a co_yield, handed out by the step that reached it
    Outcome delivered;    // what that awaitable produced (or what was sent in), handed to the body
    Outcome result;       // the body's end: its co_return, or the exception that left it
    py::object handling;  // the exception the body handles while it awaits: sys.exc_info() there
    std::function<int(visitproc, void*)> visit;  // the body's own references, for the collector
    std::array<const py::object*, 8> locals{};   // locals of the body shown to the collector
    std::size_t n_locals = 0;

    Coroutine get_return_object() { return Coroutine(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object v) { result = Outcome::ok(std::move(v)); }
    // `co_return outcome;`: the body ends with a value or an error without throwing it.
    void return_value(Outcome o) { result = std::move(o); }

    // `co_yield value` hands `value` to the caller and gives what the caller sends next (or throws
    // what it throws in).
    struct Yield {
      promise_type* p;
      bool await_ready() const noexcept { return false; }
      void await_suspend(Handle) const noexcept {}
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

// The texts of a failed `await`: plain, or the object that __aenter__/__aexit__ of an `async with`
// handed back.
enum class AwaitSite { plain, aenter, aexit };

// The entry `name` of one of the interpreter's own types' tables (its getters or members), or an
// empty entry when the table has none.
template <class Def>
Def native_entry(const Def* table, const char* name) {
  for (; table != nullptr && table->name != nullptr; ++table)
    if (std::strcmp(table->name, name) == 0) return *table;
  return Def{};
}

// `obj.name` read through the entry of its type's table, found once by the caller: every await reads
// these, and an attribute lookup would cost an await more than the rest of its own work.
inline py::object native_read(py::handle obj, const PyGetSetDef& entry, const char* name) {
  if (entry.get == nullptr) return obj.attr(name);
  return steal_or_throw(entry.get(obj.ptr(), entry.closure));
}
inline py::object native_read(py::handle obj, const PyMemberDef& entry, const char* name) {
  if (entry.name == nullptr) return obj.attr(name);
  // 3.11 declares the entry mutable; it is only read.
  return steal_or_throw(
      PyMember_GetOne(reinterpret_cast<const char*>(obj.ptr()), const_cast<PyMemberDef*>(&entry)));
}

// Whether a native coroutine awaits something now (its cr_await is not None), as `await` asks of
// every coroutine it is given.
inline bool awaits_now(py::handle coroutine) {
  static const PyGetSetDef cr_await = native_entry(PyCoro_Type.tp_getset, "cr_await");
  PyObject* on = native_read(coroutine, cr_await, "cr_await").release().ptr();
  const bool awaits = on != Py_None;
  Py_DECREF(on);
  return awaits;
}

// A generator marked by types.coroutine: it awaits like a coroutine.
inline bool is_iterable_coroutine(py::handle obj) {
  if (!PyGen_CheckExact(obj.ptr())) return false;
  static const PyMemberDef gi_code = native_entry(PyGen_Type.tp_members, "gi_code");
  static const PyMemberDef co_flags = native_entry(PyCode_Type.tp_members, "co_flags");
  py::object code = native_read(obj, gi_code, "gi_code");
  return (native_read(code, co_flags, "co_flags").cast<long>() & CO_ITERABLE_COROUTINE) != 0;
}

// The iterator that `await obj` drives, as the interpreter finds it.
inline py::object awaitable_iter(py::handle awaitable, AwaitSite site = AwaitSite::plain) {
  PyObject* obj = awaitable.ptr();
  if (PyCoro_CheckExact(obj)) {
    // One awaiter at a time: a coroutine suspended on an awaitable has one already, whoever held it
    // before (its only holder may have handed it over).
    if (awaits_now(awaitable)) raise(PyExc_RuntimeError, py::str("coroutine is being awaited already"));
    return py::reinterpret_borrow<py::object>(obj);
  }
  if (is_iterable_coroutine(awaitable)) return py::reinterpret_borrow<py::object>(obj);
  PyAsyncMethods* am = Py_TYPE(obj)->tp_as_async;
  if (am == nullptr || am->am_await == nullptr) {
    py::str type_name(Py_TYPE(obj)->tp_name);
    if (site == AwaitSite::plain)
      raise(PyExc_TypeError, py::str("object {} can't be used in 'await' expression").format(type_name));
    raise(PyExc_TypeError, py::str("'async with' received an object from {} that does not implement "
                                   "__await__: {}")
                               .format(site == AwaitSite::aenter ? "__aenter__" : "__aexit__", type_name));
  }
  py::object iter = steal_or_throw(am->am_await(obj));
  PyObject* it = iter.ptr();
  if (PyCoro_CheckExact(it) || is_iterable_coroutine(iter))
    raise(PyExc_TypeError, py::str("__await__() returned a coroutine"));
  if (!PyIter_Check(it))
    raise(PyExc_TypeError,
          py::str("__await__() returned non-iterator of type '{}'").format(py::str(Py_TYPE(it)->tp_name)));
  return iter;
}

// What an awaiter gives the body when it resumes: the awaited result, thrown as an error (Throws) or
// handed over as an Outcome.
//
// An awaiter is never copied: GCC copies one whose co_await operand is not a plain name
// (`co_await *optional`), and the original, left in the frame, would keep a reference to what the
// body awaits where the collector never looks. Such an operand does not compile.
template <bool Throws>
class Resumed {
 public:
  Resumed() = default;
  Resumed(const Resumed&) = delete;
  Resumed& operator=(const Resumed&) = delete;
  Resumed(Resumed&&) = default;
  Resumed& operator=(Resumed&&) = default;
  bool await_ready() const noexcept { return false; }
  auto await_resume() {
    if constexpr (Throws)
      return promise_->delivered.take();
    else
      return std::exchange(promise_->delivered, Outcome());
  }

 protected:
  Coroutine::promise_type* promise_ = nullptr;
};

// `co_await` on a Python awaitable.
template <bool Throws>
class PyAwait : public Resumed<Throws> {
 public:
  explicit PyAwait(py::handle awaitable, AwaitSite site = AwaitSite::plain)
      : iter_(awaitable_iter(awaitable, site)) {}
  void await_suspend(Coroutine::Handle h) noexcept {
    this->promise_ = &h.promise();
    this->promise_->awaiting = std::move(iter_);
  }

 private:
  py::object iter_;
};

// `co_await` on a body run in the awaiting body's own frame, as `await` of a coroutine written in
// the same function would run: one object, one state. The inner body borrows from the outer one.
template <bool Throws>
class BodyAwait : public Resumed<Throws> {
 public:
  explicit BodyAwait(Coroutine inner) : inner_(std::move(inner)) {}
  void await_suspend(Coroutine::Handle h) noexcept {
    this->promise_ = &h.promise();
    this->promise_->inner = inner_.release();
  }

 private:
  Coroutine inner_;
};

// A step on the promise that does not suspend.
template <class F>
struct OnPromise {
  F f;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(Coroutine::Handle h) noexcept {
    f(h.promise());
    return false;
  }
  void await_resume() const noexcept {}
};

// A special method as a protocol calls it: `fn(self, args...)` for a plain function found in the
// class (no bound method made), `fn(args...)` for what its descriptor bound.
struct Special {
  py::object fn;
  PyObject* self = nullptr;  // borrowed: the caller holds the object
  explicit operator bool() const { return bool(fn); }
  py::object operator()(std::initializer_list<PyObject*> args) const {
    PyObject* argv[4];
    std::size_t n = 0;
    if (self != nullptr) argv[n++] = self;
    for (PyObject* a : args) argv[n++] = a;
    return steal_or_throw(PyObject_Vectorcall(fn.ptr(), argv, n, nullptr));
  }
};

// `obj`'s special method `name` as the interpreter finds it for a protocol: the attribute of its
// type's MRO, bound to `obj` by its descriptor; empty when the type has none.
inline Special lookup_special(py::handle obj, py::handle name) {
  // The MRO and what is found are held, as the interpreter's own lookup holds them: a key of a class
  // dict that is not a str runs its own __eq__ during a lookup, and that code may give the class
  // other bases (and so a new MRO, releasing this one) or take the attribute out of its dict.
  py::object mro = py::reinterpret_borrow<py::object>(Py_TYPE(obj.ptr())->tp_mro);
  py::object found;
  if (mro) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()) && !found; ++i) {
      PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.ptr(), i))->tp_dict;
      if (dict == nullptr) continue;
      PyObject* hit = PyDict_GetItemWithError(dict, name.ptr());
      if (hit == nullptr && PyErr_Occurred()) throw py::error_already_set();
      found = py::reinterpret_borrow<py::object>(hit);
    }
  }
  if (!found) return Special{};
  if (PyFunction_Check(found.ptr())) return Special{std::move(found), obj.ptr()};
  descrgetfunc get = Py_TYPE(found.ptr())->tp_descr_get;
  if (get == nullptr) return Special{std::move(found)};
  return Special{
      steal_or_throw(get(found.ptr(), obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))))};
}

// The names `async with` looks up on every entry, kept once per module.
struct WithNames {
  py::handle aenter, aexit;
};
inline const WithNames& with_names() {
  return kept<WithNames>([] { return WithNames{kept_name("__aenter__"), kept_name("__aexit__")}; });
}

}  // namespace detail

// `co_await await_(obj)`: await a Python awaitable. Gives its result, or throws its exception.
using Await = detail::PyAwait<true>;
// `co_await attempt(obj)`: the same, handing over the Outcome: an error is not thrown, so a body that
// passes it on (`co_return outcome;`) costs no C++ exception.
using Attempt = detail::PyAwait<false>;

inline Await await_(py::handle awaitable) {
  return Await(awaitable);
}
inline Attempt attempt(py::handle awaitable) {
  return Attempt(awaitable);
}

// `co_await await_(body)` / `attempt(body)`: run another C++ body inside this one's frame.
inline detail::BodyAwait<true> await_(Coroutine inner) {
  return detail::BodyAwait<true>(std::move(inner));
}
inline detail::BodyAwait<false> attempt(Coroutine inner) {
  return detail::BodyAwait<false>(std::move(inner));
}

// `co_await show_to_collector(visit)`: from here on the collector also sees the references that
// `visit(visitproc, arg)` reports (locals of the body, captured by reference). Does not suspend.
inline auto show_to_collector(std::function<int(visitproc, void*)> visit) {
  auto set = [v = std::move(visit)](Coroutine::promise_type& p) mutable { p.visit = std::move(v); };
  return detail::OnPromise<decltype(set)>{std::move(set)};
}

// `co_await show_to_collector(a, b, ...)`: the collector sees whatever the body's py::object locals
// `a, b, ...` hold at any time. They must live as long as the body (declared at its top).
template <class... O>
  requires(sizeof...(O) > 0 && (std::is_same_v<O, py::object> && ...))
inline auto show_to_collector(const O&... locals) {
  static_assert(sizeof...(O) <= std::tuple_size_v<decltype(Coroutine::promise_type::locals)>);
  auto set = [ptrs = std::array<const py::object*, sizeof...(O)>{&locals...}](Coroutine::promise_type& p) {
    for (const py::object* o : ptrs)
      if (p.n_locals < p.locals.size()) p.locals[p.n_locals++] = o;
  };
  return detail::OnPromise<decltype(set)>{std::move(set)};
}

// `co_await handling(exc)`: the body handles `exc` (a null object: nothing) from here on, as an
// except clause does: what it awaits meanwhile sees `exc` in sys.exc_info(). Does not suspend.
inline auto handling(py::object exc) {
  auto set = [e = std::move(exc)](Coroutine::promise_type& p) mutable { p.handling = std::move(e); };
  return detail::OnPromise<decltype(set)>{std::move(set)};
}

// `async with cm as value: return <body(value)>`, in the awaiting body's own frame:
// `Outcome out = co_await attempt(async_with(cm, body));`. The outcome is the body's (None when
// __aexit__ suppressed its error), or the protocol's error. `body` is called with the entered value
// (a handle valid for the body's whole run) and returns a Coroutine, or a Python awaitable whose
// result is the body's (`async with cm as value: return await body(value)`).
template <class F>
Coroutine async_with(py::object cm, F body) {
  detail::Special aenter, aexit;
  py::object value, exited;
  Outcome out, exit_out;
  co_await show_to_collector(cm, aenter.fn, aexit.fn, value, out.value, out.error, exited);
  aenter = detail::lookup_special(cm, detail::with_names().aenter);
  if (!aenter)
    raise(PyExc_TypeError, py::str("'{}' object does not support the asynchronous context manager protocol")
                               .format(py::str(Py_TYPE(cm.ptr())->tp_name)));
  aexit = detail::lookup_special(cm, detail::with_names().aexit);
  if (!aexit)
    raise(PyExc_TypeError, py::str("'{}' object does not support the asynchronous context manager protocol "
                                   "(missed __aexit__ method)")
                               .format(py::str(Py_TYPE(cm.ptr())->tp_name)));
  exited = aenter({});
  {
    Attempt entering(exited, detail::AwaitSite::aenter);
    exited = py::object();
    out = co_await entering;
  }
  if (out.error) co_return std::move(out);  // not entered: no exit
  value = std::move(out.value);
  if constexpr (std::is_same_v<std::invoke_result_t<F&, py::handle>, Coroutine>) {
    detail::BodyAwait<false> inside(body(py::handle(value)));
    out = co_await inside;
  } else {
    // `return await body(value)` in this frame, with no body frame of its own: a failure to make
    // the awaitable is the body's failure, as it would be in that frame.
    try {
      Attempt inside(body(py::handle(value)));
      out = co_await inside;
    } catch (...) {
      set_python_error();
      out = Outcome::raised();
    }
  }
  if (!out.error) {
    exited = aexit({Py_None, Py_None, Py_None});
    Attempt exiting(exited, detail::AwaitSite::aexit);
    exited = py::object();
    exit_out = co_await exiting;
    if (exit_out.error) co_return std::move(exit_out);
    co_return std::move(out);
  }
  co_await handling(out.error);
  Attempt exiting = [&] {
    // Called, and its answer taken as an awaitable, while the body's error is the one handled.
    Handling scope(out.error);
    // The traceback the error carries, as the interpreter hands it over: not an attribute that a
    // subclass may have replaced.
    PyObject* carried = PyException_GetTraceback(out.error.ptr());
    if (carried == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::object tb = py::reinterpret_steal<py::object>(carried);
    exited = aexit({py::type::handle_of(out.error).ptr(), out.error.ptr(), tb ? tb.ptr() : Py_None});
    return Attempt(exited, detail::AwaitSite::aexit);
  }();
  exited = py::object();
  exit_out = co_await exiting;
  co_await handling(py::object());
  if (exit_out.error) co_return std::move(exit_out);
  int suppress;
  PyObject* answer = exit_out.value.ptr();
  if (answer == Py_False || answer == Py_None || answer == Py_True) {
    suppress = answer == Py_True;  // no code of the answer's runs
  } else {
    // Its answer is tested in the handler too: an error of that test has the body's as its context.
    Handling scope(out.error);
    suppress = PyObject_IsTrue(answer);
  }
  if (suppress < 0) co_return Outcome::raised();
  if (suppress) co_return py::none();
  co_return std::move(out);
}

}  // namespace nimbra::coro

// The objects' machinery, after the body types it holds.
#include "nimbra/detail/coroutine_type.hpp"

namespace nimbra::coro {

// The Python coroutine object running `make(held...)`: `make` is called at once with handles of
// `held` (which the object keeps and shows to the collector) and returns the body. The names are
// texts, or interned names (kept_name) that a caller making one on every call keeps at hand.
template <class Make, class... H>
py::object make_coroutine(py::handle name, py::handle qualname, Make make, const H&... held) {
  static_assert((std::is_convertible_v<const H&, py::handle> && ...));
  return detail::make_object(false, name, qualname, make, std::index_sequence_for<H...>(),
                             py::handle(held)...);
}
template <class Make, class... H>
py::object make_coroutine(const char* name, const char* qualname, Make make, const H&... held) {
  return make_coroutine(kept_name(name), kept_name(qualname), std::move(make), held...);
}

// The same as a generator object: its body hands out values with co_yield.
template <class Make, class... H>
py::object make_generator(const char* name, const char* qualname, Make make, const H&... held) {
  static_assert((std::is_convertible_v<const H&, py::handle> && ...));
  return detail::make_object(true, kept_name(name), kept_name(qualname), make,
                             std::index_sequence_for<H...>(), py::handle(held)...);
}

}  // namespace nimbra::coro
