/*
 * Brings the MCP servers up to date after start-up and then tells the windows. The task body
 * refreshes the built-in servers, reads the server table, probes the enabled user servers on a few
 * threads, stores the outcomes and starts the schema index refresh; then it broadcasts a new
 * control-plane snapshot. Each step reaches the rest of the program through a function in
 * McpBootstrapSeams, and an unset function counts as a failed step, except the index refresh,
 * which is skipped. Steps run in order on one thread apart from the probes, and a stop request is
 * checked between them.
 */
#include "main/mcp_bootstrap.h"

#include <exception>
#include <mutex>
#include <thread>

#include "app/control_plane/control_plane_snapshot.h"
#include "chat/requests/chat_manager.h"
#include "infra/http_client.h"
#include "infra/json.h"
#include "infra/logger.h"
#include "infra/tasks.h"
#include "infra/text.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_servers/mcp_builtin_servers.h"
#include "mcp/mcp_servers/mcp_probe.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "mcp/mcp_schema_index/schema_index_refresh.h"
#include "platform/shell/app.h"
#include "runtime/service_env.h"

namespace halvet::startup {

namespace fs = std::filesystem;

namespace {

// Runs one neighbour call; an exception becomes its error text, so one faulty
// neighbour cannot skip the broadcast.
template <class Fn>
auto guarded(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    // The lambda's return type is also this function's, so it must be one that fail() converts to,
    // such as Result or Status.
    return fail(e.what());
  } catch (...) {
    return fail("unknown exception");
  }
}

// Shared by the two failures that end the update early: reading the server table and storing the
// probe results.
void bootstrap_failed(const StartupLog& log, const std::string& error) {
  log.emit(kLogWarn, "resource.init",
           Json{{"status", "mcp_bootstrap_failed"},
                {"service", "mcp"},
                {"error_code", event_error_code(error)}});
}

// The probe's result for `server`, named after it with the transport as stored (the store
// compares that transport with the one it then holds); an exception becomes the error.
ServerProbeResult probe_one(const McpBootstrapSeams& seams, const McpServerEntry& server, std::stop_token stop) {
  // Starts as an error, so an unset probe function still yields a result and each server a lane
  // takes gets exactly one entry.
  McpProbeOutcome outcome = fail("MCP server probe unavailable");
  try {
    if (seams.probe_mcp_server) outcome = seams.probe_mcp_server(server, stop).outcome;
  } catch (const std::exception& e) {
    outcome = fail(e.what());
  } catch (...) {
    outcome = fail("unknown exception");
  }
  return ServerProbeResult{server.name, server.transport, std::move(outcome)};
}

// Keeps up to kMcpStartupProbeLimit probes running; results in the order they finish.
std::vector<ServerProbeResult> probe_candidates(const McpBootstrapSeams& seams,
                                                const std::vector<McpServerEntry>& candidates, std::stop_token stop) {
  // Guards both next and results. The probe itself runs outside the lock; holding it there would
  // make the lanes wait for each other and leave one probe running at a time.
  std::mutex mutex;
  std::size_t next = 0;
  std::vector<ServerProbeResult> results;
  results.reserve(candidates.size());
  const auto worker = [&] {
    for (;;) {
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex);
        // The stop request is checked where an index is claimed, so no new probe starts after it.
        // Probes already running receive the same token.
        if (next >= candidates.size() || stop.stop_requested()) return;
        index = next++;
      }
      ServerProbeResult result = probe_one(seams, candidates[index], stop);
      std::lock_guard lock(mutex);
      results.push_back(std::move(result));
    }
  };
  // With 10 candidates this gives 4 lanes, which are three helpers and the calling thread; with 2
  // candidates it gives 2 lanes and one helper.
  const std::size_t lanes = std::min(kMcpStartupProbeLimit, candidates.size());
  {
    // The jthreads join when this block ends. That has to happen before results is returned,
    // because the workers hold references to the locals of this function.
    std::vector<std::jthread> helpers;
    // The check for zero matters because lanes is unsigned: 0 - 1 would wrap to a huge size and
    // reserve would throw.
    helpers.reserve(lanes > 0 ? lanes - 1 : 0);
    for (std::size_t i = 1; i < lanes; ++i) helpers.emplace_back(worker);
    worker();  // this thread is one of the lanes
  }
  return results;
}

// Two stages, each guarded: build the snapshot, then emit it. The first failure is logged and ends
// the broadcast; the caller is told nothing.
void broadcast(const McpBootstrapSeams& seams) {
  auto snapshot = guarded([&]() -> Result<OrderedJson> {
    if (!seams.build_control_plane_snapshot) return fail("control plane unavailable");
    return seams.build_control_plane_snapshot(std::nullopt);
  });
  if (!snapshot) {
    seams.log.emit(kLogWarn, "control_plane.broadcast",
                   Json{{"status", "snapshot_failed"}, {"error_code", snapshot.error()}});
    return;
  }
  auto emitted = guarded([&]() -> Status {
    if (!seams.emit) return fail("event emission unavailable");
    return seams.emit(kControlPlaneUpdatedEvent, *snapshot);
  });
  if (!emitted) {
    seams.log.emit(kLogWarn, "control_plane.broadcast",
                   Json{{"status", "emit_failed"}, {"error_code", emitted.error()}});
  }
}

// Steps 1 to 6; returning early leads to the broadcast (or, on a stop request, to the end).
void update_servers(const McpBootstrapSeams& seams, std::stop_token stop) {
  auto state_path = guarded([&]() -> Result<fs::path> {
    if (!seams.mcp_state_path) return fail("MCP state path unavailable");
    return seams.mcp_state_path();
  });
  if (!state_path) return;  // nothing to update without the state file; not logged

  auto builtin = guarded([&]() -> Status {
    if (!seams.bootstrap_mcp_servers) return fail("MCP server bootstrap unavailable");
    return seams.bootstrap_mcp_servers(*state_path);
  });
  // Not a reason to stop: the user's servers are in the table whether or not the built-in ones
  // could be refreshed.
  if (!builtin) {
    seams.log.write_line(kLogInfo,
                         "[mcp-bootstrap] builtin bootstrap failed, continuing with user servers: " + builtin.error());
  }
  if (stop.stop_requested()) return;

  auto table = guarded([&]() -> Result<McpServerTable> {
    if (!seams.read_mcp_server_table) return fail("MCP server table unavailable");
    return seams.read_mcp_server_table(*state_path);
  });
  if (!table) {
    bootstrap_failed(seams.log, table.error());
    return;
  }

  std::vector<McpServerEntry> candidates;
  // Built-in servers are left out because the bootstrap step above has its own probing for them;
  // disabled servers are not contacted at all.
  for (const auto& [name, server] : *table) {
    if (server.enabled && !is_builtin_server(server)) candidates.push_back(server);
  }
  // With nothing probed there is nothing to store and no index refresh to start, but the caller
  // still broadcasts.
  if (candidates.empty()) return;

  auto results = probe_candidates(seams, candidates, stop);
  // After a stop request the results may cover only some of the candidates, so they are dropped
  // instead of stored.
  if (stop.stop_requested()) return;

  auto applied = guarded([&]() -> Status {
    if (!seams.apply_startup_probe_results) return fail("MCP probe results store unavailable");
    return seams.apply_startup_probe_results(*state_path, results);
  });
  if (!applied) {
    bootstrap_failed(seams.log, applied.error());
    return;
  }
  // Reached only once the results are stored; a failed store has already returned.
  if (seams.spawn_mcp_schema_index_refresh) {
    try {
      seams.spawn_mcp_schema_index_refresh();
    } catch (...) {
      // Starting the refresh is fire-and-forget; the next change refreshes the index.
    }
  }
}

}  // namespace

void install_mcp_manager_hooks() {
  set_mcp_schema_index_refresh_hook([] { spawn_mcp_schema_index_refresh(); });
  // The probe is fetched inside the hook, at each credential change, not once at installation.
  set_lumetra_credential_change_hook([] { handle_lumetra_credential_change(server_tools_probe()); });
}

// Both spellings count, and the comparison runs on the normalized text: " Built_In " becomes
// "built_in" and is accepted.
bool is_builtin_mcp_source(std::string_view source) {
  const std::string normalized = normalize_server_source(source);
  return normalized == "built_in" || normalized == "builtin";
}

// update_servers returns nothing, so an early end because of a failure and a full run both lead to
// the broadcast. Only a stop request suppresses it.
void run_deferred_mcp_bootstrap(const McpBootstrapSeams& seams, std::stop_token stop) {
  update_servers(seams, stop);
  if (stop.stop_requested()) return;
  broadcast(seams);
}

void deferred_mcp_bootstrap(const shell::App& app, std::stop_token stop) {
  run_deferred_mcp_bootstrap(default_mcp_bootstrap_seams(app), std::move(stop));
}

void spawn_deferred_mcp_bootstrap(McpBootstrapSeams seams) {
  // The seams move into the closure, so the task owns them and the caller may go away at once.
  spawn([seams = std::move(seams)](std::stop_token stop) { run_deferred_mcp_bootstrap(seams, std::move(stop)); });
}

// The lambdas that need the app capture it by value, so the seams may outlive the reference passed
// in. The log member stays empty, which selects the program's own logger.
McpBootstrapSeams default_mcp_bootstrap_seams(const shell::App& app) {
  McpBootstrapSeams seams;
  seams.mcp_state_path = [] { return mcp_state_path(); };
  // A user server goes through the bulk probe (15 s, an empty list is no error), one server
  // per lane; the task keeps the lanes.
  seams.probe_mcp_server = [app](const McpServerEntry& server, std::stop_token stop) {
    auto results = refresh_all_server_probes({{server.name, server.transport}}, &app, 1, kMcpBulkProbeTimeout, {},
                                             std::move(stop));
    // An empty list has no front() to take. It is answered as a cancelled request, so the server
    // still gets a result.
    if (results.empty()) {
      return ServerProbeResult{server.name, server.transport, fail(concat(kRequestCancelled, ": request cancelled"))};
    }
    return std::move(results.front());
  };
  // The built-ins are probed all at once through the single-server probe.
  seams.bootstrap_mcp_servers = [app](const fs::path& state_path) -> Status {
    // The address passed to the probe is that of the inner lambda's own copy of the app, valid as
    // long as that lambda exists.
    return halvet::bootstrap_mcp_servers(
        state_path, [app](const std::string& name, const McpTransportConfig& transport) {
          return probe_server_tools(name, transport, &app);
        });
  };
  seams.read_mcp_server_table = [](const fs::path& state_path) -> Result<McpServerTable> {
    auto store = with_state_lock(state_path);
    if (!store) return fail(std::move(store.error()));
    return McpServerTable(std::make_move_iterator(store->servers.begin()), std::make_move_iterator(store->servers.end()));
  };
  seams.apply_startup_probe_results = [](const fs::path& state_path, const std::vector<ServerProbeResult>& results) {
    return halvet::apply_startup_probe_results(state_path, results);
  };
  seams.spawn_mcp_schema_index_refresh = [] { spawn_mcp_schema_index_refresh(); };
  // The broadcast's build: no hub request, whatever the session asked.
  seams.build_control_plane_snapshot = [app](const std::optional<std::string>& session) -> Result<OrderedJson> {
    // Without a registered chat manager this is an error, which the broadcast logs as
    // snapshot_failed.
    const std::shared_ptr<ChatManager> manager = app.try_state<ChatManager>();
    if (!manager) return fail("chat state unavailable");
    auto snapshot = build_control_plane_snapshot(app, *manager, ControlPlaneBuildOptions{.session_id = session});
    if (!snapshot) return fail(std::move(snapshot.error()));
    return snapshot->to_json();
  };
  seams.emit = [app](std::string_view event, const OrderedJson& payload) -> Status {
    // The emission gives no status back here, so this function reports success unless something
    // throws; guarded() turns an exception into the emit_failed event.
    app.emit_text(event, payload.dump());
    return ok();
  };
  return seams;
}

}  // namespace halvet::startup
