#pragma once
// The program's log: plain lines and structured events, filtered by the log profile,
// redacted, and appended to logs/app.log and logs/support.log under the app data root.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infra/result.h"

namespace halvet {

// Levels are short texts compared exactly.
inline constexpr std::string_view kLogInfo = "INFO";
inline constexpr std::string_view kLogWarn = "WARN";
inline constexpr std::string_view kLogError = "ERROR";
inline constexpr std::string_view kLogDebug = "DEBUG";

enum class LogProfile { release, support, debug };

std::string_view log_profile_name(LogProfile profile);
// Trimmed, ASCII-lower-cased; "release", "support", "debug" or nothing.
std::optional<LogProfile> parse_log_profile(std::string_view text);
LogProfile current_log_profile();
// Sets the profile; with a ttl above 0 it expires back to the default after that many
// minutes.
Status set_log_profile_override(LogProfile profile, std::optional<std::uint64_t> ttl_minutes);

// A plain line at a level. Never fails: a filtered or unwritable line is not in the file.
void write_log_line(std::string_view level, std::string_view message);
// A structured event: "[event] " + {"event":name,"fields":{...}}; `fields` is an object.
void emit_log_event(std::string_view level, std::string_view event, nlohmann::json fields);

// Redaction applied to every line: secrets, authorization values, cookies, bearer
// tokens, URLs and user paths; the result is cut to `limit` characters.
std::string redact_log_text(std::string_view text, std::size_t limit);
nlohmann::json redact_log_value(const nlohmann::json& value);

// <root>/logs, created.
Result<std::filesystem::path> logs_dir(const std::filesystem::path& app_data_root);

}  // namespace halvet
