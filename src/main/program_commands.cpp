/*
 * Builds the program's single command registry and passes front-end calls to it. Each command
 * family adds its bodies to a registry created from the catalogue, and the finished table is then
 * only read. The first call to command_registry does the building, so no separate set-up call is
 * needed.
 */
#include "main/program_commands.h"

#include "main/commands/chat_request_commands.h"
#include "main/commands/command_catalogue.h"
#include "main/commands/control_plane_commands.h"
#include "main/commands/environment_commands.h"
#include "main/commands/hub_commands.h"
#include "main/commands/local_file_commands.h"
#include "main/commands/picker_commands.h"
#include "main/commands/outputs_commands.h"
#include "main/commands/preferences_commands.h"
#include "main/commands/preview_commands.h"
#include "main/commands/scheduler_commands.h"
#include "main/commands/session_commands.h"
#include "main/commands/sign_in_commands.h"
#include "main/commands/sidebar_commands.h"
#include "main/commands/skill_commands.h"
#include "main/commands/startup_commands.h"
#include "main/commands/telemetry_commands.h"
#include "main/commands/update_commands.h"

namespace halvet::commands {

const CommandRegistry& command_registry() {
  // A function-local static is initialized once, even when several threads make the first call
  // together. Filling it inside a lambda lets the result be const.
  static const CommandRegistry registry = [] {
    CommandRegistry r(command_catalogue());
    register_startup_commands(r);
    register_session_store_commands(r);
    register_local_file_commands(r);
    register_picker_commands(r);
    register_environment_commands(r);
    register_chat_request_commands(r);
    register_preferences_commands(r);
    register_scheduler_commands(r);
    register_sidebar_commands(r);
    register_control_plane_commands(r);
    register_skill_commands(r);
    register_hub_commands(r);
    register_telemetry_commands(r);
    register_sign_in_commands(r);
    register_update_commands(r);
    register_preview_commands(r);
    register_outputs_commands(r);
    // Keep this after the last registration: which catalogue rows have no body is known only when
    // every family has added its own.
    r.complete();
    return r;
  }();
  return registry;
}

// Calls the two-argument overload with the shared registry, so this is not a recursion. The
// invocation is moved on and cannot be used here afterwards.
bool dispatch_command(shell::CommandInvocation invocation) {
  return dispatch_command(command_registry(), std::move(invocation));
}

}  // namespace halvet::commands
