// Asynchronous web client: each WebClient owns a daemon worker thread with a private event loop, on
// which one coroutine sends the queued JSON posts in order through one aiohttp session; beside it,
// synchronous get/post through requests, one-off asynchronous posts, key conversion and NaN cleaning
// for JSON bodies, and an orderly shutdown that also runs at interpreter exit.
//
// Code that runs on the worker thread or on an event loop (the three coroutines, the thread body and
// the clean-up) uses coro::Ref and the calls of nimbra/py_coroutine.hpp: see there for why.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nimbra/module.hpp"
#include "nimbra/py_call.hpp"
#include "nimbra/py_class.hpp"
#include "nimbra/py_coroutine.hpp"
#include "nimbra/py_ops.hpp"

namespace nimbra::webclient {

using coro::attr;
using coro::call;
using coro::call_method;
using coro::Coroutine;
using coro::Outcome;
using coro::Ref;
using coro::truth;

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

Ref text(const char* s) {
  return Ref::steal(PyUnicode_FromString(s));
}

// An attribute, or None when the object lacks it (what hasattr tests); null with an error set.
Ref attr_or_none(PyObject* o, const char* name) {
  Ref v = attr(o, name);
  if (v || !PyErr_ExceptionMatches(PyExc_AttributeError)) return v;
  PyErr_Clear();
  return Ref::borrow(Py_None);
}

// ---- what reaches the log ------------------------------------------------------------------------

// Cut, from a text bound for the log, the user information of every URL (from "//" to the last "@"
// before the next space or quote) and its query (from "?" to the next space or quote).
Ref scrub_urls(PyObject* s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
  auto ends_token = [](Py_UCS4 c) {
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
      for (; k < n && !ends_token(at(k)); ++k)
        if (at(k) == '@') last_at = k;
      if (last_at >= 0) changed = true;
      i = last_at >= 0 ? last_at + 1 : i + 2;
      continue;
    }
    if (c == '?' && i + 1 < n && !ends_token(at(i + 1))) {
      Py_ssize_t k = i + 1;
      while (k < n && !ends_token(at(k))) ++k;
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

// Remove every occurrence of `part`, as written and as requests and aiohttp percent-encode it.
Ref remove_text(Ref s, PyObject* part, PyObject* quote) {
  if (!s || PyUnicode_GET_LENGTH(part) == 0) return s;
  Ref empty = text("");
  Ref safe = text("!#$%&'()*+,/:;=?@[]~");
  Ref encoded = call(quote, {part}, {{"safe", safe.get()}});
  Ref all_encoded = call(quote, {part}, {{"safe", empty.get()}});
  if (!encoded || !all_encoded) return Ref();
  for (PyObject* form : {part, encoded.get(), all_encoded.get()}) {
    s = Ref::steal(PyUnicode_Replace(s.get(), form, empty.get(), -1));
    if (!s) return s;
  }
  return s;
}

// ---- secrets of the client's own URL, by value ------------------------------------------------------
//
// An HTTP library may quote any cut of the URL in its error texts: the authority up to where its
// parser ends it (a password cut at "#", "/", "?" or "\"), the user name or password alone, the query
// without its "?" or without its fragment, each raw, percent-encoded or decoded, and a host in lower
// case. Such texts hold no "//...@" for the text scrub to find, so the pieces of the client's own URL
// are cut out by value, whatever words surround them.

using Chars = std::vector<Py_UCS4>;

Chars chars_of(PyObject* s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Chars out(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = PyUnicode_READ(kind, data, i);
  return out;
}

Ref text_of(const Chars& c) {
  return Ref::steal(
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, c.data(), static_cast<Py_ssize_t>(c.size())));
}

struct Secret {
  Chars text;
  bool fold;  // matched without regard to ASCII case: a parser lowers what it takes for a host
};

Py_UCS4 ascii_lower(Py_UCS4 c) {
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

int hex_value(Py_UCS4 c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

// The UTF-8 bytes of `c` (a lone surrogate as the three bytes its pattern gives).
int utf8_of(Py_UCS4 c, unsigned char (&b)[4]) {
  if (c < 0x80) {
    b[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    b[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    b[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    b[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    b[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    b[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
  }
  b[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
  b[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
  b[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  b[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 4;
}

// The length of the percent-encoded form of `c` at t[i] (hex digits in either case), or 0.
std::size_t encoded_at(const Chars& t, std::size_t i, Py_UCS4 c, bool fold) {
  unsigned char b[4];
  const int n = utf8_of(c, b);
  for (int k = 0; k < n; ++k, i += 3) {
    if (i + 2 >= t.size() || t[i] != '%') return 0;
    const int hi = hex_value(t[i + 1]), lo = hex_value(t[i + 2]);
    if (hi < 0 || lo < 0) return 0;
    const Py_UCS4 got = static_cast<Py_UCS4>(hi * 16 + lo);
    if (got != b[k] && !(fold && n == 1 && ascii_lower(got) == ascii_lower(b[k]))) return 0;
  }
  return static_cast<std::size_t>(3 * n);
}

// The end of the longest match of `s` in `t` from `i`, each of its characters written as itself,
// percent-encoded, or (a space) as "+"; `i` when there is none.
std::size_t match_end(const Chars& t, std::size_t i, const Secret& s) {
  const Py_UCS4 first = s.text.front();
  if (t[i] != first && t[i] != '%' && t[i] != '+' && !(s.fold && ascii_lower(t[i]) == ascii_lower(first)))
    return i;
  // The positions reachable after each character: "%" reads both as itself and as the start of an
  // encoded character, so more than one may be open at a time.
  std::vector<std::size_t> at{i}, next;
  for (Py_UCS4 c : s.text) {
    next.clear();
    for (std::size_t p : at) {
      if (p < t.size() &&
          (t[p] == c || (s.fold && ascii_lower(t[p]) == ascii_lower(c)) || (c == ' ' && t[p] == '+')))
        next.push_back(p + 1);
      if (const std::size_t e = encoded_at(t, p, c, s.fold)) next.push_back(p + e);
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    if (next.empty()) return i;
    at.swap(next);
  }
  return at.back();
}

// Cut every match of every secret out of `t`, again until none is left (a cut may join two halves).
bool cut_secrets(Chars& t, const std::vector<Secret>& secrets) {
  bool any = false;
  for (bool changed = true; changed;) {
    changed = false;
    for (const Secret& s : secrets) {
      for (std::size_t i = 0; i < t.size();) {
        const std::size_t e = match_end(t, i, s);
        if (e > i) {
          t.erase(t.begin() + static_cast<std::ptrdiff_t>(i), t.begin() + static_cast<std::ptrdiff_t>(e));
          changed = any = true;
        } else {
          ++i;
        }
      }
    }
  }
  return any;
}

// urllib.parse.unquote(c) (unquote_plus when `plus`): the bytes read as UTF-8, with replacement
// characters. Empty when it cannot be made.
Chars unquoted(const Chars& c, bool plus) {
  std::string bytes;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i] == '%' && i + 2 < c.size() && hex_value(c[i + 1]) >= 0 && hex_value(c[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(c[i + 1]) * 16 + hex_value(c[i + 2]));
      i += 2;
      continue;
    }
    unsigned char b[4];
    const int n = utf8_of(plus && c[i] == '+' ? ' ' : c[i], b);
    bytes.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
  }
  Ref s = Ref::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
  if (!s) {
    PyErr_Clear();
    return Chars();
  }
  return chars_of(s.get());
}

// Every run of whole tokens of x[from, to), the tokens being what lies between the characters `cuts`,
// as written and decoded (with "+" as a space too when `plus`).
void add_pieces(const Chars& x, std::size_t from, std::size_t to, const char* cuts, bool fold, bool plus,
                std::vector<Secret>& out) {
  std::vector<std::pair<std::size_t, std::size_t>> tokens;
  std::size_t start = from;
  for (std::size_t i = from; i <= to; ++i)
    if (i == to || (x[i] < 128 && std::strchr(cuts, static_cast<int>(x[i])) != nullptr)) {
      tokens.emplace_back(start, i);
      start = i + 1;
    }
  for (std::size_t a = 0; a < tokens.size(); ++a)
    for (std::size_t b = a; b < tokens.size(); ++b) {
      const std::size_t s = tokens[a].first, e = tokens[b].second;
      if (e <= s) continue;
      Chars piece(x.begin() + static_cast<std::ptrdiff_t>(s), x.begin() + static_cast<std::ptrdiff_t>(e));
      Chars decoded = unquoted(piece, false);
      if (!decoded.empty() && decoded != piece) out.push_back(Secret{std::move(decoded), fold});
      if (plus) {
        Chars spaced = unquoted(piece, true);
        if (!spaced.empty() && spaced != piece) out.push_back(Secret{std::move(spaced), fold});
      }
      out.push_back(Secret{std::move(piece), fold});
    }
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::size_t find_first(const Chars& x, std::size_t from, std::size_t to, const char* any) {
  for (std::size_t i = from; i < to; ++i)
    if (x[i] < 128 && std::strchr(any, static_cast<int>(x[i])) != nullptr) return i;
  return kNone;
}

std::size_t find_last(const Chars& x, std::size_t from, std::size_t to, Py_UCS4 c) {
  for (std::size_t i = to; i > from; --i)
    if (x[i - 1] == c) return i - 1;
  return kNone;
}

// Where the user information of `x` lies, read generously: from "//" to the last "@" of the
// authority, or, when the authority as the parsers end it (at "/", "?", "#" or "\") holds no "@",
// to the last "@" of the whole text: a password with such a character in it. `cut` tells whether the
// parsers end the authority before that "@".
struct UserInfo {
  std::size_t authority = kNone;  // just after "//"
  std::size_t from = kNone, to = kNone;
  std::size_t parsers_end = kNone;  // where the parsers end the authority
  bool cut = false;
};

UserInfo user_info_of(const Chars& x) {
  UserInfo u;
  std::size_t a = kNone;
  for (std::size_t i = 0; i + 1 < x.size(); ++i)
    if (x[i] == '/' && x[i + 1] == '/') {
      a = i + 2;
      break;
    }
  if (a == kNone) return u;
  u.authority = a;
  const std::size_t d = find_first(x, a, x.size(), "/?#\\");
  u.parsers_end = d == kNone ? x.size() : d;
  std::size_t at = find_last(x, a, u.parsers_end, '@');
  if (at == kNone) {
    at = find_last(x, a, x.size(), '@');
    u.cut = at != kNone;
  }
  if (at != kNone) {
    u.from = a;
    u.to = at;
  }
  return u;
}

// The secrets of the client's own URL: the pieces of the user information of its base URL (or, when
// that is unknown, of the URL), cut wherever a parser may cut it, and those of the query of the URL
// (from the first "?" after the user information), cut where a parser ends it at "#".
std::vector<Secret> secrets_of(PyObject* base_text, PyObject* url) {
  std::vector<Secret> out;
  const bool has_base = base_text != nullptr && PyUnicode_Check(base_text);
  const bool has_url = url != nullptr && PyUnicode_Check(url);
  if (!has_base && !has_url) return out;
  const Chars base = chars_of(has_base ? base_text : url);
  const UserInfo u = user_info_of(base);
  if (u.from != kNone) add_pieces(base, u.from, u.to, ":@/?#\\[]", true, false, out);
  // The URL begins with the base URL's text, so positions found in the one hold in the other.
  const Chars whole = has_url ? chars_of(url) : base;
  const std::size_t host = u.to != kNone ? u.to + 1 : (u.authority != kNone ? u.authority : 0);
  const std::size_t q = host <= whole.size() ? find_first(whole, host, whole.size(), "?") : kNone;
  if (q != kNone) add_pieces(whole, q + 1, whole.size(), "#", false, true, out);
  // The longest first, so that a piece is cut whole before any shorter piece within it.
  std::stable_sort(out.begin(), out.end(),
                   [](const Secret& a, const Secret& b) { return a.text.size() > b.text.size(); });
  return out;
}

// `s` without the secrets of the client's URL (`base_text` is the text of its base URL, `url` the
// URL of the request): the user information (between "//" and the last "@") and the query of `url`
// in the forms requests and aiohttp write them, every piece of the client's own secrets by value, and
// the user information and query of every URL the text holds.
Ref redact(PyObject* s, PyObject* url, PyObject* base_text = nullptr) {
  Ref out = Ref::borrow(s);
  if (url != nullptr && PyUnicode_Check(url)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(url);
    Ref slashes = text("//");
    if (!slashes) return Ref();
    const Py_ssize_t a = PyUnicode_Find(url, slashes.get(), 0, n, 1);
    if (a == -2) return Ref();
    const Py_ssize_t from = a >= 0 ? a + 2 : 0;
    const Py_ssize_t last_at = a >= 0 ? PyUnicode_FindChar(url, '@', from, n, -1) : -1;
    if (last_at == -2) return Ref();
    const Py_ssize_t rest = last_at >= 0 ? last_at + 1 : from;
    const Py_ssize_t q = PyUnicode_FindChar(url, '?', rest, n, 1);
    if (q == -2) return Ref();
    Ref parse = Ref::steal(PyImport_ImportModule("urllib.parse"));
    Ref quote = attr(parse.get(), "quote");
    if (!quote) return Ref();
    if (last_at >= 0) {
      Ref user = Ref::steal(PyUnicode_Substring(url, from, last_at + 1));
      if (!user) return user;
      out = remove_text(std::move(out), user.get(), quote.get());
    }
    if (q >= 0) {
      Ref query = Ref::steal(PyUnicode_Substring(url, q, n));
      if (!query) return query;
      out = remove_text(std::move(out), query.get(), quote.get());
    }
    if (!out) return out;
  }
  // The pieces go before the text scrub, which ends a URL at a space and so might split a piece,
  // and after it again, in case its cuts joined two halves of one.
  const std::vector<Secret> secrets = secrets_of(base_text, url);
  if (!secrets.empty()) {
    Chars t = chars_of(out.get());
    if (cut_secrets(t, secrets)) out = text_of(t);
    if (!out) return out;
  }
  out = scrub_urls(out.get());
  if (!out || secrets.empty()) return out;
  Chars t = chars_of(out.get());
  if (!cut_secrets(t, secrets)) return out;
  return text_of(t);
}

// prefix + str(exc), made safe for the log. Only the exception's text is redacted: a user name may
// well be a word of our own prefix.
Ref failure_text(const char* prefix, PyObject* exc, PyObject* url, PyObject* base_text) {
  Ref shown = Ref::steal(PyObject_Str(exc));
  if (!shown) return shown;
  Ref safe = redact(shown.get(), url, base_text);
  if (!safe) return safe;
  return Ref::steal(PyUnicode_FromFormat("%s%U", prefix, safe.get()));
}

// logger.<method>(args...) with `logger` a module global; false with an error set when it fails.
bool log(PyObject* globals, const char* logger, const char* method, std::initializer_list<PyObject*> args) {
  Ref lg = coro::global(globals, logger);
  return static_cast<bool>(call_method(lg.get(), method, args));
}

bool log_failure(PyObject* globals, const char* logger, const char* method, const char* prefix, PyObject* exc,
                 PyObject* url = nullptr, PyObject* base_text = nullptr) {
  Ref t = failure_text(prefix, exc, url, base_text);
  return t && log(globals, logger, method, {t.get()});
}

// The pending exception, raised again as one of its type whose text holds none of the URL's secrets
// when its own text quotes them (as urlsplit's does for a bracketed "host" made of user information).
void redact_pending_error(PyObject* base_text, PyObject* url) {
  Ref exc = coro::fetch_error();
  if (!coro::is_exception(exc.get())) {
    coro::restore_error(exc.get());
    return;
  }
  Ref shown = Ref::steal(PyObject_Str(exc.get()));
  Ref safe = shown ? redact(shown.get(), url, base_text) : Ref();
  if (!safe) {
    // Its text cannot be shown safely, nor told apart: a plain error in its place.
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "invalid URL");
    return;
  }
  const int same = PyUnicode_Compare(safe.get(), shown.get());
  if (same == 0 || (same == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    coro::restore_error(exc.get());
    return;
  }
  Ref replaced = call(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), {safe.get()});
  if (!replaced || !PyExceptionInstance_Check(replaced.get())) {
    PyErr_Clear();
    replaced = call(PyExc_ValueError, {safe.get()});
    if (!replaced) return;
  }
  coro::restore_error(replaced.get());
}

// ---- URLs ----------------------------------------------------------------------------------------

enum class Url { Ok, Failed, Refused };

// The part of `url` that names the host (with user information and port), as urlsplit sees it.
Ref netloc_of(PyObject* url) {
  Ref parse = Ref::steal(PyImport_ImportModule("urllib.parse"));
  Ref parts = call_method(parse.get(), "urlsplit", {url});
  return attr(parts.get(), "netloc");
}

// str(base) + sep + str(endpoint), with the text of the base URL in `base_text` (for the redaction
// of a failure). An endpoint that would send the request to another host than the base URL names (an
// endpoint starting with "@", ":", "." or "//" after a bare host, ...) is refused with ValueError.
Url make_url(PyObject* base, const char* sep, PyObject* endpoint, Ref& url, Ref& base_text) {
  Ref b = Ref::steal(PyObject_Str(base));
  if (!b) return Url::Failed;
  base_text = b;
  Ref e = Ref::steal(PyObject_Str(endpoint));
  if (!e) return Url::Failed;
  Ref joined = Ref::steal(PyUnicode_FromFormat("%U%s%U", b.get(), sep, e.get()));
  if (!joined) return Url::Failed;
  Ref host = netloc_of(b.get());
  Ref new_host = host ? netloc_of(joined.get()) : Ref();
  if (!new_host) {
    redact_pending_error(b.get(), joined.get());
    return Url::Refused;
  }
  const int same = PyObject_RichCompareBool(host.get(), new_host.get(), Py_EQ);
  if (same < 0) return Url::Refused;
  if (same == 0) {
    PyErr_SetString(PyExc_ValueError, "endpoint would send the request to another host than base_url");
    return Url::Refused;
  }
  url = std::move(joined);
  return Url::Ok;
}

// Is x[from, to) a host with an optional port, as the HTTP libraries read one ("[...]" for an IPv6 host)?
bool is_host_and_port(const Chars& x, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  std::size_t port = kNone;
  if (x[from] == '[') {
    const std::size_t close = find_first(x, from, to, "]");
    if (close == kNone) return false;
    if (close + 1 < to) {
      if (x[close + 1] != ':') return false;
      port = close + 2;
    }
  } else {
    const std::size_t colon = find_last(x, from, to, ':');
    if (colon == from) return false;
    if (colon != kNone) port = colon + 1;
  }
  if (port == kNone) return true;
  long value = 0;
  for (std::size_t i = port; i < to; ++i) {
    if (x[i] < '0' || x[i] > '9') return false;
    value = value * 10 + static_cast<long>(x[i] - '0');
    if (value > 65535) return false;
  }
  return true;
}

// Does the base URL hold user information that the HTTP libraries cut short? Either a "[" or "]" in
// it (urlsplit reads a bracketed host there), or a "/", "?", "#" or "\" in it where the libraries end
// the authority: they then find no valid host and port before that character (so every request
// fails), or it is a "\", after which some of them end the authority and others do not. A URL whose
// path, query or fragment merely holds an "@" after a valid host is not concerned.
bool user_info_is_cut(PyObject* base) {
  const Chars x = chars_of(base);
  const UserInfo u = user_info_of(x);
  if (u.from == kNone) return false;
  if (!u.cut) return find_first(x, u.from, u.to, "[]") != kNone;
  return x[u.parsers_end] == '\\' || !is_host_and_port(x, u.authority, u.parsers_end);
}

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

// ---- key conversion and NaN cleaning (pure) --------------------------------------------------------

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
  // A copy of the parts, as `first, *rest = name.split("_")` takes them: a part's own `title` may
  // change the list that `split` gave, not the parts still to come.
  py::object split = name.attr("split")("_");
  py::list parts = steal_or_throw(PySequence_List(split.ptr()));
  py::object head = parts[0];
  py::list tail;
  for (std::size_t k = 1; k < parts.size(); ++k) tail.append(parts[k].attr("title")());
  return head + py::str("").attr("join")(tail);
}

// re.sub("(?<!^)(?=[A-Z])", "_", name).lower()
py::object camel_to_snake(py::handle name, py::handle globals) {
  PyObject* s = name.ptr();
  if (!PyUnicode_CheckExact(s)) {
    py::object re = global(globals, "re");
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

// ---- the two walks ------------------------------------------------------------------------------------
//
// The recursion goes through WebClient.<method>, looked up at every call; when that is still this very
// function the walk continues here without a Python call.
//
// The collector: every dict and list a walk builds stays untracked until the whole result is built,
// then each is tracked as the interpreter would have it (every list; a dict when it holds something
// that may be tracked). Built tracked, the new containers are passed over again and again by the
// collections that their own allocation sets off, which costs more than the walk itself. Nothing else
// can reach them before they are returned, so no cycle can form through them meanwhile.

struct Walk {
  // `names` holds the module's own key objects for "WebClient" and the method's name, so that the
  // lookups of every recursive call match them by identity.
  Walk(PyObject* g, PyObject* fn, PyObject* d, const std::pair<py::object, py::object>& names)
      : globals(g), self_fn(fn), descr(d), class_name(names.first.ptr()), method_name(names.second.ptr()) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() {
    for (Shape& shape : shapes)
      for (PyObject* key : shape.keys) Py_DECREF(key);
    for (Built& b : built) Py_DECREF(b.obj);
    for (Entry& e : keys)
      if (e.key != nullptr) {
        Py_DECREF(e.key);
        Py_DECREF(e.value);
      }
  }

  PyObject* globals;
  PyObject* self_fn;  // the function being run
  PyObject* descr;    // the staticmethod that holds it in the class
  PyObject* class_name;
  PyObject* method_name;
  PyObject* conv = nullptr;  // convert_dict_keys: the key function
  // The last lookup of WebClient.<method> found this function, and no Python code can have run since
  // (none of ours, no allocation of a container that may start the collector): the next recursive
  // call is this function too, without looking again.
  bool still_ours = false;
  bool conv_is_snake = false;  // ... when it is WebClient.snake_to_camel itself

  // The containers built so far (held, so that a merged-away value cannot free its address), and
  // whether each is to be tracked at the end.
  struct Built {
    PyObject* obj;
    bool track;
  };
  std::vector<Built> built;

  // snake_to_camel is pure: within one walk each key object is converted once. An open-addressed
  // table on the key's address; the key is held, so its address cannot be reused by another key.
  struct Entry {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
  };
  std::vector<Entry> keys = std::vector<Entry>(64);
  std::size_t n_keys = 0;

  PyObject* find_key(PyObject* key) const {
    const std::size_t mask = keys.size() - 1;
    for (std::size_t i = (reinterpret_cast<std::uintptr_t>(key) >> 4) & mask;; i = (i + 1) & mask) {
      if (keys[i].key == key) return keys[i].value;
      if (keys[i].key == nullptr) return nullptr;
    }
  }
  void add_key(PyObject* key, PyObject* value) {
    if ((n_keys + 1) * 2 > keys.size()) {
      std::vector<Entry> old(keys.size() * 2);
      old.swap(keys);
      n_keys = 0;
      for (Entry& e : old)
        if (e.key != nullptr) place(e.key, e.value);
    }
    place(Py_NewRef(key), Py_NewRef(value));
  }
  void place(PyObject* key, PyObject* value) {
    const std::size_t mask = keys.size() - 1;
    std::size_t i = (reinterpret_cast<std::uintptr_t>(key) >> 4) & mask;
    while (keys[i].key != nullptr) i = (i + 1) & mask;
    keys[i] = Entry{key, value};
    ++n_keys;
  }

  // The shapes of exact dicts met so far: their key objects in order (held), and once the first
  // dict of the shape is converted, a dict of its converted keys in order (all values None).
  struct Shape {
    std::vector<PyObject*> keys;
    py::object keys_only;
    void remember(PyObject* converted) {
      py::object d = steal_or_throw(PyDict_New());
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(converted, &pos, &k, &v))
        if (PyDict_SetItem(d.ptr(), k, Py_None) < 0) throw py::error_already_set();
      keys_only = std::move(d);
    }
  };
  static constexpr std::size_t kShapes = 8;
  std::vector<Shape> shapes = [] {
    std::vector<Shape> v;
    v.reserve(kShapes);  // never grows past this: pointers to its shapes stay valid
    return v;
  }();

  // The shape of exact dict `d` (found, or new while there is room), null when it has none.
  Shape* shape_of(PyObject* d) {
    const std::size_t n = static_cast<std::size_t>(PyDict_GET_SIZE(d));
    for (Shape& shape : shapes) {
      if (shape.keys.size() != n) continue;
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      std::size_t i = 0;
      while (PyDict_Next(d, &pos, &k, &v) && shape.keys[i] == k) ++i;
      if (i == n) return &shape;
    }
    if (shapes.size() == kShapes || n == 0) return nullptr;
    Shape shape;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k)) {
        for (PyObject* key : shape.keys) Py_DECREF(key);
        return nullptr;
      }
      shape.keys.push_back(Py_NewRef(k));
    }
    shapes.push_back(std::move(shape));
    return &shapes.back();
  }

  // Keep a new container untracked while the walk runs; `track` says whether it is to be tracked.
  void hold(PyObject* obj, bool track) {
    still_ours = false;  // its allocation may have run the collector, and so any code
    built.push_back(Built{Py_NewRef(obj), track});
    if (PyObject_GC_IsTracked(obj)) PyObject_GC_UnTrack(obj);
  }

  // The walk is over and its result complete: track what the interpreter would track.
  void track_all() {
    for (Built& b : built)
      if (b.track && Py_REFCNT(b.obj) > 1 && !PyObject_GC_IsTracked(b.obj)) PyObject_GC_Track(b.obj);
  }
};

// May `o` be tracked by the collector? (A dict holding such a key or value is tracked.)
inline bool may_be_tracked(PyObject* o) {
  return PyObject_IS_GC(o) && (!PyTuple_CheckExact(o) || PyObject_GC_IsTracked(o));
}

// d[key] = value in a dict the walk built; it stays untracked until the end.
// A key that is not an exact str may run its own __hash__ and __eq__, and make later insertions
// compare with it: from then on the dict's insertions count as Python code.
void store(Walk& w, PyObject* d, PyObject* key, PyObject* value, bool& track, bool& foreign_keys) {
  if (!PyUnicode_CheckExact(key)) foreign_keys = true;
  if (foreign_keys) w.still_ours = false;
  if (PyDict_SetItem(d, key, value) < 0) throw py::error_already_set();
  if (!track && (may_be_tracked(key) || may_be_tracked(value))) track = true;
  if (PyObject_GC_IsTracked(d)) PyObject_GC_UnTrack(d);
}

// WebClient.<method>, or null when it is the function being run.
py::object recursion_target(Walk& w) {
  if (w.still_ours) return py::object();
  // Held: the lookups below may run a key's own __eq__, which may take the class out of the module.
  py::object held = py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(w.globals, w.class_name));
  PyObject* cls = held.ptr();
  if (cls == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    raise(PyExc_NameError, py::str("name 'WebClient' is not defined"));
  }
  // A class whose metaclass is type and whose own namespace still holds our staticmethod: the
  // attribute lookup would give this function.
  if (Py_IS_TYPE(cls, &PyType_Type)) {
    PyObject* own = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
    PyObject* found = own != nullptr ? PyDict_GetItemWithError(own, w.method_name) : nullptr;
    if (found == w.descr) {
      w.still_ours = true;
      return py::object();
    }
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  }
  py::object fn = steal_or_throw(PyObject_GetAttr(cls, w.method_name));
  if (fn.ptr() == w.self_fn) return py::object();  // looked up through Python code: not cached
  return fn;
}

py::object convert_keys(PyObject* data, Walk& w);

py::object convert_value(PyObject* value, Walk& w) {
  py::object fn = recursion_target(w);
  if (fn) return steal_or_throw(PyObject_CallFunctionObjArgs(fn.ptr(), value, w.conv, nullptr));
  if (!PyDict_Check(value) && !PyList_Check(value)) return py::reinterpret_borrow<py::object>(value);
  return convert_keys(value, w);
}

py::object convert_key(PyObject* key, Walk& w) {
  if (w.conv_is_snake) {
    if (!PyUnicode_CheckExact(key)) {
      w.still_ours = false;  // a text subclass's own methods run
      return snake_to_camel(key);
    }
    if (PyObject* found = w.find_key(key)) return py::reinterpret_borrow<py::object>(found);
    w.still_ours = false;  // a text that is not ASCII is converted through its own methods
    py::object camel = snake_to_camel(key);
    w.add_key(key, camel.ptr());
    return camel;
  }
  w.still_ours = false;
  return steal_or_throw(PyObject_CallOneArg(w.conv, key));
}

// The pairs of an exact dict, taken as a Python loop over `d.items()` takes them: each as new
// references, and with the interpreter's errors when the loop's body (a key function, a key's
// __hash__ as the pair is stored, ...) changed the dict.
class DictItems {
 public:
  explicit DictItems(PyObject* d) : dict_(d), used_(PyDict_GET_SIZE(d)), left_(used_) {}
  // The next pair, or false at the end.
  bool next(py::object& key, py::object& value) {
    if (PyDict_GET_SIZE(dict_) != used_)
      raise(PyExc_RuntimeError, py::str("dictionary changed size during iteration"));
    PyObject *k, *v;
    if (!PyDict_Next(dict_, &pos_, &k, &v)) return false;
    if (left_ == 0) raise(PyExc_RuntimeError, py::str("dictionary keys changed during iteration"));
    --left_;
    key = py::reinterpret_borrow<py::object>(k);
    value = py::reinterpret_borrow<py::object>(v);
    return true;
  }

 private:
  PyObject* dict_;  // held by the caller
  const Py_ssize_t used_;
  Py_ssize_t left_;
  Py_ssize_t pos_ = 0;
};

// A new list of `n` slots (filled by the caller), or an empty one to append to; held untracked.
py::object new_held_list(Walk& w, Py_ssize_t n) {
  py::object out = steal_or_throw(PyList_New(n));
  w.hold(out.ptr(), true);
  return out;
}

// [step(item) for item in source] over an exact list: the new list is made at the source's length
// and filled in place. A source whose length changes meanwhile (under a key function) is followed as
// its iterator follows it: items past the first length are appended, missing ones cut off.
template <class Step>
py::object map_list(PyObject* source, Walk& w, Step step) {
  const Py_ssize_t n = PyList_GET_SIZE(source);
  py::object out = new_held_list(w, n);
  Py_ssize_t i = 0;
  for (; i < PyList_GET_SIZE(source); ++i) {
    py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(source, i));
    py::object value = step(item.ptr(), w);
    if (i < n)
      PyList_SET_ITEM(out.ptr(), i, value.release().ptr());
    else if (PyList_Append(out.ptr(), value.ptr()) < 0)
      throw py::error_already_set();
  }
  if (i < n && PyList_SetSlice(out.ptr(), i, n, nullptr) < 0) throw py::error_already_set();
  return out;
}

py::object convert_keys(PyObject* data, Walk& w) {
  if (PyDict_Check(data)) {
    RecursionGuard guard(" while converting dictionary keys");
    // Records of one shape (the same key objects in the same order) convert to dicts of one shape:
    // each after the first starts as a copy of the first one's keys, made at its size at once, and
    // takes its values in place. The snake_to_camel keys are pure, so the two ways give the same dict.
    Walk::Shape* shape = w.conv_is_snake && PyDict_CheckExact(data) ? w.shape_of(data) : nullptr;
    py::object out = steal_or_throw(shape != nullptr && shape->keys_only ? PyDict_Copy(shape->keys_only.ptr())
                                                                         : PyDict_New());
    const std::size_t slot = w.built.size();
    w.hold(out.ptr(), false);
    bool track = false, foreign_keys = false;
    if (PyDict_CheckExact(data)) {
      DictItems items(data);
      py::object key, value;
      while (items.next(key, value)) {
        py::object new_key = convert_key(key.ptr(), w);
        py::object new_value = convert_value(value.ptr(), w);
        store(w, out.ptr(), new_key.ptr(), new_value.ptr(), track, foreign_keys);
      }
      if (shape != nullptr && !shape->keys_only) {
        shape->remember(out.ptr());
        w.still_ours = false;
      }
    } else {
      w.still_ours = false;
      py::object items = steal_or_throw(PyObject_CallMethod(data, "items", nullptr));
      for (py::handle pair : items) {
        w.still_ours = false;
        auto kv = unpack<2>(pair);
        py::object new_key = convert_key(kv[0].ptr(), w);
        py::object new_value = convert_value(kv[1].ptr(), w);
        store(w, out.ptr(), new_key.ptr(), new_value.ptr(), track, foreign_keys);
      }
    }
    w.built[slot].track = track;
    return out;
  }
  if (PyList_Check(data)) {
    RecursionGuard guard(" while converting dictionary keys");
    if (PyList_CheckExact(data)) return map_list(data, w, convert_value);
    py::object out = new_held_list(w, 0);
    for (py::handle item : py::reinterpret_borrow<py::object>(data)) {
      w.still_ours = false;
      py::object converted = convert_value(item.ptr(), w);
      if (PyList_Append(out.ptr(), converted.ptr()) < 0) throw py::error_already_set();
    }
    return out;
  }
  return py::reinterpret_borrow<py::object>(data);
}

py::object clean(PyObject* obj, Walk& w);

// Is `obj` a float that np.isnan calls NaN? Exact floats are tested here, subclasses by np.isnan.
bool is_nan(PyObject* obj, Walk& w) {
  if (PyFloat_CheckExact(obj)) return std::isnan(PyFloat_AS_DOUBLE(obj));
  w.still_ours = false;
  py::object np = global(py::handle(w.globals), "np");
  return truthy(np.attr("isnan")(py::handle(obj)));
}

py::object clean_value(PyObject* value, Walk& w) {
  py::object fn = recursion_target(w);
  if (fn) return steal_or_throw(PyObject_CallOneArg(fn.ptr(), value));
  if (PyFloat_Check(value)) {
    if (is_nan(value, w)) return py::none();
    return py::reinterpret_borrow<py::object>(value);
  }
  if (!PyDict_Check(value) && !PyList_Check(value)) return py::reinterpret_borrow<py::object>(value);
  return clean(value, w);
}

py::object clean(PyObject* obj, Walk& w) {
  if (PyFloat_Check(obj)) {
    if (is_nan(obj, w)) return py::none();
    return py::reinterpret_borrow<py::object>(obj);
  }
  if (PyDict_Check(obj)) {
    RecursionGuard guard(" while cleaning NaN values");
    py::object out = steal_or_throw(PyDict_New());
    const std::size_t slot = w.built.size();
    w.hold(out.ptr(), false);
    bool track = false, foreign_keys = false;
    if (PyDict_CheckExact(obj)) {
      DictItems items(obj);
      py::object key, value;
      while (items.next(key, value)) {
        py::object new_value = clean_value(value.ptr(), w);
        store(w, out.ptr(), key.ptr(), new_value.ptr(), track, foreign_keys);
      }
    } else {
      w.still_ours = false;
      py::object items = steal_or_throw(PyObject_CallMethod(obj, "items", nullptr));
      for (py::handle pair : items) {
        w.still_ours = false;
        auto kv = unpack<2>(pair);
        py::object new_value = clean_value(kv[1].ptr(), w);
        store(w, out.ptr(), kv[0].ptr(), new_value.ptr(), track, foreign_keys);
      }
    }
    w.built[slot].track = track;
    return out;
  }
  if (PyList_Check(obj)) {
    RecursionGuard guard(" while cleaning NaN values");
    if (PyList_CheckExact(obj)) return map_list(obj, w, clean_value);
    py::object out = new_held_list(w, 0);
    for (py::handle item : py::reinterpret_borrow<py::object>(obj)) {
      w.still_ours = false;
      py::object cleaned = clean_value(item.ptr(), w);
      if (PyList_Append(out.ptr(), cleaned.ptr()) < 0) throw py::error_already_set();
    }
    return out;
  }
  return py::reinterpret_borrow<py::object>(obj);
}

// Run one walk from its top: the result, with its containers tracked as the interpreter tracks them.
template <class F>
py::object run_walk(Walk& w, F&& step) {
  py::object result = step();
  w.track_all();
  return result;
}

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
// logged through `on_unknown` and the worker ends cleanly. (A worker that the interpreter ends at
// exit never gets here: it is parked where it asked for the GIL.)
template <class F, class G>
py::object on_worker_thread(F&& body, G&& on_unknown) {
  try {
    return body();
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

// The class of the at-exit hooks: a weak method that calls the method it refers to while the client
// lives.
py::object make_hook_type(py::module_& m) {
  py::object weak_method = py::module_::import("weakref").attr("WeakMethod");
  py::object call_method_of = weak_method.attr("__call__");
  const char* qualname = "WebClient._atexit_hook";
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(qualname);
  ns["__call__"] = make_function<kSelf>(
      m, "__call__",
      [call_method_of](ArgsOf<kSelf> a) {
        py::object bound = call_method_of(a["self"]);
        if (!bound.is_none()) bound();
        return py::none();
      },
      nullptr, "WebClient._atexit_hook.__call__");
  py::cpp_function fill([ns](py::dict target) {
    for (auto item : ns) target[item.first] = item.second;
  });
  return py::module_::import("types").attr("new_class")("_atexit_hook", py::make_tuple(weak_method),
                                                        py::dict(), fill);
}

}  // namespace nimbra::webclient

NIMBRA_MODULE(webclient, m) {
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

  py::object hook_type = wc::make_hook_type(m);

  // Filled in once the functions exist: the recursion and the key function are recognised by identity.
  auto convert_fn = std::make_shared<PyObject*>(nullptr);
  auto clean_fn = std::make_shared<PyObject*>(nullptr);
  // The staticmethods are held here, so that their addresses identify them for the module's life.
  auto convert_descr = std::make_shared<py::object>();
  auto clean_descr = std::make_shared<py::object>();
  auto snake_fn = std::make_shared<py::object>();
  auto convert_names = std::make_shared<std::pair<py::object, py::object>>();
  auto clean_names = std::make_shared<std::pair<py::object, py::object>>();

  using wc::kClean;
  using wc::kConvert;
  using wc::kGet;
  using wc::kInit;
  using wc::kName;
  using wc::kPost;
  using wc::kSelf;
  std::vector<Method> methods;
  methods.push_back(
      method<kInit>("__init__", [hook_type](ArgsOf<kInit> a) { return wc::init(a, hook_type); }));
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
      [convert_fn, convert_descr, snake_fn, convert_names](ArgsOf<kConvert> a) {
        wc::Walk w(a.globals().ptr(), *convert_fn, convert_descr->ptr(), *convert_names);
        w.conv = a["conversion_func"].ptr();
        w.conv_is_snake = *snake_fn && w.conv == snake_fn->ptr();
        return wc::run_walk(w, [&] { return wc::convert_keys(a["data"].ptr(), w); });
      },
      "递归转换字典的键\n:param data: 原始字典\n:param conversion_func: 转换函数，例如 "
      "snake_to_camel 或 camel_to_snake\n:return: 转换后的字典"));
  methods.push_back(static_method<kName>(
      "camel_to_snake", [](ArgsOf<kName> a) { return wc::camel_to_snake(a["name"], a.globals()); },
      "驼峰命名转蛇形命名"));
  methods.push_back(static_method<kName>(
      "snake_to_camel", [](ArgsOf<kName> a) { return wc::snake_to_camel(a["name"]); }, "蛇形命名转驼峰命名"));
  methods.push_back(
      static_method<kClean>("clean_nan", [clean_fn, clean_descr, clean_names](ArgsOf<kClean> a) {
        wc::Walk w(a.globals().ptr(), *clean_fn, clean_descr->ptr(), *clean_names);
        return wc::run_walk(w, [&] { return wc::clean(a["obj"].ptr(), w); });
      }));
  methods.push_back(method<kSelf>("_run_event_loop", wc::run_event_loop, "在工作线程中运行事件循环"));
  methods.push_back(method<kPost>("submit_request", wc::submit_request, "提交请求（线程安全）"));
  methods.push_back(method<kSelf>("no_run_quit", wc::no_run_quit));
  methods.push_back(method<kSelf>(
      "shutdown", [hook_type](ArgsOf<kSelf> a) { return wc::shutdown(a, hook_type); }, "优雅关闭"));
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
  *convert_descr = ns["convert_dict_keys"];
  *clean_descr = ns["clean_nan"];
  *convert_fn = convert_descr->attr("__func__").ptr();
  *clean_fn = clean_descr->attr("__func__").ptr();
  *snake_fn = ns["snake_to_camel"].attr("__func__");
  *convert_names = {wc::key_object(m.attr("__dict__"), "WebClient"), wc::key_object(ns, "convert_dict_keys")};
  *clean_names = {wc::key_object(m.attr("__dict__"), "WebClient"), wc::key_object(ns, "clean_nan")};
  // asyncio.iscoroutinefunction recognises coroutine functions that are not written in Python by
  // this mark.
  py::object marker = py::getattr(m.attr("asyncio").attr("coroutines"), "_is_coroutine", py::none());
  if (!marker.is_none())
    for (const char* name : {"async_post", "_async_shutdown"}) ns[name].attr("_is_coroutine") = marker;
}
