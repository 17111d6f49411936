#pragma once
// A one-shot channel: one sender hands at most one value to one receiver. Dropping the
// sender without sending closes the channel; the receiver waits for the value, the close,
// a stop request or a deadline, whichever comes first. A value that has arrived is taken
// even when the deadline has passed or a stop was asked at the same moment.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace halvet {

namespace one_shot_detail {

template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace one_shot_detail

enum class OneShotEnd { value, closed, stopped, timed_out };

template <class T>
struct OneShotOutcome {
  OneShotEnd end = OneShotEnd::closed;
  std::optional<T> value;  // set for OneShotEnd::value
};

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<one_shot_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  OneShotSender(OneShotSender&& other) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Delivers the value and gives up the sender; false when the receiver has gone (the
  // value is dropped) or this sender was already used.
  bool send(T value) {
    if (!shared_) return false;
    bool delivered = false;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_gone) {
        shared_->value.emplace(std::move(value));
        delivered = true;
      }
      shared_->sender_gone = true;
    }
    shared_->wake.notify_all();
    shared_.reset();
    return delivered;
  }

  bool valid() const { return shared_ != nullptr; }

 private:
  void close() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->sender_gone = true;
    }
    shared_->wake.notify_all();
    shared_.reset();
  }

  std::shared_ptr<one_shot_detail::Shared<T>> shared_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<one_shot_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_gone = true;
  }

  // Waits until the value arrives, the sender is dropped, `stop` is requested or the
  // deadline passes.
  OneShotOutcome<T> wait(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(shared_->mutex);
    shared_->wake.wait_until(lock, stop, deadline, [this] { return shared_->value || shared_->sender_gone; });
    if (shared_->value) return {OneShotEnd::value, std::exchange(shared_->value, std::nullopt)};
    if (shared_->sender_gone) return {OneShotEnd::closed, std::nullopt};
    if (stop.stop_requested()) return {OneShotEnd::stopped, std::nullopt};
    return {OneShotEnd::timed_out, std::nullopt};
  }

 private:
  std::shared_ptr<one_shot_detail::Shared<T>> shared_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto shared = std::make_shared<one_shot_detail::Shared<T>>();
  return {OneShotSender<T>(shared), OneShotReceiver<T>(shared)};
}

// A stop source that is stopped when either of two tokens is: for a wait that watches the
// request's own token and its caller's.
class LinkedStop {
 public:
  LinkedStop(const std::stop_token& a, const std::stop_token& b)
      : on_a_(a, Request{&source_}), on_b_(b, Request{&source_}) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Request {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Request> on_a_;
  std::stop_callback<Request> on_b_;
};

}  // namespace halvet
