// Quote store over Redis: the latest snapshot, the recent ticks and bars and the settlement prices that
// outside writers keep in a Redis server. Read only: GET, LINDEX, LRANGE and HGET.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nimbra/module.hpp"
#include "nimbra/py_call.hpp"
#include "nimbra/py_class.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::kvcache {

constexpr auto kExecuteCommand = signature(arg("self"), varargs("args"), varkw("options"));
constexpr auto kInit = signature(arg("self"), arg("redis_url"));
constexpr auto kByCode = signature(arg("self"), arg("market_code"));
constexpr auto kHistory = signature(arg("self"), arg("market_code"), arg("bar_count"));
constexpr auto kHistoryTicks = signature(arg("self"), arg("market_code"), arg("count"));

// ---- the retry rule ------------------------------------------------------------------------------

// The read commands this module sends. Only these are sent a second time after a failure: a write
// whose reply was lost may already have been applied, so every other command is left to the base client.
inline bool is_read_command(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  const auto text = utf8_view(name);
  if (!text) return false;  // a lone surrogate: no command of ours
  std::string upper(*text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper == "GET" || upper == "LINDEX" || upper == "LRANGE" || upper == "HGET";
}

// From redis 5.3 on the pool hands out connections without being told the command (passing it is
// deprecated and ignored); older pools require the command name.
inline bool& pool_wants_command_name() {
  static bool wants = false;
  return wants;
}

inline py::object borrow_connection(py::handle pool, py::handle command_name, py::handle options) {
  if (pool_wants_command_name()) return pool.attr("get_connection")(command_name, **options);
  return vcall_method(pool, "get_connection");
}

// One send and one reply read on `conn`.
inline py::object attempt(py::handle self, py::handle conn, py::handle args, py::handle command_name,
                          py::handle options) {
  conn.attr("send_command")(*args);
  return self.attr("parse_response")(conn, command_name, **options);
}

inline bool worth_retrying(const py::error_already_set& e, py::handle globals) {
  if (e.matches(PyExc_ConnectionError) || e.matches(PyExc_TimeoutError)) return true;
  return e.matches(global(globals, "redis").attr("exceptions").attr("RedisError"));
}

py::object redis_execute_command(ArgsOf<kExecuteCommand> a) {
  py::handle self = a["self"];
  py::handle args = a["args"];
  py::handle options = a["options"];
  if (PyTuple_GET_SIZE(args.ptr()) == 0 || !is_read_command(PyTuple_GET_ITEM(args.ptr(), 0))) {
    py::object base = a.g("super")(a.g("Redis"), self);
    return base.attr("execute_command")(*args, **options);
  }
  py::object pool = self.attr("connection_pool");
  py::object command_name = borrow(PyTuple_GET_ITEM(args.ptr(), 0));
  py::object conn = borrow_connection(pool, command_name, options);
  bool released = false;
  auto release = [&] {
    released = true;
    vcall_method(pool, "release", conn);
  };
  py::object reply;
  try {
    try {
      reply = attempt(self, conn, args, command_name, options);
    } catch (py::error_already_set& first) {
      // An error of the retry reads as raised while handling the first, as in an except clause.
      Handling handling(first);
      if (!worth_retrying(first, a.globals())) throw;
      vcall_method(conn, "disconnect");
      reply = attempt(self, conn, args, command_name, options);
    }
  } catch (py::error_already_set& e) {
    // The connection goes back to the pool on the way out, as a finally clause runs.
    Handling handling(e);
    if (!released) release();
    throw;
  } catch (...) {
    if (!released) release();
    throw;
  }
  release();
  return reply;
}

// ---- decoding ------------------------------------------------------------------------------------

// simplejson.loads as the module imported it, kept in the module's state. Only this loads is known to
// read a joined array element by element as it reads each element alone.
struct ImportedLoads {
  py::handle loads;
};

inline py::handle imported_loads() {
  return kept<ImportedLoads>([] { return ImportedLoads{keep(import_names("simplejson", {"loads"})[0])}; })
      .loads;
}

// Reply bytes -> UTF-8 text -> loads.
inline py::object decode(py::handle loads, py::handle value) {
  py::object text;
  if (PyBytes_CheckExact(value.ptr()))
    text = steal_or_throw(
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()), nullptr));
  else
    text = vcall_method(value, "decode");
  return steal_or_throw(PyObject_CallOneArg(loads.ptr(), text.ptr()));
}

// An element's shape as far as it has been read.
struct Shape {
  long depth = 0;
  bool in_string = false;
  bool escaped = false;  // the next byte is escaped
  bool ascii = true;
};

// A byte at a time.
inline bool follow_bytes(Shape& s, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c >= 0x80) s.ascii = false;
    if (s.in_string) {
      if (s.escaped)
        s.escaped = false;
      else if (c == '\\')
        s.escaped = true;
      else if (c == '"')
        s.in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        s.in_string = true;
        break;
      case '[':
      case '{':
        ++s.depth;
        break;
      case ']':
      case '}':
        if (--s.depth < 0) return false;
        break;
      case ',':
        if (s.depth == 0) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

#if defined(__SSE2__)
// 64 bytes at a time, as bit masks: bars hold a bracket, comma or quote every few bytes, so a byte
// loop branches on nearly every byte. A block with a backslash goes byte by byte.
struct Masks {
  std::uint64_t quote = 0, backslash = 0, open = 0, close = 0, comma = 0, high = 0;
};

inline Masks masks_of(const unsigned char* p) {
  Masks m;
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));  // '[' -> '{', ']' -> '}'
    auto bits = [k](__m128i v) {
      return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(v))) << (16 * k);
    };
    m.quote |= bits(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
    m.backslash |= bits(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
    m.open |= bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')));
    m.close |= bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}')));
    m.comma |= bits(_mm_cmpeq_epi8(x, _mm_set1_epi8(',')));
    m.high |= bits(x);
  }
  return m;
}

// Bit i: the parity of the bits 0..i.
inline std::uint64_t prefix_xor(std::uint64_t x) {
  for (int shift = 1; shift < 64; shift *= 2) x ^= x << shift;
  return x;
}

inline bool follow_block(Shape& s, const unsigned char* p) {
  const Masks m = masks_of(p);
  if (m.high) s.ascii = false;
  if (m.backslash || s.escaped) return follow_bytes(s, p, 64);
  const std::uint64_t inside = prefix_xor(m.quote) ^ (s.in_string ? ~std::uint64_t(0) : 0);
  std::uint64_t marks = (m.open | m.close | m.comma) & ~inside;
  // Mark by mark until no closing bracket is left in the block while one is open: then no comma
  // that remains can be outside the element's brackets.
  for (; marks; marks &= marks - 1) {
    if (s.depth > 0 && (m.close & marks) == 0) {
      for (std::uint64_t opens = m.open & marks; opens; opens &= opens - 1) ++s.depth;
      break;
    }
    const std::uint64_t bit = marks & (~marks + 1);
    if (m.open & bit)
      ++s.depth;
    else if (m.close & bit) {
      if (--s.depth < 0) return false;
    } else if (s.depth == 0) {
      return false;
    }
  }
  s.in_string = (inside >> 63) != 0;
  return true;
}
#endif

// Whether an element can stand in "[e1,e2,...]" without its text reaching into a neighbour's: no
// string or bracket left open, no bracket closed that it did not open, no comma outside its
// brackets. Then the array's items are exactly the elements, and a parse of the joined text that
// succeeds read each of them as a parse of that element alone does; anything an element holds
// beyond one value makes that parse fail. Brackets are counted without their kind: mismatched ones
// fail the parse too. Clears `ascii` when the element has a byte above 127.
inline bool stands_alone(std::string_view text, bool& ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  Shape s;
#if defined(__SSE2__)
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64)
    if (!follow_block(s, p + i)) return false;
  if (i < n) {  // the tail, padded with zero bytes, which change nothing
    unsigned char tail[64] = {};
    std::memcpy(tail, p + i, n - i);
    if (!follow_block(s, tail)) return false;
  }
#else
  if (!follow_bytes(s, p, n)) return false;
#endif
  if (!s.ascii) ascii = false;
  return !s.in_string && s.depth == 0;
}

inline std::string_view view_of(PyObject* bytes) {
  return {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

// ---- one-pass decoding of the common subset ---------------------------------------------------

// Reads one element's bytes straight into Python objects, for the JSON that writers store: no
// escapes, no control bytes, plain numbers and literals, shallow nesting. Anything else it hands
// back untouched (null, no error set) to the joined or per-element parse, which then reads the
// whole reply as before. Within the subset it gives what simplejson.loads gives: dicts filled in
// key order (a repeated key keeps its first place and its last value), int from the digits, float
// as float() reads the text (so 1e400 is inf).
class FastReader {
 public:
  // A new reference, or null: with an error set only where building an object failed.
  PyObject* element(std::string_view text) {
    p_ = reinterpret_cast<const unsigned char*>(text.data());
    end_ = p_ + text.size();
    skip_space();
    PyObject* value = this->value(0);
    if (value == nullptr) return nullptr;
    skip_space();
    if (p_ != end_) {
      Py_DECREF(value);
      return nullptr;
    }
    return value;
  }

  ~FastReader() {
    for (int i = 0; i < n_keys_; ++i) Py_DECREF(keys_[i].str);
  }

 private:
  static constexpr int kMaxDepth = 32;
  static constexpr int kMaxKeys = 32;
  static constexpr std::size_t kMaxNumber = 64;

  // A key's UTF-8 text lies in its own str, which the cache holds: the element it was read from may be
  // freed before the reply is read (Python code run by the collector can replace it in the list).
  struct Key {
    const char* text;
    std::size_t size;
    PyObject* str;
  };

  const unsigned char* p_ = nullptr;
  const unsigned char* end_ = nullptr;
  Key keys_[kMaxKeys];
  int n_keys_ = 0;

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(const char* word, std::size_t size) {
    if (static_cast<std::size_t>(end_ - p_) < size || std::memcmp(p_, word, size) != 0) return false;
    p_ += size;
    return true;
  }

  PyObject* value(int depth) {
    if (p_ == end_) return nullptr;
    switch (*p_) {
      case '{':
        return depth < kMaxDepth ? object(depth + 1) : nullptr;
      case '[':
        return depth < kMaxDepth ? array(depth + 1) : nullptr;
      case '"':
        return string(false);
      case 't':
        return literal("true", 4) ? Py_NewRef(Py_True) : nullptr;
      case 'f':
        return literal("false", 5) ? Py_NewRef(Py_False) : nullptr;
      case 'n':
        return literal("null", 4) ? Py_NewRef(Py_None) : nullptr;
      default:
        return number();
    }
  }

  // At the opening bracket: past it and any space; true when the container closes at once.
  bool opens_empty(unsigned char close) {
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return true;
    }
    return false;
  }

  // After an item: 1 when another follows (the comma and the space after it passed), 0 when the
  // container closes here, -1 for anything else.
  int after_item(unsigned char close) {
    skip_space();
    if (p_ == end_) return -1;
    if (*p_ == close) {
      ++p_;
      return 0;
    }
    if (*p_ != ',') return -1;
    ++p_;
    skip_space();
    return 1;
  }

  PyObject* array(int depth) {
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    if (opens_empty(']')) return list;
    for (;;) {
      PyObject* item = value(depth);
      if (item == nullptr) break;
      const int appended = PyList_Append(list, item);
      Py_DECREF(item);
      if (appended < 0) break;
      const int next = after_item(']');
      if (next == 0) return list;
      if (next < 0) break;
    }
    Py_DECREF(list);
    return nullptr;
  }

  PyObject* object(int depth) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    if (opens_empty('}')) return dict;
    for (;;) {
      if (p_ == end_ || *p_ != '"') break;
      PyObject* key = string(true);
      if (key == nullptr) break;
      skip_space();
      if (p_ == end_ || *p_ != ':') {
        Py_DECREF(key);
        break;
      }
      ++p_;
      skip_space();
      PyObject* item = value(depth);
      if (item == nullptr) {
        Py_DECREF(key);
        break;
      }
      const int set = PyDict_SetItem(dict, key, item);
      Py_DECREF(key);
      Py_DECREF(item);
      if (set < 0) break;
      const int next = after_item('}');
      if (next == 0) return dict;
      if (next < 0) break;
    }
    Py_DECREF(dict);
    return nullptr;
  }

  // At the opening quote. Keys are kept for the reply: bars repeat the same few.
  PyObject* string(bool is_key) {
    const unsigned char* start = ++p_;
    bool ascii = true;
    for (;; ++p_) {
      if (p_ == end_) return nullptr;
      const unsigned char c = *p_;
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return nullptr;
      if (c >= 0x80) ascii = false;
    }
    const std::size_t size = static_cast<std::size_t>(p_ - start);
    ++p_;  // the closing quote
    if (is_key) {
      for (int i = 0; i < n_keys_; ++i)
        if (keys_[i].size == size && std::memcmp(keys_[i].text, start, size) == 0)
          return Py_NewRef(keys_[i].str);
    }
    PyObject* str;
    const char* text;
    if (ascii) {
      str = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
      if (str == nullptr) return nullptr;
      std::memcpy(PyUnicode_1BYTE_DATA(str), start, size);
      text = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(str));
    } else {
      str =
          PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(start), static_cast<Py_ssize_t>(size), nullptr);
      if (str == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) PyErr_Clear();  // loads raises it
        return nullptr;
      }
      if (!is_key || n_keys_ == kMaxKeys) return str;
      text = PyUnicode_AsUTF8(str);  // kept in the str from now on
      if (text == nullptr) {
        Py_DECREF(str);
        return nullptr;
      }
    }
    if (is_key && n_keys_ < kMaxKeys) keys_[n_keys_++] = {text, size, Py_NewRef(str)};
    return str;
  }

  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
  // Digits into an accumulator while there is room; `count` counts them all.
  void digits(std::uint64_t& acc, int& count) {
    for (; p_ != end_ && is_digit(*p_); ++p_, ++count)
      if (count < 19) acc = acc * 10 + static_cast<unsigned>(*p_ - '0');
  }

  PyObject* number() {
    const unsigned char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return nullptr;
    std::uint64_t mantissa = 0;
    int count = 0;
    if (*p_ == '0') {
      ++p_;
      count = 1;
    } else {
      digits(mantissa, count);
    }
    bool integral = true;
    int fraction = 0;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return nullptr;
      const int before = count;
      digits(mantissa, count);
      fraction = count - before;
      integral = false;
    }
    std::uint64_t exponent = 0;
    int exponent_digits = 0;
    bool exponent_negative = false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exponent_negative = *p_++ == '-';
      if (p_ == end_ || !is_digit(*p_)) return nullptr;
      digits(exponent, exponent_digits);
      integral = false;
    }
    if (integral && count <= 18)  // fits an int64
      return PyLong_FromLongLong(negative ? -static_cast<long long>(mantissa)
                                          : static_cast<long long>(mantissa));
    if (!integral && count <= 19 && mantissa <= (std::uint64_t(1) << 53) && exponent_digits <= 4) {
      // Both the mantissa and the power of ten are exact doubles: one multiplication or division
      // rounds once, so it gives the correctly rounded value that float() gives.
      static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      const long scale =
          (exponent_negative ? -static_cast<long>(exponent) : static_cast<long>(exponent)) - fraction;
      if (scale >= -22 && scale <= 22) {
        double v = static_cast<double>(mantissa);
        v = scale >= 0 ? v * kPowers[scale] : v / kPowers[-scale];
        return PyFloat_FromDouble(negative ? -v : v);
      }
    }
    if (!integral) {
      // Correctly rounded as well; out of range (inf, zero or a subnormal) goes to the interpreter's
      // converter, which decides those as float() does.
      double v = 0.0;
      const char* first = reinterpret_cast<const char*>(start);
      const char* last = reinterpret_cast<const char*>(p_);
      const auto [stop, error] = std::from_chars(first, last, v, std::chars_format::general);
      if (error == std::errc() && stop == last) return PyFloat_FromDouble(v);
    }
    const std::size_t size = static_cast<std::size_t>(p_ - start);
    if (size >= kMaxNumber) return nullptr;
    char text[kMaxNumber];  // the converters want a terminated string
    std::memcpy(text, start, size);
    text[size] = '\0';
    if (integral) {
      PyObject* v = PyLong_FromString(text, nullptr, 10);
      if (v == nullptr && PyErr_ExceptionMatches(PyExc_ValueError)) PyErr_Clear();
      return v;
    }
    const double v = PyOS_string_to_double(text, nullptr, nullptr);
    if (v == -1.0 && PyErr_Occurred()) {
      if (PyErr_ExceptionMatches(PyExc_ValueError)) PyErr_Clear();
      return nullptr;
    }
    return PyFloat_FromDouble(v);
  }
};

// The element read by FastReader, or a null object when it is outside the subset.
inline py::object read_fast(FastReader& reader, PyObject* bytes) {
  PyObject* value = reader.element(view_of(bytes));
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// One element decoded: by FastReader where it can, else by loads.
inline py::object decode_one(py::handle loads, py::handle value) {
  if (PyBytes_CheckExact(value.ptr()) && loads.is(imported_loads())) {
    FastReader reader;
    if (py::object got = read_fast(reader, value.ptr())) return got;
  }
  return decode(loads, value);
}

// Every element of the reply read by FastReader, or a null object when one is outside the subset.
// Only making a list or dict can run Python code here (a collection's finalizers), and that code
// could change the reply: each element is held while it is read and the length re-read each step;
// an element read before may be freed meanwhile, so the reader's key cache holds its own texts.
inline py::object read_all_fast(PyObject* items) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i)
    if (!PyBytes_CheckExact(PyList_GET_ITEM(items, i))) return py::object();
  FastReader reader;
  py::list out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
    py::object element = borrow(PyList_GET_ITEM(items, i));
    if (!PyBytes_CheckExact(element.ptr())) return py::object();
    py::object value = read_fast(reader, element.ptr());
    if (!value) return py::object();
    if (PyList_Append(out.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }
  return out;
}

// "[e1,e2,...]" as a str, or a null object when an element is not bytes, cannot stand alone in the
// array or is not UTF-8. `n` is the list's length now: nothing here runs Python code (a str is no
// container, so making one never starts the collector), so both walks see the same list.
inline py::object joined_text(PyObject* items, Py_ssize_t n) {
  std::size_t size = 2 + static_cast<std::size_t>(n - 1);
  bool ascii = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items, i);
    if (!PyBytes_CheckExact(item)) return py::object();
    const std::string_view text = view_of(item);
    if (!stands_alone(text, ascii)) return py::object();
    size += text.size();
  }
  auto fill = [&](char* out) {
    *out++ = '[';
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i > 0) *out++ = ',';
      const std::string_view item = view_of(PyList_GET_ITEM(items, i));
      std::memcpy(out, item.data(), item.size());
      out += item.size();
    }
    *out = ']';
  };
  if (ascii) {  // written straight into the str
    py::object text = steal_or_throw(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
    fill(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text.ptr())));
    return text;
  }
  std::string raw(size, '\0');
  fill(raw.data());
  PyObject* text = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), nullptr);
  if (text == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
    PyErr_Clear();  // the element's own decoding raises it below
    return py::object();
  }
  return py::reinterpret_steal<py::object>(text);
}

// The elements of an LRANGE reply decoded: with the imported simplejson.loads, each read directly
// where all are plain, else all of them in one parse of the joined reply; where that cannot stand
// for one parse per element, or fails, one parse per element (which then raises that element's own
// error), walked as a for loop walks the reply: an element's decode() or a replaced loads may
// change a reply list that the client keeps.
inline py::list decode_all(py::handle loads, py::handle reply) {
  if (PyList_CheckExact(reply.ptr()) && loads.is(imported_loads())) {
    if (PyList_GET_SIZE(reply.ptr()) > 0) {
      if (py::object all = read_all_fast(reply.ptr())) return py::reinterpret_steal<py::list>(all.release());
    }
    const Py_ssize_t n = PyList_GET_SIZE(reply.ptr());
    if (n > 1) {
      if (py::object text = joined_text(reply.ptr(), n)) {
        PyObject* all = PyObject_CallOneArg(loads.ptr(), text.ptr());
        if (all != nullptr && PyList_CheckExact(all) && PyList_GET_SIZE(all) == n)
          return py::reinterpret_steal<py::list>(all);
        Py_XDECREF(all);
        if (all == nullptr) {
          if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
          PyErr_Clear();
        }
      }
    }
  }
  py::list out;
  for_each_item(reply, [&](py::handle item) { out.append(decode(loads, item)); });
  return out;
}

// ---- KvCache -------------------------------------------------------------------------------------

inline py::object client_of(py::handle self) {
  return self.attr("_redis");
}

// LRANGE key -count -1, each element decoded, oldest first.
inline py::object last_elements(py::handle self, py::handle globals, py::handle key, py::handle count) {
  py::object start = -count;
  py::object reply = vcall_method(client_of(self), "lrange", key, start, -1);
  if (reply.is_none()) return py::list();
  return decode_all(global(globals, "json").attr("loads"), reply);
}

py::object cache_init(ArgsOf<kInit> a) {
  a["self"].attr("_redis") = vcall_method(a.g("Redis"), "from_url", a["redis_url"]);
  return py::none();
}

py::object get_current_bar(ArgsOf<kByCode> a) {
  py::object reply = vcall_method(client_of(a["self"]), "lindex", a["market_code"], -1);
  if (reply.is_none()) return py::none();
  return decode_one(a.g("json").attr("loads"), reply);
}

py::object get_settle_price(ArgsOf<kByCode> a) {
  py::object reply = vcall_method(client_of(a["self"]), "hget", "settlement", a["market_code"]);
  if (reply.is_none()) return a.g("np").attr("nan");
  return steal_or_throw(PyNumber_Float(reply.ptr()));
}

py::object history(ArgsOf<kHistory> a) {
  return last_elements(a["self"], a.globals(), a["market_code"], a["bar_count"]);
}

py::object get_snapshot(ArgsOf<kByCode> a) {
  // Raw calls on this measured path: the same steps as `+` and item assignment, fewer instructions.
  py::object key =
      steal_or_throw(PyNumber_Add(a.g("KvCache").attr("snapshot_prefix").ptr(), a["market_code"].ptr()));
  py::object reply = vcall_method(client_of(a["self"]), "get", key);
  if (reply.is_none()) return py::none();
  py::object snapshot = decode_one(a.g("json").attr("loads"), reply);
  static const char* const kLadders[][2] = {
      {"asks", "ask"}, {"bids", "bid"}, {"ask_vols", "ask_vol"}, {"bid_vols", "bid_vol"}};
  for (const auto& ladder : kLadders) {
    py::handle plural = kept_name(ladder[0]);
    if (contains(snapshot, plural)) continue;
    py::object value = vcall_method(snapshot, "get", kept_name(ladder[1]), py::list());
    if (PyObject_SetItem(snapshot.ptr(), plural.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }
  return snapshot;
}

py::object history_ticks(ArgsOf<kHistoryTicks> a) {
  py::object key = steal_or_throw(PyNumber_Add(a["self"].attr("tick_prefix").ptr(), a["market_code"].ptr()));
  return last_elements(a["self"], a.globals(), key, a["count"]);
}

inline bool redis_before(int major, int minor, py::handle package) {
  std::string version = py::str(package.attr("__version__")).cast<std::string>();
  char* end = nullptr;
  const long got_major = std::strtol(version.c_str(), &end, 10);
  const long got_minor = (end && *end == '.') ? std::strtol(end + 1, nullptr, 10) : 0;
  return got_major < major || (got_major == major && got_minor < minor);
}

}  // namespace nimbra::kvcache

NIMBRA_MODULE(kvcache, m) {
  using namespace nimbra;
  namespace kv = nimbra::kvcache;
  import_as(m, "numpy", "np");
  import_as(m, "simplejson", "json");
  py::module_ redis = import_as(m, "redis");
  py::object base = import_names("redis.client", {"Redis"})[0];
  kv::pool_wants_command_name() = kv::redis_before(5, 3, redis);
  kv::imported_loads();

  make_class(m, "Redis", py::make_tuple(base),
             {method<kv::kExecuteCommand>("execute_command", kv::redis_execute_command)});

  py::dict attributes;
  attributes["snapshot_prefix"] = py::str("snapshot:");
  attributes["tick_prefix"] = py::str("tick_");
  make_class(
      m, "KvCache", py::tuple(),
      {method<kv::kInit>("__init__", kv::cache_init),
       method<kv::kByCode>("get_current_bar", kv::get_current_bar),
       method<kv::kByCode>("get_settle_price", kv::get_settle_price),
       method<kv::kHistory>("history", kv::history), method<kv::kByCode>("get_snapshot", kv::get_snapshot),
       method<kv::kHistoryTicks>("history_ticks", kv::history_ticks)},
      attributes);
}
