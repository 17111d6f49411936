#pragma once
// Stops a call from another thread at a chosen point instead of after a fixed sleep: the
// thread runs the wait the test gives it (a latch such as "the peer received request 1"),
// then requests the stop and notes the moment, so a test measures how long the call took
// to end after the stop, however late a loaded machine let the stop come.
#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

namespace halvet::testing {

class StopAfter {
 public:
  using Clock = std::chrono::steady_clock;

  StopAfter(std::stop_source& stop, std::function<void()> wait)
      : thread_([this, &stop, wait = std::move(wait)] {
          wait();
          requested_at_ = Clock::now();
          stop.request_stop();
        }) {}
  ~StopAfter() { join(); }
  StopAfter(const StopAfter&) = delete;
  StopAfter& operator=(const StopAfter&) = delete;

  // Waits for the thread; the moment the stop was requested.
  Clock::time_point requested_at() {
    join();
    return requested_at_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  Clock::time_point requested_at_{};
  std::thread thread_;
};

}  // namespace halvet::testing
