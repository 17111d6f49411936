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

  KeyringAnswer lookup(std::stop_token) override {
    return run<KeyringAnswer>([](Keyring& k, std::stop_token stop) { return k.lookup(stop); },
                              [](std::string why) { return KeyringAnswer{KeyringState::unreachable, {}, why}; });
  }

  Status create(std::string_view key, std::stop_token) override {
    return run<Status>([key = std::string(key)](Keyring& k, std::stop_token stop) { return k.create(key, stop); },
                       [](std::string why) -> Status { return fail(std::move(why)); });
  }

 private:
  template <class R, class Call, class Late>
  R run(Call call, Late late) {
    auto slot = std::make_shared<KeyringCallSlot<R>>();
    try {
      std::thread([slot, inner = inner_, call = std::move(call)] {
        R result = call(*inner, slot->stop.get_token());
        std::lock_guard lock(slot->mutex);
        slot->result.emplace(std::move(result));
        slot->answered.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return late(std::string("keyring: cannot start its call: ") + e.what());
    }
    std::unique_lock lock(slot->mutex);
    if (!slot->answered.wait_for(lock, timeout_, [&] { return slot->result.has_value(); })) {
      slot->stop.request_stop();
      return late("keyring: no answer within " + std::to_string(timeout_.count()) + " ms");
    }
    return std::move(*slot->result);
  }

  std::shared_ptr<Keyring> inner_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<Keyring> keyring_with_deadline(std::shared_ptr<Keyring> inner, std::chrono::milliseconds timeout) {
  return std::make_shared<DeadlineKeyring>(std::move(inner), timeout);
}

}  // namespace halvet
