/*
 * Runs the stdio client against a fixture child process and checks both what the client returns
 * and what the child saw. A test starts the fixture with flags that choose its behaviour, performs
 * the initialize handshake, and then lists or calls tools. The child writes what it receives to a
 * record file, which the tests read back or wait on, since some messages arrive after the client's
 * method has returned. The failure tests check the error's kind, often with its exact message, and
 * those that end the connection also check that the processes are gone.
 */
#include "mcp/mcp_stdio/mcp_stdio_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/mcp_stdio_peer.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using testing::mcp_fixture_path;
using testing::mcp_record_lines;
using testing::wait_for_record;

// A client of the fixture with `flags`, recording into `record`.
std::unique_ptr<McpStdioClient> start_fixture(std::vector<std::string> flags, const std::filesystem::path& record,
                                              std::size_t limit = kMcpMessageLimit) {
  McpStdioClientOptions options;
  options.spawn.argv = {mcp_fixture_path()};
  options.spawn.argv.insert(options.spawn.argv.end(), flags.begin(), flags.end());
  options.spawn.argv.push_back("--record");
  options.spawn.argv.push_back(record.string());
  options.spawn.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  options.client_version = "9.9.9";
  options.message_limit = limit;
  auto client = McpStdioClient::start(std::move(options));
  EXPECT_TRUE(client) << client.error();
  // A failed start is reported above and gives null, so the tests assert the pointer before they
  // use it.
  return client ? std::move(*client) : nullptr;
}

class McpStdioClientTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Built from dir_, so it has to be declared after it. The clients are local to the test bodies
  // and are destroyed before the directory.
  std::filesystem::path record_ = dir_.path() / "record.txt";
};

TEST_F(McpStdioClientTest, HandshakeThenEveryPageInOrder) {
  // Seven tools at three a page come as pages of 3, 3 and 1, so the client has to follow the
  // cursor twice. The handshake and the listing must also succeed with --bad-json set.
  auto client = start_fixture({"--tools", "7", "--page-size", "3", "--bad-json"}, record_);
  ASSERT_TRUE(client);
  auto init = client->initialize(10s, {});
  ASSERT_TRUE(init) << init.error().message;
  EXPECT_EQ((*init)["serverInfo"]["name"], "fixture");
  auto tools = client->list_all_tools(10s, {});
  ASSERT_TRUE(tools) << tools.error().message;
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "t5", "t6"}));
  EXPECT_EQ((*tools)[1].title, "Titled tool");
  // A missing description stays distinct from an empty one.
  EXPECT_EQ((*tools)[1].description, std::nullopt);
  EXPECT_EQ((*tools)[0].input_schema["properties"]["query"]["type"], "string");
  client->close();

  const auto lines = mcp_record_lines(record_);
  ASSERT_GE(lines.size(), 2u);
  const Json params = Json::parse(lines[0].substr(std::string("initialize ").size()));
  EXPECT_EQ(params, (Json{{"protocolVersion", "2025-11-25"},
                          {"capabilities", Json::object()},
                          {"clientInfo", {{"name", "halvet-desktop"}, {"version", "9.9.9"}}}}));
  // The confirmation must come straight after the initialize request, before any listing.
  EXPECT_EQ(lines[1], "initialized");
}

TEST_F(McpStdioClientTest, ServerRequestsAreAnsweredPingEmptyOthersMethodNotFound) {
  auto client = start_fixture({"--ping-first"}, record_);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->initialize(10s, {}));
  client->close();
  const auto lines = mcp_record_lines(record_);
  ASSERT_GE(lines.size(), 2u);
  // The seven characters before the JSON are the record's prefix. The ids must return in the type
  // they came in, here a string and below the number 77.
  EXPECT_EQ(Json::parse(lines[0].substr(7)), (Json{{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"result", Json::object()}}));
  const Json second = Json::parse(lines[1].substr(7));
  EXPECT_EQ(second["id"], 77);
  // JSON-RPC's code for a method that is not found.
  EXPECT_EQ(second["error"]["code"], -32601);
}

TEST_F(McpStdioClientTest, ListingFailuresAreProtocolErrors) {
  auto client = start_fixture({"--repeat-cursor"}, record_);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->initialize(10s, {}));
  auto tools = client->list_all_tools(10s, {});
  // Asking again with a cursor already used could go round without end, so the client gives up the
  // whole listing and returns no partial list.
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().kind, McpStdioErrorKind::protocol);
  EXPECT_EQ(tools.error().message, "the server repeated the cursor 'c0'");
}

TEST_F(McpStdioClientTest, ServerErrorReplyAndCallResult) {
  auto client = start_fixture({}, record_);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->initialize(10s, {}));
  // One connection carries all three calls of this test; they differ only in the tool name and the
  // arguments.
  auto echoed = client->call_tool("echo", Json{{"a", 1}}, 10s, {});
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ((*echoed)["content"][0]["text"], R"({"a":1})");
  auto none = client->call_tool("echo", nullptr, 10s, {});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["content"][0]["text"], "null");  // no arguments member was sent
  auto unknown = client->call_tool("nope", Json::object(), 10s, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, McpStdioErrorKind::server);
  EXPECT_EQ(unknown.error().message, "server error -32602: unknown tool nope");
}

TEST_F(McpStdioClientTest, TimedOutRequestIsWithdrawnWithCancelledNotification) {
  auto client = start_fixture({"--hang-call"}, record_);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->initialize(10s, {}));
  // Only this call gets the short limit; the handshake keeps ten seconds so that a slow start is
  // not taken for the timeout under test.
  auto call = client->call_tool("echo", Json::object(), 50ms, {});
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind, McpStdioErrorKind::timeout);
  // initialize was request 1, the call request 2.
  EXPECT_TRUE(wait_for_record(record_, "cancelled 2 timeout"));
}

TEST_F(McpStdioClientTest, StopEndsAPendingCallAtOnce) {
  auto client = start_fixture({"--hang-call"}, record_);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->initialize(10s, {}));
  std::stop_source stop;
  std::chrono::steady_clock::time_point stopped_at;
  std::jthread stopper([&] {
    // The call is sent once initialize has been confirmed; stopping at any point of the
    // wait must end it.
    ASSERT_TRUE(wait_for_record(record_, "initialized"));
    // Gives the main thread time to send the call, so that the stop usually meets a pending
    // request.
    std::this_thread::sleep_for(20ms);
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  // With a limit of 600 seconds, the stop is what ends this wait in practice.
  auto call = client->call_tool("echo", Json::object(), 600s, stop.get_token());
  const auto returned_at = std::chrono::steady_clock::now();
  // stopped_at is written by the other thread; joining first makes it safe to read here.
  stopper.join();
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().kind, McpStdioErrorKind::cancelled);
  EXPECT_EQ(call.error().message, "E_REQUEST_CANCELLED: request cancelled");
  EXPECT_LT(returned_at - stopped_at, 1s);
}

TEST_F(McpStdioClientTest, OversizedLineEndsTheConnection) {
  // The line has 3 << 20 = 3145728 bytes against a limit of 1 << 20 = 1048576, so it is well over.
  auto client = start_fixture({"--huge-line", std::to_string(3 << 20)}, record_, std::size_t{1} << 20);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->initialize(10s, {}));
  const pid_t pid = client->pid();
  auto tools = client->list_all_tools(10s, {});
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().kind, McpStdioErrorKind::protocol);
  EXPECT_EQ(tools.error().message, "message exceeds 1 MiB");
  // The test never calls close(), so the protocol error itself must have ended the child.
  EXPECT_TRUE(testing::wait_until_gone(pid));
}

TEST_F(McpStdioClientTest, ChildThatExitsFailsTheWaitWithItsStatus) {
  auto client = start_fixture({"--exit-at-initialize"}, record_);
  ASSERT_TRUE(client);
  auto init = client->initialize(10s, {});
  ASSERT_FALSE(init);
  // The exit is reported as closed as soon as it is noticed, rather than as a timeout after ten
  // seconds.
  EXPECT_EQ(init.error().kind, McpStdioErrorKind::closed);
  EXPECT_EQ(init.error().message, "connection closed: the server exited (exit code 3)");
}

TEST_F(McpStdioClientTest, CloseAndKillEndTheWholeGroup) {
  for (bool graceful : {true, false}) {
    // The second round must not pick up the grandchild's pid from the first.
    std::filesystem::remove(record_);
    auto client = start_fixture({"--grandchild", "--ignore-eof"}, record_);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->initialize(10s, {}));
    ASSERT_TRUE(wait_for_record(record_, "grandchild "));
    pid_t grandchild = 0;
    for (const auto& line : mcp_record_lines(record_)) {
      if (line.starts_with("grandchild ")) grandchild = std::stoi(line.substr(11));
    }
    ASSERT_GT(grandchild, 0);
    const pid_t child = client->pid();
    // The fixture ignores the end of its input, so the polite close runs into its grace.
    if (graceful) client->close(50ms);
    else client->kill();
    EXPECT_TRUE(testing::process_is_gone(child) || testing::wait_until_gone(child)) << graceful;
    // The grandchild is not a direct child of the client, so ending the fixture alone would leave
    // it running; it goes only if the whole process group is ended.
    EXPECT_TRUE(testing::wait_until_gone(grandchild)) << graceful;
  }
}

}  // namespace
}  // namespace halvet
