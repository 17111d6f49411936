#include "scheduler/scheduler_rules.h"

#include <cctype>
#include <cstdio>

#include "infra/text.h"

namespace halvet {

LocalClock local_clock_at(SystemTime t) {
  using namespace std::chrono;
  const LocalDateAt at = local_date_at(t);
  const auto local = floor<seconds>(t) + at.utc_offset;
  const auto of_day = local - floor<days>(local);
  const hh_mm_ss clock(of_day);
  LocalClock out;
  out.date = at.date;
  out.weekday = static_cast<int>(at.weekday.c_encoding());
  out.hour = static_cast<int>(clock.hours().count());
  out.minute = static_cast<int>(clock.minutes().count());
  out.second = static_cast<int>(clock.seconds().count());
  out.utc_offset = at.utc_offset;
  return out;
}

std::string underscore_non_id_chars(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    next_scalar(text, pos);
    const char c = text[start];
    out += pos - start == 1 && (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
  }
  return out;
}

bool recurring_schedule_matches(const ScheduleSpec& schedule, const LocalClock& local) {
  const int hour = schedule.hour.value_or(0);
  switch (schedule.kind) {
    case ScheduleKind::daily: return local.hour == hour && local.minute == schedule.minute;
    case ScheduleKind::hourly: return local.minute == schedule.minute;
    case ScheduleKind::weekly: {
      if (local.hour != hour || local.minute != schedule.minute || !schedule.weekdays) return false;
      for (std::uint8_t d : *schedule.weekdays) {
        if (d == local.weekday) return true;
      }
      return false;
    }
  }
  return false;
}

std::string local_minute_slot(SystemTime t) {
  const LocalClock local = local_clock_at(t);
  const long long offset = local.utc_offset.count();
  const long long magnitude = offset < 0 ? -offset : offset;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:00%c%02lld:%02lld", static_cast<int>(local.date.year()),
                static_cast<unsigned>(local.date.month()), static_cast<unsigned>(local.date.day()), local.hour,
                local.minute, offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
  return buffer;
}

std::string local_display_minute(SystemTime t) {
  const LocalClock local = local_clock_at(t);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d", static_cast<int>(local.date.year()),
                static_cast<unsigned>(local.date.month()), static_cast<unsigned>(local.date.day()), local.hour,
                local.minute);
  return buffer;
}

}  // namespace halvet
