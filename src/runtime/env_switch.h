#pragma once
// Background MCP re-probes after an environment switch or a search-service credential
// change. Probing can take slow network requests, so the commands that make these changes
// start one detached task on the worker pool and return at once; the task only logs a
// failure. Nothing awaits, cancels or retries it; a later change starts a new task.
#include <functional>

#include "infra/result.h"

namespace halvet {

// The MCP manager's operation, with the manager handle captured (moved into the task and
// released when the task ends).
using McpReprobeFn = std::function<Status()>;

// Runs `bootstrap` (build, probe and store the built-in servers of the environment
// selected when it runs). A failure logs the WARN event "config.env_switch" with
// status "mcp_reprobing_failed" and error_code the whole error text. Started by the
// environment switch after the new selection has been stored and saved.
void spawn_env_switch_reprobe(McpReprobeFn bootstrap);

// Runs `refresh` (probe again the servers that take their credential from a credential
// provider). A failure logs the WARN event "auth.lumetra_credential" with status
// "mcp_credential_provider_reprobe_failed" and error_code the whole error text. The
// caller starts it only when a credential is present.
void spawn_credential_reprobe(McpReprobeFn refresh);

}  // namespace halvet
