#pragma once
// Previews of tool calls whose arguments are still streaming. A preview is a small JSON
// object (keys in byte order) that a tool item of `chat:progress` carries as its `args`:
// once the argument text parses, what redact_skill_tool_args makes of it (origin
// "mutation"); before that, for a `files` write or append only the action, the target, the
// write id, the sequence and the size of the content so far, and for a `skills` create or
// update the action and the skill. Content being written is never part of a preview.
// Texts taken from partial arguments are the raw characters between the quotes.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infra/llm/stream/argument_scan.h"
#include "infra/llm/stream/progress.h"
#include "infra/result.h"
#include "infra/time.h"

namespace halvet {

struct PendingStreamToolCalls;

// The raw text of the first `"key"` followed by optional white space, ':', optional white
// space and a string that is closed; escapes are not decoded. Nothing when the key is
// missing, the value is not a string or the string is still open.
std::optional<std::string> partial_json_string_field(std::string_view text, std::string_view key);

// Trimmed and ASCII-lower-cased, "write" or "append".
bool is_write_or_append_action(std::string_view action);

enum class SkillMutationKind { create, update };
// Trimmed; exactly "create" or "update" (case matters).
std::optional<SkillMutationKind> parse_create_or_update(std::string_view action);

// {action, name, skill} from trimmed candidates (a blank one counts as absent; each of
// `name` and `skill` falls back to the other), then skill_progress_origin "mutation".
Json skill_call_preview(std::string_view action, std::optional<std::string_view> skill,
                        std::optional<std::string_view> name);

// The partial shapes, from argument text that does not parse yet: a `files` write or
// append (action, path_ref or path, write_id, sequence, content size so far, with
// `content_redacted` and `content_generating` true) and a `skills` create or update.
// With a scan, only what the scan has not read yet is read.
std::optional<Json> partial_files_preview(std::string_view arguments);
std::optional<Json> partial_skills_preview(std::string_view arguments);
std::optional<Json> partial_files_preview(std::string_view arguments, ArgumentTextScan& scan);
std::optional<Json> partial_skills_preview(std::string_view arguments, ArgumentTextScan& scan);

// The preview of a call's argument text so far, or nothing (other tools, other actions,
// or too little text to tell). Tool names are compared ignoring ASCII case.
std::optional<Json> tool_argument_preview(std::string_view tool_name, std::string_view arguments);
// The same for a call whose arguments stream: `scan` belongs to the call and has read the
// text of the call's previous preview, which `arguments` extends (see ArgumentTextScan).
// The preview costs the bytes that arrived since, plus one parse once the text can be a
// whole object.
std::optional<Json> tool_argument_preview(std::string_view tool_name, std::string_view arguments,
                                          ArgumentTextScan& scan);

// The heartbeat preview of a `files` write or append call: its preview with
// `content_redacted`, `content_generating`, `heartbeat` true and `elapsed_ms`, sent as a
// tool item. False when the call is no such write; "E_REQUEST_CANCELLED" when the request
// was cancelled before sending.
Result<bool> emit_tool_call_preview(const EventEmitter& emit, std::string_view request_id, std::uint32_t step,
                                    std::string_view tool_call_id, std::string_view tool_name,
                                    std::string_view arguments, std::uint64_t elapsed_ms,
                                    const std::stop_token& cancel);

// One heartbeat tick: walks the calls from the newest to the oldest, skipping unnamed
// ones, and sends the preview of the first `files` write or append found (at most one).
Status emit_tool_call_previews(const EventEmitter& emit, std::string_view request_id, std::uint32_t step,
                               MonoTime stream_started, const PendingStreamToolCalls& pending,
                               const std::stop_token& cancel);

}  // namespace halvet
