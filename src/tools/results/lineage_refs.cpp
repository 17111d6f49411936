/*
 * Collects the artifact references that tell where a tool result came from and writes them into
 * its summary as three lists. For each list the summary, the result and the arguments are read in
 * that order and merged without repeats. Two kinds of call also name the artifact they read, which
 * joins the sources and sets an inferred confidence. A confidence given by the result or the
 * arguments fills in when nothing has set one by then.
 */
#include "tools/results/lineage_refs.h"

#include <array>
#include <optional>

#include "infra/text.h"
#include "tools/results/provenance.h"
#include "tools/results/summary_values.h"

namespace halvet::summary {

namespace {

constexpr std::array<std::string_view, 4> kSourceKeys = {"source_artifact_refs", "source_artifact_ref",
                                                         "upstream_artifact_refs", "upstream_artifact_ref"};
constexpr std::array<std::string_view, 2> kInputKeys = {"input_artifact_refs", "input_artifact_ref"};
constexpr std::array<std::string_view, 3> kDerivedKeys = {"derived_from_refs", "derived_from_ref", "derived_from"};

void merge_refs(std::vector<std::string>& into, const std::vector<std::string>& refs) {
  for (const std::string& ref : refs) push_unique_string(into, ref);
}

// The group's references from the snapshot, then the result, then the arguments.
std::vector<std::string> gather(std::span<const std::string_view> keys, const Json& snapshot, const Json& result,
                                const Json* arguments) {
  // The first appearance fixes the place: a, b in the snapshot and b, c in the result give a, b,
  // c.
  std::vector<std::string> refs = collect_lineage_refs_at_keys(snapshot, keys);
  merge_refs(refs, collect_lineage_refs_at_keys(result, keys));
  if (arguments != nullptr) merge_refs(refs, collect_lineage_refs_at_keys(*arguments, keys));
  return refs;
}

std::optional<std::string> argument_or_result_text(const Json* arguments, const Json& result, std::string_view key) {
  if (auto text = trimmed_string_field(arguments, key)) return text;
  return trimmed_string_field(&result, key);
}

void set_confidence_if_absent(Json& summary, std::string_view confidence) {
  if (!summary.contains("lineage_confidence")) summary["lineage_confidence"] = std::string(confidence);
}

}  // namespace

std::vector<std::string> collect_lineage_refs_at_keys(const Json& value, std::span<const std::string_view> keys) {
  std::vector<std::string> refs;
  if (!value.is_object()) return refs;
  for (std::string_view key : keys) {
    const Json* member = json_member(value, key);
    if (member == nullptr) continue;
    const std::array<const Json*, 1> values = {member};
    merge_refs(refs, collect_artifact_refs(values));
  }
  return refs;
}

void insert_string_list_if_absent(Json& summary, std::string_view key, const std::vector<std::string>& texts) {
  // operator[] with a key throws on a value that is neither null nor an object, so such a summary
  // is turned away here.
  if (texts.empty() || !summary.is_object() || summary.contains(key)) return;
  summary[std::string(key)] = json_text_array(texts);
}

void add_summary_lineage_refs(Json& summary, std::string_view tool_name, const Json* arguments, const Json& result) {
  if (summary.is_null()) summary = Json::object();
  if (!summary.is_object()) return;
  // A copy, so that all three groups read the summary as it stood on entry, whatever is inserted
  // below.
  const Json snapshot = summary;

  std::vector<std::string> sources = gather(kSourceKeys, snapshot, result, arguments);
  // A read sets its confidence with or without an artifact_ref; a materialize needs one.
  if (ascii_iequals(tool_name, "tool_result_read")) {
    if (auto ref = argument_or_result_text(arguments, result, "artifact_ref")) push_unique_string(sources, *ref);
    set_confidence_if_absent(summary, "inferred_from_read");
  } else if (ascii_iequals(tool_name, "files")) {
    const auto action = argument_or_result_text(arguments, result, "action");
    if (action && ascii_iequals(*action, "materialize")) {
      if (auto ref = argument_or_result_text(arguments, result, "artifact_ref")) {
        push_unique_string(sources, *ref);
        set_confidence_if_absent(summary, "inferred_from_materialize");
      }
    }
  }
  // A summary that already has this list keeps it unchanged; the references gathered here are not
  // merged into it.
  insert_string_list_if_absent(summary, "source_artifact_refs", sources);
  insert_string_list_if_absent(summary, "input_artifact_refs", gather(kInputKeys, snapshot, result, arguments));
  insert_string_list_if_absent(summary, "derived_from_refs", gather(kDerivedKeys, snapshot, result, arguments));

  // The inferred marks come first, so the result's own lineage_confidence counts only when neither
  // the summary nor the kind of call set one.
  if (summary.contains("lineage_confidence")) return;
  if (auto confidence = trimmed_string_field(&result, "lineage_confidence")) {
    summary["lineage_confidence"] = std::move(*confidence);
  } else if (auto given = trimmed_string_field(arguments, "lineage_confidence")) {
    summary["lineage_confidence"] = std::move(*given);
  }
}

}  // namespace halvet::summary
