#pragma once
// The operating system's wake-up entries: one per enabled scheduled task, which starts the
// program at the task's local time with the arguments that name it. The Linux adapter keeps
// them in the user's crontab (crontab_wakeup.h); tests use FakeWakeupAdapter.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"

namespace halvet::platform {

// When an entry fires, in the wall-clock time of the adapter's zone().
struct WakeupTime {
  enum class Kind { daily, weekly, hourly, once };
  Kind kind = Kind::daily;
  int minute = 0;
  int hour = 0;                // daily, weekly, once
  std::vector<int> weekdays;   // weekly: 0 = Sunday ... 6 = Saturday
  int day = 1;                 // once
  int month = 1;               // once
  bool operator==(const WakeupTime&) const = default;
};

struct WakeupEntry {
  std::string name;                   // "HalvetDesktop\\task.<id part>"
  WakeupTime when;
  std::vector<std::string> command;   // the program path, then its arguments
  std::vector<std::pair<std::string, std::string>> env;  // set before the command runs
  bool operator==(const WakeupEntry&) const = default;
};

class WakeupAdapter {
 public:
  virtual ~WakeupAdapter() = default;
  // Creates the entry, or replaces the one of that name.
  virtual Status install(const WakeupEntry& entry) = 0;
  // Removes the entry of that name; removing one that is not there is no error.
  virtual Status remove(std::string_view name) = 0;
  // Why the system cannot wake the program ("crontab not found"); none when it can.
  virtual std::optional<std::string> unavailable_reason() const { return std::nullopt; }
  // The zone whose wall clock the entries' times are read in ("Etc/UTC"); none: this
  // process's own local zone.
  virtual std::optional<std::string> zone() const { return std::nullopt; }
};

}  // namespace halvet::platform
