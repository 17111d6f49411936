#pragma once
// Row readers of search and fetch results that several layers share: the search-result
// payload test and the web result rows of evidence capture, the compact card of a patent
// or paper search row; the document-fetch row comes from the documents layer. They live here, below the chat layer
// that owns evidence capture, because the tool-result forms read them too.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "documents/document_fetch_runtime.h"
#include "infra/json.h"
#include "tools/results/result_rows.h"

namespace halvet {

// `results` is an array, `returned_count` (else `matched_total`) a non-negative JSON
// integer, and the array is empty or holds an object with `source`, `patent_number`,
// `paper_id` or `title`.
bool is_search_result_payload(const Json& payload);

// Whether any element of the array is an object with `source`, `patent_number`, `paper_id`
// or `title`; false for an empty array or a value that is not one.
bool rows_have_source_identity(const Json& rows);

// One reference of a web result row (name, url, excerpt cut to 600 characters).
using WebReference = summary::WebSearchReference;

// One row of a web search result.
struct WebResultRow {
  std::vector<WebReference> references;
  std::optional<std::string> url;
  std::optional<std::string> snippet;  // cut to 600 characters
  Json meta = Json::object();          // title, url, snippet, site_name, published_at, score, rank, references

  bool operator==(const WebResultRow&) const = default;
};

std::optional<WebReference> read_web_reference(const Json& value);
// None for a non-object, a row without url and references, or one with neither title nor
// snippet whose references carry no excerpt.
std::optional<WebResultRow> read_web_result_row(const Json& value);

// The compact card of a patent or paper search row at its 0-based position: rank, the
// identifiers, bibliographic fields, source, title and one body text (as text, abstract
// and snippet). None unless the row is an object with an identifier and a document key.
std::optional<Json> search_result_card(std::size_t position, const Json& row);
// The first identifier key holding a string, trimmed; none when that text is blank.
std::optional<std::string> search_result_document_key(const Json& row);

}  // namespace halvet
