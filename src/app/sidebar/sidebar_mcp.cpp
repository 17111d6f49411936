#include "app/sidebar/sidebar_mcp.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/cancel.h"
#include "infra/text.h"
#include "infra/time.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_servers/mcp_builtin_servers.h"
#include "mcp/mcp_servers/mcp_probe.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "mcp/mcp_servers/mcp_search_credential.h"
#include "mcp/mcp_servers/mcp_server_name.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "mcp/mcp_stream_http/mcp_http_operations.h"

namespace halvet {

namespace {

Result<std::filesystem::path> sidebar_mcp_state_path() {
  auto path = mcp_state_path();
  if (!path) return fail("Failed to initialize MCP server manager: " + path.error());
  return path;
}

std::string sidebar_mcp_not_found(std::string_view name) {
  return "MCP_SERVER_NOT_FOUND: '" + std::string(name) + "'";
}

OrderedJson sidebar_server_list_json(const std::vector<McpServerView>& views) {
  OrderedJson rows = OrderedJson::array();
  for (const McpServerView& view : views) rows.push_back(mcp_server_item_json(view));
  OrderedJson out;
  out["servers"] = std::move(rows);
  return out;
}

// The row of a changed server, its cached state dropped from the open sessions.
McpServerView sidebar_finish_server(SessionTable& sessions, McpServerSummary summary) {
  McpServerView view = summarize_mcp_server_tools(std::move(summary));
  purge_mcp_server_from_sessions(sessions, view.name);
  return view;
}

}  // namespace

Result<OrderedJson> sidebar_refresh_mcp_servers(const shell::App* app, SessionTable& sessions, std::stop_token stop) {
  auto path = sidebar_mcp_state_path();
  if (!path) return fail(std::move(path.error()));
  auto store = with_state_lock(*path);
  if (!store) return fail(std::move(store.error()));
  std::vector<ServerProbeResult> results;
  for (const auto& [name, entry] : store->servers) {
    McpProbeOutcome outcome = probe_server_tools(name, entry.transport, app, stop);
    // A page that went away stores nothing: its stopped probes are no outcome of the servers.
    if (Status live = check_request_cancelled(stop); !live) return fail(std::move(live.error()));
    results.push_back({name, entry.transport, std::move(outcome)});
  }
  auto summaries = apply_refresh_results(*path, results);
  if (!summaries) return fail(std::move(summaries.error()));
  request_mcp_schema_index_refresh();
  std::vector<McpServerView> views = mcp_server_sidebar_view(std::move(*summaries));
  purge_mcp_server_from_sessions(sessions, std::nullopt);
  return sidebar_server_list_json(views);
}

Result<McpServerView> sidebar_set_mcp_server_enabled(const shell::App* app, SessionTable& sessions,
                                                     std::string_view name, bool enabled, std::stop_token stop) {
  const std::string trimmed(trim(name));
  if (trimmed.empty()) return fail("server name must not be empty");
  auto path = sidebar_mcp_state_path();
  if (!path) return fail(std::move(path.error()));
  auto valid = validate_server_name(trimmed);
  if (!valid) return fail(std::move(valid.error()));

  if (!enabled) {
    auto summary = disable_mcp_server(*path, *valid);
    if (!summary) return fail(std::move(summary.error()));
    request_mcp_schema_index_refresh();
    return sidebar_finish_server(sessions, std::move(*summary));
  }

  auto store = with_state_lock(*path);
  if (!store) return fail(std::move(store.error()));
  const McpServerEntry* found = find_mcp_server_entry(store->servers, *valid);
  if (found == nullptr) return fail(sidebar_mcp_not_found(*valid));
  if (found->enabled) {
    // Nothing probed or written: the server as stored now.
    auto again = with_state_lock(*path);
    if (!again) return fail(std::move(again.error()));
    const McpServerEntry* current = find_mcp_server_entry(again->servers, *valid);
    if (current == nullptr) return fail(sidebar_mcp_not_found(*valid));
    return sidebar_finish_server(sessions, mcp_server_summary(*current));
  }
  const McpTransportConfig probed = found->transport;
  const std::string server = found->name;
  McpProbeOutcome outcome = probe_server_tools(server, probed, app, stop);
  if (Status live = check_request_cancelled(stop); !live) return fail(std::move(live.error()));
  auto stored = store_enable_result(*path, server, probed, outcome);
  if (!stored) return fail(std::move(stored.error()));
  request_mcp_schema_index_refresh();
  return sidebar_finish_server(sessions, std::move(*stored));
}

Result<McpServerView> sidebar_install_mcp_server(const shell::App* app, SessionTable& sessions,
                                                 McpInstallRequest request, std::stop_token stop) {
  auto path = sidebar_mcp_state_path();
  if (!path) return fail(std::move(path.error()));
  auto requested = validate_server_name(request.name);
  if (!requested) return fail(std::move(requested.error()));
  auto transport = validate_mcp_install(std::move(request));
  if (!transport) return fail(std::move(transport.error()));

  std::string name = std::move(*requested);
  if (const auto* http = transport->http()) {
    auto bearer = require_mcp_auth(http->bearer_token, http->credential_provider.has_value());
    if (!bearer) return fail(std::move(bearer.error()));
    // A failed, unanswered or unusable reply keeps the requested name.
    if (auto reported = fetch_mcp_server_name(http->url, http->headers, *bearer, stop)) name = std::move(*reported);
  }

  auto store = with_state_lock(*path);
  if (!store) return fail(std::move(store.error()));
  if (store->servers.contains(name)) return fail("MCP_SERVER_ALREADY_EXISTS: '" + name + "'");
  auto snapshots = probe_server_tools(name, *transport, app, stop);
  if (!snapshots) return fail(std::move(snapshots.error()));
  if (Status live = check_request_cancelled(stop); !live) return fail(std::move(live.error()));

  McpServerEntry entry;
  entry.name = name;
  entry.source = default_server_source();
  entry.enabled = true;
  entry.transport = std::move(*transport);
  entry.tool_snapshots = std::move(*snapshots);
  entry.last_checked_at = rfc3339_utc_offset(now());
  entry.installed_at = rfc3339_utc_offset(now());
  entry.updated_at = entry.installed_at;
  McpServerSummary summary = mcp_server_summary(entry);
  auto installed = install_mcp_server(*path, name, std::move(entry), std::move(summary));
  if (!installed) return fail(std::move(installed.error()));
  request_mcp_schema_index_refresh();
  return sidebar_finish_server(sessions, std::move(*installed));
}

Result<OrderedJson> sidebar_refresh_credential_provider_mcp_servers(SessionTable& sessions) {
  auto path = sidebar_mcp_state_path();
  if (!path) return fail(std::move(path.error()));
  if (Status refreshed = refresh_credential_provider_servers(*path, server_tools_probe()); !refreshed)
    return fail(std::move(refreshed.error()));
  std::vector<McpServerView> views = mcp_server_sidebar_view(list_mcp_server_summaries(*path));
  purge_mcp_server_from_sessions(sessions, std::nullopt);
  return sidebar_server_list_json(views);
}

Result<OrderedJson> sidebar_fetch_mcp_server_name(const std::string& url, std::optional<std::string> bearer_token,
                                                  std::stop_token stop) {
  auto reported =
      fetch_streamable_http_server_name(url, {}, std::move(bearer_token), std::move(stop), kMcpHttpNameLookupTimeoutSecs);
  if (!reported) return fail(std::move(reported.error()));
  OrderedJson out;
  std::optional<std::string> slug = *reported ? slugify_server_name(**reported) : std::nullopt;
  out["suggested_name"] = slug ? OrderedJson(*slug) : OrderedJson();
  return out;
}

}  // namespace halvet
