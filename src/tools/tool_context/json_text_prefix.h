#pragma once
// Measuring the compact JSON text of a value while it is written, without holding it.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet {

struct JsonTextPrefix {
  std::uint64_t total_chars = 0;  // Unicode scalar values of the whole text
  std::string prefix;             // its first `keep` characters
};

// The compact text as to_json_text writes it (invalid UTF-8 replaced), counted character
// by character; only the first `keep` characters are kept. Never fails.
JsonTextPrefix compact_json_prefix(const Json& value, std::size_t keep);

}  // namespace halvet
