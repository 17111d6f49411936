#include "platform/wakeup/wakeup_zone.h"

#include <date/tz.h>

#include <stdexcept>

#include "infra/files.h"
#include "infra/text.h"

namespace halvet::platform {

namespace fs = std::filesystem;

std::optional<std::string> system_zone_name(const fs::path& etc) {
  if (auto text = read_file_text(etc / "timezone")) {
    std::string_view line = trim(std::string_view(*text).substr(0, text->find('\n')));
    line = line.substr(0, line.find_first_of(" \t"));
    if (!line.empty()) return std::string(line);
  }
  std::error_code ec;
  const fs::path target = fs::read_symlink(etc / "localtime", ec);
  if (ec) return std::nullopt;
  const std::string text = target.string();
  constexpr std::string_view kMarker = "zoneinfo/";
  const std::size_t at = text.rfind(kMarker);
  if (at == std::string::npos || at + kMarker.size() >= text.size()) return std::nullopt;
  return text.substr(at + kMarker.size());
}

Result<ZoneClock> clock_in_zone(std::chrono::sys_seconds t, std::string_view zone) {
  const date::time_zone* found = nullptr;
  try {
    found = date::locate_zone(zone);
  } catch (const std::exception&) {
    return fail("unknown time zone: " + std::string(zone));
  }
  const auto local = found->to_local(t);
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss clock(local - day);
  ZoneClock out;
  out.minute = static_cast<int>(clock.minutes().count());
  out.hour = static_cast<int>(clock.hours().count());
  out.weekday = static_cast<int>(date::weekday(day).c_encoding());
  out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  return out;
}

}  // namespace halvet::platform
