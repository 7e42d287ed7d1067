// Asynchronous web client: each WebClient owns a daemon worker thread with a private event loop, on
// which one coroutine sends the queued JSON posts in order through one aiohttp session; beside it,
// synchronous get/post through requests, one-off asynchronous posts, key conversion and NaN cleaning
// for JSON bodies, and an orderly shutdown that also runs at interpreter exit.
//
// The coroutines (the queue worker, the shutdown, the one-off post) are C++ bodies driven as Python
// coroutine objects: see nimbra/py_coroutine.hpp.

#include <cxxabi.h>

#include <array>
#include <optional>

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

using coro::Coroutine;
using coro::Outcome;

// Names read on every post, one-off or queued, looked up by interned name.
struct Names {
  py::handle base_url, aiohttp, client_session, client_timeout, post, json, release;
  py::handle convert_dict_keys, snake_to_camel;             // a one-off post
  py::handle system_log, get_logger, info, channel;         // its failure's log line
  py::handle shutdown_event, task_completed_event, is_set;  // the queue worker
  py::handle request_queue, empty, get, task_done, session;
  py::handle data_json, timeout, total, json_timeout;  // keyword names
  py::handle async_post_name, async_post_qualname;     // the one-off post's coroutine
};

const Names& names() {
  return kept<Names>([] {
    return Names{.base_url = kept_name("base_url"),
                 .aiohttp = kept_name("aiohttp"),
                 .client_session = kept_name("ClientSession"),
                 .client_timeout = kept_name("ClientTimeout"),
                 .post = kept_name("post"),
                 .json = kept_name("json"),
                 .release = kept_name("release"),
                 .convert_dict_keys = kept_name("convert_dict_keys"),
                 .snake_to_camel = kept_name("snake_to_camel"),
                 .system_log = kept_name("system_log"),
                 .get_logger = kept_name("getLogger"),
                 .info = kept_name("info"),
                 .channel = kept_name("webclient"),
                 .shutdown_event = kept_name("_shutdown_event"),
                 .task_completed_event = kept_name("_task_completed_event"),
                 .is_set = kept_name("is_set"),
                 .request_queue = kept_name("_request_queue"),
                 .empty = kept_name("empty"),
                 .get = kept_name("get"),
                 .task_done = kept_name("task_done"),
                 .session = kept_name("_session"),
                 .data_json = keep(kwnames({"data", "json"})),
                 .timeout = keep(kwnames({"timeout"})),
                 .total = keep(kwnames({"total"})),
                 .json_timeout = keep(kwnames({"json", "timeout"})),
                 .async_post_name = kept_name("async_post"),
                 .async_post_qualname = kept_name("WebClient.async_post")};
  });
}

// The body of a post's `async with`: read the answer (`read` true) or release it unread; the
// awaitable of that step, awaited by the `async with` itself.
py::object read_or_release(py::handle response, bool read) {
  const Names& n = names();
  return call_method(response, read ? n.json : n.release, {});
}

// A body that ends at once with the exception `exc`.
Coroutine failed_with(py::object exc) {
  co_return Outcome::failed(std::move(exc));
}

// The body of a one-off post's session: post and read the JSON answer, as `async with
// session.post(...) as response: return await response.json()`. Not a body of its own around that
// `async with` (one frame less on every post): a failure of the call is the body's outcome, so that
// the session's exit still sees it.
Coroutine post_in_session(py::handle session, py::handle url, py::handle data, py::handle json) {
  const Names& n = names();
  py::object cm;
  try {
    cm = call_method(session, n.post, {url, data, json}, n.data_json);
  } catch (py::error_already_set& e) {
    return failed_with(coro::error_of(e));
  }
  return coro::async_with(std::move(cm), [](py::handle response) { return read_or_release(response, true); });
}

// ---- the queue worker -------------------------------------------------------------------------------

// One queued post: read the body of a batch's final answer, release every other one unread.
Coroutine post_queued(py::handle session, py::handle url, py::handle json, bool is_final,
                      py::handle aiohttp) {
  const Names& n = names();
  py::object cm;
  {
    // Let go before the post suspends: the frame holds nothing the collector does not see.
    py::object timeout = call_method(aiohttp, n.client_timeout, {py::int_(kQueuedTimeout)}, n.total);
    cm = call_method(session, n.post, {url, json, timeout}, n.json_timeout);
  }
  auto posted = coro::attempt(coro::async_with(
      std::move(cm), [is_final](py::handle response) { return read_or_release(response, is_final); }));
  co_return co_await posted;
}

// The queue's own lock (`queue.mutex`), held from the guard's making, as `with queue.mutex:` holds
// it: release() ends the hold on the ordinary way out, and raises what the release raises; every
// other way out (an exception of any kind) releases it in the destructor, where the exception that
// leaves goes on and a failure of the release itself is reported as unraisable. Nothing else is
// caught: a forced unwinding goes on (and parks the thread before this destructor could run).
class QueueLock {
 public:
  explicit QueueLock(py::handle queue) : mutex_(queue.attr("mutex")) { mutex_.attr("acquire")(); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;
  void release() {
    held_ = false;
    mutex_.attr("release")();
  }
  ~QueueLock() {
    if (!held_) return;
    try {
      mutex_.attr("release")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(mutex_);
    }
  }

 private:
  py::object mutex_;
  bool held_ = true;
};

// The batch ended with this final post, unless a submission arrived meanwhile: that one starts a new
// batch, whose end is still to come. The queue's own lock orders this test against submit_request.
void end_batch(py::handle client) {
  py::object queue = client.attr("_request_queue");
  py::object event = client.attr("_task_completed_event");
  QueueLock lock(queue);
  if (!truthy(queue.attr("_qsize")())) event.attr("set")();
  lock.release();
}

// `asyncio.sleep(delay)`, for the caller to await.
coro::Await sleep(py::handle globals, py::object delay) {
  return coro::await_(global(globals, "asyncio").attr("sleep")(delay));
}

// The same, awaited inside an except or finally clause: made while `handled` (or nothing, when it is
// null) is the handled error; the caller awaits it with the body handling the same.
coro::Attempt pause_handling(py::handle globals, py::handle handled, py::object delay) {
  std::optional<Handling> clause;
  if (handled) clause.emplace(handled);
  return coro::attempt(global(globals, "asyncio").attr("sleep")(delay));
}

// Is the event `self.<name>` set?
bool event_is_set(py::handle self, py::handle name) {
  return truthy(call_method(get(self, name), names().is_set, {}));
}

bool queue_empty(py::handle self) {
  const Names& n = names();
  return truthy(call_method(get(self, n.request_queue), n.empty, {}));
}

// What session_of gives for a client without the attribute: a null object (only AttributeError
// means absent), or the AttributeError raised as the attribute read raises it.
enum class Absent { Null, Raises };

// The client's session (None until the worker made it), read this one way, through its kept name.
py::object session_of(py::handle client, Absent absent = Absent::Null) {
  return absent == Absent::Raises ? get(client, names().session) : get_optional(client, names().session);
}

// Does the client have a session that is open?
bool has_open_session(py::handle client) {
  py::object session = session_of(client);
  return session && truthy(session) && !truthy(session.attr("closed"));
}

// Whether an exception instance is an Exception (what `except Exception` catches).
bool is_exception(py::handle exc) {
  return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception) != 0;
}

// `await client._session.close()`, logged as `prefix` + the error when it fails with an Exception.
Coroutine close_session(py::handle globals, py::handle client, const char* announce, const char* prefix) {
  py::object failure;
  try {
    log(globals, "user_system_log", "info", announce);
    coro::Await closed = coro::await_(session_of(client, Absent::Raises).attr("close")());
    co_await closed;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    failure = coro::error_of(e);
  }
  if (failure) {
    Handling handling(failure);  // logged as in the except clause
    log_failure(globals, "system_log", "error", prefix, failure);
  }
  co_return py::none();
}

// What one queued item's steps hold across a suspension, seen by the collector: a queued body, or an
// error's traceback, may refer back to the worker. Let go before the next item.
struct ItemLocals {
  py::object queue, aiohttp, session, failure;
  std::array<py::object, 4> item;  // (endpoint, data, json, last_send)

  int visit(visitproc visit, void* arg) const {
    for (const py::object* o : {&queue, &aiohttp, &session, &failure}) Py_VISIT(o->ptr());
    for (const py::object& o : item) Py_VISIT(o.ptr());
    return 0;
  }
  // Empty again, then the objects let go: a finaliser run by a release finds nothing held.
  void reset() { release_held(*this); }
};

Coroutine process_queue(py::handle globals, py::handle client) {
  {
    // The shared session: no cap on connections, none kept alive, a 30-second limit per request.
    py::object aiohttp = global(globals, "aiohttp");
    py::object session_type = aiohttp.attr("ClientSession");
    py::object connector = aiohttp.attr("TCPConnector")(py::arg("limit") = 0, py::arg("force_close") = true,
                                                        py::arg("enable_cleanup_closed") = true,
                                                        py::arg("use_dns_cache") = true);
    py::object loop = client.attr("_loop");
    py::object timeout = aiohttp.attr("ClientTimeout")(py::arg("total") = kQueuedTimeout);
    put(client, names().session,
        session_type(py::arg("connector") = connector, py::arg("loop") = loop, py::arg("timeout") = timeout));
  }
  ItemLocals held;
  co_await coro::show_to_collector([&held](visitproc visit, void* arg) { return held.visit(visit, arg); });
  // Alive while this coroutine is: the coroutine holds the module's state.
  const Names& n = names();
  for (;;) {
    held.reset();
    if (event_is_set(client, n.shutdown_event) && queue_empty(client)) break;

    held.queue = get(client, n.request_queue);
    try {
      held.item = unpack<4>(call_method(held.queue, n.get, {py::float_(1.0)}, n.timeout));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      held.failure = coro::error_of(e);  // none came in time (queue.Empty)
    }
    if (held.failure) {
      // The except clause of an empty read: the miss is the handled error in the shutdown test and
      // all through the idle pause.
      {
        Handling handling(held.failure);
        if (event_is_set(client, n.shutdown_event)) break;
      }
      coro::Attempt idle_pause = pause_handling(globals, held.failure, py::int_(1));
      co_await coro::handling(held.failure);
      Outcome paused = co_await idle_pause;
      co_await coro::handling(py::object());
      if (paused.error) co_return std::move(paused);
      continue;
    }
    const py::object& endpoint = held.item[0];
    const py::object& json = held.item[2];
    const py::object& last_send = held.item[3];
    if (json.is_none()) continue;

    // Forming the URL, the batch-end test and the post: a failure of any of them is this item's
    // failure, logged; the worker goes on with the next item.
    bool is_final = false;
    Target target;
    try {
      make_url(get(client, n.base_url), "", endpoint, target);
      is_final = truthy(last_send) && queue_empty(client);
      held.aiohttp = global(globals, n.aiohttp);
      held.session = session_of(client, Absent::Raises);
      auto post = coro::attempt(post_queued(held.session, target.url, json, is_final, held.aiohttp));
      Outcome posted = co_await post;
      held.failure = std::move(posted.error);  // handled below, without a throw
    } catch (py::error_already_set& e) {
      held.failure = coro::error_of(e);
    }
    held.aiohttp = held.session = py::object();
    if (held.failure && is_exception(held.failure)) {
      // The except clause: logged with the failure handled. A failure of the logging takes its place
      // as the error that goes on (chained to it by the interpreter).
      py::object raised;
      try {
        Handling handling(held.failure);
        log_failure(globals, "system_log", "error", "_process_queue post exception: ", held.failure,
                    target.url, target.base_text);
      } catch (py::error_already_set& e) {
        raised = coro::error_of(e);
      }
      held.failure = std::move(raised);
    }
    // The finally clause, in every case: with the error that goes on (if any) handled, and an error
    // of its own raised at once, in place of that one.
    {
      std::optional<Handling> clause;
      if (held.failure) clause.emplace(held.failure);
      call_method(held.queue, n.task_done, {});
      if (is_final) end_batch(client);
    }
    if (is_final) {
      coro::Attempt final_pause = pause_handling(globals, held.failure, py::float_(0.1));
      if (held.failure) co_await coro::handling(held.failure);
      Outcome paused = co_await final_pause;
      if (held.failure) co_await coro::handling(py::object());
      if (paused.error) co_return std::move(paused);
    }
    if (held.failure) coro::rethrow(held.failure);
  }
  held.reset();

  if (has_open_session(client)) {
    auto closing = coro::await_(close_session(globals, client, "task done close session......",
                                              "_process_queue close HTTP session error: "));
    co_await closing;
  }
  co_return py::none();
}

// ---- shutdown ----------------------------------------------------------------------------------

// The shutdown coroutine. It sets the shutdown event as its very last step, after the session is
// closed and with no await after it: the queue worker can only leave its loop (and so stop the loop)
// after this coroutine has ended, so the caller's wait always receives its result. Set earlier,
// a session that reports itself closed at once but finishes closing later lets the worker stop the
// loop while this coroutine still awaits the close, and the caller's wait runs out.
Coroutine async_shutdown(py::handle globals, py::handle client) {
  bool drained = false;
  py::object failure;
  try {
    // Wait until every queued item was taken and the batch end was signalled.
    while (!(queue_empty(client) && event_is_set(client, names().task_completed_event))) {
      coro::Await poll_pause = sleep(globals, py::float_(0.1));
      co_await poll_pause;
    }
    drained = true;
    if (has_open_session(client)) {
      auto closing = coro::await_(close_session(globals, client, "shutdown close session......",
                                                "shutdown close HTTP session error: "));
      co_await closing;
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    failure = coro::error_of(e);
  }
  if (failure) {
    Handling handling(failure);  // logged as in the except clause
    log(globals, "system_log", "error", "async shutdown exception: ", failure);
  }
  if (drained) client.attr("_shutdown_event").attr("set")();
  co_return py::none();
}

// ---- the one-off asynchronous post ----------------------------------------------------------------

Coroutine async_post(py::handle globals, py::handle self, py::handle endpoint, py::handle data,
                     py::handle json_arg, py::handle need_convert) {
  Target target;
  py::object json, cm;
  Outcome out;
  // The converted body may refer back to this coroutine: the collector must see it.
  co_await coro::show_to_collector(target.url, target.base_text, json, cm, out.value, out.error);
  // Alive while this coroutine is: the coroutine holds the module's state.
  const Names& n = names();
  try {
    make_url(get(self, n.base_url), "/", endpoint, target);
    json = py::reinterpret_borrow<py::object>(json_arg);
    if (truthy(json) && truthy(need_convert))
      json = call_method(self, n.convert_dict_keys, {json, get(self, n.snake_to_camel)});
    cm = call_method(global(globals, n.aiohttp), n.client_session, {});
  } catch (py::error_already_set& e) {
    // A refused endpoint is the caller's error: raised, not logged.
    if (target.refused || !e.matches(PyExc_Exception)) throw;
    out = Outcome::failed(coro::error_of(e));
  }
  if (!out.error) {
    // Failures of the post come back as the outcome, not thrown: they are handled here, once.
    auto answered = coro::attempt(coro::async_with(std::move(cm), [&target, data, &json](py::handle session) {
      return post_in_session(session, target.url, data, json);
    }));
    out = co_await answered;
    if (!out.error || !is_exception(out.error)) co_return std::move(out);
  }
  // The except clause: logged with the failure handled.
  Handling handling(out.error);
  // The exception itself is the message, unless its text carries URL secrets.
  py::str shown = str_of(out.error);
  py::object safe = redact(shown, target.url, target.base_text);
  const int same = PyUnicode_Compare(safe.ptr(), shown.ptr());
  if (same == -1 && PyErr_Occurred()) throw py::error_already_set();
  py::handle message = same == 0 ? py::handle(out.error) : py::handle(safe);
  py::object logger = call_method(global(globals, n.system_log), n.get_logger, {n.channel});
  call_method(logger, n.info, {message});
  co_return py::none();
}

// ---- methods run on the caller's thread ------------------------------------------------------------

// Log a caught failure of a direct request; a failure of the logging itself propagates.
void log_direct_failure(py::handle globals, const char* prefix, const py::error_already_set& e,
                        const Target& target) {
  log_failure(globals, "system_log", "error", prefix, e.value(), target.url, target.base_text);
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
  if (PyUnicode_Check(a["base_url"].ptr()) && user_info_is_cut(a["base_url"]))
    raise(PyExc_ValueError, py::str("base_url holds user information with a character that must be "
                                    "percent-encoded"));
  self.attr("base_url") = a["base_url"];
  self.attr("_loop") = py::none();
  self.attr("_request_queue") = a.g("Queue")();
  py::object threading = a.g("threading");
  self.attr("_shutdown_event") = threading.attr("Event")();
  self.attr("_task_completed_event") = threading.attr("Event")();
  put(self, names().session, py::none());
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
  Target target;
  try {
    make_url(a["self"].attr("base_url"), "/", a["endpoint"], target);
    return a.g("requests")
        .attr("get")(target.url, py::arg("params") = a["params"], py::arg("timeout") = kDirectTimeout);
  } catch (py::error_already_set& e) {
    // A refused endpoint is the caller's error, not a failed request: it is raised, not logged.
    if (target.refused || !e.matches(PyExc_Exception)) throw;
    Handling handling(e);
    log_direct_failure(a.globals(), "webclient get excepion: ", e, target);
    return py::none();
  }
}

py::object post(ArgsOf<kPost> a) {
  py::handle self = a["self"];
  py::object json = py::reinterpret_borrow<py::object>(a["json"]);
  Target target;
  try {
    make_url(self.attr("base_url"), "", a["endpoint"], target);
    if (truthy(json) && truthy(a["need_convert"])) {
      py::object convert = self.attr("convert_dict_keys");
      py::object cleaned = self.attr("clean_nan")(json);
      json = convert(cleaned, self.attr("snake_to_camel"));
    }
    return a.g("requests")
        .attr("post")(target.url, py::arg("data") = a["data"], py::arg("json") = json,
                      py::arg("timeout") = kDirectTimeout);
  } catch (py::error_already_set& e) {
    if (target.refused || !e.matches(PyExc_Exception)) throw;
    Handling handling(e);
    log_direct_failure(a.globals(), "webclient post excepion: ", e, target);
    return py::none();
  }
}

py::object submit_request(ArgsOf<kPost> a) {
  py::handle self = a["self"], endpoint = a["endpoint"], json = a["json"];
  py::object base = self.attr("base_url");
  if (PyUnicode_Check(base.ptr()) && PyUnicode_Check(endpoint.ptr())) {
    // Refuse at once what the worker would refuse later, where the caller can see it.
    Target target;
    make_url(base, "", endpoint, target);
  }
  py::object queue = self.attr("_request_queue");
  queue.attr("put")(py::make_tuple(endpoint, a["data"], json, a["need_convert"]));
  // A new batch begins: its end is still to be signalled, so a later shutdown waits for it. An item
  // without a body is never sent and begins nothing. The event is cleared only while the item still
  // waits in the queue, tested under the queue's own lock as the worker's end of a batch is: were it
  // cleared after the worker had already posted it as the final item and set the event, the end of
  // the batch would be lost and a shutdown would wait out its whole time-out.
  if (!json.is_none()) {
    QueueLock lock(queue);
    if (truthy(queue.attr("_qsize")())) self.attr("_task_completed_event").attr("clear")();
    lock.release();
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
  py::object thread = get_optional(self, "_work_thread");
  if (!thread || thread.is_none()) return;
  const std::vector<py::object> time = import_names("time", {"monotonic", "sleep"});
  const py::object &monotonic = time[0], &time_sleep = time[1];
  const double deadline = monotonic().cast<double>() + kShutdownWait;
  while (truthy(thread.attr("is_alive")())) {
    py::object loop = get_optional(self, "_loop");
    if (loop && !loop.is_none()) {
      if (truthy(loop.attr("is_running")())) return;
      // A loop that has run (the session exists) and stopped: the worker is ending.
      py::object session = session_of(self);
      if (session && !session.is_none()) return;
    }
    if (monotonic().cast<double>() > deadline) return;
    time_sleep(0.01);
  }
}

bool loop_running(py::handle self) {
  py::object loop = get_optional(self, "_loop");
  return loop && !loop.is_none() && truthy(loop.attr("is_running")());
}

// Once nothing is left for the at-exit hook to do (the shutdown completed, or the worker has
// ended), take the hook out of the at-exit list.
void forget_hook(const ArgsOf<kSelf>& a, py::handle hook_type) {
  py::handle self = a["self"];
  py::object stop = get_optional(self, "_shutdown_event");
  py::object thread = get_optional(self, "_work_thread");
  const bool done = (stop && !stop.is_none() && truthy(stop.attr("is_set")())) ||
                    (thread && !thread.is_none() && !truthy(thread.attr("is_alive")()));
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
    Handling handling(e);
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

// Close the session on the loop, or stop the loop when there is no open session.
void cleanup_steps(py::handle self) {
  py::object loop = self.attr("_loop");
  if (!truthy(loop) || truthy(loop.attr("is_closed")())) return;
  if (has_open_session(self)) {
    py::object closing = session_of(self, Absent::Raises).attr("close")();
    self.attr("_loop").attr("run_until_complete")(closing);
    return;
  }
  self.attr("_loop").attr("stop")();
}

py::object cleanup_resources_body(const ArgsOf<kSelf>& a) {
  try {
    cleanup_steps(a["self"]);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    Handling handling(e);
    // Logged with its exception object; a failure of the logging propagates.
    log(a.globals(), "system_log", "error", "_cleanup_resources exception: ", coro::error_of(e));
  }
  return py::none();
}

// Close `loop` once the client `self` is freed: only then can nothing run it any more, and a loop
// dropped unclosed warns and may fail in its own finaliser when the collector has already closed its
// wake-up socket. The finaliser holds the loop, not the client, and its callback runs before the
// collector finalises anything of a garbage cycle; it does nothing at interpreter exit.
void close_loop_with(py::handle self, py::handle loop) {
  py::object finalize = import_names("weakref", {"finalize"})[0];
  py::object finalizer = finalize(self, loop.attr("close"));
  finalizer.attr("atexit") = false;
}

py::object run_event_loop_body(const ArgsOf<kSelf>& a) {
  py::handle self = a["self"];
  py::handle globals = a.globals();
  py::object asyncio = global(globals, "asyncio");
  self.attr("_loop") = asyncio.attr("new_event_loop")();
  asyncio.attr("set_event_loop")(self.attr("_loop"));
  close_loop_with(self, self.attr("_loop"));

  // An error that ends the worker, raised once the clean-up ran: one that is no Exception, or one of
  // the handling of an Exception.
  py::object pending;
  try {
    try {
      py::object worker =
          coro::make_coroutine("_process_queue", "WebClient._run_event_loop.<locals>._process_queue",
                               process_queue, globals, self);
      self.attr("_loop").attr("run_until_complete")(worker);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      Handling handling(e);
      log_failure(globals, "system_log", "error", "_process_queue event_loop error: ", e.value());
      self.attr("_task_completed_event").attr("set")();
    }
  } catch (py::error_already_set& e) {
    pending = coro::error_of(e);
  }
  {
    // The clean-up runs as a finally clause does: an error of its own chains to the pending one.
    std::optional<Handling> handling;
    if (pending) handling.emplace(pending);
    self.attr("_cleanup_resources")();
  }
  if (pending) coro::rethrow(pending);
  return py::none();
}

// An unknown C++ exception ended a worker step: log it as `prefix`, and end the batch so that no
// shutdown waits for this worker.
void log_unknown(const ArgsOf<kSelf>& a, const char* prefix, bool end_batch) {
  py::object exc = py::handle(PyExc_SystemError)("unknown C++ exception");
  log_failure(a.globals(), "system_log", "error", prefix, exc);
  if (!end_batch) return;
  a["self"].attr("_task_completed_event").attr("set")();
  a["self"].attr("_cleanup_resources")();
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
        const wc::Names& n = wc::names();
        return coro::make_coroutine(n.async_post_name, n.async_post_qualname, wc::async_post, a.globals(),
                                    a["self"], a["endpoint"], a["data"], a["json"], a["need_convert"]);
      },
      "异步发送 POST 请求"));
  methods.push_back(static_method<kConvert>(
      "convert_dict_keys",
      [](ArgsOf<kConvert> a) {
        const wc::Own& own = kept<wc::Own>();
        return wc::convert_dict_keys(a.globals(), own.convert_fn, own.convert_descr, own.convert_names,
                                     a["data"], a["conversion_func"], own.snake_fn);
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
    return wc::clean_nan(a.globals(), own.clean_fn, own.clean_descr, own.clean_names, a["obj"]);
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
        return coro::make_coroutine("_async_shutdown", "WebClient._async_shutdown", wc::async_shutdown,
                                    a.globals(), a["self"]);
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
  py::object marker = get_optional(m.attr("asyncio").attr("coroutines"), "_is_coroutine");
  if (marker && !marker.is_none())
    for (const char* name : {"async_post", "_async_shutdown"}) ns[name].attr("_is_coroutine") = marker;
}
