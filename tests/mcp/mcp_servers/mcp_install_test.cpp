/*
 * Checks the path from an install request in JSON to a transport configuration ready to be stored.
 * A reader turns JSON into a request and refuses wrong shapes; a validator then trims, normalises
 * and refuses by rule, with exact error texts. Most tests run both steps through one helper, while
 * the shape test calls the reader alone. Two further tables cover the rule for server names and
 * the derivation of a name from a display title.
 */
#include "mcp/mcp_servers/mcp_install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvet {
namespace {

// Runs reader and validator in sequence, as one call for the tests below.
Result<McpTransportConfig> install_from(const Json& request) {
  auto parsed = McpInstallRequest::from_json(request);
  // The prefix marks a failure of the reader, so a case that expects a validator error cannot pass
  // because the request was refused earlier.
  if (!parsed) return fail("READ: " + parsed.error());
  return validate_mcp_install(std::move(*parsed));
}

// Returns a reference into the argument, so the configuration must outlive it. std::get throws if
// the other transport is held, which fails the test.
const McpTransportConfig::Stdio& stdio_of(const McpTransportConfig& config) {
  return std::get<McpTransportConfig::Stdio>(config.value);
}
const McpTransportConfig::StreamableHttp& http_of(const McpTransportConfig& config) {
  return std::get<McpTransportConfig::StreamableHttp>(config.value);
}

TEST(McpInstallServerName, Rule) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  // Names are trimmed and lower-cased before the check: " My-Server " becomes "my-server". Lengths
  // 2 and 64 pass, 1 and 65 do not. A leading '_' or '-' is refused though both may stand later in
  // the name, and the two UTF-8 bytes of an accented letter are not accepted.
  const std::vector<Case> cases = {
      {" My-Server ", "my-server"},
      {"A", std::nullopt},
      {"ab", "ab"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"_tools", std::nullopt},
      {"-tools", std::nullopt},
      {"tools_2", "tools_2"},
      {"caf\xc3\xa9", std::nullopt},
      {"", std::nullopt},
      {"a b", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = validate_server_name(c.input);
    if (c.expected) {
      ASSERT_TRUE(got) << c.input;
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got) << c.input;
      // One text serves all refusals, so a caller cannot tell from it which part of the rule
      // failed.
      EXPECT_EQ(got.error(), "INVALID_MCP_SERVER_NAME: use lowercase letters, numbers, '-' or '_'");
    }
  }
}

TEST(McpInstallStdio, NpxAndCommandLaunchers) {
  // The name "x" is too short for validate_server_name, yet this request succeeds: the transport
  // validator does not apply the name rule, so a caller has to do that itself.
  auto npx = install_from(Json{{"name", "x"},
                               {"transport", "stdio"},
                               {"launcher", "npx"},
                               {"package", " demo-pkg "},
                               {"command", "ignored"},
                               {"args", {" --port ", "", "   "}},
                               {"env", {{" API_BASE ", "  v  "}}},
                               {"cwd", "  "}});
  ASSERT_TRUE(npx) << npx.error();
  const auto& s = stdio_of(*npx);
  EXPECT_EQ(s.launcher, McpLauncher::Npx);
  EXPECT_EQ(s.command, "npx");
  // The npx arguments are built as "-y", the trimmed package, then the request's own arguments.
  // Those are trimmed as well and blank ones dropped, so three given arguments leave just
  // "--port".
  EXPECT_EQ(s.args, (std::vector<std::string>{"-y", "demo-pkg", "--port"}));
  // The variable's name is trimmed but its value keeps its spaces, since they may matter to the
  // program that reads it.
  EXPECT_EQ(s.env, (std::map<std::string, std::string>{{"API_BASE", "  v  "}}));
  EXPECT_EQ(s.cwd, std::nullopt);

  // With the command launcher the roles swap: package is ignored, command is trimmed and used, and
  // no "-y" is put in front of the arguments. A key the reader does not know is not an error.
  auto command = install_from(Json{{"name", "x"},
                                   {"transport", "stdio"},
                                   {"launcher", "command"},
                                   {"package", "ignored"},
                                   {"command", " node "},
                                   {"args", {"a"}},
                                   {"cwd", " /w "},
                                   {"unknown", 1}});
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(stdio_of(*command).command, "node");
  EXPECT_EQ(stdio_of(*command).args, (std::vector<std::string>{"a"}));
  EXPECT_EQ(stdio_of(*command).cwd, "/w");
}

TEST(McpInstallRefusals, InCheckOrder) {
  const Json stdio_base = {{"name", "x"}, {"transport", "stdio"}};
  const Json http_base = {{"name", "x"}, {"transport", "streamable_http"}, {"url", "https://example.test/mcp"}};
  // The base is taken by value, so each case gets its own copy. A key in extra replaces the base's
  // value, which is how the URL cases swap out the valid address.
  auto with = [](Json base, const Json& extra) {
    for (const auto& [k, v] : extra.items()) base[k] = v;
    return base;
  };
  struct Case {
    Json request;
    std::string error;
  };
  // None of the expected texts has the "READ: " prefix, so these requests all pass the reader; a
  // null package, for example, reads as no package. Port 99999 is above the 65535 limit. The
  // reserved-header text quotes the name as it was sent, hence the two spaces before Accept and
  // the one after it.
  const std::vector<Case> cases = {
      {with(stdio_base, {{"launcher", "npx"}, {"command", "node"}}), "MCP_NPX_PACKAGE_REQUIRED"},
      {with(stdio_base, {{"launcher", "npx"}, {"package", nullptr}}), "MCP_NPX_PACKAGE_REQUIRED"},
      {with(stdio_base, {{"launcher", "command"}, {"package", "p"}, {"command", "  "}}), "MCP_COMMAND_REQUIRED"},
      {with(stdio_base, {{"launcher", "command"}, {"command", "c"}, {"env", {{"  ", "v"}}}}), "MCP_ENV_KEY_REQUIRED"},
      {with(http_base, {{"url", ""}}), "INVALID_MCP_URL: relative URL without a base"},
      {with(http_base, {{"url", "/relative/path"}}), "INVALID_MCP_URL: relative URL without a base"},
      {with(http_base, {{"url", "http://host:99999/"}}), "INVALID_MCP_URL: invalid port number"},
      {with(http_base, {{"url", "http://[::1/"}}), "INVALID_MCP_URL: invalid IPv6 address"},
      {with(http_base, {{"bearer_token", "t"}, {"credential_provider", "lumetra_access_key"}}),
       "MCP_AUTH_CONFLICT: use bearer_token or credential_provider, not both"},
      {with(http_base, {{"headers", {{"  ", "v"}}}}), "MCP_HEADER_NAME_REQUIRED"},
      {with(http_base, {{"headers", {{"X-Api-Key", " "}}}}), "MCP_HEADER_VALUE_REQUIRED: X-Api-Key"},
      {with(http_base, {{"headers", {{" Accept ", "x"}}}}), "MCP_HEADER_RESERVED:  Accept "},
      {with(http_base, {{"headers", {{"MCP-Session-Id", "x"}}}}), "MCP_HEADER_RESERVED: MCP-Session-Id"},
      {with(http_base, {{"bearer_token", "t"}, {"headers", {{"Authorization", "Bearer x"}}}}),
       "MCP_AUTH_CONFLICT: use one of bearer_token, credential_provider, or Authorization header"},
      {with(http_base, {{"credential_provider", "lumetra_access_key"}, {"headers", {{"authorization", "x"}}}}),
       "MCP_AUTH_CONFLICT: use one of bearer_token, credential_provider, or Authorization header"},
      {with(http_base, {{"headers", {{"x api key", "v"}}}}),
       "INVALID_MCP_HEADER_NAME 'x api key': invalid HTTP header name"},
      {with(http_base, {{"headers", {{"X-Secret", "line\nfeed"}}}}),
       "INVALID_MCP_HEADER_VALUE 'X-Secret': failed to parse header value"},
  };
  for (const Case& c : cases) {
    auto got = install_from(c.request);
    ASSERT_FALSE(got) << c.request.dump();
    EXPECT_EQ(got.error(), c.error) << c.request.dump();
  }
}

TEST(McpInstallHttp, NormalisedTransport) {
  // The blank bearer token counts as absent, so it does not clash with the credential provider.
  // The URL needs a scheme but not a host or an http scheme.
  auto got = install_from(Json{{"name", "x"},
                               {"transport", "streamable_http"},
                               {"url", "  custom-scheme:opaque  "},
                               {"bearer_token", "   "},
                               {"credential_provider", "lumetra_access_key"},
                               {"headers", {{" X-Trace ", " a\tb "}, {"X-Intl", "caf\xc3\xa9"}}}});
  ASSERT_TRUE(got) << got.error();
  const auto& h = http_of(*got);
  EXPECT_EQ(h.url, "custom-scheme:opaque");
  EXPECT_EQ(h.bearer_token, std::nullopt);
  EXPECT_EQ(h.credential_provider, McpCredentialProvider::LumetraAccessKey);
  // Header names are trimmed and lower-cased, values only trimmed. The inner tab and the non-ASCII
  // bytes survive, whereas a line feed is refused in the table above.
  EXPECT_EQ(h.headers, (std::map<std::string, std::string>{{"x-trace", "a\tb"}, {"x-intl", "caf\xc3\xa9"}}));

  auto auth = install_from(Json{{"name", "x"},
                                {"transport", "streamable_http"},
                                {"url", " http://127.0.0.1:8080/mcp "},
                                {"bearer_token", " tok "},
                                {"headers", nullptr}});
  ASSERT_FALSE(auth) << "null headers are a wrong type";
  // An Authorization header is allowed when it is the one source of credentials, and it is kept
  // among the headers under its lower-case name.
  auth = install_from(Json{{"name", "x"},
                           {"transport", "streamable_http"},
                           {"url", "http://127.0.0.1:8080/mcp"},
                           {"headers", {{"Authorization", "Bearer t"}}}});
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(http_of(*auth).headers.at("authorization"), "Bearer t");
}

TEST(McpInstallRequestReading, ShapeErrorsComeFromTheReader) {
  // Each request is wrong in shape rather than in content: an unknown spelling, a missing key, or
  // a wrong type such as the number 1 as an environment value.
  for (const Json& bad : {
           Json{{"name", "x"}, {"transport", "sse"}, {"url", "http://a"}},
           Json{{"name", "x"}, {"transport", "stdio"}},                           // no launcher
           Json{{"name", "x"}, {"transport", "stdio"}, {"launcher", "uvx"}},      // unknown spelling
           Json{{"name", "x"}, {"transport", "streamable_http"}},                 // no url
           Json{{"transport", "stdio"}, {"launcher", "command"}, {"command", "c"}},  // no name
           Json{{"name", "x"}, {"transport", "stdio"}, {"launcher", "command"}, {"args", nullptr}},
           Json{{"name", "x"}, {"transport", "stdio"}, {"launcher", "command"}, {"env", {{"A", 1}}}},
       }) {
    EXPECT_FALSE(McpInstallRequest::from_json(bad)) << bad.dump();
  }
}

TEST(McpInstallSlug, Derivation) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  // Characters outside letters and digits become '-', with a run giving a single one. A trailing
  // MCP or server part is dropped once, so "x-mcp-mcp-server" keeps "x-mcp". The result must still
  // fit the length rule: "a-mcp" leaves "a", which is too short, and 65 letters give nothing
  // rather than a shortened name.
  const std::vector<Case> cases = {
      {"Filesystem MCP Server", "filesystem"},
      {"notes-mcp", "notes"},
      {"MCP Server", "mcp"},
      {"My_Tool 2.0", "my-tool-2-0"},
      {"  Weather   API  ", "weather-api"},
      {"x-mcp-mcp-server", "x-mcp"},
      {"a-mcp", std::nullopt},
      {"X", std::nullopt},
      {"", std::nullopt},
      {"\xe6\x97\xa5\xe6\x9c\xac", std::nullopt},
      {"caf\xc3\xa9 bar", "caf-bar"},
      {std::string(65, 'b'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(slugify_server_name(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace halvet
