#include "infra/llm/stream/progress.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/tool_result/tool_result_records.h"
#include "infra/llm/stream/skill_tool_args.h"
#include "infra/llm/stream/sse.h"
#include "infra/llm/stream/tool_previews.h"
#include "infra/text.h"
#include "infra/time.h"

namespace halvet {
namespace {

// Writes `,"key":` followed by the raw JSON text.
void put_raw(std::string& out, std::string_view key, std::string_view raw) {
  if (out.back() != '{') out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
  out.append(raw);
}

void put_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) put_raw(out, key, to_json_text(Json(*value)));
}

void put_json(std::string& out, std::string_view key, const std::optional<std::string>& json_text) {
  if (json_text) put_raw(out, key, *json_text);
}

}  // namespace

std::string chat_progress_payload_json(std::string_view request_id, const ChatProgressItem& item) {
  std::string p = "{";
  put_text(p, "type", item.type);
  put_text(p, "textRole", item.text_role);
  put_text(p, "toolName", item.tool_name);
  put_text(p, "status", item.status);
  put_json(p, "args", item.args_json);
  put_json(p, "result", item.result_json);
  put_text(p, "toolCallId", item.tool_call_id);
  put_text(p, "mcpServerName", item.mcp_server_name);
  put_text(p, "mcpOriginalName", item.mcp_original_name);
  put_text(p, "mcpRole", item.mcp_role);
  if (item.step) put_raw(p, "step", std::to_string(*item.step));
  put_text(p, "text", item.text);
  put_raw(p, "timestamp", std::to_string(item.timestamp));
  put_json(p, "skills", item.skills_json);
  put_text(p, "question", item.question);
  put_json(p, "options", item.options_json);
  if (!item.artifacts_json.empty()) {
    std::string list = "[";
    for (const std::string& a : item.artifacts_json) {
      if (list.size() > 1) list.push_back(',');
      list.append(a);
    }
    list.push_back(']');
    put_raw(p, "artifacts", list);
  }
  p.push_back('}');

  std::string out = "{";
  put_raw(out, "request_id", to_json_text(Json(std::string(request_id))));
  put_raw(out, "progress", p);
  out.push_back('}');
  return out;
}

void set_progress_artifacts(ChatProgressItem& item, const std::vector<ToolResultAttachment>& attachments) {
  item.artifacts_json.clear();
  for (const ToolResultAttachment& attachment : attachments) {
    std::string text;
    if (attachment.write_text(text)) item.artifacts_json.push_back(std::move(text));
  }
}

void emit_chat_progress(const EventEmitter& emit, std::string_view request_id, const ChatProgressItem& item) {
  emit_event(emit, kChatProgressEvent, chat_progress_payload_json(request_id, item));
}

void emit_event(const EventEmitter& emit, std::string_view event, std::string payload_json) {
  if (!emit) return;
  try {
    emit(event, std::move(payload_json));
  } catch (...) {
    // Delivery to the window is best effort.
  }
}

std::uint64_t progress_timestamp_ms() {
  const std::int64_t ms = epoch_ms(now());
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

Status append_stream_delta(std::string& buffer, std::string_view delta, const std::stop_token& cancel) {
  if (delta.empty()) return ok();
  if (auto st = check_request_cancelled(cancel); !st) return st;
  buffer.append(delta);
  return ok();
}

Status append_stream_delta_with_progress(std::string& buffer, std::string_view delta, const EventEmitter& emit,
                                         std::string_view request_id, const std::stop_token& cancel,
                                         bool emit_progress, std::uint32_t step) {
  if (auto st = append_stream_delta(buffer, delta, cancel); !st) return st;
  if (emit_progress) emit_stream_progress(emit, request_id, step, delta);
  return ok();
}

void emit_stream_progress(const EventEmitter& emit, std::string_view request_id, std::uint32_t step,
                          std::string_view text) {
  if (text.empty()) return;
  ChatProgressItem item;
  item.type = "text";
  item.text_role = "draft";
  item.step = step;
  item.text = std::string(text);
  item.timestamp = progress_timestamp_ms();
  emit_chat_progress(emit, request_id, item);
}

void emit_tool_argument_progress(const EventEmitter& emit, std::string_view request_id, std::uint32_t step,
                                 std::string_view tool_call_id, std::string_view tool_name,
                                 std::optional<Json> args) {
  std::string status = "executing";
  if (args && args->is_object()) {
    auto action = args->find("action");
    const bool action_text = action != args->end() && action->is_string();
    if (ascii_iequals(tool_name, "skills")) {
      const bool install = action_text && trim(action->get_ref<const std::string&>()) == "install";
      skill_op_summary(*args, request_id, install ? "package" : "mutation", "stage", tool_call_id, std::nullopt);
    } else if (ascii_iequals(tool_name, "files") && action_text &&
               is_write_or_append_action(action->get_ref<const std::string&>())) {
      auto generating = args->find("content_generating");
      auto redacted = args->find("content_redacted");
      if (generating != args->end() && *generating == true) {
        status = "preparing";
      } else if (redacted != args->end() && redacted->is_boolean()) {
        status = redacted->get<bool>() ? "preparing" : "executing";
      }
    }
  }
  ChatProgressItem item;
  item.type = "tool";
  item.tool_name = std::string(tool_name);
  item.status = status;
  if (args) item.args_json = to_json_text(*args);
  item.tool_call_id = std::string(tool_call_id);
  item.step = step;
  item.timestamp = progress_timestamp_ms();
  emit_chat_progress(emit, request_id, item);
}

}  // namespace halvet
