// The turn task: one ending per request, whatever the turn does, and nothing of the request
// left behind afterwards.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>

#include "chat/turn/chat_request_start.h"
#include "chat/requests/running_registry.h"
#include "infra/file_hash.h"
#include "support/chat_events.h"
#include "support/log_events.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"

namespace halvet {
namespace {

using testing::chat_manager_is_empty;
using testing::eventually_true;

// A turn that waits until its request is stopped and ends as a stopped turn does.
Status wait_for_stop_turn(const ChatRequest&, const shell::App*, ChatManager&, std::string, std::stop_token stop) {
  std::mutex m;
  // The wait below takes a stop token, which std::condition_variable does not offer; the _any
  // variant does.
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constantly false, so nothing but the stop ends the wait. If the stop was
  // requested before the wait began, it returns at once.
  cv.wait(lock, stop, [] { return false; });
  return fail(std::string("E_REQUEST_CANCELLED: request cancelled"));
}

// Both ids are optional so that a test can leave the request id to start_chat, or reuse an id or a
// session to provoke a refusal.
ChatRequest user_says(std::string text, std::optional<std::string> request_id = std::nullopt,
                      std::optional<std::string> session_id = std::nullopt) {
  ChatRequest r;
  r.request_id = std::move(request_id);
  r.session_id = std::move(session_id);
  r.messages.push_back({"user", std::move(text), {}});
  return r;
}

class ChatRequestStartTest : public testing::IsolatedHomeTest {
 protected:
  ChatRequestStartTest() : IsolatedHomeTest({.log_profile = "debug"}) {}
  // The manager is shared because the turn goes on running after start_chat has returned to the
  // test.
  std::shared_ptr<ChatManager> manager_ = std::make_shared<ChatManager>();
  testing::ChatEventApp events_;
};

// The cases run one after another on one manager and one session, so a request left in the
// registry by one case would also get in the way of the next start.
TEST_F(ChatRequestStartTest, EveryOutcomeEndsWithOneEventAndAnEmptyRegistry) {
  struct OutcomeCase {
    std::string name;
    ChatTurnRunner turn;
    std::string end_event;      // "" for a completed turn: the turn sends chat:done itself
    std::string end_text;       // content or error of the end event
    std::string log_event;
    std::string log_status;
  };
  const OutcomeCase cases[] = {
      {"completed",
       [](const ChatRequest&, const shell::App* app, ChatManager&, std::string id, std::stop_token) -> Status {
         // A completed turn has sent its own chat:done; the totals at the end of the test show
         // that the task adds no second one.
         app->emit("chat:done", nlohmann::json{{"request_id", id}, {"content", "answer"}});
         return ok();
       },
       "chat:done", "answer", "chat.done", "completed"},
      {"stopped, bare",
       [](const ChatRequest&, const shell::App*, ChatManager&, std::string, std::stop_token) -> Status {
         return fail(std::string("E_REQUEST_CANCELLED"));
       },
       "chat:done", "[Stopped by user]", "chat.cancelled", "cancelled"},
      {"stopped, with message",
       [](const ChatRequest&, const shell::App*, ChatManager&, std::string, std::stop_token) -> Status {
         return fail(std::string("E_REQUEST_CANCELLED: request cancelled"));
       },
       "chat:done", "[Stopped by user]", "chat.cancelled", "cancelled"},
      {"failed",
       [](const ChatRequest&, const shell::App*, ChatManager&, std::string, std::stop_token) -> Status {
         // The text begins with the cancel code but goes on without a colon, so it is an ordinary
         // failure and keeps its full wording in chat:error.
         return fail(std::string("E_REQUEST_CANCELLEDX model broke"));
       },
       "chat:error", "E_REQUEST_CANCELLEDX model broke", "chat.done", "failed"},
      {"standard exception",
       [](const ChatRequest&, const shell::App*, ChatManager&, std::string, std::stop_token) -> Status {
         // An exception ends in an error event that quotes its what() text. The thrown 42 in the
         // next case has none, hence the fixed "unknown panic payload".
         throw std::runtime_error("boom");
       },
       "chat:error", "Internal panic in chat worker: boom", "chat.panic", "panic"},
      {"other throw",
       [](const ChatRequest&, const shell::App*, ChatManager&, std::string, std::stop_token) -> Status { throw 42; },
       "chat:error", "Internal panic in chat worker: unknown panic payload", "chat.panic", "panic"},
  };
  // The recorder keeps the events of earlier cases, so each wait asks for the running total: three
  // cases end in chat:done and three in chat:error.
  std::size_t done_events = 0, error_events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->run_chat_turn_for_tests = c.turn;
    // The id is built from the case's position in the table, so the first case is req-0 and the
    // one throwing "boom" is req-4. The log check at the end relies on that.
    const std::string id = "req-" + std::to_string(&c - cases);
    auto started = start_chat(manager_, events_.app(), user_says("hi", id, "session-x"));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, id);
    (c.end_event == "chat:done" ? done_events : error_events) += 1;
    ASSERT_TRUE(events_.wait_for(c.end_event, c.end_event == "chat:done" ? done_events : error_events));
    // The completed turn sends chat:done while it is still running, so the registry may not be
    // empty yet when the event arrives; hence the polling.
    ASSERT_TRUE(eventually_true([&] { return chat_manager_is_empty(*manager_); }));
    const auto ends = events_.named(c.end_event);
    const auto& payload = ends.back().payload;
    // Comparing the dumped text checks the complete payload: an additional member would fail as
    // well as a wrong one.
    EXPECT_EQ(payload.dump(), nlohmann::json({{"request_id", id}, {c.end_event == "chat:done" ? "content" : "error", c.end_text}}).dump());
    ASSERT_TRUE(eventually_true([&] {
      for (const auto& e : home_.log_events(c.log_event)) {
        if (e["request_id"] == id) return true;
      }
      return false;
    }));
    // Several cases share a log event, such as chat.done for completed and failed turns, so the
    // lines are filtered by request id.
    for (const auto& e : home_.log_events(c.log_event)) {
      if (e["request_id"] != id) continue;
      EXPECT_EQ(e["status"], c.log_status);
      // A panic line has no step, and an error code is missing from the completed line alone.
      EXPECT_EQ(e.contains("step"), c.log_status != "panic");
      EXPECT_EQ(e.contains("error_code"), c.log_status != "completed");
      EXPECT_EQ(e["session_id_hash"], short_sha256_hex("session-x"));
    }
  }
  // Exactly one end event per request.
  EXPECT_EQ(events_.named("chat:done").size(), done_events);
  EXPECT_EQ(events_.named("chat:error").size(), error_events);
  EXPECT_EQ(testing::lines_with(home_.log_text(), "[chat] panic in worker request=req-4 session=session-x panic=boom").size(),
            1u);
}

TEST_F(ChatRequestStartTest, AnUnsetIdBecomesAFreshUuidThatAlsoNamesTheSession) {
  std::optional<std::string> seen_session;
  manager_->run_chat_turn_for_tests = [&](const ChatRequest&, const shell::App*, ChatManager& m, std::string id,
                                std::stop_token) -> Status {
    // The registry has to be asked from inside the turn, while the request is still listed there.
    seen_session = running_request_session(m, id);
    return fail(std::string("stop here"));
  };
  auto id = start_chat(manager_, events_.app(), user_says("hi"));
  ASSERT_TRUE(id);
  // The pattern is that of a version 4 UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  ASSERT_TRUE(events_.wait_for("chat:error"));
  EXPECT_EQ(seen_session, *id);
  auto logged = home_.log_events("chat.start");
  ASSERT_EQ(logged.size(), 1u);
  // The hash is that of the request id, since an unset session takes the request's id as its own.
  // The whole object is compared, so no further member may appear.
  EXPECT_EQ(logged[0], (nlohmann::json{{"request_id", *id}, {"session_id_hash", short_sha256_hex(*id)}, {"status", "registered"},
                                       {"step", 0}, {"tool_calls", 0}}));
}

TEST_F(ChatRequestStartTest, ARefusedStartLeavesNoTraceAndAStopRightAfterAdmissionStillStops) {
  // This turn stays alive until it is stopped, which keeps "a" and its session occupied for the
  // two refused starts.
  manager_->run_chat_turn_for_tests = wait_for_stop_turn;
  ASSERT_TRUE(start_chat(manager_, events_.app(), user_says("one", "a", "s")));
  // Session and request id are guarded separately: a new id on the busy session gives one code,
  // the used id on another session the other.
  EXPECT_EQ(start_chat(manager_, events_.app(), user_says("two", "b", "s")).error(), "E_SESSION_BUSY");
  EXPECT_EQ(start_chat(manager_, events_.app(), user_says("two", "a", "other")).error(), "E_REQUEST_ID_IN_USE");
  EXPECT_EQ(home_.log_events("chat.start").size(), 1u);
  EXPECT_EQ(list_running_requests(*manager_).size(), 1u);
  cancel_request(*manager_, "a");
  ASSERT_TRUE(events_.wait_for("chat:done"));
  EXPECT_EQ(events_.named("chat:done")[0].payload["content"], "[Stopped by user]");
  EXPECT_TRUE(chat_manager_is_empty(*manager_));
  EXPECT_TRUE(events_.named("chat:error").empty());

  // A stop right after admission, whether or not the task has started yet, ends the turn
  // as stopped: the token was filed before start_chat returned.
  ASSERT_TRUE(start_chat(manager_, events_.app(), user_says("three", "c", "s")));
  cancel_request(*manager_, "c");
  // The event of request "a" is still recorded, so the wait is for the second chat:done, found at
  // index 1.
  ASSERT_TRUE(events_.wait_for("chat:done", 2));
  EXPECT_EQ(events_.named("chat:done")[1].payload["request_id"], "c");
  EXPECT_EQ(events_.named("chat:done")[1].payload["content"], "[Stopped by user]");
  EXPECT_TRUE(chat_manager_is_empty(*manager_));
}

TEST_F(ChatRequestStartTest, TheRequestEndDropsTheSessionsOpenWritesAndLeftoverTempFiles) {
  namespace fs = std::filesystem;
  // Two places matter: the session folder, which the clean-up sweeps for temp files, and a folder
  // outside it, where a temp file is found only through the pending write that names it.
  const fs::path folder = home_.path() / "session-tx";
  const fs::path mount = home_.path() / "mounted";
  fs::create_directories(folder / "drafts");
  fs::create_directories(mount);
  const fs::path open_temp = mount / ".report.md.fw_1_0123456789abcdef.tmp";    // beside its target
  const fs::path leftover = folder / "drafts" / ".old.md.fw_7_fedcba9876543210.tmp";  // its write is gone
  const fs::path kept = folder / "drafts" / "old.md";
  for (const fs::path& file : {open_temp, leftover, kept}) std::ofstream(file) << "x";
  {
    // The session is put into the table by hand so that the clean-up has a folder to sweep and the
    // turn an entry to add its open write to.
    LiveSessionRuntime runtime;
    runtime.session_id = "session-tx";
    runtime.folder = folder;
    std::lock_guard lock(manager_->sessions.mutex);
    manager_->sessions.sessions.emplace("session-tx", std::move(runtime));
  }
  // The turn leaves one write open, as a turn stopped between two appends does.
  manager_->run_chat_turn_for_tests = [&](const ChatRequest&, const shell::App*, ChatManager& m, std::string,
                                std::stop_token) -> Status {
    // The turn runs on another thread than the test, so the table is touched under its own lock.
    std::lock_guard lock(m.sessions.mutex);
    TransactionalWrite write;
    write.write_id = "w1";
    write.target_path = mount / "report.md";
    write.temp_path = open_temp;
    m.sessions.sessions.at("session-tx").pending_writes.emplace("w1", std::move(write));
    return fail(std::string("E_REQUEST_CANCELLED"));
  };
  ASSERT_TRUE(start_chat(manager_, events_.app(), user_says("one", "tx-1", "session-tx")));
  ASSERT_TRUE(events_.wait_for("chat:done"));
  ASSERT_TRUE(eventually_true([&] { return chat_manager_is_empty(*manager_); }));
  // The clean-up line may be written after chat:done has been sent, so it is waited for.
  ASSERT_TRUE(eventually_true([&] { return !home_.log_events("files.transactional.cleanup").empty(); }));
  const auto cleanups = home_.log_events("files.transactional.cleanup");
  ASSERT_EQ(cleanups.size(), 1u);
  // The counters are kept apart: the open write gives 1 cleared write, and the leftover file in
  // the drafts folder 1 removed temp file. The open write's own temp file is not counted in the
  // second figure.
  EXPECT_EQ(cleanups[0], (nlohmann::json{{"request_id", "tx-1"},
                                         {"session_id_hash", short_sha256_hex("session-tx")},
                                         {"cleared_pending_writes", 1},
                                         {"removed_tmp_files", 1}}));
  EXPECT_FALSE(fs::exists(open_temp));
  EXPECT_FALSE(fs::exists(leftover));
  // This file lies beside the leftover and is the target its name refers to; the sweep takes the
  // temp name and leaves the target.
  EXPECT_TRUE(fs::exists(kept));
  {
    std::lock_guard lock(manager_->sessions.mutex);
    EXPECT_TRUE(manager_->sessions.sessions.at("session-tx").pending_writes.empty());
  }

  // A turn that leaves nothing behind logs no clean-up.
  manager_->run_chat_turn_for_tests = [](const ChatRequest&, const shell::App*, ChatManager&, std::string,
                               std::stop_token) -> Status { return fail(std::string("E_REQUEST_CANCELLED")); };
  ASSERT_TRUE(start_chat(manager_, events_.app(), user_says("two", "tx-2", "session-tx")));
  ASSERT_TRUE(events_.wait_for("chat:done", 2));
  // The end line of the second request follows its clean-up.
  ASSERT_TRUE(eventually_true([&] { return home_.log_events("chat.cancelled").size() == 2; }));
  EXPECT_EQ(home_.log_events("files.transactional.cleanup").size(), 1u);
}

}  // namespace
}  // namespace halvet
