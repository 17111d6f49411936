#pragma once
// Payloads that another thread hands over (events to the pages), kept in order, with a wait
// for one that matches. Header-only.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvet::testing {

class EventInbox {
 public:
  void add(std::string payload) {
    std::lock_guard lock(mutex_);
    payloads_.push_back(std::move(payload));
    changed_.notify_all();
  }
  // The first payload that `match` accepts, waiting up to `timeout` for it.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& p : payloads_) {
        if (match(p)) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return payloads_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> payloads_;
};

}  // namespace halvet::testing
