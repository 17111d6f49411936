#pragma once
// Reading a stored tool result back: the stored raw result or primary payload of an
// artifact, a JSON Pointer into it, an array window, and the read plan a stored value
// names. Every stored file is opened through read_artifact_file_text, so a ref, a manifest
// or a pointer from the model never makes a read leave the session's tool_results folder.
// Nothing here writes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "infra/tool_result/tool_result_records.h"
#include "runtime/session/live_session.h"
#include "tools/results/artifact_manifest.h"

namespace halvet {

// The stored value of the artifact: the primary payload file with `primary`
// ("PRIMARY_PAYLOAD_NOT_AVAILABLE" when the manifest names none), else the raw result
// file, parsed strictly. Fails with the manifest's load failure, the file-system text or
// the parser's text.
Result<Json> read_primary_payload(const LiveSessionRuntime& session, std::string_view ref, bool primary);
// The same with the manifest already loaded for `ref`.
Result<Json> read_stored_source(const LiveSessionRuntime& session, std::string_view ref,
                                const ToolResultArtifactManifest& manifest, bool primary);

// One stored value kept from the plan derivation for the read of the same call, so that a
// large stored file is read and parsed once per call.
class StoredValueCache {
 public:
  // The value of (ref, primary): the kept one, else loaded and kept in its place.
  Result<const Json*> load(const LiveSessionRuntime& session, std::string_view ref,
                           const ToolResultArtifactManifest& manifest, bool primary);
  // Hands the kept value of (ref, primary) over, if it is the one kept.
  std::optional<Json> take(std::string_view ref, bool primary);

 private:
  std::string ref_;
  bool primary_ = false;
  std::optional<Json> value_;
};

// The plan a stored value names: the member exact_read_plan of an object, or, when it is
// missing, preferred_read_request, read as a read request. None for a value that is not
// an object, a missing member or one that does not read.
std::optional<ToolResultPreferredReadRequest> read_preferred_read_request(const Json& value);

// The default plan of a structured stored value (artifact ref, source, source quality,
// value), as the envelope builders derive it; derive_exact_read_plan asks it once it has
// classified the stored value. An empty builder offers no default plan.
using DefaultReadPlanBuilder = std::function<std::optional<ToolResultPreferredReadRequest>(
    std::string_view, ToolResultRawSource, ToolResultSourceQuality, const Json&)>;

// The exact read plan the model is told to follow for an artifact (ref trimmed); none for
// an empty ref, a load failure or a cycle of stored reads. In order: a manifest that reads
// by excerpt gives {its ref, its preferred source, char_limit 16000}; a stored value with a
// plan member gives that plan unchanged; a stored earlier read (tool "tool_result_read")
// naming an artifact_ref continues with that artifact; else `default_plan`'s plan; else,
// when no pointer applies to the value, {ref, source, char_limit 16000}.
// With `cache`, the stored values it loads are kept there for the caller.
std::optional<ToolResultPreferredReadRequest> derive_exact_read_plan(const LiveSessionRuntime& session,
                                                                     std::string_view ref,
                                                                     const DefaultReadPlanBuilder& default_plan,
                                                                     StoredValueCache* cache = nullptr);

// The value a JSON Pointer (RFC 6901) selects, or nullptr. "" selects the whole value; any
// other pointer must begin with "/". "~0" and "~1" stand for "~" and "/"; any other "~"
// sequence is malformed. An array index is "0" or decimal digits without a leading zero
// that fit 64 bits and lie inside the array; "-" selects nothing. Never throws.
const Json* resolve_json_pointer(const Json& value, std::string_view pointer);
Json* resolve_json_pointer(Json& value, std::string_view pointer);

// The elements of `array` (an array) from `offset` (0 when absent) on, at most `limit` of them (all
// the rest when absent); empty when the offset lies past the end. Counts saturate, so no
// offset or limit overflows.
struct ArrayWindow {
  Json items;
  std::uint64_t total_items = 0;
  std::uint64_t returned_items = 0;
};
ArrayWindow array_window(Json array, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit);

}  // namespace halvet
