#pragma once
// The scheduler's runtime record behind one lock: the firings handed to the front end and
// not yet acknowledged, and the activation keys accepted in the last 90 seconds.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace halvet {

// One firing handed to the front end; its JSON form keeps the keys in this order.
struct SchedulerPendingTrigger {
  std::string run_id;
  std::string task_id;
  std::string task_name;
  std::string prompt;
  std::string trigger_source;
  std::string scheduled_at;
  std::string triggered_at;
  bool operator==(const SchedulerPendingTrigger&) const = default;
};

inline constexpr std::size_t kMaxPendingTriggers = 128;
inline constexpr std::int64_t kActivationWindowMs = 90'000;

struct SchedulerRuntimeState {
  std::mutex mutex;
  std::deque<SchedulerPendingTrigger> pending_triggers;  // oldest first, at most 128
  // "<task id>|<UTC slot>" -> acceptance time in ms since 1970.
  std::map<std::string, std::int64_t> recent_activations;
};

}  // namespace halvet
