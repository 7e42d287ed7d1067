// WebClient redaction: what reaches the log loses the user information, query and secrets of URLs.

#include <array>
#include <optional>

#include "internal.hpp"

namespace nimbra::webclient {

// ---- what reaches the log ------------------------------------------------------------------------

// Does the text `s` hold the character `c`?
bool has_char(py::handle s, Py_UCS4 c) {
  const Py_ssize_t at = PyUnicode_FindChar(s.ptr(), c, 0, PyUnicode_GET_LENGTH(s.ptr()), 1);
  if (at == -2) throw py::error_already_set();
  return at >= 0;
}

// Cut, from a text bound for the log, the user information of every URL (from "//" to the last "@"
// before the next space or quote) and its query (from "?" to the next space or quote).
py::object scrub_urls(py::handle text) {
  // Both need a "/" (of "//") or a "?": a text without either (the usual failure) is left as it is.
  if (!has_char(text, '/') && !has_char(text, '?')) return py::reinterpret_borrow<py::object>(text);
  PyObject* s = text.ptr();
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
  if (!changed) return py::reinterpret_borrow<py::object>(text);
  return steal_or_throw(
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

// Remove every occurrence of `part`, as written and as requests and aiohttp percent-encode it.
py::object remove_text(py::object s, py::handle part, py::handle quote) {
  if (PyUnicode_GET_LENGTH(part.ptr()) == 0) return s;
  py::str empty("");
  py::object encoded = quote(part, py::arg("safe") = "!#$%&'()*+,/:;=?@[]~");
  py::object all_encoded = quote(part, py::arg("safe") = empty);
  for (py::handle form : {part, py::handle(encoded), py::handle(all_encoded)})
    s = steal_or_throw(PyUnicode_Replace(s.ptr(), form.ptr(), empty.ptr(), -1));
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

Chars chars_of(py::handle text) {
  PyObject* s = text.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Chars out(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = PyUnicode_READ(kind, data, i);
  return out;
}

py::object text_of(const Chars& c) {
  return steal_or_throw(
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

// The decoders of percent-encoded text that the HTTP libraries use: urllib.parse's unquote, and
// unquote_plus (which reads "+" as a space too).
struct Decoders {
  py::object unquote, unquote_plus;
};

// unquote(c), the decoded form the HTTP libraries write. Empty when it cannot be made.
Chars unquoted(const Chars& c, py::handle unquote) {
  try {
    py::object out = unquote(text_of(c));
    if (PyUnicode_Check(out.ptr())) return chars_of(out);
  } catch (py::error_already_set&) {
    // A piece that does not decode has no decoded form to cut.
  }
  return Chars();
}

// Every run of whole tokens of x[from, to), the tokens being what lies between the characters `cuts`,
// as written and decoded (with "+" as a space too when `plus`).
void add_pieces(const Chars& x, std::size_t from, std::size_t to, const char* cuts, bool fold, bool plus,
                const Decoders& decode, std::vector<Secret>& out) {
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
      Chars decoded = unquoted(piece, decode.unquote);
      if (!decoded.empty() && decoded != piece) out.push_back(Secret{std::move(decoded), fold});
      if (plus) {
        Chars spaced = unquoted(piece, decode.unquote_plus);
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
std::vector<Secret> secrets_of(py::handle base_text, py::handle url) {
  std::vector<Secret> out;
  const bool has_base = base_text && PyUnicode_Check(base_text.ptr());
  const bool has_url = url && PyUnicode_Check(url.ptr());
  if (!has_base && !has_url) return out;
  // User information needs an "@" in the base URL, a query a "?" in the URL: without either, no
  // secrets (the usual URL), found without reading the texts into pieces.
  if (!has_char(has_base ? base_text : url, '@') && !has_char(has_url ? url : base_text, '?')) return out;
  const Chars base = chars_of(has_base ? base_text : url);
  const UserInfo u = user_info_of(base);
  // The URL begins with the base URL's text, so positions found in the one hold in the other.
  const Chars whole = has_url ? chars_of(url) : base;
  const std::size_t host = u.to != kNone ? u.to + 1 : (u.authority != kNone ? u.authority : 0);
  const std::size_t q = host <= whole.size() ? find_first(whole, host, whole.size(), "?") : kNone;
  if (u.from == kNone && q == kNone) return out;
  const std::vector<py::object> parse = import_names("urllib.parse", {"unquote", "unquote_plus"});
  const Decoders decode{parse[0], parse[1]};
  if (u.from != kNone) add_pieces(base, u.from, u.to, ":@/?#\\[]", true, false, decode, out);
  if (q != kNone) add_pieces(whole, q + 1, whole.size(), "#", false, true, decode, out);
  // The longest first, so that a piece is cut whole before any shorter piece within it.
  std::stable_sort(out.begin(), out.end(),
                   [](const Secret& a, const Secret& b) { return a.text.size() > b.text.size(); });
  return out;
}

// `s` without the secrets of the client's URL (`base_text` is the text of its base URL, `url` the
// URL of the request): the user information (between "//" and the last "@") and the query of `url`
// in the forms requests and aiohttp write them, every piece of the client's own secrets by value, and
// the user information and query of every URL the text holds.
py::object redact(py::handle s, py::handle url, py::handle base_text) {
  py::object out = py::reinterpret_borrow<py::object>(s);
  if (url && PyUnicode_Check(url.ptr())) {
    PyObject* u = url.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(u);
    const Py_ssize_t a = PyUnicode_Find(u, py::str("//").ptr(), 0, n, 1);
    if (a == -2) throw py::error_already_set();
    const Py_ssize_t from = a >= 0 ? a + 2 : 0;
    const Py_ssize_t last_at = a >= 0 ? PyUnicode_FindChar(u, '@', from, n, -1) : -1;
    if (last_at == -2) throw py::error_already_set();
    const Py_ssize_t rest = last_at >= 0 ? last_at + 1 : from;
    const Py_ssize_t q = PyUnicode_FindChar(u, '?', rest, n, 1);
    if (q == -2) throw py::error_already_set();
    if (last_at >= 0 || q >= 0) {
      py::object quote = import_names("urllib.parse", {"quote"})[0];
      if (last_at >= 0)
        out = remove_text(std::move(out), steal_or_throw(PyUnicode_Substring(u, from, last_at + 1)), quote);
      if (q >= 0) out = remove_text(std::move(out), steal_or_throw(PyUnicode_Substring(u, q, n)), quote);
    }
  }
  // The pieces go before the text scrub, which ends a URL at a space and so might split a piece,
  // and after it again, in case its cuts joined two halves of one.
  const std::vector<Secret> secrets = secrets_of(base_text, url);
  if (!secrets.empty()) {
    Chars t = chars_of(out);
    if (cut_secrets(t, secrets)) out = text_of(t);
  }
  out = scrub_urls(out);
  if (secrets.empty()) return out;
  Chars t = chars_of(out);
  if (!cut_secrets(t, secrets)) return out;
  return text_of(t);
}

// prefix + str(exc), made safe for the log. Only the exception's text is redacted: a user name may
// well be a word of our own prefix.
py::object failure_text(const char* prefix, py::handle exc, py::handle url, py::handle base_text) {
  py::object safe = redact(str_of(exc), url, base_text);
  return steal_or_throw(PyUnicode_Concat(py::str(prefix).ptr(), safe.ptr()));
}

void log_failure(py::handle globals, const char* logger, const char* method, const char* prefix,
                 py::handle exc, py::handle url, py::handle base_text) {
  log(globals, logger, method, failure_text(prefix, exc, url, base_text));
}

// Whether two texts are equal, compared as texts whatever their type.
bool same_text(py::handle a, py::handle b) {
  const int r = PyUnicode_Compare(a.ptr(), b.ptr());
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r == 0;
}

// The error to raise in place of `exc`: `exc` itself, unless its text quotes secrets of the URL (as
// urlsplit's does for a bracketed "host" made of user information); then one of its type whose text
// holds none of them.
py::object redacted_error(py::handle exc, py::handle base_text, py::handle url) {
  py::object shown, safe;
  try {
    shown = str_of(exc);
    safe = redact(shown, url, base_text);
  } catch (py::error_already_set&) {
    // Its text cannot be shown safely, nor told apart: a plain error in its place.
    return py::handle(PyExc_ValueError)("invalid URL");
  }
  try {
    if (same_text(safe, shown)) return py::reinterpret_borrow<py::object>(exc);
  } catch (py::error_already_set&) {
    return py::reinterpret_borrow<py::object>(exc);  // not told apart: as it was
  }
  try {
    py::object replaced = py::type::handle_of(exc)(safe);
    if (PyExceptionInstance_Check(replaced.ptr())) return replaced;
  } catch (py::error_already_set&) {
    // A type that cannot be made from one text: a ValueError says the same.
  }
  return py::handle(PyExc_ValueError)(safe);
}

// ---- URLs ----------------------------------------------------------------------------------------

// The part of `url` that names the host (with user information and port), as urlsplit sees it.
py::object netloc_of(py::handle url) {
  return import_names("urllib.parse", {"urlsplit"})[0](url).attr("netloc");
}

// Where urlsplit finds the netloc of `url`, [from, to), read here for a URL where its reading is
// plain: an exact str, a scheme followed by "//" (or "//" first), a netloc of ASCII (no NFKC test)
// without brackets (an IPv6 host, which it validates), and nothing before the netloc's end that it
// strips or removes (a leading control character or space; a tab, CR or LF). What follows the
// netloc's end changes nothing of it. Nothing for any other URL: urlsplit itself reads that one.
struct Span {
  Py_ssize_t from = 0, to = 0;
};

// What an ASCII character is to the reading of a URL's scheme and netloc.
enum CharClass : unsigned char {
  kSchemeChar = 1,  // a letter, a digit, "+", "-" or "."
  kNetlocEnd = 2,   // "/", "?" or "#"
  kNotPlain = 4,    // "[" or "]" (an IPv6 host), or what urlsplit removes: tab, CR, LF
};
constexpr std::array<unsigned char, 128> kCharClasses = [] {
  std::array<unsigned char, 128> t{};
  for (int c = 0; c < 128; ++c)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
        c == '.')
      t[c] = kSchemeChar;
  for (char c : {'/', '?', '#'}) t[static_cast<unsigned char>(c)] = kNetlocEnd;
  for (char c : {'[', ']', '\t', '\r', '\n'}) t[static_cast<unsigned char>(c)] = kNotPlain;
  return t;
}();

// The class of c (kNotPlain for a character beyond ASCII).
inline unsigned char char_class(Py_UCS4 c) {
  return c < 128 ? kCharClasses[c] : static_cast<unsigned char>(kNotPlain);
}

// The end of the netloc that starts at s[from] (where a "/", "?" or "#" ends it, or n), or nothing
// when a character before that end is not plain.
template <class C>
std::optional<Py_ssize_t> netloc_end(const C* s, Py_ssize_t from, Py_ssize_t n) {
  for (; from < n; ++from) {
    const unsigned char k = char_class(s[from]);
    if (k & kNetlocEnd) break;
    if (k & kNotPlain) return std::nullopt;
  }
  return from;
}

template <class C>
std::optional<Span> plain_netloc_in(const C* s, Py_ssize_t n) {
  // A scheme: letters, digits, "+", "-" and "." up to the first ":", the first a letter.
  Py_ssize_t i = 0;
  while (i < n && (char_class(s[i]) & kSchemeChar)) ++i;
  const bool first_is_letter = n > 0 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
  const Py_ssize_t rest = i > 0 && i < n && s[i] == ':' && first_is_letter ? i + 1 : 0;
  if (n - rest < 2 || s[rest] != '/' || s[rest + 1] != '/') return std::nullopt;
  const std::optional<Py_ssize_t> end = netloc_end(s, rest + 2, n);
  if (!end) return std::nullopt;
  return Span{rest + 2, *end};
}

template <class F>
decltype(auto) with_chars(PyObject* u, F&& f) {
  switch (PyUnicode_KIND(u)) {
    case PyUnicode_1BYTE_KIND:
      return f(PyUnicode_1BYTE_DATA(u));
    case PyUnicode_2BYTE_KIND:
      return f(PyUnicode_2BYTE_DATA(u));
    default:
      return f(PyUnicode_4BYTE_DATA(u));
  }
}

// Does `url`, which begins with the text `base`, name the same netloc as `base`, as urlsplit reads
// them? Read here where `base` is plain and the netloc of `url` is too (every request of a usual
// client): a netloc that `base` ends before its own end is the netloc of `url`, and one that runs to
// its end is that of `url` when the rest of `url` ends it at once. By urlsplit otherwise.
bool same_netloc(py::handle base, py::handle url) {
  PyObject *b = base.ptr(), *u = url.ptr();
  if (PyUnicode_CheckExact(b) && PyUnicode_CheckExact(u)) {
    const Py_ssize_t nb = PyUnicode_GET_LENGTH(b), nu = PyUnicode_GET_LENGTH(u);
    const std::optional<Span> in_base = with_chars(b, [&](const auto* s) { return plain_netloc_in(s, nb); });
    if (in_base && in_base->to < nb) return true;
    if (in_base) {
      const std::optional<Py_ssize_t> end =
          with_chars(u, [&](const auto* s) { return netloc_end(s, in_base->to, nu); });
      if (end) return *end == in_base->to;
    }
  }
  return netloc_of(base).equal(netloc_of(url));
}

// Copy the text `from` into the new text `to` at `at` (a plain copy where both are of one width).
void copy_text(PyObject* to, Py_ssize_t at, PyObject* from) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(from);
  const int kind = PyUnicode_KIND(to);
  if (PyUnicode_KIND(from) == kind) {
    std::memcpy(static_cast<char*>(PyUnicode_DATA(to)) + at * kind, PyUnicode_DATA(from),
                static_cast<std::size_t>(n * kind));
  } else if (PyUnicode_CopyCharacters(to, at, from, 0, n) < 0) {
    throw py::error_already_set();
  }
}

// a + sep + b, for texts `a` and `b` and an ASCII `sep`.
py::object joined_text(py::handle a, const char* sep, py::handle b) {
  const Py_ssize_t la = PyUnicode_GET_LENGTH(a.ptr()), lb = PyUnicode_GET_LENGTH(b.ptr());
  const auto ls = static_cast<Py_ssize_t>(std::strlen(sep));
  const Py_UCS4 widest =
      std::max<Py_UCS4>({PyUnicode_MAX_CHAR_VALUE(a.ptr()), PyUnicode_MAX_CHAR_VALUE(b.ptr()), 127});
  py::object out = steal_or_throw(PyUnicode_New(la + ls + lb, widest));
  PyObject* o = out.ptr();
  copy_text(o, 0, a.ptr());
  for (Py_ssize_t k = 0; k < ls; ++k)
    PyUnicode_WRITE(PyUnicode_KIND(o), PyUnicode_DATA(o), la + k, static_cast<unsigned char>(sep[k]));
  copy_text(o, la + ls, b.ptr());
  return out;
}

// str(base) + sep + str(endpoint) as target.url, with the text of the base URL as target.base_text
// (for the redaction of a failure). An endpoint that would send the request to another host than
// the base URL names (an endpoint starting with "@", ":", "." or "//" after a bare host, ...) is
// refused with ValueError, and target.refused set.
void make_url(py::handle base, const char* sep, py::handle endpoint, Target& target) {
  py::str b = str_of(base);
  target.base_text = b;
  py::str e = str_of(endpoint);
  py::object joined = joined_text(b, sep, e);
  target.refused = true;
  bool same = false;
  try {
    same = same_netloc(b, joined);
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_Exception)) throw;
    py::object raised = redacted_error(err.value(), b, joined);
    if (raised.is(err.value())) throw;
    coro::rethrow(raised);
  }
  if (!same)
    raise(PyExc_ValueError, py::str("endpoint would send the request to another host than base_url"));
  target.refused = false;
  target.url = std::move(joined);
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
bool user_info_is_cut(py::handle base) {
  const Chars x = chars_of(base);
  const UserInfo u = user_info_of(x);
  if (u.from == kNone) return false;
  if (!u.cut) return find_first(x, u.from, u.to, "[]") != kNone;
  return x[u.parsers_end] == '\\' || !is_host_and_port(x, u.authority, u.parsers_end);
}

}  // namespace nimbra::webclient
