#pragma once
// A replaceable process-wide callable: a neighbour installs its implementation at start-up
// (or a test installs a fake) while other threads read it. Readers take a copy under the
// lock and call it outside, so a hook may itself replace hooks.
#include <mutex>
#include <utility>

namespace halvet {

template <class F>
class HookSlot {
 public:
  F get() const {
    std::lock_guard lock(mutex_);
    return fn_;
  }
  void set(F fn) {
    std::lock_guard lock(mutex_);
    fn_ = std::move(fn);
  }
  // Installs `fn` and returns the callable it replaces.
  F exchange(F fn) {
    std::lock_guard lock(mutex_);
    return std::exchange(fn_, std::move(fn));
  }

 private:
  mutable std::mutex mutex_;
  F fn_;
};

}  // namespace halvet
