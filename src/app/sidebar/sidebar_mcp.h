#pragma once
// The sidebar's MCP server commands: probe every server again, enable (probing first) or
// disable one, install a new one after naming and probing it, re-probe the servers that
// authenticate through a credential provider, and suggest a name for an endpoint. The state
// lock is held only while the store is read or written, never across a probe; every store
// operation re-checks what the probe was made for. After a change the open sessions drop
// their cached MCP state and the schema index refreshes in the background. None of them
// broadcasts the control plane.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "mcp/mcp_servers/mcp_install.h"
#include "runtime/session/live_session.h"
#include "tools/mcp/mcp_server_view.h"

namespace halvet {

namespace shell {
class App;
}

// {"servers": [...]}: every server probed one after another (disabled ones included), the
// outcomes stored where the transport is unchanged, every row with its tools.
Result<OrderedJson> sidebar_refresh_mcp_servers(const shell::App* app, SessionTable& sessions,
                                                std::stop_token stop = {});

// "server name must not be empty" for a blank name, then the name rule. Enabling an enabled
// server changes nothing (no probe, no index refresh); a failed probe still enables
// ("partial", last_error set).
Result<McpServerView> sidebar_set_mcp_server_enabled(const shell::App* app, SessionTable& sessions,
                                                     std::string_view name, bool enabled, std::stop_token stop = {});

// A streamable-HTTP server is stored under the slug of the name it reports when that is a
// valid server name. "MCP_SERVER_ALREADY_EXISTS: '<name>'" before the probe and at insert; a
// failed probe stores nothing.
Result<McpServerView> sidebar_install_mcp_server(const shell::App* app, SessionTable& sessions,
                                                 McpInstallRequest request, std::stop_token stop = {});

// {"servers": [...]} after re-probing the enabled credential-provider servers.
Result<OrderedJson> sidebar_refresh_credential_provider_mcp_servers(SessionTable& sessions);

// {"suggested_name": <slug or null>} from one initialize request (10 s) to `url` as given;
// the request's error texts unchanged.
Result<OrderedJson> sidebar_fetch_mcp_server_name(const std::string& url, std::optional<std::string> bearer_token,
                                                  std::stop_token stop = {});

}  // namespace halvet
