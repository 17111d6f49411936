/*
 * Maps an action name to a handler that unpacks the tool call's arguments and forwards them to the
 * function doing the work. Nothing runs while routing; install sources are resolved when the
 * handler is invoked, and a resolution error is returned before the action starts.
 */
#include "tools/skills/skill_action_routes.h"

#include <string>

#include "tools/skills/lifecycle_action.h"
#include "tools/skills/export_repair_actions.h"
#include "tools/skills/install_action.h"
#include "tools/skills/skills_tool.h"

namespace halvet {

namespace {

// The closure owns the action text, because the handler outlives this function's parameter. The
// name is dereferenced directly, so the arguments must already hold one when the handler is
// called.
SkillsActionHandler lifecycle_route(std::string action) {
  return [action = std::move(action)](const SkillsActionCall& call) {
    return run_skill_lifecycle_action(skill_action_call_of(call), action, *call.args.name, call.args.reason);
  };
}

}  // namespace

SkillActionCall skill_action_call_of(const SkillsActionCall& call) {
  const SkillsToolContext& c = call.context;
  // The manager and the context's pointers are borrowed, so the record must not outlive the tool
  // call. The emitter stays empty, which makes skill_action_emitter fall back to the application's
  // events.
  return SkillActionCall{.app = c.app,
                         .chat_manager = c.chat_manager,
                         .sessions = c.sessions,
                         .manager = &call.manager,
                         .session_id = c.session_id,
                         .live = c.session_runtime,
                         .request_id = c.request_id,
                         .tool_call_id = c.tool_call_id,
                         .step = c.step,
                         .emit = {},
                         .stop = call.stop};
}

SkillsActionHandler skill_package_route(std::string_view action) {
  if (action == "preview_install") return [](const SkillsActionCall& call) -> Result<Json> {
    Result<InstallSource> source = resolve_install_source(*call.context.session_runtime, call.args.package_ref,
                                                          call.args.source_dir_ref, "preview_install");
    if (!source) return fail(std::move(source.error()));
    return run_preview_install_action(call.manager, *source, call.args.target_name);
  };
  if (action == "install") return [](const SkillsActionCall& call) -> Result<Json> {
    Result<InstallSource> source = resolve_install_source(*call.context.session_runtime, call.args.package_ref,
                                                          call.args.source_dir_ref, "install");
    if (!source) return fail(std::move(source.error()));
    // Replacing an installed skill has to be asked for: an absent replace_existing counts as
    // false.
    return install_skill_package(skill_action_call_of(call), *source, call.args.target_name,
                                 call.args.replace_existing.value_or(false));
  };
  if (action == "enable" || action == "disable" || action == "delete") return lifecycle_route(std::string(action));
  if (action == "export")
    return [](const SkillsActionCall& call) { return run_export_action(call.manager, *call.args.name); };
  if (action == "repair_package") return [](const SkillsActionCall& call) {
    return run_repair_package_action(*call.context.session_runtime, call.manager, *call.args.package_ref,
                                     call.args.target_name);
  };
  // An empty handler tells the caller that the name is not routed here; it must be tested before
  // being called.
  return {};
}

}  // namespace halvet
