#pragma once
// Wall-clock and monotonic time with one replaceable clock for tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
