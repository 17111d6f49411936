// The command dispatcher's argument rules, names and stop token, and the start-up
// commands, through the shell.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "infra/logger.h"
#include "main/program_commands.h"
#include "main/startup.h"
#include "support/command_harness.h"
#include "support/raw_http.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet::commands {
namespace {


// A shell app whose calls go to `registry`.
class Harness : public testing::CommandHarness {
 public:
  // The handler keeps a reference to `registry`, not a copy, so the registry must outlive the
  // harness. The dispatch tests therefore declare the registry first and the harness after it.
  explicit Harness(const CommandRegistry& registry)
      : CommandHarness([&registry](shell::CommandInvocation inv) { return dispatch_command(registry, std::move(inv)); },
                       [](shell::Builder& b) { b.manage(std::make_shared<PendingDeepLinkUrls>()); }) {}
};

CommandRegistry test_registry() {
  CommandRegistry r;
  r.add("echo_session", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    // The order of these checks decides the error: a body such as {"count":"x"} is wrong in both
    // arguments, and the reply names `sessionId` because it is looked up first.
    auto id = args.required<std::string>("sessionId");
    if (!id) return fail(id.error());
    // Two layers: the outer result fails on a value of the wrong type, while the inner optional is
    // empty when the key is absent or null. Hence the double dereference below, and a null `count`
    // in the answer instead of an error.
    auto count = args.optional<std::uint32_t>("count");
    if (!count) return fail(count.error());
    nlohmann::json out{{"id", *id}, {"count", *count ? nlohmann::json(**count) : nlohmann::json()}};
    return out.dump();
  });
  r.add("async_answer", CommandKind::async, [](const CommandArgs&) -> Result<std::string> {
    // The result is not ready when the call comes in, so the 200 and the body checked later show
    // that the reply waited for the task.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::string("\"from a task\"");
  });
  r.add("no_arguments", CommandKind::sync, [](const CommandArgs&) -> Result<std::string> { return std::string("null"); });
  return r;
}

TEST(CommandDispatch, ArgumentRules) {
  const CommandRegistry registry = test_registry();
  Harness h(registry);
  struct Case {
    const char* body;
    int status;
    std::string answer;
  };
  const std::string prefix = "invalid args `sessionId` for command `echo_session`: ";
  // Unknown keys, `state` among them, are ignored. An array body is no error of its own kind: it
  // simply lacks the key. A count of -1 is an integer, but outside the u32 range, so its message
  // speaks of a value and not of a type.
  const Case cases[] = {
      {R"({"sessionId":"s1","count":3,"extra":true,"state":1})", 200, R"({"count":3,"id":"s1"})"},
      {R"({"sessionId":"s1","count":null})", 200, R"({"count":null,"id":"s1"})"},
      {R"({})", 400, prefix + "command echo_session missing required key sessionId"},
      {R"({"count":"x"})", 400, prefix + "command echo_session missing required key sessionId"},  // first declared wins
      {R"({"sessionId":null})", 400, prefix + "invalid type: null, expected a string"},
      {R"({"sessionId":5})", 400, prefix + "invalid type: integer `5`, expected a string"},
      {R"({"sessionId":"s","count":-1})", 400,
       "invalid args `count` for command `echo_session`: invalid value: integer `-1`, expected u32"},
      {R"([1,2])", 400, prefix + "command echo_session missing required key sessionId"},
  };
  for (const auto& c : cases) {
    auto reply = h.call("echo_session", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    // Successful answers are compared as parsed documents, so key order does not matter. An error
    // body is a JSON string, which parses to the plain text held in `answer`.
    if (c.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(reply.body), nlohmann::json::parse(c.answer)) << c.body;
    } else {
      EXPECT_EQ(nlohmann::json::parse(reply.body), c.answer) << c.body;
    }
  }
  // A bytes payload fails only when a command asks for an argument. The same payload sent to
  // `no_arguments` below gives 200, since that handler never looks at its arguments.
  auto bytes = h.call("echo_session", "raw", "application/octet-stream");
  EXPECT_EQ(nlohmann::json::parse(bytes.body),
            prefix + "command echo_session expected a value for key sessionId but the IPC call used a bytes payload");
  EXPECT_EQ(h.call("no_arguments", "raw", "application/octet-stream").status, 200);
  EXPECT_EQ(h.call("no_arguments", "[1]").body, "null");
  auto async = h.call("async_answer", "{}");
  EXPECT_EQ(async.status, 200);
  EXPECT_EQ(async.body, "\"from a task\"");
  // Names match exactly: a capital letter, an encoded trailing space and an unregistered name all
  // give 404.
  for (const std::string name : {"Echo_session", "echo_session%20", "short"}) {
    auto missing = h.call(name, "{}");
    EXPECT_EQ(missing.status, 404) << name;
  }
}

TEST(CommandDispatch, EveryRegisteredNameRoutesWhateverItsLength) {
  const std::vector<std::string> names = {"a", "get_info", "open_url", std::string(48, 'n'), std::string(200, 'l')};
  CommandRegistry registry;
  for (const auto& name : names) {
    // Every name gets the same handler, which answers with the name it was called by, so a call
    // routed to the wrong entry would show in the body and not just in the status.
    registry.add(name, CommandKind::sync,
                 [](const CommandArgs& args) -> Result<std::string> { return nlohmann::json(args.command()).dump(); });
  }
  Harness h(registry);
  for (const auto& name : names) {
    auto reply = h.call(name, "{}");
    EXPECT_EQ(reply.status, 200) << name.size() << " " << reply.body;
    EXPECT_EQ(reply.body, nlohmann::json(name).dump()) << name.size();
  }
  // Near misses of the registered names: "b" and the 48 'm' share a length with a real name,
  // "get_inf0" differs in its last character and "open_ur" is one character short. A match on
  // length or prefix alone would let them through.
  for (const std::string& name : std::vector<std::string>{"b", "get_inf0", "open_ur", std::string(48, 'm')}) {
    auto reply = h.call(name, "{}");
    EXPECT_EQ(reply.status, 404) << name;
    EXPECT_EQ(nlohmann::json::parse(reply.body), "Command " + name + " not found");
  }
}

// A one-way flag a test can wait on with a time limit.
class Flag {
 public:
  void set() {
    // The flag changes under the mutex so that a waiter cannot miss the notification between
    // testing `set_` and going to sleep. It is never cleared, so a wait that starts after `set`
    // returns at once.
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns the flag's value at the end of the wait, so false means the time ran out with the
    // flag still unset.
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A command that waits until its stop token fires or the test releases it, and answers
// whether it was stopped.
struct StopProbe {
  Flag started;
  Flag observed_stop;
  std::mutex mutex;
  // The `_any` variant is needed because only it has a `wait_for` that takes a stop token.
  std::condition_variable_any cv;
  bool released = false;

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }

  CommandRegistry registry() {
    CommandRegistry r;
    // The handler uses the probe through `this`, so the probe must outlive the registry and the
    // harness. The tests declare it first, which makes it the last to be destroyed.
    r.add("wait_for_stop", CommandKind::async, [this](const CommandArgs& args) -> Result<std::string> {
      started.set();
      const std::stop_token stop = args.stop_token();
      {
        std::unique_lock lock(mutex);
        // The wait ends on a stop request, on `release`, or after 60 s, which keeps a run from
        // hanging if neither comes.
        cv.wait_for(lock, stop, std::chrono::seconds(60), [&] { return released; });
      }
      if (stop.stop_requested()) observed_stop.set();
      return nlohmann::json(stop.stop_requested()).dump();
    });
    r.add("no_arguments", CommandKind::sync, [](const CommandArgs&) -> Result<std::string> { return std::string("null"); });
    return r;
  }
};

std::string raw_call(const testing::CommandHarness& h, const std::string& name) {
  // Content-Length is fixed at 2 for the body `{}` and must change with it, or the server would
  // misjudge where the next request on the connection begins.
  return "POST /ipc/" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port()) +
         "\r\nX-Halvet-Token: " + h.token() + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
}

TEST(CommandDispatch, ClosingTheConnectionStopsTheRunningCommand) {
  StopProbe probe;
  const CommandRegistry registry = probe.registry();
  Harness h(registry);
  testing::RawConnection page(h.port());
  ASSERT_TRUE(page.send(raw_call(h, "wait_for_stop")));
  // Closing before the command has started would test a dropped request instead of a running
  // command, so the order of these two steps matters.
  ASSERT_TRUE(probe.started.wait(std::chrono::seconds(10)));
  page.close();
  EXPECT_TRUE(probe.observed_stop.wait(std::chrono::seconds(10)));
}

TEST(CommandDispatch, AnOpenConnectionLeavesTheCommandRunningAndServesItsNextRequests) {
  StopProbe probe;
  const CommandRegistry registry = probe.registry();
  Harness h(registry);
  testing::RawConnection page(h.port());
  ASSERT_TRUE(page.send(raw_call(h, "wait_for_stop")));
  ASSERT_TRUE(probe.started.wait(std::chrono::seconds(10)));
  // The next request arrives while the command runs: bytes from the page are no close.
  ASSERT_TRUE(page.send(raw_call(h, "no_arguments")));
  // Released only after the second request is sent, so that request arrives during the first
  // command. The replies come back in request order: "false" from the command that was not
  // stopped, then "null".
  probe.release();
  const std::string first = page.read_response();
  EXPECT_EQ(testing::status_of(first), 200) << first;
  EXPECT_EQ(testing::body_of(first), "false");
  const std::string second = page.read_response();
  EXPECT_EQ(testing::status_of(second), 200) << second;
  EXPECT_EQ(testing::body_of(second), "null");
  // The connection stays usable after the watch on it ended.
  ASSERT_TRUE(page.send(raw_call(h, "no_arguments")));
  const std::string third = page.read_response();
  EXPECT_EQ(testing::status_of(third), 200) << third;
  EXPECT_EQ(testing::body_of(third), "null");
}

TEST(StartupCommands, LogProfileAndDeepLinks) {
  testing::IsolatedHome home;
  Harness h(command_registry());
  // The profile name is accepted with surrounding spaces and a capital letter and comes back as
  // "debug". Neither the unknown profile nor the fractional `ttlMinutes` below may change it,
  // which the second read confirms.
  auto set = h.call("set_log_profile", R"({"profile":"  Debug ","ttlMinutes":0})");
  EXPECT_EQ(set.body, "\"debug\"");
  EXPECT_EQ(h.call("get_log_profile", "{}").body, "\"debug\"");
  EXPECT_EQ(nlohmann::json::parse(h.call("set_log_profile", R"({"profile":"verbose"})").body),
            "Invalid profile. Expected release|support|debug");
  EXPECT_EQ(h.call("set_log_profile", R"({"profile":"debug","ttlMinutes":1.5})").status, 400);
  EXPECT_EQ(h.call("get_log_profile", "{}").body, "\"debug\"");
  EXPECT_EQ(h.call("set_log_profile", R"({"profile":"release"})").body, "\"release\"");

  auto& pending = h.app().state<PendingDeepLinkUrls>();
  {
    // The list is shared with the command, so it is filled under its own mutex. The lock must be
    // gone before the call below, which needs the same list.
    std::lock_guard lock(pending.urls->mutex);
    pending.urls->urls = {"halvet-desktop://one", "halvet-desktop://two"};
  }
  EXPECT_EQ(h.call("take_pending_deep_link_urls", R"({"state":"ignored"})").body,
            R"(["halvet-desktop://one","halvet-desktop://two"])");
  // Taking the links empties the list: the first call returned both in order, so this one finds
  // none.
  EXPECT_EQ(h.call("take_pending_deep_link_urls", "{}").body, "[]");
  EXPECT_TRUE(pending.frontend_ready->load());
}

}  // namespace
}  // namespace halvet::commands
