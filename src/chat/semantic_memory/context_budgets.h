#pragma once
// Raises a turn's context policy to floors that grow with the model's token basis and the
// length of the conversation; never lowers a value.
#include <cstdint>

#include "runtime/session/runtime_records.h"

namespace halvet {

// Texts copied; retrieval_topk at least min(basis / 32000, 16); the dialogue horizon at
// least min(user_turns, 48); each lane at least min(max(basis * share, floor), cap) * factor.
ContextPolicy compute_context_budgets(const ContextPolicy& policy, std::uint64_t basis, std::uint64_t user_turns);

// The value clamped into 1..maximum (maximum at least 1).
std::uint64_t clamp_nonzero_limit(std::uint64_t value, std::uint64_t maximum);

}  // namespace halvet
