#pragma once
// The scheduler's runtime record behind one lock: pending triggers and in-flight runs.
#include <mutex>
#include <string>
#include <vector>

namespace halvet {

struct SchedulerRuntimeState {
  std::mutex mutex;
  std::vector<std::string> pending_trigger_ids;
  std::vector<std::string> running_task_ids;
};

}  // namespace halvet
