/*
 * Keeps the built-in MCP servers in the stored server list and updates stored entries after
 * probes, credential changes and environment switches. Probing follows one pattern: names and
 * transports are picked from the state, the servers are probed in parallel, and the outcomes are
 * applied in a separate state change that skips entries removed or altered meanwhile. Built-in
 * URLs derive from the selected environment, so a switch selects it first, then rewrites the
 * stored entries, then has them probed again.
 */
#include "mcp/mcp_servers/mcp_builtin_servers.h"

#include <optional>
#include <thread>

#include "infra/hook_slot.h"
#include "infra/logger.h"
#include "infra/remote_config.h"
#include "infra/text.h"
#include "infra/time.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_servers/mcp_search_credential.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "runtime/env_switch.h"
#include "runtime/prefs.h"
#include "runtime/service_env.h"

namespace halvet {
namespace {

// The slot is created on first use and never freed, so setting or reading the hook does not depend
// on the order in which static objects are built or destroyed.
HookSlot<std::function<void()>>& hub_cache_clear_slot() {
  static auto* slot = new HookSlot<std::function<void()>>();
  return *slot;
}

std::string builtin_endpoint_url(std::string_view path_setting, std::string_view default_path) {
  const std::optional<std::string> configured = read_env_trimmed(path_setting);
  // May point into `configured`, which therefore has to live until the result is built. Slashes
  // are stripped from the start of the path here and from the end of the domain below, so exactly
  // one joins them: a path "//a/b" ends up as "/a/b" after the domain.
  std::string_view path = configured ? std::string_view(*configured) : default_path;
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::string_view domain = service_environment(selected_environment_index()).connect_domain;
  return concat(without_trailing_slashes(domain), "/", path);
}

McpServerEntry builtin_entry(std::string_view name, std::string url, const std::string& now_text) {
  McpServerEntry entry;
  entry.name = std::string(name);
  entry.source = "builtin";
  entry.enabled = true;
  McpTransportConfig::StreamableHttp http;
  http.url = std::move(url);
  // The entry names the provider of the credential and does not hold the credential itself. It is
  // also what has_credential_provider looks for, so it decides which entries a credential change
  // touches.
  http.credential_provider = McpCredentialProvider::LumetraAccessKey;
  entry.transport.value = std::move(http);
  entry.installed_at = now_text;
  entry.updated_at = now_text;
  return entry;
}

bool has_credential_provider(const McpServerEntry& entry) {
  const auto* http = entry.transport.http();
  return http && http->credential_provider.has_value();
}

// Steps 2 to 4 of the seeding for one built-in (a missing one is inserted only when asked).
void seed_one_builtin(McpServersStateStore& store, const McpServerEntry& builtin, bool insert_missing) {
  auto found = store.servers.find(builtin.name);
  if (found == store.servers.end()) {
    if (insert_missing) store.servers.emplace(builtin.name, builtin);
    return;
  }
  McpServerEntry& stored = found->second;
  // A server that has the same name but is not built-in stays as it is. So does a built-in with an
  // equal transport, whose check time and tool snapshots still apply.
  if (!is_builtin_server(stored) || stored.transport == builtin.transport) return;
  stored.transport = builtin.transport;
  stored.updated_at = rfc3339_utc_offset(now());
  // The last check, error and tools belong to the former transport. Clearing the check time also
  // makes an enabled server eligible for the probe in bootstrap_mcp_servers. The enabled flag and
  // installed_at are kept.
  stored.last_checked_at.reset();
  stored.last_error.reset();
  stored.tool_snapshots.clear();
}

// Runs every probe on its own thread at once and waits for all; outcomes in input order.
std::vector<McpProbeOutcome> probe_all_at_once(const std::vector<McpProbedServer>& servers,
                                               const McpServerProbe& probe) {
  // Each slot starts as a failure, so without a probe every server still gets an outcome. The
  // vector has its full size before the threads start, so each one writes its own element without
  // a lock.
  std::vector<McpProbeOutcome> outcomes(servers.size(), McpProbeOutcome(fail("MCP server probe unavailable")));
  if (!probe) return outcomes;
  {
    // Leaving this inner block destroys the threads, which joins them; the outcomes must not be
    // read before that.
    std::vector<std::jthread> running;
    running.reserve(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
      // The index is captured by value because the loop goes on changing it. The references stay
      // valid, as the threads are joined before the function returns.
      running.emplace_back([&, i] {
        // An exception leaving a thread's function would terminate the process, so it becomes this
        // server's failed outcome instead.
        try {
          outcomes[i] = probe(servers[i].first, servers[i].second);
        } catch (const std::exception& e) {
          outcomes[i] = fail(e.what());
        } catch (...) {
          outcomes[i] = fail("unknown exception");
        }
      });
    }
  }
  return outcomes;
}

// Applies each outcome to the server of that name whose transport still equals the probed
// one; `store_one` makes the change.
template <class StoreOne>
Status apply_matching(const McpStatePath& path, const std::vector<McpProbedServer>& probed,
                      const std::vector<McpProbeOutcome>& outcomes, StoreOne&& store_one) {
  return change_mcp_state<void>(path, [&](McpServersStateStore& store) -> Status {
    for (std::size_t i = 0; i < probed.size() && i < outcomes.size(); ++i) {
      auto found = store.servers.find(probed[i].first);
      // While the probes ran, the entry may have been removed or given another URL; the outcome
      // then says nothing about what is stored now.
      if (found == store.servers.end() || found->second.transport != probed[i].second) continue;
      store_one(found->second, outcomes[i]);
    }
    return ok();
  });
}

void log_credential_event(std::string_view status, const std::string& error) {
  emit_log_event(kLogWarn, "auth.lumetra_credential", Json{{"status", status}, {"error_code", error}});
}

}  // namespace

std::vector<McpServerEntry> build_builtin_servers() {
  const std::string now_text = rfc3339_utc_offset(now());
  return {
      builtin_entry(kPatentSearchServerName, builtin_endpoint_url(kPatentSearchPathSetting, kDefaultPatentSearchPath),
                    now_text),
      builtin_entry(kWebSearchServerName, builtin_endpoint_url(kWebSearchPathSetting, kDefaultWebSearchPath), now_text),
  };
}

Status seed_builtin_servers(const McpStatePath& path, const std::vector<McpServerEntry>& builtins) {
  return change_mcp_state<void>(path, [&](McpServersStateStore& store) -> Status {
    for (const McpServerEntry& builtin : builtins) seed_one_builtin(store, builtin, true);
    return ok();
  });
}

Status rewrite_builtin_servers(const McpStatePath& path) {
  const std::vector<McpServerEntry> builtins = build_builtin_servers();
  return change_mcp_state<void>(path, [&](McpServersStateStore& store) -> Status {
    // With false, a built-in absent from the store is not added here, unlike in
    // seed_builtin_servers.
    for (const McpServerEntry& builtin : builtins) seed_one_builtin(store, builtin, false);
    return ok();
  });
}

Status bootstrap_mcp_servers(const McpStatePath& path, const McpServerProbe& probe) {
  // Seeding comes first so that built-ins just inserted, or reset because their transport changed,
  // are already in the state read below.
  if (Status seeded = seed_builtin_servers(path, build_builtin_servers()); !seeded) return seeded;
  auto store = with_state_lock(path);
  if (!store) return fail(std::move(store.error()));
  std::vector<McpProbedServer> selected;
  for (const auto& [name, entry] : store->servers) {
    // A built-in with a recorded check time is passed over until something clears that time, as a
    // transport change does.
    if (is_builtin_server(entry) && entry.enabled && !entry.last_checked_at) selected.emplace_back(name, entry.transport);
  }
  if (selected.empty()) return ok();
  return apply_bootstrap_probe_results(path, selected, probe_all_at_once(selected, probe));
}

Status apply_bootstrap_probe_results(const McpStatePath& path, const std::vector<McpProbedServer>& probed,
                                     const std::vector<McpProbeOutcome>& outcomes) {
  return apply_matching(path, probed, outcomes,
                        [](McpServerEntry& entry, const McpProbeOutcome& outcome) { apply_probe_result(entry, outcome); });
}

Status apply_startup_probe_results(const McpStatePath& path, const std::vector<ServerProbeResult>& results) {
  return change_mcp_state<void>(path, [&](McpServersStateStore& store) -> Status {
    for (const ServerProbeResult& result : results) {
      auto found = store.servers.find(result.server_name);
      // Each result carries its own server name and transport, so no parallel list of probed
      // servers is needed for the match.
      if (found == store.servers.end() || found->second.transport != result.transport) continue;
      store_probe_outcome(found->second, result.outcome, false);
    }
    return ok();
  });
}

Status refresh_credential_provider_servers(const McpStatePath& path, const McpServerProbe& probe) {
  auto store = with_state_lock(path);
  if (!store) return fail(std::move(store.error()));
  std::vector<McpProbedServer> selected;
  for (const auto& [name, entry] : store->servers) {
    // Selects by provider, not by origin, so an entry that is not built-in qualifies as well. An
    // earlier check does not matter, since a changed credential can change the outcome.
    if (entry.enabled && has_credential_provider(entry)) selected.emplace_back(name, entry.transport);
  }
  if (selected.empty()) return ok();
  Status stored = apply_credential_refresh_results(path, selected, probe_all_at_once(selected, probe));
  // Asked for only once the outcomes are stored, because the index refresh reads its tools from
  // the stored snapshots.
  if (stored) request_mcp_schema_index_refresh();
  return stored;
}

Status apply_credential_refresh_results(const McpStatePath& path, const std::vector<McpProbedServer>& probed,
                                        const std::vector<McpProbeOutcome>& outcomes) {
  return apply_matching(path, probed, outcomes, [](McpServerEntry& entry, const McpProbeOutcome& outcome) {
    // The flag is true just for a failed probe whose text contains MCP_AUTH_REQUIRED. The test for
    // failure has to come first, since a successful outcome has no error to read.
    store_probe_outcome(entry, outcome, !outcome && outcome.error().find("MCP_AUTH_REQUIRED") != std::string::npos);
  });
}

Status mark_credential_servers_auth_required(const McpStatePath& path) {
  return change_mcp_state<void>(path, [&](McpServersStateStore& store) -> Status {
    const std::string now_text = rfc3339_utc_offset(now());
    for (auto& [name, entry] : store.servers) {
      // Disabled entries with a provider are marked too, whereas
      // refresh_credential_provider_servers probes enabled ones only.
      if (!has_credential_provider(entry)) continue;
      entry.updated_at = now_text;
      entry.last_checked_at = now_text;
      entry.last_error = std::string(kMcpAuthRequiredText);
      entry.tool_snapshots.clear();
    }
    return ok();
  });
}

Status update_builtin_mcp_urls(std::string_view env_name, McpServerProbe probe) {
  // A name that does not parse ends the call before anything has changed.
  auto env = parse_auth_env(env_name);
  if (!env) return fail(std::move(env.error()));
  // Has to precede the rewrite below, because builtin_endpoint_url takes the domain from the
  // environment selected at that moment.
  select_environment(*env);
  if (auto clear = hub_cache_clear_slot().get()) clear();
  const std::string name(env_name);
  if (Status saved = update_user_preferences([&](UserPreferences& prefs) -> Status {
        prefs.auth_env = name;
        return ok();
      });
      !saved) {
    // The stored URLs are still untouched at this point; the environment is already selected.
    return saved;
  }
  if (auto path = mcp_state_path()) {
    // A failed rewrite is logged and does not fail the switch. The probe run started below seeds
    // the built-ins again with the current URLs, so it can still bring the entries up to date.
    if (Status rewritten = rewrite_builtin_servers(*path); !rewritten) {
      emit_log_event(kLogWarn, "config.env_switch",
                     Json{{"status", "mcp_url_update_failed"}, {"error_code", rewritten.error()}});
    }
    spawn_env_switch_reprobe(
        [path = *path, probe = std::move(probe)]() -> Status { return bootstrap_mcp_servers(path, probe); });
  }
  write_log_line(kLogInfo, "[config] Auth env switched to: " + name);
  return ok();
}

void handle_lumetra_credential_change(McpServerProbe probe) {
  auto path = mcp_state_path();
  if (!path) return;
  // With a credential the built-in URLs are brought up to date before the servers are probed
  // again. Without one no probe is run and the entries are only marked.
  if (current_search_credential()) {
    if (Status rewritten = rewrite_builtin_servers(*path); !rewritten) {
      log_credential_event("mcp_builtin_refresh_reset_failed", rewritten.error());
    }
    spawn_credential_reprobe([path = *path, probe = std::move(probe)]() -> Status {
      return refresh_credential_provider_servers(path, probe);
    });
    return;
  }
  if (Status marked = mark_credential_servers_auth_required(*path); !marked) {
    log_credential_event("mcp_credential_provider_auth_required_mark_failed", marked.error());
  }
}

void set_clear_hub_skill_cache_hook(std::function<void()> hook) { hub_cache_clear_slot().set(std::move(hook)); }

}  // namespace halvet
