// The date and date-time texts of tagged JSON, without Python: "%Y%m%d" and "%Y%m%dT%H:%M:%S.%f"
// written from the fields (years always with four digits) and read back when a text has exactly that
// canonical form with every field in range. Anything else is for the caller to hand to strptime.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "nimbra/dates.hpp"

namespace nimbra::stamp_text {

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, usecond = 0;
};

using dates::days_in_month;

inline void put_digits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "%Y%m%dT%H:%M:%S.%f" of a date-time with a four-digit year: 24 characters.
inline std::array<char, 24> format_datetime(const Fields& f) {
  std::array<char, 24> out{};
  put_digits(&out[0], f.year, 4);
  put_digits(&out[4], f.month, 2);
  put_digits(&out[6], f.day, 2);
  out[8] = 'T';
  put_digits(&out[9], f.hour, 2);
  out[11] = ':';
  put_digits(&out[12], f.minute, 2);
  out[14] = ':';
  put_digits(&out[15], f.second, 2);
  out[17] = '.';
  put_digits(&out[18], f.usecond, 6);
  return out;
}

inline std::array<char, 8> format_date(const Fields& f) {
  std::array<char, 8> out{};
  put_digits(&out[0], f.year, 4);
  put_digits(&out[4], f.month, 2);
  put_digits(&out[6], f.day, 2);
  return out;
}

// Digits text[pos, pos+width) as a number, or nullopt when any is not an ASCII digit.
inline std::optional<int> read_digits(std::string_view text, std::size_t pos, std::size_t width) {
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The canonical "%Y%m%d" prefix with every field in range (strptime's regex splits such a text the
// same way); anything else is left to strptime, which owns the error texts.
inline bool parse_date_part(std::string_view text, Fields& f) {
  auto y = read_digits(text, 0, 4), m = read_digits(text, 4, 2), d = read_digits(text, 6, 2);
  if (!y || !m || !d || *y < 1 || *m < 1 || *m > 12 || *d < 1) return false;
  if (*d > days_in_month(*y, *m)) return false;
  f.year = *y;
  f.month = *m;
  f.day = *d;
  return true;
}

inline bool parse_date(std::string_view text, Fields& f) {
  return text.size() == 8 && parse_date_part(text, f);
}

inline bool parse_datetime(std::string_view text, Fields& f) {
  if (text.size() != 24 || text[8] != 'T' || text[11] != ':' || text[14] != ':' || text[17] != '.')
    return false;
  if (!parse_date_part(text, f)) return false;
  auto h = read_digits(text, 9, 2), mi = read_digits(text, 12, 2), s = read_digits(text, 15, 2);
  auto us = read_digits(text, 18, 6);
  if (!h || !mi || !s || !us || *h > 23 || *mi > 59 || *s > 59) return false;
  f.hour = *h;
  f.minute = *mi;
  f.second = *s;
  f.usecond = *us;
  return true;
}

}  // namespace nimbra::stamp_text
