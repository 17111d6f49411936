#pragma once
// Lenient parsing of a model's JSON reply: a Markdown code fence, prose around an object
// and unescaped double quotes inside string values are tolerated.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace halvet {

struct RobustJsonError {
  enum class Kind { empty, invalid };
  Kind kind = Kind::empty;
  // Invalid case: the first 300 characters of the cleaned reply.
  std::string excerpt;

  // "response is empty" or "response is not valid JSON: " + excerpt.
  std::string message() const;
};

// Tries, in order: the whole cleaned reply (trimmed, one enclosing code fence removed),
// the span from its first "{" to its last "}", and that span with the double quotes that
// cannot end a string escaped. Returns a value of any JSON type. Text that is not valid
// UTF-8 is read with U+FFFD in place of each ill-formed sequence.
std::expected<nlohmann::json, RobustJsonError> parse_robust_json(std::string_view reply);

}  // namespace halvet
