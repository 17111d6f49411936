#pragma once
// The server's own workers for command calls: a call's body is read as JSON and its command
// chosen there, and a synchronous command runs there to its end. They are apart from the
// shared task pool, so a cheap command never waits behind the tasks that fill the pool
// (chat turns, tool calls, asynchronous commands waiting on their work). A worker is added
// whenever a call arrives while every worker is busy, up to a fixed number; calls are taken
// first come, first served. Workers are threads of the task registry (joined at exit), so a
// server that stops never waits on a command under way.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace halvet::shell {

class CommandLane {
 public:
  void post(std::function<void()> call);

  // Idle workers leave; calls already queued still run.
  void stop();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::deque<std::function<void()>> queue;
    std::size_t workers = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };

  void start_worker();
  static void work(State& s, std::stop_token stop);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace halvet::shell
