#pragma once
// The handle under which the model may name a file of the session: "@session/<relative>"
// for files in the session folder, else a handle relative to a registered mounted folder,
// upload, persistent file or skill workspace.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/session/live_session.h"

namespace halvet {

// The path relative to the root (empty when equal), compared by components, first as
// written and then with both sides canonicalised; none when it lies outside or the
// canonical forms cannot be had.
std::optional<std::filesystem::path> relative_to_root(const std::filesystem::path& path,
                                                      const std::filesystem::path& root);

// Candidates: the session folder ("@session", priority 0), table entries named "@session"
// in any case (0), mounted folders (1), uploads and persistent files (2), skill workspaces
// (3). The lowest priority wins, then the outermost root, then the label's bytes. The
// handle is the label alone for the root itself, else label, "/" and the relative
// components joined with "/". None when no root holds the path.
std::optional<std::string> session_path_handle_for(const LiveSessionRuntime& runtime, std::string_view path);

}  // namespace halvet
