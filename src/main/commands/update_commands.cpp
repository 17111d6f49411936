// Each update command runs one operation of the update state machine and answers the
// record it returns (apply answers null, or the install's error).
#include "main/commands/update_commands.h"

#include "app/app_update_state.h"
#include "app/app_updates/update_tasks.h"
#include "infra/json.h"

namespace halvet::commands {

namespace {

using UpdateOperation = Result<AppUpdateSnapshot> (*)(const UpdateContext&);

// Turns one state-machine function into a command body. The lambda holds only the function pointer
// and builds a new context from the app on each call, so nothing is shared between calls. An error
// from the context or the operation goes back as it is, and JSON is made only from a snapshot that
// exists.
CommandBody update_body(UpdateOperation operation) {
  return [operation](const CommandArgs& args) -> Result<std::string> {
    auto ctx = update_context(args.app());
    if (!ctx) return fail(std::move(ctx.error()));
    auto snapshot = operation(*ctx);
    if (!snapshot) return fail(std::move(snapshot.error()));
    return to_json_text(update_snapshot_json(*snapshot));
  };
}

}  // namespace

void register_update_commands(CommandRegistry& registry) {
  registry.add("get_update_state", CommandKind::sync, update_body(&app_update_state_snapshot));
  registry.add("start_update_check", CommandKind::sync, update_body(&begin_update_check));
  registry.add("retry_update_download", CommandKind::sync, update_body(&restart_update_download));
  registry.add("cancel_failed_update", CommandKind::sync, update_body(&clear_failed_update));
  // Has its own body because install_ready_update returns a Status: there is no snapshot for
  // update_body to render. Success must still answer JSON text, hence the literal null rather than
  // an empty string.
  registry.add("apply_ready_update", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto ctx = update_context(args.app());
    if (!ctx) return fail(std::move(ctx.error()));
    if (Status st = install_ready_update(*ctx); !st) return fail(std::move(st.error()));
    return std::string("null");
  });
}

}  // namespace halvet::commands
