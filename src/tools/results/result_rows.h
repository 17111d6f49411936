#pragma once
// Compact forms of search and fetch result rows for summaries and prompt views, and the
// JSON form of a web search reference.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet::summary {

// Identity, bibliographic, score and image fields of an object row, its image references
// (else image URLs), a 220-character snippet and a content window preview. Other values
// are returned as they are.
Json compact_search_row(const Json& row);
// compact_search_row of the first n rows.
std::vector<Json> truncate_summary_list(std::span<const Json> rows, std::size_t n);
// The 33 identity and bibliographic keys of an object row at depth 1 and its first text
// key (abstract, snippet, summary, text, excerpt, description as snippet) cut to 360.
Json compact_prompt_view_row(const Json& row);

// One reference of a web search result row.
struct WebSearchReference {
  std::optional<std::string> name;
  std::string url;
  std::optional<std::string> excerpt;

  // {"name": text or null, "url": text, "excerpt": text when present}.
  Json to_json() const;
  bool operator==(const WebSearchReference&) const = default;
};
Json references_to_json(std::span<const WebSearchReference> references);

}  // namespace halvet::summary
