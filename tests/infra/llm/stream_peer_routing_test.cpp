// The scripted loopback server's routing (by method, path and body; by handler), the 500
// for unscripted requests, the connection endings a client sees, and status lines without
// a standard reason phrase.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "infra/http_client.h"
#include "support/fake_model_server.h"
#include "support/stream_peer.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FakeModelServer;
using testing::ScriptRoute;
using testing::StreamEnding;
using testing::StreamPeer;
using testing::StreamPeerRecord;
using testing::StreamScript;

// An HTTP error status is still a value: a 500 or 529 arrives as a response, and the error side is
// left for broken transfers. A Content-Type is sent only along with a body.
Result<http::Response> send(const std::string& url, const std::string& method, const std::string& body = "") {
  http::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  // Keeps a server that does not finish from blocking the test; the ending test's own 5 s bound
  // lies below it.
  req.options.total_timeout = 10s;
  return http::fetch(req);
}

// The whole body goes out in one step, and the ending stays at its default unless the test changes
// it.
StreamScript text_script(int status, std::string text) {
  StreamScript s;
  s.status = status;
  s.headers = {{"Content-Type", "text/plain"}};
  s.steps.push_back({0ms, std::move(text)});
  return s;
}

// A body with stream set to false fits both chat routes and gets the one listed first; bodies that
// fail its condition, including text that is not JSON, go to the second.
TEST(StreamPeerRoutingTest, RoutesByMethodPathAndBody) {
  const std::string chat = "/v1/chat/completions";
  FakeModelServer server({
      ScriptRoute{.path = chat, .when = testing::json_body_includes({{"stream", false}}),
                  .scripts = {text_script(200, "replay")}},
      ScriptRoute{.path = chat, .scripts = {text_script(200, "stream")}},
      ScriptRoute{.path = "/v1/messages", .scripts = {text_script(529, "first"), text_script(200, "second")}},
      ScriptRoute{.method = "GET", .path = "/v1/models", .scripts = {text_script(200, "models")}},
  });
  // The rows run in order against one server, and the three /v1/messages rows depend on it: each
  // request takes the next script, 529 and then 200, after which the last one is reused.
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", chat, R"({"model":"m","stream":true})", 200, "stream"},
      {"POST", chat, R"({"model":"m","stream":false})", 200, "replay"},
      {"POST", chat, R"({"stream":"false"})", 200, "stream"},  // a string is not false
      {"POST", chat, "not json", 200, "stream"},
      {"POST", chat + "?trace=1", R"({"stream":false})", 200, "replay"},  // the query is not the path
      {"POST", "/v1/messages", "{}", 529, "first"},
      {"POST", "/v1/messages", "{}", 200, "second"},
      {"POST", "/v1/messages", "{}", 200, "second"},  // the last script repeats
      {"GET", "/v1/models", "", 200, "models"},
  };
  for (const auto& c : cases) {
    auto r = send(server.url(c.target), c.method, c.body);
    ASSERT_TRUE(r.has_value()) << c.target << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r->body, c.reply) << c.method << " " << c.target << " " << c.body;
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  // Index 4 is the row with ?trace=1; the record keeps path and query apart, which is why the
  // route still matched.
  EXPECT_EQ(requests[4].path, chat);
  EXPECT_EQ(requests[4].query, "trace=1");
  EXPECT_TRUE(server.unscripted_requests().empty());
}

TEST(StreamPeerRoutingTest, UnscriptedRequestsGetA500AndAreRecorded) {
  {
    // With repeat_last off the queue does not reuse its final script, so the second request to
    // /once has no answer left.
    StreamPeer peer(std::vector<ScriptRoute>{
        ScriptRoute{.path = "/once", .scripts = {text_script(200, "only")}, .repeat_last = false},
        ScriptRoute{.method = "GET", .path = "/get", .scripts = {text_script(200, "got")}},
    });
    struct Case {
      std::string method, target;
      int status;
    } cases[] = {
        {"POST", "/once", 200},
        {"POST", "/once", 500},  // its queue is used up
        {"POST", "/get", 500},   // wrong method
        {"POST", "/nowhere", 500},
    };
    for (const auto& c : cases) {
      auto r = send(peer.url(c.target), c.method, "{}");
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    }
    const auto unscripted = peer.unscripted_requests();
    // Three of the four requests were unscripted and are kept in order of arrival: the second
    // /once, the POST to the GET route, and /nowhere.
    ASSERT_EQ(unscripted.size(), 3u);
    EXPECT_EQ(unscripted[0].target, "/once");
    EXPECT_EQ(unscripted[2].target, "/nowhere");
    EXPECT_FALSE(peer.requests()[0].unscripted);
  }
  {
    // A handler answers from the recorded request; none is unscripted.
    StreamPeer peer([](const StreamPeerRecord& rec) -> std::optional<StreamScript> {
      if (rec.header("x-known")) return text_script(200, "known " + rec.body);
      // Returning no script leaves the request unscripted: the client gets a 500 whose body names
      // the method and path, and the request is listed with its body.
      return std::nullopt;
    });
    // Built by hand because send() has no way to pass the extra header the handler looks for.
    http::Request req;
    req.method = "POST";
    req.url = peer.url("/any");
    req.body = "b1";
    req.headers = {{"x-known", "1"}};
    auto known = http::fetch(req);
    ASSERT_TRUE(known.has_value()) << known.error();
    EXPECT_EQ(known->body, "known b1");
    auto unknown = send(peer.url("/any"), "POST", "b2");
    ASSERT_TRUE(unknown.has_value()) << unknown.error();
    EXPECT_EQ(unknown->status, 500);
    EXPECT_EQ(unknown->body, "no script for POST /any\n");
    ASSERT_EQ(peer.unscripted_requests().size(), 1u);
    EXPECT_EQ(peer.unscripted_requests()[0].body, "b2");
  }
  // A routed fake model server fails the test that let a request go unscripted.
  const auto leave_unscripted = [] {
    // The server is created, used and destroyed inside the lambda, so a failure it reports by the
    // time it is gone falls within the statement checked below.
    FakeModelServer server(std::vector<ScriptRoute>{ScriptRoute{.path = "/a", .scripts = {text_script(200, "a")}}});
    (void)send(server.url("/b"), "POST", "{}");
  };
  // Passes only if the statement produces exactly one non-fatal failure containing this text, and
  // keeps that failure from counting against this test.
  EXPECT_NONFATAL_FAILURE(leave_unscripted(), "no script answered POST /b");
}

// Each ending sends the same body; only the clean one lets the client return it. For the others
// the client has to report an error, even though the text may already have arrived.
TEST(StreamPeerRoutingTest, EndingsAsTheClientSeesThem) {
  struct Case {
    StreamEnding ending;
    std::chrono::milliseconds hold_limit;
    bool ok;
    std::string error_part;
  } cases[] = {
      {StreamEnding::clean, 0ms, true, ""},
      {StreamEnding::abort, 0ms, false, "transfer closed"},
      {StreamEnding::reset, 0ms, false, "reset"},
      {StreamEnding::hold, 300ms, false, "transfer closed"},  // the hold ends at its limit
  };
  for (const auto& c : cases) {
    StreamScript script = text_script(200, "partial");
    script.ending = c.ending;
    script.hold_limit = c.hold_limit;
    StreamPeer peer({script});
    const auto start = std::chrono::steady_clock::now();
    auto r = send(peer.url("/"), "GET");
    const auto took = std::chrono::steady_clock::now() - start;
    SCOPED_TRACE(static_cast<int>(c.ending));
    // The message takes the body or the error depending on which one the result holds.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->body : r.error());
    if (c.ok) {
      EXPECT_EQ(r->body, "partial");
    } else {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
    if (c.ending == StreamEnding::hold) {
      // The lower bound shows that the connection was really held for its limit. The upper one
      // lies below the client's 10 s timeout, so it was the server that ended the wait.
      EXPECT_GE(took, 300ms);
      EXPECT_LT(took, 5s);
    }
  }
}

// The first line the server writes for one request, read from a plain socket.
std::string status_line(const StreamPeer& peer) {
  // The port is whatever follows the last colon of the base URL.
  const std::string url = peer.url("");
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The request is sent with MSG_NOSIGNAL, so a connection the server has already closed gives
    // an error return instead of a SIGPIPE that would end the test process.
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[256];
    // TCP may deliver the line in pieces, so reading goes on until a line end has arrived; a
    // closed connection or an error stops it early.
    while (got.find("\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // The 2 keeps the CRLF in the result, as the expected lines include it.
  return got.substr(0, got.find("\r\n") + 2);
}

// Without a reason in the script, known codes get their standard phrase and 529 gets none. The
// space after the code stays even then, so the line is "HTTP/1.1 529 " before the CRLF. An empty
// reason gives the same line as no reason.
TEST(StreamPeerRoutingTest, StatusLinesWithoutAStandardReason) {
  struct Case {
    int status;
    std::optional<std::string> reason;
    std::string line;
  } cases[] = {
      {529, std::nullopt, "HTTP/1.1 529 \r\n"},
      {529, "", "HTTP/1.1 529 \r\n"},
      {529, "Site Overloaded", "HTTP/1.1 529 Site Overloaded\r\n"},
      {404, std::nullopt, "HTTP/1.1 404 Not Found\r\n"},
      {200, std::nullopt, "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    StreamScript script = text_script(c.status, "{}");
    script.reason = c.reason;
    // One script serves two requests here, the raw one from status_line() and the one through the
    // HTTP client.
    StreamPeer peer({script});
    EXPECT_EQ(status_line(peer), c.line);
    // The HTTP client reads the status whatever the reason.
    auto r = send(peer.url("/"), "GET");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, c.status) << c.line;
  }
}

}  // namespace
}  // namespace halvet
