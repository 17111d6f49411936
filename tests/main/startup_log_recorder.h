#pragma once
// Records what start-up steps log through their StartupLog seam.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/mcp_seed.h"

namespace halvet::testing {

struct LoggedEntry {
  std::string level;
  std::string event;  // empty for a plain line
  nlohmann::json fields;
  std::string message;  // plain lines only
};

class StartupLogRecorder {
 public:
  startup::StartupLog seam() {
    startup::StartupLog log;
    log.line = [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mutex_);
      entries_.push_back({std::string(level), "", nullptr, std::string(message)});
    };
    log.event = [this](std::string_view level, std::string_view event, const nlohmann::json& fields) {
      std::lock_guard lock(mutex_);
      entries_.push_back({std::string(level), std::string(event), fields, ""});
    };
    return log;
  }

  std::vector<LoggedEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

  // "LEVEL event {fields}" or "LEVEL message", one per entry: easy to compare whole.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) {
      out.push_back(e.event.empty() ? e.level + " " + e.message : e.level + " " + e.event + " " + e.fields.dump());
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedEntry> entries_;
};

}  // namespace halvet::testing
