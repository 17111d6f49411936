#include "tools/skills/skills_authoring_actions.h"

#include "infra/files.h"
#include "infra/text.h"
#include "platform/shell/app.h"
#include "tools/exec/exec_runtime_state.h"
#include "tools/skills/skill_create_update.h"
#include "tools/skills/skill_drafts.h"
#include "tools/skills/skill_mutation_prepare.h"
#include "tools/skills/skill_script_run.h"
#include "tools/skills/skill_scripts.h"
#include "tools/skills/skills_load.h"

namespace halvet {

namespace fs = std::filesystem;

Result<Json> run_skills_mutation_action(const SkillsActionCall& call) {
  const SkillsArgs& args = call.args;
  const bool create = args.action == "create";
  const SkillsToolContext& context = call.context;
  LiveSessionRuntime& runtime = *context.session_runtime;

  Result<SkillMutationContent> content =
      prepare_skill_mutation_content(runtime, context.request_id, args, /*with_edits=*/!create);
  if (!content) return fail(std::move(content.error()));
  Result<SkillMutationDraft> draft =
      stage_skill_draft(runtime, context.request_id, context.tool_call_id, args.action, *args.name, *content);
  if (!draft) return fail(std::move(draft.error()));

  SkillAuthoringRequest request{.call = call,
                                .action = args.action,
                                .python_template = create && wants_python_template(args.template_name),
                                .from_official = create ? non_empty_trimmed(args.from_official) : std::nullopt,
                                .fork_name = create ? std::nullopt : non_empty_trimmed(args.fork_name),
                                .change_scope = sorted_unique_strings(args.change_scope),
                                .content = std::move(*content),
                                .draft = std::move(*draft)};
  return context.run_authoring ? context.run_authoring(request) : run_skill_authoring(request);
}

namespace {

// The script part of a run: everything after the load whose failure becomes the script
// outcome.
Result<Json> run_loaded_skill_script(const SkillsActionCall& call, const SkillRecord& entry) {
  const SkillsArgs& args = call.args;
  const SkillsToolContext& context = call.context;
  const std::string& name = *args.name;
  const std::optional<std::string> script_id = non_empty_trimmed(args.script_id);
  const std::optional<std::string> script_ref = non_empty_trimmed(args.script_ref);
  const ScriptRequestEcho echo{.args = args.args.value_or(std::vector<std::string>{}),
                               .cwd_ref = args.cwd_ref,
                               .output_refs = args.output_refs.value_or(std::vector<std::string>{}),
                               .timeout_sec = args.timeout_sec};

  Result<SkillScriptSelection> selection = resolve_script_ref(name, entry.dir, script_id, script_ref, echo);
  if (!selection) return fail(std::move(selection.error()));
  const fs::path script_path = entry.dir / selection->relative_path;
  if (!is_regular_file_followed(script_path)) {
    const std::string shown = sanitize_utf8(script_path.native());
    return fail(select_skill_script("SKILL_SCRIPT_NOT_FOUND",
                                    concat("SKILL_SCRIPT_NOT_FOUND: '", selection->script_ref,
                                           "' resolved to missing bundled script '", shown, "'"),
                                    name, entry.dir, script_id, script_ref, script_path, echo));
  }
  Result<ScriptRunner> runner = check_script_extension(script_path);
  if (!runner) return fail(std::move(runner.error()));

  SkillScriptLaunch launch;
  launch.skill = name;
  launch.skill_dir = entry.dir;
  launch.selection = std::move(*selection);
  launch.script_path = script_path;
  launch.runner = *runner;
  launch.args = echo.args;
  launch.arg_intents = args.args_path_intents.value_or(std::vector<std::string>{});
  launch.cwd_ref = args.cwd_ref;
  launch.output_refs = echo.output_refs;
  launch.timeout_sec = args.timeout_sec;
  launch.tool_call_id = context.tool_call_id;

  ExecToolCall exec;
  exec.app = context.app;
  exec.chat_manager = context.chat_manager;
  exec.sessions = context.sessions;
  exec.session_id = context.session_id;
  exec.request_id = context.request_id;
  std::shared_ptr<ExecRuntimeState> owned;
  ExecRuntimeState* state = context.exec_state;
  if (state == nullptr && context.app != nullptr) {
    owned = context.app->try_state<ExecRuntimeState>();
    state = owned.get();
  }
  if (launch.runner == ScriptRunner::node && state == nullptr)
    return fail(std::string("TOOL_NOT_AVAILABLE: exec is not available yet"));
  ExecRuntimeState unused_state;
  return run_skill_script(launch, *context.session_runtime, std::move(exec), state ? *state : unused_state,
                          call.stop, context.run_python);
}

}  // namespace

Result<Json> run_skills_run_script_action(const SkillsActionCall& call) {
  const std::string& name = *call.args.name;
  const SkillsToolContext& context = call.context;
  Result<Json> loaded = load_skill(call.manager, context.sessions, context.session_id, *context.session_runtime, name);
  if (!loaded) return fail(std::move(loaded.error()));
  const std::map<std::string, SkillRecord> rescanned = scan_skills(call.manager);
  const auto entry = rescanned.find(name);
  if (entry == rescanned.end()) return fail(concat("SKILL_NOT_FOUND: ", name));
  if (Result<std::optional<SkillManifestDocument>> found = find_skill(call.manager, name); !found)
    return fail(std::move(found.error()));
  return merge_run_script_outcome(run_loaded_skill_script(call, entry->second), *loaded);
}

}  // namespace halvet
