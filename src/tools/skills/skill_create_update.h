#pragma once
// The skills tool's create and update once their content is prepared and drafted: the
// preflight, the user's approval, the write (a template, a fork or an update with
// rollback), then the post-write steps in their fixed order:
//   create:  warnings merged, skill cache dropped, script provenance (not for a fork),
//            the result, runtime_sync (with a manifest), applied paths, auto_load,
//            authoring guidance, control-plane broadcast;
//   update:  the same up to the result, runtime_sync (always), session_refresh, applied
//            paths, authoring guidance, broadcast.
// Phases go out as `chat:progress` items of the attempt: awaiting_approval, prepare_write,
// writing, validating, then the later phases above. After the write only the provenance
// save fails the call; sync and auto-load failures become warnings of the result.
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/skills/skill_action_call.h"
#include "tools/skills/mutation_progress.h"
#include "tools/skills/tool_skill_runtime.h"
#include "tools/skills/skills_authoring_actions.h"

namespace halvet {

// The runtime sync a create or update runs; sync_skill_runtime outside tests.
using SkillRuntimeSync = std::function<Result<std::optional<Json>>(const SkillRuntimeSyncRequest&, std::stop_token)>;

// The runtime_sync phase: "executing", then the sync of the skill's manifest (none: the
// sync decides). Nothing to sync (no value, or a value whose status is "not_required")
// completes with {"status": "not_required"} and answers null; a value completes with it and
// is answered; a failure is reported failed with the SKILL_RUNTIME_SYNC_FAILED stage
// record, adds "SKILL_RUNTIME_SYNC_FAILED: <error>" to the result's warnings and answers
// the record. Never fails.
Json run_runtime_sync_phase(MutationProgressContext& tracker, const SkillActionCall& call, std::string_view skill,
                            const std::optional<SkillManifestDocument>& manifest, Json& result,
                            const SkillRuntimeSync& sync);

// create: a template skill, or with from_official a fork of that skill. Before any
// approval a fork of a system capability is refused with its text and a fork with an
// empty change_scope with "SKILL_FORK_SCOPE_REQUIRED". A rejection answers
// approval_rejected_result("create", proposal) with nothing written; a failed wait its
// text, with no failure report.
Result<Json> run_skill_create(const SkillAuthoringRequest& request, const SkillActionCall& call,
                              const SkillRuntimeSync& sync = sync_skill_runtime);

// update: a user skill in place with backup and rollback, an official skill forked into
// fork_name. Before any approval: "SKILL_NOT_FOUND: '<name>'", the system-capability text,
// and for an official skill "SKILL_FORK_NAME_REQUIRED" (checked first) and
// "SKILL_FORK_SCOPE_REQUIRED".
Result<Json> run_skill_update(const SkillAuthoringRequest& request, const SkillActionCall& call,
                              const SkillRuntimeSync& sync = sync_skill_runtime);

// The skills tool's authoring runner: run_skill_update for an update, else
// run_skill_create, each on the call's context.
Result<Json> run_skill_authoring(const SkillAuthoringRequest& request);

}  // namespace halvet
