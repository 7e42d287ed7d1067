// Quote store over Redis: the latest snapshot, the recent ticks and bars and the settlement prices that
// outside writers keep in a Redis server. Read only: GET, LINDEX, LRANGE and HGET.
#include <cctype>
#include <cstdlib>
#include <string>

#include "nimbra/py_class.hpp"

namespace nimbra::kvcache {

// The read commands this module sends. Only these are sent a second time after a failure: a write
// whose reply was lost may already have been applied, so every other command is left to the base client.
inline bool is_read_command(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  std::string upper(text, static_cast<std::size_t>(size));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper == "GET" || upper == "LINDEX" || upper == "LRANGE" || upper == "HGET";
}

// From redis 5.3 on the pool hands out connections without being told the command (passing it is
// deprecated and ignored); older pools require the command name.
inline bool& pool_wants_command_name() {
  static bool wants = false;
  return wants;
}

inline py::object call(py::handle callable, py::handle args, py::handle kwargs = py::handle()) {
  PyObject* r = PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

inline py::object borrow_connection(py::handle pool, py::handle command_name, py::handle options) {
  py::object get_connection = pool.attr("get_connection");
  if (pool_wants_command_name()) return call(get_connection, py::make_tuple(command_name), options);
  return get_connection();
}

// One send and one reply read on `conn`.
inline py::object attempt(py::handle self, py::handle conn, py::handle args, py::handle command_name,
                          py::handle options) {
  call(conn.attr("send_command"), args);
  return call(self.attr("parse_response"), py::make_tuple(conn, command_name), options);
}

inline bool worth_retrying(const py::error_already_set& e, const Args& a) {
  if (e.matches(PyExc_ConnectionError) || e.matches(PyExc_TimeoutError)) return true;
  return e.matches(a.g("redis").attr("exceptions").attr("RedisError"));
}

// The second error reads as raised while handling the first, as an except clause would chain it.
inline void chain(const py::error_already_set& second, const py::error_already_set& first) {
  PyObject* later = second.value().ptr();
  PyObject* earlier = first.value().ptr();
  if (later == nullptr || earlier == nullptr || later == earlier) return;
  PyObject* context = PyException_GetContext(later);
  if (context != nullptr) {
    Py_DECREF(context);
    return;
  }
  PyException_SetContext(later, Py_NewRef(earlier));
}

py::object redis_execute_command(const Args& a) {
  py::handle self = a[0];
  py::handle args = a[1];
  py::handle options = a[2];
  if (PyTuple_GET_SIZE(args.ptr()) == 0 || !is_read_command(PyTuple_GET_ITEM(args.ptr(), 0))) {
    py::object base = py::module_::import("builtins").attr("super")(a.g("Redis"), self);
    return call(base.attr("execute_command"), args, options);
  }
  py::object pool = self.attr("connection_pool");
  py::object command_name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0));
  py::object conn = borrow_connection(pool, command_name, options);
  bool released = false;
  auto release = [&] {
    released = true;
    pool.attr("release")(conn);
  };
  py::object reply;
  try {
    try {
      reply = attempt(self, conn, args, command_name, options);
    } catch (py::error_already_set& first) {
      if (!worth_retrying(first, a)) throw;
      try {
        conn.attr("disconnect")();
        reply = attempt(self, conn, args, command_name, options);
      } catch (py::error_already_set& second) {
        chain(second, first);
        throw;
      }
    }
  } catch (...) {
    if (!released) release();
    throw;
  }
  release();
  return reply;
}

// Reply bytes -> UTF-8 text -> simplejson. `json` is the module global, read once per call.
inline py::object decode(py::handle loads, py::handle value) {
  py::object text;
  if (PyBytes_CheckExact(value.ptr())) {
    PyObject* s =
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()), nullptr);
    if (s == nullptr) throw py::error_already_set();
    text = py::reinterpret_steal<py::object>(s);
  } else {
    text = value.attr("decode")();
  }
  PyObject* r = PyObject_CallOneArg(loads.ptr(), text.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

inline py::object loads_of(const Args& a) {
  return a.g("json").attr("loads");
}

inline py::object concat(py::handle left, py::handle right) {
  PyObject* r = PyNumber_Add(left.ptr(), right.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// LRANGE key -count -1, each element decoded, oldest first.
py::object last_elements(const Args& a, py::handle key, py::handle count) {
  PyObject* neg = PyNumber_Negative(count.ptr());
  if (neg == nullptr) throw py::error_already_set();
  py::object start = py::reinterpret_steal<py::object>(neg);
  py::object reply = a[0].attr("_redis").attr("lrange")(key, start, -1);
  if (reply.is_none()) return py::list();
  py::object loads = loads_of(a);
  py::list out;
  if (PyList_CheckExact(reply.ptr())) {
    // The list is ours alone; decoding cannot change its length.
    const Py_ssize_t n = PyList_GET_SIZE(reply.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out.append(decode(loads, PyList_GET_ITEM(reply.ptr(), i)));
    return out;
  }
  for (py::handle item : reply) out.append(decode(loads, item));
  return out;
}

py::object cache_init(const Args& a) {
  a[0].attr("_redis") = a.g("Redis").attr("from_url")(a[1]);
  return py::none();
}

py::object get_current_bar(const Args& a) {
  py::object reply = a[0].attr("_redis").attr("lindex")(a[1], -1);
  if (reply.is_none()) return py::none();
  return decode(loads_of(a), reply);
}

py::object get_settle_price(const Args& a) {
  py::object reply = a[0].attr("_redis").attr("hget")("settlement", a[1]);
  if (reply.is_none()) return a.g("np").attr("nan");
  PyObject* r = PyNumber_Float(reply.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object history(const Args& a) {
  return last_elements(a, a[1], a[2]);
}

py::object get_snapshot(const Args& a) {
  py::object key = concat(a.g("KvCache").attr("snapshot_prefix"), a[1]);
  py::object reply = a[0].attr("_redis").attr("get")(key);
  if (reply.is_none()) return py::none();
  py::object snapshot = decode(loads_of(a), reply);
  static const char* const kLadders[][2] = {
      {"asks", "ask"}, {"bids", "bid"}, {"ask_vols", "ask_vol"}, {"bid_vols", "bid_vol"}};
  for (const auto& ladder : kLadders) {
    py::str plural(ladder[0]);
    const int present = PySequence_Contains(snapshot.ptr(), plural.ptr());
    if (present < 0) throw py::error_already_set();
    if (present) continue;
    py::object value = snapshot.attr("get")(ladder[1], py::list());
    if (PyObject_SetItem(snapshot.ptr(), plural.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }
  return snapshot;
}

py::object history_ticks(const Args& a) {
  py::object key = concat(a[0].attr("tick_prefix"), a[1]);
  return last_elements(a, key, a[2]);
}

inline bool redis_before(int major, int minor, py::handle package) {
  std::string version = py::str(package.attr("__version__")).cast<std::string>();
  char* end = nullptr;
  const long got_major = std::strtol(version.c_str(), &end, 10);
  const long got_minor = (end && *end == '.') ? std::strtol(end + 1, nullptr, 10) : 0;
  return got_major < major || (got_major == major && got_minor < minor);
}

}  // namespace nimbra::kvcache

PYBIND11_MODULE(kvcache, m) {
  using namespace nimbra;
  m.attr("np") = py::module_::import("numpy");
  m.attr("json") = py::module_::import("simplejson");
  py::module_ redis = py::module_::import("redis");
  m.attr("redis") = redis;
  py::object base = py::module_::import("redis.client").attr("Redis");
  kvcache::pool_wants_command_name() = kvcache::redis_before(5, 3, redis);

  make_class(m, "Redis", py::make_tuple(base),
             {Method{"execute_command",
                     {arg("self"), varargs("args"), varkw("options")},
                     kvcache::redis_execute_command}});

  py::dict attributes;
  attributes["snapshot_prefix"] = py::str("snapshot:");
  attributes["tick_prefix"] = py::str("tick_");
  make_class(
      m, "KvCache", py::tuple(),
      {Method{"__init__", {arg("self"), arg("redis_url")}, kvcache::cache_init},
       Method{"get_current_bar", {arg("self"), arg("market_code")}, kvcache::get_current_bar},
       Method{"get_settle_price", {arg("self"), arg("market_code")}, kvcache::get_settle_price},
       Method{"history", {arg("self"), arg("market_code"), arg("bar_count")}, kvcache::history},
       Method{"get_snapshot", {arg("self"), arg("market_code")}, kvcache::get_snapshot},
       Method{"history_ticks", {arg("self"), arg("market_code"), arg("count")}, kvcache::history_ticks}},
      attributes);
}
