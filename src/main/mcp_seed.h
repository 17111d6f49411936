#pragma once
// First-start seed of the MCP state file: copies a ready-made "servers.json" into
// <mcp folder>/.state unless something is already there. Also holds the small logging
// seam that the start-up steps of this folder share.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/result.h"

namespace halvet::shell {
class App;
}

namespace halvet::startup {

// Where start-up steps send their log output. Empty members mean the program's logger
// (write_log_line / emit_log_event); tests install recorders.
struct StartupLog {
  std::function<void(std::string_view level, std::string_view message)> line;
  std::function<void(std::string_view level, std::string_view event, const nlohmann::json& fields)> event;

  void write_line(std::string_view level, std::string_view message) const;
  void emit(std::string_view level, std::string_view event, nlohmann::json fields) const;
};

// The variable a development start sets to the program's source folder.
inline constexpr std::string_view kDevSourceDirVar = "HALVET_DEV_SOURCE_DIR";

struct McpSeedCandidate {
  std::filesystem::path path;
  std::string label;  // "dev" or "bundled"
};

// The seed files to try, in order: <dev source>/../mcp/.state/servers.json when the
// development variable is set and not blank ("dev"), then
// <resource folder>/mcp/.state/servers.json when the resource folder is known ("bundled").
std::vector<McpSeedCandidate> mcp_seed_candidates(const Result<std::filesystem::path>& resource_dir);

// Seeds <mcp_dir>/.state/servers.json from the first candidate that is a regular file.
// Logs "resource.init" (service "mcp") with "mcp_seed_skip:existing", "mcp_seeded:<label>"
// or "mcp_seed_missing"; returns only folder-creation and copy failures. The copy goes
// through a temporary file renamed into place without replacing, so a crash never leaves a
// partial state file and a file that appeared meanwhile is kept (reported as existing).
Status seed_mcp_state(const Result<std::filesystem::path>& resource_dir, const std::filesystem::path& mcp_dir,
                      const StartupLog& log = {});
Status seed_mcp_state(const shell::App& app, const std::filesystem::path& mcp_dir);

}  // namespace halvet::startup
