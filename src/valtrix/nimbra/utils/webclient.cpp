// Asynchronous web client: each WebClient owns a daemon worker thread with a private event loop, on
// which one coroutine sends the queued JSON posts in order through one aiohttp session; beside it,
// synchronous get/post through requests, one-off asynchronous posts, key conversion and NaN cleaning
// for JSON bodies, and an orderly shutdown that also runs at interpreter exit.
//
// Code that runs on the worker thread or on an event loop (the three coroutines, the thread body and
// the clean-up) uses coro::Ref and the raw C interface: see nimbra/py_coroutine.hpp for why.
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nimbra/module.hpp"
#include "nimbra/py_class.hpp"
#include "nimbra/py_coroutine.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::webclient {

using coro::Coroutine;
using coro::Outcome;
using coro::Ref;

// Queued posts: a limit on each whole request, in seconds, given to the session and to every post.
constexpr long kQueuedTimeout = 30;
// Direct get/post: a finite limit so that a silent server cannot hold the caller for ever.
constexpr double kDirectTimeout = 30.0;
// How long shutdown waits for the worker's result, and for the worker thread to end.
constexpr double kShutdownWait = 60.0;
constexpr long kJoinWait = 3;

// ---- raw calls -----------------------------------------------------------------------------------

Ref attr(PyObject* o, const char* name) {
  if (o == nullptr) return Ref();
  return Ref::steal(PyObject_GetAttrString(o, name));
}

// An attribute, or None when the object lacks it (what hasattr tests).
Ref attr_or_none(PyObject* o, const char* name, bool& failed) {
  failed = false;
  Ref v = attr(o, name);
  if (v) return v;
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return Ref::borrow(Py_None);
  }
  failed = true;
  return Ref();
}

// A module global, read at call time (then the builtins), as a name in the module's code is.
Ref global(PyObject* globals, const char* name) {
  PyObject* v = PyDict_GetItemString(globals, name);
  if (v == nullptr) {
    PyObject* builtins = PyEval_GetBuiltins();
    v = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
  }
  if (v == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    return Ref();
  }
  return Ref::borrow(v);
}

struct Kw {
  const char* name;
  PyObject* value;
};

// f(*args, **kw); a null callable or argument means its lookup failed and the error is set.
Ref call(PyObject* f, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kws = {}) {
  if (f == nullptr) return Ref();
  for (PyObject* x : args)
    if (x == nullptr) return Ref();
  for (const Kw& k : kws)
    if (k.value == nullptr) return Ref();
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return Ref();
  Py_ssize_t i = 0;
  for (PyObject* x : args) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(x));
  Ref dict;
  if (kws.size() > 0) {
    dict = Ref::steal(PyDict_New());
    if (!dict) return Ref();
    for (const Kw& k : kws)
      if (PyDict_SetItemString(dict.get(), k.name, k.value) < 0) return Ref();
  }
  return Ref::steal(PyObject_Call(f, tuple.get(), dict.get()));
}

Ref call_method(PyObject* o, const char* name, std::initializer_list<PyObject*> args = {},
                std::initializer_list<Kw> kws = {}) {
  Ref m = attr(o, name);
  if (!m) return m;
  return call(m.get(), args, kws);
}

// Truth of `o`: 1, 0, or -1 with an error set (also for a null `o`).
int truth(PyObject* o) {
  return o == nullptr ? -1 : PyObject_IsTrue(o);
}

Ref text(const char* s) {
  return Ref::steal(PyUnicode_FromString(s));
}

// ---- what reaches the log ------------------------------------------------------------------------

// Cut the user information and the query string of every URL out of a text bound for the log.
Ref redact(PyObject* s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
  auto ends_authority = [](Py_UCS4 c) {
    return c == '/' || c == '?' || c == '#' || c == '\'' || c == '"' || c == '<' || c == '>' ||
           Py_UNICODE_ISSPACE(c);
  };
  auto ends_query = [](Py_UCS4 c) {
    return c == '\'' || c == '"' || c == '<' || c == '>' || Py_UNICODE_ISSPACE(c);
  };
  std::vector<Py_UCS4> out;
  out.reserve(static_cast<std::size_t>(n));
  bool changed = false;
  for (Py_ssize_t i = 0; i < n;) {
    const Py_UCS4 c = at(i);
    if (c == '/' && i + 1 < n && at(i + 1) == '/') {
      out.push_back('/');
      out.push_back('/');
      Py_ssize_t k = i + 2, last_at = -1;
      for (; k < n && !ends_authority(at(k)); ++k)
        if (at(k) == '@') last_at = k;
      if (last_at >= 0) changed = true;
      i = last_at >= 0 ? last_at + 1 : i + 2;
      continue;
    }
    if (c == '?' && i + 1 < n && !ends_query(at(i + 1))) {
      Py_ssize_t k = i + 1;
      while (k < n && !ends_query(at(k))) ++k;
      changed = true;
      i = k;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  if (!changed) return Ref::borrow(s);
  return Ref::steal(
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

// prefix + str(exc), made safe for the log.
Ref failure_text(const char* prefix, PyObject* exc) {
  Ref s = Ref::steal(PyUnicode_FromFormat("%s%S", prefix, exc));
  if (!s) return s;
  return redact(s.get());
}

// logger.<method>(args...) with `logger` a module global; false with an error set when it fails.
bool log(PyObject* globals, const char* logger, const char* method, std::initializer_list<PyObject*> args) {
  Ref lg = global(globals, logger);
  Ref r = call_method(lg.get(), method, args);
  return static_cast<bool>(r);
}

bool log_failure(PyObject* globals, const char* logger, const char* method, const char* prefix,
                 PyObject* exc) {
  Ref t = failure_text(prefix, exc);
  return t && log(globals, logger, method, {t.get()});
}

// ---- URLs ----------------------------------------------------------------------------------------

enum class Url { Ok, Failed, Refused };

// The part of `url` that names the host (with user information and port), as urlsplit sees it.
Ref netloc_of(PyObject* url) {
  Ref parse = Ref::steal(PyImport_ImportModule("urllib.parse"));
  Ref parts = call_method(parse.get(), "urlsplit", {url});
  return attr(parts.get(), "netloc");
}

// str(base) + sep + str(endpoint). An endpoint that would send the request to another host than
// the base URL names (an endpoint starting with "@", ":", "." or "//" after a bare host, ...) is
// refused with ValueError.
Url make_url(PyObject* base, const char* sep, PyObject* endpoint, Ref& url) {
  Ref b = Ref::steal(PyObject_Str(base));
  if (!b) return Url::Failed;
  Ref e = Ref::steal(PyObject_Str(endpoint));
  if (!e) return Url::Failed;
  Ref joined = Ref::steal(PyUnicode_FromFormat("%U%s%U", b.get(), sep, e.get()));
  if (!joined) return Url::Failed;
  Ref host = netloc_of(b.get());
  Ref new_host = host ? netloc_of(joined.get()) : Ref();
  if (!new_host) return Url::Refused;
  const int same = PyObject_RichCompareBool(host.get(), new_host.get(), Py_EQ);
  if (same < 0) return Url::Refused;
  if (same == 0) {
    PyErr_SetString(PyExc_ValueError, "endpoint would send the request to another host than base_url");
    return Url::Refused;
  }
  url = std::move(joined);
  return Url::Ok;
}

// ---- async with -----------------------------------------------------------------------------------

using Body = std::function<Coroutine(Ref)>;

// `async with cm as value: <body(value)>`; the outcome is the body's, or a failure of the protocol.
Coroutine async_with(Ref cm, Body body) {
  Ref aenter = attr(reinterpret_cast<PyObject*>(Py_TYPE(cm.get())), "__aenter__");
  Ref aexit = aenter ? attr(reinterpret_cast<PyObject*>(Py_TYPE(cm.get())), "__aexit__") : Ref();
  if (!aexit) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "'%.200s' object does not support the asynchronous context manager protocol",
                 Py_TYPE(cm.get())->tp_name);
    co_return Outcome::raised();
  }
  // Awaiters are built in statements of their own, never inside a co_await operand: GCC 12 mishandles
  // temporaries there (braced lists, objects with destructors).
  Ref entering = call(aenter.get(), {cm.get()});
  coro::Await awaiter1 = coro::await_(std::move(entering));
  Outcome entered = co_await awaiter1;
  if (entered.error) co_return entered;
  coro::Await awaiter2 = coro::await_(body(std::move(entered.value)), "async with");
  Outcome res = co_await awaiter2;
  if (res.error) {
    PyObject* e = res.error.get();
    Ref tb = Ref::steal(PyException_GetTraceback(e));
    Ref exiting =
        call(aexit.get(), {cm.get(), reinterpret_cast<PyObject*>(Py_TYPE(e)), e, tb ? tb.get() : Py_None});
    coro::Await awaiter3 = coro::await_(std::move(exiting));
    Outcome ex = co_await awaiter3;
    if (ex.error) {
      if (ex.error.get() != e) PyException_SetContext(ex.error.get(), Py_NewRef(e));
      co_return ex;
    }
    const int suppress = truth(ex.value.get());
    if (suppress < 0) co_return Outcome::raised();
    if (suppress) co_return Outcome::none();
    co_return res;
  }
  Ref exiting = call(aexit.get(), {cm.get(), Py_None, Py_None, Py_None});
  coro::Await awaiter4 = coro::await_(std::move(exiting));
  Outcome ex = co_await awaiter4;
  if (ex.error) co_return ex;
  co_return res;
}

// `await <obj>.<name>()`
Coroutine await_method(Ref obj, const char* name) {
  Ref awaitable = call_method(obj.get(), name);
  coro::Await awaiter5 = coro::await_(std::move(awaitable));
  co_return co_await awaiter5;
}

// ---- the queue worker -------------------------------------------------------------------------------

// One queued post: read the body of a batch's final answer, release every other one unread.
Coroutine post_queued(Ref session, Ref url, Ref json, bool is_final, Ref aiohttp) {
  Ref post = attr(session.get(), "post");
  Ref total = Ref::steal(PyLong_FromLong(kQueuedTimeout));
  Ref timeout = call(attr(aiohttp.get(), "ClientTimeout").get(), {}, {{"total", total.get()}});
  Ref cm = call(post.get(), {url.get()}, {{"json", json.get()}, {"timeout", timeout.get()}});
  if (!cm) co_return Outcome::raised();
  coro::Await awaiter6 =
      coro::await_(async_with(std::move(cm),
                              [is_final](Ref response) {
                                return await_method(std::move(response), is_final ? "json" : "release");
                              }),
                   "post");
  co_return co_await awaiter6;
}

// The batch ended with this final post, unless a submission arrived meanwhile: that one starts a new
// batch, whose end is still to come. The queue's own lock orders this test against submit_request.
bool end_batch(PyObject* self) {
  Ref queue = attr(self, "_request_queue");
  Ref event = attr(self, "_task_completed_event");
  Ref mutex = attr(queue.get(), "mutex");
  if (!mutex || !event) return false;
  if (!call_method(mutex.get(), "acquire")) return false;
  Ref size = call_method(queue.get(), "_qsize");
  const int pending = truth(size.get());
  bool ok = pending >= 0;
  if (ok && pending == 0) ok = static_cast<bool>(call_method(event.get(), "set"));
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  const bool released = static_cast<bool>(call_method(mutex.get(), "release"));
  if (!released) {
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    return false;
  }
  PyErr_Restore(t, v, tb);
  return ok;
}

// Unpack a queue item into exactly four values, with the interpreter's errors.
bool unpack4(PyObject* item, Ref (&out)[4]) {
  Ref it = Ref::steal(PyObject_GetIter(item));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
    }
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    out[i] = Ref::steal(PyIter_Next(it.get()));
    if (!out[i]) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 4, got %d)", i);
      return false;
    }
  }
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 4)");
    return false;
  }
  return !PyErr_Occurred();
}

Coroutine sleep(PyObject* globals, double seconds) {
  Ref asyncio = global(globals, "asyncio");
  Ref delay = Ref::steal(PyFloat_FromDouble(seconds));
  Ref awaitable = call_method(asyncio.get(), "sleep", {delay.get()});
  coro::Await awaiter7 = coro::await_(std::move(awaitable));
  co_return co_await awaiter7;
}

Coroutine sleep_int(PyObject* globals, long seconds) {
  Ref asyncio = global(globals, "asyncio");
  Ref delay = Ref::steal(PyLong_FromLong(seconds));
  Ref awaitable = call_method(asyncio.get(), "sleep", {delay.get()});
  coro::Await awaiter8 = coro::await_(std::move(awaitable));
  co_return co_await awaiter8;
}

// Is the event `self.<name>` set? 1, 0 or -1 with an error set.
int event_is_set(PyObject* self, const char* name) {
  Ref ev = attr(self, name);
  Ref r = call_method(ev.get(), "is_set");
  return truth(r.get());
}

int queue_empty(PyObject* self) {
  Ref q = attr(self, "_request_queue");
  Ref r = call_method(q.get(), "empty");
  return truth(r.get());
}

// The session, when the client has one that is open: 1 (stored in `session`), 0, or -1 on an error.
int open_session(PyObject* self, Ref& session) {
  bool failed = false;
  Ref s = attr_or_none(self, "_session", failed);
  if (failed) return -1;
  const int t = truth(s.get());
  if (t <= 0) return t;
  Ref closed = attr(s.get(), "closed");
  const int c = truth(closed.get());
  if (c < 0) return -1;
  if (c) return 0;
  session = std::move(s);
  return 1;
}

#define NIMBRA_TRY(expr) \
  if (!(expr)) co_return Outcome::raised()

Coroutine process_queue(Ref globals, Ref self) {
  PyObject* g = globals.get();
  PyObject* me = self.get();
  {
    // The shared session: no cap on connections, none kept alive, a 30-second limit per request.
    Ref aiohttp = global(g, "aiohttp");
    Ref session_type = attr(aiohttp.get(), "ClientSession");
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref connector = call(attr(aiohttp.get(), "TCPConnector").get(), {},
                         {{"limit", zero.get()},
                          {"force_close", Py_True},
                          {"enable_cleanup_closed", Py_True},
                          {"use_dns_cache", Py_True}});
    Ref loop = attr(me, "_loop");
    Ref total = Ref::steal(PyLong_FromLong(kQueuedTimeout));
    Ref timeout = call(attr(aiohttp.get(), "ClientTimeout").get(), {}, {{"total", total.get()}});
    Ref session = call(session_type.get(), {},
                       {{"connector", connector.get()}, {"loop", loop.get()}, {"timeout", timeout.get()}});
    NIMBRA_TRY(session);
    NIMBRA_TRY(PyObject_SetAttrString(me, "_session", session.get()) == 0);
  }
  for (;;) {
    const int stopping = event_is_set(me, "_shutdown_event");
    NIMBRA_TRY(stopping >= 0);
    if (stopping) {
      const int empty = queue_empty(me);
      NIMBRA_TRY(empty >= 0);
      if (empty) break;
    }

    Ref queue = attr(me, "_request_queue");
    Ref wait = Ref::steal(PyFloat_FromDouble(1.0));
    Ref item = call(attr(queue.get(), "get").get(), {}, {{"timeout", wait.get()}});
    Ref parts[4];
    if (!item || !unpack4(item.get(), parts)) {
      Ref exc = coro::fetch_error();
      if (!coro::is_exception(exc.get())) co_return Outcome::failed(std::move(exc));
      const int now_stopping = event_is_set(me, "_shutdown_event");
      NIMBRA_TRY(now_stopping >= 0);
      if (now_stopping) break;
      coro::Await awaiter9 = coro::await_(sleep_int(g, 1), "sleep");
      Outcome slept = co_await awaiter9;
      if (slept.error) co_return slept;
      continue;
    }
    Ref& endpoint = parts[0];
    Ref& json = parts[2];
    Ref& last_send = parts[3];
    if (json.get() == Py_None) continue;

    // Forming the URL, the batch-end test and the post: a failure of any of them is this item's
    // failure, logged; the worker goes on with the next item.
    bool is_final = false;
    Ref failure;
    Ref url;
    Ref base = attr(me, "base_url");
    if (!base || make_url(base.get(), "", endpoint.get(), url) != Url::Ok) failure = coro::fetch_error();
    if (!failure) {
      const int flagged = truth(last_send.get());
      const int empty = flagged > 0 ? queue_empty(me) : 0;
      if (flagged < 0 || empty < 0)
        failure = coro::fetch_error();
      else
        is_final = flagged > 0 && empty > 0;
    }
    if (!failure) {
      Ref aiohttp = global(g, "aiohttp");
      Ref session = attr(me, "_session");
      if (!aiohttp || !session) {
        failure = coro::fetch_error();
      } else {
        coro::Await awaiter10 = coro::await_(
            post_queued(std::move(session), std::move(url), json, is_final, std::move(aiohttp)), "post");
        Outcome posted = co_await awaiter10;
        if (posted.error) failure = std::move(posted.error);
      }
    }
    Ref pending;  // an error that ends the worker once the item is accounted for
    if (failure) {
      if (!coro::is_exception(failure.get()))
        pending = std::move(failure);
      else if (!log_failure(g, "system_log", "error", "_process_queue post exception: ", failure.get()))
        pending = coro::fetch_error();
    }
    if (!call_method(queue.get(), "task_done")) pending = coro::fetch_error();
    if (is_final) {
      if (!end_batch(me)) {
        pending = coro::fetch_error();
      } else {
        coro::Await awaiter11 = coro::await_(sleep(g, 0.1), "sleep");
        Outcome slept = co_await awaiter11;
        if (slept.error) pending = std::move(slept.error);
      }
    }
    if (pending) co_return Outcome::failed(std::move(pending));
  }

  Ref session;
  const int open = open_session(me, session);
  NIMBRA_TRY(open >= 0);
  if (open) {
    Ref msg = text("task done close session......");
    Ref failure;
    if (!log(g, "user_system_log", "info", {msg.get()})) {
      failure = coro::fetch_error();
    } else {
      Ref current = attr(me, "_session");
      if (!current) {
        failure = coro::fetch_error();
      } else {
        coro::Await awaiter12 = coro::await_(await_method(std::move(current), "close"), "close");
        Outcome closed = co_await awaiter12;
        if (closed.error) failure = std::move(closed.error);
      }
    }
    if (failure) {
      if (!coro::is_exception(failure.get())) co_return Outcome::failed(std::move(failure));
      NIMBRA_TRY(
          log_failure(g, "system_log", "error", "_process_queue close HTTP session error: ", failure.get()));
    }
  }
  co_return Outcome::none();
}

// ---- shutdown ----------------------------------------------------------------------------------

Coroutine async_shutdown(Ref globals, Ref self) {
  PyObject* g = globals.get();
  PyObject* me = self.get();
  Ref failure;
  // Wait until every queued item was taken and the batch end was signalled.
  for (;;) {
    const int empty = queue_empty(me);
    int done = empty;
    if (empty > 0) done = event_is_set(me, "_task_completed_event");
    if (done < 0) {
      failure = coro::fetch_error();
      break;
    }
    if (done) break;
    coro::Await awaiter13 = coro::await_(sleep(g, 0.1), "sleep");
    Outcome slept = co_await awaiter13;
    if (slept.error) {
      failure = std::move(slept.error);
      break;
    }
  }
  if (!failure) {
    Ref stop = attr(me, "_shutdown_event");
    if (!call_method(stop.get(), "set")) failure = coro::fetch_error();
  }
  if (!failure) {
    Ref session;
    const int open = open_session(me, session);
    if (open < 0) {
      failure = coro::fetch_error();
    } else if (open) {
      Ref close_failure;
      Ref msg = text("shutdown close session......");
      if (!log(g, "user_system_log", "info", {msg.get()})) {
        close_failure = coro::fetch_error();
      } else {
        Ref current = attr(me, "_session");
        if (!current) {
          close_failure = coro::fetch_error();
        } else {
          coro::Await awaiter14 = coro::await_(await_method(std::move(current), "close"), "close");
          Outcome closed = co_await awaiter14;
          if (closed.error) close_failure = std::move(closed.error);
        }
      }
      if (close_failure) {
        if (!coro::is_exception(close_failure.get())) co_return Outcome::failed(std::move(close_failure));
        if (!log_failure(g, "system_log", "error",
                         "shutdown close HTTP session error: ", close_failure.get()))
          failure = coro::fetch_error();
      }
    }
  }
  if (failure) {
    if (!coro::is_exception(failure.get())) co_return Outcome::failed(std::move(failure));
    Ref msg = text("async shutdown exception: ");
    NIMBRA_TRY(log(g, "system_log", "error", {msg.get(), failure.get()}));
  }
  co_return Outcome::none();
}

// ---- the one-off asynchronous post ----------------------------------------------------------------

Coroutine post_in_session(Ref session, Ref url, Ref data, Ref json) {
  Ref cm = call(attr(session.get(), "post").get(), {url.get()}, {{"data", data.get()}, {"json", json.get()}});
  if (!cm) co_return Outcome::raised();
  coro::Await awaiter15 = coro::await_(
      async_with(std::move(cm), [](Ref response) { return await_method(std::move(response), "json"); }),
      "post");
  co_return co_await awaiter15;
}

Coroutine async_post(Ref globals, Ref self, Ref endpoint, Ref data, Ref json, Ref need_convert) {
  PyObject* g = globals.get();
  Ref failure;
  Ref url;
  Ref base = attr(self.get(), "base_url");
  const Url made = base ? make_url(base.get(), "/", endpoint.get(), url) : Url::Failed;
  if (made == Url::Refused) co_return Outcome::raised();
  if (made == Url::Failed) failure = coro::fetch_error();
  if (!failure) {
    const int has_json = truth(json.get());
    const int convert = has_json > 0 ? truth(need_convert.get()) : 0;
    if (has_json < 0 || convert < 0) {
      failure = coro::fetch_error();
    } else if (convert) {
      Ref converted = call(attr(self.get(), "convert_dict_keys").get(),
                           {json.get(), attr(self.get(), "snake_to_camel").get()});
      if (converted)
        json = std::move(converted);
      else
        failure = coro::fetch_error();
    }
  }
  if (!failure) {
    Ref aiohttp = global(g, "aiohttp");
    Ref cm = call(attr(aiohttp.get(), "ClientSession").get(), {});
    if (!cm) {
      failure = coro::fetch_error();
    } else {
      coro::Await awaiter16 =
          coro::await_(async_with(std::move(cm),
                                  [url, data, json](Ref session) {
                                    return post_in_session(std::move(session), url, data, json);
                                  }),
                       "session");
      Outcome answer = co_await awaiter16;
      if (!answer.error) co_return answer;
      failure = std::move(answer.error);
    }
  }
  if (!coro::is_exception(failure.get())) co_return Outcome::failed(std::move(failure));
  // The exception itself is the message, unless its text carries URL secrets.
  Ref shown = Ref::steal(PyObject_Str(failure.get()));
  NIMBRA_TRY(shown);
  Ref safe = redact(shown.get());
  NIMBRA_TRY(safe);
  PyObject* message = safe.get() == shown.get() ? failure.get() : safe.get();
  Ref system_log = global(g, "system_log");
  Ref name = text("webclient");
  Ref logger = call(attr(system_log.get(), "getLogger").get(), {name.get()});
  NIMBRA_TRY(call_method(logger.get(), "info", {message}));
  co_return Outcome::none();
}

#undef NIMBRA_TRY

// ---- key conversion and NaN cleaning (pure) --------------------------------------------------------

py::object ref_or_throw(Ref r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r.release());
}

bool is_ascii_upper(Py_UCS4 c) {
  return c >= 'A' && c <= 'Z';
}

// name.split("_")[0] + "".join(part.title() for part in the rest)
py::object snake_to_camel(py::handle name) {
  PyObject* s = name.ptr();
  if (PyUnicode_CheckExact(s) && PyUnicode_IS_ASCII(s)) {
    const char* c = reinterpret_cast<const char*>(PyUnicode_DATA(s));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t i = 0;
    while (i < n && c[i] != '_') ++i;
    if (i == n) return py::reinterpret_borrow<py::object>(s);
    std::string out(c, static_cast<std::size_t>(i));
    bool cased = false;
    for (; i < n; ++i) {
      const char ch = c[i];
      if (ch == '_') {
        cased = false;
        continue;
      }
      const bool upper = ch >= 'A' && ch <= 'Z', lower = ch >= 'a' && ch <= 'z';
      if (upper || lower) {
        out += cased ? (upper ? char(ch + 32) : ch) : (lower ? char(ch - 32) : ch);
        cased = true;
      } else {
        out += ch;
        cased = false;
      }
    }
    PyObject* r = PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }
  py::list parts = py::list(name.attr("split")("_"));
  py::list tail;
  for (std::size_t k = 1; k < parts.size(); ++k) tail.append(parts[k].attr("title")());
  py::object head = parts[0];
  return head + py::str("").attr("join")(tail);
}

// re.sub("(?<!^)(?=[A-Z])", "_", name).lower()
py::object camel_to_snake(py::handle name, py::handle globals) {
  PyObject* s = name.ptr();
  if (!PyUnicode_CheckExact(s)) {
    py::object re = ref_or_throw(global(globals.ptr(), "re"));
    return re.attr("sub")("(?<!^)(?=[A-Z])", "_", name).attr("lower")();
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  if (PyUnicode_IS_ASCII(s)) {
    const char* c = reinterpret_cast<const char*>(data);
    std::string out;
    out.reserve(static_cast<std::size_t>(n) + 8);
    for (Py_ssize_t i = 0; i < n; ++i) {
      const char ch = c[i];
      if (ch >= 'A' && ch <= 'Z') {
        if (i > 0) out += '_';
        out += char(ch + 32);
      } else {
        out += ch;
      }
    }
    PyObject* r = PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }
  std::vector<Py_UCS4> out;
  out.reserve(static_cast<std::size_t>(n) + 8);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    if (i > 0 && is_ascii_upper(ch)) out.push_back('_');
    out.push_back(ch);
  }
  PyObject* r =
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r).attr("lower")();
}

// One recursive walk: the recursion goes through WebClient.<method>, looked up at every call; when
// that is still this very function the walk continues here without a Python call.
py::object intern(const char* s);

struct Walk {
  Walk(PyObject* g, PyObject* fn, PyObject* d, const char* method)
      : globals(g), self_fn(fn), descr(d), class_name(intern("WebClient")), method_name(intern(method)) {}
  PyObject* globals;
  PyObject* self_fn;  // the function being run
  PyObject* descr;    // the staticmethod that holds it in the class
  py::object class_name, method_name;
  PyObject* conv = nullptr;    // convert_dict_keys: the key function
  bool conv_is_snake = false;  // ... when it is WebClient.snake_to_camel itself
  // snake_to_camel is pure: within one walk each key object is converted once.
  // The key is held too, so that its address cannot be reused by another key during the walk.
  std::unordered_map<PyObject*, std::pair<py::object, py::object>> converted;
};

py::object steal_or_throw(PyObject* p) {
  if (p == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

// WebClient.<method>, or null when it is the function being run.
py::object recursion_target(Walk& w) {
  PyObject* cls = PyDict_GetItemWithError(w.globals, w.class_name.ptr());
  if (cls == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    raise(PyExc_NameError, py::str("name 'WebClient' is not defined"));
  }
  // A plain class still holding our staticmethod: the attribute lookup would give this function.
  if (Py_IS_TYPE(cls, &PyType_Type) &&
      _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), w.method_name.ptr()) == w.descr)
    return py::object();
  py::object fn = steal_or_throw(PyObject_GetAttr(cls, w.method_name.ptr()));
  if (fn.ptr() == w.self_fn) return py::object();
  return fn;
}

py::object convert_keys(PyObject* data, Walk& w);

py::object convert_value(PyObject* value, Walk& w) {
  py::object fn = recursion_target(w);
  if (!fn) return convert_keys(value, w);
  return steal_or_throw(PyObject_CallFunctionObjArgs(fn.ptr(), value, w.conv, nullptr));
}

py::object convert_key(PyObject* key, Walk& w) {
  if (w.conv_is_snake) {
    if (!PyUnicode_CheckExact(key)) return snake_to_camel(key);
    auto found = w.converted.find(key);
    if (found != w.converted.end()) return found->second.second;
    py::object camel = snake_to_camel(key);
    w.converted.emplace(key, std::make_pair(py::reinterpret_borrow<py::object>(key), camel));
    return camel;
  }
  return steal_or_throw(PyObject_CallOneArg(w.conv, key));
}

[[noreturn]] void changed_size() {
  raise(PyExc_RuntimeError, py::str("dictionary changed size during iteration"));
}

py::object convert_keys(PyObject* data, Walk& w) {
  if (PyDict_Check(data)) {
    RecursionGuard guard(" while converting dictionary keys");
    py::dict out;
    if (PyDict_CheckExact(data)) {
      const Py_ssize_t size = PyDict_GET_SIZE(data);
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(data, &pos, &k, &v)) {
        py::object key = py::reinterpret_borrow<py::object>(k), value = py::reinterpret_borrow<py::object>(v);
        py::object new_key = convert_key(key.ptr(), w);
        py::object new_value = convert_value(value.ptr(), w);
        if (PyDict_GET_SIZE(data) != size) changed_size();
        if (PyDict_SetItem(out.ptr(), new_key.ptr(), new_value.ptr()) < 0) throw py::error_already_set();
      }
    } else {
      py::object items = steal_or_throw(PyObject_CallMethod(data, "items", nullptr));
      for (py::handle pair : items) {
        auto kv = unpack<2>(pair);
        py::object new_key = convert_key(kv[0].ptr(), w);
        py::object new_value = convert_value(kv[1].ptr(), w);
        if (PyDict_SetItem(out.ptr(), new_key.ptr(), new_value.ptr()) < 0) throw py::error_already_set();
      }
    }
    return out;
  }
  if (PyList_Check(data)) {
    RecursionGuard guard(" while converting dictionary keys");
    py::list out;
    if (PyList_CheckExact(data)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(data, i));
        out.append(convert_value(item.ptr(), w));
      }
    } else {
      for (py::handle item : py::reinterpret_borrow<py::object>(data))
        out.append(convert_value(item.ptr(), w));
    }
    return out;
  }
  return py::reinterpret_borrow<py::object>(data);
}

py::object clean(PyObject* obj, Walk& w);

py::object clean_value(PyObject* value, Walk& w) {
  py::object fn = recursion_target(w);
  if (!fn) return clean(value, w);
  return steal_or_throw(PyObject_CallOneArg(fn.ptr(), value));
}

py::object clean(PyObject* obj, Walk& w) {
  if (PyFloat_Check(obj)) {
    bool nan;
    if (PyFloat_CheckExact(obj)) {
      nan = std::isnan(PyFloat_AS_DOUBLE(obj));
    } else {
      py::object np = ref_or_throw(global(w.globals, "np"));
      nan = truthy(np.attr("isnan")(py::handle(obj)));
    }
    if (nan) return py::none();
    return py::reinterpret_borrow<py::object>(obj);
  }
  if (PyDict_Check(obj)) {
    RecursionGuard guard(" while cleaning NaN values");
    py::dict out;
    if (PyDict_CheckExact(obj)) {
      const Py_ssize_t size = PyDict_GET_SIZE(obj);
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(obj, &pos, &k, &v)) {
        py::object key = py::reinterpret_borrow<py::object>(k), value = py::reinterpret_borrow<py::object>(v);
        py::object new_value = clean_value(value.ptr(), w);
        if (PyDict_GET_SIZE(obj) != size) changed_size();
        if (PyDict_SetItem(out.ptr(), key.ptr(), new_value.ptr()) < 0) throw py::error_already_set();
      }
    } else {
      py::object items = steal_or_throw(PyObject_CallMethod(obj, "items", nullptr));
      for (py::handle pair : items) {
        auto kv = unpack<2>(pair);
        py::object new_value = clean_value(kv[1].ptr(), w);
        if (PyDict_SetItem(out.ptr(), kv[0].ptr(), new_value.ptr()) < 0) throw py::error_already_set();
      }
    }
    return out;
  }
  if (PyList_Check(obj)) {
    RecursionGuard guard(" while cleaning NaN values");
    py::list out;
    if (PyList_CheckExact(obj)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(obj, i));
        out.append(clean_value(item.ptr(), w));
      }
    } else {
      for (py::handle item : py::reinterpret_borrow<py::object>(obj)) out.append(clean_value(item.ptr(), w));
    }
    return out;
  }
  return py::reinterpret_borrow<py::object>(obj);
}

py::object intern(const char* s) {
  PyObject* p = PyUnicode_InternFromString(s);
  if (p == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

// ---- methods run on the caller's thread ------------------------------------------------------------

// Log a caught failure of a direct request; a failure of the logging itself propagates.
void log_direct_failure(const Args& a, const char* prefix, py::error_already_set& e) {
  Ref exc = Ref::borrow(e.value().ptr());
  if (!log_failure(a.globals().ptr(), "system_log", "error", prefix, exc.get()))
    throw py::error_already_set();
}

py::object init(const Args& a) {
  py::handle self = a[0];
  self.attr("base_url") = a[1];
  self.attr("_loop") = py::none();
  self.attr("_request_queue") = a.g("Queue")();
  py::object threading = a.g("threading");
  self.attr("_shutdown_event") = threading.attr("Event")();
  self.attr("_task_completed_event") = threading.attr("Event")();
  self.attr("_session") = py::none();
  self.attr("_work_thread") =
      threading.attr("Thread")(py::arg("target") = self.attr("_run_event_loop"), py::arg("daemon") = true);
  self.attr("_work_thread").attr("start")();
  // The hook reaches the client through a weak reference: it must not keep every client alive
  // until the process ends.
  py::object weak = py::module_::import("weakref").attr("WeakMethod")(self.attr("_atexit_shutdown"));
  py::cpp_function hook([weak]() {
    py::object bound = weak();
    if (!bound.is_none()) bound();
  });
  a.g("atexit").attr("register")(hook);
  return py::none();
}

py::object get(const Args& a) {
  py::handle self = a[0];
  Ref url;
  bool refused = false;
  try {
    py::object base = self.attr("base_url");
    const Url made = make_url(base.ptr(), "/", a[1].ptr(), url);
    // A refused endpoint is the caller's error, not a failed request: it is raised, not logged.
    refused = made == Url::Refused;
    if (made != Url::Ok) throw py::error_already_set();
    return a.g("requests")
        .attr("get")(ref_or_throw(std::move(url)), py::arg("params") = a[2],
                     py::arg("timeout") = kDirectTimeout);
  } catch (py::error_already_set& e) {
    if (refused || !e.matches(PyExc_Exception)) throw;
    log_direct_failure(a, "webclient get excepion: ", e);
    return py::none();
  }
}

py::object post(const Args& a) {
  py::handle self = a[0];
  py::handle data = a[2], need_convert = a[4];
  py::object json = py::reinterpret_borrow<py::object>(a[3]);
  Ref url;
  bool refused = false;
  try {
    py::object base = self.attr("base_url");
    const Url made = make_url(base.ptr(), "", a[1].ptr(), url);
    refused = made == Url::Refused;
    if (made != Url::Ok) throw py::error_already_set();
    if (truthy(json) && truthy(need_convert)) {
      py::object convert = self.attr("convert_dict_keys");
      py::object cleaned = self.attr("clean_nan")(json);
      json = convert(cleaned, self.attr("snake_to_camel"));
    }
    return a.g("requests")
        .attr("post")(ref_or_throw(std::move(url)), py::arg("data") = data, py::arg("json") = json,
                      py::arg("timeout") = kDirectTimeout);
  } catch (py::error_already_set& e) {
    if (refused || !e.matches(PyExc_Exception)) throw;
    log_direct_failure(a, "webclient post excepion: ", e);
    return py::none();
  }
}

py::object submit_request(const Args& a) {
  py::handle self = a[0], endpoint = a[1], data = a[2], json = a[3], need_convert = a[4];
  py::object base = self.attr("base_url");
  if (PyUnicode_Check(base.ptr()) && PyUnicode_Check(endpoint.ptr())) {
    // Refuse at once what the worker would refuse later, where the caller can see it.
    Ref url;
    if (make_url(base.ptr(), "", endpoint.ptr(), url) != Url::Ok) throw py::error_already_set();
  }
  py::object queue = self.attr("_request_queue");
  queue.attr("put")(py::make_tuple(endpoint, data, json, need_convert));
  // A new batch begins: its end is still to be signalled, so a later shutdown waits for it. An item
  // without a body is never sent and begins nothing. The event is cleared only while the item still
  // waits in the queue, tested under the queue's own lock as the worker's end of a batch is: were it
  // cleared after the worker had already posted it as the final item and set the event, the end of
  // the batch would be lost and a shutdown would wait out its whole time-out.
  if (!json.is_none()) {
    py::object mutex = queue.attr("mutex");
    mutex.attr("acquire")();
    try {
      if (truthy(queue.attr("_qsize")())) self.attr("_task_completed_event").attr("clear")();
    } catch (...) {
      mutex.attr("release")();
      throw;
    }
    mutex.attr("release")();
  }
  return py::none();
}

py::object no_run_quit(const Args& a) {
  a[0].attr("_task_completed_event").attr("set")();
  return py::none();
}

// Wait while the worker thread is still starting its loop, so that a shutdown right after
// construction is not lost.
void wait_for_worker_start(py::handle self) {
  py::object thread = py::getattr(self, "_work_thread", py::none());
  if (thread.is_none()) return;
  py::object time = py::module_::import("time");
  const double deadline = time.attr("monotonic")().cast<double>() + kShutdownWait;
  while (truthy(thread.attr("is_alive")())) {
    py::object loop = py::getattr(self, "_loop", py::none());
    if (!loop.is_none()) {
      if (truthy(loop.attr("is_running")())) return;
      // A loop that has run (the session exists) and stopped: the worker is ending.
      if (!py::getattr(self, "_session", py::none()).is_none()) return;
    }
    if (time.attr("monotonic")().cast<double>() > deadline) return;
    time.attr("sleep")(0.01);
  }
}

bool loop_running(py::handle self) {
  py::object loop = py::getattr(self, "_loop", py::none());
  return !loop.is_none() && truthy(loop.attr("is_running")());
}

py::object shutdown(const Args& a) {
  py::handle self = a[0];
  if (!loop_running(self)) {
    wait_for_worker_start(self);
    if (!loop_running(self)) return py::none();
  }
  py::object loop = self.attr("_loop");
  if (!truthy(loop) || !truthy(loop.attr("is_running")())) return py::none();
  py::object future =
      a.g("asyncio").attr("run_coroutine_threadsafe")(self.attr("_async_shutdown")(), self.attr("_loop"));
  try {
    future.attr("result")(py::arg("timeout") = kShutdownWait);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TimeoutError)) throw;
    a.g("system_log").attr("warning")("shutdown timeout...");
  }
  self.attr("_work_thread").attr("join")(py::arg("timeout") = kJoinWait);
  a.g("user_system_log").attr("info")("shutdown end...");
  return py::none();
}

py::object atexit_shutdown(const Args& a) {
  py::handle self = a[0];
  if (!truthy(self.attr("_shutdown_event").attr("is_set")())) self.attr("shutdown")();
  return py::none();
}

// ---- methods run on the worker thread --------------------------------------------------------------

// Run `body` on the worker (a daemon thread). When the interpreter finalises while the worker still
// runs, the worker is ended by forced unwinding as soon as it asks for the GIL; unwinding on into the
// function-call glue (which may not throw) would abort the process. The worker stops here instead and
// waits, holding nothing, until the process is gone.
template <class F>
py::object on_worker_thread(F&& body) {
  try {
    return body();
  } catch (py::error_already_set&) {
    throw;
  } catch (std::exception&) {
    throw;
  } catch (...) {
    // Only the forced unwinding reaches here (it is not caught by name: its object is null).
    for (;;) pause();
  }
}

// Steps of the clean-up; false with an error set when one fails.
bool cleanup_steps(PyObject* self) {
  Ref loop = attr(self, "_loop");
  const int has_loop = truth(loop.get());
  if (has_loop <= 0) return has_loop == 0;
  const int closed = truth(call_method(loop.get(), "is_closed").get());
  if (closed < 0) return false;
  if (closed) return true;
  Ref session;
  const int open = open_session(self, session);
  if (open < 0) return false;
  if (open) {
    Ref current = attr(self, "_session");
    Ref closing = call_method(current.get(), "close");
    return static_cast<bool>(call_method(attr(self, "_loop").get(), "run_until_complete", {closing.get()}));
  }
  return static_cast<bool>(call_method(attr(self, "_loop").get(), "stop"));
}

py::object cleanup_resources_body(const Args& a) {
  PyObject* self = a[0].ptr();
  if (!cleanup_steps(self)) {
    Ref exc = coro::fetch_error();
    if (!coro::is_exception(exc.get())) {
      coro::restore_error(exc.get());
      throw py::error_already_set();
    }
    Ref msg = text("_cleanup_resources exception: ");
    if (!log(a.globals().ptr(), "system_log", "error", {msg.get(), exc.get()})) throw py::error_already_set();
  }
  return py::none();
}

py::object run_event_loop_body(const Args& a) {
  PyObject* self = a[0].ptr();
  PyObject* g = a.globals().ptr();
  Ref asyncio = global(g, "asyncio");
  Ref loop = call_method(asyncio.get(), "new_event_loop");
  if (!loop || PyObject_SetAttrString(self, "_loop", loop.get()) < 0) throw py::error_already_set();
  if (!call_method(asyncio.get(), "set_event_loop", {attr(self, "_loop").get()}))
    throw py::error_already_set();

  Ref pending;
  Ref worker =
      Ref::steal(coro::make_coroutine(process_queue(Ref::borrow(g), Ref::borrow(self)), "_process_queue",
                                      "WebClient._run_event_loop.<locals>._process_queue"));
  Ref done = call_method(attr(self, "_loop").get(), "run_until_complete", {worker.get()});
  worker.reset();
  if (!done) {
    Ref exc = coro::fetch_error();
    if (!coro::is_exception(exc.get())) {
      pending = std::move(exc);
    } else if (!log_failure(g, "system_log", "error", "_process_queue event_loop error: ", exc.get())) {
      pending = coro::fetch_error();
    } else {
      Ref ev = attr(self, "_task_completed_event");
      if (!call_method(ev.get(), "set")) pending = coro::fetch_error();
    }
  }
  if (!call_method(self, "_cleanup_resources")) {
    Ref exc = coro::fetch_error();
    if (pending && exc.get() != pending.get()) PyException_SetContext(exc.get(), pending.release());
    pending = std::move(exc);
  }
  if (pending) {
    coro::restore_error(pending.get());
    throw py::error_already_set();
  }
  return py::none();
}

py::object cleanup_resources(const Args& a) {
  return on_worker_thread([&] { return cleanup_resources_body(a); });
}

py::object run_event_loop(const Args& a) {
  return on_worker_thread([&] { return run_event_loop_body(a); });
}

}  // namespace nimbra::webclient

PYBIND11_MODULE(webclient, m) {
  using namespace nimbra;
  namespace wc = nimbra::webclient;

  m.attr("re") = py::module_::import("re");
  m.attr("aiohttp") = py::module_::import("aiohttp");
  m.attr("asyncio") = py::module_::import("asyncio");
  m.attr("requests") = py::module_::import("requests");
  import_from(m, "queue", {"Queue"});
  m.attr("np") = py::module_::import("numpy");
  m.attr("threading") = py::module_::import("threading");
  import_from(m, "valtrix.nimbra.utils.logger", {"system_log", "user_system_log"});
  m.attr("atexit") = py::module_::import("atexit");

  // Filled in once the functions exist: the recursion and the key function are recognised by identity.
  auto convert_fn = std::make_shared<PyObject*>(nullptr);
  auto clean_fn = std::make_shared<PyObject*>(nullptr);
  // The staticmethods are held here, so that their addresses identify them for the module's life.
  auto convert_descr = std::make_shared<py::object>();
  auto clean_descr = std::make_shared<py::object>();
  auto snake_fn = std::make_shared<py::object>();

  std::vector<Method> methods;
  methods.push_back(Method{"__init__", {arg("self"), arg("base_url"), arg("backtest", true)}, wc::init});
  methods.push_back(
      Method{"get", {arg("self"), arg("endpoint"), arg_none("params")}, wc::get, "发送 GET 请求"});
  methods.push_back(
      Method{"post",
             {arg("self"), arg("endpoint"), arg_none("data"), arg_none("json"), arg("need_convert", false)},
             wc::post,
             "发送 POST 请求"});
  methods.push_back(Method{
      "async_post",
      {arg("self"), arg("endpoint"), arg_none("data"), arg_none("json"), arg("need_convert", false)},
      [](const Args& a) -> py::object {
        using coro::Ref;
        PyObject* co = coro::make_coroutine(
            wc::async_post(Ref::borrow(a.globals().ptr()), Ref::borrow(a[0].ptr()), Ref::borrow(a[1].ptr()),
                           Ref::borrow(a[2].ptr()), Ref::borrow(a[3].ptr()), Ref::borrow(a[4].ptr())),
            "async_post", "WebClient.async_post");
        if (co == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(co);
      },
      "异步发送 POST 请求"});
  methods.push_back(Method{"convert_dict_keys",
                           {arg("data"), arg("conversion_func")},
                           [convert_fn, convert_descr, snake_fn](const Args& a) -> py::object {
                             wc::Walk w(a.globals().ptr(), *convert_fn, convert_descr->ptr(),
                                        "convert_dict_keys");
                             w.conv = a[1].ptr();
                             w.conv_is_snake = *snake_fn && a[1].ptr() == snake_fn->ptr();
                             return wc::convert_keys(a[0].ptr(), w);
                           },
                           "递归转换字典的键\n:param data: 原始字典\n:param conversion_func: 转换函数，例如 "
                           "snake_to_camel 或 camel_to_snake\n:return: 转换后的字典"});
  methods.push_back(Method{"camel_to_snake",
                           {arg("name")},
                           [](const Args& a) -> py::object { return wc::camel_to_snake(a[0], a.globals()); },
                           "驼峰命名转蛇形命名"});
  methods.push_back(Method{"snake_to_camel",
                           {arg("name")},
                           [](const Args& a) -> py::object { return wc::snake_to_camel(a[0]); },
                           "蛇形命名转驼峰命名"});
  methods.push_back(Method{"clean_nan", {arg("obj")}, [clean_fn, clean_descr](const Args& a) -> py::object {
                             wc::Walk w(a.globals().ptr(), *clean_fn, clean_descr->ptr(), "clean_nan");
                             return wc::clean(a[0].ptr(), w);
                           }});
  methods.push_back(Method{"_run_event_loop", {arg("self")}, wc::run_event_loop, "在工作线程中运行事件循环"});
  methods.push_back(
      Method{"submit_request",
             {arg("self"), arg("endpoint"), arg_none("data"), arg_none("json"), arg("need_convert", false)},
             wc::submit_request,
             "提交请求（线程安全）"});
  methods.push_back(Method{"no_run_quit", {arg("self")}, wc::no_run_quit});
  methods.push_back(Method{"shutdown", {arg("self")}, wc::shutdown, "优雅关闭"});
  methods.push_back(Method{"_atexit_shutdown", {arg("self")}, wc::atexit_shutdown, "程序退出时的关闭处理"});
  methods.push_back(Method{"_async_shutdown",
                           {arg("self")},
                           [](const Args& a) -> py::object {
                             using coro::Ref;
                             PyObject* co = coro::make_coroutine(
                                 wc::async_shutdown(Ref::borrow(a.globals().ptr()), Ref::borrow(a[0].ptr())),
                                 "_async_shutdown", "WebClient._async_shutdown");
                             if (co == nullptr) throw py::error_already_set();
                             return py::reinterpret_steal<py::object>(co);
                           },
                           "异步关闭逻辑"});
  methods.push_back(Method{"_cleanup_resources", {arg("self")}, wc::cleanup_resources, "清理资源"});

  py::object cls = make_class(m, "WebClient", py::tuple(), std::move(methods));

  py::dict ns = cls.attr("__dict__");
  *convert_fn = ns["convert_dict_keys"].ptr();
  *clean_fn = ns["clean_nan"].ptr();
  *snake_fn = ns["snake_to_camel"];
  py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
  for (const char* name : {"convert_dict_keys", "camel_to_snake", "snake_to_camel", "clean_nan"})
    py::setattr(cls, name, staticmethod(ns[name]));
  *convert_descr = ns["convert_dict_keys"];
  *clean_descr = ns["clean_nan"];
  // asyncio.iscoroutinefunction recognises coroutine functions that are not written in Python by
  // this mark.
  py::object marker = py::getattr(m.attr("asyncio").attr("coroutines"), "_is_coroutine", py::none());
  if (!marker.is_none())
    for (const char* name : {"async_post", "_async_shutdown"}) ns[name].attr("_is_coroutine") = marker;
}
