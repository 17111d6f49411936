/*
 * Builds the tool list for a turn by merging four sources into one map and sorting the result. The
 * ToolManager constructor works out the folders and the MCP registry path;
 * assemble_tool_definitions reads their contents later. The order of the merge matters, because
 * put overwrites and the last source to use a key wins. A folder that is missing or cannot be read
 * leaves its tools out without failing the assembly.
 */
#include "tools/dispatch/tool_manager.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "platform/shell/app.h"
#include "tools/catalogue/tool_catalogue.h"
#include "tools/dispatch/tool_md.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

enum class ToolSource { BuiltIn, User, Application, Mcp };

std::string_view source_label(ToolSource source) {
  switch (source) {
    case ToolSource::BuiltIn: return "built-in";
    case ToolSource::User: return "user";
    case ToolSource::Application: return "bundled";
    case ToolSource::Mcp: return "mcp";
  }
  // Reached only for a value outside the enumerators; it gives the function a result on that path
  // too.
  return "built-in";
}

// One entry of the working registry of an assembly.
struct DiscoveredTool {
  std::string display_name;  // equal to the key
  ToolDefinition definition;
  ToolSource source;
};

using Registry = std::unordered_map<std::string, DiscoveredTool>;

// Inserts or replaces, so a second call with the same key discards the earlier entry. The entry
// copies key before key is moved into the map.
void put(Registry& registry, std::string key, ToolDefinition definition, ToolSource source) {
  DiscoveredTool entry{key, std::move(definition), source};
  registry.insert_or_assign(std::move(key), std::move(entry));
}

// Every sub-folder of `dir` whose TOOL.md loads joins under the sub-folder's name.
void add_tool_folders(Registry& registry, const fs::path& dir, ToolSource source) {
  if (!path_exists(dir)) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // Stepping with an error code keeps a folder error from throwing. If it fails midway the loop
  // ends, and tools already added stay in the registry.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec) || kind_ec) continue;  // links to folders count
    std::string key = it->path().filename().string();
    if (!is_valid_utf8(key)) continue;
    auto definition = load_tool_md_definitions(it->path());
    if (!definition) continue;  // a folder whose TOOL.md does not load is left out silently
    put(registry, std::move(key), std::move(*definition), source);
  }
}

void log_discovered(const Registry& registry) {
  std::string entries;
  for (const auto& [key, entry] : registry) {
    if (!entries.empty()) entries += ", ";
    // Going through Json quotes and escapes the text, giving entries such as "files(built-in)".
    entries += to_json_text(Json(concat(entry.display_name, "(", source_label(entry.source), ")")));
  }
  write_log_line(kLogInfo, concat("[tool] Discovered ", registry.size(), " tools: [", entries, "]"));
}

}  // namespace

// An error from the shell leaves that folder absent, and ToolManager skips what depends on it.
ToolFolders tool_folders_of(const shell::App& app) {
  ToolFolders folders;
  if (auto data = app.app_data_dir()) folders.app_data_dir = std::move(*data);
  if (auto resources = app.resource_dir()) folders.resource_dir = std::move(*resources);
  return folders;
}

ToolManager::ToolManager(const ToolFolders& folders) {
  if (folders.app_data_dir) {
    fs::path dir = *folders.app_data_dir / "tools";
    // Set only once the folder exists, so a failed creation leaves user tools out of the assembly.
    // app_dir below is a bare path, and add_tool_folders copes with its absence.
    if (create_dir_all(dir)) user_dir = std::move(dir);
  }
  if (folders.resource_dir) app_dir = *folders.resource_dir / "tools";
  write_log_line(kLogInfo, concat("[tool] ToolManager initialized (user_dir_present=", user_dir ? "true" : "false",
                                  ", bundled_dir_present=", app_dir ? "true" : "false", ")"));
  if (auto state = mcp_state_path()) mcp_state_file = std::move(*state);
}

ToolManager::ToolManager(const shell::App& app) : ToolManager(tool_folders_of(app)) {}

std::vector<ToolDefinition> assemble_tool_definitions(const ToolManager& manager) {
  Registry registry;
  for (ToolDefinition& definition : build_tool_catalogue()) {
    // Copied out first, because definition is moved from in the next call.
    std::string key = definition.name;
    put(registry, std::move(key), std::move(definition), ToolSource::BuiltIn);
  }
  if (manager.app_dir) add_tool_folders(registry, *manager.app_dir, ToolSource::Application);
  // Coming after the bundled folders, a user folder "notes" replaces a bundled "notes" even when
  // their TOOL.md files give different names.
  if (manager.user_dir) add_tool_folders(registry, *manager.user_dir, ToolSource::User);

  // MCP tools join last, keyed by their alias mcp_<server>__<tool>, so that an alias replaces
  // a tool folder of that name. A broken registry offers none (its reader logs why).
  for (McpCatalogTool& tool : collect_enabled_tool_snapshots(manager.mcp_state_file)) {
    std::string key = tool.alias_name;
    put(registry, std::move(key),
        ToolDefinition{std::move(tool.alias_name), std::move(tool.description), std::move(tool.input_schema)},
        ToolSource::Mcp);
  }

  log_discovered(registry);

  std::vector<ToolDefinition> out;
  out.reserve(registry.size());
  for (auto& [key, entry] : registry) out.push_back(std::move(entry.definition));
  // The map has no fixed order, so this sort is what arranges the list by name.
  std::stable_sort(out.begin(), out.end(),
                   [](const ToolDefinition& a, const ToolDefinition& b) { return a.name < b.name; });
  return out;
}

}  // namespace halvet
