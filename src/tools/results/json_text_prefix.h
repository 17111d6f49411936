#pragma once
// A bounded preview of a value for the page (compact_json_prefix, in infra/json.h, measures
// a value's text without holding it).
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet {

// The compact text of `value` when it has at most `max_bytes` bytes; otherwise the compact
// text of a preview of the same shape, at most `max_bytes` bytes: texts cut with
// "...[truncated]", and once the allowance is spent, an array ends with the element
// "...[truncated]" and an object with the member "...": "[truncated]". Never holds a whole
// copy of a large value. Never fails.
std::string bounded_json_text(const Json& value, std::size_t max_bytes);

}  // namespace halvet
