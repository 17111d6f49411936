#pragma once
// The files tool's operations on whole files and folders: cp, mv, rm, exists and stat,
// on resolved paths. Copies and moves keep the script provenance current; a recursive
// copy never reads through a link and a recursive removal never follows one.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

Result<Json> files_cp_action(LiveSessionRuntime& runtime, const std::filesystem::path& source,
                             const std::filesystem::path& destination, bool recursive,
                             std::optional<PathHandleKind> source_kind, std::string_view source_ref,
                             std::stop_token stop = {});
Result<Json> files_mv_action(LiveSessionRuntime& runtime, const std::filesystem::path& source,
                             const std::filesystem::path& destination, std::optional<PathHandleKind> source_kind,
                             std::string_view source_ref);
Result<Json> files_rm_action(LiveSessionRuntime& runtime, const std::filesystem::path& path, bool recursive);
Json files_exists_action(const std::filesystem::path& path);
Result<Json> files_stat_action(const std::filesystem::path& path);

// "%Y-%m-%d %H:%M:%S" in UTC of whole seconds since 1970; a time before 1970 counts as 0.
std::string format_file_time(std::int64_t seconds_since_epoch);

}  // namespace halvet
