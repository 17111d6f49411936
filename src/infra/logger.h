#pragma once
// The program's log: plain lines and structured events, filtered by the log profile,
// redacted, and appended to logs/app.log and logs/support.log under the app data root.
//
// Every line is "[<local %Y-%m-%d %H:%M:%S>] [<level>] <redacted text>\n", handed to the
// operating system in one write() on an O_APPEND descriptor, so lines of two processes
// never split each other. The descriptor stays open between lines; it is opened again
// after a rotation, a failed write, or when the path no longer names the open file
// (deleted or moved meanwhile). The current file is archived at the first line of a new
// local day and when it is larger than HALVET_LOG_MAX_FILE_MB MiB. At the first line of
// the process and of each local day, every regular file of the folder left unchanged for
// HALVET_LOG_RETENTION_DAYS days is deleted. One mutex guards the logger state; every
// write happens under it on the caller's thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infra/result.h"
#include "infra/time.h"

namespace halvet {

// Levels are short texts compared exactly.
inline constexpr std::string_view kLogInfo = "INFO";
inline constexpr std::string_view kLogWarn = "WARN";
inline constexpr std::string_view kLogError = "ERROR";
inline constexpr std::string_view kLogDebug = "DEBUG";

// release: WARN and ERROR lines, allow-listed events and fields, "app.log".
// support: every line, allow-listed events and fields, "support.log".
// debug: everything, "app.log".
enum class LogProfile { release, support, debug };

std::string_view log_profile_name(LogProfile profile);
// Trimmed, ASCII-lower-cased; "release", "support", "debug" or nothing.
std::optional<LogProfile> parse_log_profile(std::string_view text);
// The profile in force; an override whose time is up falls back to release first.
LogProfile current_log_profile();
// Sets the profile; with a ttl above 0 it expires back to release after that many
// minutes, otherwise it stays until the next call. A ttl too large to represent as a
// point in time keeps the profile without expiry.
Status set_log_profile_override(LogProfile profile, std::optional<std::uint64_t> ttl_minutes);

// A plain line at a level. Never fails: a filtered or unwritable line is not in the file.
// Messages holding a noisy phrase are dropped in every profile; the release profile
// keeps only "WARN" and "ERROR".
void write_log_line(std::string_view level, std::string_view message);
// A structured event: "[event] " + {"event":name,"fields":{...}}; `fields` is an object
// (null counts as no fields). Outside the debug profile only allow-listed events are
// written, other fields are left out and counted in "dropped_fields".
void emit_log_event(std::string_view level, std::string_view event, nlohmann::json fields);

// An event's "error_code" field: the error text cut to 120 characters with the
// truncation marker.
std::string event_error_code(std::string_view error);

// The program's own keys, masked by value: a key remembered here is replaced by
// "[redacted]" wherever it appears in a log line or in an error text that the program
// shows (a provider that echoes the key it refused). Values shorter than
// kMinRememberedSecret characters (after trimming) are not remembered, so that no common
// word is masked. Safe from any thread.
inline constexpr std::size_t kMinRememberedSecret = 8;
void remember_secret_value(std::string_view value);
// Every remembered key in `text` replaced by "[redacted]"; nothing else changes.
std::string mask_secret_values(std::string_view text);
// Tests only: forgets every remembered key.
void forget_secret_values_for_tests();

// Redaction applied to every line: the remembered keys, secrets, authorization values, cookies, bearer
// tokens, URLs and user paths; line breaks become "\n" / "\r"; invalid UTF-8 becomes
// U+FFFD; the result is cut to `limit` characters followed by "...[truncated]".
// When a pattern gives up (backtracking limit) the result is empty, never unredacted.
std::string redact_log_text(std::string_view text, std::size_t limit);
// Strings redacted with the limit 256; members whose ASCII-lower-cased name holds
// "token", "key", "authorization" or "cookie" become "[redacted]"; other values kept.
// When a pattern gives up, the whole value becomes "[redacted]".
nlohmann::json redact_log_value(const nlohmann::json& value);

// The same, failing with "regex match limit exceeded" when a pattern gives up, so the
// writers can drop the entry.
Result<std::string> redact_log_text_checked(std::string_view text, std::size_t limit);
Result<nlohmann::json> redact_log_value_checked(const nlohmann::json& value);

// The fixed vocabulary of events and field names written outside the debug profile.
bool is_allowed_log_event(std::string_view name);
bool is_allowed_log_field(std::string_view name);

// Line breaks as the two characters "\n" and "\r", so an entry stays on one line.
std::string escape_log_line_breaks(std::string_view text);

// <root>/logs, created.
Result<std::filesystem::path> logs_dir(const std::filesystem::path& app_data_root);

// Archive name of a current file: "<stem>-<local %Y%m%d-%H%M%S>-<reason>-<epoch ms>.log".
std::string log_archive_name(const std::filesystem::path& current_file, std::string_view reason, SystemTime at);
// Renames `path` to its archive name in the logs folder; a missing file is no error.
Status archive_log_file(const std::filesystem::path& app_data_root, const std::filesystem::path& path,
                        std::string_view reason, SystemTime at);

// Reading rules of the settings, applied once per process to the environment:
// HALVET_LOG_RETENTION_DAYS (signed decimal, below 1 or invalid gives 7) and
// HALVET_LOG_MAX_FILE_MB (unsigned decimal MiB, 0 or invalid gives 10; in bytes, capped
// at the largest 64-bit value).
std::int64_t parse_log_retention_days(std::optional<std::string_view> value);
std::uint64_t parse_log_max_file_bytes(std::optional<std::string_view> value);

// Points the diagnostics of the lower layers (infra/diagnostics.h) at write_log_line,
// with the levels "DEBUG", "INFO", "WARN" and "ERROR".
void install_log_diag_sink();

// Tests only: forgets the logger state and its settings, so the next call starts as a
// fresh process would (profile and settings read again from the environment).
void reset_log_state_for_tests();
// Tests only: recompiles the redaction patterns with this backtracking limit; 0 restores
// the default.
void set_log_redaction_match_limit_for_tests(std::uint32_t limit);

}  // namespace halvet
