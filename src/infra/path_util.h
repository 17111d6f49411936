#pragma once
// Path helpers shared by the session store and the files tool.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

// "~" alone becomes the home folder; "~/" or "~\" followed by a rest (possibly empty)
// becomes the home folder joined with the rest. Any other text, and every text when the home folder is
// unknown, becomes a path unchanged. Never fails.
std::filesystem::path expand_home_path(std::string_view text);

// Fails "path contains a NUL character" for a text that holds one: the system calls would
// end the path there, so the file opened would not be the one every check looked at. Every
// path taken from outside text (a page's command, a model's tool call) passes here first.
Status check_path_text(std::string_view text);

// The canonical absolute form of a path that need not exist: the longest existing
// ancestor resolved by the file system (links followed), the remaining components
// appended. A path that is not absolute fails with
// "script provenance path '<path>' must be absolute"; a file-system failure gives its
// error text.
Result<std::string> canonicalize_lenient(std::string_view path);

// What realpath(3) gives for an existing path (every link resolved, absolute), in three
// system calls whatever its depth: the path is opened without access rights (O_PATH) and
// the kernel's name for the descriptor read back. Where /proc is not mounted, realpath
// itself. Nothing, with errno set, when the path cannot be resolved.
std::optional<std::filesystem::path> resolve_real_path(const std::filesystem::path& path);

// The real path of an existing `path` when it lies, links resolved, in one of `roots` (each
// resolved as well) or is one of them; nothing otherwise (missing roots are skipped).
std::optional<std::filesystem::path> real_path_inside(const std::filesystem::path& path,
                                                      std::span<const std::filesystem::path> roots);

// The path's text (ill-formed UTF-8 as U+FFFD) with every "\\" turned into "/"; nothing
// else changes ("." and "..", a leading "//" or a drive prefix stay).
std::string path_to_slash_string(const std::filesystem::path& path);

}  // namespace halvet
