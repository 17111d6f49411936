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

// One requirement line in the form its comparisons use. Trimmed; empty, "#..." and "-..."
// give none. A line that starts with a package name gives the canonical name followed by
// the rest with its ASCII white space removed ("NumPy >= 1.0" gives "numpy>=1.0"); any
// other line gives its words joined by single blanks.
std::optional<std::string> normalize_requirement_entry(std::string_view requirement);

}  // namespace halvet
