#include "infra/keyring.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace halvet {
namespace {

// One call's meeting point: the worker leaves its result here; the caller waits for it
// up to the deadline. Shared, so a worker that outlives the wait writes into live memory.
template <class R>
struct KeyringCallSlot {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<R> result;
  std::stop_source stop;
};

class DeadlineKeyring final : public Keyring {
 public:
  DeadlineKeyring(std::shared_ptr<Keyring> inner, std::chrono::milliseconds timeout)
      : inner_(std::move(inner)), timeout_(timeout) {}

  ~DeadlineKeyring() override {
    std::lock_guard lock(pending_mutex_);
    if (pending_lookup_) pending_lookup_->stop.request_stop();
  }

  KeyringAnswer lookup(std::stop_token) override {
    std::lock_guard pending_lock(pending_mutex_);
    // A late look-up (an unlock prompt, say) is not asked again: its answer, once there, is
    // this call's, and until then the call answers at once.
    if (pending_lookup_) {
      std::lock_guard lock(pending_lookup_->mutex);
      if (!pending_lookup_->result) return {KeyringState::unreachable, {}, no_answer_text(), true};
      KeyringAnswer late = std::move(*pending_lookup_->result);
      pending_lookup_.reset();
      return late;
    }
    auto slot = std::make_shared<KeyringCallSlot<KeyringAnswer>>();
    if (auto refused = start(slot, [](Keyring& k, std::stop_token stop) { return k.lookup(stop); })) {
      return {KeyringState::unreachable, {}, std::move(*refused), false};
    }
    if (!wait(*slot)) {
      pending_lookup_ = std::move(slot);
      return {KeyringState::unreachable, {}, no_answer_text(), true};
    }
    return std::move(*slot->result);
  }

  // A late store is asked to stop; its caller keeps the key file, so a store that still
  // lands leaves the same bytes in both places.
  Status create(std::string_view key, std::stop_token) override {
    auto slot = std::make_shared<KeyringCallSlot<Status>>();
    if (auto refused = start(slot, [key = std::string(key)](Keyring& k, std::stop_token stop) {
          return k.create(key, stop);
        })) {
      return fail(std::move(*refused));
    }
    if (!wait(*slot)) {
      slot->stop.request_stop();
      return fail(no_answer_text());
    }
    return std::move(*slot->result);
  }

 private:
  std::string no_answer_text() const { return "keyring: no answer within " + std::to_string(timeout_.count()) + " ms"; }

  // Runs `call` on a thread of its own, which leaves the result in `slot`; answers why it
  // could not start.
  template <class R, class Call>
  std::optional<std::string> start(const std::shared_ptr<KeyringCallSlot<R>>& slot, Call call) {
    try {
      std::thread([slot, inner = inner_, call = std::move(call)] {
        R result = call(*inner, slot->stop.get_token());
        std::lock_guard lock(slot->mutex);
        slot->result.emplace(std::move(result));
        slot->answered.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return std::string("keyring: cannot start its call: ") + e.what();
    }
    return std::nullopt;
  }

  // Whether the call answered within the deadline.
  template <class R>
  bool wait(KeyringCallSlot<R>& slot) {
    std::unique_lock lock(slot.mutex);
    return slot.answered.wait_for(lock, timeout_, [&] { return slot.result.has_value(); });
  }

  std::shared_ptr<Keyring> inner_;
  std::chrono::milliseconds timeout_;
  std::mutex pending_mutex_;
  std::shared_ptr<KeyringCallSlot<KeyringAnswer>> pending_lookup_;
};

}  // namespace

std::shared_ptr<Keyring> keyring_with_deadline(std::shared_ptr<Keyring> inner, std::chrono::milliseconds timeout) {
  return std::make_shared<DeadlineKeyring>(std::move(inner), timeout);
}

}  // namespace halvet
