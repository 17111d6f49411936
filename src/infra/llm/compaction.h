#pragma once
// Fits the conversation of one model call into the input token budget.
//
// compact_context_to_budget runs once per call on a private copy of the messages: when the
// prompt estimate reaches the trigger (budget x clamped percent / 100) it shrinks older
// plain messages in proportion, drops the oldest messages (a tool call always together with
// its result, pinned messages never), and as a last resort shrinks every message in rounds.
// fit_history_blocks_to_budget runs before every send, adds the tool schema, shrinks again
// where the messages no longer fit beside it and sets the final status. Neither fails and
// neither changes the caller's messages. All sizes are the estimates of token_estimate.h.
//
// The question of the step (the latest user message with a text the user wrote, its
// attachment blocks included; not a tool result, history block or memory block) is never
// dropped and never shrunk by either stage, so the model always sees what was asked. Only
// a question estimated above half the budget is cut, alone, to the longest head that fits
// in half the budget (truncate_chars, "..." marker). A budget too small for the system
// prompt and tools then ends "failed" with the question whole.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/llm/messages.h"

namespace halvet {

// The five figures of a compaction that the answer of a call carries.
struct CompactionReport {
  std::string autocompact_status = "none";
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  bool autocompact_triggered = false;
  bool total_prompt_over_budget = false;
};

struct ContextCompaction {
  std::vector<LlmMessage> messages;           // the compacted copy that is sent
  std::string autocompact_status = "none";    // "none", "success", "fallback" or "failed"
  std::uint64_t before = 0;                   // prompt estimate of the caller's messages
  std::uint64_t after = 0;                    // prompt estimate of `messages`
  std::uint64_t total_before = 0;             // before + tool_schema (saturating)
  std::uint64_t total_after = 0;              // after + tool_schema (saturating)
  std::uint64_t tool_schema = 0;              // estimate of the tool list's compact JSON
  std::uint64_t budget = 0;
  std::uint64_t trigger = 0;
  std::uint64_t dropped_oldest = 0;
  bool retry_mode = false;
  bool autocompact_triggered = false;
  bool fallback_used = false;
  bool total_prompt_over_budget = false;

  CompactionReport report() const;
};

// A shrink ratio num/den between 0 and 1, kept exact so that limits round up correctly.
struct ShrinkRatio {
  std::uint64_t num = 1;
  std::uint64_t den = 1;
};

// Runs the compaction on a copy of `messages`. Writes one INFO line when the estimate
// reaches the trigger.
ContextCompaction compact_context_to_budget(std::string_view system_prompt, const std::vector<LlmMessage>& messages,
                                            std::uint64_t budget, bool retry_mode, std::uint32_t autocompact_pct);

// Adds the tool schema (`tools` as the route sends it; one that cannot be written counts
// as 0 tokens), shrinks `compaction.messages` further when needed and sets the status.
void fit_history_blocks_to_budget(ContextCompaction& compaction, const Json& tools, std::string_view system_prompt);

// The percent held to 75..100 and the trigger budget x percent / 100 without overflow.
std::uint32_t clamp_autocompact_pct(std::uint32_t pct);
std::uint64_t compaction_trigger(std::uint64_t budget, std::uint32_t autocompact_pct);

// A user message holding a history block ("<history_tail>" / "<ucmf_context_pack>"), a
// long-term memory block ("<long_term_memory>") or a "registry_v1" context part.
bool is_pinned_context_message(const LlmMessage& message);

// How many trailing messages are never dropped: the trailing tool exchanges when there are
// any, else back to the latest exchange of a user question and an assistant answer.
std::size_t protected_tail_length(const std::vector<LlmMessage>& messages);

// One message with every text and reasoning part cut to ceil(ratio x T) characters and
// every tool result fitted to ceil(ratio x P) characters (T: characters of texts,
// reasoning and tool uses; P: characters of tool results and context payloads). History
// blocks are rebuilt through the context pack renderer; tool uses and context parts stay.
LlmMessage shrink_message(const LlmMessage& message, ShrinkRatio ratio);

// Renders a history block for a character budget. The chat layer installs the real
// renderer at start-up; until then (and after reset) the text is cut with truncate_chars.
using ContextPackRenderer = std::function<std::string(std::string_view text, std::size_t max_chars)>;
void set_context_pack_renderer(ContextPackRenderer renderer);  // empty: back to the default
std::string render_context_pack(std::string_view text, std::size_t max_chars);

// Installs a renderer for the lifetime of the object and restores the previous one.
class ScopedContextPackRenderer {
 public:
  explicit ScopedContextPackRenderer(ContextPackRenderer renderer);
  ~ScopedContextPackRenderer();
  ScopedContextPackRenderer(const ScopedContextPackRenderer&) = delete;
  ScopedContextPackRenderer& operator=(const ScopedContextPackRenderer&) = delete;

 private:
  ContextPackRenderer previous_;
};

}  // namespace halvet
