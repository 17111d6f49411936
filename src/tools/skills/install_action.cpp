#include "tools/skills/install_action.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "infra/text.h"

#include "runtime/session/loaded_skills.h"
#include "runtime/session/turn_state_records.h"
#include "skills/skill_package_install.h"
#include "skills/skill_package_preview.h"
#include "skills/skill_store.h"
#include "tools/approval/tool_mutation.h"
#include "tools/skills/control_plane_broadcast.h"
#include "tools/skills/approval_wait.h"
#include "tools/skills/mutation_stages.h"
#include "tools/skills/tool_skill_runtime.h"

namespace halvet {

namespace {

Result<SkillPackagePreview> preview_install_source(const SkillManager& manager, const InstallSource& source,
                                                   const std::optional<std::string>& target_name) {
  if (source.kind == SkillInstallSourceKind::package) return preview_skill_package(manager, source.path, target_name);
  return preview_source_dir(manager, source.path, target_name);
}

// One install's progress: every report carries the target fields of its row.
struct InstallProgress {
  MutationProgressContext tracker;
  const InstallSource& source;
  void report(std::string_view status, std::string_view phase, const std::optional<std::string>& target,
              const std::optional<std::string>& skill, const std::optional<Json>& payload = std::nullopt) {
    emit_skill_mutation_progress(tracker, status, phase, install_target_fields(target, skill, source), payload);
  }
};

Json install_refusal(const InstallSource& source, std::string_view code, std::string_view message, const Json& preview) {
  Json result = install_source_json(source);
  result["action"] = "install";
  result["error"] = std::string(code);
  result["message"] = std::string(message);
  result["preview"] = preview;
  result["success"] = false;
  return result;
}

}  // namespace

Result<Json> run_preview_install_action(const SkillManager& manager, const InstallSource& source,
                                        const std::optional<std::string>& target_name) {
  Result<SkillPackagePreview> preview = preview_install_source(manager, source, target_name);
  if (!preview) return fail(std::move(preview.error()));
  Json result = install_source_json(source);
  const Json preview_json = to_json(*preview);
  for (const auto& [key, value] : preview_json.items()) result[key] = value;
  result["success"] = true;
  result["action"] = "preview_install";
  return result;
}

Result<Json> install_skill_package(const SkillActionCall& call, const InstallSource& source,
                                   const std::optional<std::string>& target_name, bool replace_existing) {
  const SkillManager& manager = *call.manager;
  LiveSessionRuntime& live = *call.live;
  SessionTable no_sessions;
  SessionTable& sessions = call.sessions != nullptr ? *call.sessions : no_sessions;

  // 1. The session's folder, before anything is reported.
  if (Status ready = ensure_session_working_location(sessions, call.session_id, call.request_id, call.tool_call_id,
                                                     "Install skill package");
      !ready)
    return fail(std::move(ready.error()));

  // 2-5. prepare_install: preview and conflicts.
  InstallProgress progress{.tracker = {}, .source = source};
  MutationProgressContext& tracker = progress.tracker;
  tracker.emit = skill_action_emitter(call);
  tracker.request_id = call.request_id;
  tracker.tool_call_id = call.tool_call_id;
  tracker.action = "install";
  tracker.source_mode = "package";
  tracker.attempt_id = call.tool_call_id;
  tracker.skill = target_name.value_or("");
  tracker.step = call.step;
  tracker.attempt_seq = next_mutation_attempt_seq(live.tool_call_attempts, call.request_id, call.tool_call_id);
  progress.report("executing", "prepare_install", target_name, std::nullopt);

  Result<SkillPackagePreview> preview = preview_install_source(manager, source, target_name);
  if (!preview) return fail(std::move(preview.error()));
  const std::string& target = preview->effective_target_name;
  const Json preview_json = to_json(*preview);
  const auto& conflicts = preview->conflicts;
  if (std::any_of(conflicts.begin(), conflicts.end(), [](const SkillPackageConflict& c) { return c.blocking; })) {
    constexpr std::string_view kReason = "Resolve blocking package conflicts before install.";
    progress.report("failed", "prepare_install", target, std::nullopt,
                    skill_stage_failure_json("SKILL_PACKAGE_INSTALL_BLOCKED", kReason));
    return install_refusal(source, "SKILL_PACKAGE_INSTALL_BLOCKED", kReason, preview_json);
  }
  const bool exists = std::any_of(conflicts.begin(), conflicts.end(),
                                  [](const SkillPackageConflict& c) { return c.kind == "USER_SKILL_EXISTS"; });
  if (exists && !replace_existing) {
    const std::string message = concat("User skill '", target,
                                       "' already exists. Ask the user whether to replace it or choose a different "
                                       "target_name.");
    progress.report("failed", "prepare_install", target, std::nullopt,
                    skill_mutation_failure("SKILL_ALREADY_EXISTS", message));
    return install_refusal(source, "SKILL_ALREADY_EXISTS", message, preview_json);
  }
  progress.report("completed", "prepare_install", target, std::nullopt,
                  Json{{"preview", preview_json}, {"status", "ready"}});

  // 6. The user's decision; nothing is written before it.
  SkillMutationApproval approval =
      build_skill_install_approval(manager, *preview, replace_existing, source.path, source.kind, preview_json);
  SkillMutationApprovalWait wait{.app = call.app,
                                 .chat_manager = call.chat_manager,
                                 .request_id = call.request_id,
                                 .tool_call_id = call.tool_call_id,
                                 .action = "install",
                                 .approval = approval};
  Result<ApprovalVerdict> approved = await_skill_mutation_approval(wait, call.stop);
  if (!approved) return fail(std::move(approved.error()));
  if (*approved != ApprovalVerdict::approved)
    return approval_denied_result(*approved, "install", std::move(approval.proposal));

  // 7. installing.
  progress.report("executing", "installing", target, std::nullopt);
  Result<SkillPackageInstallResult> installed =
      source.kind == SkillInstallSourceKind::package
          ? install_skill_from_staging(manager, source.path, target_name, replace_existing)
          : install_skill_from_dir(manager, source.path, target_name, replace_existing);
  if (!installed) {
    progress.report("failed", "installing", target, std::nullopt,
                    skill_stage_failure_json("SKILL_PACKAGE_INSTALL_FAILED", "Failed to install skill package",
                                             installed.error()));
    return fail(std::move(installed.error()));
  }
  invalidate_skill_cache(call.app);
  const std::string name = installed->skill;
  progress.report("completed", "installing", name, name,
                  Json{{"replaced_existing", installed->replaced_existing}, {"skill", name}, {"status", "installed"}});

  // 8. validating: the installed skill loads and its manifest reads.
  progress.report("executing", "validating", name, name);
  if (Result<std::string> loadable = resolve_skill_for_load(manager, name); !loadable) {
    progress.report("failed", "validating", name, name,
                    skill_stage_failure_json("SKILL_INSTALL_VALIDATION_FAILED",
                                             "Installed skill failed post-install validation", loadable.error()));
    return fail(concat("SKILL_INSTALL_VALIDATION_FAILED: ", loadable.error()));
  }
  Result<std::optional<SkillManifestDocument>> manifest = find_skill(manager, name);
  if (!manifest) {
    progress.report("failed", "validating", name, name,
                    skill_stage_failure_json("SKILL_INSTALL_VALIDATION_FAILED",
                                             "Installed skill manifest failed post-install validation",
                                             manifest.error()));
    return fail(concat("SKILL_INSTALL_VALIDATION_FAILED: ", manifest.error()));
  }
  progress.report("completed", "validating", name, name,
                  Json{{"manifest_present", manifest->has_value()}, {"skill", name}, {"status", "validated"}});

  // 9. runtime_sync: asks its own approval before installing anything.
  progress.report("executing", "runtime_sync", name, name);
  SkillRuntimeSyncRequest sync{.app = call.app,
                               .chat_manager = call.chat_manager,
                               .sessions = call.sessions,
                               .session_id = call.session_id,
                               .request_id = call.request_id,
                               .tool_call_id = call.tool_call_id,
                               .action = "install",
                               .skill_name = name};
  if (*manifest) {
    sync.runtime = (*manifest)->runtime;
    sync.manifest_json = skill_manifest_to_json(**manifest);
  }
  Json runtime_sync = nullptr;
  Result<std::optional<Json>> synced = sync_skill_runtime(sync, call.stop);
  if (!synced) {
    runtime_sync = skill_stage_failure_json("SKILL_RUNTIME_SYNC_FAILED", "Failed to sync skill runtime", synced.error());
    progress.report("failed", "runtime_sync", name, name, runtime_sync);
  } else if (!*synced) {
    progress.report("completed", "runtime_sync", name, name, Json{{"status", "not_required"}});
  } else {
    runtime_sync = **synced;
    progress.report("completed", "runtime_sync", name, name, runtime_sync);
  }

  // 10. session_refresh: stale copies dropped, the current entry replaced by the live one.
  progress.report("executing", "session_refresh", name, name);
  const std::size_t refreshed = refresh_sessions_with_skill(sessions, call.session_id, live, name);
  if (call.sessions != nullptr) sync_session_context(sessions, call.session_id, clone_session_runtime(live));
  const Json session_refresh = session_refresh_json(refreshed);
  progress.report("completed", "session_refresh", name, name, session_refresh);

  // 11. The result, then the broadcast.
  Json result = install_source_json(source);
  result["action"] = "install";
  result["artifacts"] = Json::array({installed->path});
  result["path"] = installed->path;
  result["preview"] = to_json(installed->preview);
  result["refreshed_sessions"] = refreshed;
  result["replaced_existing"] = installed->replaced_existing;
  result["runtime_sync"] = std::move(runtime_sync);
  result["session_refresh"] = session_refresh;
  result["skill"] = name;
  result["source"] = installed->source;
  result["status"] = installed->status;
  result["success"] = true;
  broadcast_control_plane_update(call.app);
  return result;
}

}  // namespace halvet
