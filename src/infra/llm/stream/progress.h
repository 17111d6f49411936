#pragma once
// What a streaming model call shows in the window: the `chat:progress` event with its
// text and tool items, and the appending of streamed text with the cancellation check.
//
// Events leave through an EventEmitter (the shell's App::emit_text in the program, a
// recording fake in tests). Delivery is best effort: an emitter that throws, or none at
// all, changes nothing for the caller.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/result.h"

namespace halvet {

using Json = nlohmann::json;

struct ToolResultAttachment;

// Sends one front-end event: its name and its payload as compact JSON text.
using EventEmitter = std::function<void(std::string_view event, std::string payload_json)>;

inline constexpr std::string_view kChatProgressEvent = "chat:progress";

// One item of the `chat:progress` event. Absent fields are left out (never written as null);
// JSON-valued fields are held as compact JSON text; `artifacts` is left out when empty.
struct ChatProgressItem {
  std::optional<std::string> type;
  std::optional<std::string> text_role;
  std::optional<std::string> tool_name;
  std::optional<std::string> status;
  std::optional<std::string> args_json;
  std::optional<std::string> result_json;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> mcp_server_name;
  std::optional<std::string> mcp_original_name;
  std::optional<std::string> mcp_role;
  std::optional<std::uint32_t> step;
  std::optional<std::string> text;
  std::uint64_t timestamp = 0;
  std::optional<std::string> skills_json;
  std::optional<std::string> question;
  std::optional<std::string> options_json;
  std::vector<std::string> artifacts_json;  // one compact ToolResultAttachment object each
};

// Sets the item's `artifacts` to the attachments' text forms (keys in the attachment's
// order); an attachment whose texts are not valid UTF-8 cannot be written and is left out.
void set_progress_artifacts(ChatProgressItem& item, const std::vector<ToolResultAttachment>& attachments);

// {"request_id":...,"progress":{...}} with the item's keys in the order `type`, `textRole`,
// `toolName`, `status`, `args`, `result`, `toolCallId`, `mcpServerName`, `mcpOriginalName`,
// `mcpRole`, `step`, `text`, `timestamp`, `skills`, `question`, `options`, `artifacts`.
std::string chat_progress_payload_json(std::string_view request_id, const ChatProgressItem& item);

// Sends the item as a `chat:progress` event of the request; a failed emit is ignored.
void emit_chat_progress(const EventEmitter& emit, std::string_view request_id, const ChatProgressItem& item);

// Sends `event` with the payload; a missing emitter or a failed emit is ignored.
void emit_event(const EventEmitter& emit, std::string_view event, std::string payload_json);

// Milliseconds since the Unix epoch by the program clock; 0 before the epoch.
std::uint64_t progress_timestamp_ms();

// Appends a non-empty delta unless the request was cancelled ("E_REQUEST_CANCELLED", the
// buffer unchanged). An empty delta succeeds without looking at the token.
Status append_stream_delta(std::string& buffer, std::string_view delta, const std::stop_token& cancel);

// The same, and with `emit_progress` set the appended delta is also shown at once as
// streamed text (emit_stream_progress).
Status append_stream_delta_with_progress(std::string& buffer, std::string_view delta, const EventEmitter& emit,
                                         std::string_view request_id, const std::stop_token& cancel,
                                         bool emit_progress, std::uint32_t step);

// A text item ("text", "draft", step, text, timestamp); nothing for an empty text.
void emit_stream_progress(const EventEmitter& emit, std::string_view request_id, std::uint32_t step,
                          std::string_view text);

// A tool item for a call whose arguments are streaming or being prepared. `skills` (ASCII
// case ignored) with object arguments shows them with the skill operation fields (phase
// family "package" for a trimmed `action` of exactly "install", else "mutation"; role
// "stage"; the call id as attempt) and status "executing". A `files` write or append shows
// "preparing" while `content_generating` is true, else while `content_redacted` is true.
// Everything else: the arguments unchanged and "executing".
void emit_tool_argument_progress(const EventEmitter& emit, std::string_view request_id, std::uint32_t step,
                                 std::string_view tool_call_id, std::string_view tool_name,
                                 std::optional<Json> args);

}  // namespace halvet
