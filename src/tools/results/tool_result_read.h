#pragma once
// tool_result_read: the model's way back to a stored tool result. It returns the stored
// raw result or primary payload exactly (whole, one value chosen by a JSON Pointer, a
// window of an array, or a character excerpt), with how exact the source is, its shape,
// advice on reading it and the exact read plan. The tool dispatcher routes calls named
// "tool_result_read" here (run_tool_result_read_route); the files tool's materialize
// calls tool_result_read directly.
//
// Reads open stored files only through read_artifact_file_text (stored_result_access.h):
// a model-supplied ref, manifest or pointer never reads outside the session's tool_results
// folder. Reads of stored earlier reads are redirected to the artifact they read, at most
// kToolResultReadMaxRedirects times and never to an artifact already read in the call.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "infra/json.h"
#include "infra/result.h"
#include "infra/tool_result/tool_result_records.h"
#include "runtime/session/live_session.h"
#include "tools/results/stored_result_access.h"

namespace halvet {

inline constexpr std::size_t kToolResultReadMaxRedirects = 8;

// The typed request of one read.
struct ToolResultReadRequest {
  std::string artifact_ref;
  ToolResultRawSource source = ToolResultRawSource::wire_result;
  std::optional<std::string> json_pointer;
  std::optional<std::uint64_t> array_offset;
  std::optional<std::uint64_t> array_limit;
  std::optional<std::uint64_t> char_limit;  // 0 means no limit
};

// The answer of one read. Absent optionals are left out of the JSON object.
struct ToolResultReadResponse {
  std::string artifact_ref;  // after a redirect, the artifact finally read
  ToolResultRawSource source = ToolResultRawSource::wire_result;
  ToolResultSourceQuality source_quality = ToolResultSourceQuality::unknown;
  std::optional<ToolResultRawShape> source_shape;
  std::optional<bool> json_pointer_supported;
  std::optional<Json> payload;
  std::optional<std::string> excerpt;
  bool truncated = false;
  std::optional<std::uint64_t> total_items;
  std::optional<std::uint64_t> returned_items;
  std::optional<std::uint64_t> total_chars;
  std::optional<std::string> json_pointer_applied;
  std::optional<std::string> error;
  std::optional<std::string> preferred_followup;
  std::optional<ToolResultPreferredReadRequest> exact_read_plan;
  bool summary_only = false;

  // The JSON object (members in name order); fails only on text that is not UTF-8.
  Result<Json> serialize() const;
};

// The read body. Never fails as a whole: load failures, "PRIMARY_PAYLOAD_NOT_AVAILABLE",
// "PRIMARY_PAYLOAD_NOT_STRUCTURED", "JSON_POINTER_UNSUPPORTED_FOR_SOURCE_SHAPE" and
// "JSON_POINTER_NOT_FOUND" come back in `error`. `default_plan` is handed to
// derive_exact_read_plan for the response's plan and the redirect.
ToolResultReadResponse tool_result_read(const LiveSessionRuntime& session, const ToolResultReadRequest& request,
                                        const DefaultReadPlanBuilder& default_plan);

// One count argument: absent gives none; a non-negative JSON integer, or a string of
// decimal digits with one optional leading "+" that fits 64 bits (trimmed; empty gives
// none). Anything else: "tool_result_read field '<key>' must be a positive integer".
Result<std::optional<std::uint64_t>> read_count_argument(const Json& arguments, std::string_view key);

// The dispatcher's entry: reads the model's arguments (artifact_ref, source, json_pointer,
// array_offset, array_limit, char_limit), defaults the source from the manifest, runs the
// read and returns the response object, or the call's failure text.
Result<Json> parse_tool_result_read_args(const LiveSessionRuntime& session, const Json& arguments,
                                         const DefaultReadPlanBuilder& default_plan);

struct ToolHandlerCall;
// The dispatcher's tool_result_read route: parse_tool_result_read_args over the call's
// session, planning structured reads the way the envelopes plan them (build_exact_read_plan).
Result<Json> run_tool_result_read_route(const ToolHandlerCall& call, std::stop_token stop);

}  // namespace halvet
