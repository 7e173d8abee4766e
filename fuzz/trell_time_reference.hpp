// An independent statement of trell's write-time stamps for the fuzz oracles: the ISO 8601 UTC
// text of a second since 1970, from the era arithmetic of the proleptic Gregorian calendar alone,
// without the C library's calendar or any formatting library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzz {

// The stamp of `seconds` (0 or more) after 1970-01-01T00:00:00Z, for example
// 1970-01-02T00:00:00Z for 86400.
inline std::string iso8601_reference(std::int64_t seconds) {
  constexpr std::int64_t seconds_per_day = 86400;
  constexpr std::int64_t days_per_era = 146097;  // 400 Gregorian years
  const std::int64_t second_of_day = seconds % seconds_per_day;
  // Days counted from 0000-03-01, so that the leap day ends each year.
  const std::int64_t shifted = seconds / seconds_per_day + 719468;
  const std::int64_t era = shifted / days_per_era;
  const std::int64_t day_of_era = shifted - era * days_per_era;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  const std::int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(second_of_day / 3600),
                static_cast<long long>(second_of_day / 60 % 60),
                static_cast<long long>(second_of_day % 60));
  return text;
}

}  // namespace fuzz
