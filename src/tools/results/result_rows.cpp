/*
 * Shrinks result rows to small JSON objects by copying listed keys and cutting long texts.
 * compact_search_row serves summaries and adds images and a content window preview;
 * compact_prompt_view_row keeps more bibliographic keys but only one text. Neither changes its
 * input, and absent values leave no key behind.
 */
#include "tools/results/result_rows.h"

#include <array>
#include <string_view>

#include "infra/text.h"
#include "tools/results/image_refs.h"
#include "tools/results/summary_values.h"

namespace halvet::summary {

namespace {

constexpr std::array<std::string_view, 19> kSearchRowKeys = {
    "rank",          "doc_uid",     "source",           "source_doc_id",  "paper_id",
    "patent_number", "title",       "url",              "score",          "cited_count",
    "doc_state",     "doc_size_bytes", "doc_image_count", "image_count",  "images_count",
    "images_requested", "image_state", "first_image_url", "first_image_ref"};

constexpr std::array<std::string_view, 33> kPromptViewRowKeys = {
    "rank",           "score",           "id",              "doc_uid",        "source_doc_id",
    "paper_id",       "patent_id",       "patent_number",   "publication_number", "application_number",
    "title",          "name",            "assignee",        "assignees",      "applicants",
    "authors",        "inventors",       "source",          "datasource",     "jurisdiction",
    "country",        "application_date", "publication_date", "filing_date",  "priority_date",
    "legal_status",   "granted_date",    "expired_date",    "cited_count",    "ipc",
    "cpc",            "url",             "patent_url"};

// The order is the priority: an abstract is preferred to a snippet, and a description is the last
// resort.
constexpr std::array<std::string_view, 6> kPromptViewTextKeys = {"abstract", "snippet", "summary",
                                                                 "text",     "excerpt", "description"};

}  // namespace

Json compact_search_row(const Json& row) {
  if (!row.is_object()) return row;
  Json out = Json::object();
  for (std::string_view key : kSearchRowKeys) {
    if (const Json* value = present_member(row, key)) out[std::string(key)] = *value;
  }
  // Image references are preferred to URLs. Once there are references, the copied first_image_url
  // is removed again; without them the URLs are listed and first_image_url stays.
  const std::vector<std::string> refs = image_refs_of_payload(row, kNoLimit);
  if (!refs.empty()) {
    out["image_refs"] = json_text_array(refs);
    out.erase("first_image_url");
  } else {
    const std::vector<std::string> urls = image_urls_of_payload(row, kNoLimit);
    if (!urls.empty()) out["image_urls"] = json_text_array(urls);
  }

  const Json* window = json_member(row, "content_window");
  // A window that is not an object is treated as absent, so the code below needs only the null
  // test.
  if (window != nullptr && !window->is_object()) window = nullptr;
  std::optional<std::string> snippet;
  for (std::string_view key : {"snippet", "text", "abstract"}) {
    if (const Json* value = json_member(row, key)) {
      // The first key that exists ends the search even if its value gives no text. A row with an
      // unusable "snippet" and a good "abstract" therefore goes on to the window's text, not to
      // the abstract.
      snippet = text_value(*value);
      break;
    }
  }
  if (!snippet && window != nullptr) snippet = text_at(*window, "text");
  if (snippet) out["snippet_short"] = truncate_chars(*snippet, 220);

  if (window != nullptr) {
    Json preview = Json::object();
    for (std::string_view key : {"offset", "returned_chars", "total_chars", "has_more", "source"}) {
      if (const Json* value = present_member(*window, key)) preview[std::string(key)] = *value;
    }
    if (auto text = text_at(*window, "text")) preview["text_preview"] = truncate_chars(*text, 260);
    // An empty preview is left out, so the key appears only when the window offered at least one
    // value.
    if (!preview.empty()) out["content_window_preview"] = std::move(preview);
  }
  return out;
}

std::vector<Json> truncate_summary_list(std::span<const Json> rows, std::size_t n) {
  std::vector<Json> out;
  // Stops at the shorter of the two lengths, so n may exceed the number of rows: 3 rows with n =
  // 20 give 3.
  for (std::size_t i = 0; i < rows.size() && i < n; ++i) out.push_back(compact_search_row(rows[i]));
  return out;
}

// A value that is not an object is truncated here, whereas compact_search_row returns it whole.
Json compact_prompt_view_row(const Json& row) {
  if (!row.is_object()) return truncate_json_for_summary(row, 1);
  Json out = Json::object();
  for (std::string_view key : kPromptViewRowKeys) {
    if (const Json* value = present_member(row, key)) out[std::string(key)] = truncate_json_for_summary(*value, 1);
  }
  for (std::string_view key : kPromptViewTextKeys) {
    // Unlike the snippet choice in compact_search_row, a key without usable text does not end the
    // search; the next key is tried.
    if (auto text = text_at(row, key)) {
      // A description is stored as "snippet", the other texts under their own key. A row thus
      // carries at most one of these texts.
      out[key == "description" ? "snippet" : std::string(key)] = truncate_chars(*text, 360);
      break;
    }
  }
  return out;
}

Json WebSearchReference::to_json() const {
  Json out = Json::object();
  // The name is written even when unknown, as null, while a missing excerpt leaves its key out.
  out["name"] = name ? Json(*name) : Json(nullptr);
  out["url"] = url;
  if (excerpt) out["excerpt"] = *excerpt;
  return out;
}

Json references_to_json(std::span<const WebSearchReference> references) {
  Json out = Json::array();
  for (const WebSearchReference& reference : references) out.push_back(reference.to_json());
  return out;
}

}  // namespace halvet::summary
