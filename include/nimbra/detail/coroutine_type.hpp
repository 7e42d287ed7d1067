// The machinery of the package's coroutine and generator objects: their layout, the stepping of a
// body by send, throw and close, the types' slots, and each type made once per module. Modules
// include nimbra/py_coroutine.hpp, which includes this after the body types (Outcome, Coroutine)
// that the objects hold; they never include it themselves. The slots are the interpreter's C
// interface and keep its contract: an error is reported by a null (or PYGEN_ERROR) with the error set.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>
#include <structmember.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "nimbra/module.hpp"
#include "nimbra/py_call.hpp"
#include "nimbra/py_cpp_class.hpp"

namespace nimbra::coro {

namespace detail {

// What differs between the two kinds of object: the words of their messages and attributes.
struct KindText {
  const char* word;            // "coroutine" / "generator"
  const char* type_name;       // the type's qualified name
  const char* abc;             // the collections.abc class it is registered with
  const char* running_attr;    // cr_running / gi_running
  const char* suspended_attr;  // cr_suspended / gi_suspended
  const char* await_attr;      // cr_await / gi_yieldfrom
};
inline constexpr KindText kCoroutineText{
    "coroutine", "valtrix.nimbra.coroutine", "Coroutine", "cr_running", "cr_suspended", "cr_await"};
inline constexpr KindText kGeneratorText{
    "generator", "valtrix.nimbra.generator", "Generator", "gi_running", "gi_suspended", "gi_yieldfrom"};

struct CoroObject {
  PyObject_HEAD Coroutine::Handle h;
  // Tuple of the objects the body was made with (borrowed by the body), and last the owner of the
  // module's state, which the body reads until its frames are gone.
  PyObject* held;
  PyObject* name;
  PyObject* qualname;
  PyObject* weakrefs;
  const KindText* kind;
  bool started;
  bool running;
  bool closed;
};

inline CoroObject* as_coro(PyObject* self) {
  return reinterpret_cast<CoroObject*>(self);
}

inline bool is_generator(const CoroObject* co) {
  return co->kind == &kGeneratorText;
}

// Destroy a chain of bodies, the innermost first (it borrows from the ones around it). Each is
// unlinked before it goes, so that the collector, run by a release, never walks a frame being
// destroyed.
inline void destroy_chain(Coroutine::Handle h) {
  if (!h) return;
  destroy_chain(std::exchange(h.promise().inner, {}));
  h.destroy();
}

// End the C++ bodies: their frames (and every reference they hold) go at once.
inline void finish(CoroObject* co) {
  co->closed = true;
  co->running = false;
  destroy_chain(std::exchange(co->h, {}));
}

// The body that runs now: the innermost of the chain.
inline Coroutine::Handle leaf_of(Coroutine::Handle h) {
  while (h.promise().inner) h = h.promise().inner;
  return h;
}

// The body that awaits `leaf` in its frame.
inline Coroutine::Handle outer_of(Coroutine::Handle root, Coroutine::Handle leaf) {
  while (root.promise().inner != leaf) root = root.promise().inner;
  return root;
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

// Throw `exc` into the iterator `it` the way the interpreter throws into a sub-iterator, with the
// contract of PyIter_Send: what it yields or returns in `out`, or PYGEN_ERROR with the error set.
inline PySendResult throw_into(py::handle it, py::handle exc, py::object& out) {
  try {
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_GeneratorExit)) {
      if (py::object close = get_optional(it, kept_name("close"))) close();
      restore_error(exc.ptr());
      return PYGEN_ERROR;
    }
    py::object thrower = get_optional(it, kept_name("throw"));
    if (!thrower) {
      restore_error(exc.ptr());
      return PYGEN_ERROR;
    }
    PyObject* r = PyObject_CallOneArg(thrower.ptr(), exc.ptr());
    if (r != nullptr) {
      out = py::reinterpret_steal<py::object>(r);
      return PYGEN_NEXT;
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return PYGEN_ERROR;
    out = fetch_error().attr("value");
    return PYGEN_RETURN;
  } catch (...) {
    set_python_error();
    return PYGEN_ERROR;
  }
}

// Send `v` or throw `e` (borrowed, or null) into the iterator the body `p` awaits. What it yields is
// in `out` (PYGEN_NEXT); otherwise the awaitable has ended and its outcome is delivered to the body.
inline PySendResult step_awaited(Coroutine::promise_type& p, PyObject* v, PyObject* e, py::object& out) {
  py::object it = p.awaiting;  // our own reference: the step runs Python code
  PySendResult st;
  if (e != nullptr) {
    // A throw (or close) reaches the awaited iterator past this body, as the interpreter passes one
    // to a sub-iterator without entering the frame: it sees what the caller handles.
    st = throw_into(it, e, out);
  } else {
    // A send runs the iterator inside this body: it sees the body's handled error as its own.
    std::optional<Handling> scope;
    if (p.handling) scope.emplace(p.handling);
    PyObject* sent = nullptr;
    st = PyIter_Send(it.ptr(), v, &sent);
    out = py::reinterpret_steal<py::object>(sent);
  }
  if (st == PYGEN_NEXT) return st;
  p.awaiting = py::object();
  p.delivered = st == PYGEN_RETURN ? Outcome::ok(std::move(out)) : Outcome::raised();
  // An error thrown in and coming back out of the awaited iterator re-enters this body while it
  // handles an exception: as a frame resumed that way, it takes that exception as its context.
  if (e != nullptr && p.delivered.error && p.handling) nimbra::set_context(p.delivered.error, p.handling);
  return st;
}

// End the object with the exception `exc` raised, as a frame's end raises it: a StopIteration
// leaving the body becomes RuntimeError (PEP 479).
inline PySendResult end_with_error(CoroObject* co, py::object exc) {
  finish(co);
  restore_error(exc.ptr());
  stop_iteration_as_runtime_error(co->kind->word);
  return PYGEN_ERROR;
}

// One step: send `value` (borrowed) or throw `exc` (borrowed instance, or null); what the body
// yields or returns in `out` (a new reference), or PYGEN_ERROR with the error set.
inline PySendResult drive(CoroObject* co, PyObject* value, PyObject* exc, PyObject** out) {
  *out = nullptr;
  if (co->running) {
    PyErr_Format(PyExc_ValueError, "%s already executing", co->kind->word);
    return PYGEN_ERROR;
  }
  if (co->closed) {
    if (!is_generator(co)) {
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    } else if (exc != nullptr) {
      restore_error(exc);
    } else {
      *out = Py_NewRef(Py_None);  // an exhausted generator stops again
      return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
  }
  PyObject* v = value != nullptr ? value : Py_None;
  Coroutine::Handle leaf = leaf_of(co->h);
  if (!co->started) {
    // Thrown in before the first line: the body never runs, and the exception leaves it.
    if (exc != nullptr) return end_with_error(co, py::reinterpret_borrow<py::object>(exc));
    if (v != Py_None) {
      PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", co->kind->word);
      return PYGEN_ERROR;
    }
    co->started = true;
    co->running = true;
  } else {
    co->running = true;
    Coroutine::promise_type& p = leaf.promise();
    if (p.awaiting) {
      py::object r;
      if (step_awaited(p, v, exc, r) == PYGEN_NEXT) {
        co->running = false;
        *out = r.release().ptr();
        return PYGEN_NEXT;
      }
    } else {
      p.delivered = exc != nullptr ? Outcome::failed(py::reinterpret_borrow<py::object>(exc))
                                   : Outcome::ok(py::reinterpret_borrow<py::object>(v));
    }
  }
  for (;;) {
    leaf.resume();
    Coroutine::promise_type& p = leaf.promise();
    if (leaf.done()) {
      Outcome result = std::move(p.result);
      if (leaf == co->h) {
        if (result.error) return end_with_error(co, std::move(result.error));
        finish(co);
        *out = result.value ? result.value.release().ptr() : Py_NewRef(Py_None);
        return PYGEN_RETURN;
      }
      // An inner body ended: its outcome resumes the body that awaits it.
      Coroutine::Handle outer = outer_of(co->h, leaf);
      outer.promise().inner = {};
      leaf.destroy();
      outer.promise().delivered = std::move(result);
      leaf = outer;
      continue;
    }
    if (p.inner) {  // a body awaited in this frame: it starts now
      leaf = p.inner;
      continue;
    }
    if (p.yielded) {
      co->running = false;
      *out = p.yielded.release().ptr();
      return PYGEN_NEXT;
    }
    py::object r;
    if (step_awaited(p, Py_None, nullptr, r) == PYGEN_NEXT) {
      co->running = false;
      *out = r.release().ptr();
      return PYGEN_NEXT;
    }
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
  py::object exc;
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
    exc = py::reinterpret_steal<py::object>(v);
  } else if (PyExceptionInstance_Check(typ)) {
    if (val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = py::reinterpret_borrow<py::object>(typ);
    if (tb != Py_None) PyException_SetTraceback(exc.ptr(), tb);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  PyObject* r = nullptr;
  const PySendResult st = drive(as_coro(self), Py_None, exc.ptr(), &r);
  return method_result(st, r);
}

inline PyObject* close(PyObject* self, PyObject*) {
  CoroObject* co = as_coro(self);
  if (co->closed) Py_RETURN_NONE;
  if (co->running) {
    PyErr_Format(PyExc_ValueError, "%s already executing", co->kind->word);
    return nullptr;
  }
  if (!co->started) {
    finish(co);
    Py_RETURN_NONE;
  }
  // Raised as the interpreter raises it: the error the caller handles now is its context.
  PyErr_SetNone(PyExc_GeneratorExit);
  py::object exit = fetch_error();
  PyObject* r = nullptr;
  const PySendResult st = drive(co, Py_None, exit.ptr(), &r);
  if (st == PYGEN_NEXT) {
    Py_DECREF(r);
    PyErr_Format(PyExc_RuntimeError, "%s ignored GeneratorExit", co->kind->word);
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

// `await co`: one awaiter at a time. Suspended on an awaitable, the coroutine has its awaiter, and a
// second one is refused; the first goes on undisturbed.
inline PyObject* await_self(PyObject* self) {
  CoroObject* co = as_coro(self);
  if (!co->running && co->h && leaf_of(co->h).promise().awaiting) {
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return nullptr;
  }
  return Py_NewRef(self);
}

// `co.__await__()` called by name: the iterator, whoever awaits the coroutine already, as a native
// coroutine's method hands one out; stepping it steps the coroutine.
inline PyObject* await_method(PyObject* self, PyObject*) {
  return Py_NewRef(self);
}

inline void finalize(PyObject* self) {
  CoroObject* co = as_coro(self);
  if (co->closed) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  if (!co->started) {
    finish(co);
    if (!is_generator(co) &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", co->qualname) < 0)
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

inline int traverse(PyObject* self, visitproc visit, void* arg) {
  CoroObject* co = as_coro(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(co->held);
  // A running body may be ending a scope, its locals going one by one (and the collector may run
  // meanwhile): its frames are not walked then. Seeing fewer references is safe; the caller holds
  // the object while it runs anyway.
  if (co->running) return 0;
  for (Coroutine::Handle h = co->h; h; h = h.promise().inner) {
    Coroutine::promise_type& p = h.promise();
    Py_VISIT(p.awaiting.ptr());
    Py_VISIT(p.yielded.ptr());
    Py_VISIT(p.delivered.value.ptr());
    Py_VISIT(p.delivered.error.ptr());
    Py_VISIT(p.result.value.ptr());
    Py_VISIT(p.result.error.ptr());
    Py_VISIT(p.handling.ptr());
    for (std::size_t i = 0; i < p.n_locals; ++i) Py_VISIT(p.locals[i]->ptr());
    if (p.visit) {
      const int r = p.visit(visit, arg);
      if (r != 0) return r;
    }
  }
  return 0;
}

// Break a cycle: the body goes first (it borrows the held objects), then what it was made with.
inline int clear(PyObject* self) {
  CoroObject* co = as_coro(self);
  if (co->running) return 0;
  finish(co);
  Py_CLEAR(co->held);
  return 0;
}

inline void dealloc(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  CoroObject* co = as_coro(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (co->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  destroy_chain(std::exchange(co->h, {}));
  Py_CLEAR(co->held);
  Py_CLEAR(co->name);
  Py_CLEAR(co->qualname);
  tp->tp_free(self);
  Py_DECREF(tp);
}

inline PyObject* repr(PyObject* self) {
  CoroObject* co = as_coro(self);
  return PyUnicode_FromFormat("<%s object %U at %p>", co->kind->word, co->qualname, self);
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
inline PyObject* get_suspended(PyObject* self, void*) {
  CoroObject* co = as_coro(self);
  return PyBool_FromLong(co->started && !co->running && !co->closed);
}
inline PyObject* get_await(PyObject* self, void*) {
  CoroObject* co = as_coro(self);
  if (co->closed || !co->h) Py_RETURN_NONE;
  const py::object& awaiting = leaf_of(co->h).promise().awaiting;
  if (!awaiting) Py_RETURN_NONE;
  return awaiting.inc_ref().ptr();
}

// The builder of each kind's tables (their storage's key).
template <bool Generator>
struct KindTables;

// The type of one kind: the same slots but that a coroutine is awaited and a generator iterated.
template <bool Generator>
py::object make_type() {
  constexpr const KindText& k = Generator ? kGeneratorText : kCoroutineText;
  // Immutable as the interpreter's own coroutine and generator types: no caller replaces `send` of
  // every object of the kind.
  constexpr unsigned int kFlags =
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
  using nimbra::detail::attribute, nimbra::detail::attributes, nimbra::detail::build_type,
      nimbra::detail::members, nimbra::detail::method, nimbra::detail::methods, nimbra::detail::offset_member,
      nimbra::detail::slot, nimbra::detail::slots, nimbra::detail::when;
  py::object tp = steal_or_throw(build_type<KindTables<Generator>>(
      {k.type_name, sizeof(CoroObject), kFlags},
      methods(
          method("send", send, METH_O,
                 "send(arg) -> send 'arg' into the body,\nreturn next yielded value or raise StopIteration."),
          method("throw", throw_, METH_FASTCALL,
                 "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in the body, return next "
                 "yielded value or raise StopIteration."),
          method("close", close, METH_NOARGS, "close() -> raise GeneratorExit inside the body."),
          // TypeError at every protocol, as a native one gives; protocols 0 and 1 would go to copyreg.
          method("__reduce__", nimbra::detail::refuse_pickle, METH_NOARGS),
          // In place of the slot's own __await__, which refuses a second awaiter as `await` does.
          when(!Generator, method("__await__", await_method, METH_NOARGS | METH_COEXIST,
                                  "Return an iterator to be used in await expression."))),
      attributes(attribute("__name__", get_name), attribute("__qualname__", get_qualname),
                 attribute(k.running_attr, get_running), attribute(k.suspended_attr, get_suspended),
                 attribute(k.await_attr, get_await)),
      members(offset_member("__weaklistoffset__", offsetof(CoroObject, weakrefs))),
      slots(when(Generator, slot(Py_tp_iter, PyObject_SelfIter)),
            when(!Generator, slot(Py_am_await, await_self)), slot(Py_am_send, am_send),
            slot(Py_tp_iternext, iternext), slot(Py_tp_repr, repr), slot(Py_tp_finalize, finalize),
            slot(Py_tp_traverse, traverse), slot(Py_tp_clear, clear), slot(Py_tp_dealloc, dealloc))));
  // asyncio accepts what collections.abc.Coroutine accepts; iteration helpers what ...Generator does.
  import_names("collections.abc", {k.abc})[0].attr("register")(tp);
  return tp;
}

// The kind's type, made once per module and kept in the module's state.
template <bool Generator>
struct KeptType {
  PyTypeObject* type;
};

template <bool Generator>
PyTypeObject* object_type() {
  return nimbra::kept<KeptType<Generator>>([] {
           return KeptType<Generator>{
               reinterpret_cast<PyTypeObject*>(nimbra::keep(make_type<Generator>()).ptr())};
         })
      .type;
}

// A new object of the kind's type holding `held`, without a body yet: closed until it has one, so
// that dropped meanwhile it is neither closed nor warned about.
inline py::object new_object(bool generator, py::handle n, py::handle q, py::tuple held) {
  PyTypeObject* tp = generator ? object_type<true>() : object_type<false>();
  py::object self = steal_or_throw(reinterpret_cast<PyObject*>(PyObject_GC_New(CoroObject, tp)));
  CoroObject* co = as_coro(self.ptr());
  co->h = {};
  co->held = held.release().ptr();
  co->name = Py_NewRef(n.ptr());
  co->qualname = Py_NewRef(q.ptr());
  co->weakrefs = nullptr;
  co->kind = generator ? &kGeneratorText : &kCoroutineText;
  co->started = co->running = false;
  co->closed = true;
  return self;
}

// The object running `make(held...)`, the body made from handles into its own tuple.
template <class Make, std::size_t... I, class... H>
py::object make_object(bool generator, py::handle name, py::handle qualname, Make& make,
                       std::index_sequence<I...>, H... held) {
  py::object self = new_object(generator, name, qualname, py::make_tuple(held..., State::get().owner()));
  CoroObject* co = as_coro(self.ptr());
  co->h = make(py::handle(PyTuple_GET_ITEM(co->held, I))...).release();
  co->closed = false;
  PyObject_GC_Track(self.ptr());
  return self;
}

}  // namespace detail

}  // namespace nimbra::coro
