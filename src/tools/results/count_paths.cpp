/*
 * Walks the paths in order and passes over missing and unreadable values alike, so an unusable
 * early count does not hide a later one.
 */
#include "tools/results/count_paths.h"

#include "tools/results/summary_values.h"

namespace halvet {

std::optional<std::uint64_t> first_count_at_paths(const Json& value, std::span<const KeyPath> paths) {
  for (const KeyPath& path : paths) {
    const Json* found = summary::value_at_path(value, path);
    if (found == nullptr) continue;
    if (auto n = summary::is_unsigned_integer_value(*found)) return n;
  }
  return std::nullopt;
}

}  // namespace halvet
