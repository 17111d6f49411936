#pragma once
// A value many records hold alike (the same grouping in every tool of a server): copies
// share one instance instead of copying it, and compare by value. Changing it through
// edit() first gives this holder its own instance, so no other holder sees the change.
#include <memory>
#include <utility>

namespace halvet {

template <class T>
class SharedValue {
 public:
  SharedValue() : value_(std::make_shared<T>()) {}
  SharedValue(T value) : value_(std::make_shared<T>(std::move(value))) {}  // NOLINT: implicit by design

  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_.get(); }

  // The value for changing, no longer shared with any other holder.
  T& edit() {
    if (value_.use_count() != 1) value_ = std::make_shared<T>(*value_);
    return *value_;
  }

  friend bool operator==(const SharedValue& a, const SharedValue& b) {
    return a.value_ == b.value_ || *a.value_ == *b.value_;
  }
  friend bool operator==(const SharedValue& a, const T& b) { return *a.value_ == b; }

 private:
  std::shared_ptr<T> value_;
};

}  // namespace halvet
