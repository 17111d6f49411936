/*
 * Bounds a blocking model call by a caller's stop token and an optional deadline, and holds the
 * wait and the request helpers that such calls share. run_side_call gives the call a token of its
 * own; a callback on the caller's token and a watcher thread both stop that token, and the reason
 * is worked out after the call returns. The helpers pick the Anthropic or the OpenAI form by
 * provider, with any other provider value taking the OpenAI one.
 */
#include "infra/llm/side_calls/side_call.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "infra/hook_slot.h"
#include "infra/llm/anthropic_adapter/oneshot.h"
#include "infra/llm/anthropic_adapter/route.h"
#include "infra/llm/openai_adapter/oneshot.h"
#include "infra/llm/openai_adapter/route.h"
#include "infra/tasks.h"

namespace halvet {
namespace {

HookSlot<SideCallWait>& wait_slot() {
  static HookSlot<SideCallWait> slot;
  return slot;
}

// Stops `inner` when the deadline passes before finish() is called.
class DeadlineWatch {
 public:
  DeadlineWatch(std::stop_source inner, std::chrono::milliseconds deadline) : inner_(std::move(inner)) {
    // Fixed before the thread starts, so a slow thread start does not lengthen the deadline.
    const auto until = std::chrono::steady_clock::now() + deadline;
    watcher_ = std::thread([this, until] {
      std::unique_lock lock(mutex_);
      // The predicate guards against spurious wakes and is read once more at the deadline, so a
      // finish() that got in first is not counted as a timeout.
      if (!wake_.wait_until(lock, until, [this] { return finished_; })) {
        timed_out_ = true;
        // request_stop() runs the registered stop callbacks on this thread; holding the mutex
        // meanwhile would block finish().
        lock.unlock();
        inner_.request_stop();
      }
    });
  }
  ~DeadlineWatch() { finish(); }
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // Ends the watch; true when the deadline had already passed.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    wake_.notify_all();
    // After the join timed_out_ can no longer change. The joinable test lets the destructor call
    // finish() a second time.
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard lock(mutex_);
    return timed_out_;
  }

 private:
  std::stop_source inner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  bool timed_out_ = false;
  std::thread watcher_;
};

}  // namespace

SideCallEnd run_side_call(std::stop_token caller, std::optional<std::chrono::milliseconds> deadline,
                          const std::function<void(std::stop_token)>& call,
                          const std::function<bool()>& reported_cancelled) {
  std::stop_source inner;
  if (caller.stop_requested()) return SideCallEnd::cancelled;
  // If the caller stops between the check above and this registration, the callback runs at once,
  // so no stop is lost.
  std::stop_callback forward(caller, [&inner] { inner.request_stop(); });
  std::optional<DeadlineWatch> watch;
  if (deadline) watch.emplace(inner, *deadline);
  call(inner.get_token());
  const bool timed_out = watch && watch->finish();
  // Tested before the caller's token, so a call that hit its deadline reports timed_out even if
  // the caller stopped as well.
  if (timed_out) return SideCallEnd::timed_out;
  if (caller.stop_requested() || reported_cancelled()) return SideCallEnd::cancelled;
  return SideCallEnd::value;  // the typed wrapper tells a value from an error text
}

bool side_call_wait(std::chrono::milliseconds delay, std::stop_token stop) {
  const SideCallWait wait = wait_slot().get();
  if (wait) return wait(delay, std::move(stop));
  return sleep_for(delay, std::move(stop));
}

std::string oneshot_endpoint(LlmProvider provider, std::string_view base_url) {
  return provider == LlmProvider::anthropic ? anthropic_messages_endpoint(base_url) : openai_chat_endpoint(base_url);
}

Json oneshot_body(LlmProvider provider, std::string_view model, std::string_view system_text,
                  std::string_view user_text, std::uint32_t max_tokens) {
  if (provider == LlmProvider::anthropic) return build_anthropic_request(model, system_text, user_text, max_tokens);
  return build_openai_request(model, system_text, user_text, max_tokens);
}

std::optional<std::string> oneshot_reply_text(LlmProvider provider, const Json& reply) {
  if (provider == LlmProvider::anthropic) return anthropic_response_text(reply);
  return openai_response_text(reply);
}

SideCallWait set_side_call_wait(SideCallWait wait) { return wait_slot().exchange(std::move(wait)); }

}  // namespace halvet
