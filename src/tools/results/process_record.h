#pragma once
// The compact record of one entry of an exec list answer.
#include <optional>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet {

// process_id, status, command_preview (cut to 280), cwd_ref, registry_scope, the flags, the
// ids and times, env_keys_count, message (cut to 240) and the two output previews (cut to
// 280), each only when found; nothing when none is found.
std::optional<Json> compact_exec_process_record(const Json& entry);

}  // namespace halvet
