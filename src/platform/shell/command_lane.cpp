#include "platform/shell/command_lane.h"

#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "infra/diagnostics.h"
#include "infra/tasks.h"

namespace halvet::shell {
namespace {

// Workers of the command lane at most: synchronous commands that block (a large file read)
// each hold one.
constexpr std::size_t kCommandWorkers = 16;
// How long an idle command worker waits for a call before it leaves.
constexpr auto kCommandWorkerLinger = std::chrono::seconds(10);

}  // namespace

void CommandLane::post(std::function<void()> call) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(call));
    if (state_->queue.size() > state_->idle && state_->workers < kCommandWorkers) {
      ++state_->workers;
      start = true;
    }
  }
  state_->wake.notify_one();
  if (start) start_worker();
}

void CommandLane::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
}

void CommandLane::start_worker() {
  try {
    spawn_thread("halvet-command", [state = state_](std::stop_token stop) { work(*state, stop); });
  } catch (const std::system_error& e) {
    diag(DiagLevel::warn, std::string("cannot start a command worker: ") + e.what());
    std::lock_guard lock(state_->mutex);
    --state_->workers;
    // With no worker at all the queued calls would never run: the shared pool takes them.
    if (state_->workers == 0) {
      for (auto& call : state_->queue) spawn([call = std::move(call)](std::stop_token) { call(); });
      state_->queue.clear();
    }
  }
}

void CommandLane::work(State& s, std::stop_token stop) {
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (!s.queue.empty()) {
      std::function<void()> call = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      try {
        call();
      } catch (const std::exception& e) {
        diag(DiagLevel::error, std::string("command call failed: ") + e.what());
      }
      call = nullptr;  // release the call's captures outside the lock
      lock.lock();
      continue;
    }
    if (s.stopping || stop.stop_requested()) break;
    ++s.idle;
    const bool woke =
        s.wake.wait_for(lock, stop, kCommandWorkerLinger, [&s] { return !s.queue.empty() || s.stopping; });
    --s.idle;
    if (!woke && s.queue.empty()) break;
  }
  --s.workers;
}

}  // namespace halvet::shell
