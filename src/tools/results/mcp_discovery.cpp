/*
 * Condenses the payload of an MCP discovery call into a small summary object. Known top-level
 * fields are copied in shortened form, missing counts are looked up in nested places, and
 * parameters, candidate tools and categories are reworked into short lists. Up to four data
 * containers are then added as previews. Two compactors do the shortening: one works to a given
 * depth, the other goes through arrays freely but opens objects for one level. A payload that is
 * not an object, or yields none of this, is compacted as a whole.
 */
#include "tools/results/mcp_discovery.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "infra/text.h"
#include "tools/results/summary_values.h"
#include "tools/results/count_paths.h"

namespace halvet::summary {

namespace {

// The common cap on array elements, parameter fields, required names, examined tools and ranked
// categories. For objects it limits only the fields outside kPreferredKeys.
constexpr std::size_t kMaxItems = 8;
constexpr std::size_t kTextLimit = 260;

constexpr std::array<std::string_view, 28> kCopiedKeys = {
    "status",       "url",           "pattern",       "query",         "field",          "search_mode",
    "mode",         "detail_level",  "has_more",      "next_offset",   "limit",          "offset",
    "total",        "total_categories", "total_tools", "total_matches", "matched_count",  "matched_total",
    "returned_count", "count",       "name",          "title",         "category",       "type",
    "description",  "summary",       "tool_name",     "original_name"};

// Fields that compact_json_value keeps whatever their number; the cap holds back only the others.
constexpr std::array<std::string_view, 19> kPreferredKeys = {
    "status",      "url",           "name",          "title",         "category",     "type",         "description",
    "summary",     "tool_name",     "tool_names",    "original_name", "has_more",     "next_offset",  "total",
    "total_tools", "total_matches", "matched_count", "matched_total", "count"};

constexpr std::array<std::string_view, 8> kCandidateKeys = {"name",          "title",    "tool_name",   "original_name",
                                                            "category",      "type",     "description", "summary"};

// The order decides which containers are shown, since the summary stops after four.
constexpr std::array<std::string_view, 9> kContainerKeys = {"data",  "page_meta", "results",    "rows",      "items",
                                                            "hits",  "mechanisms", "molecules", "activities"};

// Lists 31 paths by place first and by key second: the top level, data, page_meta, meta, then
// data.page_meta. So {"total": 50, "data": {"matched_total": 12}} gives 50, because every
// top-level key is tried before the first one under data.
std::vector<KeyPath> build_discovery_matched_total_paths() {
  const std::vector<std::string_view> wide = {"matched_total", "matched_count", "total_hits", "total_available",
                                              "total_results", "total_found",   "total_count", "total"};
  const std::vector<std::string_view> narrow = {"matched_total", "matched_count", "total_hits", "total_count", "total"};
  std::vector<KeyPath> paths;
  for (std::string_view key : wide) paths.push_back({key});
  for (std::string_view key : wide) paths.push_back({"data", key});
  for (std::string_view key : narrow) paths.push_back({"page_meta", key});
  for (std::string_view key : narrow) paths.push_back({"meta", key});
  for (std::string_view key : narrow) paths.push_back({"data", "page_meta", key});
  return paths;
}

// Same order of places as for the matched total, with fewer keys.
std::vector<KeyPath> build_discovery_returned_count_paths() {
  const std::vector<std::string_view> wide = {"returned_count", "returned", "returned_items", "count"};
  const std::vector<std::string_view> narrow = {"returned_count", "count"};
  std::vector<KeyPath> paths;
  for (std::string_view key : wide) paths.push_back({key});
  for (std::string_view key : wide) paths.push_back({"data", key});
  for (std::string_view key : narrow) paths.push_back({"page_meta", key});
  for (std::string_view key : narrow) paths.push_back({"meta", key});
  for (std::string_view key : narrow) paths.push_back({"data", "page_meta", key});
  return paths;
}

// Built on the first call and shared by later ones.
const std::vector<KeyPath>& discovery_matched_total_paths() {
  static const std::vector<KeyPath> paths = build_discovery_matched_total_paths();
  return paths;
}

const std::vector<KeyPath>& discovery_returned_count_paths() {
  static const std::vector<KeyPath> paths = build_discovery_returned_count_paths();
  return paths;
}

Json compact_text(const Json& value) {
  // The value must be a string, as get_ref throws on another type. Trimming comes before the cut,
  // so outer blanks use up none of the limit.
  return Json(truncate_chars(trim(value.get_ref<const std::string&>()), kTextLimit));
}

Json stub(const Json& value) {
  return Json{{"count", value.size()}, {"type", value.is_array() ? "array" : "object"}};
}

// The parameter entry of one property schema.
Json parameter_field(const std::string& name, const Json& schema, const std::vector<std::string>& required) {
  Json entry = Json::object();
  entry["name"] = name;
  // A JSON Schema type may also be an array of types; such a type is left out.
  if (const Json* type = json_member(schema, "type"); type != nullptr && type->is_string()) entry["type"] = *type;
  if (auto description = text_at(schema, "description")) {
    entry["description"] = truncate_chars(*description, kTextLimit);
  }
  if (const Json* value = json_member(schema, "default")) entry["default"] = compact_json_value_shallow(*value);
  if (const Json* values = json_member(schema, "enum"); values != nullptr && values->is_array()) {
    Json kept = Json::array();
    for (const Json& element : *values) {
      // Enum values have a tighter cap of six, below the common one.
      if (kept.size() >= 6) break;
      kept.push_back(compact_json_value_shallow(element));
    }
    entry["enum"] = std::move(kept);
  }
  // The member is written only when true; an optional parameter has no "required" at all.
  if (std::find(required.begin(), required.end(), name) != required.end()) entry["required"] = true;
  return entry;
}

std::optional<Json> parameter_fields(const Json& payload) {
  const Json* properties = json_member(payload, "properties");
  // The payload may be the schema itself or hold it under "parameter". A "properties" that is not
  // an object counts as missing and leads to the second place.
  if (properties == nullptr || !properties->is_object()) {
    properties = json_member(json_member(payload, "parameter"), "properties");
    if (properties == nullptr || !properties->is_object()) return std::nullopt;
  }
  const std::vector<std::string> required = required_param_names(payload).value_or(std::vector<std::string>{});
  Json fields = Json::array();
  for (auto it = properties->begin(); it != properties->end() && fields.size() < kMaxItems; ++it) {
    fields.push_back(parameter_field(it.key(), it.value(), required));
  }
  if (fields.empty()) return std::nullopt;
  return fields;
}

std::optional<Json> candidate_tool_names(const Json& payload, const std::optional<std::vector<Json>>& candidates) {
  Json names = Json::array();
  // Gives the loop an empty vector to refer to when there are no candidates; both sides of the
  // choice are lvalues of one type, so the candidates are not copied.
  static const std::vector<Json> kNoCandidates;
  for (const Json& candidate : candidates ? *candidates : kNoCandidates) {
    if (!candidate.is_object()) continue;
    for (std::string_view key : {"name", "title", "tool_name"}) {
      const Json* value = json_member(candidate, key);
      if (value == nullptr) continue;
      if (value->is_string()) names.push_back(*value);
      // The first of the three keys that is present settles the candidate, even when its value is
      // not a string and adds no name. Candidates that are plain strings were skipped above.
      break;
    }
  }
  // The payload's own tool_names list is a fallback, read only when the candidates gave no name.
  if (names.empty()) {
    if (const Json* listed = json_member(payload, "tool_names"); listed != nullptr && listed->is_array()) {
      for (const Json& element : *listed) {
        if (names.size() >= kMaxItems) break;
        if (auto text = text_value(element)) names.push_back(std::move(*text));
      }
    }
  }
  if (names.empty()) return std::nullopt;
  return names;
}

// Integer-valued entries of a categories object, largest count first, then by name.
std::optional<Json> ranked_categories(const Json& categories) {
  std::vector<std::pair<std::string, std::uint64_t>> pairs;
  for (auto it = categories.begin(); it != categories.end(); ++it) {
    // Entries whose value does not read as a count are dropped.
    if (auto n = count_value(it.value())) pairs.emplace_back(it.key(), *n);
  }
  // Equal counts fall back to the name, so {"b": 3, "a": 3, "c": 9} is ranked c, a, b. Sorting
  // before the cap below makes the kept entries the largest ones.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  Json out = Json::array();
  for (const auto& [name, count] : pairs) {
    if (out.size() >= kMaxItems) break;
    out.push_back(Json{{"count", count}, {"name", name}});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

Json compact_json_value(const Json& value, std::size_t depth) {
  // Strings are shortened at every depth; only containers can become stubs.
  if (value.is_string()) return compact_text(value);
  if (!value.is_array() && !value.is_object()) return value;
  if (depth == 0) return stub(value);
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) {
      // Further elements are dropped without a mark, so a list of eight may stand for a longer
      // one.
      if (out.size() >= kMaxItems) break;
      out.push_back(compact_json_value(element, depth - 1));
    }
    return out;
  }
  Json out = Json::object();
  // No cap applies here: an object with ten preferred fields keeps all ten, and the loop below
  // then adds nothing. With three preferred fields it adds up to five others.
  for (std::string_view key : kPreferredKeys) {
    if (const Json* member = json_member(value, key)) out[std::string(key)] = compact_json_value(*member, depth - 1);
  }
  for (auto it = value.begin(); it != value.end() && out.size() < kMaxItems; ++it) {
    if (out.contains(it.key())) continue;
    out[it.key()] = compact_json_value(it.value(), depth - 1);
  }
  return out;
}

Json compact_json_value_shallow(const Json& value) {
  if (value.is_string()) return compact_text(value);
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) {
      if (out.size() >= kMaxItems) break;
      // Arrays inside arrays are followed without a depth limit, each cut to eight elements.
      out.push_back(compact_json_value_shallow(element));
    }
    return out;
  }
  // One level only: {"a": {"b": 1}} becomes {"a": {"count": 1, "type": "object"}}.
  if (value.is_object()) return compact_json_value(value, 1);
  return value;
}

std::optional<std::vector<std::string>> required_param_names(const Json& object) {
  const Json* chosen = json_member(object, "required");
  // The choice goes by presence, not by type: a top-level "required" that is not an array ends the
  // search with no names.
  if (chosen == nullptr) chosen = json_member(object, "required_params");
  if (chosen == nullptr) chosen = json_member(json_member(object, "parameter"), "required");
  if (chosen == nullptr || !chosen->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const Json& element : *chosen) {
    if (names.size() >= kMaxItems) break;
    if (auto text = text_value(element)) names.push_back(std::move(*text));
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::optional<std::vector<Json>> candidate_tools_of(const Json& object) {
  const Json* tools = json_member(object, "tools");
  if (tools == nullptr || !tools->is_array()) return std::nullopt;
  std::vector<Json> candidates;
  std::size_t examined = 0;
  for (const Json& element : *tools) {
    // Counts the elements looked at, not those kept, so a blank or unusable entry among the first
    // eight is not made up for by a ninth.
    if (examined++ >= kMaxItems) break;
    if (element.is_string()) {
      if (auto text = text_value(element)) candidates.emplace_back(std::move(*text));
    } else if (element.is_object()) {
      Json candidate = Json::object();
      for (std::string_view key : kCandidateKeys) {
        if (const Json* member = json_member(element, key)) {
          candidate[std::string(key)] = compact_json_value_shallow(*member);
        }
      }
      // An object with none of the candidate keys has nothing to show and is left out.
      if (!candidate.empty()) candidates.push_back(std::move(candidate));
    }
  }
  if (candidates.empty()) return std::nullopt;
  return candidates;
}

Json summarize_mcp_discovery_result(const Json& payload) {
  if (!payload.is_object()) return compact_json_value(payload, 2);
  Json out = Json::object();
  for (std::string_view key : kCopiedKeys) {
    if (const Json* member = json_member(payload, key)) out[std::string(key)] = compact_json_value_shallow(*member);
  }
  // A matched_total copied above stands as the payload gave it; the path search only fills a gap.
  // The same goes for returned_count.
  if (!out.contains("matched_total")) {
    if (auto n = first_count_at_paths(payload, discovery_matched_total_paths())) out["matched_total"] = *n;
  }
  if (!out.contains("returned_count")) {
    if (auto n = first_count_at_paths(payload, discovery_returned_count_paths())) out["returned_count"] = *n;
  }
  if (auto required = required_param_names(payload)) out["required_params"] = json_text_array(*required);
  if (auto fields = parameter_fields(payload)) out["parameter_fields"] = std::move(*fields);
  // The candidates are read once and serve both the names and the list.
  std::optional<std::vector<Json>> candidates = candidate_tools_of(payload);
  // The names have to be read before the next line moves the candidates away.
  if (auto names = candidate_tool_names(payload, candidates)) out["candidate_tool_names"] = std::move(*names);
  if (candidates) out["candidate_tools"] = Json(std::move(*candidates));
  if (const Json* categories = json_member(payload, "categories")) {
    if (categories->is_object()) {
      // An object of categories is ranked by count, while other forms are only compacted. If no
      // entry reads as a count, no list is written.
      if (auto ranked = ranked_categories(*categories)) out["categories"] = std::move(*ranked);
    } else {
      out["categories"] = compact_json_value_shallow(*categories);
    }
    if (!out.contains("total_categories") && (categories->is_array() || categories->is_object())) {
      // The full number of entries, which may be more than the listed eight. A total_categories
      // copied from the payload takes precedence.
      out["total_categories"] = categories->size();
    }
  }
  std::size_t containers = 0;
  for (std::string_view key : kContainerKeys) {
    if (containers >= 4) break;
    if (out.contains(key)) continue;
    const Json* member = json_member(payload, key);
    // Scalars under these keys are passed over and do not use up one of the four places.
    if (member == nullptr || (!member->is_array() && !member->is_object())) continue;
    out[std::string(key)] = compact_json_value(*member, 3);
    ++containers;
  }
  // Nothing was recognised, so a general preview stands in for an empty summary.
  if (out.empty()) return compact_json_value(payload, 2);
  return out;
}

}  // namespace halvet::summary
