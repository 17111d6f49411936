#pragma once
// The upper-case code at the front of an error text ("PATH_HANDLE_NOT_FOUND: ..."), also
// when the text is a JSON object carrying it, so callers can react to one code.
#include <optional>
#include <string>
#include <string_view>

namespace halvet {

// The text trimmed and cut before its first white space or ":", trimmed again: a code when
// it holds an "_" and only A-Z, 0-9 and "_".
std::optional<std::string> error_code_from_text(std::string_view text);

// For a JSON object: its `error_code` string (only when that key is absent, its `code`), else
// its `error` string, each when it holds a code; then the whole trimmed text.
std::optional<std::string> error_code_of(std::string_view text);

}  // namespace halvet
