#pragma once
// A wake-up adapter that keeps its entries in memory and records every call, for tests.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wakeup/wakeup.h"

namespace halvet::platform {

class FakeWakeupAdapter : public WakeupAdapter {
 public:
  Status install(const WakeupEntry& entry) override {
    std::lock_guard lock(mutex);
    calls.push_back("install " + entry.name);
    if (install_error) return fail(*install_error);
    entries[entry.name] = entry;
    return {};
  }
  Status remove(std::string_view name) override {
    std::lock_guard lock(mutex);
    calls.push_back("remove " + std::string(name));
    if (remove_error) return fail(*remove_error);
    entries.erase(std::string(name));
    return {};
  }
  std::optional<std::string> zone() const override { return zone_name; }

  std::mutex mutex;
  std::map<std::string, WakeupEntry> entries;
  std::vector<std::string> calls;
  std::optional<std::string> install_error;
  std::optional<std::string> remove_error;
  // The zone the entries are read in; none: the process's own.
  std::optional<std::string> zone_name;
};

}  // namespace halvet::platform
