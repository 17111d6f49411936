#pragma once
// Token counts read from provider JSON, and the `chat:context_usage` event that tells the
// window how full the model's context is before each send.
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infra/llm/compaction.h"
#include "infra/llm/stream/progress.h"

namespace halvet {

inline constexpr std::string_view kContextUsageEvent = "chat:context_usage";

// A token count in whatever form a provider wrote it; 0 when missing or unreadable. A
// non-negative integer number gives its value (a fraction or exponent gives 0); a string,
// trimmed, must be an optional '+' and decimal digits that fit 64 bits.
std::uint64_t json_u64(const Json* value);
std::uint64_t json_u64(const Json& value);

// `part` as a percentage of `whole`, rounded half away from zero and held to 0..100;
// 0 when `whole` is 0.
std::uint32_t context_usage_pct(std::uint64_t part, std::uint64_t whole);

// Writes the "[context_usage] ..." INFO line and sends `chat:context_usage` with the
// report's figures (counts above 32 bits sent as 4294967295; logged in full).
void emit_context_usage(const EventEmitter& emit, std::string_view request_id, std::uint32_t step,
                        std::uint64_t attempt, const ContextCompaction& report);

}  // namespace halvet
