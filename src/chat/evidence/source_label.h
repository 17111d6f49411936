#pragma once
// Canonical source labels ("S" and a number) as models write them and cards store them.
#include <optional>
#include <string>
#include <string_view>

namespace halvet {

// Trimmed, every "[" and "]" stripped from both ends, ASCII upper-cased; then "S", an
// optional "+" and decimal digits of a value from 1 to 4294967295 give "S" and the value
// without leading zeros. Anything else gives nothing.
std::optional<std::string> normalize_source_label(std::string_view text);

// The text trimmed and ASCII lower-cased as a selection key; none when blank.
std::optional<std::string> lowercase_key(std::string_view text);

}  // namespace halvet
