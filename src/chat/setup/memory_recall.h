#pragma once
// Long-term memory at turn start: the recall scope hint, the skip rule for turns whose own
// continuity carries the context, the recall into a budgeted "<long_term_memory>" overlay,
// and the text rules of recalled fragment lines and of the post-turn tool summary.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "chat/setup/request_signals.h"
#include "chat/setup/setup_neighbours.h"
#include "chat/setup/turn_records.h"
#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "runtime/session/live_session.h"

namespace halvet {

// "<active skill> | related_skills_for_recall: a, b, c, +2 more | <task kind with blanks>",
// the parts that exist; none without any.
std::optional<std::string> build_recall_scope_hint(const LiveSessionRuntime& runtime, std::string_view task_kind);

// "Session <title or id> | <local minute> | User: ... | Assistant: ...", with markdown images
// and past session folders masked; none when the user or assistant text comes out empty.
std::optional<std::string> format_memory_fragment_line(const MemoryRecallLimits& limits,
                                                       const RecalledFragment& fragment,
                                                       const MemoryRecallStore& store);

// Whether a line may enter the post-turn tool summary written to long-term memory.
bool keep_tool_summary_line(std::string_view line);

MemoryOverlay build_memory_overlay(std::string block, std::string scope_key, std::uint64_t selected_sessions,
                                   std::uint64_t selected_fragments, std::optional<std::string> scope_hint);

// The skip decision: the reported continuation strength name when recall is skipped.
std::optional<std::string> memory_recall_skip_reason(const TurnRuntimeSignals& signals,
                                                     const TurnContinuity& continuity);

struct MemoryRecallRequest {
  std::string_view request_id;
  std::string_view session_id;
  const LlmConfig* config = nullptr;
  http::Options client;
  std::string_view query_text;
  std::optional<std::string> scope_hint;
  std::uint64_t retrieval_top_k = 0;
  std::uint64_t window_tokens = 64000;
};

// The session-memory database of the long-term memory subsystem as turn setup recalls
// from it. A failed vector check or recall is recorded as "failed" before its error goes
// back to the turn, which then goes on without the block.
MemoryRecallStore long_term_memory_store();

// The recall with its lines and events; none for every "nothing there" path and every
// failure. The only error is "E_REQUEST_CANCELLED", when `stop` ends the embedding call.
Result<std::optional<MemoryOverlay>> recall_long_term_memory(const std::optional<MemoryRecallStore>& store,
                                                             const MemoryRecallRequest& request, std::stop_token stop);

}  // namespace halvet
