// Sidebar commands: long-term memory (its overview, switching it on and off, clearing and
// rebuilding it), saving the global rules file, and the MCP server registry (the server
// rows with their descriptions, every tool of every server, and deleting a server, then
// forgetting its cached tools in the open sessions). None broadcasts.
#include "main/commands/sidebar_commands.h"

#include <nlohmann/json.hpp>

#include "chat/global_rules/global_rules.h"
#include "chat/semantic_memory/memory_indexing.h"
#include "chat/semantic_memory/memory_settings.h"
#include "chat/semantic_memory/memory_state.h"
#include "infra/json.h"
#include "main/commands/chat_state.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "tools/mcp/mcp_server_view.h"

namespace halvet::commands {

namespace {

Result<std::string> memory_status_answer(Result<SemanticMemoryStatus> status) {
  if (!status) return fail(std::move(status.error()));
  return to_json_text(status->to_json());
}

// The same overview under both names.
Result<std::string> memory_overview_answer(const CommandArgs& args) {
  auto language = args.optional<std::string>("uiLanguage");
  if (!language) return fail(std::move(language.error()));
  auto overview = load_memory_overview(*language ? std::optional<std::string_view>(**language) : std::nullopt);
  if (!overview) return fail(std::move(overview.error()));
  return to_json_text(overview->to_json());
}

void register_memory_commands(CommandRegistry& registry) {
  registry.add("sidebar_get_memory_overview", CommandKind::sync, memory_overview_answer);
  registry.add("sidebar_list_memory_items", CommandKind::sync, memory_overview_answer);
  registry.add("sidebar_clear_semantic_memory", CommandKind::sync,
               [](const CommandArgs&) { return memory_status_answer(clear_semantic_memory()); });
  registry.add("sidebar_save_global_rules", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto content = args.required<std::string>("content");
    if (!content) return fail(std::move(content.error()));
    auto language = args.optional<std::string>("uiLanguage");
    if (!language) return fail(std::move(language.error()));
    auto overview =
        save_global_rules(*content, *language ? std::optional<std::string_view>(**language) : std::nullopt);
    if (!overview) return fail(std::move(overview.error()));
    return write_global_rules_overview_json(*overview);
  });
  registry.add("sidebar_set_semantic_memory_enabled", CommandKind::async,
               [](const CommandArgs& args) -> Result<std::string> {
                 auto enabled = args.required<bool>("enabled");
                 if (!enabled) return fail(std::move(enabled.error()));
                 return memory_status_answer(*enabled ? enable_semantic_memory() : disable_semantic_memory());
               });
  // A page that goes away stops the embedding requests; the rebuild then ends "failed".
  registry.add("sidebar_rebuild_semantic_memory", CommandKind::async, [](const CommandArgs& args) {
    return memory_status_answer(rebuild_semantic_memory(args.stop_token()));
  });
}

}  // namespace

void register_sidebar_commands(CommandRegistry& registry) {
  register_memory_commands(registry);
  registry.add("sidebar_list_mcp_servers", CommandKind::sync, [](const CommandArgs&) -> Result<std::string> {
    auto views = list_sidebar_mcp_servers();
    if (!views) return fail(std::move(views.error()));
    OrderedJson rows = OrderedJson::array();
    for (const McpServerView& view : *views) rows.push_back(mcp_server_item_json(view, false));
    OrderedJson out;
    out["servers"] = std::move(rows);
    return to_json_text(out);
  });

  registry.add("sidebar_list_mcp_tools", CommandKind::sync, [](const CommandArgs&) -> Result<std::string> {
    auto path = mcp_state_path();
    if (!path) return fail("Failed to initialize MCP server manager: " + path.error());
    OrderedJson rows = OrderedJson::array();
    // Already sorted by alias (bytes, stable).
    for (const McpToolSummary& tool : list_all_mcp_tools(*path)) {
      OrderedJson row;
      row["name"] = tool.alias_name;
      row["source"] = "mcp";
      row["description"] = tool.description;
      row["status"] = tool.server_enabled ? "active" : "disabled";
      row["can_use"] = tool.server_enabled;
      row["server_name"] = tool.server_name;
      row["original_name"] = tool.original_name;
      rows.push_back(std::move(row));
    }
    OrderedJson out;
    out["tools"] = std::move(rows);
    return to_json_text(out);
  });

  registry.add("sidebar_delete_mcp_server", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto sessions = sessions_of(args);
    if (!sessions) return fail(std::move(sessions.error()));
    auto name = args.required<std::string>("name");
    if (!name) return fail(std::move(name.error()));
    if (Status deleted = delete_mcp_server(*name); !deleted) return fail(std::move(deleted.error()));
    purge_mcp_server_from_sessions(**sessions, *name);
    return std::string(R"({"ok":true})");
  });
}

}  // namespace halvet::commands
