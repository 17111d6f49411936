// Commands of the service environment: switching the region selects it, stores it in the
// preferences and moves the built-in MCP servers to the region's addresses; the session
// titles' cached model configuration is emptied after a switch that succeeded.
#include "main/commands/environment_commands.h"

#include "chat/session_title_service.h"
#include "main/commands/chat_state.h"
#include "mcp/mcp_servers/mcp_builtin_servers.h"

namespace halvet::commands {

void register_environment_commands(CommandRegistry& registry) {
  // Answers once the switch is stored; the built-ins are probed again in the background.
  registry.add("set_auth_env", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto manager = chat_manager_of(args);
    if (!manager) return fail(std::move(manager.error()));
    auto env = args.required<std::string>("env");
    if (!env) return fail(env.error());
    if (Status switched = update_builtin_mcp_urls(*env, server_tools_probe()); !switched) return fail(switched.error());
    reset_session_title_service(**manager);
    return std::string("null");
  });
}

}  // namespace halvet::commands
