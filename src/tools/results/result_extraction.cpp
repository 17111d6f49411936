/*
 * Turns the raw JSON of search and fetch calls into typed rows, counts and the query text. The
 * overloads taking a plain result wrap it in a view of result and payload and pass it on; the
 * others do the work, so a caller with several questions can reuse one view. An extractor looks
 * for a row array along known paths, reads its elements and drops the unreadable ones. Without
 * rows it gives none, except for a web search that is recognisably empty.
 */
#include "tools/results/result_extraction.h"

#include "infra/text.h"
#include "mcp/mcp_result.h"
#include "tools/results/search_call_keys.h"
#include "tools/results/summary_values.h"
#include "tools/results/count_paths.h"

namespace halvet {

namespace {

// The first candidate whose first present key holds a non-blank text gives the query; a
// candidate whose first present key holds anything else gives nothing.
std::optional<std::string> query_by_first_present_key(std::initializer_list<const Json*> candidates,
                                                      std::initializer_list<std::string_view> keys) {
  for (const Json* candidate : candidates) {
    if (candidate == nullptr) continue;
    for (std::string_view key : keys) {
      const Json* value = json_member(*candidate, key);
      if (value == nullptr) continue;
      if (auto text = summary::text_value(*value)) return text;
      // Leaves this candidate, not just this key: with a blank "query" beside a filled "q", the
      // "q" is not looked at and the next candidate is asked.
      break;
    }
  }
  return std::nullopt;
}

// Paths are tried in the given order and the first that ends at an array wins, even an empty one.
// A path that breaks off or ends at another type is passed over, so {"results": {}, "items": []}
// yields "items".
const Json* first_array_at(const Json& payload, std::initializer_list<std::initializer_list<std::string_view>> paths) {
  for (const auto& path : paths) {
    const Json* value = &payload;
    for (std::string_view key : path) {
      value = json_member(value, key);
      if (value == nullptr) break;
    }
    if (value != nullptr && value->is_array()) return value;
  }
  return nullptr;
}

// The rows array of a patent and paper search.
const Json* search_query_rows(const Json& payload) {
  return first_array_at(payload, {{"data", "docs"}, {"docs"}, {"results"}, {"rows"}, {"hits"}});
}

}  // namespace

std::optional<std::uint64_t> returned_count_of(const Json& payload) {
  return first_count_at_paths(payload, summary::returned_count_paths());
}

std::optional<std::uint64_t> matched_total_of(const Json& payload) {
  return first_count_at_paths(payload, summary::matched_total_paths());
}

std::optional<WebSearchRows> extract_search_result_rows(std::string_view tool_name, const Json* arguments,
                                                     const Json& result) {
  // Checked before the view is built, so calls of other tools return without that work; the
  // overload below repeats the check for callers that bring their own view.
  if (!summary::is_mcp_tool_name(tool_name)) return std::nullopt;
  return extract_search_result_rows(tool_name, arguments, ResultPayload(result));
}

std::optional<WebSearchRows> extract_search_result_rows(std::string_view tool_name, const Json* arguments,
                                                     const ResultPayload& view) {
  if (!summary::is_mcp_tool_name(tool_name)) return std::nullopt;
  if (!view.has_primary()) return std::nullopt;
  const Json& result = view.result();
  const Json& payload = view.payload();
  // A payload that is itself an array holds the rows directly. Otherwise top-level keys are tried
  // before the same keys under "data".
  const Json* array = payload.is_array()
                          ? &payload
                          : first_array_at(payload, {{"results"},
                                                     {"items"},
                                                     {"hits"},
                                                     {"articles"},
                                                     {"organic_results"},
                                                     {"data", "results"},
                                                     {"data", "items"},
                                                     {"data", "hits"},
                                                     {"data", "articles"},
                                                     {"data", "organic_results"}});
  if (array == nullptr) return std::nullopt;

  WebSearchRows out;
  out.query = query_by_first_present_key({arguments, &result, &payload}, {"query", "q", "question", "search"});
  for (const Json& element : *array) {
    if (auto row = read_web_result_row(element)) out.rows.push_back(std::move(*row));
  }
  // No rows can mean an empty search or a result that is no search at all. It counts as a search
  // only with a known query, a truly empty array, and a payload that is an array or has a row key
  // at its top. {"query": "x", "results": []} passes if "x" is read as the query; an array whose
  // elements all failed to read does not.
  if (out.rows.empty()) {
    bool row_key_on_top = payload.is_array();
    if (!row_key_on_top && payload.is_object()) {
      for (std::string_view key : {"results", "items", "hits", "articles", "organic_results"}) {
        row_key_on_top = row_key_on_top || json_member(payload, key) != nullptr;
      }
    }
    if (!out.query || !array->empty() || !row_key_on_top) return std::nullopt;
  }
  // A count reported by the payload wins. Without one, an array payload counts all its elements,
  // readable or not, while an array under a key counts only the rows kept: three elements with two
  // readable give 3 in the first case and 2 in the second.
  if (auto count = returned_count_of(payload)) {
    out.returned_count = *count;
  } else if (payload.is_array()) {
    out.returned_count = payload.size();
  } else {
    out.returned_count = out.rows.size();
  }
  out.matched_total = matched_total_of(payload);
  return out;
}

std::optional<SearchResultExtraction> extract_search_query(const Json* arguments, const Json& result) {
  return extract_search_query(arguments, ResultPayload(result));
}

// Answers whether extract_search_query would find rows, stopping at the first readable card. Both
// must keep using the same array lookup and card reader to agree.
bool has_search_query_rows(const ResultPayload& view) {
  const Json* array = search_query_rows(view.payload());
  if (array == nullptr) return false;
  for (std::size_t i = 0; i < array->size(); ++i) {
    if (search_result_card(i, (*array)[i])) return true;
  }
  return false;
}

std::optional<SearchResultExtraction> extract_search_query(const Json* arguments, const ResultPayload& view) {
  const Json& result = view.result();
  const Json& payload = view.payload();
  const Json* array = search_query_rows(payload);
  if (array == nullptr) return std::nullopt;
  SearchResultExtraction out;
  for (std::size_t i = 0; i < array->size(); ++i) {
    // The card gets the element's position in the array, so skipped elements leave gaps and do not
    // shift later positions.
    if (auto card = search_result_card(i, (*array)[i])) out.rows.push_back(std::move(*card));
  }
  if (out.rows.empty()) return std::nullopt;
  out.returned_count = returned_count_of(payload).value_or(out.rows.size());
  out.matched_total = matched_total_of(payload);
  out.query = query_by_first_present_key({arguments, &result, &payload}, {"query", "semantic_query"});
  // The query is sought in falling order of directness: a query text, then keywords, then the
  // marker for searches made by filters alone. At each stage the arguments come before the result
  // and the payload.
  if (!out.query) {
    for (const Json* candidate : {arguments, &result, &payload}) {
      if (candidate == nullptr) continue;
      // Assigns and tests in one step, so the first candidate with keywords ends the search.
      if ((out.query = summary::keywords_text(*candidate))) break;
    }
  }
  if (!out.query) out.query = summary::filters_only_marker({arguments, &result, &payload});
  return out;
}

std::optional<FetchResultCounts> read_fetch_result_counts(const Json* arguments, const Json& result) {
  return read_fetch_result_counts(arguments, ResultPayload(result));
}

std::optional<FetchResultCounts> read_fetch_result_counts(const Json* arguments, const ResultPayload& view) {
  const Json& payload = view.payload();
  const Json* array = first_array_at(payload, {{"results"}, {"items"}});
  if (array == nullptr) return std::nullopt;
  FetchResultCounts out;
  for (const Json& element : *array) {
    if (auto row = read_fetch_result_row(element, arguments, payload)) out.rows.push_back(std::move(*row));
  }
  if (out.rows.empty()) return std::nullopt;
  // The key type asked for wins; otherwise the first row that carries one speaks for the whole
  // call.
  if (arguments != nullptr) out.key_type = first_nonempty_string_field(*arguments, {"key_type"});
  if (!out.key_type) {
    for (const auto& row : out.rows) {
      if (row.key_type) {
        out.key_type = row.key_type;
        break;
      }
    }
  }
  if (auto keys = summary::read_key_list({arguments, &payload})) {
    for (const Json& key : *keys) {
      if (auto text = summary::text_value(key)) out.keys.push_back(std::move(*text));
    }
  }
  // Reported counters replace the computed ones one by one, so the three need not add up when only
  // some are reported. With no counters and three rows of which two succeeded, the result is 3, 2
  // and 1.
  std::uint64_t succeeded = 0;
  for (const auto& row : out.rows) succeeded += row.success ? 1 : 0;
  out.total = summary::unsigned_at(payload, "total").value_or(out.rows.size());
  out.success_count = summary::unsigned_at(payload, "success_count").value_or(succeeded);
  out.failed_count = summary::unsigned_at(payload, "failed_count").value_or(out.rows.size() - succeeded);
  return out;
}

std::optional<Json> query_value_of_result(const Json* arguments, const Json& result) {
  // A result that already is a search record is returned unchanged, before a view is built.
  if (is_search_result_payload(result)) return result;
  return query_value_of_result(arguments, ResultPayload(result));
}

std::optional<Json> query_value_of_result(const Json* arguments, const ResultPayload& view) {
  if (is_search_result_payload(view.result())) return view.result();
  // The arguments change only the query, never whether rows are found, so one extraction
  // with them answers both "is this a search" and "what is its record".
  auto extraction = extract_search_query(arguments, view);
  // No extraction means the result is not a search with rows, and the caller gets none instead of
  // an empty record.
  if (!extraction) return std::nullopt;
  return summary::build_search_count_record(*extraction);
}

}  // namespace halvet
