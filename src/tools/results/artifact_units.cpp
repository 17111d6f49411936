/*
 * Turns vectors of citation and metric units into indented JSON arrays and reads such arrays back.
 * Both writers share one template, which lets each unit append itself to a common string; both
 * readers parse the whole text as a vector in one call. Each serialize and its from_json list the
 * same keys in the same order, so a key added to one must be added to the other or it is lost in a
 * round trip. Errors leave as Status or Result values.
 */
#include "tools/results/artifact_units.h"

#include <nlohmann/json.hpp>

#include "infra/json_records.h"

namespace halvet {

namespace {

// "[", each unit on its own lines one level in, "]"; "[]" for none.
template <class Unit>
Result<std::string> write_unit_array(const std::vector<Unit>& units) {
  // Two units give "[", an indented line with the first object and its comma, an indented line
  // with the second object, then "]" on its own line.
  std::string out = "[";
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i > 0) out += ',';
    append_indented_line(out, 1);
    // The first failing unit ends the loop. The partly filled string is dropped with this frame,
    // so a caller cannot store half an array.
    if (Status s = units[i].serialize(out, 1); !s) return fail(std::move(s.error()));
  }
  // With no units this line break is skipped, which leaves "[]" on a single line.
  if (!units.empty()) append_indented_line(out, 0);
  out += ']';
  return out;
}

}  // namespace

// The order of the calls is the order of the members in the file, so moving one changes the stored
// text. The optional members come last.
Status ArtifactCitationUnit::serialize(std::string& out, std::size_t level) const {
  IndentedJsonObject o(out, level);
  o.text("artifact_ref", artifact_ref)
      .text("unit_id", unit_id)
      .enumeration("unit_kind", unit_kind)
      .text("source_type", source_type)
      .text("source_id", source_id)
      .text("source_title", source_title)
      .text("canonical_url_or_path", canonical_url_or_path)
      .text("locator", locator)
      .text("claim_preview", claim_preview)
      .real("confidence", confidence)
      .boolean("citation_ready", citation_ready)
      .record("read_target", read_target)
      .text_opt("patent_id", patent_id)
      .text_opt("patent_number", patent_number)
      .text_opt("canonical_url", canonical_url)
      .text_opt("evidence_kind", evidence_kind)
      .text_opt("artifact_source", artifact_source)
      .text_opt("artifact_locator", artifact_locator);
  // The result of the call chain above is discarded, so this is the only status the caller gets
  // for the object.
  return o.close();
}

// The reader is bound to the members of `u` and fills them in place; the type name handed to it is
// a label only.
Result<ArtifactCitationUnit> ArtifactCitationUnit::from_json(const Json& value) {
  ArtifactCitationUnit u;
  JsonObjectReader in(value, "struct ArtifactCitationUnit");
  in.required("artifact_ref", u.artifact_ref)
      .required("unit_id", u.unit_id)
      .required("unit_kind", u.unit_kind)
      .required("source_type", u.source_type)
      .required("source_id", u.source_id)
      .required("source_title", u.source_title)
      .required("canonical_url_or_path", u.canonical_url_or_path)
      .required("locator", u.locator)
      .required("claim_preview", u.claim_preview)
      .required("confidence", u.confidence)
      .required("citation_ready", u.citation_ready)
      .required("read_target", u.read_target)
      .optional("patent_id", u.patent_id)
      .optional("patent_number", u.patent_number)
      .optional("canonical_url", u.canonical_url)
      .optional("evidence_kind", u.evidence_kind)
      .optional("artifact_source", u.artifact_source)
      .optional("artifact_locator", u.artifact_locator);
  // Nothing after the chain checks for errors, so finish() alone chooses between the unit and a
  // failure. It takes `u` by move, so `u` must not be used afterwards.
  return in.finish(std::move(u));
}

// `query` is optional yet written between semantic_kind and input_digest, to keep the field order.
// `metrics` goes out as a JSON value, not as a text holding JSON.
Status ArtifactMetricUnit::serialize(std::string& out, std::size_t level) const {
  IndentedJsonObject o(out, level);
  o.text("artifact_ref", artifact_ref)
      .text("metric_unit_id", metric_unit_id)
      .enumeration("metric_kind", metric_kind)
      .text("tool_call_id", tool_call_id)
      .text("tool_name", tool_name)
      .text("semantic_kind", semantic_kind)
      .text_opt("query", query)
      .text("input_digest", input_digest)
      .json("metrics", metrics)
      .record("read_target", read_target);
  return o.close();
}

// `query` is the one member that may be missing here; `metrics` must be present.
Result<ArtifactMetricUnit> ArtifactMetricUnit::from_json(const Json& value) {
  ArtifactMetricUnit u;
  JsonObjectReader in(value, "struct ArtifactMetricUnit");
  in.required("artifact_ref", u.artifact_ref)
      .required("metric_unit_id", u.metric_unit_id)
      .required("metric_kind", u.metric_kind)
      .required("tool_call_id", u.tool_call_id)
      .required("tool_name", u.tool_name)
      .required("semantic_kind", u.semantic_kind)
      .optional("query", u.query)
      .required("input_digest", u.input_digest)
      .required("metrics", u.metrics)
      .required("read_target", u.read_target);
  return in.finish(std::move(u));
}

Result<std::string> write_citation_units(const std::vector<ArtifactCitationUnit>& units) {
  return write_unit_array(units);
}

Result<std::string> write_metric_units(const std::vector<ArtifactMetricUnit>& units) {
  return write_unit_array(units);
}

Result<std::vector<ArtifactCitationUnit>> read_citation_units(std::string_view text) {
  return parse_json_as<std::vector<ArtifactCitationUnit>>(text);
}

Result<std::vector<ArtifactMetricUnit>> read_metric_units(std::string_view text) {
  return parse_json_as<std::vector<ArtifactMetricUnit>>(text);
}

}  // namespace halvet
