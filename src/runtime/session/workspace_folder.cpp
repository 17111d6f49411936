/*
 * Resolves the workspace folder of a session, creates it on disk and passes it on as text or to
 * the desktop's opener. Both wrappers start from resolve_session_workspace_dir, so merely asking
 * for the path also creates the folder.
 */
#include "runtime/session/workspace_folder.h"

#include "infra/files.h"
#include "infra/home.h"
#include "platform/desktop.h"
#include "runtime/app_paths.h"
#include "runtime/session/session_folders.h"

namespace halvet {

namespace fs = std::filesystem;

Result<fs::path> resolve_session_workspace_dir(SessionTable& table, const std::optional<std::string>& session_id) {
  fs::path folder;
  // A blank id still takes this branch; only an absent one selects the app data root.
  if (session_id) {
    folder = ensure_session_folder(table, *session_id).folder;
  } else {
    auto root = app_data_root();
    if (!root) return fail(std::move(root.error()));
    folder = std::move(*root);
  }
  if (Status created = create_dir_all(folder); !created) return fail(std::move(created.error()));
  return folder;
}

Result<std::string> session_workspace_path(SessionTable& table, const std::optional<std::string>& session_id) {
  auto folder = resolve_session_workspace_dir(table, session_id);
  if (!folder) return fail(std::move(folder.error()));
  return path_to_string_lossy(*folder);
}

Status open_session_folder(SessionTable& table, const std::optional<std::string>& session_id) {
  auto folder = resolve_session_workspace_dir(table, session_id);
  if (!folder) return fail(std::move(folder.error()));
  // Always absolute, so the opener never reads the argument as an option or an address.
  std::error_code ec;
  const fs::path absolute = fs::absolute(*folder, ec);
  if (ec) return fail(os_error_text(ec));
  // The native path is passed, not the lossy text, so a folder name with ill-formed UTF-8 keeps
  // its bytes.
  return platform::open_with_default(absolute.string());
}

}  // namespace halvet
