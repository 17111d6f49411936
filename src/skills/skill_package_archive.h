#pragma once
// The one writer of skill packages: a folder's packable files as a ZIP archive, optionally
// under one top-level folder, in a fixed order with fixed modes and one time stamp.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "infra/result.h"

namespace halvet {

// The files under `dir` that go into a package, relative to `root`, in listing order:
// entries whose name begins with "." and "__pycache__" folders are skipped at any depth, and
// .pyc and .pyo files; a link fails "SKILL_PACKAGE_PATH_FORBIDDEN: symbolic links are not
// supported while packaging ('<path>')", and a FIFO, socket or device, whose reading could
// block the export for ever, "SKILL_PACKAGE_PATH_FORBIDDEN: unsupported file type while
// packaging ('<path>')" (the path relative to `root` in "/" form).
Result<std::vector<std::filesystem::path>> collect_packable_files(const std::filesystem::path& dir,
                                                                  const std::filesystem::path& root);

// Relative paths compared component by component, each by its bytes: a/b before a-b.
bool package_path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// Packs `dir` into the archive at `archive_path` (parents created, an existing file
// replaced when the archive is complete). Entry names are the relative paths in "/" form,
// under "<top level>/" when a top-level name is given that is not blank.
Status write_skill_package_archive(const std::filesystem::path& archive_path, const std::filesystem::path& dir,
                                   const std::optional<std::string>& top_level = std::nullopt);

}  // namespace halvet
