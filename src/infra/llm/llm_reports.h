#pragma once
// The three reports a chat route makes right before each send, in this order: the
// long-term memory block that reached the model, the prompt size, and the payload_sent
// line of the session's usage ledger. They never change the request and never fail: each
// only writes log lines, an event or a ledger line and swallows its own errors.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/llm/stream/stream_call_identity.h"

namespace halvet {

// What the turn set-up recalled from past sessions for this turn.
struct MemoryRecallSummary {
  std::string scope_key;
  std::optional<std::string> scope_hint;
  std::uint64_t selected_sessions = 0;
  std::uint64_t selected_fragments = 0;
};

// Finds the first user message with a text part holding "<long_term_memory>" and writes
// the "[memory] Final runtime memory payload ready (...)" INFO line and the memory.inject
// event for it. Nothing without a recall summary, messages or such a message.
void log_memory_payload(std::string_view request_id, std::uint32_t step, std::uint64_t attempt,
                        const std::optional<MemoryRecallSummary>& recall, const std::vector<LlmMessage>& messages);

// "[llm] prompt_metrics provider=... request=... compact_mode=on|off system_prompt_chars=...
// tool_payload_chars=... total_prompt_est_tokens=..." at INFO. The total estimates the
// system prompt, the messages and the tool list's compact text (empty when it cannot be
// written).
void log_prompt_metrics(std::string_view provider, std::string_view request_id, bool compact_mode,
                        std::string_view system_prompt, const std::vector<LlmMessage>& messages, const Json& tools);

// One request payload sent to a provider, for the session's usage ledger.
struct PayloadUsage {
  std::filesystem::path session_folder;
  std::string session_id;
  std::string request_id;
  std::uint32_t step = 0;
  std::uint64_t attempt = 0;
  std::string provider;
  std::string model;
};
using PayloadUsageRecorder = std::function<void(const PayloadUsage&)>;

// Installed at start-up by the usage ledger (telemetry), which appends a payload_sent line
// to the session folder's ledger and updates the session's index row.
void set_payload_usage_recorder(PayloadUsageRecorder recorder);

// Hands the payload's usage to the recorder; the session folder is the parent of the payload
// dump folder. Without a dump folder (or one without a parent), or before a recorder is
// installed, nothing is recorded.
void record_payload_usage(const std::optional<std::filesystem::path>& payload_dump_dir,
                          const StreamCallIdentity& call, std::string_view model);

}  // namespace halvet
