#pragma once
// Python distribution names as the runtime compares them.
#include <optional>
#include <string>
#include <string_view>

namespace halvet {

// Trimmed; ASCII letters lowered, digits kept, each run of "-", "_" and "." one "-", every
// other character dropped without ending a run ("a-!-b" gives "a-b"); no leading or trailing
// "-". May be empty.
std::string canonicalize_package_name(std::string_view text);

// The canonical name of a simple requirement: a name of ASCII letters, digits, "-", "." and
// "_", optional extras in balanced brackets, then nothing or a version specifier beginning
// with one of "!<=>~" that holds no ";" and none of "/:@[\". Anything else (comments,
// options, markers, direct references) gives none.
std::optional<std::string> normalize_requirement_name(std::string_view requirement);

}  // namespace halvet
