/*
 * Composes the follow-up bundle of an MCP result. One payload is chosen from the result, and both
 * the facts and the primary file are made from it; the result around it is still asked for path
 * handles, the has_more state and the follow-up flag. The facts then go into the summary text,
 * which also names the primary file, so that path has to be settled first. Asking for the facts
 * alone takes the same route and stops before any text is rendered.
 */
#include "tools/results/mcp_bundle.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "infra/saturating.h"
#include "infra/text.h"
#include "tools/results/summary_values.h"
#include "tools/results/bundle_payload.h"
#include "tools/results/count_paths.h"

namespace halvet {

namespace {

// The order matters: an object preview holds eight fields, so an earlier key here can push out a
// later one.
constexpr std::array<std::string_view, 23> kPreviewPriorityKeys = {
    "status",  "count", "returned_count", "total_count", "total",   "matched_total", "total_hits", "has_more",
    "next_offset", "next_cursor", "name", "title",        "url",         "description", "summary", "tool_name",
    "data",    "results", "rows",         "items",       "hits",    "tools",         "parameter"};

// Paths are tried in this order and the first that yields a count wins. The list is built once, on
// first use.
const std::vector<KeyPath>& returned_paths() {
  static const std::vector<KeyPath> paths = {{"returned_count"}, {"count"},     {"success_count"},
                                             {"matched_count"},  {"row_count"}, {"page_meta", "returned_count"},
                                             {"meta", "returned_count"}};
  return paths;
}

const std::vector<KeyPath>& total_paths() {
  static const std::vector<KeyPath> paths = {
      {"total_count"},       {"total"},          {"total_tools"},        {"total_matches"},
      {"matched_total"},     {"total_hits"},     {"total_available"},    {"page_meta", "total_count"},
      {"page_meta", "total"}, {"meta", "total_count"}, {"meta", "total"}, {"pagination", "total"}};
  return paths;
}

// The primary payload: borrowed from the result, or parsed from its first text item.
struct PrimaryPayload {
  // Points into the result, so the result has to outlive this object.
  const Json* borrowed = nullptr;
  std::optional<Json> owned;
  // Each way out of choose_payload sets one of the two members, so there is something to
  // dereference.
  const Json& value() const { return owned ? *owned : *borrowed; }
};

// Structured content wins over text, in either spelling of its key. Otherwise the first text item
// that is not blank decides alone: when it parses, the parsed value is the payload, else its
// trimmed text. Later items are not joined to it. With no such item the whole result is the
// payload.
PrimaryPayload choose_payload(const Json& result) {
  PrimaryPayload out;
  if (const Json* structured = json_member(result, "structuredContent")) {
    out.borrowed = structured;
    return out;
  }
  if (const Json* structured = json_member(result, "structured_content")) {
    out.borrowed = structured;
    return out;
  }
  if (const Json* content = json_member(result, "content"); content != nullptr && content->is_array()) {
    for (const Json& item : *content) {
      const Json* member = json_member(item, "text");
      if (member == nullptr || !member->is_string()) continue;
      const std::string& whole = member->get_ref<const std::string&>();
      const std::string_view text = trim(whole);
      if (text.empty()) continue;
      if (Result<Json> parsed = parse_json_lenient(text)) {
        out.owned = std::move(*parsed);
      } else if (text.size() == whole.size()) {
        out.borrowed = member;  // a large text is read in place, not copied
      } else {
        out.owned = Json(std::string(text));
      }
      return out;
    }
  }
  out.borrowed = &result;
  return out;
}

GenericMcpPrimaryPayloadKind kind_of(const Json& payload) {
  if (payload.is_object() || payload.is_array()) return GenericMcpPrimaryPayloadKind::structured;
  if (payload.is_string()) return GenericMcpPrimaryPayloadKind::text;
  if (payload.is_null()) return GenericMcpPrimaryPayloadKind::none;
  // Numbers and booleans end up here.
  return GenericMcpPrimaryPayloadKind::text_preview;
}

std::uint64_t array_length(const Json& value, std::string_view key) {
  const Json* member = json_member(value, key);
  return member != nullptr && member->is_array() ? member->size() : 0;
}

GenericMcpBundleSummary facts_of(const Json& result, const Json& payload) {
  GenericMcpBundleSummary facts;
  facts.primary_payload_kind = kind_of(payload);
  // The largest length is taken, not the sum: when the payload is the result itself, the first two
  // are the same array and would be counted twice.
  facts.path_handles_count = std::max({array_length(result, "path_handles"), array_length(payload, "path_handles"),
                                       array_length(result, "output_paths")});
  facts.returned_count = first_count_at_paths(payload, returned_paths());
  // A bare array without a count of its own is counted by its length.
  if (!facts.returned_count && payload.is_array()) facts.returned_count = payload.size();
  facts.total_count = first_count_at_paths(payload, total_paths());
  // Without a stated total, successes and failures are added up: success_count 7 with failed_count
  // 2 gives a returned count of 7 and a total of 9. Without success_count the total repeats the
  // returned count, and stays empty when that is empty.
  if (!facts.total_count) {
    if (auto success = first_count_at_paths(payload, std::vector<KeyPath>{{"success_count"}})) {
      const auto failed = first_count_at_paths(payload, std::vector<KeyPath>{{"failed_count"}, {"failed"}});
      facts.total_count = saturating_add(*success, failed.value_or(0));
    } else {
      facts.total_count = facts.returned_count;
    }
  }
  // The outer result is asked before the payload, here and for the follow-up flag below, so its
  // explicit false stands against a true in the payload.
  facts.has_more = detect_has_more(result);
  if (!facts.has_more) facts.has_more = detect_has_more(payload);
  if (auto flag = summary::flag_at(result, "files_followup_allowed")) {
    facts.files_followup_allowed = *flag;
  } else if (auto payload_flag = summary::flag_at(payload, "files_followup_allowed")) {
    facts.files_followup_allowed = *payload_flag;
  } else {
    // With no flag on either side, having path handles is what allows the follow-up.
    facts.files_followup_allowed = facts.path_handles_count != 0;
  }
  // Depth 2 shows the payload and the containers directly inside it; containers below those become
  // stubs.
  facts.semantic_preview = truncate_json_preview(payload, 2);
  return facts;
}

std::string summary_text(std::string_view tool_name, const GenericMcpBundleSummary& facts,
                         std::string_view primary_path) {
  std::vector<std::string> lines;
  lines.push_back(concat("- tool: ", tool_name));
  lines.push_back(concat("- primary_payload_kind: ", json_enum_name(facts.primary_payload_kind)));
  // Facts that are not known leave out their line instead of showing a zero.
  if (facts.returned_count) lines.push_back(concat("- returned_count: ", *facts.returned_count));
  if (facts.total_count) lines.push_back(concat("- total_count: ", *facts.total_count));
  if (facts.has_more) lines.push_back(concat("- has_more: ", bool_text(*facts.has_more)));
  lines.push_back(concat("- files_followup_allowed: ", bool_text(facts.files_followup_allowed)));
  lines.push_back(concat("- path_handles_count: ", facts.path_handles_count));
  lines.push_back(concat("- primary_file: ", primary_path));
  // Rendering the preview can fail; a placeholder then takes its place, so the summary text is
  // still complete.
  const Result<std::string> preview = replaced_json_text(facts.semantic_preview);
  lines.push_back(concat("- semantic_preview: ",
                         truncate_with_ellipsis(preview ? *preview : "\"<preview-unavailable>\"", 240)));
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// Text, other scalars and null are wrapped in an object that names their kind, so a reader of the
// file can tell them from a structured payload, which is written as it is.
std::string primary_json_document(const Json& payload) {
  switch (kind_of(payload)) {
    case GenericMcpPrimaryPayloadKind::structured:
      return to_json_pretty(payload);
    case GenericMcpPrimaryPayloadKind::text:
      return to_json_pretty(Json{{"primary_payload_kind", "text"}, {"text", payload}});
    case GenericMcpPrimaryPayloadKind::text_preview:
      return to_json_pretty(Json{{"primary_payload_kind", "text_preview"}, {"value", payload}});
    case GenericMcpPrimaryPayloadKind::none:
      break;
  }
  return to_json_pretty(Json{{"primary_payload_kind", "none"}, {"value", nullptr}});
}

}  // namespace

std::optional<bool> detect_has_more(const Json& value) {
  // An explicit flag, even false, wins over a next_cursor that is present.
  if (auto flag = summary::flag_at(value, "has_more")) return flag;
  for (std::string_view holder : {"page_meta", "meta", "pagination"}) {
    if (const Json* nested = json_member(value, holder)) {
      if (auto flag = summary::flag_at(*nested, "has_more")) return flag;
    }
  }
  // Continuation keys can only prove that there is more. Their absence gives no answer rather than
  // false, which lets facts_of go on to the payload.
  for (std::string_view key : {"next_offset", "next_cursor", "next_page_token"}) {
    if (summary::present_member(value, key) != nullptr) return true;
  }
  return std::nullopt;
}

Json truncate_json_preview(const Json& value, std::size_t depth) {
  if (value.is_string()) return Json(truncate_with_ellipsis(value.get_ref<const std::string&>(), 260));
  if (!value.is_array() && !value.is_object()) return value;
  // Strings and scalars have returned by now, so depth 0 replaces containers only. An array of 30
  // becomes {"type": "array", "count": 30}.
  if (depth == 0) return Json{{"type", value.is_array() ? "array" : "object"}, {"count", value.size()}};
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) {
      if (out.size() >= 4) break;
      out.push_back(truncate_json_preview(element, depth - 1));
    }
    // Ten elements give four previews and then {"_truncated_items": 6}.
    if (value.size() > 4) out.push_back(Json{{"_truncated_items", value.size() - 4}});
    return out;
  }
  Json out = Json::object();
  for (std::string_view key : kPreviewPriorityKeys) {
    if (out.size() >= 8) break;
    if (const Json* member = json_member(value, key)) out[std::string(key)] = truncate_json_preview(*member, depth - 1);
  }
  // The places left after the priority keys go to the other fields in the object's own order.
  for (auto it = value.begin(); it != value.end() && out.size() < 8; ++it) {
    if (out.contains(it.key())) continue;
    out[it.key()] = truncate_json_preview(it.value(), depth - 1);
  }
  // The right side is evaluated before operator[] adds the new member, so it is not counted: 11
  // fields with 8 kept give 3.
  if (value.size() > out.size()) out["_truncated_fields"] = value.size() - out.size();
  return out;
}

GenericMcpBundleSummary mcp_followup_bundle_facts(const Json& result) {
  const PrimaryPayload payload = choose_payload(result);
  return facts_of(result, payload.value());
}

GenericMcpBundleBlueprint write_mcp_followup_bundle(std::string_view tool_name, const Json& result) {
  const PrimaryPayload chosen = choose_payload(result);
  // May refer into `chosen`, which therefore has to stay alive until the files are rendered.
  const Json& payload = chosen.value();
  GenericMcpBundleBlueprint bundle;
  bundle.summary = facts_of(result, payload);
  bundle.summary_file_path = "summary.md";
  std::string primary_bytes;
  // Only arrays become one line per row; everything else goes through primary_json_document as a
  // single document.
  if (payload.is_array()) {
    bundle.primary_file_kind = GenericMcpPrimaryFileKind::results_ndjson;
    bundle.primary_file_path = "primary/results.ndjson";
    primary_bytes = ndjson_lines(payload);
  } else {
    bundle.primary_file_kind = GenericMcpPrimaryFileKind::result_json;
    bundle.primary_file_path = "primary/result.json";
    primary_bytes = primary_json_document(payload);
  }
  bundle.files.push_back({bundle.summary_file_path, summary_text(tool_name, bundle.summary, bundle.primary_file_path)});
  bundle.files.push_back({bundle.primary_file_path, std::move(primary_bytes)});
  return bundle;
}

}  // namespace halvet
