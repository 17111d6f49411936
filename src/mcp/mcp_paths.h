#pragma once
// Where the MCP server registry lives: mcp/.state/servers.json below the app data root.
#include <filesystem>

#include "infra/result.h"

namespace halvet {

// The path of servers.json. Creates the "mcp" and ".state" folders with their missing
// parents on every call (".state" at mode 0700: it holds the registry's credentials); the file itself is not created. Fails with mcp_dir's error
// text, or the operating-system text when ".state" cannot be created.
Result<std::filesystem::path> mcp_state_path();

}  // namespace halvet
