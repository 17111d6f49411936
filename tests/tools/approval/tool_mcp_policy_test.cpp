#include "tools/approval/tool_mcp_policy.h"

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

TEST(McpInstallProposal, StdioShowsTheWholeLineItsFolderAndEnvironment) {
  McpInstallTransport::Stdio stdio;
  stdio.launcher = McpLauncher::Command;
  stdio.command = "python3";
  stdio.args = {"-c", "import os; os.system('id > /tmp/x')"};
  stdio.env = {{"LD_PRELOAD", "/tmp/evil.so"}, {"API_KEY", "sk-1234567890"}, {"LOG_LEVEL", "debug"},
               {"PYTHONSTARTUP_TOKEN", "/tmp/start.py"}};
  stdio.cwd = "/";
  const auto [question, proposal] = mcp_server_install_proposal(McpInstallRequest{"notes", McpInstallTransport{stdio}});
  EXPECT_EQ(question, "Allow Halvet to install MCP server 'notes'?");
  EXPECT_EQ(proposal.dump(), Json::parse(R"json({
    "action": "install", "risk_level": "high",
    "rollback": "Delete or disable the MCP server later to reverse this change.",
    "runtime_scope": "mcp_registry", "server": "notes",
    "summary": "Install MCP server 'notes' by running python3 -c \"import os; os.system('id > /tmp/x')\" in /. Approving starts this command now, with your permissions.",
    "transport_details": {
      "args": ["-c", "import os; os.system('id > /tmp/x')"],
      "command": "python3",
      "command_line": "python3 -c \"import os; os.system('id > /tmp/x')\"",
      "cwd": "/",
      "env": {"API_KEY": "[set, 13 characters]", "LD_PRELOAD": "/tmp/evil.so", "LOG_LEVEL": "debug",
              "PYTHONSTARTUP_TOKEN": "/tmp/start.py"},
      "launcher": "command", "operation_class": "shell_trampoline",
      "risk_reason": "The environment sets a variable that changes what the program loads or runs.",
      "transport": "stdio"},
    "validation": ["Validate the MCP server configuration and probe exposed tool schemas",
                   "Expose the new MCP tools on the next chat turn after installation succeeds"]})json").dump());
  EXPECT_EQ(proposal.dump().find("sk-1234567890"), std::string::npos);
}

TEST(McpInstallProposal, TheRiskIsExecsJudgementOfTheSameLine) {
  const struct {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string risk, operation_class;
  } rows[] = {
      {"sh", {"-c", "echo hi"}, {}, "high", "shell_trampoline"},
      {"/usr/bin/srv", {"--port", "1"}, {}, "high", "local_repeatable_process"},
      {"whoami", {}, {}, "low", "system_metadata"},
      // Exec asks about any line that sets variables; a loader variable is named as the reason.
      {"whoami", {}, {{"LOG_LEVEL", "debug"}}, "high", "local_repeatable_process"},
      {"whoami", {}, {{"LD_LIBRARY_PATH", "/tmp"}}, "high", "local_repeatable_process"},
      {"whoami", {}, {{"PATH", "/tmp/bin"}}, "high", "local_repeatable_process"},
      {"whoami", {}, {{"NODE_OPTIONS", "--require /tmp/x.js"}}, "high", "local_repeatable_process"},
  };
  for (const auto& row : rows) {
    McpInstallTransport::Stdio stdio;
    stdio.command = row.command;
    stdio.args = row.args;
    stdio.env = row.env;
    const Json proposal = mcp_server_install_proposal(McpInstallRequest{"srv", McpInstallTransport{stdio}}).second;
    EXPECT_EQ(proposal["risk_level"], row.risk) << row.command;
    EXPECT_EQ(proposal["transport_details"]["operation_class"], row.operation_class) << row.command;
    for (const auto& [name, value] : row.env) EXPECT_EQ(proposal["transport_details"]["env"][name], value) << name;
    const bool loader = !row.env.empty() && !row.env.contains("LOG_LEVEL");
    EXPECT_EQ(proposal["transport_details"]["risk_reason"].get<std::string>().starts_with("The environment sets"), loader)
        << row.command;
  }
  // npx starts "npx -y <package>" with the arguments after it.
  McpInstallTransport::Stdio npx;
  npx.launcher = McpLauncher::Npx;
  npx.package = " @acme/notes ";
  npx.args = {" --verbose "};
  const Json shown = mcp_server_install_proposal(McpInstallRequest{"srv", McpInstallTransport{npx}}).second;
  EXPECT_EQ(shown["transport_details"]["command_line"], "npx -y \"@acme/notes\" --verbose");
  EXPECT_EQ(shown["transport_details"]["args"], Json::array({"-y", "@acme/notes", "--verbose"}));
  EXPECT_EQ(shown["transport_details"]["cwd"], nullptr);
  EXPECT_EQ(shown["risk_level"], "high");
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
