/*
 * Recognises search payloads and turns loosely shaped rows into two fixed forms: web result rows
 * with their references, and compact cards for patents and papers. Many fields are taken from the
 * first usable of several alternative keys, and a row lacking its source or its descriptive keys
 * gives none rather than a partial form. Web rows read their nested references with the same
 * reader that serves single ones. Cards and document keys share one identifier list, whose order
 * decides which identifier becomes the document key.
 */
#include "tools/results/search_rows.h"

#include <array>
#include <string_view>

#include "infra/text.h"
#include "tools/results/result_extraction.h"
#include "tools/results/summary_values.h"

namespace halvet {

namespace {

bool has_any_key(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (json_member(object, key) != nullptr) return true;
  }
  return false;
}

std::string cut_600(const std::string& text) { return truncate_chars(text, 600); }

// The label lines after which a title may stand in a row's text.
bool is_title_label(std::string_view line) {
  const std::string word = ascii_lower(trim(line));
  return word == "title" || word == "# title" || word == "paper title" || word == "patent title" ||
         word == "# paper title" || word == "# patent title";
}

// Finds a label line, skips the blank lines after it and takes the next line without its outer
// asterisks: "Title\r\n\r\n**Solid cell**" gives "Solid cell". None when no label has a usable
// line after it.
std::optional<std::string> title_from_text(const std::string& text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  // The lines are views into `normalized`, which must stay alive and unchanged while they are
  // read; the title is copied out on return.
  std::vector<std::string_view> lines;
  std::string_view rest = normalized;
  while (true) {
    const std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_title_label(lines[i])) continue;
    std::size_t j = i + 1;
    while (j < lines.size() && trim(lines[j]).empty()) ++j;
    if (j >= lines.size()) continue;
    std::string_view candidate = lines[j];
    // A heading is not taken as a title. The search goes on from the line after the label, so a
    // heading that is itself a label, such as "# Title", is tried in turn.
    if (candidate.starts_with("#")) continue;
    while (!candidate.empty() && candidate.front() == '*') candidate.remove_prefix(1);
    while (!candidate.empty() && candidate.back() == '*') candidate.remove_suffix(1);
    candidate = trim(candidate);
    if (!candidate.empty()) return std::string(candidate);
  }
  return std::nullopt;
}

std::vector<std::string> nonblank_string_items(const Json& array) {
  std::vector<std::string> out;
  for (const Json& item : array) {
    if (auto text = summary::text_value(item)) out.push_back(std::move(*text));
  }
  return out;
}

constexpr std::array<std::string_view, 6> kIdentifierKeys = {"patent_number", "paper_id",      "doc_uid",
                                                             "id",            "source_doc_id", "url"};

}  // namespace

bool is_search_result_payload(const Json& payload) {
  const Json* results = json_member(payload, "results");
  if (results == nullptr || !results->is_array()) return false;
  if (!summary::count_at(payload, "returned_count") && !summary::count_at(payload, "matched_total")) return false;
  // An empty result still counts as a search when it carries a count: {"results": [],
  // "returned_count": 0} passes, while rows holding only `url` do not.
  return results->empty() || rows_have_source_identity(*results);
}

bool rows_have_source_identity(const Json& rows) {
  if (!rows.is_array()) return false;
  for (const Json& row : rows) {
    if (row.is_object() && has_any_key(row, {"source", "patent_number", "paper_id", "title"})) return true;
  }
  return false;
}

std::optional<WebReference> read_web_reference(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto url = first_nonempty_string_field(value, {"url", "link", "href"});
  if (!url) return std::nullopt;
  WebReference ref;
  ref.url = std::move(*url);
  ref.name = first_nonempty_string_field(value, {"name", "title", "source", "site_name"});
  if (auto excerpt = first_nonempty_string_field(value, {"excerpt", "snippet", "quote", "content", "description",
                                                         "summary", "text", "text_preview"})) {
    ref.excerpt = cut_600(*excerpt);
  }
  return ref;
}

std::optional<WebResultRow> read_web_result_row(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  WebResultRow row;
  auto title = first_nonempty_string_field(value, {"title", "name", "headline"});
  row.url = first_nonempty_string_field(value, {"url", "link", "href"});
  if (auto snippet = first_nonempty_string_field(value, {"snippet", "content", "description", "summary", "text",
                                                         "text_preview"})) {
    row.snippet = cut_600(*snippet);
  }
  if (const Json* refs = json_member(value, "references"); refs != nullptr && refs->is_array()) {
    for (const Json& item : *refs) {
      if (auto ref = read_web_reference(item)) row.references.push_back(std::move(*ref));
    }
  }
  if (!row.url && row.references.empty()) return std::nullopt;
  // A row needs some text besides its link: a `url` alone gives none, but a row whose references
  // include an excerpt is kept without title or snippet.
  if (!title && !row.snippet) {
    bool any_excerpt = false;
    for (const auto& ref : row.references) any_excerpt = any_excerpt || ref.excerpt.has_value();
    if (!any_excerpt) return std::nullopt;
  }
  // `meta` is filled under fixed names whichever alias the input used, so `link` ends up as `url`
  // and `headline` as `title`.
  if (title) row.meta["title"] = *title;
  if (row.url) row.meta["url"] = *row.url;
  if (row.snippet) row.meta["snippet"] = *row.snippet;
  if (auto site = first_nonempty_string_field(value, {"site_name", "source", "domain", "display_url"})) {
    row.meta["site_name"] = *site;
  }
  if (auto published =
          first_nonempty_string_field(value, {"published_date", "published_at", "date", "time", "timestamp"})) {
    row.meta["published_at"] = *published;
  }
  for (std::string_view key : {"score", "rank"}) {
    const Json* v = json_member(value, key);
    // Numbers are copied as they stand; a score given as a string is left out.
    if (v != nullptr && v->is_number()) row.meta[std::string(key)] = *v;
  }
  if (!row.references.empty()) row.meta["references"] = summary::references_to_json(row.references);
  return row;
}

std::optional<Json> search_result_card(std::size_t position, const Json& row) {
  if (!row.is_object()) return std::nullopt;
  bool has_identifier = false;
  for (std::string_view key : kIdentifierKeys) {
    if (summary::text_at(row, key)) {
      has_identifier = true;
      break;
    }
  }
  if (!has_identifier) return std::nullopt;
  // An identifier alone is not enough: a row with just `id` and `title` gives no card, because at
  // least one of these keys must be there too.
  if (!has_any_key(row, {"assignees", "inventors", "ipc", "jurisdiction", "application_date", "publication_date",
                         "priority_date", "legal_status", "datasource", "source", "text", "abstract"})) {
    return std::nullopt;
  }
  Json card = Json::object();
  // The rank comes from the 0-based position, so the first row gets 1; a `rank` in the row itself
  // is not copied.
  card["rank"] = position + 1;
  for (std::string_view key :
       {"id", "doc_uid", "source_doc_id", "paper_id", "patent_number", "url", "score", "cited_count",
        "application_date", "publication_date", "granted_date", "priority_date", "expired_date", "jurisdiction",
        "legal_status"}) {
    if (const Json* v = summary::present_member(row, key)) card[std::string(key)] = *v;
  }
  if (auto source = first_nonempty_string_field(row, {"source", "datasource"})) card["source"] = *source;
  std::optional<std::string> title = summary::text_at(row, "title");
  if (!title) {
    const Json* text = json_member(row, "text");
    if (text != nullptr && text->is_string()) title = title_from_text(text->get_ref<const std::string&>());
  }
  if (title) card["title"] = *title;
  // `ipc` may be one string or an array, but the card holds an array either way: "H01M" becomes
  // ["H01M"].
  if (const Json* ipc = json_member(row, "ipc")) {
    std::vector<std::string> items;
    if (ipc->is_string()) {
      if (auto t = summary::text_value(*ipc)) items.push_back(*t);
    } else if (ipc->is_array()) {
      items = nonblank_string_items(*ipc);
    }
    if (!items.empty()) card["ipc"] = json_text_array(items);
  }
  for (std::string_view key : {"assignees", "inventors"}) {
    const Json* v = json_member(row, key);
    if (v == nullptr || !v->is_array()) continue;
    auto items = nonblank_string_items(*v);
    if (!items.empty()) card[std::string(key)] = json_text_array(items);
  }
  // One body serves all three keys, so a row with just an abstract has it as `text` and `snippet`
  // too.
  if (auto body = first_nonempty_string_field(row, {"text", "abstract", "snippet"})) {
    card["text"] = *body;
    card["abstract"] = *body;
    card["snippet"] = *body;
  }
  return card;
}

std::optional<std::string> search_result_document_key(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  // The first string decides, even a blank one, which ends the search with none; a non-string is
  // passed over. {"patent_number": 7, "id": " A1 "} gives "A1", {"patent_number": " ", "id": "A1"}
  // gives none.
  for (std::string_view key : kIdentifierKeys) {
    const Json* v = json_member(row, key);
    if (v == nullptr || !v->is_string()) continue;
    const std::string_view text = trim(v->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace halvet
