/*
 * Carries the outcome of a repair call into the state that later tool calls read. The call and its
 * result are checked first, then a package path is picked and tested on disk, and only after that
 * are the session's path handle and the flow context changed, so an early return leaves both
 * untouched. The handle can be updated without a repair flow; the context cannot.
 */
#include "chat/turn/package_repair.h"

#include <nlohmann/json.hpp>

#include "chat/setup/package_attachments.h"
#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/json_fields.h"
#include "infra/logger.h"
#include "infra/path_util.h"
#include "infra/text.h"

namespace halvet {
namespace {

bool is_repair_flow(const std::optional<SkillFlowContext>& flow) {
  return flow && flow->mode == SkillFlowMode::repair_package;
}

}  // namespace

void sync_package_repair_follow_up(LiveSessionRuntime& runtime, std::optional<SkillFlowContext>& flow,
                                   const LlmToolCall& call, const Json& result, bool failed) {
  if (failed || !ascii_iequals(call.name, "skills")) return;
  const Json* action = json_member(call.arguments, "action");
  const std::string action_text =
      action && action->is_string() ? ascii_lower(trim(action->get_ref<const std::string&>())) : std::string();
  if (action_text != "repair_package") return;
  const Json* success = json_member(result, "success");
  // Only the JSON boolean true passes; the string "true" or the number 1 does not.
  if (!success || *success != Json(true)) return;

  // Kept apart from package_path because the end of the function must know whether the result
  // named the repaired file itself or a fallback path was taken.
  const std::optional<std::string> repaired = nonblank_text_of(json_member(result, "repaired_package_path"));
  std::optional<std::string> package_path = repaired;
  if (!package_path) {
    const Json* preview = json_member(result, "preview");
    if (preview && preview->is_object()) package_path = nonblank_text_of(json_member(*preview, "package_path"));
  }
  if (!package_path) package_path = nonblank_text_of(json_member(result, "package_path"));
  if (!package_path) return;

  // The expanded path is used for the disk check and the handle, while the flow context stores the
  // path as the result gave it.
  const std::filesystem::path expanded = expand_home_path(*package_path);
  if (!is_regular_file_followed(expanded)) {
    emit_log_event(kLogWarn, "skill.package.repair.follow_up_state_sync_failed",
                   Json{{"reason", "repaired_package_missing"}, {"tool_call_id", call.id}, {"package_path", *package_path}});
    return;
  }

  const std::optional<std::string> package_ref = nonblank_text_of(json_member(call.arguments, "package_ref"));
  // Outside a repair flow the handle still moves when the call itself worked on the package
  // handle; otherwise later uses of it would reach the unrepaired file.
  if (is_repair_flow(flow) || package_ref == kPackageHandle) {
    PathHandleEntry entry{.resolved_path = expanded, .kind = PathHandleKind::upload, .readable = true};
    // An existing handle keeps its kind and readable flag, so only its resolved path changes.
    if (const auto earlier = runtime.path_handles.find(std::string(kPackageHandle)); earlier != runtime.path_handles.end()) {
      entry.kind = earlier->second.kind;
      entry.readable = earlier->second.readable;
    }
    register_path_handle(runtime, kPackageHandle, entry);
  }
  if (!is_repair_flow(flow)) return;

  SkillFlowContext& context = *flow;
  std::optional<std::string> original = nonblank_text_of(json_member(result, "original_package_path"));
  if (!original) original = context.original_package_path;
  // Must run before package_path is overwritten below, since the context's old path is the last
  // source for the original.
  if (!original && context.package_path && !trim(*context.package_path).empty())
    original = std::string(trim(*context.package_path));
  context.package_ref = std::string(kPackageHandle);
  context.package_path = *package_path;
  context.original_package_path = original;
  // Example: the context holds only package_path "/a.zip" and the result only package_path
  // "/b.zip". The original becomes "/a.zip" and, as the paths differ, "/b.zip" is recorded as
  // repaired. Were both "/a.zip", the repaired path would stay as it was.
  if (repaired)
    context.repaired_package_path = repaired;
  else if (original != package_path)
    context.repaired_package_path = *package_path;
  // A result without a summary leaves the earlier one in place, whereas the error and the package
  // issue are cleared in either case.
  if (auto summary = nonblank_text_of(json_member(result, "impact_summary"))) context.repair_summary = std::move(summary);
  context.error_message.reset();
  context.package_issue.reset();
}

void log_missing_repair_flow_context(std::string_view request_id, std::string_view session_id,
                                     const std::vector<ChatMessageInput>& messages,
                                     const std::optional<ChatFlowExpectation>& expectation, bool has_flow_context) {
  if (!expectation || has_flow_context) return;
  const UserAttachmentCounts counts = count_user_attachments(messages);
  emit_log_event(kLogWarn, "skill.package.repair.flow_context_missing_after_submit",
                 Json{{"request_id", std::string(request_id)},
                      {"session_id_hash", short_sha256_hex(session_id)},
                      {"source", expectation->source.value_or("unknown")},
                      {"has_package_path", expectation->has_package_path},
                      {"has_original_package_path", expectation->has_original_package_path},
                      {"has_repaired_package_path", expectation->has_repaired_package_path},
                      {"attachment_count", counts.attachments},
                      {"package_attachment_count", counts.packages}});
}

}  // namespace halvet
