#pragma once
// Unsigned 64-bit arithmetic that holds at the ends of the range instead of wrapping, for
// counters and budgets that add up sizes the program does not control.
#include <cstdint>

namespace halvet {

// a + b, held at the largest value instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
// a - b, held at 0 instead of wrapping.
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// a * b, held at the largest value instead of wrapping.
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

}  // namespace halvet
