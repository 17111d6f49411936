#pragma once
// The follow-up bundle of one tool call: a small folder in the session,
// tool_bundles/<request slug>/<call slug>/, from which the model can re-read the call's
// full result after the conversation has compacted it. It holds the primary payload under
// primary/, any state files, summary.md and, written last as the mark of a complete
// bundle, manifest.json. Image-analysis calls, MCP tool calls and every other call each
// have their own way of building the bundle's plan; one procedure writes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/results/artifact_store.h"
#include "tools/results/bundle_payload.h"

namespace halvet {

// One file of a bundle's plan: its path in the bundle folder ("/" separated), its kind
// (the bundle's primary kind for the primary file, the asset kind for a state file) and
// its content.
struct BundleFileSpec {
  std::string path;
  std::string kind;
  BundlePayload payload;
};

struct BundleCounts {
  std::optional<std::uint64_t> returned;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> remaining;
};

struct BundleExtraFile {
  BundleFileSpec file;
  bool continuation = false;
};

// What one of the three ways produces before anything is written.
struct BundlePlan {
  BundleCounts counts;
  BundleFileSpec primary;
  std::vector<std::string> capabilities;  // without duplicates, first kept
  std::vector<BundleExtraFile> extra_files;
  std::optional<std::string> summary_text;  // none: the generic summary is composed
};

// The plan of a call that is neither an image analysis nor an MCP call: rows from the first
// of /results, /items, /rows, /docs, /hits, /data/docs that is an array of objects only;
// else a text output as primary/result.md; else the whole output as primary/result.json.
// Counts and capabilities come from the envelope. The plan borrows from `output`.
BundlePlan generic_bundle_plan(const Json& output, const Json& envelope);

// The asset kind of a state file by the end of its path: ".json" "state_json", ".ndjson"
// "state_ndjson", ".md" "state_markdown", anything else "sidecar".
std::string_view bundle_asset_kind(std::string_view path);

// Writes the bundle of one tool call and returns its references. The way is picked in
// order: an images analyze action (arguments, else output), a qualified MCP tool name,
// else the generic plan. Stops at the first failure with its text (the system's text of a
// folder or file write, "failed to build session path handle for <path>", the serialiser's
// text); what was written before stays and manifest.json is then absent. Every handle is
// made before summary.md is written. Rewriting under the same ids replaces only the files
// written again.
Result<FollowupBundleRefs> write_followup_bundle(const LiveSessionRuntime& session, std::string_view request_id,
                                                 std::uint32_t step, const LlmToolCall& call, const Json& output,
                                                 const Json& envelope);

// Writes the references into the envelope: at its top level (replacing) the manifest,
// primary and summary refs, the primary kind, the continuation ref when there is one, and
// recovery_entry_ref (the manifest); inside result_summary (added when missing) the same
// refs only where absent, and recovery_entry_ref replaced. An envelope that is no object is
// left alone; a result_summary that is no object receives nothing.
void attach_followup_bundle_refs(Json& envelope, const FollowupBundleRefs& refs);

}  // namespace halvet
