/*
 * Shortens texts and JSON values for the progress pack. clean_ledger_text makes a single bounded
 * line, while compact_json_value walks a value recursively and decides for each object member, by
 * its key and then its size, whether to keep, cut or summarise it. Arrays pass through
 * compact_array, which calls back with a greater depth, and that growing depth ends the rebuilding
 * of nested objects.
 */
#include "chat/progress_pack/ledger_text.h"

#include <array>

#include <nlohmann/json.hpp>

#include "infra/text.h"

namespace halvet {
namespace {

// Matches parts of words too, so "profile" counts as path-like because it contains "file". The key
// must already be lowered.
bool is_path_like_key(std::string_view key) {
  return contains_text(key, "path") || ends_with(key, "_ref") || ends_with(key, "_dir") || contains_text(key, "file");
}

bool is_long_text_key(std::string_view key) {
  static constexpr std::array<std::string_view, 15> kNames = {
      "css",    "text",   "body",   "code",   "html",    "json",     "yaml",        "patch",
      "prompt", "script", "stdout", "stderr", "content", "markdown", "instructions"};
  for (std::string_view name : kNames) {
    if (key == name) return true;
  }
  for (std::string_view suffix : {"_content", "_text", "_body", "_prompt", "_script"}) {
    if (ends_with(key, suffix)) return true;
  }
  return false;
}

void put_long_text(Json& out, const std::string& key, const std::string& text, const CompactLimits& limits) {
  out[key + "_chars"] = scalar_count(text);
  // A text with line feeds gets no excerpt, only its length: {"code":"a\nb"} becomes
  // {"code_chars":3}.
  if (!contains_text(text, "\n")) out[key + "_excerpt"] = truncate_chars(text, limits.excerpt_chars);
}

Json compact_array(const Json& array, std::size_t depth, const CompactLimits& limits) {
  Json out = Json::array();
  for (std::size_t i = 0; i < array.size() && i < limits.array_items; ++i) {
    out.push_back(compact_json_value(array[i], depth + 1, limits));
  }
  return out;
}

}  // namespace

std::optional<std::string> clean_ledger_text(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  std::string one_line(trimmed);
  for (char& c : one_line) {
    if (c == '\n') c = ' ';
  }
  return truncate_chars(one_line, kLedgerTextMaxChars);
}

Json compact_json_value(const Json& value, std::size_t depth, const CompactLimits& limits) {
  if (value.is_string()) return truncate_chars(value.get_ref<const std::string&>(), limits.value_chars);
  if (value.is_array()) return compact_array(value, depth, limits);
  if (!value.is_object()) return value;
  // Objects in an array sit one level below the array's holder: with the default limit of 3, one
  // inside three nested levels is turned into text.
  if (depth >= limits.max_depth) return truncate_chars(to_json_text(value), limits.value_chars);
  Json out = Json::object();
  for (const auto& [k, v] : value.items()) {
    // The lowered, trimmed key serves only to classify the member; the output keeps the key as it
    // was.
    const std::string key = ascii_lower(trim(k));
    if (v.is_string()) {
      const std::string& text = v.get_ref<const std::string&>();
      // Tested before the long-text names, so "file_content" is kept as a cut string instead of a
      // length and excerpt.
      if (is_path_like_key(key)) {
        out[k] = truncate_chars(text, limits.value_chars);
      } else if (is_long_text_key(key)) {
        put_long_text(out, k, text, limits);
      } else if (!contains_text(text, "\n") && scalar_count(text) <= limits.inline_chars) {
        out[k] = text;
      } else {
        put_long_text(out, k, text, limits);
      }
    } else if (v.is_array()) {
      out[k] = compact_array(v, depth, limits);
      // Tells the reader that the list goes on: seven elements with a limit of 4 give the first
      // four and an "_omitted" member of 3.
      if (v.size() > limits.array_items) out[k + "_omitted"] = v.size() - limits.array_items;
    } else {
      out[k] = compact_json_value(v, depth + 1, limits);
    }
  }
  return out;
}

}  // namespace halvet
