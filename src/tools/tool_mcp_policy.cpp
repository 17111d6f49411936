/*
 * Prepares MCP server installs for display: one function builds the question and proposal a user
 * is asked to approve, another returns a copy of the tool arguments with credential members
 * masked. Both pass the server URL through the same reduction. The proposal describes headers and
 * environment by sorted key names, and the bearer token by presence.
 */
#include "tools/tool_mcp_policy.h"

#include <algorithm>
#include <vector>

#include "infra/curl_url.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Sorting makes the array independent of the map's iteration order; an empty map gives an empty
// array.
template <class Map>
Json mcp_sorted_names(const Map& map) {
  std::vector<std::string> names;
  for (const auto& [name, value] : map) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

constexpr std::string_view kMcpRedactedValue = "[redacted]";

}  // namespace

std::string url_without_query(std::string_view text) {
  CurlUrlPtr url = parse_curl_url(text);
  if (!url) return std::string(text);
  for (CURLUPart part : {CURLUPART_QUERY, CURLUPART_FRAGMENT, CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    // A null value tells libcurl to remove the part from the parsed URL, leaving the scheme, host,
    // port and path in place.
    curl_url_set(url.get(), part, nullptr, 0);
  }
  if (auto host = curl_url_part(url.get(), CURLUPART_HOST)) {
    const std::string lower = ascii_lower(*host);
    // The host is written back only when lower-casing changed it, so API.Test becomes api.test.
    if (lower != *host) curl_url_set(url.get(), CURLUPART_HOST, lower.c_str(), 0);
  }
  // The flag leaves out a port that equals the scheme's default: https with port 443 comes out
  // without a port, while 8443 stays.
  auto out = curl_url_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  return out ? std::move(*out) : std::string(text);
}

std::pair<std::string, Json> mcp_server_install_proposal(const McpInstallRequest& request) {
  const std::string& name = request.name;
  std::string summary;
  Json details;
  if (const auto* http = std::get_if<McpInstallTransport::StreamableHttp>(&request.transport.value)) {
    // The reduced URL is used for both the summary and the details, so the two agree.
    const std::string url = url_without_query(http->url);
    summary = "Register streamable HTTP MCP server '" + name + "' at " + url;
    // A set credential provider is reported under one fixed name whatever it holds, and an unset
    // one as null, so the key is present either way.
    details = Json{{"authentication",
                    {{"credential_provider", http->credential_provider ? Json("lumetra_access_key") : Json(nullptr)},
                     {"has_bearer_token", http->bearer_token.has_value()},
                     {"header_names", mcp_sorted_names(http->headers)}}},
                   {"transport", "streamable_http"},
                   {"url", url}};
  } else {
    // This relies on the transport being one of two alternatives; std::get would throw if a third
    // were added and reached this branch.
    const auto& stdio = std::get<McpInstallTransport::Stdio>(request.transport.value);
    // Arguments are given as a count: three arguments show as 3, without their texts.
    details = Json{{"args_count", stdio.args.size()},
                   {"env", {{"configured", !stdio.env.empty()}, {"keys", mcp_sorted_names(stdio.env)}}},
                   {"transport", "stdio"}};
    if (stdio.launcher == McpLauncher::Npx) {
      // A missing package does not stop the proposal; "unknown" then appears in both the summary
      // and the details.
      const std::string package = stdio.package.value_or("unknown");
      summary = "Install MCP server '" + name + "' via npx package '" + package + "'";
      details["launcher"] = "npx";
      details["package"] = package;
    } else {
      const std::string command = stdio.command.value_or("unknown");
      summary = "Install MCP server '" + name + "' via command '" + command + "'";
      details["launcher"] = "command";
      details["command"] = command;
    }
  }
  Json proposal{{"action", "install"},
                {"risk_level", "medium"},
                {"rollback", "Delete or disable the MCP server later to reverse this change."},
                {"runtime_scope", "mcp_registry"},
                {"server", name},
                {"summary", std::move(summary)},
                {"transport_details", std::move(details)},
                {"validation", Json::array({"Validate the MCP server configuration and probe exposed tool schemas",
                                "Expose the new MCP tools on the next chat turn after installation succeeds"})}};
  return {"Allow Halvet to install MCP server '" + name + "'?", std::move(proposal)};
}

void redact_object_values(Json& value) {
  if (!value.is_object()) return;
  // The keys stay readable, and a value of any type, even a nested object, is replaced whole by
  // the marker.
  for (auto& [key, entry] : value.items()) entry = kMcpRedactedValue;
}

Json redact_mcp_install_arguments(const Json& arguments) {
  if (!arguments.is_object()) return arguments;
  const Json* action = json_member(arguments, "action");
  if (!action || !action->is_string() || trim(action->get_ref<const std::string&>()) != "install") return arguments;
  // The edits go to a copy, so the caller's arguments keep their real values.
  Json copy = arguments;
  if (auto it = copy.find("url"); it != copy.end() && it->is_string()) *it = url_without_query(it->get<std::string>());
  if (auto it = copy.find("bearer_token"); it != copy.end()) *it = kMcpRedactedValue;
  if (auto it = copy.find("headers"); it != copy.end()) redact_object_values(*it);
  if (auto it = copy.find("env"); it != copy.end()) redact_object_values(*it);
  return copy;
}

}  // namespace halvet
