#pragma once
// One short line per recorded tool step ("step=N <tool> ..."): the step, the tool and its
// action, the main argument, the counts and references that find the result again, and a
// failure mark. Pure: reads the record, returns text or nothing.
#include <optional>
#include <string>

#include "chat/progress_pack/turn_context_index.h"

namespace halvet {

// "" when the trimmed status is "completed" or "ok" (ASCII case ignored) or the digest's
// `success` is true; otherwise " status=failed".
std::string failure_suffix(const ToolContinuityRecord& record);

// The line of a `python` step.
std::string python_ledger_line(const ToolContinuityRecord& record);

// The record's line, at most 220 characters plus "..."; none for `ask`, `user` and
// `tool_result_read` steps.
std::optional<std::string> tool_ledger_line(const ToolContinuityRecord& record);

}  // namespace halvet
