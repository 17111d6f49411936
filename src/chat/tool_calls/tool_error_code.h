#pragma once
// Reading an error code and an error text out of a tool result, and a skill name out of a
// free text.
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"

namespace halvet {

// The trimmed `error_code` (or `code` when `error_code` is absent) when it is a non-blank
// text; else the head of the trimmed `error` text before its first ':' or white space when
// it holds only 'A'-'Z', '0'-'9' and '_' and at least one '_'; else "unknown".
std::string tool_error_code(const Json& result);

// The `error` member of an object: a string trimmed, another value as compact JSON text;
// nothing when absent, null or blank.
std::optional<std::string> error_text_of(const Json& value);

// The text trimmed, stripped of everything before its first and after its last ASCII
// letter, digit, '-' or '_', ASCII lower-cased; kept only when it is a valid skill name.
std::optional<std::string> first_identifier_token(std::string_view text);

}  // namespace halvet
