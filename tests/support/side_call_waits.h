#pragma once
// Replaces the wait between side-call retries for one test: each delay asked for is
// recorded and nothing is waited. The previous wait comes back when this goes away.
#include <chrono>
#include <mutex>
#include <stop_token>
#include <vector>

#include "infra/llm/side_calls/side_call.h"

namespace halvet::testing {

class RecordedSideCallWaits {
 public:
  RecordedSideCallWaits() {
    previous_ = set_side_call_wait([this](std::chrono::milliseconds delay, std::stop_token stop) {
      std::lock_guard lock(mutex_);
      delays_.push_back(delay);
      return !stop.stop_requested();
    });
  }
  ~RecordedSideCallWaits() { set_side_call_wait(std::move(previous_)); }
  RecordedSideCallWaits(const RecordedSideCallWaits&) = delete;
  RecordedSideCallWaits& operator=(const RecordedSideCallWaits&) = delete;

  std::vector<std::chrono::milliseconds> delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> delays_;
  SideCallWait previous_;
};

}  // namespace halvet::testing
