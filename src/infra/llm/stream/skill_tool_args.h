#pragma once
// Shapes the `args` object that a progress item shows for a tool call. `files` writes lose
// their content in favour of size markers; `skills` calls that change a skill gain the
// fields that tie their progress items to one skill operation. All functions are pure:
// they read or change the JSON they are given and nothing else, and none of them fails.
//
// A "non-empty text" below is a JSON string whose Unicode-trimmed text is not empty; the
// trimmed text is what is used. "Add" writes a key only when it is absent; "set" replaces.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace halvet {

using Json = nlohmann::json;

// The first non-empty text among `skill`, `fork_name`, `name`, `target_name`.
std::optional<std::string> skill_name_from_tool_args(const Json& args);
// The trimmed `action` when it is exactly "create", "update" or "install".
std::optional<std::string> skill_mutation_action_of_args(const Json& args);
// A valid `source_mode` word as given ("scratch", "package", "user_skill",
// "official_fork"), else one derived from the action and `from_official`.
std::optional<std::string> skill_source_mode_of_args(const Json& args);
// skill_name_from_tool_args, else the non-empty `package_ref`, else `source_dir_ref`.
std::optional<std::string> skill_target_label_of_args(const Json& args);
// Trimmed; ASCII letters, digits, '-', '.' and ':' kept, every run of anything else one
// '_', then '_' stripped from both ends. May be empty.
std::string sanitize_skill_op_token(std::string_view text);

// Sets `content_redacted` true, `content_chars` (characters) and `content_bytes_estimate`
// (UTF-8 bytes) of the removed content.
void insert_content_redaction_markers(Json& object, std::string_view content);

// Nothing without arguments. `skills` (ASCII case ignored) with an object: a copy passed
// through skill_progress_origin with the origin (empty when none). `files` with an object
// whose trimmed, ASCII-lower-cased `action` is "write" or "append": a copy without
// `content`, plus the markers (only `content_redacted` when the content was not a string).
// Anything else: an unchanged copy.
std::optional<Json> redact_skill_tool_args(std::string_view tool_name, const std::optional<Json>& args,
                                           std::optional<std::string_view> origin);

// Only for an object whose `action` trims to exactly "create" or "update": sets
// `progress_origin` to the trimmed origin when not empty, adds `skill` and `name` from
// skill_name_from_tool_args, and adds `mutation_key` "{action}:{skill}" when `skill` is a
// non-empty text.
void skill_progress_origin(Json& object, std::string_view origin);

// Adds the operation fields of a skill operation: `operation_kind`, `source_mode`, the
// target (`package_ref` for installs, else `skill` and `name`) and `operation_id`; sets
// `attempt_id` (non-blank), `attempt_seq` (non-zero), `phase_family` and
// `presentation_role` (non-blank). Does nothing to a value that is not an object.
void skill_op_summary(Json& object, std::string_view request_id, std::string_view phase_family,
                      std::string_view presentation_role, std::optional<std::string_view> attempt_id,
                      std::optional<std::uint32_t> attempt_seq);

}  // namespace halvet
