#include "tools/results/followup_bundle.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

#include "infra/files.h"
#include "infra/text.h"
#include "runtime/session/mcp_session_records.h"
#include "tools/results/mcp_bundle.h"
#include "tools/results/summary_values.h"
#include "tools/results/image_analysis.h"
#include "tools/results/session_path_handle.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBundleFollowUpHint = "Read manifest.json first, then follow primary_ref for precise recovery.";

// ---- Envelope readers ---------------------------------------------------------------------

const Json* envelope_summary_object(const Json& envelope) {
  const Json* summary = json_member(envelope, "result_summary");
  return summary != nullptr && summary->is_object() ? summary : nullptr;
}

// For each key in order: result_summary's, then the envelope's own; the first non-negative
// JSON integer (texts and fractions are no count here).
std::optional<std::uint64_t> first_u64_at_keys(const Json& envelope, std::initializer_list<std::string_view> keys) {
  const Json* summary = envelope_summary_object(envelope);
  for (std::string_view key : keys) {
    if (summary != nullptr) {
      if (auto n = summary::count_at(*summary, key)) return n;
    }
    if (auto n = summary::count_at(envelope, key)) return n;
  }
  return std::nullopt;
}

// result_summary's non-blank text under the key, else the envelope's own; trimmed.
std::optional<std::string> summary_or_top_string(const Json& envelope, std::string_view key) {
  if (const Json* summary = envelope_summary_object(envelope)) {
    if (auto text = summary::text_at(*summary, key)) return text;
  }
  return summary::text_at(envelope, key);
}

// The top-level available_capabilities when the key is there (an array or nothing), else
// result_summary's; the array's non-blank texts, trimmed.
std::vector<std::string> capability_list(const Json& envelope) {
  const Json* chosen = json_member(envelope, "available_capabilities");
  if (chosen == nullptr) chosen = json_member(envelope_summary_object(envelope), "available_capabilities");
  if (chosen == nullptr || !chosen->is_array()) return {};
  return summary::collect_trimmed_strings(*chosen);
}

void push_capability(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

std::vector<std::string> unique_capabilities(std::vector<std::string> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (std::string& text : texts) push_capability(out, std::move(text));
  return out;
}

// ---- The three plans ----------------------------------------------------------------------

const Json* rows_in_output(const Json& output) {
  static const std::array<std::array<std::string_view, 2>, 6> kRowPointers = {{
      {"results", ""}, {"items", ""}, {"rows", ""}, {"docs", ""}, {"hits", ""}, {"data", "docs"}}};
  for (const auto& pointer : kRowPointers) {
    const Json* found = json_member(output, pointer[0]);
    if (found != nullptr && !pointer[1].empty()) found = json_member(*found, pointer[1]);
    if (found == nullptr || !found->is_array()) continue;
    if (std::all_of(found->begin(), found->end(), [](const Json& row) { return row.is_object(); })) return found;
  }
  return nullptr;
}

std::string_view mcp_primary_kind(const GenericMcpBundleBlueprint& blueprint) {
  if (blueprint.primary_file_kind == GenericMcpPrimaryFileKind::results_ndjson) return "rows_ndjson";
  switch (blueprint.summary.primary_payload_kind) {
    case GenericMcpPrimaryPayloadKind::text:
      return "text_json";
    case GenericMcpPrimaryPayloadKind::text_preview:
      return "text_preview_json";
    case GenericMcpPrimaryPayloadKind::structured:
    case GenericMcpPrimaryPayloadKind::none:
      break;
  }
  return "json_object";
}

BundlePlan mcp_bundle_plan(std::string_view tool_name, const Json& output, const Json& envelope) {
  GenericMcpBundleBlueprint blueprint = write_mcp_followup_bundle(tool_name, output);
  BundlePlan plan;
  const std::string kind(mcp_primary_kind(blueprint));
  std::optional<std::string> primary_bytes;
  for (BundleFile& file : blueprint.files) {
    if (file.path == blueprint.primary_file_path && !primary_bytes) {
      primary_bytes = std::move(file.bytes);
    } else if (file.path == blueprint.summary_file_path && !plan.summary_text) {
      plan.summary_text = std::move(file.bytes);
    }
  }
  plan.primary = {blueprint.primary_file_path, kind, BundlePayload::of_text(primary_bytes.value_or(std::string()))};
  plan.counts.returned = blueprint.summary.returned_count;
  plan.counts.total = blueprint.summary.total_count;
  plan.capabilities = unique_capabilities(capability_list(envelope));
  push_capability(plan.capabilities, "files_readable");
  if (kind == "rows_ndjson") push_capability(plan.capabilities, "structured_rows_readable");
  if (blueprint.summary.has_more == true) push_capability(plan.capabilities, "continuable");
  return plan;
}

std::optional<std::uint64_t> first_count_of(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto n = summary::count_at(object, key)) return n;
  }
  return std::nullopt;
}

BundlePlan image_bundle_plan(ImageAnalysisBundleBlueprint blueprint) {
  BundlePlan plan;
  plan.counts.returned = first_count_of(blueprint.counts, {"ready", "images_analyzed"});
  plan.counts.total = first_count_of(blueprint.counts, {"total", "total_in_scope"});
  plan.counts.remaining = first_count_of(blueprint.counts, {"remaining"});
  plan.primary = {std::move(blueprint.primary_file.path), std::move(blueprint.primary_kind),
                  std::move(blueprint.primary_file.payload)};
  plan.capabilities = unique_capabilities(std::move(blueprint.available_capabilities));
  for (ImageAnalysisBundleFile& extra : blueprint.extra_files) {
    const bool continuation = blueprint.continuation_path == extra.path;
    std::string kind(bundle_asset_kind(extra.path));
    plan.extra_files.push_back({{std::move(extra.path), std::move(kind), std::move(extra.payload)}, continuation});
  }
  plan.summary_text = std::move(blueprint.summary_text);
  return plan;
}

// ---- Writing ------------------------------------------------------------------------------

// Creates the file's missing parent folders below the bundle folder (which exists), then
// writes the payload through a temporary file, so a failed write leaves no partial file.
Status write_bundle_payload(const fs::path& folder, const std::string& relative, const BundlePayload& payload) {
  const fs::path path = folder / relative;
  if (path.parent_path() != folder) {
    if (Status made = create_dir_all(path.parent_path()); !made) return made;
  }
  if (payload.kind() == BundlePayload::Kind::text) return write_file_replace(path, payload.text());
  return write_file_replace(path, payload.bytes());
}

Result<std::string> handle_of(const LiveSessionRuntime& session, const fs::path& path) {
  if (auto handle = session_path_handle_for(session, path.native())) return std::move(*handle);
  return fail("failed to build session path handle for " + path.string());
}

struct BundleIdentity {
  const LlmToolCall& call;
  std::string_view request_id;
  std::uint32_t step;
};

std::string generic_summary(const BundleIdentity& id, const Json& envelope, const BundleCounts& counts,
                            const std::string& primary_ref, const std::optional<std::string>& continuation_ref) {
  std::string text = concat("- tool: ", id.call.name);
  const auto line = [&text](std::string_view label, const auto& value) { text += concat("\n- ", label, ": ", value); };
  line("tool_call_id", id.call.id);
  line("request_id", id.request_id);
  line("step", id.step);
  if (auto status = summary_or_top_string(envelope, "status")) line("status", *status);
  if (auto action = summary_or_top_string(envelope, "action")) line("action", *action);
  if (counts.returned) line("returned_count", *counts.returned);
  if (counts.total) line("total_count", *counts.total);
  if (counts.remaining) line("remaining_count", *counts.remaining);
  line("primary_ref", primary_ref);
  if (continuation_ref) line("continuation_ref", *continuation_ref);
  return text;
}

struct BundleAssetRef {
  std::string kind;
  std::string path_ref;
};

// The manifest in its declared order; keys without a value are left out.
OrderedJson bundle_manifest(const BundleIdentity& id, const Json& envelope, const BundlePlan& plan,
                            const FollowupBundleRefs& refs, const std::vector<BundleAssetRef>& assets) {
  OrderedJson out = OrderedJson::object();
  out["bundle_version"] = "v1";
  out["tool_name"] = id.call.name;
  out["tool_call_id"] = id.call.id;
  out["request_id"] = id.request_id;
  out["step"] = id.step;
  out["status"] = summary_or_top_string(envelope, "status").value_or("completed");
  out["primary_kind"] = refs.primary_kind;
  out["primary_ref"] = refs.primary_ref;
  out["summary_ref"] = refs.summary_ref;
  if (refs.continuation_ref) out["continuation_ref"] = *refs.continuation_ref;
  OrderedJson counts = OrderedJson::object();
  if (plan.counts.returned) counts["returned"] = *plan.counts.returned;
  if (plan.counts.total) counts["total"] = *plan.counts.total;
  if (plan.counts.remaining) counts["remaining"] = *plan.counts.remaining;
  out["counts"] = std::move(counts);
  if (!plan.capabilities.empty()) out["capabilities"] = plan.capabilities;
  out["follow_up"] = OrderedJson{{"mode", "files_first"}, {"hint", std::string(kBundleFollowUpHint)}};
  if (!assets.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const BundleAssetRef& asset : assets) list.push_back(OrderedJson{{"kind", asset.kind}, {"path_ref", asset.path_ref}});
    out["assets"] = std::move(list);
  }
  return out;
}

BundlePlan plan_for(const LlmToolCall& call, const Json& output, const Json& envelope) {
  if (is_images_analyze_action(&call.arguments, output)) return image_bundle_plan(build_image_analysis_bundle(output));
  if (is_mcp_tool_name(call.name)) return mcp_bundle_plan(call.name, output, envelope);
  return generic_bundle_plan(output, envelope);
}

}  // namespace

std::string_view bundle_asset_kind(std::string_view path) {
  if (path.ends_with(".json")) return "state_json";
  if (path.ends_with(".ndjson")) return "state_ndjson";
  if (path.ends_with(".md")) return "state_markdown";
  return "sidecar";
}

BundlePlan generic_bundle_plan(const Json& output, const Json& envelope) {
  BundlePlan plan;
  if (const Json* rows = rows_in_output(output)) {
    plan.primary = {"primary/results.ndjson", "rows_ndjson", BundlePayload::of_rows_ref(*rows)};
  } else if (output.is_string()) {
    plan.primary = {"primary/result.md", "text", BundlePayload::of_text(output.get_ref<const std::string&>())};
  } else {
    plan.primary = {"primary/result.json", "json_object", BundlePayload::of_json_ref(output)};
  }
  plan.counts.returned = first_u64_at_keys(envelope, {"returned_count", "ready_count"});
  plan.counts.total = first_u64_at_keys(envelope, {"total_count", "total", "previewable_count", "images_analyzed"});
  plan.counts.remaining = first_u64_at_keys(envelope, {"remaining_count"});
  plan.capabilities = unique_capabilities(capability_list(envelope));
  return plan;
}

Result<FollowupBundleRefs> write_followup_bundle(const LiveSessionRuntime& session, std::string_view request_id,
                                                 std::uint32_t step, const LlmToolCall& call, const Json& output,
                                                 const Json& envelope) {
  const BundleIdentity id{call, request_id, step};
  const fs::path folder = session.folder / "tool_bundles" / sanitize_slug(request_id) / sanitize_slug(call.id);
  // Without a session folder the bundle would land in the working folder, where no handle
  // can name it: refuse before anything is written.
  if (session.folder.empty())
    return fail("failed to build session path handle for " + (folder / "manifest.json").string());
  if (Status made = create_dir_all(folder); !made) return fail(std::move(made.error()));
  // A bundle that cannot be written whole leaves no folder: no half-written file is ever
  // read back as a result.
  const auto abandon = [&folder](std::string error) -> Result<FollowupBundleRefs> {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return fail(std::move(error));
  };

  const BundlePlan plan = plan_for(call, output, envelope);
  if (Status written = write_bundle_payload(folder, plan.primary.path, plan.primary.payload); !written)
    return abandon(std::move(written.error()));

  FollowupBundleRefs refs;
  std::vector<BundleAssetRef> assets;
  for (const BundleExtraFile& extra : plan.extra_files) {
    if (Status written = write_bundle_payload(folder, extra.file.path, extra.file.payload); !written)
      return abandon(std::move(written.error()));
    Result<std::string> handle = handle_of(session, folder / extra.file.path);
    if (!handle) return abandon(std::move(handle.error()));
    if (extra.continuation) refs.continuation_ref = *handle;
    assets.push_back({extra.file.kind, std::move(*handle)});
  }

  const fs::path manifest_path = folder / "manifest.json";
  const fs::path summary_path = folder / "summary.md";
  Result<std::string> manifest_ref = handle_of(session, manifest_path);
  if (!manifest_ref) return abandon(std::move(manifest_ref.error()));
  Result<std::string> summary_ref = handle_of(session, summary_path);
  if (!summary_ref) return abandon(std::move(summary_ref.error()));
  Result<std::string> primary_ref = handle_of(session, folder / plan.primary.path);
  if (!primary_ref) return abandon(std::move(primary_ref.error()));
  refs.manifest_ref = std::move(*manifest_ref);
  refs.summary_ref = std::move(*summary_ref);
  refs.primary_ref = std::move(*primary_ref);
  refs.primary_kind = plan.primary.kind;

  const std::string summary =
      plan.summary_text ? *plan.summary_text
                        : generic_summary(id, envelope, plan.counts, refs.primary_ref, refs.continuation_ref);
  if (Status written = write_file_replace(summary_path, summary); !written) return abandon(std::move(written.error()));

  Result<std::string> manifest = replaced_json_text(bundle_manifest(id, envelope, plan, refs, assets), 2);
  if (!manifest) return abandon(std::move(manifest.error()));
  // The manifest last: a folder with a manifest holds every file it names.
  if (Status written = write_file_replace(manifest_path, *manifest); !written) return abandon(std::move(written.error()));
  return refs;
}

}  // namespace halvet
