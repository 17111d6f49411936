#pragma once
// The tools offered to the model in one turn: the built-in catalogue, custom tools from
// TOOL.md folders in the bundled and the per-user tools folders, and the cached tools of
// enabled MCP servers, assembled afresh every turn and sorted by name.
#include <filesystem>
#include <optional>
#include <vector>

#include "infra/llm/tool_definition.h"

namespace halvet {

namespace shell {
class App;
}  // namespace shell

// The two folders the tool layer takes from the desktop shell; absent when the shell
// cannot resolve them. Tests fill them with temporary folders.
struct ToolFolders {
  std::optional<std::filesystem::path> app_data_dir;  // the shell's per-application data folder
  std::optional<std::filesystem::path> resource_dir;  // the program's resource folder
};

// App::app_data_dir() and App::resource_dir(), their errors dropped.
ToolFolders tool_folders_of(const shell::App& app);

// Where one turn finds its tools. Belongs to the turn that builds it; never shared.
struct ToolManager {
  // <data folder>/tools, created with its parents at construction; absent when the data
  // folder is unknown or the folder cannot be created.
  std::optional<std::filesystem::path> user_dir;
  // <resource folder>/tools; neither created nor looked at here.
  std::optional<std::filesystem::path> app_dir;
  // The MCP server registry file; absent when its folder cannot be made.
  std::optional<std::filesystem::path> mcp_state_file;

  // Never fails. Creates the user tools folder, logs "[tool] ToolManager initialized
  // (user_dir_present=<bool>, bundled_dir_present=<bool>)" at INFO and resolves the MCP
  // registry path (which creates its state folder).
  explicit ToolManager(const ToolFolders& folders);
  explicit ToolManager(const shell::App& app);
};

// The turn's tool list, sorted by name (bytes compared; stable). Keys decide collisions,
// a later source replacing an earlier one: built-in tools under their names, then bundled
// and then user tool folders under the folder's name (whatever name their TOOL.md gives),
// then MCP tools under their aliases. Definitions of different keys that share a name are
// both offered. A missing or unlistable folder, a plain file, a folder name that is not
// UTF-8 and a folder whose TOOL.md does not load add nothing and log nothing; an unreadable
// MCP registry adds no MCP tools (the registry reader logs why). Logs
// "[tool] Discovered <n> tools: [...]" at INFO, each entry the key with its source label
// ("built-in", "bundled", "user", "mcp") in parentheses, quoted, in no fixed order. Never
// fails: the built-in tools are always offered.
std::vector<ToolDefinition> assemble_tool_definitions(const ToolManager& manager);

}  // namespace halvet
