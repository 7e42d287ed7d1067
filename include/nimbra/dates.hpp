// Plain civil-date arithmetic (proleptic Gregorian), shared by the modules that read and write dates
// without going through the datetime module.
#pragma once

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

}  // namespace nimbra::dates
