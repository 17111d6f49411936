/*
 * Turns a stored tool result into at most two metric units, copying figures the payload already
 * reports. record_search_metrics asks summary_unit for the counts and overlap_unit for the pool
 * figures; either may return none without affecting the other. It then stamps the surviving units
 * with the same call data: reference, tool name, semantic kind, argument digest and read target.
 * overlap_unit works on a flat map of numbers that collect_numeric_leaves gathers from the nested
 * payload. No state is kept between calls.
 */
#include "chat/evidence/search_metrics.h"

#include <charconv>
#include <cmath>

#include "chat/evidence/source_identity.h"
#include "infra/crypto.h"
#include "infra/text.h"
#include "tools/results/result_extraction.h"
#include "tools/results/search_provenance.h"
#include "tools/results/search_rows.h"
#include "tools/results/summary_values.h"

namespace halvet {

namespace {

// Levels entered, counting the payload itself as the first and arrays as levels too. Five objects
// nested in each other are read; a sixth is reached with depth 0 and ignored.
constexpr int kNumericLeafDepth = 5;
constexpr std::size_t kArrayElementsVisited = 12;

// Accepts a number only if it fills the whole trimmed text: "+12.5" gives 12.5 and "1e3" gives
// 1000, while "12%", "1,200" and values outside the double range give none. from_chars takes no
// leading plus, so one is removed first and a second is refused.
std::optional<double> parse_float_text(std::string_view text) {
  text = trim(text);
  if (starts_with(text, "+")) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// from_chars also parses "inf" and "nan", which JSON cannot express as numbers, so those become
// null.
Json float_json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

ToolResultPreferredReadRequest wire_result_target(std::string_view artifact_ref) {
  ToolResultPreferredReadRequest target;
  target.artifact_ref = std::string(trim(artifact_ref));
  target.source = ToolResultRawSource::wire_result;
  return target;
}

bool looks_like_search(std::string_view tool_name, const Json& payload) {
  return extract_search_query(nullptr, payload) || is_search_result_payload(payload) ||
         contains_text(ascii_lower(tool_name), "search");
}

// Needs a returned_count; without it there is no unit, whatever other counts exist. The matched
// total is the first count found in key order, so one value can fill two metrics: returned_count
// 20 and total_count 340 give matched_total 340 and total_available 340.
std::optional<ArtifactMetricUnit> summary_unit(std::string_view tool_name, const Json& arguments,
                                               const Json& payload) {
  const std::optional<Json> summary = summary::build_search_provenance_guidance(tool_name, &arguments, payload);
  if (!summary || !summary->is_object() || summary->empty()) return std::nullopt;
  const std::optional<std::uint64_t> returned = summary::count_at(*summary, "returned_count");
  if (!returned) return std::nullopt;
  std::optional<std::uint64_t> matched;
  for (std::string_view key : {"matched_total", "total_hits", "total_available", "total_count"})
    if (!matched) matched = summary::count_at(*summary, key);
  std::optional<std::uint64_t> available = summary::count_at(*summary, "total_available");
  if (!available) available = summary::count_at(*summary, "total_count");
  if (!looks_like_search(tool_name, payload)) return std::nullopt;
  ArtifactMetricUnit unit;
  unit.metric_kind = ArtifactMetricKind::search_summary;
  unit.query = search_query_of_call(arguments, &*summary);
  unit.metrics = Json::object();
  // A count the tool did not report is left out instead of stored as 0, so readers can tell
  // unknown from none.
  if (matched) unit.metrics["matched_total"] = *matched;
  unit.metrics["returned_count"] = *returned;
  if (available) unit.metrics["total_available"] = *available;
  return unit;
}

// One recognised figure is enough for a unit, and the missing ones are simply absent. The names
// are looked up in the flattened leaves, so they may sit deep in the payload, but the artifact
// references are taken from its top level only.
std::optional<ArtifactMetricUnit> overlap_unit(const Json& arguments, const Json& payload) {
  std::map<std::string, double> leaves;
  collect_numeric_leaves(payload, kNumericLeafDepth, leaves);
  if (leaves.empty()) return std::nullopt;
  Json metrics = Json::object();
  // The first name present decides, even when its value is not finite and is stored as null; the
  // shorter alias is not tried after that.
  auto take = [&](std::string_view key, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
      if (auto it = leaves.find(std::string(name)); it != leaves.end()) {
        metrics[std::string(key)] = float_json(it->second);
        return;
      }
    }
  };
  take("n_k", {"n_k"});
  take("n_s", {"n_s"});
  take("n_ks", {"n_ks"});
  take("chapman_estimate", {"chapman_estimate", "chapman"});
  take("recall_estimate", {"recall_estimate", "recall"});
  if (metrics.empty()) return std::nullopt;
  if (payload.is_object()) {
    if (const Json* refs = json_member(payload, "source_artifact_refs"))
      metrics["source_artifact_refs"] = *refs;
    else if (const Json* other = json_member(payload, "artifact_refs"))
      metrics["source_artifact_refs"] = *other;
  }
  ArtifactMetricUnit unit;
  unit.metric_kind = ArtifactMetricKind::search_overlap;
  unit.query = search_query_of_call(arguments, nullptr);
  unit.metrics = std::move(metrics);
  return unit;
}

}  // namespace

std::string search_semantic_kind(std::string_view tool_name) {
  const std::string name = ascii_lower(trim(tool_name));
  // Tested before "search", because a name such as "web_search" holds both words.
  if (contains_text(name, "web")) return "web_search";
  if (contains_text(name, "search")) return "search";
  return "generic";
}

// A missing, non-string or blank query in the summary falls through to the arguments.
std::optional<std::string> search_query_of_call(const Json& arguments, const Json* summary) {
  if (summary)
    if (const Json* query = json_member(*summary, "query"); query && query->is_string())
      if (const std::string_view text = trim(query->get_ref<const std::string&>()); !text.empty())
        return std::string(text);
  if (!arguments.is_object()) return std::nullopt;
  for (std::string_view key : {"query", "q", "search", "pattern"}) {
    const Json* value = json_member(arguments, key);
    if (!value || !value->is_string()) continue;
    const std::string_view text = trim(value->get_ref<const std::string&>());
    // A non-string value moves on to the next key, but a blank string ends the lookup. With query
    // 7 and q " laser " the result is "laser"; with query " " and q "laser" it is none.
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

std::string input_digest_of_arguments(const Json& arguments) { return "sha256:" + sha256_hex(to_json_text(arguments)); }

// Walks depth first, so the value kept for a name depends on visiting order, not on nesting level.
// In {"a": {"n_k": 3}, "n_k": 9} the member "a" is entered first and n_k becomes 3. Bare numbers
// inside arrays have no key and are not collected.
void collect_numeric_leaves(const Json& value, int depth, std::map<std::string, double>& leaves) {
  if (depth <= 0) return;
  if (value.is_array()) {
    std::size_t visited = 0;
    for (const Json& element : value) {
      if (visited++ == kArrayElementsVisited) break;
      collect_numeric_leaves(element, depth - 1, leaves);
    }
    return;
  }
  if (!value.is_object()) return;
  // The JSON object keeps its members in ascending byte order of their names.
  for (const auto& [key, member] : value.items()) {
    std::optional<double> number;
    if (member.is_number())
      number = member.get<double>();
    else if (member.is_string())
      number = parse_float_text(member.get_ref<const std::string&>());
    // Inserted before the member is descended into, and never overwritten. Keys that differ only
    // in case or outer spaces share one entry: "N_K" sorts before "n_k", so its value stays.
    if (number) leaves.try_emplace(ascii_lower(trim(key)), *number);
    collect_numeric_leaves(member, depth - 1, leaves);
  }
}

std::vector<ArtifactMetricUnit> record_search_metrics(std::string_view tool_name, const Json& arguments,
                                                      const Json& payload, std::string_view artifact_ref,
                                                      std::string_view tool_call_id) {
  std::vector<ArtifactMetricUnit> units;
  if (std::optional<ArtifactMetricUnit> summary = summary_unit(tool_name, arguments, payload))
    units.push_back(std::move(*summary));
  if (std::optional<ArtifactMetricUnit> overlap = overlap_unit(arguments, payload)) units.push_back(std::move(*overlap));
  // Computed once, since both units come from the same call.
  const std::string digest = input_digest_of_arguments(arguments);
  for (ArtifactMetricUnit& unit : units) {
    const bool summary = unit.metric_kind == ArtifactMetricKind::search_summary;
    unit.artifact_ref = std::string(artifact_ref);
    // The suffix keeps the two ids of one call apart: call id "c7" gives "mu_c7_summary" and
    // "mu_c7_overlap". This holds because there is at most one unit of each kind.
    unit.metric_unit_id = concat("mu_", tool_call_id, summary ? "_summary" : "_overlap");
    unit.tool_call_id = std::string(tool_call_id);
    unit.tool_name = std::string(tool_name);
    unit.semantic_kind = search_semantic_kind(tool_name);
    unit.input_digest = digest;
    unit.read_target = wire_result_target(artifact_ref);
  }
  return units;
}

}  // namespace halvet
