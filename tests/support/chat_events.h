#pragma once
// A shell app for in-process chat request tests: no commands, and every chat event the app
// emits is recorded so a test can wait for it (with a generous bound, never a race).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/requests/chat_manager.h"
#include "support/command_harness.h"

namespace halvet::testing {

struct ChatEvent {
  std::string name;
  nlohmann::json payload;
  std::string text;  // the payload as sent
};

// Waits for a condition for up to ten seconds (a bound, not a race).
template <class F>
bool eventually_true(F condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Nothing of any request is left: registry, tokens, stops and the four interaction tables.
inline bool chat_manager_is_empty(ChatManager& m) {
  std::scoped_lock lock(m.registry_mutex, m.cancelled_mutex, m.cancel_tokens_mutex, m.ask_mutex, m.ask_payload_mutex,
                        m.approval_mutex, m.approval_payload_mutex);
  return m.registry.requests.empty() && m.registry.sessions.empty() && m.cancelled_requests.empty() &&
         m.cancel_tokens.empty() && m.pending_asks.empty() && m.ask_payloads.empty() && m.pending_approvals.empty() &&
         m.approval_payloads.empty();
}

class ChatEventApp {
 public:
  ChatEventApp() {
    for (const char* name : {"chat:done", "chat:error", "chat:ask", "chat:approval_required", "chat:progress"}) {
      shell_.app().listen(name, [this, event = std::string(name)](const std::string& payload) {
        {
          std::lock_guard lock(mutex_);
          events_.push_back({event, nlohmann::json::parse(payload), payload});
        }
        changed_.notify_all();
      });
    }
  }

  const shell::App* app() { return &shell_.app(); }

  std::vector<ChatEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<ChatEvent> named(const std::string& name) const {
    std::vector<ChatEvent> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // The `result` of every `approval_resolved` progress item so far, in order.
  std::vector<nlohmann::json> approval_results() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : named("chat:progress")) {
      const auto& item = e.payload["progress"];
      if (item["type"] == "approval_resolved") out.push_back(item["result"]);
    }
    return out;
  }
  // Waits until `count` events of that name have arrived; false after `bound`.
  bool wait_for(const std::string& name, std::size_t count = 1,
                std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
      std::size_t n = 0;
      for (auto& e : events_) n += e.name == name ? 1 : 0;
      return n >= count;
    });
  }

 private:
  CommandHarness shell_{[](shell::CommandInvocation) { return false; }};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ChatEvent> events_;
};

}  // namespace halvet::testing
