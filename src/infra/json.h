#pragma once
// Strict JSON reading and safe writing.
//
// parse_json_strict checks UTF-8, refuses a key repeated inside one object at any depth
// ("duplicate field `k`") and nesting deeper than 256. The record readers below apply the
// rules every stored record follows: keys matched exactly, unknown keys skipped, null is
// absent for optional fields, the first error ends the read and no half-read record is
// returned. Error texts use the fixed templates:
//   "missing field `k`", "duplicate field `k`", "invalid type: <found>, expected <what>",
//   "invalid value: <what>", "invalid length N, expected <what>",
//   "unknown variant `v`, expected <list>".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/result.h"

namespace halvet {

using Json = nlohmann::json;

inline constexpr int kJsonMaxDepth = 256;

// Strict parse of a whole document (white space allowed around the value only).
Result<Json> parse_json_strict(std::string_view text);

// Compact text; never throws: invalid UTF-8 in strings is replaced with U+FFFD.
std::string to_json_text(const Json& value);
// Indented with two spaces, same guarantees.
std::string to_json_pretty(const Json& value, int indent = 2);

// Describes a value's kind as reader errors name it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string json_found(const Json& value);

// Record readers (JsonObjectReader and friends) follow here.

}  // namespace halvet

