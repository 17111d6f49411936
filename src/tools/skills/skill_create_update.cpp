/*
 * Runs the create and update actions of skill authoring from argument checks to the finished
 * result. Both build an approval, wait for the verdict, write through the skill store or the fork,
 * and then do the follow-up work in a fixed order. One MutationProgressContext accompanies the
 * attempt throughout and is borrowed by the write callback and the later phases. The result object
 * is built right after the write and then filled in, so a failed runtime sync or auto-load becomes
 * a warning in it, while a failed write or provenance record ends the call with an error.
 */
#include "tools/skills/skill_create_update.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "infra/path_util.h"
#include "infra/text.h"
#include "skills/skill_history.h"
#include "skills/skill_store.h"
#include "tools/approval/tool_mutation.h"
#include "tools/skills/authoring_guidance.h"
#include "tools/skills/post_write.h"
#include "tools/skills/skill_fork.h"
#include "tools/skills/skill_templates.h"
#include "tools/skills/control_plane_broadcast.h"
#include "tools/skills/mutation_approval.h"
#include "tools/skills/mutation_stages.h"
#include "tools/skills/skill_action_routes.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSkillAssetUploadHint =
    "Place binary assets (png/pptx/docx, etc.) under this assets directory using upload/copy flows; create/update "
    "only writes text content.";

// The store's progress of one write as the attempt's stage reports.
SkillWriteProgress stage_reporter_of(MutationProgressContext& tracker) {
  // The tracker is captured by reference, so the callback must not outlive the attempt. Both
  // actions hand it straight to the write call while their tracker is a local variable.
  return [&tracker](SkillChangeProgress progress) {
    SkillMutationStage stage;
    switch (progress.phase) {
      case SkillChangePhase::Planned:
        stage.kind = SkillMutationStageKind::prepare_write;
        break;
      case SkillChangePhase::Writing:
        stage.kind = SkillMutationStageKind::writing;
        break;
      case SkillChangePhase::Validating:
        stage.kind = SkillMutationStageKind::validating;
        break;
    }
    // Index and total stay unset when the store gives none, which keeps a missing count distinct
    // from zero.
    if (progress.index) stage.index = *progress.index;
    if (progress.total) stage.total = *progress.total;
    stage.planned_paths = std::move(progress.planned_paths);
    stage.current_path = std::move(progress.current_path);
    if (progress.validation)
      stage.validation =
          SkillMutationValidation{.message = progress.validation->message, .ok = progress.validation->ok};
    report_mutation_stage(tracker, std::move(stage));
  };
}

// Builds the tracker before the approval wait, so that the wait, the write and the follow-up
// phases report under the same ids. For a fork made by an update, the skill passed here is the
// target name, not the source.
MutationProgressContext authoring_attempt_tracker(const SkillAuthoringRequest& request, const SkillActionCall& call,
                                                  std::string source_mode, std::string skill) {
  MutationProgressContext tracker;
  tracker.emit = skill_action_emitter(call);
  tracker.request_id = call.request_id;
  tracker.tool_call_id = call.tool_call_id;
  tracker.action = request.action;
  tracker.source_mode = std::move(source_mode);
  tracker.attempt_id = call.tool_call_id;
  tracker.skill = std::move(skill);
  tracker.mutation_key = request.draft.mutation_key;
  tracker.draft_ref = request.draft.draft_ref;
  tracker.step = call.step;
  // The number comes from the attempts kept in the live runtime, so call.live must be set and the
  // tracker should be built once per attempt.
  tracker.attempt_seq = next_mutation_attempt_seq(call.live->tool_call_attempts, call.request_id, call.tool_call_id);
  return tracker;
}

// The approval; a rejection is answered as the rejected result, nothing else follows.
struct AuthoringApprovalOutcome {
  // Holds the finished answer to return to the caller; empty means the write may go ahead.
  std::optional<Json> rejected;
};
// There are three ways out: an error when the wait itself fails, an empty outcome on approval, and
// a ready result for any other verdict. Callers must test both the error and the rejected member
// before they write.
Result<AuthoringApprovalOutcome> await_authoring_approval(MutationProgressContext& tracker, const SkillActionCall& call,
                                                          std::string_view action, SkillMutationApproval approval) {
  const SkillMutationApprovalWait wait{.app = call.app,
                                       .chat_manager = call.chat_manager,
                                       .request_id = call.request_id,
                                       .tool_call_id = call.tool_call_id,
                                       .action = std::string(action),
                                       .approval = approval};
  Result<ApprovalVerdict> approved = finish_awaiting_approval_phase(tracker, wait, call.stop);
  if (!approved) return fail(std::move(approved.error()));
  if (*approved == ApprovalVerdict::approved) return AuthoringApprovalOutcome{};
  // The proposal is moved out only now, because the wait above was given the same approval.
  return AuthoringApprovalOutcome{approval_denied_result(*approved, action, std::move(approval.proposal))};
}

// The members a create and an update share, from the written skill.
Json written_skill_result(std::string_view action, std::string_view skill, const fs::path& dir,
                          const SkillChangeOutcome& outcome, const std::optional<std::string>& forked_from,
                          const std::vector<std::string>& change_scope, const std::vector<std::string>& warnings) {
  Json result = Json::object();
  result["success"] = true;
  result["action"] = std::string(action);
  result["skill"] = std::string(skill);
  // Equal to "skill" here. When an update forks, both hold the name of the copy, and the source
  // appears only in "forked_from".
  result["effective_skill"] = std::string(skill);
  result["path"] = path_to_slash_string(dir);
  result["changed_paths"] = outcome.changed_paths;
  result["removed_paths"] = outcome.removed_paths;
  result["asset_upload_dir"] = path_to_slash_string(outcome.asset_upload_dir);
  result["asset_upload_hint"] = std::string(kSkillAssetUploadHint);
  result["validation"] = Json{{"message", outcome.validation.message}, {"ok", outcome.validation.ok}};
  result["forked"] = forked_from.has_value();
  // An explicit null keeps the member present for a skill that is no fork, so readers find the
  // same keys in either case.
  result["forked_from"] = forked_from ? Json(*forked_from) : Json(nullptr);
  result["change_scope"] = change_scope;
  // Stored as an array so that later steps can append to it through add_result_warning.
  result["warnings"] = warnings;
  result["skill_manifest"] = outcome.skill_manifest ? skill_manifest_to_json(*outcome.skill_manifest) : Json(nullptr);
  // Stands as null until a caller stores what run_runtime_sync_phase returned.
  result["runtime_sync"] = nullptr;
  return result;
}

}  // namespace

// Returns the value for the result's "runtime_sync" member: the failure record, null when nothing
// had to be done, or the sync's own record. It never returns an error, because the skill is
// already written; a failure also lands in the result's warnings, so the result must be an object
// by then.
Json run_runtime_sync_phase(MutationProgressContext& tracker, const SkillActionCall& call, std::string_view skill,
                            const std::optional<SkillManifestDocument>& manifest, Json& result,
                            const SkillRuntimeSync& sync) {
  emit_skill_mutation_progress(tracker, "executing", "runtime_sync");
  SkillRuntimeSyncRequest request{.app = call.app,
                                  .chat_manager = call.chat_manager,
                                  .sessions = call.sessions,
                                  .session_id = call.session_id,
                                  .request_id = call.request_id,
                                  .tool_call_id = call.tool_call_id,
                                  .action = tracker.action,
                                  .skill_name = std::string(skill)};
  // Without a manifest the request keeps its default runtime and manifest fields, and the sync is
  // called all the same.
  if (manifest) {
    request.runtime = manifest->runtime;
    request.manifest_json = skill_manifest_to_json(*manifest);
  }
  Result<std::optional<Json>> synced = sync(request, call.stop);
  if (!synced) {
    Json failure =
        skill_stage_failure_json("SKILL_RUNTIME_SYNC_FAILED", "Failed to sync skill runtime", synced.error());
    emit_skill_mutation_progress(tracker, "failed", "runtime_sync", std::nullopt, failure);
    add_result_warning(result, concat("SKILL_RUNTIME_SYNC_FAILED: ", synced.error()));
    return failure;
  }
  // An empty answer and an object whose status is "not_required" count alike. For {"status":
  // "not_required"} the phase completes with that status and the caller receives null, not the
  // object.
  const bool nothing = !*synced || ((*synced)->is_object() && (*synced)->value("status", Json()) == "not_required");
  if (nothing) {
    emit_skill_mutation_progress(tracker, "completed", "runtime_sync", std::nullopt, Json{{"status", "not_required"}});
    return nullptr;
  }
  // The record is reported before the next line moves it out.
  emit_skill_mutation_progress(tracker, "completed", "runtime_sync", std::nullopt, **synced);
  return std::move(**synced);
}

// Creates a skill from a template, or as a fork when from_official is set. The call must carry a
// manager and a live runtime, as both are dereferenced at once.
Result<Json> run_skill_create(const SkillAuthoringRequest& request, const SkillActionCall& call,
                              const SkillRuntimeSync& sync) {
  const SkillsArgs& args = request.call.args;
  const std::string name = args.name.value_or("");
  const SkillManager& manager = *call.manager;
  LiveSessionRuntime& live = *call.live;
  const std::optional<std::string>& official = request.from_official;

  if (official) {
    // Refusals that need no user come before the approval, so nobody is asked about a fork that
    // cannot happen. A source missing from the scan is not refused here and goes on to
    // fork_official_skill.
    const auto found = request.call.scanned.find(*official);
    if (found != request.call.scanned.end() && found->second.system)
      return fail(skill_system_capability_text(*official));
    if (!args.change_scope || args.change_scope->empty()) return fail(std::string("SKILL_FORK_SCOPE_REQUIRED"));
  }
  SkillMutationApproval approval = build_skill_mutation_approval({.manager = &manager,
                                                                  .action = "create",
                                                                  .skill = name,
                                                                  .python_template = request.python_template,
                                                                  .record = nullptr,
                                                                  .fork_source = official,
                                                                  .fork_target = std::nullopt,
                                                                  .change_scope = request.change_scope,
                                                                  .content = &request.content,
                                                                  .reason = args.reason});
  MutationProgressContext tracker =
      authoring_attempt_tracker(request, call, official ? "official_fork" : "scratch", name);
  Result<AuthoringApprovalOutcome> approved = await_authoring_approval(tracker, call, "create", std::move(approval));
  if (!approved) return fail(std::move(approved.error()));
  // A rejection is returned as a successful Result holding the denial, and nothing has been
  // written at this point.
  if (approved->rejected) return std::move(*approved->rejected);

  Result<CreatedSkill> created =
      official ? fork_official_skill(manager, *official, name, request.content, request.change_scope,
                                     stage_reporter_of(tracker))
               : create_user_skill_from_template(manager, name, request.python_template, args.description,
                                                 request.content, stage_reporter_of(tracker));
  if (!created) {
    // Closes the attempt on the tracker before the error is moved into the return value; in the
    // other order the report would read a moved-from text.
    fail_skill_mutation(tracker, created.error());
    return fail(std::move(created.error()));
  }
  const SkillChangeOutcome& outcome = created->outcome;
  // The call's own notes and the store's warnings become one sorted list without duplicates.
  // Warnings added by later phases are appended behind it.
  const std::vector<std::string> warnings = merge_warning_lists(request.call.notes, outcome.warnings);
  // Dropped as soon as the files have changed and before the steps that can still return early, so
  // that later reads see the new skill.
  invalidate_skill_cache(call.app);
  if (!official) {
    if (Status recorded = record_skill_script_changes(live, created->path, outcome.changed_paths, outcome.removed_paths,
                                                      ScriptProvenanceKind::agent_authored);
        !recorded)
      return fail(std::move(recorded.error()));
  }

  // Name and path come from the created skill, not from the request.
  Json result = written_skill_result("create", created->name, created->path, outcome, created->forked_from,
                                     request.change_scope, warnings);
  result["source"] = created->source;
  result["status"] = "active";
  result["template"] = request.python_template ? "python" : "basic";
  result["can_disable"] = created->can_disable;
  result["can_delete"] = created->can_delete;
  result["can_export"] = created->can_export;
  // A create without a manifest skips the phase and leaves the null; an update runs the phase
  // either way.
  if (outcome.skill_manifest)
    result["runtime_sync"] = run_runtime_sync_phase(tracker, call, created->name, outcome.skill_manifest, result, sync);
  // Set first with the auto-loaded flag false. The auto-load below sets these members again with
  // true, but only when the load succeeds, so the two calls must keep this order.
  build_applied_text_paths(result, request.content, outcome.changed_paths, false, &request.draft);
  auto_load_created_skill({.manager = manager,
                           .sessions = call.sessions,
                           .session_id = call.session_id,
                           .runtime = live,
                           .skill = created->name,
                           .content = request.content,
                           .applied_paths = outcome.changed_paths,
                           .draft = &request.draft},
                          tracker, result);
  add_authoring_guidance(result,
                         official ? AuthoringGuidanceMode{AuthoringGuidanceMode::Kind::fork, *official}
                                  : AuthoringGuidanceMode{AuthoringGuidanceMode::Kind::create, ""},
                         created->path);
  broadcast_control_plane_update(call.app);
  return result;
}

// Updates a user's skill in place, or writes the change as a fork when the named skill is not the
// user's.
Result<Json> run_skill_update(const SkillAuthoringRequest& request, const SkillActionCall& call,
                              const SkillRuntimeSync& sync) {
  const SkillsArgs& args = request.call.args;
  const std::string name = args.name.value_or("");
  const SkillManager& manager = *call.manager;
  LiveSessionRuntime& live = *call.live;

  const std::map<std::string, SkillRecord>& scanned = request.call.scanned;
  const auto found = scanned.find(name);
  if (found == scanned.end()) return fail(concat("SKILL_NOT_FOUND: '", name, "'"));
  const SkillRecord& record = found->second;
  if (record.system) return fail(skill_system_capability_text(name));
  // Any non-system skill outside the user's own takes the fork path. Updating "report" with fork
  // name "my-report" gives target "my-report" and forked_from "report"; for a user skill the
  // target stays "report".
  const bool forking = !record.user;
  std::string target = name;
  if (forking) {
    if (!args.fork_name) return fail(std::string("SKILL_FORK_NAME_REQUIRED"));
    if (!args.change_scope || args.change_scope->empty()) return fail(std::string("SKILL_FORK_SCOPE_REQUIRED"));
    target = request.fork_name.value_or("");
  }
  // The approval names the skill as requested and carries the fork source and target apart from
  // it, while the tracker below follows the target.
  SkillMutationApproval approval =
      build_skill_mutation_approval({.manager = &manager,
                                     .action = "update",
                                     .skill = name,
                                     .python_template = false,
                                     .record = &record,
                                     .fork_source = forking ? std::optional<std::string>(name) : std::nullopt,
                                     .fork_target = forking ? std::optional<std::string>(target) : std::nullopt,
                                     .change_scope = request.change_scope,
                                     .content = &request.content,
                                     .reason = args.reason});
  MutationProgressContext tracker =
      authoring_attempt_tracker(request, call, forking ? "official_fork" : "user_skill", target);
  Result<AuthoringApprovalOutcome> approved = await_authoring_approval(tracker, call, "update", std::move(approval));
  if (!approved) return fail(std::move(approved.error()));
  if (approved->rejected) return std::move(*approved->rejected);

  fs::path dir;
  SkillChangeOutcome outcome;
  std::optional<std::string> forked_from;
  // These defaults describe a fresh fork, a user skill that is enabled; only the in-place branch
  // overwrites them.
  std::string source = "user";
  bool disabled = false;
  if (forking) {
    Result<CreatedSkill> forked =
        fork_official_skill(manager, name, target, request.content, request.change_scope, stage_reporter_of(tracker));
    if (!forked) {
      fail_skill_mutation(tracker, forked.error());
      return fail(std::move(forked.error()));
    }
    dir = forked->path;
    outcome = std::move(forked->outcome);
    forked_from = name;
  } else {
    // The in-place write takes a change set made from the content, and the updated skill's record
    // then supplies folder, source and disabled state.
    Result<SkillUpdateResult> updated =
        update_skill_with_rollback(manager, name, skill_change_set_of(request.content), stage_reporter_of(tracker));
    if (!updated) {
      fail_skill_mutation(tracker, updated.error());
      return fail(std::move(updated.error()));
    }
    dir = updated->skill.dir;
    outcome = std::move(updated->outcome);
    source = updated->skill.user ? "user" : "official";
    disabled = updated->skill.disabled;
  }
  const std::vector<std::string> warnings = merge_warning_lists(request.call.notes, outcome.warnings);
  invalidate_skill_cache(call.app);
  // Serves both branches, since each has filled dir and outcome by now. An error here ends the
  // call after the write, before any result is built.
  if (Status recorded = record_skill_script_changes(live, dir, outcome.changed_paths, outcome.removed_paths,
                                                    ScriptProvenanceKind::agent_authored);
      !recorded)
    return fail(std::move(recorded.error()));

  Json result = written_skill_result("update", target, dir, outcome, forked_from, request.change_scope, warnings);
  result["source"] = source;
  result["status"] = disabled ? "disabled" : "active";
  // Placeholders, so that both members exist while the phases run; they are replaced below.
  result["refreshed_sessions"] = 0;
  result["session_refresh"] = nullptr;
  // Runs before the refresh. Its record is held locally and stored afterwards, but a failure has
  // already added its warning to the result.
  Json runtime_sync = run_runtime_sync_phase(tracker, call, target, outcome.skill_manifest, result, sync);
  // The refresh goes by the target, so after a fork it concerns sessions holding the copy's name,
  // not the source's.
  auto [refreshed, session_refresh] =
      refresh_sessions_after_update(call.sessions, call.session_id, live, target, tracker);
  result["runtime_sync"] = std::move(runtime_sync);
  result["refreshed_sessions"] = refreshed;
  result["session_refresh"] = std::move(session_refresh);
  build_applied_text_paths(result, request.content, outcome.changed_paths, false, &request.draft);
  // The mode receives the requested name: for a fork that is the source skill, while dir points at
  // the copy.
  add_authoring_guidance(
      result,
      AuthoringGuidanceMode{forking ? AuthoringGuidanceMode::Kind::fork : AuthoringGuidanceMode::Kind::update, name},
      dir);
  broadcast_control_plane_update(call.app);
  return result;
}

// Every action other than "update" is run as a create, so the caller must have settled the action
// beforehand. No sync is passed, which leaves the choice to the default of the declarations.
Result<Json> run_skill_authoring(const SkillAuthoringRequest& request) {
  const SkillActionCall call = skill_action_call_of(request.call);
  if (request.action == "update") return run_skill_update(request, call);
  return run_skill_create(request, call);
}

}  // namespace halvet
