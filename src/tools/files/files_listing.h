#pragma once
// The files tool's listings: ls (one folder, entry by entry), tree (indented names) and
// find (glob search by relative path or name). Nothing is written; every call reads the
// file system afresh. Links are shown, never entered.
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

Result<Json> list_directory(const std::filesystem::path& path);
Result<Json> render_tree(const std::filesystem::path& path, std::uint64_t max_depth, std::stop_token stop = {});
Result<Json> find_paths(const std::filesystem::path& path, const std::string& pattern, bool recursive,
                        std::uint64_t max_depth, std::stop_token stop = {});

}  // namespace halvet
