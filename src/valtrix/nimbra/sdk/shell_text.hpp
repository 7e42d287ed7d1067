// Shell start-up file text, without Python: variable names a shell takes, values quoted as a POSIX
// shell word, and the rewrite of a file's lines into "export NAME=VALUE \n" lines.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::shell_text {

// One variable to keep: its name and the text that finds its old line.
struct Export {
  std::string name;
  std::string match;  // "export NAME="
};

// A name the shell can take on the left of "=": anything else would be run as shell code.
inline bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(s[0])) return false;
  for (char c : s.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

inline bool is_safe_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

// The value as a POSIX shell word that reads back as exactly this text.
inline std::string shell_quote(std::string_view text) {
  bool plain = !text.empty();
  for (char c : text)
    if (!is_safe_char(c)) {
      plain = false;
      break;
    }
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// "export NAME=VALUE \n", the value already quoted.
inline void append_export_line(std::string& out, const std::string& match, const std::string& quoted_value) {
  out += match;
  out += quoted_value;
  out += " \n";
}

// New content of one file: every line holding a match text becomes that variable's export line (the
// first listed variable wins), and the variables found nowhere are appended in their order.
inline std::string rewrite(std::string_view content, const std::vector<Export>& exports,
                           const std::string& quoted_value) {
  std::string out;
  out.reserve(content.size() + 64);
  std::set<std::string> rewritten;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    end = end == std::string_view::npos ? content.size() : end + 1;
    std::string_view line = content.substr(pos, end - pos);
    pos = end;
    const Export* hit = nullptr;
    for (const Export& e : exports)
      if (line.find(e.match) != std::string_view::npos) {
        hit = &e;
        break;
      }
    if (hit != nullptr) {
      rewritten.insert(hit->name);
      append_export_line(out, hit->match, quoted_value);
    } else {
      out += line;
    }
  }
  for (const Export& e : exports) {
    if (rewritten.count(e.name) != 0) continue;
    // A last line without its line end would run into the appended export line.
    if (!out.empty() && out.back() != '\n') out += '\n';
    append_export_line(out, e.match, quoted_value);
  }
  return out;
}

}  // namespace nimbra::shell_text
