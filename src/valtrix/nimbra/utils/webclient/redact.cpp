// WebClient redaction: what reaches the log loses the user information, query and secrets of URLs.

#include "internal.hpp"

namespace nimbra::webclient {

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

// urllib.parse.unquote(c) (unquote_plus when `plus`), the decoded form the HTTP libraries write.
// Empty when it cannot be made.
Chars unquoted(const Chars& c, bool plus) {
  Ref parse = Ref::steal(PyImport_ImportModule("urllib.parse"));
  Ref piece = text_of(c);
  Ref out =
      parse && piece ? call_method(parse.get(), plus ? "unquote_plus" : "unquote", {piece.get()}) : Ref();
  if (!out || !PyUnicode_Check(out.get())) {
    PyErr_Clear();
    return Chars();
  }
  return chars_of(out.get());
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
Ref redact(PyObject* s, PyObject* url, PyObject* base_text) {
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
                 PyObject* url, PyObject* base_text) {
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

}  // namespace nimbra::webclient
