/*
 * Checks how the MCP HTTP client reads settings, headers and replies, without opening a
 * connection. Tables of input and expected value run through a loop. A session keeps what
 * capture_mcp_session_id and note_mcp_protocol_version store in it, so a test either relies on the
 * order of its steps or makes a new session per row. Trusted hosts and built-in paths come from
 * environment variables, which are set for the test's scope.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "mcp/mcp_stream_http/mcp_http_operations.h"
#include "mcp/mcp_stream_http/mcp_http_request.h"
#include "mcp/mcp_stream_http/mcp_http_session.h"
#include "mcp/mcp_stream_http/mcp_service_settings.h"
#include "support/scoped_env.h"

namespace halvet {
namespace {

using nlohmann::json;

// Outer spaces go first, then one leading "Bearer " or "bearer ", then the spaces after it.
// "Bearer Bearer x" therefore keeps its second prefix, and "Bearer    ", already trimmed to
// "Bearer", no longer matches the prefix and stays as the token.
TEST(McpHttpReplyRules, BearerTokenNormalisation) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},     {"   ", std::nullopt},          {"Bearer abc", "abc"},
      {"  bearer  abc ", "abc"},        {"Bearer Bearer x", "Bearer x"}, {"BEARER abc", "BEARER abc"},
      {"Bearer    ", "Bearer"},         {"Bearerabc", "Bearerabc"},
  };
  for (const auto& [given, sent] : cases) {
    SCOPED_TRACE(given.value_or("<none>"));
    EXPECT_EQ(effective_bearer_token(new_mcp_http_session("http://h/", 20, given)), sent);
  }
}

TEST(McpHttpReplyRules, TimeoutsBelowFiveSecondsBecomeFive) {
  const std::pair<std::uint64_t, long> cases[] = {{0, 5}, {1, 5}, {4, 5}, {5, 5}, {20, 20}, {600, 600}};
  for (const auto& [given, used] : cases) EXPECT_EQ(new_mcp_http_session("u", given, std::nullopt).request_timeout.count(), used);
}

TEST(McpHttpReplyRules, SessionIdCaptureKeepsOnlyVisibleAscii) {
  auto session = new_mcp_http_session("u", 20, std::nullopt);
  // The rows run on one session, so order matters: a refused value, blank or non-ASCII, must leave
  // "first" in place instead of clearing it. A tab inside the value is accepted.
  const std::pair<std::string, std::string> steps[] = {
      {" first ", "first"}, {"caf\xc3\xa9", "first"}, {"   ", "first"}, {"a\tb", "a\tb"}, {"next", "next"}};
  for (const auto& [value, stored] : steps) {
    SCOPED_TRACE(value);
    capture_mcp_session_id(session, {{"mcp-session-id", value}});
    EXPECT_EQ(read_mcp_session_id(session), stored);
  }
  auto copy = session;  // copies share the cell
  capture_mcp_session_id(copy, {{"mcp-session-id", "shared"}});
  EXPECT_EQ(read_mcp_session_id(session), "shared");
}

TEST(McpHttpReplyRules, ProtocolVersionFollowsTheServersDate) {
  const std::pair<json, std::string> cases[] = {
      {{{"protocolVersion", "2025-03-26"}}, "2025-03-26"}, {{{"protocolVersion", "2025-3-26"}}, "2025-11-25"},
      {{{"protocolVersion", 20250326}}, "2025-11-25"},     {json::object(), "2025-11-25"},
  };
  for (const auto& [result, header] : cases) {
    // A new session per row keeps a version noted for one result from passing as the answer to the
    // next.
    auto session = new_mcp_http_session("u", 20, std::nullopt);
    note_mcp_protocol_version(session, result);
    EXPECT_EQ(mcp_protocol_header_value(session), header) << result.dump();
  }
}

TEST(McpHttpReplyRules, ReplyMessageMapping) {
  struct Case {
    json message;
    bool trusted;
    std::string error;  // "" = success
  };
  // With a trusted host the gateway code is weighed before the result: 67299999 fails the call,
  // 67300000 beside a result does not. Codes may be strings with spaces and a sign, but
  // "67200001.0" is not read as one. A null error_code gives way to errorCode, whereas a
  // non-string error_msg ends the search for a text, so "later" is not used. JSON-RPC codes that
  // are no signed 64-bit integer, such as 2.0, are reported as 0.
  const Case cases[] = {
      {{{"result", {{"a", 1}}}}, false, ""},
      {{{"result", {{"a", 1}}}, {"error", nullptr}}, false, ""},
      {{{"result", nullptr}}, false, R"(MCP m response missing result: {"result":null})"},
      {{{"error", {{"code", 3}, {"message", "x"}}}}, false, R"(MCP m response missing result: {"error":{"code":3,"message":"x"}})"},
      {{{"error", {{"code", 3}, {"message", "x"}}}}, true, "MCP m error 3: x"},
      {{{"result", 1}, {"error", {{"code", 2.0}, {"message", "x"}}}}, false, "MCP m error 0: x"},
      {{{"result", 1}, {"error", {{"code", 2}, {"message", 5}}}}, false, "MCP m error 2: unknown error"},
      {{{"result", 1}, {"error", {{"code", 18446744073709551615ull}}}}, false, "MCP m error 0: unknown error"},
      {{{"jsonrpc", "2.0"}}, true, "MCP m response missing result"},
      {{{"error_code", 67299999}, {"message", ""}}, true,
       "MCP_TRUSTED_GATEWAY_ERROR: method=m error_code=67299999 error_msg=unknown gateway error"},
      {{{"error_code", 67300000}, {"result", 1}}, true, ""},
      {{{"errorCode", " -67200000 "}, {"result", 1}}, true, ""},
      {{{"errorCode", " +67200001 "}, {"errorMsg", " a \t b "}}, true,
       "MCP_TRUSTED_GATEWAY_ERROR: method=m error_code=67200001 error_msg=a b"},
      {{{"error_code", "67200001.0"}, {"result", 1}}, true, ""},
      {{{"error_code", "+"}, {"result", 1}}, true, ""},
      {{{"error_code", nullptr}, {"errorCode", 67200002}, {"error_msg", 4}, {"message", "later"}}, true,
       "MCP_TRUSTED_GATEWAY_ERROR: method=m error_code=67200002 error_msg=unknown gateway error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump() + (c.trusted ? " trusted" : ""));
    auto mapped = map_mcp_reply_message("m", c.message, c.trusted);
    if (c.error.empty()) {
      EXPECT_TRUE(mapped.has_value()) << mapped.error();
    } else {
      ASSERT_FALSE(mapped.has_value());
      EXPECT_EQ(mapped.error(), c.error);
    }
  }
}

TEST(McpHttpReplyRules, TrustedHostsAreTheServiceDomainsAndTheirSubdomains) {
  ScopedEnv cn("HALVET_MCP_SERVICE_DOMAIN_CN", std::nullopt);
  ScopedEnv global("HALVET_MCP_SERVICE_DOMAIN_GLOBAL", " Example.COM ");
  // The configured domain is trimmed and compared without case. A suffix counts only after a dot,
  // so a.b.example.com matches but notexample.com and evilhalvet.cn do not; port and user part are
  // left out of the comparison.
  const std::pair<std::string, bool> cases[] = {
      {"https://halvet.cn/mcp", true},        {"https://API.Halvet.CN:8443/x", true},
      {"https://example.com/", true},         {"http://a.b.example.com", true},
      {"https://notexample.com/", false},     {"https://example.com.evil.net/", false},
      {"https://halvet.com/", false},         {"not a url", false},
      {"https://user@evilhalvet.cn/", false},
  };
  for (const auto& [url, trusted] : cases) EXPECT_EQ(is_trusted_gateway_host(url), trusted) << url;
}

TEST(McpHttpReplyRules, SseLinesSplitAcrossChunks) {
  // Holds the unfinished tail between calls: "da" waits here until "ta: b" continues the line. A
  // CR is dropped only right before the LF, and the empty line is kept as an entry because it ends
  // an event.
  std::string pending;
  auto first = split_sse_lines(pending, "data: a\r\nda");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (std::vector<std::string>{"data: a"}));
  auto second = split_sse_lines(pending, "ta: b\rc\n\n");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (std::vector<std::string>{"data: b\rc", ""}));
  // 0xC3 opens a two-byte sequence, which 0x28 cannot continue.
  auto bad = split_sse_lines(pending, "data: \xc3\x28\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("MCP stream contains invalid UTF-8: ")) << bad.error();
}

TEST(McpHttpReplyRules, EventStreamReplies) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string expected;  // the chosen message, compact, or the error
  };
  const Case cases[] = {
      {"two data lines join", {"data: {\"id\":\"q\",\n", "data: \"result\":1}\n\n"}, R"({"id":"q","result":1})"},
      {"answer after a notification",
       {"data: {\"method\":\"notifications/progress\"}\n\n", "event: message\ndata: {\"id\":\"q\",\"result\":2}\n\n"},
       R"({"id":"q","result":2})"},
      {"numeric id never matches", {"data: {\"id\":1}\n\ndata: {\"id\":2}\n\n"}, R"({"id":1})"},
      {"escaped id still matches", {"data: {\"n\":0}\n\ndata: {\"id\":\"\\u0071\",\"result\":3}\n\n"},
       R"({"id":"q","result":3})"},
      {"named events other than message skipped", {"event: endpoint\ndata: {\"id\":\"q\"}\n\n"},
       "MCP stream returned no JSON-RPC payload"},
      {"unterminated last line is lost", {"data: {\"id\":\"q\"}"}, "MCP stream returned no JSON-RPC payload"},
      {"event name cleared by an empty event", {"event: ping\n\ndata: {\"id\":\"q\"}\n\n"}, R"({"id":"q"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpSseReply reply("q");
    for (const auto& chunk : c.chunks) ASSERT_TRUE(reply.push(chunk).has_value());
    ASSERT_TRUE(reply.finish().has_value());
    auto message = reply.take_reply_message();
    EXPECT_EQ(message ? message->dump() : message.error(), c.expected);
  }
}

TEST(McpHttpReplyRules, ToolsOfAListResult) {
  const json result = {{"tools", json::array({{{"name", "a"}, {"inputSchema", nullptr}, {"description", 5}},
                                              {{"name", "b"}, {"input_schema", {{"type", "object"}}}, {"description", " d "}},
                                              {{"name", 3}},
                                              "c",
                                              {{"title", "no name"}}})}};
  // An entry without a string name is dropped and the others survive. Both spellings of the schema
  // key are read, an explicit null schema stays null, and " d " keeps its spaces.
  const std::vector<McpHttpProbedTool> expected = {{"a", std::nullopt, nullptr}, {"b", " d ", {{"type", "object"}}}};
  EXPECT_EQ(mcp_http_tools_from_list_result(result), expected);
  EXPECT_TRUE(mcp_http_tools_from_list_result({{"tools", {{"name", "x"}}}}).empty());
  EXPECT_TRUE(mcp_http_tools_from_list_result(json::array()).empty());
}

TEST(McpHttpReplyRules, BuiltinEndpointPathsAreSettings) {
  ScopedEnv web("HALVET_MCP_WEB_SEARCH_PATH", "/v2/web");
  // A blank setting counts as unset, so the built-in path applies; an unknown endpoint name has no
  // path.
  ScopedEnv patent("HALVET_MCP_PATENT_SEARCH_PATH", "  ");
  EXPECT_EQ(builtin_mcp_endpoint_path("web-search"), "/v2/web");
  EXPECT_EQ(builtin_mcp_endpoint_path("patent-search"), "/mcp/patent-search");
  EXPECT_EQ(builtin_mcp_endpoint_path("other"), std::nullopt);
}

}  // namespace
}  // namespace halvet
