#pragma once
// Count lookups in JSON results that keep a count under one of several key paths.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet {

// A list of object keys walked from a root value; empty stands for the value itself.
using KeyPath = std::vector<std::string_view>;

// The count at the first path, in order, that reaches a non-negative JSON integer or a
// text that, trimmed, is decimal digits with an optional leading "+" fitting in 64 bits;
// paths that end early or reach anything else are passed over.
std::optional<std::uint64_t> first_count_at_paths(const Json& value, std::span<const KeyPath> paths);

}  // namespace halvet
