#pragma once
// What a started program writes to one of its streams, collected as it arrives, so a test
// can wait for a line (the address line, a log text) instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace halvet::testing {

struct ProgramOutput {
  std::mutex mutex;
  std::condition_variable cv;
  std::string text;
  void add(std::string_view chunk) {
    std::lock_guard lock(mutex);
    text.append(chunk);
    cv.notify_all();
  }
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return text.find(needle) != std::string::npos; });
  }
  // Forgets what arrived (a test that starts the program again).
  void clear() {
    std::lock_guard lock(mutex);
    text.clear();
  }
  std::string get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

}  // namespace halvet::testing
