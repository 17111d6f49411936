#pragma once
// Wake-up entries in the user's crontab. Each entry is a marker comment naming it, followed
// by its cron line; installing reads the whole table (`crontab -l`), replaces that pair or
// appends it, and installs the whole text again (`crontab -`), so every other line stays
// byte for byte. Without a `crontab` program on the host command path installing does
// nothing and warns once per process: tasks then fire only while the program runs.
//
// Cron has no year and no catch-up: a one-time entry fires on its month and day and the
// scheduler removes it when it fires; a firing missed while the machine was off is lost.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wakeup/wakeup.h"

namespace halvet::platform {

inline constexpr std::string_view kCrontabUnavailableLine =
    "[scheduler] OS wake-up unavailable: crontab not found; scheduled tasks fire only while Halvet Desktop runs";

struct CrontabOptions {
  // The crontab program; absent when the host has none. Default: "crontab" looked up on the
  // host command search path.
  std::function<std::optional<std::filesystem::path>()> locate;
  // Longest run of one crontab call; a longer one is killed and fails.
  std::chrono::milliseconds timeout{30'000};
  // The zone cron reads the table in. Default: the machine's (system_zone_name).
  std::function<std::optional<std::string>()> zone;
};

class CrontabWakeupAdapter : public WakeupAdapter {
 public:
  explicit CrontabWakeupAdapter(CrontabOptions options = {});
  Status install(const WakeupEntry& entry) override;
  Status remove(std::string_view name) override;
  std::optional<std::string> unavailable_reason() const override;
  std::optional<std::string> zone() const override;

 private:
  Status replace(std::string_view name, const std::optional<std::string>& line);
  CrontabOptions options_;
  std::atomic<bool> unavailable_logged_{false};  // the program keeps one adapter
};

// The marker comment of an entry: "# " and its name.
std::string crontab_marker(std::string_view name);
// The five time fields: "M H * * *", "M H * * d,d" (weekdays above 6 skipped), "M * * * *",
// "M H D Mon *"; none for a weekly entry with no day left.
std::optional<std::string> cron_time_fields(const WakeupTime& when);
// The command as sh runs it: each word single-quoted, "%" written "\%" for cron, the
// variables first. A word or value with a line break is refused.
Result<std::string> cron_command_text(const WakeupEntry& entry);
// The table without the entry's pair, with `line` (its marker first) appended when given.
std::string replace_crontab_entry(std::string_view table, std::string_view name,
                                  const std::optional<std::string>& line);
// ["a", "b"]: each argument double-quoted, backslashes and quotes escaped.
std::string argument_list_literal(const std::vector<std::string>& args);

}  // namespace halvet::platform
