/*
 * Runs an MCP re-probe as a detached pool task, with both entry points differing only in the event
 * and status text they give the shared helper.
 */
#include "runtime/env_switch.h"

#include <string_view>
#include <utility>

#include "infra/logger.h"
#include "infra/tasks.h"

namespace halvet {
namespace {

// Both texts are captured as views and must outlive the task, which holds for the string literals
// passed below.
void spawn_reprobe(McpReprobeFn run, std::string_view event, std::string_view failed_status) {
  spawn([run = std::move(run), event, failed_status](std::stop_token) mutable {
    // An empty function counts as success, so nothing is logged.
    Status status = run ? run() : Status{};
    run = nullptr;  // release the manager handle before logging
    if (!status) {
      emit_log_event(kLogWarn, event,
                     nlohmann::json{{"status", failed_status}, {"error_code", std::move(status.error())}});
    }
  });
}

}  // namespace

void spawn_env_switch_reprobe(McpReprobeFn bootstrap) {
  spawn_reprobe(std::move(bootstrap), "config.env_switch", "mcp_reprobing_failed");
}

void spawn_credential_reprobe(McpReprobeFn refresh) {
  spawn_reprobe(std::move(refresh), "auth.lumetra_credential", "mcp_credential_provider_reprobe_failed");
}

}  // namespace halvet
