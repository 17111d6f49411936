#pragma once
// The attempt counter of a request's tool calls: the first distinct call id of a request
// gets 1, the next 2, and asking again for a call gives the number it already has.
#include <cstdint>
#include <string_view>

#include "runtime/session/turn_state_records.h"

namespace halvet {

// Key and item are trimmed; when either is blank the result is 1 and nothing is stored.
std::uint32_t mark_seen_pair(ToolCallAttemptTable& table, std::string_view key, std::string_view item);

}  // namespace halvet
