// The MCP client side of the conformance runner: `mcp_conformance_client <server URL>`, the
// scenario named in MCP_CONFORMANCE_SCENARIO. It drives the program's own streamable HTTP
// transport the way a probe and a tool call do: initialize, notifications/initialized,
// tools/list (first page), then tools/call for every listed tool with arguments made from
// its input schema. Exit status 0 when every step succeeded; the first failure is printed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/version.h"
#include "mcp/mcp_stream_http/mcp_http_operations.h"
#include "mcp/mcp_stream_http/mcp_http_request.h"
#include "mcp/mcp_stream_http/mcp_http_session.h"

namespace {

using halvet::Json;

// A value of the schema's type: what a tool with simple parameters accepts.
Json sample_value(const Json& schema) {
  const Json* type = halvet::json_member(schema, "type");
  const std::string kind = type && type->is_string() ? type->get<std::string>() : "string";
  if (const Json* values = halvet::json_member(schema, "enum"); values && values->is_array() && !values->empty())
    return values->front();
  if (kind == "number" || kind == "integer") return 1;
  if (kind == "boolean") return true;
  if (kind == "array") return Json::array();
  if (kind == "object") return Json::object();
  return "test";
}

Json sample_arguments(const Json& input_schema) {
  Json arguments = Json::object();
  const Json* properties = halvet::json_member(input_schema, "properties");
  if (!properties || !properties->is_object()) return arguments;
  for (const auto& [name, schema] : properties->items()) arguments[name] = sample_value(schema);
  return arguments;
}

int report_failure(const std::string& step, const std::string& error) {
  std::fprintf(stderr, "%s failed: %s\n", step.c_str(), error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mcp_conformance_client <server URL>\n");
    return 2;
  }
  const std::string url = argv[argc - 1];
  const char* scenario = std::getenv("MCP_CONFORMANCE_SCENARIO");
  std::fprintf(stderr, "scenario %s against %s\n", scenario ? scenario : "(none)", url.c_str());

  auto client = halvet::build_mcp_http_client();
  if (!client) return report_failure("client", client.error());
  auto session = halvet::new_mcp_http_session(url, 10, std::nullopt);
  auto initialized = halvet::mcp_http_initialize(session, *client, halvet::kMcpClientName, halvet::kAppVersion);
  if (!initialized) return report_failure("initialize", initialized.error());
  if (auto sent = halvet::mcp_http_send_initialized(session, *client); !sent)
    return report_failure("notifications/initialized", sent.error());
  auto listed = halvet::mcp_http_request(session, *client, "tools/list", "mcp-tools-list", Json::object());
  if (!listed) return report_failure("tools/list", listed.error());
  int call = 0;
  for (const auto& tool : halvet::mcp_http_tools_from_list_result(*listed)) {
    const Json params = {{"arguments", sample_arguments(tool.input_schema)}, {"name", tool.name}};
    auto result = halvet::mcp_http_request(session, *client, "tools/call", "call-" + std::to_string(++call), params);
    if (!result) return report_failure("tools/call " + tool.name, result.error());
    std::printf("%s: %s\n", tool.name.c_str(), halvet::to_json_text(*result).c_str());
  }
  return 0;
}
