/*
 * Runs the MCP HTTP client against scripted local servers and checks the returned value or error
 * text together with the requests the server recorded. The usual path is to build a client, create
 * a session for the server's URL, initialize, send the initialized notification and then make
 * requests; the probe and call helpers start from a transport config instead. The session id,
 * cookie and protocol version from the initialize reply travel with later requests, so the order
 * of these calls matters. Tests about replies alone skip the handshake and send their request
 * directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/http_client.h"
#include "infra/text.h"
#include "mcp/mcp_stream_http/mcp_http_operations.h"
#include "mcp/mcp_stream_http/mcp_http_request.h"
#include "mcp/mcp_stream_http/mcp_http_session.h"
#include "support/fake_model_server.h"
#include "support/mcp_reference_server.h"
#include "support/scoped_env.h"
#include "support/stop_after.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeModelServer;
using testing::ModelRequest;
using testing::StreamScript;

// Ends up in clientInfo.version; the expected initialize body below spells out the same text, so
// the two must change together.
constexpr std::string_view kTransportTestVersion = "9.9.9";

std::string mcp_method_of(const ModelRequest& request) {
  // With exceptions off, a body that is not JSON parses to a discarded value, which is no object
  // and so gives the empty method.
  auto body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("method")) return "";
  return body["method"].get<std::string>();
}

json mcp_id_of(const ModelRequest& request) {
  auto body = json::parse(request.body, nullptr, false);
  return body.is_object() && body.contains("id") ? body["id"] : json();
}

// The second tool has neither description nor schema, so the probe test can check what is filled
// in. The cursor announces another page, which lets that test show that it is not fetched.
json mcp_tools_page() {
  json tools = json::array();
  tools.push_back({{"name", "echo"}, {"description", "Echoes"}, {"inputSchema", {{"type", "object"}}}});
  tools.push_back({{"name", "sum"}});
  return {{"tools", tools}, {"nextCursor", "page-2"}};
}

// A server that assigns a session, sets a cookie, names an older protocol version and
// answers tools/list as an event stream after a progress notification.
std::optional<StreamScript> mcp_session_server(const ModelRequest& request) {
  const std::string method = mcp_method_of(request);
  // The later requests must carry what this reply hands out: the session id without its padding,
  // the cookie without its Path attribute, and the older version.
  if (method == "initialize")
    return testing::mcp_result_reply(
        "mcp-init", {{"protocolVersion", "2025-03-26"}, {"serverInfo", {{"name", "fixture"}}}, {"capabilities", json::object()}},
        {{"Mcp-Session-Id", "  sess-1  "}, {"Set-Cookie", "route=blue; Path=/"}});
  if (method == "notifications/initialized") return testing::whole_reply(202, "");
  // The client has to pass over a notification and a comment line before the answer. The answer
  // repeats the request's own id, because that is how it is recognised in the stream.
  if (method == "tools/list")
    return testing::mcp_sse_reply(
        {testing::mcp_sse_event({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progress", 1}}}}),
         ": keep-alive\n\n",
         testing::mcp_sse_event({{"jsonrpc", "2.0"}, {"id", mcp_id_of(request)}, {"result", mcp_tools_page()}}, "message")});
  return std::nullopt;
}

TEST(McpHttpTransport, HandshakeCarriesSessionCookieTokenAndNegotiatedVersion) {
  FakeModelServer server(mcp_session_server);
  auto client = build_mcp_http_client();
  ASSERT_TRUE(client.has_value()) << client.error();
  // One second is below the minimum and is raised to five. The token is given with its prefix and
  // must not go out as "Bearer Bearer tok-1".
  auto session = with_header_map(new_mcp_http_session(server.url("/mcp"), 1, "  Bearer tok-1 "),
                                 {{"X-Team", "blue"}, {"Accept", "text/plain"}});
  EXPECT_EQ(session.request_timeout, 5s);

  auto init = mcp_http_initialize(session, *client, "halvet-desktop", kTransportTestVersion);
  ASSERT_TRUE(init.has_value()) << init.error();
  EXPECT_EQ((*init)["serverInfo"]["name"], "fixture");
  ASSERT_TRUE(mcp_http_send_initialized(session, *client).has_value());
  auto page = mcp_http_request(session, *client, "tools/list", "mcp-tools-list", json::object());
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(*page, mcp_tools_page());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const json first = json::parse(requests[0].body);
  // Compared as parsed JSON, so the member order of the body does not matter.
  EXPECT_EQ(first, json::parse(R"({"id":"mcp-init","jsonrpc":"2.0","method":"initialize","params":{
      "capabilities":{},"clientInfo":{"name":"halvet-desktop","version":"9.9.9"},"protocolVersion":"2025-11-25"}})"));
  // A notification has no id, since no JSON-RPC answer to it is expected; the server above replies
  // with an empty 202.
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = requests[i];
    EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(r.header("x-team"), "blue");
    EXPECT_EQ(r.header("accept"), "application/json, text/event-stream");  // the extra Accept is replaced
    EXPECT_EQ(r.header("content-type"), "application/json");
    // initialize asks with the client's version; later messages carry the server's.
    EXPECT_EQ(r.header("mcp-protocol-version"), i == 0 ? "2025-11-25" : "2025-03-26");
    EXPECT_EQ(r.header("mcp-session-id"), i == 0 ? std::nullopt : std::optional<std::string>("sess-1"));
    EXPECT_EQ(r.header("cookie"), i == 0 ? std::nullopt : std::optional<std::string>("route=blue"));
    // The value check above would not reveal a second Accept line next to the right one, so the
    // lines are counted.
    int accepts = 0;
    for (const auto& [name, value] : r.headers) accepts += ascii_iequals(name, "accept") ? 1 : 0;
    EXPECT_EQ(accepts, 1);
  }
}

// Sending the initialized notification still returns success when the server assigned no session
// id, but nothing goes over the wire, which is why tools/call is the second recorded request. The
// charset parameter on the reply must not keep it from being read as JSON.
TEST(McpHttpTransport, ServerWithoutSessionGetsNoNotificationAndNoSessionHeader) {
  FakeModelServer server([](const ModelRequest& request) -> std::optional<StreamScript> {
    if (mcp_method_of(request) == "initialize") return testing::mcp_result_reply("mcp-init", {{"protocolVersion", "bad"}});
    return testing::mcp_result_reply(mcp_id_of(request), {{"ok", true}}, {{"Content-Type", "application/json; charset=utf-8"}});
  });
  auto client = build_mcp_http_client();
  ASSERT_TRUE(client.has_value());
  auto session = new_mcp_http_session(server.url("/mcp"), 20, std::nullopt);
  ASSERT_TRUE(mcp_http_initialize(session, *client, "halvet-desktop", kTransportTestVersion).has_value());
  ASSERT_TRUE(mcp_http_send_initialized(session, *client).has_value());
  auto result = mcp_http_request(session, *client, "tools/call", "call-1", {{"name", "x"}});
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);  // no notification without a session
  EXPECT_EQ(mcp_method_of(requests[1]), "tools/call");
  EXPECT_FALSE(requests[1].header("mcp-session-id").has_value());
  EXPECT_FALSE(requests[1].header("authorization").has_value());
  EXPECT_EQ(requests[1].header("mcp-protocol-version"), "2025-11-25");  // "bad" is no version
}

// A 307 from tools/call: within the endpoint's origin it is followed with every header; to
// another port it is refused and nothing of the session reaches that server.
TEST(McpHttpTransport, ARedirectKeepsTheSessionsHeadersWithinTheOrigin) {
  // Gives a valid answer on purpose: if the client followed the redirect here, the call would
  // succeed and the error check below would fail.
  FakeModelServer elsewhere([](const ModelRequest& request) -> std::optional<StreamScript> {
    return testing::mcp_result_reply(mcp_id_of(request), {{"content", json::array()}});
  });
  struct Case {
    std::string name;
    std::string location;  // "" = the endpoint's own /moved
    std::string error;     // "" = success
  };
  const Case cases[] = {
      {"same origin", "", ""},
      {"another port", elsewhere.url("/mcp"), "MCP request failed: redirect to another origin refused: 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's port is known only once it is constructed, so the lambda captures this string
    // by reference and "/moved" is filled in afterwards. That must happen before the first
    // request. The string is declared before the server so that it outlives it.
    std::string location = c.location;
    FakeModelServer server([&location](const ModelRequest& request) -> std::optional<StreamScript> {
      const std::string method = mcp_method_of(request);
      if (method == "initialize") return testing::mcp_result_reply("mcp-init", json::object(), {{"Mcp-Session-Id", "sess-7"}});
      if (method == "notifications/initialized") return testing::whole_reply(202, "");
      // Only "/mcp" redirects; the request that arrives at "/moved" falls through to the answer,
      // which ends the chain after one hop.
      if (request.path == "/mcp") return testing::whole_reply(307, "", {{"Location", location}});
      return testing::mcp_result_reply(mcp_id_of(request), {{"content", json::array()}});
    });
    if (location.empty()) location = server.url("/moved");
    auto client = build_mcp_http_client();
    ASSERT_TRUE(client.has_value());
    auto session =
        with_header_map(new_mcp_http_session(server.url("/mcp"), 20, "tok-7"), {{"X-Api-Key", "configured-key-7"}});
    ASSERT_TRUE(mcp_http_initialize(session, *client, "halvet-desktop", kTransportTestVersion).has_value());
    ASSERT_TRUE(mcp_http_send_initialized(session, *client).has_value());
    auto result = mcp_http_request(session, *client, "tools/call", "call-7", {{"name", "x"}});
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      const auto requests = server.requests();
      // The four are initialize, the notification, the tools/call answered with 307 and its
      // repetition at "/moved". A 307 keeps method and body, so the last one must still be a
      // tools/call.
      ASSERT_EQ(requests.size(), 4u);
      EXPECT_EQ(requests[3].path, "/moved");
      EXPECT_EQ(requests[3].header("x-api-key"), "configured-key-7");
      EXPECT_EQ(requests[3].header("mcp-session-id"), "sess-7");
      EXPECT_EQ(requests[3].header("authorization"), "Bearer tok-7");
      EXPECT_EQ(mcp_method_of(requests[3]), "tools/call");
    } else {
      ASSERT_FALSE(result.has_value());
      // The port after the last colon differs from run to run, so just the beginning of the text
      // is compared.
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    }
    EXPECT_TRUE(elsewhere.requests().empty());
  }
}

TEST(McpHttpTransport, RepliesMapToResultOrTheirErrorText) {
  struct Case {
    std::string name;
    StreamScript reply;
    std::string expected;  // "" = success
  };
  const json answer = {{"jsonrpc", "2.0"}, {"id", "r-1"}, {"result", {{"v", 1}}}};
  // An error without a result is reported as a missing result here, because the fake server's host
  // is not a trusted one; beside a result the same kind of error is reported with its code. In
  // streams, numeric id 5 and the event named "endpoint" must not win over the string id "r-1",
  // and data that is not JSON is skipped. The last row ends without a blank line: its data line is
  // complete, so the end of the stream still delivers it, even though the event is named "other".
  Case cases[] = {
      {"error null beside a result", testing::json_script(200, {{"id", "r-1"}, {"result", {{"v", 1}}}, {"error", nullptr}}), ""},
      {"result and error", testing::json_script(200, {{"id", "r-1"}, {"result", 1}, {"error", {{"code", 7}, {"message", "boom"}}}}),
       "MCP tools/call error 7: boom"},
      {"ordinary JSON-RPC error", testing::json_script(200, {{"id", "r-1"}, {"error", {{"code", -32601}}}}),
       R"(MCP tools/call response missing result: {"error":{"code":-32601},"id":"r-1"})"},
      {"not JSON", testing::whole_reply(200, "{oops", {{"Content-Type", "application/json"}}),
       "MCP tools/call response JSON parse failed: "},
      {"refused, session id not kept",
       testing::whole_reply(404, "no such tool", {{"Mcp-Session-Id", "other"}, {"Content-Type", "text/plain; charset=iso-8859-1"}}),
       "MCP tools/call failed: HTTP 404 Not Found no such tool"},
      {"stream answered by the matching id",
       testing::mcp_sse_reply({testing::mcp_sse_event({{"jsonrpc", "2.0"}, {"id", 5}, {"result", "numeric id"}}),
                               testing::mcp_sse_event({{"id", "r-1"}}, "endpoint"), testing::mcp_sse_event(answer)},
                              {{"Content-Type", "TEXT/EVENT-STREAM; charset=utf-8"}}),
       ""},
      {"stream without the id gives its first message",
       testing::mcp_sse_reply({"data: [DONE]\n\n", "data: not json\n\n", testing::mcp_sse_event({{"id", "other"}, {"result", 2}})}),
       ""},
      {"stream of nothing", testing::mcp_sse_reply({": ping\n\n", "event: ping\ndata: {}\n\n"}),
       "MCP stream returned no JSON-RPC payload"},
      {"stream with a broken line", testing::mcp_sse_reply({std::string("data: {\"a\":\"\xff\"}\n\n")}),
       "MCP stream contains invalid UTF-8: "},
      {"last event without its blank line", testing::mcp_sse_reply({"event: other\ndata: {\"id\":\"r-1\",\"result\":3}\n"}), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer server(std::vector<StreamScript>{c.reply});
    auto client = build_mcp_http_client();
    ASSERT_TRUE(client.has_value());
    auto session = new_mcp_http_session(server.url("/mcp"), 20, std::nullopt);
    auto result = mcp_http_request(session, *client, "tools/call", "r-1", json::object());
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      // Compared as a prefix because some rows end where the library's own wording begins, as
      // after "JSON parse failed: ".
      EXPECT_TRUE(result.error().starts_with(c.expected)) << result.error();
    }
    // Matters for the 404 row, whose reply names a session id: a refused request must not change
    // the session.
    EXPECT_FALSE(read_mcp_session_id(session).has_value());
  }
}

TEST(McpHttpTransport, OpenStreamReturnsAtTheAnswerAndIsClosed) {
  auto script = testing::mcp_sse_reply(
      {testing::mcp_sse_event({{"jsonrpc", "2.0"}, {"id", "call-9"}, {"result", {{"content", json::array()}}}})});
  script.ending = testing::StreamEnding::hold;  // the server keeps the stream open
  FakeModelServer server(std::vector<StreamScript>{script});
  auto client = build_mcp_http_client();
  ASSERT_TRUE(client.has_value());
  // The timeout is long so that it cannot be what ends the call; with the stream held open, the
  // matching answer must do it. A client that read on to the end of the stream would miss the time
  // limit below.
  auto session = new_mcp_http_session(server.url("/mcp"), 600, std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  auto result = mcp_http_request(session, *client, "tools/call", "call-9", json::object());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kMaxStreamWait / 3);
  // Returning early is not enough: the client must also drop the connection, or each answered call
  // could leave an open stream behind.
  EXPECT_TRUE(server.peer().wait_client_closed(0, 10s));
}

TEST(McpHttpTransport, TrustedGatewayEnvelopeOnlyForTheServiceDomains) {
  const json envelope = {{"error_code", "67200012"}, {"error_msg", "quota\n  exceeded"}};
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted);
    ScopedEnv domain("HALVET_MCP_SERVICE_DOMAIN_GLOBAL", trusted ? "127.0.0.1" : "halvet.com");
    // The same envelope comes first with status 500 and then with 200. A trusted host yields the
    // gateway text both times; otherwise the status decides between an HTTP failure and a missing
    // result.
    FakeModelServer server(std::vector<StreamScript>{testing::json_script(500, envelope),
                                                     testing::json_script(200, envelope)});
    auto client = build_mcp_http_client();
    ASSERT_TRUE(client.has_value());
    auto session = new_mcp_http_session(server.url("/mcp"), 20, std::nullopt);
    auto refused = mcp_http_request(session, *client, "tools/list", "l", json::object());
    auto answered = mcp_http_request(session, *client, "tools/list", "l", json::object());
    ASSERT_FALSE(refused.has_value());
    ASSERT_FALSE(answered.has_value());
    // The code arrives as a string and the newline with its spaces shrinks to one space, so the
    // message stays on a single line.
    const std::string gateway = "MCP_TRUSTED_GATEWAY_ERROR: method=tools/list error_code=67200012 error_msg=quota exceeded";
    if (trusted) {
      EXPECT_EQ(refused.error(), gateway);
      EXPECT_EQ(answered.error(), gateway);
    } else {
      EXPECT_EQ(refused.error(), "MCP tools/list failed: HTTP 500 Internal Server Error " + envelope.dump());
      EXPECT_EQ(answered.error(), "MCP tools/list response missing result: " + envelope.dump());
    }
  }
}

TEST(McpHttpTransport, HeaderInjectionIsRefusedBeforeSending) {
  // A usable reply is ready, so a request that did get out would succeed and be noticed.
  FakeModelServer server(std::vector<StreamScript>{testing::mcp_result_reply("mcp-init", json::object())});
  auto client = build_mcp_http_client();
  ASSERT_TRUE(client.has_value());
  // A line break in a header value or name would start a further header line, and a space is not
  // allowed in a name. Each row must fail before anything is sent, as the empty request list at
  // the end confirms.
  const std::pair<std::string, std::string> bad[] = {
      {"X-Note", "a\r\nX-Evil: 1"}, {"X-Note", "a\nb"}, {"Bad Name", "v"}, {"X-Note\r\nX-Evil", "1"}};
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(name);
    auto session = with_header_map(new_mcp_http_session(server.url("/mcp"), 20, std::nullopt), {{name, value}});
    auto result = mcp_http_initialize(session, *client, "halvet-desktop", kTransportTestVersion);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("MCP request failed: invalid ")) << result.error();
  }
  // The line break sits inside the token, where trimming does not reach it, so the check on the
  // finished header has to catch it.
  auto token = new_mcp_http_session(server.url("/mcp"), 20, "tok\r\nX-Evil: 1");
  auto result = mcp_http_initialize(token, *client, "halvet-desktop", kTransportTestVersion);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("MCP request failed: invalid ")) << result.error();
  EXPECT_TRUE(server.requests().empty());
}

TEST(McpHttpTransport, MessagesOverSixtyFourMebibytesAreRefused) {
  // One byte over the limit; the surrounding quotes take the JSON body to three over. The event
  // never gets its newline, so the limit has to apply to the unfinished line as it grows, not just
  // to complete ones.
  const std::string big(kMcpMessageLimit + 1, 'a');
  struct Case {
    std::string name;
    StreamScript script;
    std::string expected;
  };
  Case cases[] = {
      {"JSON body", testing::whole_reply(200, "\"" + big + "\"", {{"Content-Type", "application/json"}}),
       "MCP tools/call response JSON parse failed: message exceeds 64 MiB"},
      {"one event", testing::mcp_sse_reply({"data: \"", big}), "MCP stream error: message exceeds 64 MiB"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer server(std::vector<StreamScript>{c.script});
    auto client = build_mcp_http_client();
    ASSERT_TRUE(client.has_value());
    auto session = new_mcp_http_session(server.url("/mcp"), 20, std::nullopt);
    auto result = mcp_http_request(session, *client, "tools/call", "x", json::object());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST(McpHttpTransport, RefusalBodyIsReadToSixtyFourKibibytes) {
  // The body is well above the limit. The surplus is cut off without an error of its own, so the
  // caller still learns the status and the start of the text.
  FakeModelServer server(std::vector<StreamScript>{testing::whole_reply(503, std::string(200'000, 'e'))});
  auto client = build_mcp_http_client();
  ASSERT_TRUE(client.has_value());
  auto session = new_mcp_http_session(server.url("/mcp"), 20, std::nullopt);
  auto result = mcp_http_request(session, *client, "tools/list", "x", json::object());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "MCP tools/list failed: HTTP 503 Service Unavailable " + std::string(kMcpRefusalBodyLimit, 'e'));
}

TEST(McpHttpTransport, StopEndsEveryWaitPromptly) {
  // The two scripts cover the two places where a call can block: waiting for the response head,
  // and waiting for more data on a stream that is already open.
  StreamScript late_head;
  late_head.head_delay = testing::kMaxStreamWait;
  auto open_stream = testing::mcp_sse_reply({": waiting\n\n"});
  open_stream.ending = testing::StreamEnding::hold;
  for (const auto& script : {late_head, open_stream}) {
    FakeModelServer server(std::vector<StreamScript>{script});
    auto client = build_mcp_http_client();
    ASSERT_TRUE(client.has_value());
    std::stop_source stop;
    // The token belongs to the client, not to the session, and is set before the call because the
    // request takes no stop argument.
    client->stop = stop.get_token();
    auto session = new_mcp_http_session(server.url("/mcp"), 600, std::nullopt);
    // Tied to the server having seen the request, so that the stop meets a call already under way
    // and not one that has yet to connect.
    testing::StopAfter stopper(stop, [&] { server.peer().wait_request(0, 20s, script.steps.size()); });
    auto result = mcp_http_request(session, *client, "tools/call", "x", json::object());
    // Read before the assertions so that they add no time. The delay is counted from the stop
    // request, since the time until the request arrives varies.
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "E_REQUEST_CANCELLED");
    EXPECT_TRUE(is_request_cancelled(result.error()));
    EXPECT_LT(ended - stopper.requested_at(), 1s);
  }
}

TEST(McpHttpTransport, HeadAndStreamPausesAreLimitedByTheSessionTimeout) {
  StreamScript late_head;
  late_head.head_delay = testing::kMaxStreamWait;
  // The one message has a foreign id and the stream then falls silent. At a normal end of stream
  // that message would be returned as the fallback, but a timeout must be reported as an error
  // instead.
  auto paused = testing::mcp_sse_reply({testing::mcp_sse_event({{"id", "other"}, {"result", 1}})});
  paused.ending = testing::StreamEnding::hold;
  struct Case {
    StreamScript script;
    std::string expected;
  };
  // The wording tells the two waits apart: the first limit covers the time to the response head,
  // the second the pause between pieces of the stream.
  const Case cases[] = {{late_head, "MCP tools/call request timeout after 5s"}, {paused, "MCP stream timeout after 5s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    FakeModelServer server(std::vector<StreamScript>{c.script});
    auto client = build_mcp_http_client();
    ASSERT_TRUE(client.has_value());
    auto session = new_mcp_http_session(server.url("/mcp"), 0, std::nullopt);  // 0 becomes 5 s
    auto result = mcp_http_request(session, *client, "tools/call", "x", json::object());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST(McpHttpTransport, ProbeReadsTheFirstPageOfTools) {
  FakeModelServer server(mcp_session_server);
  McpTransportConfig::StreamableHttp transport;
  transport.url = server.url("/mcp");
  // Performs the whole handshake by itself, which accounts for the three requests counted below:
  // initialize, the notification and one tools/list.
  auto tools = probe_streamable_http_server(transport, std::nullopt);
  ASSERT_TRUE(tools.has_value()) << tools.error();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0], (McpHttpProbedTool{"echo", "Echoes", {{"type", "object"}}}));
  // A tool listed without a schema gets an empty object schema, unlike an explicit null, which is
  // kept as null.
  EXPECT_EQ((*tools)[1], (McpHttpProbedTool{"sum", std::nullopt, {{"type", "object"}, {"properties", json::object()}}}));
  EXPECT_EQ(server.requests().size(), 3u);  // the next page is not asked for
}

TEST(McpHttpTransport, AgainstTheReferenceServer) {
  testing::EverythingHttpServer everything;
  // The reference server may not be able to start on a given machine; the test is then skipped
  // with the reason and does not count as failed.
  if (!everything.ok()) GTEST_SKIP() << everything.error();
  McpTransportConfig::StreamableHttp transport;
  transport.url = everything.url();
  auto tools = probe_streamable_http_server(transport, std::nullopt);
  ASSERT_TRUE(tools.has_value()) << tools.error();
  bool has_echo = false;
  // Looks just for the one tool that is called next, because the rest of the list is up to the
  // reference server.
  for (const auto& tool : *tools) has_echo = has_echo || tool.name == "echo";
  EXPECT_TRUE(has_echo);
  auto called = call_streamable_http_tool(transport, std::nullopt, "echo", {{"message", "hi there"}}, "call-1");
  ASSERT_TRUE(called.has_value()) << called.error();
  // Searches the whole serialised result, so the test does not depend on how the server wraps the
  // echoed text.
  EXPECT_NE(called->dump().find("hi there"), std::string::npos) << called->dump();
  auto name = fetch_streamable_http_server_name(transport.url, {}, std::nullopt);
  ASSERT_TRUE(name.has_value()) << name.error();
  // Two levels are checked: the outer value says the fetch worked, the inner one that the server
  // gave a name at all.
  EXPECT_TRUE(name->has_value());
}

}  // namespace
}  // namespace halvet
