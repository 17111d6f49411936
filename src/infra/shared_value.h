#pragma once
// A value many records hold alike (the same grouping in every tool of a server): copies
// share one instance instead of copying it, and compare by value. Changing it through
// edit() first gives this holder its own instance, so no other holder sees the change.
//
// A value converts implicitly, but a braced list does not: `SharedValue<Json> s =
// {{"type", "object"}}` would otherwise build the array ["type", "object"] and not the
// object the same braces make of a Json. Write the value's type out instead.
#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace halvet {

template <class T>
class SharedValue {
 public:
  SharedValue() : value_(std::make_shared<T>()) {}
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, SharedValue> && std::convertible_to<U, T>)
  SharedValue(U&& value) : value_(std::make_shared<T>(std::forward<U>(value))) {}  // NOLINT: implicit by design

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
