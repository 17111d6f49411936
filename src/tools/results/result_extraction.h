#pragma once
// Readers of search and fetch results shared across the system: the rows, query and
// counts of a web search through an MCP tool, of a patent and paper search, and of a
// document fetch. Every list of keys is tried in the order written and the first match
// wins; texts count only when non-blank and are taken trimmed; counts are what
// is_unsigned_integer_value accepts. Pure, read-only and never failing.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/json_fields.h"
#include "tools/results/result_payload.h"
#include "tools/results/search_counts.h"
#include "tools/results/search_rows.h"

namespace halvet {

// A web search found in an MCP tool's payload.
struct WebSearchRows {
  std::vector<WebResultRow> rows;
  std::optional<std::string> query;
  std::uint64_t returned_count = 0;
  std::optional<std::uint64_t> matched_total;

  bool operator==(const WebSearchRows&) const = default;
};

// A patent and paper search: compact cards as rows.
using SearchResultExtraction = summary::SearchExtraction;

// A document fetch.
struct FetchResultCounts {
  std::vector<std::string> keys;
  std::vector<FetchResultRow> rows;
  std::optional<std::string> key_type;
  std::uint64_t total = 0;
  std::uint64_t success_count = 0;
  std::uint64_t failed_count = 0;
};

// Null `arguments` stands for a call without arguments in every reader below.

// Only for a qualified MCP tool name: the rows array of the payload (the payload itself,
// else results, items, hits, articles, organic_results, then the same under data) read
// row by row. An empty array still answers when a query was found and a row key stands
// at the payload's top level (or the payload is the array).
std::optional<WebSearchRows> extract_search_result_rows(std::string_view tool_name, const Json* arguments,
                                                     const Json& result);
std::optional<WebSearchRows> extract_search_result_rows(std::string_view tool_name, const Json* arguments,
                                                     const ResultPayload& view);

// The cards of the first rows array among data.docs, docs, results, rows, hits; none
// without a card. Query: query / semantic_query, else keywords, else "[filters_only]".
std::optional<SearchResultExtraction> extract_search_query(const Json* arguments, const Json& result);
std::optional<SearchResultExtraction> extract_search_query(const Json* arguments, const ResultPayload& view);
// Whether extract_search_query finds rows (the arguments change only its query), without
// building every card.
bool has_search_query_rows(const ResultPayload& view);

// The fetch rows under results (else items); none without an accepted row.
std::optional<FetchResultCounts> read_fetch_result_counts(const Json* arguments, const Json& result);
std::optional<FetchResultCounts> read_fetch_result_counts(const Json* arguments, const ResultPayload& view);

// A copy of a search-result payload, else the search-count record of the patent and paper
// extraction; none when neither applies.
std::optional<Json> query_value_of_result(const Json* arguments, const Json& result);
std::optional<Json> query_value_of_result(const Json* arguments, const ResultPayload& view);

// The count tables: returned counts (25 paths) and matched totals (72 paths).
std::optional<std::uint64_t> returned_count_of(const Json& payload);
std::optional<std::uint64_t> matched_total_of(const Json& payload);

}  // namespace halvet
