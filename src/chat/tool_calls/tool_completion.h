#pragma once
// The closing of one tool call: its log event (tool.call.done or tool.call.failed), the
// tool.used telemetry event, the front end's final progress item with the shown arguments,
// result and attachments, and the continuity record for the turn context index. Plus the
// small text helpers the turn loop uses around tool calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat/progress_pack/turn_context_index.h"
#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/llm/stream/progress.h"
#include "infra/time.h"
#include "runtime/session/live_session.h"
#include "runtime/session/mcp_session_records.h"

namespace halvet {

// {"model_id": <configured chat model>} plus "requested_model_id" (trimmed) when the
// request names a model that is not blank. Also the properties of "chat.started".
Json model_event_fields(std::string_view chat_model_id, const std::optional<std::string>& requested_model_id);

struct TurnServices;

// The largest `result` a tool's final progress item carries: larger results are shown as
// a bounded preview (bounded_json_text), so no event to the page is a whole large result.
inline constexpr std::size_t kProgressResultBytes = 256 * 1024;

// What closing one call gives the turn: the front end's progress item and the step record.
struct ToolCallCompletion {
  ChatProgressItem progress;
  ToolContinuityRecord record;
};

// What the turn lends the closing of one call. Pointers are borrowed and never null.
struct ToolCallFinish {
  LiveSessionRuntime* runtime = nullptr;
  const TurnServices* services = nullptr;  // track_event
  std::string session_id;
  std::string request_id;
  std::uint32_t step = 1;  // 0 for the turn's skill preload
  const LlmToolCall* call = nullptr;  // as executed
  std::optional<McpTurnTool> mcp_target;
  const Json* result = nullptr;        // measured and read for the error code
  const Json* shown_result = nullptr;  // shown, and the source of attachments and digest
  // The summary the model was given for the call; when null the digest is built here from
  // `shown_result`.
  const Json* result_digest = nullptr;
  std::string status_text = "ok";      // "ok", "partial" or "error"
  bool failed = false;
  MonoTime started;
  std::string action;  // tool_call_log_action, or "load" for the skill preload
  std::string model_id;
  std::optional<std::string> requested_model_id;
};

// Logs, sends telemetry and builds the progress item and the record. Never fails.
ToolCallCompletion finish_tool_call(const ToolCallFinish& finish);

// `files` (ASCII case ignored): the `action` text, else "unknown". Every other tool: "".
std::string tool_call_log_action(const LlmToolCall& call);

// Sends tool.used with the model fields, tool_name, dur_ms and status.
void track_tool_used(const TurnServices& services, std::string_view session_id, std::string_view model_id,
                     const std::optional<std::string>& requested_model_id, std::string_view tool_name,
                     std::uint64_t duration_ms, std::string_view status);

// For an MCP result that reports failure without an error text: sets `error` from the
// payload's (else the result's) `error` or `message`, else the first non-blank content text.
void tool_error_message(Json& result);

// Appends the trimmed text after a blank line unless the target already contains it.
void append_unique_paragraph(std::string& target, std::string_view text);

}  // namespace halvet
