#pragma once
// Compact forms of the entries of a skills listing, for summaries the model reads.
#include <optional>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet {

// The entry's name, source, status, loaded, can_disable, can_delete and can_export that are
// present and not null, copied unchanged; nothing when the entry is not an object or holds
// none of them.
std::optional<Json> summarize_skill_list_entry(const Json& entry);
// The same with name, winner_source, shadowed_source and reason of a conflicts entry.
std::optional<Json> summarize_skill_conflict_entry(const Json& entry);

}  // namespace halvet
