#include "mcp/mcp_stream_http/mcp_http_operations.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "infra/version.h"
#include "mcp/mcp_stream_http/mcp_http_request.h"
#include "mcp/mcp_stream_http/mcp_http_session.h"

namespace halvet {

namespace {

struct OpenedMcpHttpSession {
  McpHttpClient client;
  McpHttpSession session;
};

// Client and session of one operation, after initialize and, when asked, the initialized
// notification.
Result<OpenedMcpHttpSession> open_mcp_http_session(const std::string& url,
                                                   const std::map<std::string, std::string>& headers,
                                                   std::optional<std::string> bearer_token, std::uint64_t timeout_secs,
                                                   bool send_initialized, std::stop_token stop, Json* initialize_result) {
  auto client = build_mcp_http_client(std::move(stop));
  if (!client) return fail(client.error());
  auto session = with_header_map(new_mcp_http_session(url, timeout_secs, std::move(bearer_token)), headers);
  auto initialized = mcp_http_initialize(session, *client, kMcpClientName, kAppVersion);
  if (!initialized) return fail(initialized.error());
  if (initialize_result) *initialize_result = std::move(*initialized);
  if (send_initialized) {
    if (auto sent = mcp_http_send_initialized(session, *client); !sent) return fail(sent.error());
  }
  return OpenedMcpHttpSession{std::move(*client), std::move(session)};
}

}  // namespace

std::vector<McpHttpProbedTool> mcp_http_tools_from_list_result(const Json& result) {
  std::vector<McpHttpProbedTool> tools;
  const Json* list = json_member(result, "tools");
  if (!list || !list->is_array()) return tools;
  for (const Json& item : *list) {
    const Json* name = json_member(item, "name");
    if (!name || !name->is_string()) continue;
    McpHttpProbedTool tool;
    tool.name = name->get<std::string>();
    if (const Json* d = json_member(item, "description"); d && d->is_string()) tool.description = d->get<std::string>();
    if (const Json* schema = json_member(item, "inputSchema")) tool.input_schema = *schema;
    else if (const Json* alt = json_member(item, "input_schema")) tool.input_schema = *alt;
    else tool.input_schema = {{"type", "object"}, {"properties", Json::object()}};
    tools.push_back(std::move(tool));
  }
  return tools;
}

Result<std::vector<McpHttpProbedTool>> probe_streamable_http_server(const McpTransportConfig::StreamableHttp& transport,
                                                                    std::optional<std::string> bearer_token,
                                                                    std::stop_token stop) {
  auto opened = open_mcp_http_session(transport.url, transport.headers, std::move(bearer_token),
                                      kMcpHttpProbeTimeoutSecs, true, std::move(stop), nullptr);
  if (!opened) return fail(opened.error());
  auto listed = mcp_http_request(opened->session, opened->client, "tools/list", "mcp-tools-list", Json::object());
  if (!listed) return fail(listed.error());
  return mcp_http_tools_from_list_result(*listed);
}

Result<Json> call_streamable_http_tool(const McpTransportConfig::StreamableHttp& transport,
                                       std::optional<std::string> bearer_token, std::string_view tool_name,
                                       const Json& arguments, std::string_view request_id, std::stop_token stop) {
  auto opened = open_mcp_http_session(transport.url, transport.headers, std::move(bearer_token),
                                      kMcpHttpCallTimeoutSecs, true, std::move(stop), nullptr);
  if (!opened) return fail(opened.error());
  const Json params = {{"arguments", arguments}, {"name", std::string(tool_name)}};
  return mcp_http_request(opened->session, opened->client, "tools/call", request_id, params);
}

Result<std::optional<std::string>> fetch_streamable_http_server_name(const std::string& url,
                                                                      const std::map<std::string, std::string>& headers,
                                                                      std::optional<std::string> bearer_token,
                                                                      std::stop_token stop, std::uint64_t timeout_secs) {
  Json result;
  auto opened = open_mcp_http_session(url, headers, std::move(bearer_token), timeout_secs, false,
                                      std::move(stop), &result);
  if (!opened) return fail(opened.error());
  const Json* name = json_member(json_member(result, "serverInfo"), "name");
  if (name && name->is_string()) return std::optional<std::string>(name->get<std::string>());
  return std::optional<std::string>();
}

}  // namespace halvet
