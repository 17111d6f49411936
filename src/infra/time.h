#pragma once
// Wall-clock and monotonic time with one replaceable clock for tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"

namespace halvet {

using SystemTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// The clock every subsystem reads. Tests install a fake with ScopedFakeClock.
struct Clock {
  std::function<SystemTime()> now;
  std::function<MonoTime()> mono_now;
};

SystemTime now();
MonoTime mono_now();
// Whole milliseconds of the monotonic clock since `since`; 0 when it lies ahead.
std::uint64_t elapsed_ms_since(MonoTime since);
std::int64_t now_epoch_ms();
// now_epoch_ms, 0 for a clock before 1970.
std::uint64_t now_epoch_ms_clamped();
// Whole milliseconds since 1970 of a file time as stat reports it (seconds times 1000 plus
// nanoseconds / 1e6), 0 before 1970.
std::uint64_t timespec_epoch_ms_clamped(std::int64_t seconds, std::int64_t nanoseconds);
std::int64_t epoch_ms(SystemTime t);
SystemTime from_epoch_ms(std::int64_t ms);

// Nanoseconds since 1970 of `t`, 0 for a time before 1970, and its decimal text.
unsigned __int128 epoch_ns_clamped(SystemTime t);
std::string u128_decimal(unsigned __int128 value);

// strftime-style formatting in local time (TZ rules) or UTC. %z gives "+0100".
std::string format_local(SystemTime t, std::string_view format);
std::string format_utc(SystemTime t, std::string_view format);

// RFC 3339 with milliseconds: UTC "2026-12-17T10:58:15.123Z", local with offset
// "2026-12-17T11:58:15.123+01:00".
std::string rfc3339_utc(SystemTime t);
std::string rfc3339_local(SystemTime t);
// RFC 3339 in UTC with the offset "+00:00" and the fraction written with the fewest of 3,
// 6 or 9 digits that hold it exactly, left out when zero: "2026-12-17T10:58:15.120+00:00".
std::string rfc3339_utc_offset(SystemTime t);
// Parses RFC 3339 date-time (fractions optional, "Z" or +hh:mm); nullopt when invalid.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// ---- Local calendar days in the machine's zone (TZ rules, daylight saving included) ------

using CivilDate = std::chrono::year_month_day;

// The calendar this helper supports: years -32767 to 32767, as std::chrono::year does.
inline constexpr int kMinCivilYear = -32767;
inline constexpr int kMaxCivilYear = 32767;

struct LocalDateAt {
  CivilDate date;
  std::chrono::weekday weekday;
  std::chrono::seconds utc_offset;  // local time minus UTC
};
// The local date, weekday and offset at an instant.
LocalDateAt local_date_at(SystemTime t);
// The zone's offset from UTC at an instant.
std::chrono::seconds local_utc_offset_at(SystemTime t);

// `date` moved by `days` (negative: back); none when the result leaves the supported
// calendar or the arithmetic overflows.
std::optional<CivilDate> add_days(CivilDate date, std::int64_t days);
// The first day of the month `months` after date's month; none outside the calendar.
std::optional<CivilDate> add_months_first_day(CivilDate date, std::int64_t months);

// The instants at which the local clock shows `date` and `time_of_day`, earliest first:
// none where the clock jumps over that time, two where it is set back across it. In whole
// seconds, which hold the whole supported calendar (SystemTime's nanoseconds do not).
std::vector<std::chrono::sys_seconds> resolve_local_wall_time(CivilDate date, std::chrono::seconds time_of_day);

// Strict "%Y-%m-%d" (nothing before or after; month and day of one or two digits). Errors:
// "premature end of input", "input contains invalid characters", "trailing input", "input
// is out of range" (no such month or day, or a year outside the calendar).
Result<CivilDate> parse_civil_date(std::string_view text);

// Replaces the process clock while alive (tests only).
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(SystemTime start);
  ~ScopedFakeClock();
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
  void advance(std::chrono::milliseconds d);
  void set(SystemTime t);

 private:
  struct State;
  State* state_;
};

// Sets TZ for the process and re-reads it (tzset); restores on destruction. Tests only.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(std::string posix_tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace halvet
