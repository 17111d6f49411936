#include "mcp/mcp_servers/mcp_registry.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "infra/hook_slot.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "infra/time.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_servers/mcp_image_schema.h"
#include "mcp/mcp_servers/mcp_install.h"
#include "mcp/mcp_servers/mcp_role_groups.h"
#include "mcp/mcp_servers/mcp_state_store.h"

namespace halvet {
namespace {

std::string quoted_server_error(std::string_view code, std::string_view name) {
  return concat(code, ": '", name, "'");
}

std::vector<McpServerSummary> sorted_summaries(const McpServersStateStore& store) {
  std::vector<McpServerSummary> summaries;
  summaries.reserve(store.servers.size());
  for (const auto& [name, entry] : store.servers) summaries.push_back(mcp_server_summary(entry));
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const McpServerSummary& a, const McpServerSummary& b) { return a.name < b.name; });
  return summaries;
}

McpToolSummary tool_summary(const McpServerEntry& entry, const McpToolSnapshot& snapshot) {
  return McpToolSummary{snapshot.alias_name,
                        snapshot.original_name,
                        snapshot.description,
                        entry.name,
                        entry.enabled,
                        classify_tool_role(snapshot.original_name, snapshot.description, *snapshot.input_schema)};
}

enum class ProbeStore { refresh, enable };

Result<McpServerSummary> store_probe_result(const McpStatePath& path, const std::string& name,
                                            const McpTransportConfig& probed, const McpProbeOutcome& outcome,
                                            ProbeStore kind) {
  return change_mcp_state<McpServerSummary>(path, [&](McpServersStateStore& store) -> Result<McpServerSummary> {
    auto found = store.servers.find(name);
    if (found == store.servers.end()) return fail(quoted_server_error("MCP_SERVER_NOT_FOUND", name));
    McpServerEntry& entry = found->second;
    if (entry.transport != probed) {
      return fail(quoted_server_error(
          kind == ProbeStore::refresh ? "MCP_SERVER_CHANGED_DURING_REFRESH" : "MCP_SERVER_CHANGED_DURING_ENABLE", name));
    }
    if (kind == ProbeStore::enable) entry.enabled = true;
    apply_probe_result(entry, outcome);
    return mcp_server_summary(entry);
  });
}

HookSlot<std::function<void()>>& schema_index_refresh_slot() {
  static auto* slot = new HookSlot<std::function<void()>>();
  return *slot;
}

}  // namespace

std::string mcp_server_source_label(std::string_view source) {
  std::string normalized = normalize_server_source(source);
  if (normalized == "bundled" || normalized == "builtin" || normalized == "official" || normalized == "built_in") {
    return "official";
  }
  return normalized;
}

McpServerSummary mcp_server_summary(McpServerEntry entry) {
  McpServerSummary summary;
  summary.source = mcp_server_source_label(entry.source);
  summary.pinned = is_builtin_server(entry);
  summary.can_delete = !summary.pinned && (summary.source == "user" || summary.source == "local" ||
                                           summary.source == "custom" || summary.source == "workspace");
  const bool has_error = entry.last_error && !trim(*entry.last_error).empty();
  if (!entry.enabled) {
    summary.status = "disabled";
  } else if (!entry.tool_snapshots.empty() && !has_error) {
    summary.status = "active";
  } else {
    summary.status = "partial";
  }
  summary.transport = std::string(entry.transport.kind());
  if (const auto* stdio = entry.transport.stdio()) {
    summary.launcher = stdio->launcher == McpLauncher::Npx ? "npx" : "command";
  }
  summary.tools.reserve(entry.tool_snapshots.size());
  for (const McpToolSnapshot& snapshot : entry.tool_snapshots) summary.tools.push_back(tool_summary(entry, snapshot));
  summary.tool_count = summary.tools.size();
  summary.enabled = entry.enabled;
  summary.name = std::move(entry.name);
  summary.last_checked_at = std::move(entry.last_checked_at);
  summary.last_error = std::move(entry.last_error);
  return summary;
}

std::vector<McpServerSummary> list_mcp_server_summaries(const McpStatePath& path) {
  return sorted_summaries(*load_mcp_state_or_empty_shared(path));
}

std::vector<McpToolSummary> list_all_mcp_tools(const McpStatePath& path) {
  const auto store = load_mcp_state_or_empty_shared(path);
  std::vector<McpToolSummary> tools;
  for (const auto& [name, entry] : store->servers) {
    for (const McpToolSnapshot& snapshot : entry.tool_snapshots) tools.push_back(tool_summary(entry, snapshot));
  }
  std::stable_sort(tools.begin(), tools.end(),
                   [](const McpToolSummary& a, const McpToolSummary& b) { return a.alias_name < b.alias_name; });
  return tools;
}

std::vector<McpCatalogTool> collect_enabled_tool_snapshots(const McpStatePath& path) {
  // The list built from the last store read, rebuilt only when the shared read hands over
  // another store.
  struct CatalogCache {
    std::mutex mutex;
    std::shared_ptr<const McpServersStateStore> store;
    std::vector<McpCatalogTool> tools;
  };
  static auto* cache = new CatalogCache;

  const auto store = load_mcp_state_or_empty_shared(path);
  std::lock_guard held(cache->mutex);
  if (cache->store == store) return cache->tools;
  std::vector<McpCatalogTool> tools;
  for (const auto& [name, entry] : store->servers) {
    if (!entry.enabled) continue;
    for (const McpToolSnapshot& snapshot : entry.tool_snapshots) {
      // Most schemas have no image input: those are offered as the stored instance.
      const SharedValue<Json>& stored = snapshot.input_schema;
      tools.push_back(McpCatalogTool{snapshot.alias_name, snapshot.description,
                                     has_base64_image_input(*stored)
                                         ? SharedValue<Json>(rewrite_image_schema_inputs(*stored))
                                         : stored});
    }
  }
  std::stable_sort(tools.begin(), tools.end(),
                   [](const McpCatalogTool& a, const McpCatalogTool& b) { return a.alias_name < b.alias_name; });
  cache->store = store;
  cache->tools = std::move(tools);
  return cache->tools;
}

McpTurnToolTable collect_turn_mcp_tools(const McpStatePath& path) {
  // The table of the last store read, rebuilt only when the shared read hands over another
  // store. Its groupings and schemas are shared, so each copy handed out is cheap.
  struct TurnTableCache {
    std::mutex mutex;
    std::shared_ptr<const McpServersStateStore> store;
    McpTurnToolTable table;
  };
  static auto* cache = new TurnTableCache;

  const auto store = load_mcp_state_or_empty_shared(path);
  std::lock_guard held(cache->mutex);
  if (cache->store == store) return cache->table;
  McpTurnToolTable table;
  for (const auto& [name, entry] : store->servers) {
    if (!entry.enabled) continue;
    const std::vector<McpToolRole> roles = classify_snapshot_roles(entry.tool_snapshots);
    const SharedValue<McpServerRoleGroups> groups = group_tools_by_known_roles(entry.tool_snapshots, roles);
    for (std::size_t i = 0; i < entry.tool_snapshots.size(); ++i) {
      const McpToolSnapshot& snapshot = entry.tool_snapshots[i];
      table.insert_or_assign(snapshot.alias_name, McpTurnTool{entry.name, snapshot.original_name, groups,
                                                              entry.transport, snapshot.input_schema, roles[i]});
    }
  }
  cache->store = store;
  cache->table = std::move(table);
  return cache->table;
}

void store_probe_outcome(McpServerEntry& entry, const McpProbeOutcome& outcome, bool clear_tools_on_error) {
  const std::string now_text = rfc3339_utc_offset(now());
  entry.last_checked_at = now_text;
  entry.updated_at = now_text;
  if (outcome) {
    entry.tool_snapshots = *outcome;
    entry.last_error.reset();
    return;
  }
  entry.last_error = outcome.error();
  if (clear_tools_on_error) entry.tool_snapshots.clear();
}

void apply_probe_result(McpServerEntry& entry, const McpProbeOutcome& outcome) {
  store_probe_outcome(entry, outcome, true);
}

Result<McpServerSummary> install_mcp_server(const McpStatePath& path, const std::string& name, McpServerEntry entry,
                                            McpServerSummary summary) {
  return change_mcp_state<McpServerSummary>(path, [&](McpServersStateStore& store) -> Result<McpServerSummary> {
    if (store.servers.contains(name)) return fail(quoted_server_error("MCP_SERVER_ALREADY_EXISTS", name));
    store.servers.emplace(name, std::move(entry));
    return std::move(summary);
  });
}

Result<McpServerSummary> disable_mcp_server(const McpStatePath& path, const std::string& name) {
  return change_mcp_state<McpServerSummary>(path, [&](McpServersStateStore& store) -> Result<McpServerSummary> {
    auto found = store.servers.find(name);
    if (found == store.servers.end()) return fail(quoted_server_error("MCP_SERVER_NOT_FOUND", name));
    found->second.enabled = false;
    found->second.updated_at = rfc3339_utc_offset(now());
    return mcp_server_summary(found->second);
  });
}

Result<McpServerSummary> store_refresh_result(const McpStatePath& path, const std::string& name,
                                              const McpTransportConfig& probed, const McpProbeOutcome& outcome) {
  return store_probe_result(path, name, probed, outcome, ProbeStore::refresh);
}

Result<McpServerSummary> store_enable_result(const McpStatePath& path, const std::string& name,
                                             const McpTransportConfig& probed, const McpProbeOutcome& outcome) {
  return store_probe_result(path, name, probed, outcome, ProbeStore::enable);
}

Result<std::vector<McpServerSummary>> apply_refresh_results(const McpStatePath& path,
                                                            const std::vector<ServerProbeResult>& results) {
  return change_mcp_state<std::vector<McpServerSummary>>(
      path, [&](McpServersStateStore& store) -> Result<std::vector<McpServerSummary>> {
        for (const ServerProbeResult& result : results) {
          auto found = store.servers.find(result.server_name);
          if (found == store.servers.end()) continue;
          if (found->second.transport != result.transport) {
            write_log_line(kLogInfo, concat("[mcp-state] Skipping stale refresh result for '", result.server_name,
                                            "' because transport changed"));
            continue;
          }
          apply_probe_result(found->second, result.outcome);
        }
        return sorted_summaries(store);
      });
}

Status remove_mcp_server(const McpStatePath& path, const std::string& name) {
  auto removed = change_mcp_state<bool>(path, [&](McpServersStateStore& store) -> Result<bool> {
    if (store.servers.erase(name) == 0) return fail(quoted_server_error("MCP_SERVER_NOT_FOUND", name));
    return true;
  });
  if (!removed) return fail(std::move(removed.error()));
  return ok();
}

Status delete_mcp_server(std::string_view name) {
  const std::string normalized = ascii_lower(trim(name));
  auto path = mcp_state_path();
  if (!path) return fail("Failed to initialize MCP server manager: " + path.error());
  auto valid = validate_server_name(normalized);
  if (!valid) return fail(std::move(valid.error()));
  if (Status removed = remove_mcp_server(*path, *valid); !removed) return removed;
  request_mcp_schema_index_refresh();
  return ok();
}

void set_mcp_schema_index_refresh_hook(std::function<void()> hook) { schema_index_refresh_slot().set(std::move(hook)); }

void request_mcp_schema_index_refresh() {
  if (auto hook = schema_index_refresh_slot().get()) hook();
}

}  // namespace halvet
