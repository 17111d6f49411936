#pragma once
// Result type shared by every operation that can fail: a value or an error text.
#include <expected>
#include <string>
#include <utility>

namespace halvet {

template <class T>
using Result = std::expected<T, std::string>;

// Success or an error text.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

}  // namespace halvet
