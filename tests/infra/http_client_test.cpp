/*
 * Exercises the HTTP client against a real server on the loopback address, which also records the
 * requests it receives. Most tests register routes on a peer, start it, send through fetch or
 * fetch_stream, and then check both the result and the peer's log. Failures come back as error
 * text, so the tests compare wording and use the helpers that classify it. Time limits are checked
 * with a lower and a generous upper bound, so that a slow machine does not fail them. The cookie
 * store, host parsing and address rules are also tested directly, without a connection.
 */
#include "infra/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "infra/version.h"
#include "support/http_peer.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChunkWriter;
using testing::HttpPeer;
using testing::PeerRequest;
using testing::PeerResponse;

// Leaves every option at its default, so each test sets only the limit or switch it is about.
Request make(std::string url, std::string method = "GET", std::string body = {}) {
  Request r;
  r.url = std::move(url);
  r.method = std::move(method);
  r.body = std::move(body);
  return r;
}

// Uses the steady clock, so a change of the system time during a test cannot distort the measured
// span.
long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Echoes the method, body and X-Test header; sets a few response headers.
void echo(const PeerRequest& req, PeerResponse& res) {
  // The reply reads "METHOD|body|X-Test", with "-" for a missing header, so one string shows what
  // arrived at the peer. A GET with X-Test "v1" gives "GET||v1".
  res.body = req.method + "|" + req.body + "|" + req.header("X-Test").value_or("-");
  // The padding checks that values are trimmed, and the repeated name checks that equal headers
  // are neither merged nor reordered.
  res.headers = {{"X-Reply", "  padded  "}, {"X-Multi", "a"}, {"X-Multi", "b"}};
}

// Streams "x" every 50 ms until the client leaves or the peer stops.
void trickle(const PeerRequest&, PeerResponse& res) {
  res.stream = [](ChunkWriter& w) {
    // A failed write means the client has gone, a failed sleep that the peer is stopping. Both
    // must end the loop, or the peer could not shut down.
    while (w.write("x") && w.sleep(50ms)) {
    }
  };
}

// Sends one chunk, then goes quiet until the peer stops.
void one_chunk_then_silence(const PeerRequest&, PeerResponse& res) {
  res.stream = [](ChunkWriter& w) {
    // The pause is far longer than any limit set in the tests, so a request to this route ends
    // through the client's limit or abort and not through the end of the body.
    if (w.write("a")) w.sleep(60s);
  };
}

// ---- whole body -------------------------------------------------------------------------

TEST(HttpClient, WholeBodyRequestsReturnStatusHeadersAndBody) {
  HttpPeer peer;
  peer.route("*", "/echo", echo).route("GET", "/missing", HttpPeer::text(404, "nope")).start();

  struct Case {
    std::string method, path, body;
    Headers headers;
    int status;
    std::string expected_body;
  };
  // The peer's handler writes a body for HEAD as well, but a HEAD response carries none, hence the
  // empty expectation.
  const Case cases[] = {
      {"GET", "/echo", "", {{"X-Test", "v1"}}, 200, "GET||v1"},
      {"POST", "/echo", "{\"a\":1}", {{"Content-Type", "application/json"}}, 200, "POST|{\"a\":1}|-"},
      {"PUT", "/echo", "put-body", {}, 200, "PUT|put-body|-"},
      {"DELETE", "/echo", "", {}, 200, "DELETE||-"},
      {"HEAD", "/echo", "", {}, 200, ""},
      {"GET", "/missing", "", {}, 404, "nope"},  // a non-2xx status is a response, not an error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto req = make(peer.url(c.path), c.method, c.body);
    req.headers = c.headers;
    auto res = fetch(req);
    // Stops the test here on failure, because the checks below read the response, which a failed
    // result does not hold.
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.expected_body);
    EXPECT_EQ(res->url, peer.url(c.path));
    // The peer's log grows over all rows, so the last entry belongs to the request just made.
    const auto seen = peer.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.header("User-Agent"), "Halvet-Desktop/" + std::string(kAppVersion));
    // The body goes out with exactly the caller's content type, or none at all.
    auto sent_type = find_header(c.headers, "content-type");
    // The expected type is taken from the row's own headers, so a default type added for a body
    // would show up. The PUT row sends a body without a type and expects none at the peer.
    EXPECT_EQ(seen.header("Content-Type"), sent_type ? std::optional<std::string>(*sent_type) : std::nullopt);
    // HTTP libraries may add an Expect header to uploads by themselves and then wait for an
    // interim answer. The client must not send one.
    EXPECT_FALSE(seen.header("Expect").has_value());
  }
}

TEST(HttpClient, ResponseHeadersAreLowerCasedTrimmedAndOrdered) {
  HttpPeer peer;
  peer.route("GET", "/echo", echo).start();
  auto res = fetch(make(peer.url("/echo")));
  ASSERT_TRUE(res.has_value()) << res.error();
  // Lookup ignores case on the caller's side too, although the stored names are lower case.
  EXPECT_EQ(res->header("X-REPLY"), "padded");
  Headers multi;
  for (const auto& h : res->headers) {
    EXPECT_TRUE(std::none_of(h.name.begin(), h.name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << h.name;
    if (h.name == "x-multi") multi.push_back(h);
  }
  EXPECT_EQ(multi, (Headers{{"x-multi", "a"}, {"x-multi", "b"}}));
}

TEST(HttpClient, DecompressAsksForAndDecodesCompressedBodies) {
  // A long run of one letter compresses well, so the peer has a reason to compress it when the
  // client offers to accept that.
  const std::string text(20000, 'a');
  HttpPeer peer;
  peer.route("GET", "/big", HttpPeer::text(200, text)).start();
  for (bool decompress : {false, true}) {
    SCOPED_TRACE(decompress);
    auto req = make(peer.url("/big"));
    req.options.decompress = decompress;
    auto res = fetch(req);
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ(res->body, text);
    EXPECT_EQ(peer.requests().back().header("Accept-Encoding").has_value(), decompress);
    // The header stays in the result even though the body is already decoded. A caller must not
    // take it as a sign that the body still needs decoding.
    EXPECT_EQ(res->header("content-encoding").has_value(), decompress);
  }
}

// ---- streaming --------------------------------------------------------------------------

TEST(HttpClient, StreamDeliversHeadThenChunksInOrderAsTheyArrive) {
  // The peer runs in this process, so its write time and the client's receive time come from the
  // same clock and can be compared directly.
  std::mutex mu;
  Clock::time_point third_written{};
  HttpPeer peer;
  peer.route("GET", "/chunks",
             [&](const PeerRequest&, PeerResponse& res) {
               res.headers = {{"X-Stream", "yes"}};
               res.stream = [&](ChunkWriter& w) {
                 w.write("one;");
                 // The pauses keep the first chunk clearly apart from the last one. A client that
                 // collected the whole body first would deliver "one;" only after about 200 ms.
                 w.sleep(100ms);
                 w.write("two;");
                 w.sleep(100ms);
                 std::lock_guard lock(mu);
                 // Taken just before the write, so it is no later than the moment the third chunk
                 // could arrive. The lock is needed because the peer's thread writes this value
                 // and the test thread reads it.
                 third_written = Clock::now();
                 w.write("three;");
               };
             })
      .start();

  std::vector<std::string> events;
  std::string received;
  Clock::time_point first_arrived{};
  StreamHandler handler;
  handler.on_head = [&](const ResponseHead& head) {
    events.push_back("head " + std::to_string(head.status) + " " + std::string(head.header("x-stream").value_or("")));
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    // "received" is empty only before the first data, so the time is taken once.
    if (received.empty()) first_arrived = Clock::now();
    received += chunk;
    events.push_back("chunk");
    return true;
  };
  auto head = fetch_stream(make(peer.url("/chunks")), handler);
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->url, peer.url("/chunks"));
  EXPECT_EQ(received, "one;two;three;");
  // One head and at least two chunks. The exact number is left open, since neighbouring writes may
  // arrive together.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "head 200 yes");
  // The head must be reported once, before any chunk, and not again with each piece of data.
  EXPECT_EQ(std::count(events.begin(), events.end(), "head 200 yes"), 1);
  std::lock_guard lock(mu);
  EXPECT_LT(first_arrived, third_written) << "the first chunk waited for the end of the body";
}

TEST(HttpClient, PeerStreamsServerSentEvents) {
  HttpPeer peer;
  peer.route("POST", "/sse",
             [](const PeerRequest&, PeerResponse& res) {
               res.content_type = "text/event-stream";
               res.stream = [](ChunkWriter& w) {
                 // A line break in the data becomes two "data:" lines, as the event stream format
                 // asks. The second event has no name and therefore no "event:" line.
                 w.event("a\nb", "delta");
                 w.event("{}");
               };
             })
      .start();
  std::string received;
  StreamHandler handler;
  handler.on_chunk = [&](std::string_view chunk) {
    received += chunk;
    return true;
  };
  auto req = make(peer.url("/sse"), "POST", "{}");
  req.options.decompress = true;  // event streams are never compressed by the peer
  auto head = fetch_stream(req, handler);
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(head->header("content-type"), "text/event-stream");
  EXPECT_EQ(received, "event: delta\ndata: a\ndata: b\n\ndata: {}\n\n");
}

TEST(HttpClient, StreamReceiverCanAbort) {
  HttpPeer peer;
  peer.route("GET", "/slow", one_chunk_then_silence).start();
  // Returning false from either callback must end the request. When the head is refused, no chunk
  // may follow, so the counter stays at 0; otherwise it stops at 1.
  for (bool in_head : {true, false}) {
    SCOPED_TRACE(in_head ? "abort in on_head" : "abort in on_chunk");
    int chunks = 0;
    StreamHandler handler;
    handler.on_head = [&](const ResponseHead&) { return !in_head; };
    handler.on_chunk = [&](std::string_view) {
      ++chunks;
      return false;
    };
    const auto start = Clock::now();
    auto head = fetch_stream(make(peer.url("/slow")), handler);
    ASSERT_FALSE(head.has_value());
    // An abort by the receiver is reported as an error even though a head had arrived, so callers
    // can tell it from a finished response.
    EXPECT_EQ(head.error(), "request aborted by the receiver");
    EXPECT_EQ(chunks, in_head ? 0 : 1);
    EXPECT_LT(ms_since(start), 5000);  // did not wait for the silent peer
  }
}

TEST(HttpClient, RequestFromInsideAStreamCallbackWorks) {
  HttpPeer peer;
  peer.route("GET", "/chunks", trickle).route("GET", "/inner", HttpPeer::text(200, "inner")).start();
  std::string inner;
  StreamHandler handler;
  handler.on_chunk = [&](std::string_view) {
    // This runs on the same thread while the outer transfer is still inside its callback. The
    // inner request must not disturb the state of the outer one.
    auto res = fetch(make(peer.url("/inner")));
    inner = res ? res->body : res.error();
    // The outer stream has no end of its own, so the callback has to stop it. That is why the
    // outer result below is an error.
    return false;
  };
  auto head = fetch_stream(make(peer.url("/chunks")), handler);
  EXPECT_FALSE(head.has_value());
  EXPECT_EQ(inner, "inner");
  // The thread's handles are usable again afterwards.
  auto again = fetch(make(peer.url("/inner")));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->body, "inner");
}

TEST(HttpClient, ExceptionFromACallbackPropagatesAndLeavesTheClientUsable) {
  HttpPeer peer;
  peer.route("GET", "/chunks", trickle).route("GET", "/inner", HttpPeer::text(200, "inner")).start();
  StreamHandler handler;
  // The return type is written out because the body only throws, from which the compiler would
  // deduce void.
  handler.on_chunk = [](std::string_view) -> bool { throw std::runtime_error("receiver broke"); };
  EXPECT_THROW((void)fetch_stream(make(peer.url("/chunks")), handler), std::runtime_error);
  // Uses the same thread again, so anything the interrupted transfer left behind would show up
  // here.
  auto again = fetch(make(peer.url("/inner")));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->body, "inner");
}

// ---- limits -----------------------------------------------------------------------------

TEST(HttpClient, TimeoutsFire) {
  HttpPeer peer;
  peer.route("GET", "/hang", peer.hang())
      .route("GET", "/quiet", one_chunk_then_silence)
      .route("GET", "/trickle", trickle)
      .start();
  // A limit of 0 ms means that the limit is off. min_ms lies 50 ms below the limit that should
  // fire, which leaves room for timer inaccuracy but still catches a limit that fires at once.
  struct Case {
    std::string path;
    std::chrono::milliseconds total, idle;
    std::string marker;
    long min_ms;
  };
  const Case cases[] = {
      {"/hang", 0ms, 300ms, "nothing received for 300 ms", 250},   // idle before the head
      {"/quiet", 0ms, 300ms, "nothing received for 300 ms", 250},  // idle in the middle of the body
      {"/hang", 400ms, 0ms, "timed out after 400 ms (total time limit)", 350},
      // Data keeps flowing (every 50 ms, a tenth of the idle limit), so only the total
      // limit can end this one.
      {"/trickle", 1000ms, 500ms, "timed out after 1000 ms (total time limit)", 950},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.marker);
    auto req = make(peer.url(c.path));
    req.options.total_timeout = c.total;
    req.options.idle_timeout = c.idle;
    const auto start = Clock::now();
    auto res = fetch(req);
    const long elapsed = ms_since(start);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(contains(res.error(), c.marker)) << res.error();
    // The lower bound shows that the limit was waited for, the upper one that the request ended
    // because of it and not with the peer's 60 second pause.
    EXPECT_GE(elapsed, c.min_ms);
    EXPECT_LT(elapsed, 3000);
  }
}

TEST(HttpClient, HeadAndBodyPauseLimits) {
  HttpPeer peer;
  peer.route("GET", "/hang", peer.hang())
      .route("GET", "/quiet", one_chunk_then_silence)
      .route("GET", "/trickle", trickle)
      .start();
  // The two flags say which classifier must accept the error text. A min_ms of -1 marks the row
  // where neither of these limits may fire.
  struct Case {
    std::string path;
    std::chrono::milliseconds head, pause;
    bool head_timeout, pause_timeout;
    long min_ms;
  };
  const Case cases[] = {
      {"/hang", 300ms, 0ms, true, false, 250},    // no head at all
      {"/quiet", 0ms, 300ms, false, true, 250},   // the body stops after one chunk
      {"/quiet", 300ms, 0ms, false, false, -1},   // the head came in time: no limit on the body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto req = make(peer.url(c.path));
    req.options.head_timeout = c.head;
    req.options.body_pause_timeout = c.pause;
    // Something else has to end this row, because the body never finishes. At 3000 ms a head limit
    // of 300 ms wrongly applied to the body would have fired long before, and head_timeout would
    // then be reported.
    if (c.min_ms < 0) req.options.total_timeout = 3000ms;  // ten times the head limit
    const auto start = Clock::now();
    auto res = fetch(req);
    const long elapsed = ms_since(start);
    ASSERT_FALSE(res.has_value());
    // Both classifiers are asked in each row, so an error accepted by the wrong one fails as well.
    EXPECT_EQ(is_head_timeout(res.error()), c.head_timeout) << res.error();
    EXPECT_EQ(is_body_pause_timeout(res.error()), c.pause_timeout) << res.error();
    if (c.min_ms >= 0) {
      EXPECT_GE(elapsed, c.min_ms);
      EXPECT_LT(elapsed, 3000);
    }
  }
  // A body that keeps flowing every 50 ms never trips a 500 ms pause limit.
  auto flowing = make(peer.url("/trickle"));
  // Each piece of data restarts the pause limit. In 1200 ms the body runs for more than twice the
  // 500 ms limit, so a limit counted from the start of the body would fire first.
  flowing.options.body_pause_timeout = 500ms;
  flowing.options.total_timeout = 1200ms;
  auto res = fetch(flowing);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(contains(res.error(), "(total time limit)")) << res.error();
}

TEST(HttpClient, CookieStoreKeepsCookiesForItsRequestsOnly) {
  HttpPeer peer;
  peer.route("GET", "/set", [](const PeerRequest&, PeerResponse& res) {
        // Two separate Set-Cookie headers, both of which must be stored. Path and Max-Age guide
        // the store and must not be sent back.
        res.headers = {{"Set-Cookie", "sid=abc; Path=/"}, {"Set-Cookie", "n=1; Max-Age=60"}};
        res.body = "set";
      })
      .route("GET", "/hop", HttpPeer::redirect(302, "/echo-cookie"))
      .route("GET", "/echo-cookie", [](const PeerRequest& req, PeerResponse& res) {
        res.body = req.header("Cookie").value_or("-");
      })
      .start();
  // Shared ownership lets several requests, and further down another thread, use one set of
  // cookies.
  auto store = std::make_shared<CookieStore>();
  auto with_store = [&](std::string path) {
    auto r = make(peer.url(path));
    r.options.cookies = store;
    return r;
  };
  ASSERT_TRUE(fetch(with_store("/set")).has_value());
  auto same = fetch(with_store("/hop"));  // sent again after the redirect
  ASSERT_TRUE(same.has_value());
  // "/hop" itself answers with a redirect, so the text shows what the second request carried, in
  // the order in which the cookies were set.
  EXPECT_EQ(same->body, "sid=abc; n=1");
  // The same thread's next request without the store, and one with a fresh store, send none.
  auto without = fetch(make(peer.url("/echo-cookie")));
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->body, "-");
  auto other = make(peer.url("/echo-cookie"));
  other.options.cookies = std::make_shared<CookieStore>();
  auto fresh = fetch(other);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->body, "-");
  // Another thread uses the same store.
  std::string from_thread;
  // Joined in the same statement, so from_thread is read only after the thread has finished
  // writing it.
  std::thread([&] {
    auto r = fetch(with_store("/echo-cookie"));
    from_thread = r ? r->body : r.error();
  }).join();
  EXPECT_EQ(from_thread, "sid=abc; n=1");
}

TEST(HttpClient, CookieStoreMatchingRules) {
  CookieStore store;
  // A cookie without a Path gets the folder of the address it came from, so "host=1" applies below
  // /v1. Without a Domain it also belongs to this one host. The store drops "foreign" for naming
  // an unrelated domain, "gone" and "old" as expired, "noequals" for having no "=", and "x-other"
  // as a different header.
  store.keep_from("https://api.example.com/v1/mcp",
                  {{"set-cookie", "host=1"},
                   {"set-cookie", "dom=2; Domain=.Example.com; Path=/"},
                   {"set-cookie", "sec=3; Secure; Path=/"},
                   {"set-cookie", "deep=4; Path=/v1/mcp/x"},
                   {"set-cookie", "foreign=5; Domain=other.com"},
                   {"set-cookie", "gone=6; Max-Age=0"},
                   {"set-cookie", "old=7; Expires=Wed, 21 Oct 2015 07:28:00 GMT"},
                   {"set-cookie", "noequals"},
                   {"x-other", "a=b"}});
  // Cookies with longer paths come first and equal paths keep the order of storing. For
  // /v1/mcp/x/y this gives "deep" (/v1/mcp/x), "host" (/v1), then "dom" and "sec" (/).
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.example.com/v1/mcp", "host=1; dom=2; sec=3"},
      {"https://api.example.com/v1/mcp/x/y", "deep=4; host=1; dom=2; sec=3"},
      {"http://api.example.com/v1", "host=1; dom=2"},        // no Secure cookie over http
      {"https://other.example.com/", "dom=2"},  // host-only cookies stay with their host
      {"https://example.com/v1/", "dom=2"},
      {"https://example.com.evil.net/", ""},
      {"https://other.com/", ""},
      {"https://api.example.com/v10", "dom=2; sec=3"},       // /v1 is no prefix of /v10 by segment
  };
  for (const auto& [url, header] : cases) EXPECT_EQ(store.header_for(url), header) << url;
  store.keep_from("https://api.example.com/v1/z", {{"set-cookie", "host=8"}, {"set-cookie", "dom=; Domain=example.com; Path=/; Max-Age=-1"}});
  // "host=8" came from /v1/z, whose default path is also /v1, so it replaces "host=1". The
  // negative Max-Age removes "dom", although its domain is now written without the dot and in
  // lower case.
  EXPECT_EQ(store.header_for("https://api.example.com/v1/mcp"), "host=8; sec=3");
}

TEST(HttpClient, UrlHost) {
  // The host comes back in lower case and without the port, for any scheme. An IPv6 host keeps its
  // brackets, so its colons cannot be mistaken for a port. Without a host there is no value rather
  // than an empty text.
  EXPECT_EQ(url_host("https://API.Example.com:8443/x?y"), "api.example.com");
  EXPECT_EQ(url_host("custom://h.example/x"), "h.example");
  EXPECT_EQ(url_host("http://[::1]:80/"), "[::1]");
  EXPECT_EQ(url_host("no url"), std::nullopt);
  EXPECT_EQ(url_host("http://"), std::nullopt);
}

TEST(HttpClient, ResponseSizeCap) {
  const std::string body(1000, 'x');
  HttpPeer peer;
  peer.route("GET", "/body", HttpPeer::text(200, body)).start();
  struct Case {
    std::size_t cap;
    bool stream;
    bool ok;
  };
  // The body has 1000 bytes: a cap of exactly 1000 still passes, 999 fails, and 0 means no cap.
  // The failing cap is tried with both ways of receiving.
  const Case cases[] = {{1000, false, true}, {0, false, true}, {999, false, false}, {999, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cap) + (c.stream ? " stream" : " whole"));
    auto req = make(peer.url("/body"));
    req.options.max_response_bytes = c.cap;
    std::string streamed;
    // A placeholder error that each branch replaces, so a branch that does not assign a result
    // fails the test.
    Result<ResponseHead> res = fail("not run");
    if (c.stream) {
      StreamHandler handler;
      handler.on_chunk = [&](std::string_view chunk) {
        streamed += chunk;
        return true;
      };
      res = fetch_stream(req, handler);
      // The receiver may already have been given data when the cap is hit, but the total stays
      // within the cap.
      EXPECT_LE(streamed.size(), c.cap);  // nothing past the cap reaches the receiver
    } else {
      auto whole = fetch(req);
      if (whole) {
        EXPECT_EQ(whole->body, body);
      }
      // Reduces the whole response to its head, so both branches share the checks below.
      res = whole ? Result<ResponseHead>(*whole) : fail(whole.error());
    }
    EXPECT_EQ(res.has_value(), c.ok) << (res ? "" : res.error());
    // The error text is read only if there is one. An unexpected success has already been reported
    // by the check above.
    if (!c.ok && !res) {
      EXPECT_TRUE(contains(res.error(), "response too large: more than 999 bytes")) << res.error();
    }
  }
}

// ---- bad input and connection failures ---------------------------------------------------

TEST(HttpClient, RejectsBadRequestsBeforeSending) {
  HttpPeer peer;
  peer.route("*", "/echo", echo).start();
  struct Case {
    std::string name;
    Request request;
    std::string marker;
  };
  // The header goes in unchecked, because the client is expected to do the checking.
  auto with_header = [&](std::string name, std::string value) {
    auto r = make(peer.url("/echo"));
    r.headers.push_back({std::move(name), std::move(value)});
    return r;
  };
  // "gopher+x" is a well-formed scheme, so it is reported as unsupported, whereas text without a
  // scheme is an invalid URL. A line break in a header value would begin another header line, so
  // such values are refused together with other control characters. The message names the header.
  const Case cases[] = {
      {"empty", make(""), "invalid URL"},
      {"no scheme", make("127.0.0.1/echo"), "invalid URL"},
      {"garbage", make("not a url"), "invalid URL"},
      {"no host", make("http://"), "invalid URL"},
      {"file", make("file:///etc/passwd"), "unsupported URL scheme \"file\""},
      {"ftp", make("ftp://127.0.0.1/x"), "unsupported URL scheme \"ftp\""},
      {"unknown scheme", make("gopher+x://host/x"), "unsupported URL scheme"},
      {"method", make(peer.url("/echo"), "GE T"), "invalid HTTP method"},
      {"header name", with_header("Bad Name", "v"), "invalid header name"},
      {"header injection", with_header("X-A", "v\r\nX-Injected: 1"), "invalid value for header X-A"},
      {"control character", with_header("X-A", std::string("v\x01w")), "invalid value for header X-A"},
      {"delete character", with_header("X-A", std::string("v\x7fw")), "invalid value for header X-A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = fetch(c.request);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(contains(res.error(), c.marker)) << res.error();
  }
  // The rejected requests include some with a valid address of this peer, so the count shows that
  // the checks run before anything is sent.
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST(HttpClient, ConnectionRefusedIsAnError) {
  std::string url;
  {
    HttpPeer gone;
    gone.start();
    // The peer is gone at the end of this block, which leaves an address on which nothing listens
    // any more.
    url = gone.url("/x");
  }
  auto res = fetch(make(url));
  ASSERT_FALSE(res.has_value());
  // The port is left out of the expected text because it differs from run to run.
  EXPECT_TRUE(contains(res.error(), "could not connect to 127.0.0.1:")) << res.error();
}

TEST(HttpClient, LoopbackNeverGoesThroughAProxy) {
  HttpPeer peer;
  peer.route("GET", "/echo", echo).start();
  // A proxy that refuses every connection: using it would fail the request.
  std::string dead_proxy;
  {
    HttpPeer gone;
    // The address can be read without starting the peer, because the port is already known then.
    dead_proxy = gone.url("");
  }
  ::setenv("http_proxy", dead_proxy.c_str(), 1);
  auto res = fetch(make(peer.url("/echo")));
  // Loopback has to be recognised by the name "localhost" as well as by the number.
  auto by_name = fetch(make(peer.host_url("localhost", "/echo")));
  ::unsetenv("http_proxy");
  // Checked only after the variable is unset again, since a failed assertion leaves the test at
  // once and would let the dead proxy reach later tests.
  ASSERT_TRUE(res.has_value()) << res.error();
  ASSERT_TRUE(by_name.has_value()) << by_name.error();
  EXPECT_EQ(res->body, "GET||-");
}

// ---- redirects --------------------------------------------------------------------------

// /hop/N redirects (relative Location) to /hop/N-1; /hop/0 answers "end".
void hop_route(const PeerRequest& req, PeerResponse& res) {
  // The first captured group of the route's pattern, so "/hop/3" gives 3 and redirects to
  // "/hop/2".
  int n = std::stoi(req.matches.at(1));
  if (n == 0) {
    res.body = "end";
    return;
  }
  res.status = 302;
  res.headers = {{"Location", "/hop/" + std::to_string(n - 1)}};
}

TEST(HttpClient, RedirectChainsAndLimit) {
  HttpPeer peer;
  peer.route("*", R"(/hop/(\d+))", hop_route).start();
  // end_path does double duty: it is the path of the final address for a response and the expected
  // error text when status is 0.
  struct Case {
    int start;
    int limit;
    bool follow;
    int status;            // 0 = error expected
    std::string end_path;  // final URL path, or the error marker
    std::size_t requests;
  };
  // Starting at 5 takes five redirects and six requests, which a limit of 5 allows. Starting at 6
  // also sends six requests, for 6 down to 1, and the sixth redirect is refused without being
  // followed. A limit of 0 still permits a request that is not redirected.
  const Case cases[] = {
      {5, 5, true, 200, "/hop/0", 6},
      {6, 5, true, 0, "too many redirects: more than 5", 6},
      {1, 0, true, 0, "too many redirects: more than 0", 1},
      {0, 0, true, 200, "/hop/0", 1},
      {3, 5, false, 302, "/hop/3", 1},  // not followed: the redirect itself comes back
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + " limit " + std::to_string(c.limit));
    auto req = make(peer.url("/hop/" + std::to_string(c.start)));
    req.options.max_redirects = c.limit;
    req.options.follow_redirects = c.follow;
    auto res = fetch(req);
    if (c.status == 0) {
      ASSERT_FALSE(res.has_value());
      EXPECT_TRUE(contains(res.error(), c.end_path)) << res.error();
    } else {
      ASSERT_TRUE(res.has_value()) << res.error();
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->url, peer.url(c.end_path));
      if (c.status == 200) {
        EXPECT_EQ(res->body, "end");
      }
    }
    // The peer counts over the whole test, so each row compares the difference from the count
    // before it.
    EXPECT_EQ(peer.request_count() - before, c.requests);
    before = peer.request_count();
  }
}

TEST(HttpClient, RedirectStreamsOnlyTheFinalBody) {
  HttpPeer peer;
  peer.route("GET", R"(/hop/(\d+))", hop_route).start();
  std::string received;
  int heads = 0;
  StreamHandler handler;
  // The two 302 answers on the way must stay hidden from the receiver, which would otherwise act
  // on a head that is not the final one.
  handler.on_head = [&](const ResponseHead& head) {
    ++heads;
    EXPECT_EQ(head.status, 200);
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    received += chunk;
    return true;
  };
  auto head = fetch_stream(make(peer.url("/hop/2")), handler);
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(received, "end");
  EXPECT_EQ(head->url, peer.url("/hop/0"));
}

TEST(HttpClient, RedirectToAnotherSchemeFails) {
  HttpPeer peer;
  // The scheme check for the first address is not enough, because a redirect can name any other
  // scheme. The error wording differs, so a caller can tell the two apart.
  peer.route("GET", "/to-file", HttpPeer::redirect(302, "file:///etc/passwd"))
      .route("GET", "/to-ftp", HttpPeer::redirect(301, "ftp://127.0.0.1/x"))
      .start();
  for (const char* path : {"/to-file", "/to-ftp"}) {
    SCOPED_TRACE(path);
    auto res = fetch(make(peer.url(path)));
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(contains(res.error(), "redirect to unsupported URL scheme")) << res.error();
  }
}

TEST(HttpClient, RedirectStatusDecidesMethodAndBody) {
  HttpPeer peer;
  peer.route("*", R"(/redir/(\d+))",
             [](const PeerRequest& req, PeerResponse& res) {
               // The status is part of the path, so one route serves all the rows.
               res.status = std::stoi(req.matches.at(1));
               res.headers = {{"Location", "/target"}};
             })
      .route("*", "/target", echo)
      .start();
  struct Case {
    int status;
    std::string method;
    std::string expected_method;
    bool keeps_body;
  };
  // A 303 turns both POST and PUT into GET. A 301 or 302 does so only for POST, so the PUT with
  // 301 goes out again as a PUT with its body. 307 and 308 keep method and body.
  const Case cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {307, "POST", "POST", true}, {308, "POST", "POST", true},  {303, "PUT", "GET", false},
      {301, "PUT", "PUT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    auto req = make(peer.url("/redir/" + std::to_string(c.status)), c.method, "data");
    req.headers = {{"Content-Type", "text/plain"}, {"X-Test", "kept"}};
    auto res = fetch(req);
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ(res->body, c.expected_method + "|" + (c.keeps_body ? "data" : "") + "|kept");
    const auto seen = peer.requests().back();
    EXPECT_EQ(seen.path, "/target");
    // The content type describes the body and has to go with it, while the unrelated X-Test header
    // is carried along in each row.
    EXPECT_EQ(seen.header("Content-Type").has_value(), c.keeps_body);
  }
}

TEST(HttpClient, CredentialsNeverFollowARedirectToAnotherOrigin) {
  // Created first because the other peer's redirects contain its address. Both listen on the same
  // host, so only the port tells their origins apart.
  HttpPeer other;
  other.route("GET", "/target", echo).start();
  HttpPeer peer;
  peer.route("GET", "/target", echo)
      .route("GET", "/same-host", HttpPeer::redirect(302, "/target"))
      .route("GET", "/same-host-absolute", HttpPeer::redirect(307, peer.url("/target")))
      .route("GET", "/to-localhost", HttpPeer::redirect(302, peer.host_url("localhost", "/target")))
      .route("GET", "/to-other-port", HttpPeer::redirect(302, other.url("/target")))
      .route("GET", "/away-and-back", HttpPeer::redirect(302, peer.host_url("localhost", "/back")))
      .route("GET", "/back", HttpPeer::redirect(302, peer.url("/target")))
      .start();
  // lands_on is the peer whose log must show the final request.
  struct Case {
    std::string path;
    const HttpPeer* lands_on;
    bool keeps_credentials;
  };
  const Case cases[] = {
      {"/same-host", &peer, true},
      {"/same-host-absolute", &peer, true},
      {"/to-localhost", &peer, false},
      {"/to-other-port", &other, false},
      {"/away-and-back", &peer, false},  // once dropped, they stay dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto req = make(peer.url(c.path));
    // X-Test travels with the credentials as a control: it must arrive in each row, so a client
    // that dropped all headers would fail too.
    req.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "session=1"}, {"X-Test", "kept"}};
    auto res = fetch(req);
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ(res->body, "GET||kept");
    const auto seen = c.lands_on->requests().back();
    EXPECT_EQ(seen.path, "/target");
    EXPECT_EQ(seen.header("Authorization").has_value(), c.keeps_credentials);
    EXPECT_EQ(seen.header("Cookie").has_value(), c.keeps_credentials);
  }
}

// ---- cancellation -----------------------------------------------------------------------

TEST(HttpClient, StopRequestEndsAHangingCallPromptly) {
  HttpPeer peer;
  peer.route("GET", "/hang", peer.hang()).route("GET", "/trickle", trickle).start();
  // One route sends no head at all and the other sends data without end, so a stop has to work
  // while waiting as well as while receiving.
  for (const char* path : {"/hang", "/trickle"}) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(path) + (stream ? " stream" : " whole"));
      // A new source for each combination, because a requested stop cannot be withdrawn.
      std::stop_source source;
      // Written by the stopping thread and read here, hence atomic. The value -1 means that no
      // stop was requested yet.
      std::atomic<long> stop_at_ms{-1};
      const auto start = Clock::now();
      std::jthread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop_at_ms = ms_since(start);
        source.request_stop();
      });
      auto req = make(peer.url(path));
      req.options.total_timeout = 10s;  // a missed stop fails the test instead of hanging it
      Result<ResponseHead> res = fail("not run");
      if (stream) {
        StreamHandler handler;
        handler.on_chunk = [](std::string_view) { return true; };
        res = fetch_stream(req, handler, source.get_token());
      } else {
        auto whole = fetch(req, source.get_token());
        res = whole ? Result<ResponseHead>(*whole) : fail(whole.error());
      }
      // Taken before the join, so waiting for the stopping thread does not count as time the
      // request needed.
      const long ended_ms = ms_since(start);
      stopper.join();
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error(), "E_REQUEST_CANCELLED: request cancelled");
      ASSERT_GE(stop_at_ms.load(), 0);
      // Measured from the moment of the stop and not from the start, so a thread that woke up late
      // does not make the client look slow.
      EXPECT_LT(ended_ms - stop_at_ms.load(), 1000);
    }
  }
}

TEST(RequestCancelled, RecognisesTheCodeAndAnswersItForAStoppedToken) {
  // The code must stand at the very start in exact case, followed by nothing or by ":". That keeps
  // a longer code with the same beginning, or a message that merely quotes the code, from counting
  // as a cancellation.
  const struct {
    std::string_view text;
    bool cancelled;
  } cases[] = {
      {"E_REQUEST_CANCELLED", true},
      {"E_REQUEST_CANCELLED: request cancelled", true},
      {"E_REQUEST_CANCELLED: x", true},
      {"E_REQUEST_CANCELLED:", true},
      {"E_REQUEST_CANCELLEDX", false},
      {"E_REQUEST_CANCELLED ", false},
      {" E_REQUEST_CANCELLED", false},
      {"e_request_cancelled", false},
      {"E_REQUEST_CANCELLE", false},
      {"network_error: E_REQUEST_CANCELLED", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_request_cancelled(c.text), c.cancelled) << '"' << c.text << '"';

  // The turn's check: the code alone for a stopped token, nothing for a live or empty one.
  std::stop_source source;
  EXPECT_EQ(cancelled_error_code(source.get_token()), std::nullopt);
  // A token without a source can never be stopped, so callers that do not support cancelling may
  // pass one.
  EXPECT_EQ(cancelled_error_code(std::stop_token{}), std::nullopt);
  source.request_stop();
  EXPECT_EQ(cancelled_error_code(source.get_token()), "E_REQUEST_CANCELLED");
}

TEST(HttpClient, AlreadyStoppedTokenSendsNothing) {
  HttpPeer peer;
  peer.route("GET", "/echo", echo).start();
  std::stop_source source;
  // Stopped before the call, so the token has to be checked before connecting. The result is the
  // same error text as for a stop in the middle.
  source.request_stop();
  auto res = fetch(make(peer.url("/echo")), source.get_token());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), "E_REQUEST_CANCELLED: request cancelled");
  EXPECT_EQ(peer.request_count(), 0u);
}

// ---- threads and connection reuse -------------------------------------------------------

TEST(HttpClient, ConcurrentRequestsAndConnectionReusePerThread) {
  HttpPeer peer;
  peer.route("GET", "/id",
             [](const PeerRequest& req, PeerResponse& res) { res.body = req.param("n").value_or("?"); })
      .keep_alive(true)
      .start();

  // Sequential requests on one thread share the kept-alive connection.
  ASSERT_TRUE(fetch(make(peer.url("/id?n=a"))).has_value());
  ASSERT_TRUE(fetch(make(peer.url("/id?n=b"))).has_value());
  auto log = peer.requests();
  ASSERT_EQ(log.size(), 2u);
  // The peer sees the client's own port, and equal ports in both entries mean that the second
  // request used the first one's connection.
  EXPECT_EQ(log[0].remote_port, log[1].remote_port);

  // Threads resolving one name concurrently go through the shared name cache.
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          // Each request gets its own number, for example 203 for the fourth request of thread 2.
          // An answer delivered to the wrong thread would therefore not match.
          const std::string n = std::to_string(t * 100 + i);
          // Odd rounds use the address and even rounds the name, so name lookups and direct
          // connections mix within each thread.
          auto res = fetch(make(i % 2 ? peer.url("/id?n=" + n) : peer.host_url("localhost", "/id?n=" + n)));
          if (res && res->status == 200 && res->body == n) ++good;
        }
      });
    }
  }
  // Six threads with five requests each. The threads only count, and the check happens here after
  // the block has joined them.
  EXPECT_EQ(good.load(), 30);
}

// ---- private address rule ----------------------------------------------------------------

TEST(HttpClient, PrivateAddressRanges) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},      {"10.1.2.3", true},        {"172.16.0.1", true},     {"172.32.0.1", false},
      {"192.168.1.1", true},    {"169.254.169.254", true}, {"100.64.0.1", true},     {"0.0.0.0", true},
      {"224.0.0.1", true},      {"255.255.255.255", true}, {"8.8.8.8", false},       {"::1", true},
      {"::", true},             {"fe80::1", true},         {"fd00:ec2::254", true},  {"ff02::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"64:ff9b::a00:1", true}, {"2606:4700::1", false},
      {"::127.0.0.1", true},    {"::a9fe:a9fe", true},     {"::8.8.8.8", true},      {"::1:0:0:1", false},
      // Every other form carrying an IPv4 address is judged by that address.
      {"::ffff:0:127.0.0.1", true}, {"::ffff:0:8.8.8.8", false},
      {"64:ff9b:1::7f00:1", true},  {"64:ff9b:1:7f00:1::", true}, {"64:ff9b:1::808:808", true},
      {"2002:7f00:1::", true},      {"2002:a9fe:a9fe::1", true},  {"2002:808:808::1", false},
      {"2001:0:808:808::80ff:fffe", true},  // Teredo to the client 127.0.0.1
      {"2001:0:808:808::f7f7:f7f7", false},
  };
  for (const auto& [address, refused] : cases) EXPECT_EQ(is_private_address_text(address), refused) << address;
}

TEST(HttpClient, PrivateAddressRuleChecksEveryHop) {
  HttpPeer peer;
  peer.route("GET", "/ok", HttpPeer::text(200, "fine"))
      .route("GET", "/to-localhost", HttpPeer::redirect(302, peer.host_url("localhost", "/ok")))
      .start();
  auto req = make(peer.url("/ok"));
  // The rule is off unless it is asked for, which is why the other tests here can talk to a
  // loopback peer.
  req.options.refuse_private_addresses = true;
  auto refused = fetch(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused: 127.0.0.1 resolves to a local or private address");
  EXPECT_TRUE(is_private_address_refusal(refused.error()));
  EXPECT_EQ(peer.request_count(), 0u);

  // The blanks around the entry show that allowed hosts are trimmed before they are compared.
  req.options.private_address_allowed_hosts = {" 127.0.0.1 "};
  auto allowed = fetch(req);
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(allowed->body, "fine");

  // The first host is allowed; the redirect's host is not.
  req.url = peer.url("/to-localhost");
  // The allow list from above still applies, but it names only 127.0.0.1. The redirect leads to
  // "localhost", which is judged afresh and refused, although it is the same machine.
  auto hop = fetch(req);
  ASSERT_FALSE(hop);
  EXPECT_EQ(hop.error(), "refused: localhost resolves to a local or private address");
  // An IPv4-compatible IPv6 literal of the loopback address.
  req.url = "http://[::127.0.0.1]:" + std::to_string(peer.port()) + "/ok";
  auto compatible = fetch(req);
  ASSERT_FALSE(compatible);
  EXPECT_EQ(compatible.error(), "refused: [::127.0.0.1] resolves to a local or private address");
  // Without the rule nothing changes.
  req.url = peer.url("/to-localhost");
  req.options.refuse_private_addresses = false;
  EXPECT_TRUE(fetch(req));
}

// A name other than localhost that this machine's hosts file gives a loopback address.
std::optional<std::string> hosts_file_loopback_name() {
  std::istringstream lines(testing::slurp("/etc/hosts"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string address, name;
    // Skips blank lines, comment lines and entries for other addresses, including the IPv6
    // loopback.
    if (!(words >> address) || !address.starts_with("127.")) continue;
    while (words >> name) {
      if (name.starts_with('#')) break;
      // Names of the localhost family may be recognised without the hosts file, so only a
      // different name shows that the file was consulted.
      if (name != "localhost" && !name.ends_with(".localhost")) return name;
    }
  }
  return std::nullopt;
}

// A proxy on the loopback address: the proxy is the user's and is not judged; each target
// is, by its name, before anything is sent.
TEST(HttpClient, ThroughAProxyTheTargetIsJudgedByName) {
  HttpPeer proxy;
  // A plain HTTP proxy receives the full address as its request target. Echoing it shows both that
  // the proxy was used and what it was asked for.
  proxy.route("GET", ".*", [](const PeerRequest& req, PeerResponse& res) { res.body = "via proxy " + req.target; })
      .start();
  ScopedEnv http_proxy("http_proxy", proxy.url(""));
  // The other proxy variables are cleared so that the settings of the machine running the test
  // cannot bypass or replace this proxy.
  ScopedEnv https_proxy("https_proxy", std::nullopt);
  ScopedEnv all_proxy("all_proxy", std::nullopt);
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

  auto req = make("http://files.example/x");
  req.options.refuse_private_addresses = true;
  // Succeeds although the proxy itself has a loopback address, which the rule would refuse as a
  // target.
  auto passed = fetch(req);
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(passed->body, "via proxy http://files.example/x");
  ASSERT_EQ(proxy.request_count(), 1u);

  struct Case {
    std::string url;
    std::string refusal_host;
  };
  // A dot at the end of the host does not change the verdict, and the refusal repeats the host as
  // it was written, including that dot or the brackets.
  std::vector<Case> cases = {
      {"http://10.1.2.3/", "10.1.2.3"},
      {"http://localhost./", "localhost."},
      {"http://app.localhost./x", "app.localhost."},
      {"http://[fd00:ec2::254]/", "[fd00:ec2::254]"},
      {"http://169.254.169.254./latest", "169.254.169.254."},
  };
  // Machines without such a name in their hosts file simply run one row fewer.
  if (auto name = hosts_file_loopback_name()) cases.push_back({"http://" + *name + "/", *name});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    req.url = c.url;
    auto refused = fetch(req);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), private_address_refusal(c.refusal_host));
    // The separate check, which needs no request, has to give the same text as the refused fetch.
    EXPECT_EQ(named_target_refusal(c.url, req.options), private_address_refusal(c.refusal_host));
  }
  // Still the single request from the start of the test, since a refusal must come before the
  // proxy learns the address.
  EXPECT_EQ(proxy.request_count(), 1u) << "nothing refused reached the proxy";
  EXPECT_EQ(named_target_refusal("http://files.example/x", req.options), std::nullopt);

  // The allow list exempts a host through the proxy as well.
  req.url = "http://10.1.2.3/allowed";
  req.options.private_address_allowed_hosts = {"10.1.2.3"};
  auto allowed = fetch(req);
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(allowed->body, "via proxy http://10.1.2.3/allowed");
}

// The proxy is chosen per address as libcurl would choose it, and set explicitly.
TEST(HttpClient, ProxyChoiceFollowsTheEnvironmentAsLibcurlReadsIt) {
  HttpPeer proxy;
  proxy.route("GET", ".*", [](const PeerRequest&, PeerResponse& res) { res.body = "proxied"; }).start();
  // An absent value means the variable is unset, whereas an empty string means it is set but
  // empty. The fourth row depends on that difference.
  struct Case {
    const char* name;
    std::optional<std::string> http_proxy, http_proxy_upper, all_proxy, no_proxy;
    bool proxied;
  };
  const std::string p = proxy.url("");
  // An entry matches the host itself or a domain above it, with or without dots at its ends.
  // "les.example" is the tail of "files.example" as text but not at a dot, so the proxy is still
  // used. An empty http_proxy means no proxy and keeps all_proxy from being tried.
  const Case cases[] = {
      {"http_proxy", p, std::nullopt, std::nullopt, std::nullopt, true},
      {"HTTP_PROXY is not read for http", std::nullopt, p, std::nullopt, std::nullopt, false},
      {"all_proxy stands in", std::nullopt, std::nullopt, p, std::nullopt, true},
      {"an empty http_proxy ends the search", std::string(), std::nullopt, p, std::nullopt, false},
      {"no_proxy names the host", p, std::nullopt, std::nullopt, "other.example, files.example", false},
      {"no_proxy names a domain above it", p, std::nullopt, std::nullopt, ".example", false},
      {"no_proxy with a trailing dot", p, std::nullopt, std::nullopt, "files.example.", false},
      {"no_proxy of another domain", p, std::nullopt, std::nullopt, "les.example,example.org", true},
      {"no_proxy star", p, std::nullopt, std::nullopt, "*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both spellings of each variable are set or cleared in each round, so no value from outside
    // can decide a row. The guards restore them before the next round.
    ScopedEnv a("http_proxy", c.http_proxy);
    ScopedEnv b("HTTP_PROXY", c.http_proxy_upper);
    ScopedEnv d("all_proxy", c.all_proxy);
    ScopedEnv e("ALL_PROXY", std::nullopt);
    ScopedEnv f("no_proxy", c.no_proxy);
    ScopedEnv g("NO_PROXY", std::nullopt);
    const std::size_t before = proxy.request_count();
    auto req = make("http://files.example/x");
    req.options.connect_timeout = 10s;
    auto res = fetch(req);
    // The peer's count is what decides whether the proxy was used. In the direct rows the request
    // itself fails, which alone would not show the reason.
    EXPECT_EQ(proxy.request_count(), before + (c.proxied ? 1 : 0));
    if (c.proxied) {
      ASSERT_TRUE(res) << res.error();
      EXPECT_EQ(res->body, "proxied");
    } else {
      EXPECT_FALSE(res) << "files.example is not reachable directly";
    }
  }
  // An address in a no_proxy network goes directly.
  const std::size_t before = proxy.request_count();
  ScopedEnv a("http_proxy", p);
  ScopedEnv f("no_proxy", "10.0.0.0/8");
  auto req = make("http://10.1.2.3/");
  // The direct attempt usually has nobody to answer it, so it is cut short. Its outcome depends on
  // the local network and is ignored; only the proxy's count matters.
  req.options.connect_timeout = 200ms;
  (void)fetch(req);
  // Replaces the value set by the guard above with a network that does not contain 10.1.2.3.
  // Guards are destroyed in reverse order, so the earlier values return one after the other.
  ScopedEnv g("no_proxy", "192.168.0.0/16");
  auto via = fetch(make("http://10.1.2.3/"));
  ASSERT_TRUE(via) << via.error();
  EXPECT_EQ(proxy.request_count(), before + 1) << "only the second 10.1.2.3 request went to the proxy";
}

}  // namespace
}  // namespace halvet::http
