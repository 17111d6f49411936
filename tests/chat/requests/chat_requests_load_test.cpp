// Many requests at once against both admission limits: 50 start_chat over 10 sessions with
// AGENT_MAX_CONCURRENT_TASKS 3. Each turn makes one streamed call that the fake server holds
// 200 ms, every second one also asks; a second round stops every running turn. Afterwards
// nothing of any request is left, and the threads and descriptors are back at baseline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/turn/chat_request_start.h"
#include "chat/requests/interaction_waits.h"
#include "chat/requests/running_registry.h"
#include "infra/http_client.h"
#include "support/chat_events.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/scoped_env.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kStarts = 50;
constexpr std::size_t kSessions = 10;
constexpr std::size_t kLimit = 3;

std::size_t load_entries_in(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// What the fake turns saw of each other.
struct LoadLedger {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool gate_open = false;  // the turns wait until every start of the round has returned
  std::size_t running = 0;
  std::size_t peak = 0;
  std::size_t waiting = 0;  // turns inside their streamed call or their ask
  std::map<std::string, std::size_t> by_session;
  bool two_in_one_session = false;
};

struct RoundResult {
  std::vector<std::string> admitted;
  std::size_t refused = 0;
  std::set<std::string> refusal_texts;
};

class ChatRequestsLoad : public testing::IsolatedHomeTest {
 protected:
  ChatRequestsLoad() : IsolatedHomeTest({.log_profile = "debug"}) {
    manager_->interaction_timeout = 60s;
    manager_->run_chat_turn_for_tests = [this](const ChatRequest& request, const shell::App* app, ChatManager& m,
                                     std::string id, std::stop_token stop) { return turn(request, app, m, id, stop); };
  }

  // One streamed call held by the server; every second request then asks.
  Status turn(const ChatRequest& request, const shell::App* app, ChatManager& m, const std::string& id,
              std::stop_token stop) {
    const std::string session = *request.session_id;
    {
      std::unique_lock lock(ledger_.mutex);
      ++ledger_.running;
      ledger_.peak = std::max(ledger_.peak, ledger_.running);
      if (++ledger_.by_session[session] > 1) ledger_.two_in_one_session = true;
    }
    ledger_.changed.notify_all();
    struct Leave {
      LoadLedger& l;
      std::string session;
      bool past_gate = false;
      ~Leave() {
        std::lock_guard lock(l.mutex);
        --l.running;
        if (past_gate) --l.waiting;
        --l.by_session[session];
      }
    } leave{ledger_, session};
    {
      std::unique_lock lock(ledger_.mutex);
      if (!ledger_.changed.wait(lock, stop, [&] { return ledger_.gate_open; }))
        return fail(std::string("E_REQUEST_CANCELLED"));
      ++ledger_.waiting;
      leave.past_gate = true;
    }
    ledger_.changed.notify_all();

    http::Request call;
    call.method = "POST";
    call.url = server_.url("/v1/chat/completions");
    call.body = json{{"stream", true}, {"round", id.substr(0, 2)}}.dump();
    call.options.total_timeout = 30s;
    std::string body;
    http::StreamHandler handler;
    handler.on_chunk = [&](std::string_view chunk) {
      body += chunk;
      return true;
    };
    if (auto streamed = http::fetch_stream(call, handler, stop); !streamed) return fail(std::move(streamed.error()));
    if (stop.stop_requested()) return fail(std::string("E_REQUEST_CANCELLED"));
    if (request.messages.back().content == "ask") {
      auto answer = await_user_answer(app, m, AskWaitRequest{id, "ask-1", "Which?", std::nullopt, "general"}, stop);
      if (!answer) return fail(std::move(answer.error()));
    }
    app->emit("chat:done", json{{"request_id", id}, {"content", "answer"}});
    return ok();
  }

  // 50 starts at once from 50 threads; the turns wait at the gate until all have returned.
  RoundResult start_round(const std::string& round) {
    {
      std::lock_guard lock(ledger_.mutex);
      ledger_.gate_open = false;
      ledger_.peak = 0;
    }
    std::vector<Result<std::string>> results(kStarts, fail(std::string("not started")));
    std::latch go(kStarts);
    {
      std::vector<std::jthread> starters;
      for (std::size_t i = 0; i < kStarts; ++i) {
        starters.emplace_back([&, i] {
          ChatRequest request;
          request.request_id = round + "-" + std::to_string(i);
          request.session_id = "s-" + std::to_string(i % kSessions);
          request.messages = {{"user", i % 2 == 0 ? "ask" : "hello", {}}};
          go.arrive_and_wait();
          results[i] = start_chat(manager_, events_.app(), std::move(request));
        });
      }
    }
    RoundResult out;
    for (auto& result : results) {
      if (result) {
        out.admitted.push_back(*result);
      } else {
        ++out.refused;
        out.refusal_texts.insert(result.error());
      }
    }
    // Every admitted turn has reached the gate before it opens (their tasks start on the
    // pool after start_chat returns).
    std::unique_lock lock(ledger_.mutex);
    EXPECT_TRUE(ledger_.changed.wait_for(lock, 10s, [&] { return ledger_.running == out.admitted.size(); }));
    ledger_.gate_open = true;
    lock.unlock();
    ledger_.changed.notify_all();
    return out;
  }

  void check_admission(const RoundResult& round) {
    EXPECT_EQ(round.admitted.size() + round.refused, kStarts);
    // The turns were held until every start returned, so the limit was reached and kept.
    EXPECT_EQ(round.admitted.size(), kLimit);
    for (const std::string& text : round.refusal_texts)
      EXPECT_TRUE(text == "E_SESSION_BUSY" || text == "E_GLOBAL_LIMIT") << text;
    std::lock_guard lock(ledger_.mutex);
    EXPECT_EQ(ledger_.peak, kLimit);
    EXPECT_FALSE(ledger_.two_in_one_session);
  }

  ScopedEnv limit_{"AGENT_MAX_CONCURRENT_TASKS", std::to_string(kLimit)};
  // Holds each reply 200 ms; in the stopping round far longer than the test's bounds.
  testing::FakeModelServer server_{[](const testing::ModelRequest& request) -> std::optional<testing::StreamScript> {
    testing::ModelReply reply;
    reply.text("held");
    testing::StreamScript script = testing::sse_script(testing::openai_stream_events(reply));
    script.head_delay = request.json().value("round", "") == "r2" ? std::chrono::milliseconds(60s) : 200ms;
    return script;
  }};
  std::shared_ptr<ChatManager> manager_ = std::make_shared<ChatManager>();
  testing::ChatEventApp events_;
  LoadLedger ledger_;
};

TEST_F(ChatRequestsLoad, FiftyStartsOverTenSessionsKeepBothLimitsAndLeaveNothingBehind) {
  // Round 1: the turns run to their end; the asks are answered as they come.
  std::atomic<bool> answering{true};
  std::jthread answerer([&] {
    std::set<std::string> answered;
    while (answering) {
      for (const auto& ask : events_.named("chat:ask")) {
        const std::string id = ask.payload.at("request_id");
        if (answered.insert(id).second) {
          EXPECT_TRUE(submit_ask_response(*manager_, id, "ask-1", AskResult{AskSelected{"a"}}).has_value());
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  const RoundResult first = start_round("r1");
  check_admission(first);
  ASSERT_TRUE(events_.wait_for("chat:done", first.admitted.size()));
  ASSERT_TRUE(testing::eventually_true([&] { return testing::chat_manager_is_empty(*manager_); }));
  answering = false;
  answerer.join();
  EXPECT_EQ(home_.log_events("chat.start").size(), first.admitted.size());  // refusals log nothing
  std::size_t asking = 0;  // the even-numbered starts ask
  for (const std::string& id : first.admitted) asking += std::stoul(id.substr(3)) % 2 == 0 ? 1 : 0;
  EXPECT_EQ(events_.named("chat:ask").size(), asking);

  // The pool is warm now: this is the baseline.
  const std::size_t threads = load_entries_in("/proc/self/task");
  const std::size_t descriptors = load_entries_in("/proc/self/fd");

  // Round 2: every running turn is stopped inside its streamed call.
  const RoundResult second = start_round("r2");
  check_admission(second);
  {
    std::unique_lock lock(ledger_.mutex);
    ASSERT_TRUE(ledger_.changed.wait_for(lock, 10s, [&] { return ledger_.waiting == second.admitted.size(); }));
  }
  for (const std::string& id : second.admitted) cancel_request(*manager_, id);
  const std::size_t ends = first.admitted.size() + second.admitted.size();
  ASSERT_TRUE(events_.wait_for("chat:done", ends));
  ASSERT_TRUE(testing::eventually_true([&] { return testing::chat_manager_is_empty(*manager_); }));

  // One end event per admitted turn, and none for a refusal.
  std::multiset<std::string> ended;
  for (const auto& done : events_.named("chat:done")) {
    const std::string id = done.payload.at("request_id");
    ended.insert(id);
    if (id.starts_with("r2-")) { EXPECT_EQ(done.payload.at("content"), "[Stopped by user]"); }
  }
  std::multiset<std::string> expected(first.admitted.begin(), first.admitted.end());
  expected.insert(second.admitted.begin(), second.admitted.end());
  EXPECT_EQ(ended, expected);
  EXPECT_TRUE(events_.named("chat:error").empty());
  EXPECT_EQ(home_.log_events("chat.cancelled").size(), second.admitted.size());

  EXPECT_TRUE(testing::eventually_true([&] { return load_entries_in("/proc/self/task") <= threads; }))
      << load_entries_in("/proc/self/task") << " threads, baseline " << threads;
  EXPECT_TRUE(testing::eventually_true([&] { return load_entries_in("/proc/self/fd") <= descriptors; }))
      << load_entries_in("/proc/self/fd") << " descriptors, baseline " << descriptors;
}

}  // namespace
}  // namespace halvet
