/*
 * Builds the envelope of a finished tool call: a record that says what came back, how complete it
 * is and where it can be read in full. The builder first picks one payload, from the stored
 * artifact or the result, and takes size, shape and read mode from that choice, while error,
 * counts and category are read from the result itself. The steps run in a fixed order because
 * later ones use fields set earlier; the read plan, for instance, needs the finished summary. The
 * fallback at the end writes a minimal error object without running these steps.
 */
#include "tools/results/tool_result_envelope.h"

#include <algorithm>
#include <limits>

#include "infra/context_settings.h"
#include "infra/remote_config.h"
#include "infra/saturating.h"
#include "infra/text.h"
#include "infra/tool_result/result_digest.h"
#include "mcp/mcp_result.h"
#include "tools/results/derived_view.h"
#include "tools/results/path_references.h"
#include "tools/results/result_attachments.h"
#include "tools/results/result_extraction.h"
#include "tools/results/result_normalize.h"
#include "tools/results/search_provenance.h"
#include "tools/results/summary_values.h"
#include "tools/results/tool_call_helpers.h"
#include "tools/results/tool_result_category.h"
#include "tools/results/tool_result_prompt_view.h"

namespace halvet {

namespace {

// The raw source, read payload and payload kind an envelope describes.
struct ReadSource {
  // False means that payload is the whole wire result, and kind then stays none.
  bool primary = false;
  const Json* payload = nullptr;  // in the stored artifact or the result; never copied
  McpPrimaryPayloadKind kind = McpPrimaryPayloadKind::none;
};

// An object with text_preview as its only member counts as text; {"text_preview": "abc", "size":
// 3} does not, because the second member makes it structured.
bool is_text_blob_value(const Json& value) {
  if (value.is_string()) return true;
  if (!value.is_object() || value.size() != 1) return false;
  const Json* preview = json_member(value, "text_preview");
  return preview != nullptr && preview->is_string();
}

// The result's structured or text primary payload, as persist_tool_result_artifact stores it.
const Json* extracted_value(const ResultPayload& view) {
  const McpPrimaryPayload& extracted = view.primary();
  const bool storable = extracted.kind == McpPrimaryPayloadKind::structured || extracted.kind == McpPrimaryPayloadKind::text;
  // The pointer leads into the payload held by the view, so the view must outlive it.
  return storable && extracted.value ? &*extracted.value : nullptr;
}

ReadSource choose_read_source(const ResultPayload& view, const std::optional<StoredToolResultArtifact>& stored) {
  ReadSource out;
  if (stored) {
    const ToolResultArtifactManifest& m = stored->manifest;
    // A text preview never counts as usable, even when the manifest says that a primary payload is
    // present.
    const bool primary_usable = m.primary_payload_present && m.primary_payload_kind != McpPrimaryPayloadKind::text_preview;
    // An unknown quality is treated as a summary only when the payload is a preview; for other
    // kinds it does not count against the primary payload.
    const bool summary_quality =
        m.preferred_read_quality == ToolResultSourceQuality::derived_summary ||
        (m.preferred_read_quality == ToolResultSourceQuality::unknown &&
         m.primary_payload_kind == McpPrimaryPayloadKind::text_preview);
    // A record from persist_tool_result_artifact carries no payload of its own: the one it
    // stored is the result's, extracted again here.
    const Json* primary_value = stored->primary_payload ? &*stored->primary_payload
                                : m.primary_payload_present && extracted_value(view) ? extracted_value(view)
                                                                                     : nullptr;
    // A usable primary payload wins even when the manifest prefers the wire result. A preview is
    // taken only when the manifest prefers the primary payload and its quality is not that of a
    // summary. For example, a preview of unknown quality loses to the wire result, while a text
    // payload marked derived_summary is still chosen.
    const bool choose_primary =
        primary_value != nullptr &&
        ((m.preferred_read_source == ToolResultRawSource::primary_payload && (!summary_quality || primary_usable)) ||
         (m.preferred_read_source == ToolResultRawSource::wire_result && primary_usable));
    if (choose_primary) {
      out.primary = true;
      out.payload = primary_value;
      out.kind = m.primary_payload_kind;
      // A manifest may hold a payload without naming its kind; the kind is then worked out from
      // the value, so that a primary source is never recorded with kind none.
      if (out.kind == McpPrimaryPayloadKind::none) {
        out.kind = is_text_blob_value(*out.payload) ? McpPrimaryPayloadKind::text : McpPrimaryPayloadKind::structured;
      }
    } else {
      out.payload = &stored->wire_result;
    }
    return out;
  }
  const McpPrimaryPayload& extracted = view.primary();
  // Without a stored artifact the same preference holds: a structured or text payload first,
  // otherwise the whole result.
  if ((extracted.kind == McpPrimaryPayloadKind::structured || extracted.kind == McpPrimaryPayloadKind::text) &&
      extracted.value) {
    out.primary = true;
    out.payload = &*extracted.value;
    out.kind = extracted.kind;
  } else {
    out.payload = &view.result();
  }
  return out;
}

struct Counts {
  std::optional<std::uint64_t> returned;
  std::optional<std::uint64_t> total;
  // Set when the numbers count fetched items. The gap between returned and total then includes
  // failures, so it must not be reported as a page of a longer list.
  bool from_fetch = false;
};

Counts read_counts(const std::optional<SearchResultExtraction>& patent, const std::optional<WebSearchRows>& web,
                   const Json* arguments, const ResultPayload& view) {
  Counts c;
  if (patent) {
    c.returned = patent->returned_count;
    // With no known total the returned count stands in for it, which keeps the coverage from
    // becoming "page".
    c.total = patent->matched_total.value_or(patent->returned_count);
    return c;
  }
  if (web) {
    c.returned = web->returned_count;
    c.total = web->matched_total.value_or(web->returned_count);
    return c;
  }
  if (auto fetch = read_fetch_result_counts(arguments, view)) {
    c.from_fetch = true;
    c.returned = fetch->success_count;
    // The stated total may be lower than the items accounted for: total 2 with 3 successes and 1
    // failure gives 4. The saturating sum cannot wrap round to a small number.
    c.total = std::max(fetch->total, saturating_add(fetch->success_count, fetch->failed_count));
    return c;
  }
  const Json& v = view.payload();
  c.returned = returned_count_of(v);
  // An explicit count wins over the array length; success_count is tried only for a payload that
  // is not an array.
  if (!c.returned) {
    if (v.is_array()) {
      c.returned = v.size();
    } else {
      c.returned = summary::unsigned_at(v, "success_count");
    }
  }
  c.total = matched_total_of(v);
  if (!c.total) c.total = summary::unsigned_at(v, "total_tools");
  if (!c.total) c.total = summary::unsigned_at(v, "total_matches");
  // If no total was found, the returned count is used; both stay empty when neither is known.
  if (!c.total) c.total = c.returned;
  return c;
}

// The path_handles of a raw result: texts, or objects' "handle" texts, non-blank, trimmed,
// duplicates kept; and the "path" texts of its object entries.
void read_result_handles(const Json& result, std::vector<std::string>& handles, std::vector<std::string>& paths) {
  const Json* list = json_member(result, "path_handles");
  if (list == nullptr || !list->is_array()) return;
  for (const Json& element : *list) {
    // An element gives at most one handle. Its path is read separately below, so an object without
    // a handle can still add a path.
    if (auto text = summary::text_value(element)) {
      handles.push_back(std::move(*text));
    } else if (auto handle = summary::text_at(element, "handle")) {
      handles.push_back(std::move(*handle));
    }
    if (auto path = summary::text_at(element, "path")) paths.push_back(std::move(*path));
  }
}

}  // namespace

std::optional<std::string> envelope_error_text(const Json& result) {
  const Json* error = json_member(result, "error");
  if (error == nullptr || error->is_null()) return std::nullopt;
  if (error->is_string()) {
    const std::string_view text = trim(error->get_ref<const std::string&>());
    // A blank error text counts as no error, so by itself it does not set the status to "error".
    if (text.empty()) return std::nullopt;
    return truncate_chars(text, 220);
  }
  // A value of another type, such as {"code": 5}, is kept as its JSON text, cut to the same length
  // as a plain message.
  return truncate_chars(to_json_text(*error), 220);
}

std::uint64_t parse_raw_context_max_chars(std::optional<std::string_view> value) {
  // A setting that is missing or not accepted by the parser gives the default limit.
  return parse_count_setting(value, kMinRawContextMaxChars).value_or(kDefaultRawContextMaxChars);
}

std::uint64_t raw_context_max_chars() { return tool_result_raw_context_max_chars(); }

std::uint64_t compact_json_chars(const Json& value) {
  Result<std::string> text = checked_json_text(value);
  // Even JSON null takes four characters, so 0 means that the value could not be serialised, not
  // that it was empty.
  return text ? scalar_count(*text) : 0;
}

ToolResultEnvelopeV2 build_envelope_record(const LiveSessionRuntime& session, std::string_view request_id,
                                           std::uint32_t step, const LlmToolCall& call, const Json& result,
                                           const std::optional<StoredToolResultArtifact>& stored) {
  return build_envelope_record_with_limit(session, request_id, step, call, result, stored, raw_context_max_chars());
}

ToolResultEnvelopeV2 build_envelope_record_with_limit(const LiveSessionRuntime& session, std::string_view request_id,
                                                      std::uint32_t step, const LlmToolCall& call, const Json& result,
                                                      const std::optional<StoredToolResultArtifact>& stored,
                                                      std::uint64_t raw_limit) {
  const std::string& tool_name = call.name;
  const Json& arguments = call.arguments;
  const Json* args = arguments_or_null(arguments);
  ToolResultEnvelopeV2 e;
  // The MCP payload is extracted once and read by every step below.
  const ResultPayload view(result);

  // 1. Artifact ref.
  e.artifact_ref = stored ? stored->artifact_ref : make_tool_result_artifact_ref(request_id, step, call.id);

  // 2. Read payload and raw-source profile.
  const ReadSource source = choose_read_source(view, stored);
  // The profile is taken from the chosen payload, not from the whole result, so that shape,
  // quality and read mode describe the source named in the envelope.
  const ToolResultSourceProfile profile = profile_tool_result_source(source.primary, *source.payload, source.kind);
  e.raw_source = source.primary ? ToolResultRawSource::primary_payload : ToolResultRawSource::wire_result;
  e.preferred_read_source = e.raw_source;
  e.raw_shape = profile.raw_shape;
  e.primary_payload_kind = source.kind;
  e.raw_source_quality = profile.preferred_read_quality;
  e.preferred_read_quality = profile.preferred_read_quality;
  e.json_pointer_supported = profile.json_pointer_supported;
  e.preferred_read_mode = profile.preferred_read_mode;

  // 3. Skill script runs read a compacted payload.
  const std::string base = tool_base_name(tool_name);
  // Declared at this level because payload refers to it until the read plan is built; in a
  // narrower scope that reference would dangle.
  std::optional<Json> compacted;
  if (base == "skills") compacted = compact_skill_script_payload(*source.payload, base, result);
  // Size, excerpt, notices and read plan use this payload, while the profile above describes the
  // one before compaction.
  const Json& payload = compacted ? *compacted : *source.payload;

  // 4. Prompt view (the search extractions also give the counts of step 8).
  std::optional<SearchResultExtraction> patent = extract_search_query(args, view);
  std::optional<WebSearchRows> web;
  if (patent) {
    // The query extraction goes first and the web rows are tried only without it, so at most one
    // of the two is set when the counts are read.
    e.prompt_view = build_search_prompt_view("patent_paper_search", patent->rows);
  } else if ((web = extract_search_result_rows(tool_name, args, view))) {
    std::vector<Json> rows;
    rows.reserve(web->rows.size());
    for (const auto& row : web->rows) rows.push_back(row.meta);
    e.prompt_view = build_search_prompt_view("web_search", std::move(rows));
  }

  // 5. Raw payload bounded by the raw context limit.
  if (stored && e.prompt_view) {
    // The stored artifact holds the data and the prompt view shows the rows, so the payload is
    // only measured here and no raw copy is added. A size equal to the limit is not truncated:
    // with a limit of 1000, 1000 passes and 1001 does not.
    e.raw_size_chars = compact_json_chars(payload);
    e.raw_truncated = e.raw_size_chars > raw_limit;
  } else {
    LimitedJson limited = limit_json_chars(payload, static_cast<std::size_t>(raw_limit));
    e.raw_size_chars = limited.total_chars;
    e.raw_truncated = limited.truncated;
    e.raw_excerpt = std::move(limited.excerpt);
    e.raw_payload = std::move(limited.payload);
  }
  // A stored artifact is enough for this to be true, even when the envelope carries neither
  // payload nor excerpt.
  e.raw_available = stored.has_value() || e.raw_payload.has_value() || e.raw_excerpt.has_value();

  // 6. Error and status.
  e.error = envelope_error_text(result);
  // An error text or an error reported by the payload overrides whatever tool_result_status would
  // say.
  e.status =
      e.error || result_reports_error(view) ? std::string("error") : std::string(tool_result_status(result, false));

  // 7. Derived view.
  e.derived = build_derived_view(tool_name, args, view, e.prompt_view.has_value());

  // 8. Counts and coverage.
  const Counts counts = read_counts(patent, web, args, view);
  e.returned_count = counts.returned;
  e.total_count = counts.total;
  // Paging takes priority over truncation: 10 returned of 250 is "page" even if the raw payload
  // was cut. A fetch with 3 successes of 5 skips this branch and is judged by truncation alone.
  if (!counts.from_fetch && counts.returned && counts.total && *counts.returned < *counts.total) {
    e.coverage = "page";
  } else {
    e.coverage = e.raw_truncated ? "summary" : "full";
  }

  // 9. Result summary and category.
  e.result_summary = summary::build_search_provenance_guidance(tool_name, args, view);
  // A result that lists only part of what it made says so in the summary, which every fit
  // of the envelope keeps: the raw payload and the derived view may be cut before its counts.
  if (std::optional<Json> notices = result_notices(payload)) {
    bool partial = false;
    // One key ending in "_omitted" is enough; all the notices are then merged, not just that one.
    for (auto it = notices->begin(); it != notices->end(); ++it) partial = partial || it.key().ends_with("_omitted");
    if (partial) {
      if (!e.result_summary || !e.result_summary->is_object()) e.result_summary = Json::object();
      // The notices replace summary entries of the same name. A summary that is not an object has
      // been replaced by an empty one just above, since it could not take keys.
      e.result_summary->update(*notices);
    }
  }
  e.result_category = classify_result_category(tool_name, arguments, view);

  // 10. Capabilities.
  e.available_capabilities = collect_result_capabilities(tool_name, arguments, view, e.raw_source_quality);

  // 11. Files and references.
  std::vector<std::string> handle_paths;
  if (stored) {
    e.path_handles = stored->manifest.path_handles;
    e.output_paths = stored->manifest.output_paths;
  } else {
    e.output_paths = normalize_tool_result(tool_name, view);
  }
  {
    std::vector<std::string> raw_handles;
    // Runs with a stored artifact too, because the paths may still be needed to choose the display
    // reference; only the handles are then dropped in favour of the manifest's.
    read_result_handles(result, raw_handles, handle_paths);
    if (!stored) e.path_handles = std::move(raw_handles);
  }
  if (stored && stored->manifest.display_ref) {
    e.display_ref = stored->manifest.display_ref;
  } else {
    // Must come before the lists are cut below, or the least reference could be among the entries
    // removed.
    e.display_ref = least_path_reference(session, e.output_paths, e.path_handles, handle_paths);
  }
  e.recovery_entry_ref = e.display_ref;
  // Only a summary that already exists gets these keys; none is created just to hold them.
  if (e.result_summary && e.result_summary->is_object()) {
    (*e.result_summary)["result_category"] = std::string(json_enum_name(e.result_category));
    if (e.display_ref) (*e.result_summary)["display_ref"] = *e.display_ref;
    if (e.recovery_entry_ref) (*e.result_summary)["recovery_entry_ref"] = *e.recovery_entry_ref;
  }
  // Receives the full list of output paths, which is why the cut comes afterwards.
  e.artifacts = collect_result_attachments(session.image_assets, result, e.output_paths, e.artifact_ref);
  // The model reads the envelope at every later step: a run that made hundreds of files lists
  // the first of them here, and the summary says how many the stored result holds.
  if (e.output_paths.size() > kEnvelopeListedOutputs || e.artifacts.size() > kEnvelopeListedOutputs) {
    if (!e.result_summary || !e.result_summary->is_object()) e.result_summary = Json::object();
    (*e.result_summary)["envelope_lists_cut"] =
        Json{{"output_paths", e.output_paths.size()}, {"artifacts", e.artifacts.size()}, {"shown", kEnvelopeListedOutputs},
             {"full_lists_in", e.artifact_ref}};
    // The sizes are written to the summary before this, so they give the full numbers. Each list
    // is tested on its own because resizing a shorter one would pad it with empty entries.
    if (e.output_paths.size() > kEnvelopeListedOutputs) e.output_paths.resize(kEnvelopeListedOutputs);
    if (e.artifacts.size() > kEnvelopeListedOutputs) e.artifacts.resize(kEnvelopeListedOutputs);
  }

  // 12. Confidence.
  const bool exact_and_whole =
      e.raw_source_quality != ToolResultSourceQuality::derived_summary && !e.raw_truncated;
  const bool mcp_tool = summary::is_mcp_tool_name(tool_name);
  // These tests use the full tool name, not the base name, so a prefixed tool such as
  // "mcp_docs__files" has to earn "high" through an exact, untruncated payload. Failing that, an
  // MCP tool gets "low" and other tools "medium".
  if (ascii_iequals(tool_name, "ask") || ascii_iequals(tool_name, "files") || ascii_iequals(tool_name, "skills") ||
      ascii_iequals(tool_name, "tool_result_read") || exact_and_whole) {
    e.derived_confidence = "high";
  } else {
    e.derived_confidence = mcp_tool ? "low" : "medium";
  }
  // Even an exact and whole MCP result is flagged when no capability was recognised in it.
  e.unknown_fields_possible = !exact_and_whole || (mcp_tool && e.available_capabilities.empty());

  // 13. Exact read plan.
  EnvelopeReadPlanInputs plan;
  plan.artifact_ref = e.artifact_ref;
  plan.preferred_read_source = e.preferred_read_source;
  plan.preferred_read_quality = e.preferred_read_quality;
  plan.preferred_read_mode = e.preferred_read_mode;
  plan.raw_source_quality = e.raw_source_quality;
  plan.json_pointer_supported = e.json_pointer_supported;
  // For a skill script run this is the compacted payload, the same one that was measured for the
  // envelope.
  plan.payload = &payload;
  // Points into the record itself, so the plan is built only after the last change to the summary.
  plan.result_summary = e.result_summary ? &*e.result_summary : nullptr;
  plan.manifest_given = stored.has_value();
  e.exact_read_plan = envelope_exact_read_plan(plan);

  // 14. Fixed values.
  e.mode = std::string(kToolResultMode);
  e.schema_version = kToolResultSchemaVersion;
  e.request_id = std::string(request_id);
  e.tool_name = tool_name;
  e.tool_call_id = call.id;
  return e;
}

Json fallback_envelope_object(std::string_view request_id, std::uint32_t step, const LlmToolCall& call,
                              const Json& result) {
  // Written with literal values instead of the steps above, so it does not depend on whatever made
  // the full envelope fail.
  Json out = Json::object();
  out["mode"] = kToolResultMode;
  out["schema_version"] = kToolResultSchemaVersion;
  out["request_id"] = request_id;
  // Made from the same three parts as in the builder when nothing is stored, so both forms of the
  // envelope name the same artifact.
  out["artifact_ref"] = make_tool_result_artifact_ref(request_id, step, call.id);
  out["tool_name"] = call.name;
  out["tool_call_id"] = call.id;
  out["status"] = "error";
  out["coverage"] = "summary";
  out["raw_source"] = "wire_result";
  out["raw_source_quality"] = "exact_structured";
  out["raw_shape"] = "structured_json";
  out["primary_payload_kind"] = "none";
  out["raw_available"] = true;
  // The object carries no payload or excerpt, so it reports a cut; the size below tells how much
  // was left out, or is 0 if the result itself cannot be serialised.
  out["raw_truncated"] = true;
  out["raw_size_chars"] = compact_json_chars(result);
  out["json_pointer_supported"] = true;
  out["preferred_read_source"] = "wire_result";
  out["preferred_read_quality"] = "exact_structured";
  out["preferred_read_mode"] = "json_pointer";
  out["derived_confidence"] = "low";
  // Nothing was examined here, so the confidence is low and the capability and artifact lists stay
  // empty.
  out["unknown_fields_possible"] = true;
  out["available_capabilities"] = Json::array();
  out["artifacts"] = Json::array();
  out["error"] = "tool_result_envelope_serialize_failed";
  return out;
}

}  // namespace halvet
