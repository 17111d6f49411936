#pragma once
// The two built-in MCP servers of the maker's search service (patent-search, web-search):
// their entries for the selected region, seeding and rewriting the registry's copies,
// probing them at start-up and after a region switch, storing the start-up probe of the
// user's servers, and following changes of the user's search credential.
//
// Every change takes the state lock for load, change and save only (saving even when
// nothing changed); probes run without it, and a probe's outcome is stored only while the
// server's stored transport still equals the probed one. Probing is the caller's: each
// operation that probes takes the probe to use.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/result.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "mcp/mcp_servers/mcp_server_records.h"

namespace halvet {

inline constexpr std::string_view kPatentSearchServerName = "patent-search";
inline constexpr std::string_view kWebSearchServerName = "web-search";
// Settings holding the endpoint path of each built-in server below the region's connect
// domain; placeholders until the service's paths are configured.
inline constexpr std::string_view kPatentSearchPathSetting = "HALVET_MCP_PATENT_SEARCH_PATH";
inline constexpr std::string_view kWebSearchPathSetting = "HALVET_MCP_WEB_SEARCH_PATH";
inline constexpr std::string_view kDefaultPatentSearchPath = "/mcp/patent-search";
inline constexpr std::string_view kDefaultWebSearchPath = "/mcp/web-search";

// Probes one server for its tools (no state lock held): its snapshots or the error text.
using McpServerProbe =
    std::function<McpProbeOutcome(const std::string& server_name, const McpTransportConfig& transport)>;

// A server name with the transport it was probed with.
using McpProbedServer = std::pair<std::string, McpTransportConfig>;

// patent-search then web-search: source "builtin", enabled, streamable HTTP at
// <connect domain without trailing "/">/<endpoint path without leading "/"> with the
// credential provider and no token or headers, both times now, nothing probed yet.
std::vector<McpServerEntry> build_builtin_servers();

// For each built-in in order: inserted when no server has its name; a built-in entry whose
// transport differs gets the built transport, updated_at now, and no probe fields or tools
// (enabled and installed_at stay); a server the user installed under that name is left.
Status seed_builtin_servers(const McpStatePath& path, const std::vector<McpServerEntry>& builtins);

// The seeding's rewrite for the current region, without inserting a missing built-in.
Status rewrite_builtin_servers(const McpStatePath& path);

// Seeds the built-ins, then probes at once every enabled built-in not yet checked and
// stores the outcomes (apply_bootstrap_probe_results).
Status bootstrap_mcp_servers(const McpStatePath& path, const McpServerProbe& probe);

// Outcomes in the order of `probed`, stored with apply_probe_result where the transport
// still matches; others dropped silently.
Status apply_bootstrap_probe_results(const McpStatePath& path, const std::vector<McpProbedServer>& probed,
                                     const std::vector<McpProbeOutcome>& outcomes);

// The start-up probe of the user's servers: where the transport still matches, checked and
// updated now; snapshots replace the tools and clear last_error, an error is stored in
// last_error and keeps the previous tools.
Status apply_startup_probe_results(const McpStatePath& path, const std::vector<ServerProbeResult>& results);

// Probes at once every enabled server with a credential provider and stores the outcomes
// (apply_credential_refresh_results); then asks for the schema index refresh. Nothing to
// probe: nothing is saved.
Status refresh_credential_provider_servers(const McpStatePath& path, const McpServerProbe& probe);

// As apply_startup_probe_results, but an error naming MCP_AUTH_REQUIRED also empties the
// tools.
Status apply_credential_refresh_results(const McpStatePath& path, const std::vector<McpProbedServer>& probed,
                                        const std::vector<McpProbeOutcome>& outcomes);

// Every server with a credential provider: checked and updated now, last_error the
// auth-required text, no tools.
Status mark_credential_servers_auth_required(const McpStatePath& path);

// The region switch: "Invalid auth env: <name>" for a name other than stage, cn, us, eu;
// selects it, clears the skill hub's cache, stores auth_env in the preferences (an
// unreadable preferences file fails with its load error and nothing is written), rewrites
// the built-ins (a failure logged as config.env_switch), starts the background re-probe
// and logs "[config] Auth env switched to: <name>".
Status update_builtin_mcp_urls(std::string_view env_name, McpServerProbe probe);

// After the search credential changed: with a credential, rewrite the built-ins and start
// the background credential re-probe; without one, mark the credential servers as needing
// it. Failures are only logged (auth.lumetra_credential).
void handle_lumetra_credential_change(McpServerProbe probe);

// The skill hub's catalogue cache, which a region switch clears. The hub installs its
// clearing at start-up; until then clearing does nothing.
void set_clear_hub_skill_cache_hook(std::function<void()> hook);

}  // namespace halvet
