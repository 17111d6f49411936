#pragma once
// The files tool's one-step writes on resolved paths: write (atomic replacement), append,
// touch and mkdir. Results are JSON objects; failures the file system's text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

// A path as result text (ill-formed UTF-8 as U+FFFD).
std::string files_path_text(const std::filesystem::path& path);

Result<Json> files_write_action(LiveSessionRuntime& runtime, const std::filesystem::path& path,
                                std::string_view content, const std::optional<std::string>& source_ref);
Result<Json> files_append_action(LiveSessionRuntime& runtime, const std::filesystem::path& path,
                                 std::string_view content, const std::optional<std::string>& source_ref);
Result<Json> files_touch_action(const std::filesystem::path& path);
Result<Json> files_mkdir_action(const std::filesystem::path& path);

}  // namespace halvet
