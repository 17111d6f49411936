#include "chat/tool_calls/tool_completion.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "chat/tool_calls/tool_execution.h"
#include "chat/turn_services.h"
#include "chat/tool_calls/tool_error_code.h"
#include "infra/json_fields.h"
#include "infra/llm/stream/skill_tool_args.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "infra/tool_result/tool_result_records.h"
#include "mcp/mcp_result.h"
#include "tools/results/artifact_store.h"
#include "tools/results/json_text_prefix.h"
#include "tools/results/result_attachments.h"
#include "tools/results/result_normalize.h"
#include "tools/results/tool_result_summary.h"

namespace halvet {
namespace {

std::string completion_status_word(bool failed, std::string_view status_text) {
  if (failed) return "failed";
  return status_text == "partial" ? "partial" : "completed";
}

}  // namespace

std::string tool_call_log_action(const LlmToolCall& call) {
  if (!ascii_iequals(call.name, "files")) return {};
  const Json* action = call.arguments.is_object() ? json_member(call.arguments, "action") : nullptr;
  return action && action->is_string() ? action->get<std::string>() : "unknown";
}

void track_tool_used(const TurnServices& services, std::string_view session_id, std::string_view model_id,
                     const std::optional<std::string>& requested_model_id, std::string_view tool_name,
                     std::uint64_t duration_ms, std::string_view status) {
  if (!services.track_event) return;
  Json properties = model_event_fields(model_id, requested_model_id);
  properties["tool_name"] = tool_name;
  properties["dur_ms"] = duration_ms;
  properties["status"] = status;
  services.track_event("tool.used", std::string(session_id), std::move(properties));
}

ToolCallCompletion finish_tool_call(const ToolCallFinish& finish) {
  const LlmToolCall& call = *finish.call;
  const Json& result = *finish.result;
  const Json& shown_result = *finish.shown_result;

  const std::uint64_t result_size = compact_json_prefix(result, 0).total_bytes;
  Json fields{{"tool_name", call.name},
              {"action", finish.action},
              {"status", finish.status_text},
              {"dur_ms", elapsed_ms_since(finish.started)},
              {"result_size", result_size},
              {"retry_count", 0}};
  if (finish.failed) {
    fields["error_code"] = tool_error_code(result);
    emit_log_event("WARN", "tool.call.failed", std::move(fields));
  } else {
    fields["status"] = finish.status_text == "partial" ? "partial" : "completed";
    emit_log_event("INFO", "tool.call.done", std::move(fields));
  }
  static const TurnServices kDefaultTurnServices;
  track_tool_used(finish.services ? *finish.services : kDefaultTurnServices, finish.session_id, finish.model_id,
                  finish.requested_model_id, call.name, elapsed_ms_since(finish.started),
                  finish.failed ? "failed" : "completed");

  std::string shown_args_text;
  if (shows_arguments_changed(call.name)) {
    Json shown_args = redact_skill_tool_args(call.name, call.arguments, "mutation").value_or(call.arguments);
    annotate_skill_operation(shown_args, call.name, *finish.runtime, finish.request_id, call.id, "receipt");
    shown_args_text = to_json_text(shown_args);
  } else {
    shown_args_text = to_json_text(call.arguments);
  }

  const std::string artifact_ref = make_tool_result_artifact_ref(finish.request_id, finish.step, call.id);
  const ResultPayload view(shown_result);
  const std::vector<std::string> result_paths = normalize_tool_result(call.name, view);
  const std::vector<ToolResultAttachment> attachments =
      collect_result_attachments(finish.runtime->image_assets, shown_result, result_paths, artifact_ref);
  const std::string status_word = completion_status_word(finish.failed, finish.status_text);

  ToolCallCompletion completion;
  ChatProgressItem& progress = completion.progress;
  progress.type = "tool";
  progress.tool_name = call.name;
  progress.status = status_word;
  progress.args_json = std::move(shown_args_text);
  // The page shows a preview; the stored artifact keeps the whole result.
  progress.result_json = bounded_json_text(shown_result, kProgressResultBytes);
  progress.tool_call_id = call.id;
  set_mcp_progress_fields(progress, finish.mcp_target);
  progress.step = finish.step;
  progress.timestamp = progress_timestamp_ms();
  set_progress_artifacts(progress, attachments);

  ToolContinuityRecord& record = completion.record;
  record.request_id = finish.request_id;
  record.step = finish.step;
  record.tool_call_id = call.id;
  record.tool_name = call.name;
  record.status = status_word;
  record.input = call.arguments;
  record.result_digest = finish.result_digest != nullptr
                             ? *finish.result_digest
                             : summary::summarize_tool_result(call.name, call.arguments, view);
  record.key_refs = normalize_result_paths(call.name, call.arguments, shown_result);
  record.created_at = rfc3339_utc_offset(now());
  return completion;
}

void tool_error_message(Json& result) {
  if (error_text_of(result)) return;
  const McpPrimaryPayload primary = extract_mcp_result_payload(result);
  const Json& view = primary.value ? *primary.value : result;
  std::optional<std::string> message = nonblank_member(view, "error");
  if (!message) message = nonblank_member(view, "message");
  if (!message && result.is_object()) {
    if (const Json* content = json_member(result, "content"); content && content->is_array()) {
      for (const Json& element : *content) {
        if ((message = nonblank_member(element, "text"))) break;
      }
    }
  }
  if (message && result.is_object()) result["error"] = std::move(*message);
}

void append_unique_paragraph(std::string& target, std::string_view text) {
  text = trim(text);
  if (text.empty() || target.find(text) != std::string::npos) return;
  if (target.empty() || target.back() != '\n') target += '\n';
  target += '\n';
  target += text;
}

Json model_event_fields(std::string_view chat_model_id, const std::optional<std::string>& requested_model_id) {
  Json fields{{"model_id", std::string(chat_model_id)}};
  if (requested_model_id && !trim(*requested_model_id).empty())
    fields["requested_model_id"] = std::string(trim(*requested_model_id));
  return fields;
}

}  // namespace halvet
