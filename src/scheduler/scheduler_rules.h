#pragma once
// Shared rules of the scheduler's files: the local wall-clock reading of an instant (over
// the zone helpers of infra/time) and the characters kept in ids that name files and entries.
#include <chrono>
#include <string>
#include <string_view>

#include "infra/time.h"
#include "scheduler/scheduler.h"

namespace halvet {

// The date parser's message inside the scheduler's RFC 3339 errors.
inline constexpr std::string_view kRfc3339ParseError = "input is not an RFC 3339 date-time with an offset";

struct LocalClock {
  CivilDate date;
  int weekday = 0;  // 0 = Sunday ... 6 = Saturday
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::chrono::seconds utc_offset{0};
};

LocalClock local_clock_at(SystemTime t);

// Every character but an ASCII letter, an ASCII digit or "-" as one "_" (a character of
// several bytes too); nothing trimmed.
std::string underscore_non_id_chars(std::string_view text);

// Whether a recurring schedule names the local minute: daily on hour (0 when absent) and
// minute, hourly on minute, weekly also on a listed weekday.
bool recurring_schedule_matches(const ScheduleSpec& schedule, const LocalClock& local);

// "2026-03-01T16:30:00+08:00": the local minute of `t` with seconds 00 and its offset.
std::string local_minute_slot(SystemTime t);
// "%Y-%m-%d %H:%M" in local time.
std::string local_display_minute(SystemTime t);

}  // namespace halvet
