// The page server as a local attacker or a slow client meets it: raw requests against the
// real server on a free port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/tasks.h"
#include "platform/shell/app.h"
#include "platform/shell/http_server.h"
#include "support/command_harness.h"
#include "support/loopback_client.h"
#include "support/raw_http.h"

namespace halvet::shell {
namespace {

using namespace std::chrono_literals;
using halvet::testing::CommandHarness;
using halvet::testing::RawConnection;
using halvet::testing::status_of;

// One number of /proc/self/status ("Threads", "VmRSS", "VmHWM").
long proc_status(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// A harness whose "echo" command and "doc" scheme count the calls that reach them.
struct CountingServer {
  std::atomic<int> commands{0};
  std::atomic<int> schemes{0};
  CommandHarness harness{[this](CommandInvocation inv) {
                           if (inv.name != "echo") return false;
                           ++commands;
                           inv.responder.resolve("\"ran\"");
                           return true;
                         },
                         [this](Builder& b) {
                           b.register_uri_scheme("doc", [this](const App&, const SchemeRequest&) {
                             ++schemes;
                             return SchemeResponse{200, {{"Content-Type", "text/plain"}}, "doc"};
                           });
                         }};
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(harness.port()) + "\r\n"; }
  std::string token() const { return "X-Halvet-Token: " + harness.token() + "\r\n"; }
};

TEST(ShellServerAccess, EverySpellingOfARouteMeetsTheSameCheck) {
  CountingServer server;
  struct Case {
    std::string method;
    std::string target;
    bool token;
    bool body;
    int status;
    bool reaches;  // a command or scheme runs, or an event stream opens
  };
  const std::vector<Case> cases = {
      // Commands: the decoded path is the one that is checked and routed.
      {"POST", "/ipc/echo", false, true, 401, false},
      {"POST", "/ipc/echo", true, true, 200, true},
      {"POST", "/%69pc/echo", false, true, 401, false},
      {"POST", "/%69pc/echo", false, false, 401, false},
      {"POST", "/%69pc/echo", true, true, 200, true},
      {"POST", "/ipc%2fecho", false, true, 400, false},
      {"POST", "/ipc%2fecho", true, true, 400, false},
      {"POST", "/ipc%2Fecho", true, false, 400, false},
      {"POST", "/ipc/%2e%2e/ipc/echo", true, true, 400, false},
      {"POST", "/%2e%2e/ipc/echo", false, true, 400, false},
      {"POST", "/ipc/./echo", true, true, 400, false},
      {"POST", "//ipc/echo", false, true, 400, false},
      {"POST", "//ipc/echo", true, true, 400, false},
      {"POST", "/ipc/echo%00", true, true, 400, false},
      {"POST", "/ipc/echo%00.png", false, false, 400, false},
      {"POST", "/ipc/ec%5cho", true, true, 400, false},
      {"POST", "/ipc/echo%zz", true, true, 400, false},
      {"POST", "/IPC/echo", false, true, 405, false},
      {"POST", "/IPC/echo", true, true, 405, false},
      // Event streams.
      {"GET", "/events", false, false, 401, false},
      {"GET", "/events", false, true, 401, false},
      {"GET", "/events", true, true, 400, false},
      {"GET", "/%65vents", false, false, 401, false},
      {"GET", "/%65vents", false, true, 401, false},
      {"GET", "/%65vents", true, false, 200, true},
      {"GET", "/events%2f", true, false, 400, false},
      {"GET", "/events/%2e%2e", true, false, 400, false},
      {"GET", "//events", false, false, 400, false},
      {"GET", "/events%00", true, false, 400, false},
      {"GET", "/EVENTS", false, false, 200, false},  // a page, not a stream
      // Scheme handlers.
      {"GET", "/scheme/doc/x", false, false, 401, false},
      {"POST", "/scheme/doc/x", false, true, 401, false},
      {"GET", "/%73cheme/doc/x", false, false, 401, false},
      {"GET", "/%73cheme/doc/x", true, false, 200, true},
      {"GET", "/scheme/doc%2fx", true, false, 400, false},
      {"GET", "/scheme/%2e%2e/doc/x", true, false, 400, false},
      {"GET", "//scheme/doc/x", false, false, 400, false},
      {"GET", "/scheme/doc/x%00", true, false, 400, false},
      {"GET", "/SCHEME/doc/x", false, false, 200, false},
      // The shell's own operations.
      {"POST", "/shell/window/close", false, true, 401, false},
      {"POST", "/%73hell/window/close", false, false, 401, false},
      {"GET", "/shell/window/close", true, false, 404, false},
      {"POST", "/shell%2fwindow/close", false, true, 400, false},
      {"POST", "//shell/window/close", true, true, 400, false},
      {"GET", "/shell/x%00", false, false, 400, false},
      // Pages need no token, but a GET never carries a body.
      {"GET", "/", false, true, 400, false},
      {"GET", "/index.html", false, false, 200, false},
  };
  for (const auto& c : cases) {
    const int commands_before = server.commands;
    const int schemes_before = server.schemes;
    RawConnection conn(server.harness.port());
    ASSERT_TRUE(conn.connected());
    std::string head = c.method + " " + c.target + " HTTP/1.1\r\n" + server.host() + (c.token ? server.token() : "");
    head += c.body ? "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}" : "\r\n";
    conn.send(head);
    const std::string reply = conn.read_response();
    const std::string label = c.method + " " + c.target + (c.token ? " token" : "") + (c.body ? " body" : "");
    EXPECT_EQ(status_of(reply), c.status) << label << "\n" << reply;
    const bool stream = reply.find("text/event-stream") != std::string::npos;
    const bool reached = server.commands != commands_before || server.schemes != schemes_before || stream;
    EXPECT_EQ(reached, c.reaches) << label << "\n" << reply;
    EXPECT_EQ(reply.find("Access-Control-"), std::string::npos) << label;
  }
  EXPECT_EQ(server.harness.app().event_stream_count() <= 1u, true);
}

TEST(ShellServerAccess, RepeatedOrConflictingHeadersAreRefused) {
  CountingServer server;
  const std::string port = std::to_string(server.harness.port());
  const std::string call = "POST /ipc/echo HTTP/1.1\r\n" + server.host() + server.token();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"second Host", call + "Host: evil.example\r\nContent-Length: 2\r\n\r\n{}"},
      {"same Host twice", call + server.host() + "Content-Length: 2\r\n\r\n{}"},
      {"second Origin", call + "Origin: http://127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}"},
      {"second Content-Length", call + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"},
      {"Content-Length and Transfer-Encoding", call + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"second token", call + server.token() + "Content-Length: 2\r\n\r\n{}"},
      {"no Host", "POST /ipc/echo HTTP/1.1\r\n" + server.token() + "Content-Length: 2\r\n\r\n{}"},
  };
  for (const auto& [name, request] : cases) {
    RawConnection conn(server.harness.port());
    conn.send(request);
    const std::string reply = conn.read_response();
    EXPECT_EQ(status_of(reply), name == "no Host" ? 403 : 400) << name << "\n" << reply;
  }
  EXPECT_EQ(server.commands, 0);

  // A chunked body within the cap is read like any other.
  RawConnection chunked(server.harness.port());
  chunked.send(call + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(status_of(chunked.read_response()), 200);
  EXPECT_EQ(server.commands, 1);
}

TEST(ShellServerAccess, ContinueIsSentOnlyAfterTheAccessDecision) {
  CountingServer server;
  const std::string head = "POST /ipc/echo HTTP/1.1\r\n" + server.host() +
                           "Content-Type: application/json\r\nContent-Length: 2\r\nExpect: 100-continue\r\n";
  RawConnection refused(server.harness.port());
  refused.send(head + "\r\n");
  const std::string first = refused.read_response();
  EXPECT_EQ(status_of(first), 401) << first;
  EXPECT_EQ(first.find("100 Continue"), std::string::npos);

  RawConnection too_large(server.harness.port());
  too_large.send("POST /ipc/echo HTTP/1.1\r\n" + server.host() + server.token() +
                 "Content-Length: 16777217\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(status_of(too_large.read_response()), 413);

  RawConnection allowed(server.harness.port());
  allowed.send(head + server.token() + "\r\n");
  EXPECT_EQ(status_of(allowed.read_response()), 100);
  allowed.send("{}");
  const std::string answer = allowed.read_response();
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(server.commands, 1);
}

TEST(ShellServerLoad, TooSlowHeadersAndBodiesAreAnswered408AndClosed) {
  ServerLimits limits;
  limits.header_time = 200ms;
  limits.body_grace = 200ms;
  limits.idle_time = 200ms;
  std::atomic<int> commands{0};
  CommandHarness harness(
      [&](CommandInvocation inv) {
        ++commands;
        inv.responder.resolve("null");
        return true;
      },
      {}, limits);
  const int port = harness.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string token = "X-Halvet-Token: " + harness.token() + "\r\n";

  RawConnection header(port);
  header.send("POST /ipc/echo HTTP/1.1\r\n" + host);  // the header block never ends
  const std::string header_reply = header.read_response();
  EXPECT_EQ(status_of(header_reply), 408) << header_reply;
  EXPECT_TRUE(header.wait_closed(10s));

  RawConnection body(port);
  body.send("POST /ipc/echo HTTP/1.1\r\n" + host + token + "Content-Length: 100\r\n\r\n{");
  const std::string body_reply = body.read_response();
  EXPECT_EQ(status_of(body_reply), 408) << body_reply;
  EXPECT_TRUE(body.wait_closed(10s));

  // A kept-alive connection with nothing under way is closed quietly.
  RawConnection idle(port);
  idle.send("POST /ipc/echo HTTP/1.1\r\n" + host + token + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(status_of(idle.read_response()), 200);
  EXPECT_TRUE(idle.wait_closed(10s));

  const std::string big_header = "POST /ipc/echo HTTP/1.1\r\n" + host + "X-Filler: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  RawConnection large(port);
  large.send(big_header);
  EXPECT_EQ(status_of(large.read_response()), 431);
  std::string many = "POST /ipc/echo HTTP/1.1\r\n" + host + token;
  for (int i = 0; i < 120; ++i) many += "X-F" + std::to_string(i) + ": 1\r\n";
  RawConnection crowded(port);
  crowded.send(many + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(status_of(crowded.read_response()), 431);
  EXPECT_EQ(commands, 1);
}

TEST(ShellServerLoad, SlowClientsNeitherStallCommandsNorCostThreads) {
  CountingServer server;
  const int port = server.harness.port();
  halvet::testing::LoopbackClient client(port);
  const halvet::testing::Headers auth = {{"X-Halvet-Token", server.harness.token()}};
  for (int i = 0; i < 20; ++i) ASSERT_EQ(client.send("POST", "/ipc/echo", auth, "{}").status, 200);
  const long threads_before = proc_status("Threads");

  // 200 connections trickle: half are in their header block, half in a declared body.
  std::vector<RawConnection> slow;
  for (int i = 0; i < 200; ++i) {
    slow.emplace_back(port);
    ASSERT_TRUE(slow.back().connected());
    if (i % 2 == 0) {
      slow.back().send("POST /ipc/echo HTTP/1.1\r\nHo");
    } else {
      slow.back().send("POST /ipc/echo HTTP/1.1\r\n" + server.host() + server.token() +
                       "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n[");
    }
  }
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::thread trickler([&] {
    std::unique_lock lock(mutex);
    while (!cv.wait_for(lock, 1s, [&] { return done.load(); })) {
      for (auto& c : slow) c.send(" ");
    }
  });

  std::vector<double> ms;
  for (int i = 0; i < 1000; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.send("POST", "/ipc/echo", auth, "{}");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ASSERT_EQ(reply.status, 200) << i;
  }
  const long threads_during = proc_status("Threads");
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  trickler.join();

  std::sort(ms.begin(), ms.end());
  const double p99 = ms[ms.size() * 99 / 100];
  std::printf("1000 calls beside 200 slow clients: p50 %.2f ms, p99 %.2f ms; threads %ld -> %ld\n", ms[ms.size() / 2],
              p99, threads_before, threads_during);
  EXPECT_LT(p99, 500.0);  // ten times the 50 ms the server is built for
  // The trickler is the one thread the test adds; a thread per connection would add 200.
  EXPECT_LE(threads_during, threads_before + 1 + 4);
}

// A server with these limits whose every command answers null.
struct AnsweringServer {
  explicit AnsweringServer(ServerLimits limits)
      : harness(
            [](CommandInvocation inv) {
              inv.responder.resolve("null");
              return true;
            },
            {}, limits) {}
  CommandHarness harness;
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(harness.port()) + "\r\n"; }
  std::string token() const { return "X-Halvet-Token: " + harness.token() + "\r\n"; }
};

// True once the peer has closed `fd` (a read would give the end of the stream) or reset it.
bool peer_closed(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

TEST(ShellServerLoad, AConnectionWithoutATokenHasHeadTimeForEachHead) {
  ServerLimits limits;
  limits.head_time = 100ms;
  AnsweringServer server(limits);
  const int port = server.harness.port();
  const std::string call = "POST /ipc/echo HTTP/1.1\r\n" + server.host() + server.token() + "Content-Length: 0\r\n\r\n";

  // Silent, and answered once then silent: both closed without an answer.
  RawConnection silent(port);
  RawConnection page_then_silent(port);
  page_then_silent.send("GET / HTTP/1.1\r\n" + server.host() + "\r\n");
  EXPECT_EQ(status_of(page_then_silent.read_response()), 200);
  EXPECT_TRUE(silent.wait_closed(10s));
  EXPECT_TRUE(page_then_silent.wait_closed(10s));

  // A head begun and never ended is answered 408 within the head time, not the header time.
  RawConnection partial(port);
  partial.send("GET / HTTP/1.1\r\nHo");
  EXPECT_EQ(status_of(partial.read_response()), 408);

  // A connection that showed its token keeps the idle time: quiet for ten head times, it
  // still carries the next call.
  RawConnection page(port);
  page.send(call);
  EXPECT_EQ(status_of(page.read_response()), 200);
  std::this_thread::sleep_for(10 * limits.head_time);
  ASSERT_FALSE(peer_closed(page.fd()));
  page.send(call);
  EXPECT_EQ(status_of(page.read_response()), 200);
}

// 1,100 sockets that send nothing, more than the server holds: the page's calls on a new
// connection, its kept-alive connection and its event stream are all still served, and the
// flood keeps no more than the strangers' share of the connections.
TEST(ShellServerLoad, AFloodOfSilentConnectionsNeverKeepsThePageOut) {
  ServerLimits limits;
  limits.head_time = 600s;  // room is made by pushing strangers out, not by their time running out
  AnsweringServer server(limits);
  const int port = server.harness.port();
  const std::string call = "POST /ipc/echo HTTP/1.1\r\n" + server.host() + server.token() + "Content-Length: 0\r\n\r\n";
  RawConnection kept(port);
  kept.send(call);
  ASSERT_EQ(status_of(kept.read_response()), 200);
  RawConnection stream(port);
  stream.send("GET /events?window=main HTTP/1.1\r\n" + server.host() + server.token() + "\r\n");
  ASSERT_EQ(status_of(stream.read_until(": connected")), 200);

  std::vector<RawConnection> flood;
  for (int i = 0; i < 1100; ++i) {
    flood.emplace_back(port);
    ASSERT_TRUE(flood.back().connected()) << i;
  }
  // The server works through the flood by pushing the oldest strangers out.
  const auto still_open = [&] {
    return std::count_if(flood.begin(), flood.end(), [](const RawConnection& c) { return !peer_closed(c.fd()); });
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (still_open() > static_cast<long>(limits.max_stranger_connections) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(still_open(), static_cast<long>(limits.max_stranger_connections));

  const auto start = std::chrono::steady_clock::now();
  RawConnection fresh(port);
  fresh.send(call);
  const std::string answer = fresh.read_response();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(status_of(answer), 200) << answer;
  std::printf("a new connection's call beside 1100 silent connections: %.2f ms\n", ms);
  EXPECT_LT(ms, 1000.0);

  kept.send(call);
  EXPECT_EQ(status_of(kept.read_response()), 200);
  server.harness.app().emit("ping", Json("during the flood"));
  EXPECT_NE(stream.read_until("during the flood").find("during the flood"), std::string::npos);
}

// Every worker of the shared task pool held by a waiting task, with more of them queued: a
// command that answers at once is still answered, since calls are taken by the server's own
// command workers and not queued behind those tasks.
TEST(ShellServerLoad, ACheapCommandIsAnsweredWhileTheTaskPoolIsFull) {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t holding = 0;
  bool release = false;
  CommandHarness harness([&](CommandInvocation inv) {
    if (inv.name == "echo") {
      inv.responder.resolve("\"ran\"");
      return true;
    }
    if (inv.name != "hold") return false;
    spawn([&, responder = inv.responder](std::stop_token) {
      {
        std::unique_lock lock(mutex);
        ++holding;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      }
      // Answered outside the lock: the test ends, and its mutex with it, once all are read.
      responder.resolve("\"held\"");
    });
    return true;
  });
  const int port = harness.port();
  const std::string head = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nX-Halvet-Token: " + harness.token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  const std::size_t workers = task_pool_cap();
  std::vector<RawConnection> holds;
  for (std::size_t i = 0; i < workers + 8; ++i) {
    holds.emplace_back(port);
    ASSERT_TRUE(holds.back().send("POST /ipc/hold HTTP/1.1\r\n" + head));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return holding == workers; })) << holding << " of " << workers;
  }
  RawConnection cheap(port);
  ASSERT_TRUE(cheap.send("POST /ipc/echo HTTP/1.1\r\n" + head));
  const std::string answer = cheap.read_response(10s);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(halvet::testing::body_of(answer), "\"ran\"");
  for (auto& hold : holds) {
    const std::string held = hold.read_response(60s);
    EXPECT_EQ(halvet::testing::body_of(held), "\"held\"") << held;
  }
}

// Calls sent back to back on one connection, before any answer: each is answered once, in the
// order sent, also when many wait in the server's buffer at once.
TEST(ShellServerLoad, PipelinedCallsAreAnsweredInTheirOrder) {
  CommandHarness harness([](CommandInvocation inv) {
    if (inv.name != "number") return false;
    inv.responder.resolve(to_json_text(inv.payload.json->at("n")));
    return true;
  });
  const std::string head = "POST /ipc/number HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(harness.port()) +
                           "\r\nX-Halvet-Token: " + harness.token() + "\r\nContent-Type: application/json\r\n";
  std::string calls;
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    const std::string body = "{\"n\":" + std::to_string(i) + "}";
    calls += head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  RawConnection connection(harness.port());
  ASSERT_TRUE(connection.send(calls));
  for (int i = 0; i < kCalls; ++i) {
    const std::string answer = connection.read_response();
    ASSERT_EQ(status_of(answer), 200) << i << ": " << answer;
    ASSERT_EQ(halvet::testing::body_of(answer), std::to_string(i));
  }
}

TEST(ShellServerLoad, RefusedBodiesAreNeverRead) {
  CountingServer server;
  const int port = server.harness.port();
  const long rss_before = proc_status("VmRSS");
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak to the current size
  constexpr std::size_t kBody = 64u << 20;
  // Eight senders in parallel from this one thread (threads of its own would count in the
  // peak): non-blocking sockets written as they drain.
  std::vector<RawConnection> conns;
  std::vector<std::size_t> sent(8, 0);
  for (int i = 0; i < 8; ++i) {
    conns.emplace_back(port);
    std::string head = "POST /ipc/echo HTTP/1.1\r\n" + server.host() + "Content-Type: application/json\r\n";
    if (i % 2 == 1) head += server.token();  // with the token the body is over its cap
    head += "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
    ASSERT_TRUE(conns.back().send(head));
    ::fcntl(conns.back().fd(), F_SETFL, ::fcntl(conns.back().fd(), F_GETFL) | O_NONBLOCK);
  }
  static const std::string zeros(1 << 16, '\0');
  for (bool busy = true; busy;) {
    busy = false;
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (sent[i] < kBody) fds.push_back(pollfd{conns[i].fd(), POLLOUT, 0});
    }
    if (fds.empty()) break;
    ASSERT_GT(::poll(fds.data(), fds.size(), 10000), 0);
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (sent[i] >= kBody) continue;
      busy = true;
      const ssize_t n = ::send(conns[i].fd(), zeros.data(), std::min(zeros.size(), kBody - sent[i]), MSG_NOSIGNAL);
      if (n > 0) sent[i] += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent[i] = kBody;  // the server closed
    }
  }
  std::vector<int> statuses;
  for (auto& c : conns) {
    ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) & ~O_NONBLOCK);
    statuses.push_back(status_of(c.read_response()));
  }
  const long peak = proc_status("VmHWM");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(statuses[static_cast<std::size_t>(i)], i % 2 == 1 ? 413 : 401) << i;
  EXPECT_EQ(server.commands, 0);
  std::printf("eight refused 64 MiB bodies: peak RSS %ld kB over %ld kB\n", peak - rss_before, rss_before);
  EXPECT_LT(peak - rss_before, 20 * 1024);
}

std::string events_request(const CountingServer& server) {
  return "GET /events?window=main HTTP/1.1\r\n" + server.host() + server.token() + "\r\n";
}

TEST(ShellServerEvents, ReloadsAlwaysGetAStreamAndClosedStreamsFreeTheirSlot) {
  CountingServer server;
  const int port = server.harness.port();
  App& app = server.harness.app();

  // Sixteen reloads in a row: the page drops its stream and opens the next at once.
  for (int i = 0; i < 16; ++i) {
    RawConnection page(port);
    page.send(events_request(server));
    const std::string opened = page.read_until(": connected");
    ASSERT_EQ(status_of(opened), 200) << i << "\n" << opened;
  }

  // With every slot of the window taken, a new stream closes the oldest.
  std::vector<RawConnection> pages;
  for (std::size_t i = 0; i < kMaxStreamsPerWindow; ++i) {
    pages.emplace_back(port);
    pages.back().send(events_request(server));
    ASSERT_EQ(status_of(pages.back().read_until(": connected")), 200) << i;
  }
  RawConnection newest(port);
  newest.send(events_request(server));
  ASSERT_EQ(status_of(newest.read_until(": connected")), 200);
  EXPECT_TRUE(pages.front().wait_closed(10s));
  app.emit("ping", Json("still here"));
  EXPECT_NE(pages[1].read_until("still here").find("still here"), std::string::npos);
  EXPECT_NE(newest.read_until("still here").find("still here"), std::string::npos);

  // A page that goes away frees its slot as soon as the server sees the close.
  const auto count_is = [&](std::size_t n, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (app.event_stream_count() != n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return app.event_stream_count() == n;
  };
  ASSERT_TRUE(count_is(kMaxStreamsPerWindow, 10s));
  const auto closed_at = std::chrono::steady_clock::now();
  pages[5].close();
  ASSERT_TRUE(count_is(kMaxStreamsPerWindow - 1, 10s));
  const double freed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closed_at).count();
  std::printf("closed stream's slot free after %.2f ms\n", freed_ms);
  EXPECT_LT(freed_ms, 1000.0);  // ten times the 100 ms the server is built for
}

TEST(ShellServerStop, CommandsThatFinishDuringStopAreAnsweredWithTheirResult) {
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  CommandHarness harness([&](CommandInvocation inv) {
    if (inv.name != "slow_work") return false;
    // The answer goes out after the lock is left: once the test reads it, the test's
    // mutex is gone.
    std::thread([&, r = inv.responder] {
      {
        std::unique_lock lock(mutex);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      }
      r.resolve("\"finished\"");
    }).detach();
    return true;
  });
  const int port = harness.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string token = "X-Halvet-Token: " + harness.token() + "\r\n";

  RawConnection stream(port);
  stream.send("GET /events HTTP/1.1\r\n" + host + token + "\r\n");
  ASSERT_EQ(status_of(stream.read_until(": connected")), 200);
  RawConnection call(port);
  call.send("POST /ipc/slow_work HTTP/1.1\r\n" + host + token + "Content-Length: 0\r\n\r\n");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started; }));
  }
  std::thread exiting([&] { harness.exit(); });
  // The stop ends the event streams before it waits for the commands under way.
  ASSERT_TRUE(stream.wait_closed(10s));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  const std::string reply = call.read_response();
  exiting.join();
  EXPECT_EQ(status_of(reply), 200) << reply;
  EXPECT_EQ(halvet::testing::body_of(reply), "\"finished\"");
}

}  // namespace
}  // namespace halvet::shell
