#pragma once
// Measuring the compact JSON text of a value while it is written, without holding it, and a
// bounded preview of a value for the page.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet {

struct JsonTextPrefix {
  std::uint64_t total_chars = 0;  // Unicode scalar values of the whole text
  std::uint64_t total_bytes = 0;  // its UTF-8 bytes
  std::string prefix;             // its first `keep` characters
};

// The compact text as to_json_text writes it (invalid UTF-8 replaced), counted character
// by character; only the first `keep` characters are kept. Never fails.
JsonTextPrefix compact_json_prefix(const Json& value, std::size_t keep);

// The compact text of `value` when it has at most `max_bytes` bytes; otherwise the compact
// text of a preview of the same shape, at most `max_bytes` bytes: texts cut with
// "...[truncated]", and once the allowance is spent, an array ends with the element
// "...[truncated]" and an object with the member "...": "[truncated]". Never holds a whole
// copy of a large value. Never fails.
std::string bounded_json_text(const Json& value, std::size_t max_bytes);

}  // namespace halvet
