// CSV text helpers shared by the modules that render results as CSV.
//
// Fields are quoted the RFC 4180 way, and only when they must be: a field holding the separator, a
// double quote, CR or LF is wrapped in double quotes with its inner quotes doubled, so that it stays
// one field of one row. Any other field is written unchanged. Fields are UTF-8; the bytes tested are
// ASCII and never occur inside a multi-byte sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::csv {

inline bool needs_quotes(std::string_view field) {
  return field.find_first_of(std::string_view(",\"\r\n", 4)) != std::string_view::npos;
}

// Append `field` to `out`, quoted where it must be.
inline void append_field(std::string& out, std::string_view field) {
  if (!needs_quotes(field)) {
    out.append(field);
    return;
  }
  out.reserve(out.size() + field.size() + 2);
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

inline std::string quote_field(std::string_view field) {
  std::string out;
  append_field(out, field);
  return out;
}

// Lines joined by single line feeds, with none after the last line.
inline std::string join_lines(const std::vector<std::string>& lines) {
  std::size_t total = lines.empty() ? 0 : lines.size() - 1;
  for (const std::string& line : lines) total += line.size();
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace nimbra::csv
