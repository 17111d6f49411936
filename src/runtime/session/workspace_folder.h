#pragma once
// A session's workspace folder: the session's own folder, or the app data root when no
// session is named. Handed to the front end as text and in the file manager, and to the
// parts that need a working folder (tools, pasted images).
#include <filesystem>
#include <optional>
#include <string>

#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

// With an id: the folder of the session's live record (ensure_session_folder, which opens
// the session when needed and falls back to sessions/default for a blank id). Without
// one: app_data_root(), whose error is returned as is. The folder and its missing parents
// are created (the system's error text on failure), so it exists on success.
Result<std::filesystem::path> resolve_session_workspace_dir(SessionTable& table,
                                                            const std::optional<std::string>& session_id);

// The same folder as text (ill-formed UTF-8 replaced by U+FFFD).
Result<std::string> session_workspace_path(SessionTable& table, const std::optional<std::string>& session_id);

// Opens the workspace folder in the file manager (xdg-open, given the absolute folder
// path as its one argument). Whether the folder is then shown is not observed.
Status open_session_folder(SessionTable& table, const std::optional<std::string>& session_id);

}  // namespace halvet
