/*
 * Cuts JSON values and texts down to bounded samples, and recognises the keys and paths that
 * matter for follow-up reads. sample_result_lists and sample_array call each other to copy a
 * nested value; the depth falls on the way down until it stays at 0, where the tightest limits
 * hold for whatever lies below. Strings met on the way go through clip_sample_text.
 */
#include "infra/tool_result/result_digest.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::array<std::string_view, 8> kSampleKeys = {
    "snippet", "top_urls", "sections", "warnings", "doc_identities", "stream_preview", "command_preview",
    "top_patent_numbers"};

constexpr std::array<std::string_view, 10> kContinuationKeys = {
    "has_more",        "follow_up",        "image_refs",       "process_id",
    "stdin_open",      "first_image_ref",  "remaining_count",  "ready_image_refs",
    "continuation_state_id", "image_analysis_policy"};

// Elements kept of an array under one of these keys (depth 1 and more).
std::optional<std::size_t> list_key_limit(std::string_view key) {
  if (key == "preview_rows") return 6;
  if (key == "top_urls" || key == "doc_identities" || key == "image_refs_sample" || key == "top_patent_numbers" ||
      key == "path_handles_sample") {
    return 4;
  }
  return std::nullopt;
}

Json sample_array(const Json& array, std::size_t keep, std::uint32_t depth) {
  Json out = Json::array();
  const std::size_t n = std::min(keep, array.size());
  for (std::size_t i = 0; i < n; ++i) out.push_back(sample_result_lists(array[i], depth));
  return out;
}

}  // namespace

std::string take_chars(std::string_view text, std::size_t n) { return std::string(first_chars(text, n)); }

LimitedJson limit_json_chars(const Json& value, std::size_t limit) {
  LimitedJson out;
  std::string dumped;
  // text views either the string inside value or dumped, so dumped is declared outside the branch
  // to outlive it. With limit 3, the array [1,2] has five characters of text and gives the excerpt
  // "[1,".
  std::string_view text;
  if (value.is_string()) {
    text = value.get_ref<const std::string&>();
  } else {
    dumped = to_json_text(value);
    text = dumped;
  }
  out.total_chars = scalar_count(text);
  if (out.total_chars > limit) {
    out.excerpt = std::string(first_chars(text, limit));
    out.truncated = true;
  } else {
    out.payload = value;
  }
  return out;
}

std::string clip_sample_text(std::string_view text) {
  // 217 characters plus three dots make 220, so a clipped text still fits the limit tested here.
  if (scalar_count(text) <= 220) return std::string(text);
  return truncate_chars(text, 217);
}

bool is_receipt_sample_key(std::string_view key) {
  if (key.size() >= 7 && key.ends_with("_sample")) return true;
  return std::find(kSampleKeys.begin(), kSampleKeys.end(), key) != kSampleKeys.end();
}

bool is_continuation_key(std::string_view key) {
  return std::find(kContinuationKeys.begin(), kContinuationKeys.end(), key) != kContinuationKeys.end();
}

bool has_followup_contract(const Json& value) {
  if (!value.is_object()) return false;
  // An empty followup_contract does not end the search. For the keys below only presence counts,
  // so {"has_more": false} gives true.
  if (auto it = value.find("followup_contract"); it != value.end() && it->is_object() && !it->empty()) return true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (is_continuation_key(it.key())) return true;
  }
  return false;
}

Json sample_result_lists(const Json& value, std::uint32_t depth) {
  switch (value.type()) {
    case Json::value_t::string:
      return Json(clip_sample_text(trim(value.get_ref<const std::string&>())));
    case Json::value_t::array:
      // depth is unsigned, so 0 has its own branch; depth - 1 would wrap around.
      return depth == 0 ? sample_array(value, 3, 0) : sample_array(value, 6, depth - 1);
    case Json::value_t::object: {
      Json out = Json::object();
      if (depth == 0) {
        std::size_t kept = 0;
        for (auto it = value.begin(); it != value.end() && kept < 6; ++it, ++kept) {
          out[it.key()] = sample_result_lists(it.value(), 0);
        }
        return out;
      }
      for (auto it = value.begin(); it != value.end(); ++it) {
        const auto limit = list_key_limit(it.key());
        if (limit && it->is_array()) {
          // Elements under a list key are sampled at depth - 1, while the other branch spends that
          // level on the array itself. At depth 1, five top_urls keep 4, but five entries under
          // another key meet the depth 0 rule and keep 3.
          out[it.key()] = sample_array(it.value(), *limit, depth - 1);
        } else {
          out[it.key()] = sample_result_lists(it.value(), depth - 1);
        }
      }
      return out;
    }
    default:
      return value;
  }
}

std::optional<std::string> path_reference_text(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || t == "@cwd" || t == "@skill" || t == "@session") return std::nullopt;
  // "@cwd/a.txt" passes for its slash and "@tool:x" for its prefix; a bare "a.txt" gives none.
  if (!t.starts_with("@tool:") && t.find('/') == std::string_view::npos) return std::nullopt;
  return std::string(t);
}

}  // namespace halvet
