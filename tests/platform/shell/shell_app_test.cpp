/*
 * These tests run the shell application as a whole: a Builder makes an App, its event loop runs,
 * and a loopback client talks to the port it bound. Most of the HTTP tests wrap this in
 * RunningApp, which keeps the loop on its own thread and records run events for later reading. A
 * request carries a token taken from a window's page address, and the server derives the calling
 * window from that token. Commands then reach the handler installed by echo_builder(), which
 * answers through a responder. The loop, state and window tests build an App directly, because
 * they need control over when, or whether, run() starts.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "infra/failure.h"
#include "infra/json.h"
#include "platform/shell/app.h"
#include "support/loopback_client.h"
#include "support/raw_http.h"

namespace halvet::shell {
namespace {

using halvet::testing::Headers;
using halvet::testing::LoopbackClient;
using halvet::testing::SseReader;

// Port 0 lets the system pick a free port, so tests can run side by side and read the real number
// back from port(). Signals stay untouched unless a test turns handle_signals on itself.
ShellOptions test_options() {
  ShellOptions o;
  o.open_browser = false;
  o.port = 0;
  o.print_address = false;
  o.handle_signals = false;
  return o;
}

// An application whose event loop runs on a thread of its own for the test.
class RunningApp {
 public:
  // A build error becomes an exception, because a constructor has no other way to stop the test
  // with the error text. The port and the page address can be read as soon as this returns, even
  // if the loop thread has not got going yet.
  explicit RunningApp(Builder builder, ShellContext context = {}) {
    auto built = builder.build(std::move(context));
    if (!built) throw std::runtime_error(built.error());
    app_ = std::make_unique<App>(*built);
    // The thread starts in the body, not in the initializer list, so mutex_, events_ and
    // exit_code_, which it uses through this, are already constructed. The captured this also
    // means the object must stay where it is.
    loop_ = std::thread([this] {
      exit_code_ = app_->run([this](const App&, const RunEvent& e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
      });
    });
  }
  // exit() has to come before join(), or the loop would keep running and the join would not
  // return. After a test has called join() itself the thread is no longer joinable, and there is
  // nothing left to stop.
  ~RunningApp() {
    if (loop_.joinable()) {
      app_->exit(0);
      loop_.join();
    }
  }
  App& app() { return *app_; }
  int port() const { return app_->port(); }
  // The token is whatever follows "#token=" in the window's page address; 7 is the length of that
  // marker, so "...#token=abc" gives "abc". The label must name an existing window, because the
  // lookup result is dereferenced directly.
  std::string token(const std::string& label = "main") {
    auto address = app_->get_window(label)->page_address();
    return address->substr(address->find("#token=") + 7);
  }
  // This waits for the loop but does not ask it to end, so the test must have caused an exit
  // first. exit_code_ needs no lock: the loop thread wrote it before it finished, and the join
  // orders that write before this read.
  int join() {
    loop_.join();
    return exit_code_;
  }
  // Returns a copy taken under the lock, since the loop thread may still be appending.
  std::vector<RunEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::unique_ptr<App> app_;
  std::thread loop_;
  int exit_code_ = -1;
  std::mutex mutex_;
  std::vector<RunEvent> events_;
};

// The handler's return value says whether the command is known: true claims it, even if the answer
// comes later or not at all, and false leads to the 404 reply. The result itself travels through
// inv.responder.
Builder echo_builder() {
  Builder b({"halvet"}, test_options());
  b.invoke_handler([](CommandInvocation inv) {
    if (inv.name == "echo") {
      Json out;
      out["window"] = inv.window_label;
      out["bytes"] = inv.payload.is_bytes;
      // The JSON pointer is dereferenced only when the payload is not bytes.
      out["args"] = inv.payload.is_bytes ? Json(inv.payload.bytes) : *inv.payload.json;
      inv.responder.resolve(to_json_text(out));
      return true;
    }
    if (inv.name == "later") {
      // The responder is copied into the thread because inv is gone once the handler returns; the
      // client's request stays open until resolve() is called.
      std::thread([r = inv.responder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // resolve() takes finished JSON text, so a string result brings its own quotes. reject()
        // below takes a plain message, which the client receives as a quoted JSON string.
        r.resolve("\"done later\"");
      }).detach();
      return true;
    }
    if (inv.name == "broken") {
      inv.responder.reject("E_BROKEN: it broke");
      return true;
    }
    if (inv.name == "forgotten") return true;  // dropped without an answer
    // The space can match only if the server percent-decodes the path before it calls the handler.
    if (inv.name == "hello world") {
      inv.responder.resolve("null");
      return true;
    }
    return false;
  });
  return b;
}

// Each row sends one request and checks its status, and the same header rules are then checked on
// refused and accepted replies alike.
TEST(ShellServer, RefusesForeignOrUnauthenticatedRequests) {
  RunningApp running(echo_builder());
  const int port = running.port();
  const std::string token = running.token();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", "POST", "/ipc/echo", {}, 401},
      {"wrong token", "POST", "/ipc/echo", {{"X-Halvet-Token", std::string(64, 'a')}}, 401},
      {"token in an ipc query", "POST", "/ipc/echo?token=" + token, {{"X-Halvet-Token", token}}, 401},
      {"ipc query token only", "POST", "/ipc/echo?token=" + token, {}, 401},
      {"foreign host", "POST", "/ipc/echo", {{"X-Halvet-Token", token}, {"Host", "evil.example:" + std::to_string(port)}}, 403},
      {"host without port", "GET", "/", {{"Host", "127.0.0.1"}}, 403},
      {"foreign origin", "POST", "/ipc/echo", {{"X-Halvet-Token", token}, {"Origin", "http://evil.example"}}, 403},
      {"null origin", "POST", "/ipc/echo", {{"X-Halvet-Token", token}, {"Origin", "null"}}, 403},
      {"cross-site fetch", "POST", "/ipc/echo", {{"X-Halvet-Token", token}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"options", "OPTIONS", "/ipc/echo", {{"X-Halvet-Token", token}}, 403},
      {"page with foreign origin", "GET", "/", {{"Origin", "http://localhost:1"}}, 403},
      {"events without token", "GET", "/events?window=main", {}, 401},
      {"scheme without token", "GET", "/scheme/document-preview/x/content", {}, 401},
      {"accepted: localhost host and origin", "POST", "/ipc/echo",
       {{"X-Halvet-Token", token}, {"Host", "localhost:" + std::to_string(port)}, {"Origin", "http://localhost:" + std::to_string(port)}},
       200},
      {"accepted: page without token", "GET", "/", {}, 200},
  };
  LoopbackClient client(port);
  for (const auto& c : cases) {
    auto reply = client.send(c.method, c.target, c.headers, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_EQ(reply.header("referrer-policy"), "no-referrer") << c.name;
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << c.name;
    // A CORS header would let a browser show the reply to a page of another origin, so not even an
    // error reply may carry one.
    for (const auto& [k, v] : reply.headers) EXPECT_FALSE(k.starts_with("access-control-")) << c.name << " " << k;
  }

  // A body over the 16 MiB cap is refused from its declared length, before it is read.
  halvet::testing::RawConnection raw(port);
  // 16 * 1024 * 1024 + 1 = 16777217, one byte above the cap, so this is the smallest body that
  // must be answered with 413. The request is written by hand to control the declared length.
  raw.send("POST /ipc/echo HTTP/1.1\r\nHost: " + host + "\r\nX-Halvet-Token: " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: 16777217\r\n\r\n");
  raw.send_zeros(16777217);
  const std::string oversized = raw.read_response();
  EXPECT_TRUE(oversized.starts_with("HTTP/1.1 413")) << oversized;
}

// A preview window's token is limited to a few commands, and the document id it may name comes
// from the window label: "document-preview-d1" stands for document "d1".
TEST(ShellServer, APreviewTokenReachesItsOwnDocumentOnly) {
  Builder b({"halvet"}, test_options());
  // This handler answers every command, so a 403 below can only come from the check made before
  // the handler is called.
  b.invoke_handler([](CommandInvocation inv) {
    inv.responder.resolve(to_json_text(Json{{"window", inv.window_label}, {"name", inv.name}}));
    return true;
  });
  RunningApp running(std::move(b));
  ASSERT_TRUE(running.app().create_window(WindowConfig{.label = "document-preview-d1", .url = "document-preview.html"}));
  LoopbackClient client(running.port());
  // The two document commands pass only when documentId is the string "d1" exactly: "d1x" and "
  // d1" show that there is neither prefix matching nor trimming, and a missing id or an array is
  // refused too. The remote image command passes without an id. The remaining commands are refused
  // for this token whatever their body.
  const struct {
    std::string command;
    std::string body;
    int status;
  } rows[] = {
      {"get_document_preview_descriptor", R"({"documentId":"d1"})", 200},
      {"open_preview_source_document", R"({"documentId":"d1"})", 200},
      {"get_document_preview_descriptor", R"({"documentId":"d2"})", 403},
      {"open_preview_source_document", R"({"documentId":"d1x"})", 403},
      {"get_document_preview_descriptor", R"({"documentId":" d1"})", 403},
      {"get_document_preview_descriptor", "{}", 403},
      {"get_document_preview_descriptor", R"({"documentId":["d1"]})", 403},
      {"fetch_remote_image_preview", R"({"url":"https://cdn.example.org/a.png"})", 200},
      {"read_file_content", R"({"path":"/etc/hostname"})", 403},
      {"read_local_image_preview", R"({"path":"/etc/hostname"})", 403},
      {"get_control_plane_snapshot", "{}", 403},
      {"list_sessions", "{}", 403},
  };
  for (const auto& row : rows) {
    auto reply = client.send("POST", "/ipc/" + row.command, {{"X-Halvet-Token", running.token("document-preview-d1")}},
                             row.body);
    EXPECT_EQ(reply.status, row.status) << row.command << " " << row.body << ": " << reply.body;
    if (row.status == 200) {
      // The request does not name a window, so this label must have been derived from the token.
      EXPECT_EQ(Json::parse(reply.body)["window"], "document-preview-d1");
    }
  }
  // Bytes name no document.
  auto bytes = client.send("POST", "/ipc/get_document_preview_descriptor",
                           {{"X-Halvet-Token", running.token("document-preview-d1")}}, "d1", "application/octet-stream");
  EXPECT_EQ(bytes.status, 403);
  // The main window's token is not held to one document.
  auto main = client.send("POST", "/ipc/read_file_content", {{"X-Halvet-Token", running.token()}},
                          R"({"path":"/etc/hostname"})");
  // The same command and body got 403 with the preview token above, so the limit belongs to the
  // token and not to the command.
  EXPECT_EQ(main.status, 200);
}

// Follows commands through every kind of outcome: answered at once, answered later, rejected,
// dropped, unknown and unparsable.
TEST(ShellServer, CommandRoundTrips) {
  RunningApp running(echo_builder());
  auto preview = running.app().create_window(WindowConfig{.label = "document-preview-1", .url = "document-preview.html"});
  ASSERT_TRUE(preview.has_value());
  LoopbackClient client(running.port());
  const Headers main_auth = {{"X-Halvet-Token", running.token()}};

  auto sync = client.send("POST", "/ipc/echo", main_auth, R"({"sessionId":"s1","n":[1,2]})");
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(Json::parse(sync.body), Json::parse(R"({"window":"main","bytes":false,"args":{"sessionId":"s1","n":[1,2]}})"));

  // An empty body counts as an empty argument object, not as malformed JSON.
  auto empty = client.send("POST", "/ipc/echo", main_auth, "");
  EXPECT_EQ(Json::parse(empty.body)["args"], Json::object());

  // A preview window's token reaches only its own document's commands.
  auto from_preview = client.send("POST", "/ipc/echo", {{"X-Halvet-Token", running.token("document-preview-1")}}, "{}");
  EXPECT_EQ(from_preview.status, 403);

  // The length 6 is spelled out because the data starts with a NUL byte; built from a plain C
  // string it would be empty.
  auto bytes = client.send("POST", "/ipc/echo", main_auth, std::string("\x00\xff raw", 6), "application/octet-stream");
  ASSERT_EQ(bytes.status, 200);
  EXPECT_TRUE(Json::parse(bytes.body)["bytes"].get<bool>());

  auto later = client.send("POST", "/ipc/later", main_auth, "{}");
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, "\"done later\"");

  auto broken = client.send("POST", "/ipc/broken", main_auth, "{}");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, "\"E_BROKEN: it broke\"");

  // Dropping the last responder without an answer must still end the request, or the client would
  // wait forever.
  auto forgotten = client.send("POST", "/ipc/forgotten", main_auth, "{}");
  EXPECT_EQ(forgotten.status, 400);
  EXPECT_EQ(forgotten.body, "\"command ended without an answer\"");

  auto decoded = client.send("POST", "/ipc/hello%20world", main_auth, "{}");
  EXPECT_EQ(decoded.status, 200);

  // Names are matched by case and are not trimmed. "echo%20" is decoded to "echo " with its
  // trailing space, so it misses "echo", and the message shows the decoded name.
  for (const std::string name : {"Echo", "echo%20", "nope"}) {
    auto missing = client.send("POST", "/ipc/" + name, main_auth, "{}");
    EXPECT_EQ(missing.status, 404);
    const std::string shown = name == "echo%20" ? "echo " : name;
    EXPECT_EQ(missing.body, to_json_text(Json("Command " + shown + " not found")));
  }

  // A repeated key is an error here, whereas many JSON parsers would silently keep the last value.
  auto malformed = client.send("POST", "/ipc/echo", main_auth, R"({"a":1,"a":2})");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, to_json_text(Json("duplicate field `a`")));
  auto truncated = client.send("POST", "/ipc/echo", main_auth, R"({"a":)");
  EXPECT_EQ(truncated.status, 400);
  // The parser's wording is left open; the test only asks that the error is itself a JSON string,
  // like the other error replies.
  EXPECT_TRUE(Json::parse(truncated.body).is_string());
  EXPECT_EQ(client.send("POST", "/ipc/echo", main_auth, "{}").status, 200);  // still serving
}

TEST(ShellEvents, ReachSubscribersInOrderAndListenersSynchronously) {
  RunningApp running(echo_builder());
  auto preview = running.app().create_window(WindowConfig{.label = "document-preview-1"});
  ASSERT_TRUE(preview.has_value());
  const std::string main_token = running.token();
  // The event stream takes its token from the header or from the query, unlike /ipc, which refuses
  // a query token. A browser's EventSource cannot set request headers, so a page depends on the
  // query form.
  SseReader first(running.port(), "/events?window=main", {{"X-Halvet-Token", main_token}});
  SseReader second(running.port(), "/events?window=main&token=" + main_token);
  SseReader other(running.port(), "/events?window=document-preview-1&token=" + running.token("document-preview-1"));
  // Emitting starts only when all three streams are up, so the exact sequences below do not depend
  // on what a late subscriber would receive.
  ASSERT_TRUE(first.wait_connected());
  ASSERT_TRUE(second.wait_connected());
  ASSERT_TRUE(other.wait_connected());

  // There is no lock around calls because listeners are expected to run inside emit(), on this
  // thread. If they moved to another thread, the checks after the emits would race with them.
  std::vector<std::string> calls;
  App& app = running.app();
  const ListenerId a = app.listen("ping", [&](const std::string& p) { calls.push_back("a" + p); });
  app.listen("ping", [&](const std::string& p) { calls.push_back("b" + p); });
  // Nothing emits "other", so an "x" entry would mean that listeners are not filtered by event
  // name.
  app.listen("other", [&](const std::string& p) { calls.push_back("x" + p); });

  for (int i = 0; i < 50; ++i) app.emit("ping", Json{{"i", i}});
  app.emit_to("main", "only-main", Json("m"));
  app.emit_to("document-preview-1", "only-preview", Json("p"));
  app.unlisten(a);
  app.emit("ping", Json("after"));

  // Both main streams must hold 50 pings, then only-main, then the last ping. Since "after"
  // follows only-main directly, this also proves that only-preview did not leak into the main
  // window's streams.
  for (SseReader* reader : {&first, &second}) {
    for (int i = 0; i < 50; ++i) {
      auto ev = reader->next();
      ASSERT_TRUE(ev.has_value()) << i;
      EXPECT_EQ(ev->event, "ping");
      EXPECT_EQ(Json::parse(ev->data)["i"], i);
    }
    auto ev = reader->next();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->event, "only-main");
    ev = reader->next();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->data, "\"after\"");
  }
  // The preview stream also receives the 50 broadcast pings, which must be read off before its own
  // event comes up.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(other.next().has_value());
  auto only = other.next();
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->event, "only-preview");

  // The 50 pings reach both listeners, which makes 100 calls; a is removed before the last ping,
  // so only b sees that one, giving 101. Payloads arrive as JSON text, which is why "after" keeps
  // its quotes.
  ASSERT_EQ(calls.size(), 101u);
  EXPECT_EQ(calls[0], "a{\"i\":0}");
  EXPECT_EQ(calls[1], "b{\"i\":0}");
  EXPECT_EQ(calls.back(), "b\"after\"");

  // The token names the window: a subscriber cannot claim another window's stream.
  SseReader wrong(running.port(), "/events?window=document-preview-1&token=" + main_token);
  EXPECT_FALSE(wrong.wait_connected(std::chrono::seconds(2)));
  EXPECT_EQ(wrong.status(), 403);
}

// Checks how /scheme/<name>/<rest> is turned into the URL that a registered handler sees, and what
// the server strips on the way in and out.
TEST(ShellSchemes, MapRequestsToSchemeUrls) {
  Builder builder = echo_builder();
  // The handler captures mutex and seen by reference, so both are declared before the application
  // and outlive it.
  std::mutex mutex;
  std::vector<SchemeRequest> seen;
  builder.register_uri_scheme("document-preview", [&](const App&, const SchemeRequest& req) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(req);
    }
    SchemeResponse res;
    res.status = req.uri.ends_with("/missing/content") ? 404 : 200;
    // The handler sets a CORS header on purpose: the server must drop it while passing
    // Content-Type and X-Doc through.
    res.headers = {{"Content-Type", "application/pdf"}, {"Access-Control-Allow-Origin", "*"}, {"X-Doc", "1"}};
    res.body = "%PDF-bytes";
    return res;
  });
  RunningApp running(std::move(builder));
  const std::string token = running.token();
  LoopbackClient client(running.port());

  // The token sits between two other parameters to show that it is cut out cleanly: the handler
  // must see "?updatedAt=5&sizeBytes=9", in the original order.
  auto got = client.send("GET", "/scheme/document-preview/0b1c/content?updatedAt=5&token=" + token + "&sizeBytes=9");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "%PDF-bytes");
  EXPECT_EQ(got.header("content-type"), "application/pdf");
  EXPECT_EQ(got.header("x-doc"), "1");
  EXPECT_EQ(got.header("access-control-allow-origin"), "");

  auto missing = client.send("GET", "/scheme/document-preview/missing/content", {{"X-Halvet-Token", token}});
  EXPECT_EQ(missing.status, 404);
  auto posted = client.send("POST", "/scheme/document-preview/p", {{"X-Halvet-Token", token}}, "body!", "text/plain");
  EXPECT_EQ(posted.status, 200);
  auto unknown = client.send("GET", "/scheme/nope/x", {{"X-Halvet-Token", token}});
  EXPECT_EQ(unknown.status, 404);

  std::lock_guard lock(mutex);
  // Four requests were sent, but the one for the unregistered scheme "nope" is answered by the
  // server without reaching the handler.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].uri, "http://document-preview.localhost/0b1c/content?updatedAt=5&sizeBytes=9");
  EXPECT_EQ(seen[0].window_label, "main");
  // The token must not reach the handler through a header either.
  for (const auto& [k, v] : seen[0].headers) EXPECT_NE(v, token) << k;
  EXPECT_EQ(seen[1].uri, "http://document-preview.localhost/missing/content");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].body, "body!");
}

// A request sent before run() must be held until the set-up hook has finished, and the ready event
// must come after the hook as well.
TEST(ShellLoop, SetupHookRunsOnceBeforeReadyWhileRequestsWait) {
  std::atomic<int> hook_runs{0};
  std::atomic<bool> hook_done{false};
  std::atomic<bool> answered_before_hook_done{false};
  Builder builder = echo_builder();
  builder.setup([&](App&) {
    ++hook_runs;
    // The long sleep leaves a wide gap in which an early answer to the waiting request would show
    // up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    hook_done = true;
    return ok();
  });
  auto built = builder.build({});
  ASSERT_TRUE(built.has_value());
  App app = *built;
  const int port = app.port();
  const std::string address = *app.get_window("main")->page_address();
  const std::string token = address.substr(address.find("#token=") + 7);

  // The server is bound at build; a request sent now waits for the hook.
  std::thread requester([&] {
    LoopbackClient client(port);
    auto reply = client.send("POST", "/ipc/echo", {{"X-Halvet-Token", token}}, "{}");
    // hook_done is set as the hook's last step, so a reply that arrives while it is still false
    // was sent too early.
    if (!hook_done) answered_before_hook_done = true;
    EXPECT_EQ(reply.status, 200);
  });
  // Gives the request a head start, so that it is most likely already waiting when the loop
  // starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // Only the loop thread writes order, and it is read after loop.join(), so it needs no lock.
  std::vector<std::string> order;
  std::thread loop([&] {
    app.run([&](const App& a, const RunEvent& e) {
      if (e.kind == RunEventKind::ready) {
        order.push_back(hook_done ? "ready-after-hook" : "ready-before-hook");
        EXPECT_TRUE(a.on_main_thread());
      }
      if (e.kind == RunEventKind::exit_requested) order.push_back("exit_requested");
      if (e.kind == RunEventKind::exit) order.push_back("exit");
    });
  });
  // The reply must be in before exit() is called, or the shutdown could cut the request off and
  // fail the status check.
  requester.join();
  app.exit(3);
  loop.join();
  EXPECT_EQ(hook_runs, 1);
  EXPECT_FALSE(answered_before_hook_done);
  EXPECT_EQ(order, (std::vector<std::string>{"ready-after-hook", "exit_requested", "exit"}));
  EXPECT_FALSE(app.run_on_main([] {}).has_value());  // the loop is gone
}

TEST(ShellLoop, SigtermRequestsExitThenExits) {
  ShellOptions options = test_options();
  options.handle_signals = true;
  Builder builder({"halvet"}, options);
  auto built = builder.build({});
  ASSERT_TRUE(built.has_value());
  App app = *built;
  std::vector<RunEventKind> kinds;
  // Keeps the signal from being raised more than once, should ready be reported again.
  bool raised = false;
  // run() occupies the test's own thread here. It must have taken over SIGTERM by the time it
  // reports ready, since the signal's default action would end the whole test process.
  const int code = app.run([&](const App& a, const RunEvent& e) {
    kinds.push_back(e.kind);
    if (e.kind == RunEventKind::ready && !raised) {
      raised = true;
      // A queued job runs on the loop before the signal's exit request arrives.
      ASSERT_TRUE(a.run_on_main([] { ::raise(SIGTERM); }).has_value());
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(kinds, (std::vector<RunEventKind>{RunEventKind::ready, RunEventKind::exit_requested, RunEventKind::exit}));
}

TEST(ShellLoop, LastWindowClosedRequestsExit) {
  RunningApp running(echo_builder());
  auto main = running.app().get_window("main");
  ASSERT_TRUE(main.has_value());
  ASSERT_TRUE(main->close().has_value());
  // Nobody calls exit() before this join, so it returns only because closing the last window ended
  // the loop, with code 0.
  EXPECT_EQ(running.join(), 0);
  std::vector<std::string> seen;
  for (const auto& e : running.events()) {
    if (e.kind == RunEventKind::window_event) {
      // Any other window event would be listed as "destroyed" too and break the exact comparison
      // below. ready and exit events are left out on purpose.
      seen.push_back(e.window_event == WindowEventKind::close_requested ? "close_requested" : "destroyed");
    } else if (e.kind == RunEventKind::exit_requested) {
      seen.push_back("exit_requested");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"close_requested", "destroyed", "exit_requested"}));
  // The handle outlives its window, and its calls then return an error.
  EXPECT_FALSE(main->is_visible().has_value());
}

TEST(ShellLoopDeathTest, SetupErrorIsFatal) {
  // The threadsafe style runs the child by starting the test binary afresh, instead of forking a
  // process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Builder builder({"halvet"}, test_options());
        builder.setup([](App&) -> Status { return fail("skills broke"); });
        auto app = builder.build({});
        app->run([](const App&, const RunEvent&) {});
      },
      ::testing::ExitedWithCode(kFatalExitCode), "Failed to setup app: skills broke");
}

TEST(ShellLoop, AppDroppedBeforeRunReleasesWaitingRequests) {
  // The optional lets the test drop the application at a chosen moment. The inner scope destroys
  // the builder and built, so app is left holding the last handle.
  std::optional<App> app;
  {
    Builder builder({"halvet"}, test_options());
    auto built = builder.build({});
    ASSERT_TRUE(built.has_value());
    app.emplace(*built);
  }
  const int port = app->port();
  std::atomic<int> status{-1};
  std::thread requester([&] {
    LoopbackClient client(port);
    status = client.send("GET", "/").status;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(status.load(), -1);  // waits: the set-up hook has not run
  app.reset();                   // the last handle goes: the server stops
  requester.join();
  // What the client reports for a dropped connection is left open; the request just must not hang
  // or succeed.
  EXPECT_NE(status.load(), 200);
}

struct Counter {
  int value = 0;
};
struct Missing {};

TEST(ShellState, OneObjectPerTypeFromAnyThread) {
  Builder builder({"halvet"}, test_options());
  builder.manage(std::make_shared<Counter>(Counter{7}));
  auto built = builder.build({});
  ASSERT_TRUE(built.has_value());
  App app = *built;
  // A second object of the same type is refused and the first one stays, so the value read below
  // is 7 and not 8.
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{8})));
  int seen = 0;
  // The temporary thread is joined at once, so seen can be read afterwards without a lock.
  std::thread([&] { seen = app.state<Counter>().value; }).join();
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(app.try_state<Missing>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<Missing>()));
  EXPECT_NE(app.try_state<Missing>(), nullptr);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern stops at "std::" because the full spelling of the std::string type differs between
  // standard libraries.
  EXPECT_EXIT(app.state<std::string>(), ::testing::ExitedWithCode(kFatalExitCode), "state not managed for type std::");
}

// The loop is not started in this test: window calls must update their records and be readable at
// once without it.
TEST(ShellWindows, RecordsFollowOperations) {
  Builder builder({"halvet"}, test_options());
  auto built = builder.build({});
  ASSERT_TRUE(built.has_value());
  auto main = built->get_window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_FALSE(*main->is_visible());
  EXPECT_TRUE(*main->is_decorated());
  EXPECT_EQ(main->inner_size()->width, 1200u);
  // 500 x 400 lies below the minimum in both directions, so both values are raised, to 980 x 600.
  ASSERT_TRUE(main->set_inner_size({500, 400}).has_value());
  EXPECT_EQ(main->inner_size()->width, 980u);  // never below the minimum size
  EXPECT_EQ(main->inner_size()->height, 600u);
  ASSERT_TRUE(main->set_decorations(false).has_value());
  EXPECT_FALSE(*main->is_decorated());
  // Focusing a hidden window also shows it, although nothing here asks for that separately.
  ASSERT_TRUE(main->set_focus().has_value());
  EXPECT_TRUE(*main->is_visible());
  EXPECT_TRUE(*main->is_focused());
  ASSERT_TRUE(main->center().has_value());
  // Centering uses the raised width and not the requested one: (1920 - 980) / 2 = 470.
  EXPECT_EQ(main->outer_position()->x, (1920 - 980) / 2);
  auto monitor = *main->current_monitor();
  ASSERT_TRUE(monitor.has_value());
  EXPECT_EQ(monitor->size.width, 1920u);
  EXPECT_FALSE(built->create_window(WindowConfig{}).has_value());  // "main" exists already
}

}  // namespace
}  // namespace halvet::shell
