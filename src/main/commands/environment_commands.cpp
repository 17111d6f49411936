// Commands of the service environment: switching the region selects it, stores it in the
// preferences and moves the built-in MCP servers to the region's addresses.
#include "main/commands/environment_commands.h"

#include "mcp/mcp_servers/mcp_builtin_servers.h"

namespace halvet::commands {

void register_environment_commands(CommandRegistry& registry) {
  // Answers once the switch is stored; the built-ins are probed again in the background.
  registry.add("set_auth_env", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto env = args.required<std::string>("env");
    if (!env) return fail(env.error());
    if (Status switched = update_builtin_mcp_urls(*env, server_tools_probe()); !switched) return fail(switched.error());
    return std::string("null");
  });
}

}  // namespace halvet::commands
