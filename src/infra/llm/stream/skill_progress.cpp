/*
 * Turns the arguments of a skills call into progress items for the event emitter. While the
 * arguments stream, emit_skill_authoring_progress builds a payload from each preview and sends it
 * if its JSON changed; once they are final, emit_skill_mutation_payload_ready builds the payload
 * again and sends the closing item. The two share the caller's authoring_emitted and
 * last_authoring_json, and the second does nothing unless the first has sent something.
 * emit_skill_progress stands apart: it keeps no state and reports the phases of an operation under
 * an attempt id.
 */
#include "infra/llm/stream/skill_progress.h"

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/llm/stream/skill_tool_args.h"
#include "infra/llm/stream/sse.h"
#include "infra/text.h"

namespace halvet {
namespace {

// The executing and the completed item of one call must carry the same id, so both get it here
// from the trimmed call id: " call_1 " gives "skill-authoring::call_1" each time.
void send_authoring_item(const EventEmitter& emit, std::string_view request_id, std::uint32_t step,
                         std::string_view tool_call_id, const Json& payload, bool ready) {
  ChatProgressItem item;
  item.type = "tool";
  item.tool_name = "skills";
  item.status = ready ? "completed" : "executing";
  item.args_json = to_json_text(payload);
  if (ready) {
    item.result_json = to_json_text(Json{{"status", "ready"}, {"summary", std::string(kSkillMutationReadySummary)}});
  }
  item.tool_call_id = "skill-authoring::" + std::string(trim(tool_call_id));
  item.step = step;
  item.timestamp = progress_timestamp_ms();
  emit_chat_progress(emit, request_id, item);
}

}  // namespace

// Copies a short list of fields instead of the whole preview, so text still growing in other
// members leaves the payload unchanged and the caller's comparison suppresses a new item. A
// half-streamed action such as "cre" gives nothing.
std::optional<Json> skill_authoring_payload(const Json& preview, std::string_view request_id,
                                            std::string_view tool_call_id) {
  if (!preview.is_object()) return std::nullopt;
  auto action_it = preview.find("action");
  if (action_it == preview.end() || !action_it->is_string()) return std::nullopt;
  const std::string_view action = trim(action_it->get_ref<const std::string&>());
  if (action != "create" && action != "update") return std::nullopt;

  Json payload = Json::object();
  payload["progress_origin"] = "authoring";
  payload["action"] = std::string(action);
  // skill_progress_origin below reads the name from the payload, not from the preview, so it has
  // to be stored first: {"action":"create","name":"notes"} then yields the mutation_key
  // "create:notes".
  if (auto skill = skill_name_from_tool_args(preview)) {
    payload["skill"] = *skill;
    payload["name"] = *skill;
  }
  if (!payload.contains("phase")) payload["phase"] = "authoring";
  skill_progress_origin(payload, "authoring");
  // These must be in place before skill_op_summary, which reads from_official to choose the source
  // mode and can fall back to package_ref for the target. With a non-blank from_official an update
  // becomes "official_fork" instead of "user_skill".
  for (const char* key : {"from_official", "fork_name", "target_name", "package_ref"}) {
    if (auto it = preview.find(key); it != preview.end()) payload[key] = *it;
  }
  skill_op_summary(payload, request_id, "authoring", "stage", tool_call_id, std::nullopt);
  return payload;
}

Status emit_skill_authoring_progress(const EventEmitter& emit, std::string_view request_id, std::uint32_t step,
                                     std::string_view tool_call_id, std::string_view tool_name,
                                     const std::optional<Json>& preview, bool& authoring_emitted,
                                     std::string& last_authoring_json, const std::stop_token& cancel) {
  if (!preview || !ascii_iequals(tool_name, "skills")) return ok();
  auto payload = skill_authoring_payload(*preview, request_id, tool_call_id);
  if (!payload) return ok();
  std::string json = to_json_text(*payload);
  if (authoring_emitted && last_authoring_json == json) return ok();
  if (auto st = check_request_cancelled(cancel); !st) return st;
  send_authoring_item(emit, request_id, step, tool_call_id, *payload, false);
  // The state changes only after the send, so a cancelled request leaves it untouched and no ready
  // item can follow an authoring item that was never sent.
  authoring_emitted = true;
  last_authoring_json = std::move(json);
  return ok();
}

// Unlike the authoring step, this one does not compare with the last payload: the final arguments
// may give the same JSON, and the item must still go out because its status and result are new.
Status emit_skill_mutation_payload_ready(const EventEmitter& emit, std::string_view request_id, std::uint32_t step,
                                         std::string_view tool_call_id, std::string_view tool_name,
                                         const std::optional<Json>& final_arguments, bool authoring_emitted,
                                         std::string& last_authoring_json, const std::stop_token& cancel) {
  if (!authoring_emitted || !final_arguments || !ascii_iequals(tool_name, "skills")) return ok();
  auto payload = skill_authoring_payload(*final_arguments, request_id, tool_call_id);
  if (!payload) return ok();
  if (auto st = check_request_cancelled(cancel); !st) return st;
  send_authoring_item(emit, request_id, step, tool_call_id, *payload, true);
  last_authoring_json = to_json_text(*payload);
  return ok();
}

SkillMutationAnnouncer skill_mutation_announcer(EventEmitter emit, std::string request_id, std::uint32_t step,
                                                std::stop_token cancel) {
  // The callable owns the emitter, request id and stop token, so it may outlive the caller's
  // variables. The authoring state comes from the call passed in each time, which lets one
  // announcer serve several tool calls of a step.
  return [emit = std::move(emit), request_id = std::move(request_id), step, cancel = std::move(cancel)](
             const std::string& call_id, const Json& arguments, PendingStreamToolCall& call) -> Status {
    return emit_skill_mutation_payload_ready(emit, request_id, step, call_id, trim(call.name), arguments,
                                             call.authoring_emitted, call.last_authoring_json, cancel);
  };
}

void emit_skill_progress(const EventEmitter& emit, std::string_view request_id, std::uint32_t step,
                         std::string_view attempt_id, std::string_view status, std::string_view action,
                         std::optional<std::string_view> skill, std::string_view phase,
                         const std::optional<Json>& extra_fields, const std::optional<Json>& result,
                         bool has_attempt_seq, std::uint32_t attempt_seq) {
  Json args = Json::object();
  args["action"] = std::string(action);
  args["phase"] = std::string(phase);
  if (skill && !trim(*skill).empty()) args["skill"] = std::string(trim(*skill));
  // Extra fields replace action, phase or skill on equal keys, but the phase family and
  // tool_call_id below still follow the parameters. They go in before the two helpers so that a
  // source_mode or operation_id given here is kept, as the helpers add those only when absent.
  if (extra_fields && extra_fields->is_object())
    for (const auto& [key, value] : extra_fields->items()) args[key] = value;
  skill_progress_origin(args, "mutation");
  const std::string_view family = action == "install" ? "package" : "mutation";
  // A sequence of 0 is left out by skill_op_summary even when has_attempt_seq is true.
  skill_op_summary(args, request_id, family, "stage", attempt_id,
                   has_attempt_seq ? std::optional<std::uint32_t>(attempt_seq) : std::nullopt);
  ChatProgressItem item;
  item.type = "tool";
  item.tool_name = "skills";
  item.status = std::string(status);
  item.args_json = to_json_text(args);
  if (result) item.result_json = to_json_text(*result);
  // The phase is part of the id, so the phases "prepare" and "commit" of attempt "a1" are two
  // items, "a1::prepare" and "a1::commit".
  item.tool_call_id = concat(attempt_id, "::", phase);
  item.step = step;
  item.timestamp = progress_timestamp_ms();
  emit_event(emit, kChatProgressEvent, chat_progress_payload_json(request_id, item));
}

}  // namespace halvet
