// WebClient redaction: what reaches the log has the user information, query and secrets of URLs masked.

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

constexpr char kMask[] = "****";
constexpr Py_ssize_t kMaskLength = sizeof(kMask) - 1;

// ---- what the text holds, read once ----------------------------------------------------------------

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

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::size_t find_first(const Chars& x, std::size_t from, std::size_t to, const char* any) {
  for (std::size_t i = from; i < to; ++i)
    if (x[i] != 0 && x[i] < 128 && std::strchr(any, static_cast<int>(x[i])) != nullptr) return i;
  return kNone;
}

std::size_t find_first_char(const Chars& x, std::size_t from, std::size_t to, Py_UCS4 c) {
  for (std::size_t i = from; i < to; ++i)
    if (x[i] == c) return i;
  return kNone;
}

std::size_t find_last(const Chars& x, std::size_t from, std::size_t to, Py_UCS4 c) {
  for (std::size_t i = to; i > from; --i)
    if (x[i - 1] == c) return i - 1;
  return kNone;
}

// `t` with each span [from, to) that `masked` marks replaced by the mask: masked[i] counts the spans
// that begin at i less those that end there, so a run of overlapping spans becomes one mask.
py::object with_masks(const Chars& t, const std::vector<int>& masked) {
  Chars out;
  out.reserve(t.size());
  int open = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool was_open = open > 0;
    open += masked[i];
    if (open > 0) {
      if (!was_open) out.insert(out.end(), kMask, kMask + kMaskLength);
    } else {
      out.push_back(t[i]);
    }
  }
  return text_of(out);
}

// Is x[from, to) already the mask?
bool is_mask(const Chars& x, std::size_t from, std::size_t to) {
  return to - from == static_cast<std::size_t>(kMaskLength) &&
         std::equal(x.begin() + from, x.begin() + to, kMask);
}

// ---- where the user information of a URL ends -------------------------------------------------------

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

// Is x[from, to) a host such as a host name is written (letters, digits, "-", ".", "_", "~",
// percent-escapes, text beyond ASCII, or "[...]"), with an optional ":" and digits, or nothing? Not
// the "&" or "=" of a query that holds an address.
bool is_plain_host(const Chars& x, std::size_t from, std::size_t to) {
  std::size_t i = from;
  if (i < to && x[i] == '[') {
    i = find_first_char(x, i, to, ']');
    if (i == kNone) return false;
    ++i;
  } else {
    auto is_name = [](Py_UCS4 c) {
      return c >= 128 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
    };
    while (i < to && is_name(x[i])) ++i;
  }
  if (i < to && x[i] == ':') ++i;
  while (i < to && x[i] >= '0' && x[i] <= '9') ++i;
  return i == to;
}

bool never_stops(Py_UCS4) {
  return false;
}

// Where urlsplit ends the authority that begins at x[s]: the first "/", "?" or "#" (or where `stops`,
// or the text, ends).
template <class Stops>
std::size_t authority_end(const Chars& x, std::size_t s, std::size_t n, Stops stops) {
  std::size_t e = s;
  while (e < n && x[e] != '/' && x[e] != '?' && x[e] != '#' && !stops(x[e])) ++e;
  return e;
}

// Can a request reach the host of the authority x[s, e), which holds no "@"? urllib3 ends it at a
// "\" too.
bool is_usable_authority(const Chars& x, std::size_t s, std::size_t e) {
  const std::size_t backslash = find_first_char(x, s, e, '\\');
  return is_host_and_port(x, s, backslash == kNone ? e : backslash);
}

// The first "@" of x[from, limit) that a plain host follows (up to the next "/", "?", "#", "\", "@",
// `limit` or where `stops`): where user information cut short by such a character in a password
// ends. Each character is read once. `stopped` is where the reading ended when none was found.
template <class Stops>
std::size_t first_host_at(const Chars& x, std::size_t from, std::size_t limit, Stops stops,
                          std::size_t& stopped) {
  std::size_t k = from;
  while (k < limit && !stops(x[k])) {
    if (x[k] != '@') {
      ++k;
      continue;
    }
    std::size_t e = k + 1;
    while (e < limit && x[e] != '@' && x[e] != '/' && x[e] != '?' && x[e] != '#' && x[e] != '\\' &&
           !stops(x[e]))
      ++e;
    if ((e == limit || x[e] != '@') && is_plain_host(x, k + 1, e)) return k;
    k = e;
  }
  stopped = k;
  return kNone;
}

// The "@" that ends the user information of the URL whose authority begins at x[s], or kNone. User
// information ends where the authority ends: its last "@" before the first "/", "?" or "#" (where
// urlsplit ends it; urllib3 ends it at a "\" too, and the later end is taken so that nothing either
// reads as user information is missed). An authority without "@" whose host a request can reach has
// none: a later "@" is the path's or the query's. One whose host no request can reach is read on, as
// a password cut short by a "/", "?", "#" or "\" in it: to the first "@" of x[authority end, limit)
// that a plain host follows. `authority` is set to where urlsplit ends the authority.
template <class Stops>
std::size_t user_info_at(const Chars& x, std::size_t s, std::size_t n, std::size_t limit, Stops stops,
                         std::size_t& authority) {
  authority = authority_end(x, s, n, stops);
  const std::size_t at = find_last(x, s, authority, '@');
  if (at != kNone || is_usable_authority(x, s, authority)) return at;
  std::size_t stopped = 0;
  return first_host_at(x, authority, limit, stops, stopped);
}

// Mask, in a text bound for the log, the user information of every URL (from "//" to the "@" that
// ends it, as above: the password where a user name precedes it, as a whole otherwise) and its
// query (from "?" to the next space or quote). Whatever secrets a URL the text quotes carries, not
// only the client's own, stay out of the log.
py::object scrub_urls(py::handle text) {
  // Both need a "/" (of "//") or a "?": a text without either (the usual failure) is left as it is.
  if (!has_char(text, '/') && !has_char(text, '?')) return py::reinterpret_borrow<py::object>(text);
  const Chars x = chars_of(text);
  const std::size_t n = x.size();
  auto ends_token = [](Py_UCS4 c) {
    return c == '\'' || c == '"' || c == '<' || c == '>' || Py_UNICODE_ISSPACE(c);
  };
  std::vector<int> masked(n + 1, 0);
  bool changed = false;
  auto mask = [&](std::size_t from, std::size_t to) {
    if (from >= to || is_mask(x, from, to)) return;
    ++masked[from];
    --masked[to];
    changed = true;
  };
  // x[no_host_at_from, no_host_at_to) holds no "@" that a plain host follows: a later "//" of the
  // token whose authority ends there reads it no more, so that each token is read once however
  // many "//" it holds.
  std::size_t no_host_at_from = kNone, no_host_at_to = 0;
  for (std::size_t i = 0; i < n;) {
    if (x[i] == '/' && i + 1 < n && x[i + 1] == '/') {
      const std::size_t s = i + 2;
      const std::size_t authority = authority_end(x, s, n, ends_token);
      std::size_t at = find_last(x, s, authority, '@');
      const bool known = no_host_at_from <= authority && authority < no_host_at_to;
      if (at == kNone && !known && !is_usable_authority(x, s, authority)) {
        std::size_t stopped = 0;
        at = first_host_at(x, authority, n, ends_token, stopped);
        if (at == kNone) {
          no_host_at_from = authority;
          no_host_at_to = stopped;
        }
      }
      if (at == kNone) {
        i = authority;
        continue;
      }
      const std::size_t colon = find_first_char(x, s, at, ':');
      mask(colon != kNone ? colon + 1 : s, at);
      i = at + 1;
      continue;
    }
    if (x[i] == '?' && i + 1 < n && !ends_token(x[i + 1])) {
      std::size_t k = i + 1;
      while (k < n && !ends_token(x[k])) ++k;
      mask(i + 1, k);
      i = k;
      continue;
    }
    ++i;
  }
  if (!changed) return py::reinterpret_borrow<py::object>(text);
  return with_masks(x, masked);
}

// ---- secrets of the client's own URL, by value ------------------------------------------------------
//
// An HTTP library may quote any cut of the URL in its error texts: the authority up to where its
// parser ends it (a password cut at "#", "/", "?" or "\"), the password alone, the query without its
// fragment, each raw, percent-encoded, decoded or escaped as repr escapes it, and a host in lower
// case. Such texts hold no "//...@" for the text scrub to find, so the secrets of the client's own
// URL are masked by value, whatever words surround them.
//
// Both the text and each secret are compared as bytes in one canonical form: "%XX" read as the byte
// it encodes, any other character as its UTF-8 bytes, ASCII letters in lower case and "+" as a space.
// A secret then needs only a fixed few forms to be found however the libraries wrote it, and each
// is searched for once, in time linear in the text.

using Bytes = std::vector<unsigned char>;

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

unsigned char canonical_byte(unsigned b) {
  if (b >= 'A' && b <= 'Z') return static_cast<unsigned char>(b + 32);
  return static_cast<unsigned char>(b == '+' ? ' ' : b);
}

bool is_word_byte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
}

// Call f(byte, from, to) for each canonical byte of x[from, to), with the span of x it was read from;
// "%XX" is decoded only when `decode`.
template <class F>
void for_canonical_bytes(const Chars& x, std::size_t from, std::size_t to, bool decode, F&& f) {
  for (std::size_t i = from; i < to;) {
    if (decode && x[i] == '%' && i + 2 < to) {
      const int hi = hex_value(x[i + 1]), lo = hex_value(x[i + 2]);
      if (hi >= 0 && lo >= 0) {
        f(canonical_byte(static_cast<unsigned>(hi * 16 + lo)), i, i + 3);
        i += 3;
        continue;
      }
    }
    unsigned char b[4];
    const int k = utf8_of(x[i], b);
    for (int j = 0; j < k; ++j) f(canonical_byte(b[j]), i, i + 1);
    ++i;
  }
}

Bytes canonical(const Chars& x, std::size_t from, std::size_t to, bool decode) {
  Bytes out;
  out.reserve(to - from);
  for_canonical_bytes(x, from, to, decode,
                      [&](unsigned char b, std::size_t, std::size_t) { out.push_back(b); });
  return out;
}

// The text read as canonical bytes, each with the span of the text it came from.
struct CanonicalText {
  Bytes bytes;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
};

CanonicalText canonical_text(const Chars& x) {
  CanonicalText t;
  t.bytes.reserve(x.size());
  t.spans.reserve(x.size());
  for_canonical_bytes(x, 0, x.size(), true, [&](unsigned char b, std::size_t from, std::size_t to) {
    t.bytes.push_back(b);
    t.spans.emplace_back(from, to);
  });
  return t;
}

// A form of a secret to look for, in canonical bytes; where it stands whole, its bytes [from, to) are
// masked: all of them, or only the secret's own where a neighbour from the URL anchors it.
struct Pattern {
  Bytes bytes;
  std::size_t from = 0, to = 0;
};

// The forms to look for, each once.
class Patterns {
 public:
  void add(Bytes bytes, std::size_t from, std::size_t to) {
    if (from >= to) return;
    std::uint64_t h = 1469598103934665603ULL ^ (from * 31 + to);  // FNV-1a: equal forms are compared
    for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ULL;
    for (std::size_t i = 0; i < all_.size(); ++i)
      if (hashes_[i] == h && all_[i].from == from && all_[i].to == to && all_[i].bytes == bytes) return;
    hashes_.push_back(h);
    all_.push_back(Pattern{std::move(bytes), from, to});
  }
  const std::vector<Pattern>& all() const { return all_; }

 private:
  std::vector<Pattern> all_;
  std::vector<std::uint64_t> hashes_;
};

// Mark in `masked` the secret's bytes of every place where `p` stands whole in `t`: not within a
// longer run of letters and digits. Knuth-Morris-Pratt: time linear in the text and the pattern.
void mark_pattern(const CanonicalText& t, const Pattern& p, std::vector<int>& masked) {
  const Bytes& s = p.bytes;
  const std::size_t m = s.size(), n = t.bytes.size();
  if (m == 0 || m > n) return;
  std::vector<std::size_t> border(m, 0);
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && s[i] != s[k]) k = border[k - 1];
    if (s[i] == s[k]) ++k;
    border[i] = k;
  }
  const bool word_first = is_word_byte(s.front()), word_last = is_word_byte(s.back());
  for (std::size_t j = 0, k = 0; j < n; ++j) {
    while (k > 0 && t.bytes[j] != s[k]) k = border[k - 1];
    if (t.bytes[j] == s[k]) ++k;
    if (k < m) continue;
    k = border[m - 1];
    const std::size_t first = j + 1 - m;
    if (word_first && first > 0 && is_word_byte(t.bytes[first - 1])) continue;
    if (word_last && j + 1 < n && is_word_byte(t.bytes[j + 1])) continue;
    ++masked[t.spans[first + p.from].first];
    --masked[t.spans[first + p.to - 1].second];
  }
}

// How a library may have written the URL: as it stands, or escaped as repr escapes text (requests'
// "Invalid URL %r": control, non-printable and lone surrogate characters, "\" and the quote), with
// "'" escaped (a text holding both quotes) or not; each read with "%XX" decoded, or as written (what
// a text that encoded every "%" decodes to).
struct Writing {
  bool repr = false, escape_single = false, decode = true;
};

// Does repr write `c` other than as itself?
bool repr_escapes(Py_UCS4 c) {
  return c == '\\' || c == '\'' || c == '"' || !Py_UNICODE_ISPRINTABLE(c);
}

// The writings that may differ for the URL `x`: the escaped ones only where repr changes a
// character of it, the undecoded ones only where it holds a "%".
std::vector<Writing> writings_of(const Chars& x) {
  const bool percent = std::find(x.begin(), x.end(), static_cast<Py_UCS4>('%')) != x.end();
  const bool escaped = std::any_of(x.begin(), x.end(), repr_escapes);
  std::vector<Writing> out{Writing{}};
  if (percent) out.push_back(Writing{false, false, false});
  if (escaped)
    for (bool single : {false, true})
      for (bool decode : {true, false})
        if (decode || percent) out.push_back(Writing{true, single, decode});
  return out;
}

// The text of c[from, to).
py::object text_of(const Chars& c, std::size_t from, std::size_t to) {
  return steal_or_throw(
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, c.data() + from, static_cast<Py_ssize_t>(to - from)));
}

// x[from, to) as the interpreter's repr writes it, without the quotes; "'" escaped where
// `escape_single` (repr leaves it as it is in a text that it quotes with '"').
Chars repr_body(const Chars& x, std::size_t from, std::size_t to, bool escape_single) {
  const Chars r = chars_of(py::repr(text_of(x, from, to)));
  Chars body;
  body.reserve(r.size());
  const bool double_quoted = !r.empty() && r.front() == '"';
  for (std::size_t i = 1; i + 1 < r.size(); ++i) {
    if (escape_single && double_quoted && r[i] == '\'') body.push_back('\\');
    body.push_back(r[i]);
  }
  return body;
}

// x[from, to) as `w` writes it, in canonical bytes.
Bytes written(const Chars& x, std::size_t from, std::size_t to, const Writing& w) {
  if (from >= to) return {};
  if (!w.repr) return canonical(x, from, to, w.decode);
  const Chars body = repr_body(x, from, to, w.escape_single);
  return canonical(body, 0, body.size(), w.decode);
}

// Where a secret stands in the URL x: x[from, to), with x[left, from) and x[to, right) the URL
// around it, from the slashes after the scheme (or the "?" of the query) to the end of the host
// (or of the URL).
struct Site {
  std::size_t left, from, to, right;
};

// Look for `secret` (`chars` characters long in the URL, written by `w`): anywhere it stands whole,
// or, where it is one or two characters long (a ".", an "a", a "+" read as a space), only where it
// stands in the URL itself, with the URL's own text before or after it, so that no other dot, word
// or space of the text changes.
void add_form(Bytes secret, std::size_t chars, const Chars& x, const Site& site, const Writing& w,
              Patterns& out) {
  if (secret.empty()) return;
  const auto letters = static_cast<std::size_t>(
      std::count_if(secret.begin(), secret.end(), [](unsigned char b) { return (b & 0xC0) != 0x80; }));
  if (chars > 2 && letters > 2) {
    const std::size_t m = secret.size();
    out.add(std::move(secret), 0, m);
    return;
  }
  Bytes before = written(x, site.left, site.from, w);
  if (!before.empty()) {
    const std::size_t from = before.size();
    before.insert(before.end(), secret.begin(), secret.end());
    out.add(std::move(before), from, from + secret.size());
  }
  const Bytes after = written(x, site.to, site.right, w);
  if (!after.empty()) {
    const std::size_t m = secret.size();
    secret.insert(secret.end(), after.begin(), after.end());
    out.add(std::move(secret), 0, m);
  }
}

// The forms of the secret at `site` in each writing.
void add_forms(const Chars& x, const Site& site, const std::vector<Writing>& writings, Patterns& out) {
  if (site.from >= site.to) return;
  for (const Writing& w : writings)
    add_form(written(x, site.from, site.to, w), site.to - site.from, x, site, w, out);
}

// The secret at `site` whole, and its pieces between the first and the last of each character where
// a parser may end a part of the URL (the authority, the host, the port, the path, the query), as the
// libraries may quote a cut of it; then the same of its percent-decoded text. A fixed few secrets,
// whatever the secret holds.
void add_secret(const Chars& x, const Site& site, const char* cuts, py::handle unquote,
                const std::vector<Writing>& writings, Patterns& out) {
  if (site.from >= site.to) return;
  add_forms(x, site, writings, out);
  std::vector<std::size_t> at;
  for (const char* c = cuts; *c; ++c) {
    const std::size_t first = find_first_char(x, site.from, site.to, static_cast<Py_UCS4>(*c));
    if (first == kNone) continue;
    at.push_back(first);
    at.push_back(find_last(x, first, site.to, static_cast<Py_UCS4>(*c)));
  }
  if (!at.empty()) {
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    std::size_t start = site.from;
    for (std::size_t cut : at) {
      add_forms(x, Site{site.left, start, cut, site.right}, writings, out);
      start = cut + 1;
    }
    add_forms(x, Site{site.left, start, site.to, site.right}, writings, out);
  }
  // The decoded text, as a library that decodes the user information or the query writes it.
  const Chars piece(x.begin() + static_cast<std::ptrdiff_t>(site.from),
                    x.begin() + static_cast<std::ptrdiff_t>(site.to));
  py::object decoded = unquote(text_of(piece));
  if (PyUnicode_Check(decoded.ptr())) {
    const Chars d = chars_of(decoded);
    if (d != piece)
      for (bool decode : {true, false})
        add_form(canonical(d, 0, d.size(), decode), d.size(), x, site, Writing{false, false, decode}, out);
  }
}

// Where the secrets of `x` lie, read as generously as any library that receives the URL may read it:
// user information after the scheme and any run of "/" or "\" (one slash, none, backslashes), ending
// as user_info_at says (a password cut short only within the first `limit` characters, the base
// URL); the query from the first "?" after the authority and the user information.
struct Reading {
  std::size_t context = 0;               // where the slashes after the scheme begin
  std::size_t from = kNone, to = kNone;  // the user information, x[from, to), "@" at x[to]
  std::size_t host_end = 0;              // where the host and port after it end
  std::size_t query = kNone;             // its "?"
};

Reading read_user_info(const Chars& x, std::size_t limit) {
  Reading r;
  const std::size_t n = x.size();
  std::size_t i = 0;
  auto is_letter = [](Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (n > 0 && is_letter(x[0])) {
    std::size_t j = 1;
    while (j < n &&
           (is_letter(x[j]) || (x[j] >= '0' && x[j] <= '9') || x[j] == '+' || x[j] == '-' || x[j] == '.'))
      ++j;
    if (j < n && x[j] == ':') i = j + 1;
  }
  r.context = i;
  while (i < n && (x[i] == '/' || x[i] == '\\')) ++i;
  std::size_t authority = 0;
  const std::size_t at = user_info_at(x, i, n, std::min(limit, n), never_stops, authority);
  if (at != kNone) {
    r.from = i;
    r.to = at;
    const std::size_t end = find_first(x, at + 1, n, "/?#\\");
    r.host_end = end == kNone ? n : end;
  }
  r.query = find_first_char(x, at != kNone ? at + 1 : authority, n, '?');
  return r;
}

// The secrets of the client's own URL `x`, whose first `limit` characters are its base URL: the
// password of the user information (the user name before it is shown), or the whole user information
// when it has no password, and the query.
Patterns secrets_of(const Chars& x, std::size_t limit) {
  Patterns out;
  const Reading r = read_user_info(x, limit);
  if (r.from == kNone && r.query == kNone) return out;
  py::object unquote = import_names("urllib.parse", {"unquote"})[0];
  const std::vector<Writing> writings = writings_of(x);
  if (r.from != kNone) {
    const std::size_t colon = find_first_char(x, r.from, r.to, ':');
    const Site site{r.context, colon == kNone ? r.from : colon + 1, r.to, r.host_end};
    add_secret(x, site, ":@/?#\\[]", unquote, writings, out);
  }
  if (r.query != kNone)
    add_secret(x, Site{r.query, r.query + 1, x.size(), x.size()}, "#", unquote, writings, out);
  return out;
}

// `s` with the secrets of the client's URL masked (`base_text` is the text of its base URL, `url`
// the URL of the request, which begins with it), and the user information and query of every URL
// the text holds. Nothing else of the text changes.
py::object redact(py::handle s, py::handle url, py::handle base_text) {
  py::object out = py::reinterpret_borrow<py::object>(s);
  const bool has_url = url && PyUnicode_Check(url.ptr());
  const bool has_base = base_text && PyUnicode_Check(base_text.ptr());
  py::handle whole = has_url ? url : (has_base ? base_text : py::handle());
  // User information needs an "@", a query a "?": without either (the usual URL), no secrets, found
  // without reading the texts.
  if (whole && (has_char(whole, '@') || has_char(whole, '?'))) {
    const Chars x = chars_of(whole);
    const std::size_t limit =
        has_url && has_base ? static_cast<std::size_t>(PyUnicode_GET_LENGTH(base_text.ptr())) : x.size();
    const Patterns secrets = secrets_of(x, limit);
    if (!secrets.all().empty()) {
      const Chars t = chars_of(out);
      const CanonicalText canon = canonical_text(t);
      std::vector<int> masked(t.size() + 1, 0);
      for (const Pattern& p : secrets.all()) mark_pattern(canon, p, masked);
      if (std::any_of(masked.begin(), masked.end(), [](int m) { return m != 0; }))
        out = with_masks(t, masked);
    }
  }
  return scrub_urls(out);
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
// masks them.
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

// Where the user information of `x` lies, as the old reading found it for the test below: from "//"
// to the last "@" of the authority, or, when the authority as the parsers end it (at "/", "?", "#"
// or "\") holds no "@", to the last "@" of the whole text: a password with such a character in it.
// `cut` tells whether the parsers end the authority before that "@".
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
