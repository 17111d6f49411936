#pragma once
// The zone in which the system reads wake-up times, and an instant's wall clock there.
// Cron reads its table in the machine's zone, which need not be the user's (TZ in a desktop
// session): the scheduler computes each entry's fields in the adapter's zone. The zone data
// comes from the system's zoneinfo through the date library, so no process TZ changes.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet::platform {

// The machine's zone as cron reads it: the first word of <etc>/timezone, else the name that
// <etc>/localtime links to (the part after "zoneinfo/"); none when neither names one.
std::optional<std::string> system_zone_name(const std::filesystem::path& etc = "/etc");

struct ZoneClock {
  int minute = 0;
  int hour = 0;
  int weekday = 0;  // 0 = Sunday ... 6 = Saturday
  int day = 1;
  int month = 1;
  bool operator==(const ZoneClock&) const = default;
};

// The wall clock of the named zone ("Asia/Tokyo", "UTC") at `t`; "unknown time zone: <name>"
// for a name the zone data does not hold.
Result<ZoneClock> clock_in_zone(std::chrono::sys_seconds t, std::string_view zone);

}  // namespace halvet::platform
