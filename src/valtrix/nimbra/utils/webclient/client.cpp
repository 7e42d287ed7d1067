// Asynchronous web client: each WebClient owns a daemon worker thread with a private event loop, on
// which one coroutine sends the queued JSON posts in order through one aiohttp session; beside it,
// synchronous get/post through requests, one-off asynchronous posts, key conversion and NaN cleaning
// for JSON bodies, and an orderly shutdown that also runs at interpreter exit.
//
// Code that runs on the worker thread or on an event loop (the three coroutines, the thread body and
// the clean-up) uses coro::Ref and the calls of nimbra/py_coroutine.hpp: see there for why.

#include <cxxabi.h>

#include "internal.hpp"

namespace nimbra::webclient {

// Queued posts: a limit on each whole request, in seconds, given to the session and to every post.
constexpr long kQueuedTimeout = 30;
// Direct get/post: a finite limit so that a silent server cannot hold the caller for ever.
constexpr double kDirectTimeout = 30.0;
// How long shutdown waits for the worker's result, and for the worker thread to end.
constexpr double kShutdownWait = 60.0;
constexpr long kJoinWait = 3;

constexpr auto kInit = signature(arg("self"), arg("base_url"), arg("backtest", true));
constexpr auto kGet = signature(arg("self"), arg("endpoint"), arg_none("params"));
constexpr auto kPost =
    signature(arg("self"), arg("endpoint"), arg_none("data"), arg_none("json"), arg("need_convert", false));
constexpr auto kConvert = signature(arg("data"), arg("conversion_func"));
constexpr auto kName = signature(arg("name"));
constexpr auto kClean = signature(arg("obj"));
constexpr auto kSelf = signature(arg("self"));

// ---- async with -----------------------------------------------------------------------------------

using Body = Coroutine (*)(PyObject* value, PyObject* arg1, PyObject* arg2, PyObject* arg3);

// `async with cm as value: <body(value, args...)>`; the outcome is the body's, or a failure of the
// protocol. `args` are held by the coroutine running the body.
Coroutine async_with(PyObject* cm, Body body, PyObject* arg1, PyObject* arg2, PyObject* arg3) {
  Ref aenter = attr(reinterpret_cast<PyObject*>(Py_TYPE(cm)), "__aenter__");
  Ref aexit = aenter ? attr(reinterpret_cast<PyObject*>(Py_TYPE(cm)), "__aexit__") : Ref();
  if (!aexit) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "'%.200s' object does not support the asynchronous context manager protocol",
                 Py_TYPE(cm)->tp_name);
    co_return Outcome::raised();
  }
  // Awaiters are built in statements of their own, never inside a co_await operand: GCC 12 mishandles
  // temporaries there (braced lists, objects with destructors).
  coro::Await entering = coro::await_(call(aenter.get(), {cm}));
  Outcome entered = co_await entering;
  if (entered.error) co_return entered;
  PyObject* value = entered.value.get();
  coro::Await inside = coro::await_(
      Ref::steal(coro::make_coroutine("async with", "async with", body, value, arg1, arg2, arg3)));
  Outcome res = co_await inside;
  if (res.error) {
    PyObject* e = res.error.get();
    Ref tb = Ref::steal(PyException_GetTraceback(e));
    coro::Await exiting_on_error = coro::await_(
        call(aexit.get(), {cm, reinterpret_cast<PyObject*>(Py_TYPE(e)), e, tb ? tb.get() : Py_None}));
    Outcome ex = co_await exiting_on_error;
    if (ex.error) {
      if (ex.error.get() != e) PyException_SetContext(ex.error.get(), Py_NewRef(e));
      co_return ex;
    }
    const int suppress = truth(ex.value.get());
    if (suppress < 0) co_return Outcome::raised();
    if (suppress) co_return Outcome::none();
    co_return res;
  }
  coro::Await exiting = coro::await_(call(aexit.get(), {cm, Py_None, Py_None, Py_None}));
  Outcome ex = co_await exiting;
  if (ex.error) co_return ex;
  co_return res;
}

// `await <obj>.<name>()`
Coroutine await_method(PyObject* obj, const char* name) {
  coro::Await method_result = coro::await_(call_method(obj, name));
  co_return co_await method_result;
}

// The body of a post's `async with`: read the answer (`read` true) or release it unread.
Coroutine read_or_release(PyObject* response, PyObject* read, PyObject*, PyObject*) {
  coro::Await handled = coro::await_(call_method(response, read == Py_True ? "json" : "release"));
  co_return co_await handled;
}

// The body of a one-off post's session: post and read the JSON answer.
Coroutine post_in_session(PyObject* session, PyObject* url, PyObject* data, PyObject* json) {
  Ref cm = call(attr(session, "post").get(), {url}, {{"data", data}, {"json", json}});
  if (!cm) co_return Outcome::raised();
  coro::Await answered = coro::await_(Ref::steal(coro::make_coroutine(
      "post", "post", [](PyObject* c) { return async_with(c, read_or_release, Py_True, Py_None, Py_None); },
      cm.get())));
  co_return co_await answered;
}

// ---- the queue worker -------------------------------------------------------------------------------

// One queued post: read the body of a batch's final answer, release every other one unread.
Coroutine post_queued(PyObject* session, PyObject* url, PyObject* json, PyObject* is_final,
                      PyObject* aiohttp) {
  Ref total = Ref::steal(PyLong_FromLong(kQueuedTimeout));
  if (!total) co_return Outcome::raised();
  Ref timeout = call(attr(aiohttp, "ClientTimeout").get(), {}, {{"total", total.get()}});
  if (!timeout) co_return Outcome::raised();
  Ref cm = call(attr(session, "post").get(), {url}, {{"json", json}, {"timeout", timeout.get()}});
  if (!cm) co_return Outcome::raised();
  coro::Await posted = coro::await_(Ref::steal(coro::make_coroutine(
      "post", "post",
      [](PyObject* c, PyObject* final) { return async_with(c, read_or_release, final, Py_None, Py_None); },
      cm.get(), is_final)));
  co_return co_await posted;
}

// The batch ended with this final post, unless a submission arrived meanwhile: that one starts a new
// batch, whose end is still to come. The queue's own lock orders this test against submit_request.
bool end_batch(PyObject* self) {
  Ref queue = attr(self, "_request_queue");
  Ref event = queue ? attr(self, "_task_completed_event") : Ref();
  Ref mutex = event ? attr(queue.get(), "mutex") : Ref();
  if (!mutex) return false;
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

// `await asyncio.sleep(delay)`, with `delay` a new reference.
Coroutine sleep(PyObject* globals, Ref delay) {
  if (!delay) co_return Outcome::raised();
  Ref asyncio = coro::global(globals, "asyncio");
  coro::Await slept = coro::await_(call_method(asyncio.get(), "sleep", {delay.get()}));
  co_return co_await slept;
}

Ref seconds(double s) {
  return Ref::steal(PyFloat_FromDouble(s));
}

Ref whole_seconds(long s) {
  return Ref::steal(PyLong_FromLong(s));
}

// Is the event `self.<name>` set? 1, 0 or -1 with an error set.
int event_is_set(PyObject* self, const char* name) {
  Ref ev = attr(self, name);
  return truth(call_method(ev.get(), "is_set").get());
}

int queue_empty(PyObject* self) {
  Ref q = attr(self, "_request_queue");
  return truth(call_method(q.get(), "empty").get());
}

// The session, when the client has one that is open: 1 (stored in `session`), 0, or -1 on an error.
int open_session(PyObject* self, Ref& session) {
  Ref s = attr_or_none(self, "_session");
  const int t = truth(s.get());
  if (t <= 0) return t;
  const int c = truth(attr(s.get(), "closed").get());
  if (c < 0) return -1;
  if (c) return 0;
  session = std::move(s);
  return 1;
}

// `await self._session.close()`, logged as `prefix` + the error when it fails with an Exception.
Coroutine close_session(PyObject* globals, PyObject* self, const char* announce, const char* prefix) {
  Ref failure;
  Ref msg = text(announce);
  if (!msg || !log(globals, "user_system_log", "info", {msg.get()})) {
    failure = coro::fetch_error();
  } else {
    Ref current = attr(self, "_session");
    if (!current) {
      failure = coro::fetch_error();
    } else {
      coro::Await closed = coro::await_(await_method(current.get(), "close"), "close");
      Outcome done = co_await closed;
      if (done.error) failure = std::move(done.error);
    }
  }
  if (!failure) co_return Outcome::none();
  if (!coro::is_exception(failure.get())) co_return Outcome::failed(std::move(failure));
  if (!log_failure(globals, "system_log", "error", prefix, failure.get())) co_return Outcome::raised();
  co_return Outcome::none();
}

#define NIMBRA_TRY(expr) \
  if (!(expr)) co_return Outcome::raised()

Coroutine process_queue(PyObject* g, PyObject* me) {
  {
    // The shared session: no cap on connections, none kept alive, a 30-second limit per request.
    Ref aiohttp = coro::global(g, "aiohttp");
    Ref session_type = attr(aiohttp.get(), "ClientSession");
    NIMBRA_TRY(session_type);
    Ref zero = Ref::steal(PyLong_FromLong(0));
    NIMBRA_TRY(zero);
    Ref connector = call(attr(aiohttp.get(), "TCPConnector").get(), {},
                         {{"limit", zero.get()},
                          {"force_close", Py_True},
                          {"enable_cleanup_closed", Py_True},
                          {"use_dns_cache", Py_True}});
    NIMBRA_TRY(connector);
    Ref loop = attr(me, "_loop");
    NIMBRA_TRY(loop);
    Ref total = Ref::steal(PyLong_FromLong(kQueuedTimeout));
    NIMBRA_TRY(total);
    Ref timeout = call(attr(aiohttp.get(), "ClientTimeout").get(), {}, {{"total", total.get()}});
    NIMBRA_TRY(timeout);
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
    NIMBRA_TRY(queue);
    Ref wait = seconds(1.0);
    NIMBRA_TRY(wait);
    Ref item = call(attr(queue.get(), "get").get(), {}, {{"timeout", wait.get()}});
    Ref parts[4];
    if (!item || !unpack4(item.get(), parts)) {
      Ref exc = coro::fetch_error();
      if (!coro::is_exception(exc.get())) co_return Outcome::failed(std::move(exc));
      const int now_stopping = event_is_set(me, "_shutdown_event");
      NIMBRA_TRY(now_stopping >= 0);
      if (now_stopping) break;
      coro::Await idle_pause = coro::await_(sleep(g, whole_seconds(1)), "sleep");
      Outcome slept = co_await idle_pause;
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
    Ref url, base_text;
    Ref base = attr(me, "base_url");
    if (!base || make_url(base.get(), "", endpoint.get(), url, base_text) != Url::Ok)
      failure = coro::fetch_error();
    if (!failure) {
      const int flagged = truth(last_send.get());
      const int empty = flagged > 0 ? queue_empty(me) : 0;
      if (flagged < 0 || empty < 0)
        failure = coro::fetch_error();
      else
        is_final = flagged > 0 && empty > 0;
    }
    if (!failure) {
      Ref aiohttp = coro::global(g, "aiohttp");
      Ref session = aiohttp ? attr(me, "_session") : Ref();
      if (!session) {
        failure = coro::fetch_error();
      } else {
        PyObject* final = is_final ? Py_True : Py_False;
        coro::Await post = coro::await_(Ref::steal(coro::make_coroutine(
            "post", "post", post_queued, session.get(), url.get(), json.get(), final, aiohttp.get())));
        Outcome posted = co_await post;
        if (posted.error) failure = std::move(posted.error);
      }
    }
    Ref pending;  // an error that ends the worker once the item is accounted for
    if (failure) {
      if (!coro::is_exception(failure.get()))
        pending = std::move(failure);
      else if (!log_failure(g, "system_log", "error", "_process_queue post exception: ", failure.get(),
                            url.get(), base_text.get()))
        pending = coro::fetch_error();
    }
    if (!call_method(queue.get(), "task_done")) pending = coro::fetch_error();
    if (is_final) {
      if (!end_batch(me)) {
        pending = coro::fetch_error();
      } else {
        coro::Await final_pause = coro::await_(sleep(g, seconds(0.1)), "sleep");
        Outcome slept = co_await final_pause;
        if (slept.error) pending = std::move(slept.error);
      }
    }
    if (pending) co_return Outcome::failed(std::move(pending));
  }

  Ref session;
  const int open = open_session(me, session);
  NIMBRA_TRY(open >= 0);
  if (open) {
    coro::Await closing = coro::await_(
        close_session(g, me, "task done close session......", "_process_queue close HTTP session error: "),
        "close");
    Outcome closed = co_await closing;
    if (closed.error) co_return closed;
  }
  co_return Outcome::none();
}

// ---- shutdown ----------------------------------------------------------------------------------

// The shutdown coroutine. It sets the shutdown event as its very last step, after the session is
// closed and with no await after it: the queue worker can only leave its loop (and so stop the loop)
// after this coroutine has ended, so the caller's wait always receives its result. Set earlier,
// a session that reports itself closed at once but finishes closing later lets the worker stop the
// loop while this coroutine still awaits the close, and the caller's wait runs out.
Coroutine async_shutdown(PyObject* g, PyObject* me) {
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
    coro::Await poll_pause = coro::await_(sleep(g, seconds(0.1)), "sleep");
    Outcome slept = co_await poll_pause;
    if (slept.error) {
      failure = std::move(slept.error);
      break;
    }
  }
  const bool drained = !failure;
  if (drained) {
    Ref session;
    const int open = open_session(me, session);
    if (open < 0) {
      failure = coro::fetch_error();
    } else if (open) {
      coro::Await closing = coro::await_(
          close_session(g, me, "shutdown close session......", "shutdown close HTTP session error: "),
          "close");
      Outcome closed = co_await closing;
      if (closed.error) failure = std::move(closed.error);
    }
  }
  if (failure && !coro::is_exception(failure.get())) co_return Outcome::failed(std::move(failure));
  if (failure) {
    Ref msg = text("async shutdown exception: ");
    NIMBRA_TRY(msg && log(g, "system_log", "error", {msg.get(), failure.get()}));
  }
  if (drained) {
    Ref stop = attr(me, "_shutdown_event");
    NIMBRA_TRY(call_method(stop.get(), "set"));
  }
  co_return Outcome::none();
}

// ---- the one-off asynchronous post ----------------------------------------------------------------

Coroutine async_post(PyObject* g, PyObject* self, PyObject* endpoint, PyObject* data, PyObject* json_arg,
                     PyObject* need_convert) {
  Ref json = Ref::borrow(json_arg);
  Ref failure;
  Ref url, base_text;
  Ref base = attr(self, "base_url");
  const Url made = base ? make_url(base.get(), "/", endpoint, url, base_text) : Url::Failed;
  if (made == Url::Refused) co_return Outcome::raised();
  if (made == Url::Failed) failure = coro::fetch_error();
  if (!failure) {
    const int has_json = truth(json.get());
    const int convert = has_json > 0 ? truth(need_convert) : 0;
    if (has_json < 0 || convert < 0) {
      failure = coro::fetch_error();
    } else if (convert) {
      Ref converted =
          call(attr(self, "convert_dict_keys").get(), {json.get(), attr(self, "snake_to_camel").get()});
      if (converted)
        json = std::move(converted);
      else
        failure = coro::fetch_error();
    }
  }
  if (!failure) {
    Ref aiohttp = coro::global(g, "aiohttp");
    Ref cm = call(attr(aiohttp.get(), "ClientSession").get(), {});
    if (!cm) {
      failure = coro::fetch_error();
    } else {
      coro::Await answer_of_session = coro::await_(Ref::steal(coro::make_coroutine(
          "session", "session",
          [](PyObject* c, PyObject* u, PyObject* d, PyObject* j) {
            return async_with(c, post_in_session, u, d, j);
          },
          cm.get(), url.get(), data, json.get())));
      Outcome answer = co_await answer_of_session;
      if (!answer.error) co_return answer;
      failure = std::move(answer.error);
    }
  }
  if (!coro::is_exception(failure.get())) co_return Outcome::failed(std::move(failure));
  // The exception itself is the message, unless its text carries URL secrets.
  Ref shown = Ref::steal(PyObject_Str(failure.get()));
  NIMBRA_TRY(shown);
  Ref safe = redact(shown.get(), url.get(), base_text.get());
  NIMBRA_TRY(safe);
  const int same = PyUnicode_Compare(safe.get(), shown.get());
  if (same == -1) NIMBRA_TRY(!PyErr_Occurred());
  PyObject* message = same == 0 ? failure.get() : safe.get();
  Ref system_log = coro::global(g, "system_log");
  Ref name = text("webclient");
  NIMBRA_TRY(name);
  Ref logger = call(attr(system_log.get(), "getLogger").get(), {name.get()});
  NIMBRA_TRY(call_method(logger.get(), "info", {message}));
  co_return Outcome::none();
}

#undef NIMBRA_TRY

// ---- methods run on the caller's thread ------------------------------------------------------------

// Log a caught failure of a direct request; a failure of the logging itself propagates.
void log_direct_failure(py::handle globals, const char* prefix, py::error_already_set& e, const Ref& url,
                        const Ref& base_text) {
  if (!log_failure(globals.ptr(), "system_log", "error", prefix, e.value().ptr(), url.get(), base_text.get()))
    throw py::error_already_set();
}

// The at-exit hook of `self`: it holds the client weakly, and equals every other hook of the same
// live client, so that atexit.unregister finds it from the client alone.
py::object hook_of(py::handle self, py::handle hook_type, py::handle on_death) {
  return hook_type(self.attr("_atexit_shutdown"), on_death);
}

py::object init(ArgsOf<kInit> a, py::handle hook_type) {
  py::handle self = a["self"];
  // Refused before anything starts: every request of such a client would fail, and the libraries'
  // texts would quote the cut user information. The text itself is not quoted.
  if (PyUnicode_Check(a["base_url"].ptr()) && user_info_is_cut(a["base_url"].ptr()))
    raise(PyExc_ValueError, py::str("base_url holds user information with a character that must be "
                                    "percent-encoded"));
  self.attr("base_url") = a["base_url"];
  self.attr("_loop") = py::none();
  self.attr("_request_queue") = a.g("Queue")();
  py::object threading = a.g("threading");
  self.attr("_shutdown_event") = threading.attr("Event")();
  self.attr("_task_completed_event") = threading.attr("Event")();
  self.attr("_session") = py::none();
  self.attr("_work_thread") =
      threading.attr("Thread")(py::arg("target") = self.attr("_run_event_loop"), py::arg("daemon") = true);
  self.attr("_work_thread").attr("start")();
  // The hook must not keep every client alive until the process ends: it holds the client weakly,
  // and a client that is freed takes its hook out of the at-exit list.
  py::object atexit = a.g("atexit");
  atexit.attr("register")(hook_of(self, hook_type, atexit.attr("unregister")));
  return py::none();
}

py::object get(ArgsOf<kGet> a) {
  py::handle self = a["self"];
  Ref url, base_text;
  bool refused = false;
  try {
    py::object base = self.attr("base_url");
    const Url made = make_url(base.ptr(), "/", a["endpoint"].ptr(), url, base_text);
    // A refused endpoint is the caller's error, not a failed request: it is raised, not logged.
    refused = made == Url::Refused;
    if (made != Url::Ok) throw py::error_already_set();
    return a.g("requests")
        .attr("get")(py::handle(url.get()), py::arg("params") = a["params"],
                     py::arg("timeout") = kDirectTimeout);
  } catch (py::error_already_set& e) {
    if (refused || !e.matches(PyExc_Exception)) throw;
    log_direct_failure(a.globals(), "webclient get excepion: ", e, url, base_text);
    return py::none();
  }
}

py::object post(ArgsOf<kPost> a) {
  py::handle self = a["self"];
  py::object json = py::reinterpret_borrow<py::object>(a["json"]);
  Ref url, base_text;
  bool refused = false;
  try {
    py::object base = self.attr("base_url");
    const Url made = make_url(base.ptr(), "", a["endpoint"].ptr(), url, base_text);
    refused = made == Url::Refused;
    if (made != Url::Ok) throw py::error_already_set();
    if (truthy(json) && truthy(a["need_convert"])) {
      py::object convert = self.attr("convert_dict_keys");
      py::object cleaned = self.attr("clean_nan")(json);
      json = convert(cleaned, self.attr("snake_to_camel"));
    }
    return a.g("requests")
        .attr("post")(py::handle(url.get()), py::arg("data") = a["data"], py::arg("json") = json,
                      py::arg("timeout") = kDirectTimeout);
  } catch (py::error_already_set& e) {
    if (refused || !e.matches(PyExc_Exception)) throw;
    log_direct_failure(a.globals(), "webclient post excepion: ", e, url, base_text);
    return py::none();
  }
}

py::object submit_request(ArgsOf<kPost> a) {
  py::handle self = a["self"], endpoint = a["endpoint"], json = a["json"];
  py::object base = self.attr("base_url");
  if (PyUnicode_Check(base.ptr()) && PyUnicode_Check(endpoint.ptr())) {
    // Refuse at once what the worker would refuse later, where the caller can see it.
    Ref url, base_text;
    if (make_url(base.ptr(), "", endpoint.ptr(), url, base_text) != Url::Ok) throw py::error_already_set();
  }
  py::object queue = self.attr("_request_queue");
  queue.attr("put")(py::make_tuple(endpoint, a["data"], json, a["need_convert"]));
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

py::object no_run_quit(ArgsOf<kSelf> a) {
  a["self"].attr("_task_completed_event").attr("set")();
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

// Once nothing is left for the at-exit hook to do (the shutdown completed, or the worker has
// ended), take the hook out of the at-exit list.
void forget_hook(const ArgsOf<kSelf>& a, py::handle hook_type) {
  py::handle self = a["self"];
  py::object stop = py::getattr(self, "_shutdown_event", py::none());
  py::object thread = py::getattr(self, "_work_thread", py::none());
  const bool done = (!stop.is_none() && truthy(stop.attr("is_set")())) ||
                    (!thread.is_none() && !truthy(thread.attr("is_alive")()));
  if (!done) return;
  py::object atexit = a.g("atexit");
  atexit.attr("unregister")(hook_of(self, hook_type, py::none()));
}

py::object shutdown(ArgsOf<kSelf> a, py::handle hook_type) {
  py::handle self = a["self"];
  if (!loop_running(self)) {
    wait_for_worker_start(self);
    if (!loop_running(self)) {
      forget_hook(a, hook_type);
      return py::none();
    }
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
  forget_hook(a, hook_type);
  return py::none();
}

py::object atexit_shutdown(ArgsOf<kSelf> a) {
  py::handle self = a["self"];
  if (!truthy(self.attr("_shutdown_event").attr("is_set")())) self.attr("shutdown")();
  return py::none();
}

// ---- methods run on the worker thread --------------------------------------------------------------

// Run `body` on the worker (a daemon thread). An exception of no known kind is a fault of ours: it is
// logged through `on_unknown` and the worker ends cleanly. The forced unwinding that ends the thread
// is never one of them: it goes on. (A worker that the interpreter ends at exit while it waits for
// the GIL never gets here: it is parked where it asked for the GIL.)
template <class F, class G>
py::object on_worker_thread(F&& body, G&& on_unknown) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (std::exception&) {
    throw;
  } catch (...) {
  }
  on_unknown();
  return py::none();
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
    if (!closing) return false;
    Ref now_loop = attr(self, "_loop");
    return static_cast<bool>(call_method(now_loop.get(), "run_until_complete", {closing.get()}));
  }
  Ref now_loop = attr(self, "_loop");
  return static_cast<bool>(call_method(now_loop.get(), "stop"));
}

// Log a failure of the clean-up with its exception object; other errors pass.
void log_cleanup_failure(PyObject* globals, Ref exc) {
  if (!coro::is_exception(exc.get())) {
    coro::restore_error(exc.get());
    throw py::error_already_set();
  }
  Ref msg = text("_cleanup_resources exception: ");
  if (!msg || !log(globals, "system_log", "error", {msg.get(), exc.get()})) throw py::error_already_set();
}

py::object cleanup_resources_body(const ArgsOf<kSelf>& a) {
  if (!cleanup_steps(a["self"].ptr())) log_cleanup_failure(a.globals().ptr(), coro::fetch_error());
  return py::none();
}

// Close `loop` once the client `self` is freed: only then can nothing run it any more, and a loop
// dropped unclosed warns and may fail in its own finaliser when the collector has already closed its
// wake-up socket. The finaliser holds the loop, not the client, and its callback runs before the
// collector finalises anything of a garbage cycle; it does nothing at interpreter exit.
bool close_loop_with(PyObject* self, PyObject* loop) {
  Ref weakref = Ref::steal(PyImport_ImportModule("weakref"));
  if (!weakref) return false;
  Ref closer = attr(loop, "close");
  if (!closer) return false;
  Ref finalizer = call_method(weakref.get(), "finalize", {self, closer.get()});
  return finalizer && PyObject_SetAttrString(finalizer.get(), "atexit", Py_False) == 0;
}

py::object run_event_loop_body(const ArgsOf<kSelf>& a) {
  PyObject* self = a["self"].ptr();
  PyObject* g = a.globals().ptr();
  Ref asyncio = coro::global(g, "asyncio");
  Ref loop = call_method(asyncio.get(), "new_event_loop");
  if (!loop || PyObject_SetAttrString(self, "_loop", loop.get()) < 0) throw py::error_already_set();
  Ref current = attr(self, "_loop");
  if (!call_method(asyncio.get(), "set_event_loop", {current.get()})) throw py::error_already_set();
  if (!close_loop_with(self, current.get())) throw py::error_already_set();

  Ref pending;
  Ref worker = Ref::steal(coro::make_coroutine(
      "_process_queue", "WebClient._run_event_loop.<locals>._process_queue", process_queue, g, self));
  Ref running = worker ? attr(self, "_loop") : Ref();
  Ref done = call_method(running.get(), "run_until_complete", {worker.get()});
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

// An unknown C++ exception ended a worker step: log it as `prefix`, and end the batch so that no
// shutdown waits for this worker.
void log_unknown(const ArgsOf<kSelf>& a, const char* prefix, bool end_batch) {
  PyObject* g = a.globals().ptr();
  PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  Ref exc = coro::fetch_error();
  if (!log_failure(g, "system_log", "error", prefix, exc.get())) throw py::error_already_set();
  if (!end_batch) return;
  Ref ev = attr(a["self"].ptr(), "_task_completed_event");
  if (!call_method(ev.get(), "set")) throw py::error_already_set();
  if (!call_method(a["self"].ptr(), "_cleanup_resources")) throw py::error_already_set();
}

py::object cleanup_resources(ArgsOf<kSelf> a) {
  return on_worker_thread([&] { return cleanup_resources_body(a); },
                          [&] { log_unknown(a, "_cleanup_resources exception: ", false); });
}

py::object run_event_loop(ArgsOf<kSelf> a) {
  return on_worker_thread([&] { return run_event_loop_body(a); },
                          [&] { log_unknown(a, "_process_queue event_loop error: ", true); });
}

// The key object under which `mapping` holds `name`.
py::object key_object(py::handle mapping, const char* name) {
  py::str wanted(name);
  for (py::handle key : mapping)
    if (key.equal(wanted)) return py::reinterpret_borrow<py::object>(key);
  return wanted;
}

// What the module body kept: the class of the at-exit hooks and the class's own walks, recognised by
// identity (the recursion, the staticmethods that hold them, the key function, the names they are
// found under).
struct Own {
  py::handle hook_type, call_method_of;  // the hooks' class, and WeakMethod.__call__
  py::handle convert_fn, clean_fn, convert_descr, clean_descr, snake_fn;
  WalkNames convert_names, clean_names;
};

// The class of the at-exit hooks: a weak method that calls the method it refers to while the client
// lives. Defined inside WebClient, so bound in neither the module nor the class.
py::object make_hook_type(py::module_& m) {
  py::object weak_method = import_names("weakref", {"WeakMethod"})[0];
  return make_class(m, "_atexit_hook", py::make_tuple(weak_method),
                    {method<kSelf>("__call__",
                                   [](ArgsOf<kSelf> a) {
                                     py::object bound = kept<Own>().call_method_of(a["self"]);
                                     if (!bound.is_none()) bound();
                                     return py::none();
                                   })},
                    py::dict(), nullptr, "WebClient._atexit_hook");
}

}  // namespace nimbra::webclient

NIMBRA_MODULE(webclient, m) {
  using namespace nimbra;
  namespace wc = nimbra::webclient;

  import_as(m, "re");
  import_as(m, "aiohttp");
  import_as(m, "asyncio");
  import_as(m, "requests");
  import_from(m, "queue", {"Queue"});
  import_as(m, "numpy", "np");
  import_as(m, "threading");
  import_from(m, "valtrix.nimbra.utils.logger", {"system_log", "user_system_log"});
  import_as(m, "atexit");

  py::object hook_type = wc::make_hook_type(m);

  using wc::kClean;
  using wc::kConvert;
  using wc::kGet;
  using wc::kInit;
  using wc::kName;
  using wc::kPost;
  using wc::kSelf;
  std::vector<Method> methods;
  methods.push_back(
      method<kInit>("__init__", [](ArgsOf<kInit> a) { return wc::init(a, kept<wc::Own>().hook_type); }));
  methods.push_back(method<kGet>("get", wc::get, "发送 GET 请求"));
  methods.push_back(method<kPost>("post", wc::post, "发送 POST 请求"));
  methods.push_back(method<kPost>(
      "async_post",
      [](ArgsOf<kPost> a) {
        PyObject* co = coro::make_coroutine("async_post", "WebClient.async_post", wc::async_post,
                                            a.globals().ptr(), a["self"].ptr(), a["endpoint"].ptr(),
                                            a["data"].ptr(), a["json"].ptr(), a["need_convert"].ptr());
        return steal_or_throw(co);
      },
      "异步发送 POST 请求"));
  methods.push_back(static_method<kConvert>(
      "convert_dict_keys",
      [](ArgsOf<kConvert> a) {
        const wc::Own& own = kept<wc::Own>();
        return wc::convert_dict_keys(a.globals().ptr(), own.convert_fn.ptr(), own.convert_descr.ptr(),
                                     own.convert_names, a["data"].ptr(), a["conversion_func"].ptr(),
                                     own.snake_fn.ptr());
      },
      "递归转换字典的键\n:param data: 原始字典\n:param conversion_func: 转换函数，例如 "
      "snake_to_camel 或 camel_to_snake\n:return: 转换后的字典"));
  methods.push_back(static_method<kName>(
      "camel_to_snake", [](ArgsOf<kName> a) { return wc::camel_to_snake(a["name"], a.globals()); },
      "驼峰命名转蛇形命名"));
  methods.push_back(static_method<kName>(
      "snake_to_camel", [](ArgsOf<kName> a) { return wc::snake_to_camel(a["name"]); }, "蛇形命名转驼峰命名"));
  methods.push_back(static_method<kClean>("clean_nan", [](ArgsOf<kClean> a) {
    const wc::Own& own = kept<wc::Own>();
    return wc::clean_nan(a.globals().ptr(), own.clean_fn.ptr(), own.clean_descr.ptr(), own.clean_names,
                         a["obj"].ptr());
  }));
  methods.push_back(method<kSelf>("_run_event_loop", wc::run_event_loop, "在工作线程中运行事件循环"));
  methods.push_back(method<kPost>("submit_request", wc::submit_request, "提交请求（线程安全）"));
  methods.push_back(method<kSelf>("no_run_quit", wc::no_run_quit));
  methods.push_back(method<kSelf>(
      "shutdown", [](ArgsOf<kSelf> a) { return wc::shutdown(a, kept<wc::Own>().hook_type); }, "优雅关闭"));
  methods.push_back(method<kSelf>("_atexit_shutdown", wc::atexit_shutdown, "程序退出时的关闭处理"));
  methods.push_back(method<kSelf>(
      "_async_shutdown",
      [](ArgsOf<kSelf> a) {
        PyObject* co = coro::make_coroutine("_async_shutdown", "WebClient._async_shutdown",
                                            wc::async_shutdown, a.globals().ptr(), a["self"].ptr());
        return steal_or_throw(co);
      },
      "异步关闭逻辑"));
  methods.push_back(method<kSelf>("_cleanup_resources", wc::cleanup_resources, "清理资源"));

  py::object cls = make_class(m, "WebClient", py::tuple(), std::move(methods));

  py::dict ns = cls.attr("__dict__");
  kept<wc::Own>([&] {
    py::handle convert_descr = keep(ns["convert_dict_keys"]), clean_descr = keep(ns["clean_nan"]);
    py::handle class_key = keep(wc::key_object(m.attr("__dict__"), "WebClient"));
    return wc::Own{.hook_type = keep(hook_type),
                   .call_method_of = keep(hook_type.attr("__bases__")[py::int_(0)].attr("__call__")),
                   .convert_fn = keep(convert_descr.attr("__func__")),
                   .clean_fn = keep(clean_descr.attr("__func__")),
                   .convert_descr = convert_descr,
                   .clean_descr = clean_descr,
                   .snake_fn = keep(ns["snake_to_camel"].attr("__func__")),
                   .convert_names = {class_key, keep(wc::key_object(ns, "convert_dict_keys"))},
                   .clean_names = {class_key, keep(wc::key_object(ns, "clean_nan"))}};
  });
  // asyncio.iscoroutinefunction recognises coroutine functions that are not written in Python by
  // this mark.
  py::object marker = py::getattr(m.attr("asyncio").attr("coroutines"), "_is_coroutine", py::none());
  if (!marker.is_none())
    for (const char* name : {"async_post", "_async_shutdown"}) ns[name].attr("_is_coroutine") = marker;
}
