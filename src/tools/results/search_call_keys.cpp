/*
 * Reads what a search or fetch call asked for and where its rows stand. Readers that take several
 * values try them in the order given, so callers put the preferred source first.
 */
#include "tools/results/search_call_keys.h"

#include <array>

#include "infra/text.h"
#include "tools/results/summary_values.h"

namespace halvet::summary {

std::optional<std::string> find_rows_pointer(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  for (std::string_view key : {"results", "rows", "docs", "hits"}) {
    const Json* v = json_member(payload, key);
    // The key itself becomes the JSON pointer, which works because none of these keys contains "/"
    // or "~", the characters a pointer must escape.
    if (v != nullptr && v->is_array()) return concat("/", key);
  }
  const Json* docs = json_member(json_member(payload, "data"), "docs");
  if (docs != nullptr && docs->is_array()) return std::string("/data/docs");
  return std::nullopt;
}

std::optional<Json> read_key_list(std::initializer_list<const Json*> values) {
  for (const Json* value : values) {
    const Json* keys = json_member(value, "keys");
    // An empty array is still an answer and stops the search.
    if (keys != nullptr && keys->is_array()) return *keys;
  }
  return std::nullopt;
}

std::optional<std::string> filters_only_marker(std::initializer_list<const Json*> values) {
  for (const Json* value : values) {
    if (present_member(value, "filters") != nullptr) return std::string(kFiltersOnlyMarker);
  }
  return std::nullopt;
}

std::optional<std::string> keywords_text(const Json& value) {
  const Json* keywords = json_member(value, "keywords");
  if (keywords == nullptr) return std::nullopt;
  if (keywords->is_string()) return text_value(*keywords);
  if (!keywords->is_array()) return std::nullopt;
  std::string joined;
  // Counts accepted texts, not elements visited, so skipped entries do not use up the limit:
  // ["laser", " ", "diode"] gives "laser diode" with two taken.
  std::size_t taken = 0;
  for (const Json& item : *keywords) {
    if (taken == 6) break;
    auto text = text_value(item);
    if (!text) continue;
    if (taken > 0) joined += ' ';
    joined += *text;
    ++taken;
  }
  if (taken == 0) return std::nullopt;
  return joined;
}

}  // namespace halvet::summary
