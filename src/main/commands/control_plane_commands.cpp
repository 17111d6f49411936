/*
 * Registers the commands behind the control plane snapshot, skill package installation and the MCP
 * server actions of the sidebar. Each body follows one path: fetch the managed state it needs,
 * read its JSON arguments, call the application function, and dump the result as JSON text. The
 * first step that fails ends the body with its error, so no application function runs on partly
 * read arguments. All are asynchronous, so the dispatcher runs them as tasks.
 */
#include "main/commands/control_plane_commands.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/control_plane/control_plane_snapshot.h"
#include "app/sidebar/sidebar_mcp.h"
#include "app/sidebar/sidebar_skill_package.h"
#include "infra/json.h"
#include "main/commands/chat_state.h"
#include "platform/shell/app.h"
#include "skills/skill_service.h"
#include "tools/runtime/tool_runtime_support.h"

namespace halvet::commands {

namespace {

// The optional arguments keep absence apart from a wrong type: a missing or null key takes its
// default, while a value the reader refuses fails the call.
Result<std::string> control_plane_snapshot_answer(const CommandArgs& args) {
  auto manager = chat_manager_of(args);
  if (!manager) return fail(std::move(manager.error()));
  auto session = args.optional<std::string>("sessionId");
  if (!session) return fail(std::move(session.error()));
  auto force = args.optional<bool>("forceRefreshHubSkills");
  if (!force) return fail(std::move(force.error()));
  // A caller that only reads the local sections (the sidebar's approvals, a drawer that is
  // closed) passes false, so that no hub request leaves the machine for it.
  auto fetch = args.optional<bool>("allowHubFetch");
  if (!fetch) return fail(std::move(fetch.error()));
  const shell::App app = args.app();
  // The two flags default in opposite directions: a payload of {"sessionId": "s1"} gives
  // force_refresh_hub_skills false and allow_hub_fetch true, so a caller must send false to
  // prevent hub requests.
  auto snapshot = build_control_plane_snapshot(app, **manager,
                                               {.session_id = *session,
                                                .force_refresh_hub_skills = force->value_or(false),
                                                .allow_hub_fetch = fetch->value_or(true)});
  if (!snapshot) return fail(std::move(snapshot.error()));
  return snapshot->to_json().dump();
}

// Takes the whole Result, so that a body can pass the application call's outcome straight in and
// its error text reaches the caller unchanged.
Result<std::string> mcp_server_item_answer(Result<McpServerView> view) {
  if (!view) return fail(std::move(view.error()));
  return mcp_server_item_json(*view).dump();
}

Result<std::string> ordered_answer(Result<OrderedJson> value) {
  if (!value) return fail(std::move(value.error()));
  return value->dump();
}

}  // namespace

// Call this once per registry, since add() stops the program on a repeated name. For a bound table
// it must come before complete(), which would otherwise have filled these names already.
void register_control_plane_commands(CommandRegistry& registry) {
  registry.add("get_control_plane_snapshot", CommandKind::async, control_plane_snapshot_answer);

  registry.add("skill_install_package", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    // The shared pointer held here keeps the service alive until the body returns, even across a
    // long installation.
    auto service = args.state<SkillService>("skillService");
    if (!service) return fail(std::move(service.error()));
    auto sessions = sessions_of(args);
    if (!sessions) return fail(std::move(sessions.error()));
    auto request = args.required<SidebarInstallSkillPackageRequest>("request");
    if (!request) return fail(std::move(request.error()));
    const shell::App app = args.app();
    // The application handle is passed as the address of a local, so it is valid only until this
    // body returns. The stop token lets the installation learn that the page has gone.
    auto result = sidebar_install_skill_package(&app, **service, **sessions, *request, managed_runtime_manager(),
                                                args.stop_token());
    if (!result) return fail(std::move(result.error()));
    return result->to_json().dump();
  });

  registry.add("sidebar_install_mcp_server", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto sessions = sessions_of(args);
    if (!sessions) return fail(std::move(sessions.error()));
    auto request = args.required<McpInstallRequest>("request");
    if (!request) return fail(std::move(request.error()));
    const shell::App app = args.app();
    // The request is moved because nothing reads it after this call.
    return mcp_server_item_answer(sidebar_install_mcp_server(&app, **sessions, std::move(*request), args.stop_token()));
  });

  registry.add("sidebar_refresh_mcp_servers", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto sessions = sessions_of(args);
    if (!sessions) return fail(std::move(sessions.error()));
    const shell::App app = args.app();
    return ordered_answer(sidebar_refresh_mcp_servers(&app, **sessions, args.stop_token()));
  });

  registry.add("sidebar_set_mcp_server_enabled", CommandKind::async,
               [](const CommandArgs& args) -> Result<std::string> {
                 auto sessions = sessions_of(args);
                 if (!sessions) return fail(std::move(sessions.error()));
                 auto name = args.required<std::string>("name");
                 if (!name) return fail(std::move(name.error()));
                 // Required, so a missing key is never taken as false: {"name": "x"} fails with
                 // "missing required key enabled" and the server's setting is left as it was.
                 auto enabled = args.required<bool>("enabled");
                 if (!enabled) return fail(std::move(enabled.error()));
                 const shell::App app = args.app();
                 return mcp_server_item_answer(
                     sidebar_set_mcp_server_enabled(&app, **sessions, *name, *enabled, args.stop_token()));
               });

  registry.add("sidebar_fetch_mcp_server_name", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto url = args.required<std::string>("url");
    if (!url) return fail(std::move(url.error()));
    // A missing and a null token both arrive as an empty optional, whereas an empty string is
    // passed on as a present value.
    auto token = args.optional<std::string>("bearerToken");
    if (!token) return fail(std::move(token.error()));
    return ordered_answer(sidebar_fetch_mcp_server_name(*url, std::move(*token), args.stop_token()));
  });

  registry.add("sidebar_refresh_credential_provider_mcp_servers", CommandKind::async,
               [](const CommandArgs& args) -> Result<std::string> {
                 auto sessions = sessions_of(args);
                 if (!sessions) return fail(std::move(sessions.error()));
                 // Unlike the other refresh, this call receives neither the application handle nor
                 // the stop token, so a closed page does not signal it.
                 return ordered_answer(sidebar_refresh_credential_provider_mcp_servers(**sessions));
               });
}

}  // namespace halvet::commands
