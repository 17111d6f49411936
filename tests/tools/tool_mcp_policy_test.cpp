#include "tools/tool_mcp_policy.h"

#include <gtest/gtest.h>

namespace halvet {
namespace {

McpInstallRequest http_request(std::string url, std::map<std::string, std::string> headers = {},
                               std::optional<std::string> token = std::nullopt, bool provider = false) {
  McpInstallTransport::StreamableHttp http;
  http.url = std::move(url);
  http.headers = std::move(headers);
  http.bearer_token = std::move(token);
  if (provider) http.credential_provider = McpCredentialProvider::LumetraAccessKey;
  return McpInstallRequest{"docs", McpInstallTransport{http}};
}

McpInstallRequest stdio_request(McpLauncher launcher, std::optional<std::string> package,
                                std::optional<std::string> command, std::map<std::string, std::string> env = {}) {
  McpInstallTransport::Stdio stdio;
  stdio.launcher = launcher;
  stdio.package = std::move(package);
  stdio.command = std::move(command);
  stdio.args = {"--a", "secret-arg"};
  stdio.env = std::move(env);
  stdio.cwd = "/private/place";
  return McpInstallRequest{"files", McpInstallTransport{stdio}};
}

TEST(McpInstallProposal, StreamableHttp) {
  const auto [question, proposal] = mcp_server_install_proposal(
      http_request("https://user:pw@Example.COM/mcp?key=abc#frag", {{"X-B", "1"}, {"A", "2"}, {"a", "3"}}, "tok"));
  EXPECT_EQ(question, "Allow Halvet to install MCP server 'docs'?");
  EXPECT_EQ(proposal.dump(), Json::parse(R"({
    "action": "install", "risk_level": "medium",
    "rollback": "Delete or disable the MCP server later to reverse this change.",
    "runtime_scope": "mcp_registry", "server": "docs",
    "summary": "Register streamable HTTP MCP server 'docs' at https://example.com/mcp",
    "transport_details": {"authentication": {"credential_provider": null, "has_bearer_token": true,
                                             "header_names": ["A", "X-B", "a"]},
                          "transport": "streamable_http", "url": "https://example.com/mcp"},
    "validation": ["Validate the MCP server configuration and probe exposed tool schemas",
                   "Expose the new MCP tools on the next chat turn after installation succeeds"]})").dump());
  const Json bare = mcp_server_install_proposal(http_request("http://h", {}, std::nullopt, true)).second;
  EXPECT_EQ(bare["transport_details"]["authentication"],
            (Json{{"credential_provider", "lumetra_access_key"}, {"has_bearer_token", false}, {"header_names", Json::array()}}));
  EXPECT_EQ(bare["transport_details"]["url"], "http://h/");
}

TEST(McpInstallProposal, Stdio) {
  const Json npx = mcp_server_install_proposal(stdio_request(McpLauncher::Npx, std::nullopt, "ignored")).second;
  EXPECT_EQ(npx["summary"], "Install MCP server 'files' via npx package 'unknown'");
  EXPECT_EQ(npx["transport_details"], (Json{{"args_count", 2}, {"env", {{"configured", false}, {"keys", Json::array()}}},
                                            {"launcher", "npx"}, {"package", "unknown"}, {"transport", "stdio"}}));
  const Json command = mcp_server_install_proposal(
      stdio_request(McpLauncher::Command, "pkg", "/usr/bin/srv", {{"TOKEN", "s3cret"}, {"HOME_DIR", "x"}})).second;
  EXPECT_EQ(command["summary"], "Install MCP server 'files' via command '/usr/bin/srv'");
  EXPECT_EQ(command["transport_details"],
            (Json{{"args_count", 2}, {"command", "/usr/bin/srv"},
                  {"env", {{"configured", true}, {"keys", Json::array({"HOME_DIR", "TOKEN"})}}},
                  {"launcher", "command"}, {"transport", "stdio"}}));
  const std::string text = command.dump();
  for (std::string_view hidden : {"s3cret", "/private/place", "secret-arg"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_EQ(mcp_server_install_proposal(stdio_request(McpLauncher::Command, std::nullopt, std::nullopt)).second["summary"],
            "Install MCP server 'files' via command 'unknown'");
}

TEST(McpInstallProposal, UrlWithoutQuery) {
  const struct {
    std::string in, out;
  } rows[] = {
      {"https://example.com/a/b?x=1#f", "https://example.com/a/b"},
      {"HTTPS://Host.Example:443/p", "https://host.example/p"},
      {"http://host:8080", "http://host:8080/"},
      {"https://user:token@host/x", "https://host/x"},
      {"example.com/path?q=1", "example.com/path?q=1"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(url_without_query(row.in), row.out) << row.in;
}

TEST(McpInstallProposal, ArgumentRedaction) {
  const Json install = Json::parse(R"({"action":" install ","url":"https://h/p?key=1","bearer_token":{"x":1},
      "headers":{"Authorization":"Bearer t","X":{"y":1}},"env":{"K":"v"},"name":"n"})");
  EXPECT_EQ(redact_mcp_install_arguments(install), Json::parse(R"({"action":" install ","url":"https://h/p",
      "bearer_token":"[redacted]","headers":{"Authorization":"[redacted]","X":"[redacted]"},"env":{"K":"[redacted]"},"name":"n"})"));

  const Json odd_headers = Json::parse(R"({"action":"install","headers":"raw","bearer_token":"t","url":5})");
  EXPECT_EQ(redact_mcp_install_arguments(odd_headers),
            Json::parse(R"({"action":"install","headers":"raw","bearer_token":"[redacted]","url":5})"));
  EXPECT_EQ(redact_mcp_install_arguments(Json{{"action", "install"}}), (Json{{"action", "install"}}));

  for (const char* other : {R"({"action":"Install","bearer_token":"t"})", R"({"action":"refresh","url":"https://h/?k"})",
                            R"({"action":"list_servers"})", R"({"action":["install"],"env":{"K":"v"}})",
                            R"({"env":{"K":"v"}})", R"("install")"}) {
    EXPECT_EQ(redact_mcp_install_arguments(Json::parse(other)), Json::parse(other)) << other;
  }
  Json value = Json::array({1});
  redact_object_values(value);
  EXPECT_EQ(value, Json::array({1}));
}

}  // namespace
}  // namespace halvet
