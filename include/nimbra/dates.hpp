// Plain civil-date arithmetic (proleptic Gregorian) and the service's day forms, shared by the modules
// that read and write dates without going through the datetime module. No Python here.
//
// A DateInt is a day written as the integer YYYYMMDD (20240105); a DateStr is its "%Y-%m-%d" text
// ("2024-01-05"), the form the data service takes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::dates {

struct Ymd {
  int y = 0, m = 0, d = 0;
};

constexpr bool is_leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr int days_in_month(int y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a civil date and back (proleptic Gregorian).
constexpr long long days_from_civil(Ymd t) {
  const int y = t.m <= 2 ? t.y - 1 : t.y;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * unsigned(t.m + (t.m > 2 ? -3 : 9)) + 2) / 5 + unsigned(t.d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return (long long)era * 146097 + (long long)doe - 719468;
}

constexpr Ymd civil_from_days(long long z) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const int d = int(doy - (153 * mp + 2) / 5 + 1);
  const int m = int(mp < 10 ? mp + 3 : mp - 9);
  return Ymd{int(yoe + era * 400 + (m <= 2 ? 1 : 0)), m, d};
}

// Nanoseconds in a day: epoch nanoseconds (datetime64[ns]) of a midnight are its days since
// 1970-01-01 times this.
constexpr std::int64_t kNsPerDay = 86'400'000'000'000;

// The days the datetime module can hold, as days since 1970-01-01.
constexpr long long kMinDay = days_from_civil(Ymd{1, 1, 1});
constexpr long long kMaxDay = days_from_civil(Ymd{9999, 12, 31});

// `day` moved by `n` days, held inside the days the datetime module can hold.
constexpr long long shift_clamped(long long day, long long n) {
  return std::clamp(day + n, kMinDay, kMaxDay);
}

// The day of a DateInt read as year = i // 10000, month = i // 100 % 100, day = i % 100, when that
// is a day the datetime module can hold.
constexpr std::optional<Ymd> from_date_int(long long i) {
  if (i < 0) return std::nullopt;
  const long long y = i / 10000, m = i / 100 % 100, d = i % 100;
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > days_in_month(int(y), int(m))) return std::nullopt;
  return Ymd{int(y), int(m), int(d)};
}

// Eight ASCII digits, as the service writes its days ("20240105"), as a DateInt.
constexpr std::optional<long long> parse_yyyymmdd(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The day of eight characters "YYYYMMDD" when they are ASCII digits and name a day the datetime
// module can hold (what from_date_int(parse_yyyymmdd(text)) gives); nullopt otherwise. On a
// little-endian machine the eight bytes are checked and combined at once.
inline std::optional<Ymd> ymd_of_digits8(const char* text) {
  if constexpr (std::endian::native != std::endian::little) {
    auto v = parse_yyyymmdd(std::string_view(text, 8));
    return v ? from_date_int(*v) : std::nullopt;
  } else {
    constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull, kZeros = 0x3030303030303030ull;
    std::uint64_t x;
    std::memcpy(&x, text, 8);
    // Every byte 0x30..0x39: its high nibble is 3, and adding 6 keeps it 3.
    if ((x & kHigh) != kZeros || ((x + 0x0606060606060606ull) & kHigh) != kZeros) return std::nullopt;
    std::uint64_t v = x - kZeros;                     // byte k: digit k, first digit lowest
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFull;  // 16-bit lanes: YY, YY, MM, DD
    const int y = int(v & 0xFF) * 100 + int((v >> 16) & 0xFF), m = int((v >> 32) & 0xFF), d = int(v >> 48);
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
    return Ymd{y, m, d};
  }
}

// "YYYY-MM-DD", the DateStr of a day.
inline std::string iso_text(Ymd t) {
  char buf[48];  // room for any int fields, so the compiler sees no truncation
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.y, t.m, t.d);
  return buf;
}

// The text that stands for an open bound in the adjustment-factor and split queries.
constexpr const char* kOpenBound = "0";

}  // namespace nimbra::dates
