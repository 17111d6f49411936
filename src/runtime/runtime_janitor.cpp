#include "runtime/runtime_janitor.h"

#include "infra/json.h"
#include "infra/logger.h"
#include "infra/tasks.h"

namespace halvet {

std::atomic<bool>& runtime_janitor_running() {
  static std::atomic<bool> flag{false};
  return flag;
}

void runtime_janitor_task(std::chrono::seconds delay, std::string reason, std::string mode, std::stop_token stop) {
  struct ClearFlag {
    ~ClearFlag() { runtime_janitor_running() = false; }
  } clear;
  if (!sleep_for(delay, stop)) return;
  emit_log_event(kLogWarn, "runtime.janitor",
                 Json{{"status", "failed"}, {"reason", reason}, {"mode", mode}, {"error_code", "runtime janitor unavailable"}});
}

bool schedule_runtime_janitor(std::string_view reason, RuntimeJanitorTask task) {
  bool expected = false;
  if (!runtime_janitor_running().compare_exchange_strong(expected, true)) return false;
  spawn([task = std::move(task), reason = std::string(reason)](std::stop_token stop) {
    task(std::chrono::seconds(0), reason, std::string(kJanitorRuntimeExtended), stop);
  });
  return true;
}

}  // namespace halvet
