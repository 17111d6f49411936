/*
 * Joins the state folder and file name onto mcp_dir, returning the path only once the folder is
 * there.
 */
#include "mcp/mcp_paths.h"

#include "infra/files.h"
#include "runtime/app_paths.h"

namespace halvet {

Result<std::filesystem::path> mcp_state_path() {
  auto mcp = mcp_dir();
  if (!mcp) return mcp;
  const auto state_dir = *mcp / ".state";
  if (auto made = create_private_dir_all(state_dir); !made) return fail(made.error());
  return state_dir / "servers.json";
}

}  // namespace halvet
