#pragma once
// A fake front-end event channel that keeps every event it is handed.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/llm/stream/progress.h"

namespace halvet::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;  // as sent: compact JSON text
  nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

struct RecordingEmitter {
  std::vector<RecordedEvent> events;
  EventEmitter emitter() {
    return [this](std::string_view name, std::string payload) {
      events.push_back({std::string(name), std::move(payload)});
    };
  }
};

}  // namespace halvet::testing
