// Flag tables on epoch nanoseconds: the rows of a trading calendar, each flagged day of a reply set
// to true. No Python here; the module turns the result into its table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "nimbra/dates.hpp"

namespace nimbra::flag_days {

// Below this a value is NaT or its midnight falls outside pandas' Timestamp range; such replies take
// the per-row path, which lets pandas decide.
constexpr std::int64_t kLowestFastNs = std::numeric_limits<std::int64_t>::min() + 2 * dates::kNsPerDay;

// Midnight of the day holding `ns` (floor, also before 1970).
inline std::int64_t floor_day(std::int64_t ns) {
  std::int64_t q = ns / dates::kNsPerDay;
  if (ns % dates::kNsPerDay < 0) --q;
  return q * dates::kNsPerDay;
}

// The flag table after every flagged day has been set: calendar rows keep their value and get true
// when their day is flagged; a flagged day missing from the calendar becomes one more row holding
// true; rows end sorted by day (stable, as the table's sort keeps equal days in place).
struct FlagRows {
  std::vector<std::int64_t> days;
  std::vector<std::uint8_t> flags;
  bool reordered = false;  // false: the calendar rows, unchanged in number and order
};

// nullopt when a flagged value is below kLowestFastNs.
inline std::optional<FlagRows> set_flag_days(const std::int64_t* calendar, std::size_t n_calendar,
                                             const std::int64_t* flagged, std::size_t n_flagged) {
  std::vector<std::int64_t> days;
  days.reserve(n_flagged);
  for (std::size_t i = 0; i < n_flagged; ++i) {
    if (flagged[i] < kLowestFastNs) return std::nullopt;
    days.push_back(floor_day(flagged[i]));
  }
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());

  std::vector<std::int64_t> known(calendar, calendar + n_calendar);
  std::sort(known.begin(), known.end());

  std::vector<std::pair<std::int64_t, std::uint8_t>> rows;
  rows.reserve(n_calendar + days.size());
  for (std::size_t i = 0; i < n_calendar; ++i)
    rows.emplace_back(calendar[i], std::binary_search(days.begin(), days.end(), calendar[i]) ? 1 : 0);
  for (std::int64_t day : days)
    if (!std::binary_search(known.begin(), known.end(), day)) rows.emplace_back(day, 1);

  FlagRows out;
  const bool sorted = std::is_sorted(calendar, calendar + n_calendar);
  out.reordered = rows.size() != n_calendar || !sorted;
  if (out.reordered)
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
  out.days.reserve(rows.size());
  out.flags.reserve(rows.size());
  for (const auto& [day, flag] : rows) {
    out.days.push_back(day);
    out.flags.push_back(flag);
  }
  return out;
}

}  // namespace nimbra::flag_days
