#pragma once
// Readers of a search or fetch call: where a payload keeps its result rows, the document
// keys asked for, a search by filters alone and the keywords of a search.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet::summary {

inline constexpr std::string_view kFiltersOnlyMarker = "[filters_only]";

// The first of "/results", "/rows", "/docs", "/hits", "/data/docs" whose target is an array.
std::optional<std::string> find_rows_pointer(const Json& payload);

// A copy of the "keys" array of the first value (null pointers skipped) that has one.
std::optional<Json> read_key_list(std::initializer_list<const Json*> values);

// "[filters_only]" as soon as one value has a "filters" member that is not null.
std::optional<std::string> filters_only_marker(std::initializer_list<const Json*> values);

// "keywords" as a trimmed non-blank text, or the first six non-blank text elements of a
// "keywords" array, trimmed and joined with single blanks; none otherwise.
std::optional<std::string> keywords_text(const Json& value);

}  // namespace halvet::summary
