// Chat requests without a model: start_chat's admission and the spawn of its turn task, a
// stop reaching the end event of a turn that waits on an ask, an ask answered in process,
// and the running-request listing with three running requests and three pending waits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_shell_app.h"
#include "chat/turn/chat_request_start.h"
#include "chat/requests/interaction_waits.h"
#include "chat/requests/running_registry.h"
#include "chat/requests/chat_manager.h"

namespace {

using namespace halvet;
using Clock = std::chrono::steady_clock;

double requests_bench_us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts the samples and prints their median and largest as counters (in the samples' unit).
void report_request_samples(benchmark::State& state, std::vector<double> samples, const std::string& unit) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_" + unit] = samples[samples.size() / 2];
  state.counters["max_" + unit] = samples.back();
}

ChatRequest requests_bench_request(const std::string& id) {
  ChatRequest request;
  request.request_id = id;
  request.session_id = "session-" + id;
  request.messages = {{"user", "hello", {}}};
  return request;
}

// Waits until the manager holds no request (the previous turn task released it).
void wait_until_released(ChatManager& manager) {
  for (;;) {
    {
      std::lock_guard lock(manager.registry_mutex);
      if (manager.registry.requests.empty()) return;
    }
    std::this_thread::yield();
  }
}

bool ask_is_pending(ChatManager& manager) {
  std::lock_guard lock(manager.ask_mutex);
  return !manager.pending_asks.empty();
}

void BM_StartChatAdmissionAndSpawn(benchmark::State& state) {
  auto manager = std::make_shared<ChatManager>();
  manager->run_chat_turn_for_tests = [](const ChatRequest&, const shell::App*, ChatManager&, std::string,
                              std::stop_token) -> Status { return ok(); };
  std::vector<double> samples;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string id = "start-" + std::to_string(n++);
    const auto start = Clock::now();
    auto started = start_chat(manager, nullptr, requests_bench_request(id));
    samples.push_back(requests_bench_us(Clock::now() - start));
    if (!started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    wait_until_released(*manager);
  }
  report_request_samples(state, std::move(samples), "us");
}
BENCHMARK(BM_StartChatAdmissionAndSpawn)->Iterations(2000)->UseRealTime();

// The turn's ask waits; the stop is sent once it is pending, and the clock runs until the
// turn task's `chat:done` ("[Stopped by user]") reaches an in-process listener.
void BM_StopToEndEventOfAskingTurn(benchmark::State& state) {
  halvet_bench::BenchShellApp shell;
  auto manager = std::make_shared<ChatManager>();
  manager->run_chat_turn_for_tests = [](const ChatRequest&, const shell::App* app, ChatManager& m, std::string id,
                              std::stop_token stop) -> Status {
    auto answer = await_user_answer(app, m, AskWaitRequest{id, "ask-1", "Which?", std::nullopt, "general"}, stop);
    if (!answer) return fail(std::move(answer.error()));
    return ok();
  };
  std::mutex mutex;
  std::condition_variable ended;
  std::string last_done;
  Clock::time_point done_at;
  const auto listener = shell.app->listen("chat:done", [&](const std::string& payload) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    last_done = nlohmann::json::parse(payload).at("request_id").get<std::string>();
    done_at = now;
    ended.notify_all();
  });
  std::vector<double> samples;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string id = "stop-" + std::to_string(n++);
    if (auto started = start_chat(manager, shell.app.get(), requests_bench_request(id)); !started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    while (!ask_is_pending(*manager)) std::this_thread::yield();
    const auto stop_at = Clock::now();
    cancel_request(*manager, id);
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return last_done == id; });
    samples.push_back(std::chrono::duration<double, std::milli>(done_at - stop_at).count());
    lock.unlock();
    wait_until_released(*manager);
  }
  shell.app->unlisten(listener);
  report_request_samples(state, std::move(samples), "ms");
}
BENCHMARK(BM_StopToEndEventOfAskingTurn)->Iterations(100)->UseRealTime();

// From submit_ask_response to the waiting side holding the answer.
void BM_AskAnsweredInProcess(benchmark::State& state) {
  ChatManager manager;
  std::vector<double> samples;
  for (auto _ : state) {
    Clock::time_point answered_at;
    std::jthread waiter([&] {
      auto answer = await_user_answer(nullptr, manager, AskWaitRequest{"req", "ask-1", "Which?", std::nullopt, "general"});
      answered_at = Clock::now();
      benchmark::DoNotOptimize(answer);
    });
    while (!ask_is_pending(manager)) std::this_thread::yield();
    const auto submit_at = Clock::now();
    if (auto sent = submit_ask_response(manager, std::string("req"), "ask-1", AskResult{AskSelected{"a"}}); !sent) {
      state.SkipWithError(sent.error().c_str());
      break;
    }
    waiter.join();
    samples.push_back(requests_bench_us(answered_at - submit_at));
  }
  report_request_samples(state, std::move(samples), "us");
}
BENCHMARK(BM_AskAnsweredInProcess)->Iterations(500)->UseRealTime();

// Three running requests; one waits on an ask, two on approvals.
void BM_RunningListingThreeRunningThreePending(benchmark::State& state) {
  ChatManager manager;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "req-" + std::to_string(i);
    if (!register_running_request(manager, id, "session-" + std::to_string(i), {})) {
      state.SkipWithError("admission failed");
      return;
    }
  }
  manager.ask_payloads[{"req-0", "call-a"}] =
      PendingAsk{"req-0", "call-a", "Which file?", std::vector<AskOption>{{"a", "A"}, {"b", "B"}}, "general"};
  for (int i = 1; i < 3; ++i) {
    const std::string id = "req-" + std::to_string(i);
    PendingApproval approval;
    approval.request_id = id;
    approval.tool_call_id = "call-b";
    approval.approval_id = "approval-" + id;
    approval.tool_name = "exec";
    approval.question = "Run the command?";
    approval.proposal = nlohmann::json{{"action", "run"}, {"command", "ls -la"}};
    manager.approval_payloads[{id, "call-b"}] = std::move(approval);
  }
  for (auto _ : state) benchmark::DoNotOptimize(list_running_requests(manager));
}
BENCHMARK(BM_RunningListingThreeRunningThreePending)->Unit(benchmark::kMicrosecond);

}  // namespace
