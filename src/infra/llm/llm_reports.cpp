/*
 * Writes the reports that accompany a model request: what memory text it carries, how large the
 * prompt is, and a usage record. The two log functions measure the messages they are given and
 * write to the log. record_payload_usage instead passes its data to a recorder held in one
 * process-wide slot, which set_payload_usage_recorder must have filled beforehand.
 */
#include "infra/llm/llm_reports.h"

#include <nlohmann/json.hpp>

#include "infra/llm/token_estimate.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "infra/time.h"
#include "infra/hook_slot.h"

namespace halvet {
namespace {

constexpr std::string_view kMemoryTag = "<long_term_memory>";

// Returns a pointer into the caller's vector, valid while that vector is unchanged, or null when
// no user message holds the tag.
const LlmMessage* first_memory_message(const std::vector<LlmMessage>& messages) {
  for (const LlmMessage& m : messages) {
    if (m.role != "user") continue;
    for (const LlmContentPart& part : m.parts) {
      const auto* text = part.get<LlmTextPart>();
      if (text && text->text.find(kMemoryTag) != std::string::npos) return &m;
    }
  }
  return nullptr;
}

}  // namespace

void log_memory_payload(std::string_view request_id, std::uint32_t step, std::uint64_t attempt,
                        const std::optional<MemoryRecallSummary>& recall, const std::vector<LlmMessage>& messages) {
  if (!recall || messages.empty()) return;
  const LlmMessage* message = first_memory_message(messages);
  if (!message) return;

  // Counts the text and reasoning parts of the whole message, not just the tagged block, and in
  // Unicode characters, not bytes.
  std::uint64_t injected_chars = 0;
  for (const LlmContentPart& part : message->parts) {
    if (const auto* t = part.get<LlmTextPart>()) injected_chars += scalar_count(t->text);
    if (const auto* r = part.get<LlmReasoningPart>()) injected_chars += scalar_count(r->text);
  }
  const std::uint64_t est_tokens = estimate_message_tokens(*message);

  std::string line = "[memory] Final runtime memory payload ready (request=";
  line += request_id;
  line += " step=" + std::to_string(step);
  line += " attempt=" + std::to_string(attempt);
  line += " scope_key=" + recall->scope_key;
  // A missing hint is written as "-" to keep the line's fields readable; the event below uses an
  // empty text instead.
  line += " scope_hint=" + recall->scope_hint.value_or("-");
  line += " selected_sessions=" + std::to_string(recall->selected_sessions);
  line += " selected_fragments=" + std::to_string(recall->selected_fragments);
  line += " injected_chars=" + std::to_string(injected_chars);
  line += " est_tokens=" + std::to_string(est_tokens) + ")";
  write_log_line(kLogInfo, line);

  // The scope key is sent under both "scope" and "scope_key", and the token estimate appears in
  // the log line alone.
  emit_log_event(kLogInfo, "memory.inject",
                 Json{{"status", "payload_ready"},
                      {"step", step},
                      {"attempt", attempt},
                      {"scope", recall->scope_key},
                      {"scope_key", recall->scope_key},
                      {"scope_hint", recall->scope_hint.value_or("")},
                      {"sessions", recall->selected_sessions},
                      {"fragments", recall->selected_fragments},
                      {"injected_chars", injected_chars}});
}

void log_prompt_metrics(std::string_view provider, std::string_view request_id, bool compact_mode,
                        std::string_view system_prompt, const std::vector<LlmMessage>& messages, const Json& tools) {
  std::string tool_text;
  try {
    // The strict handler throws on invalid UTF-8. The catch then leaves the text empty, so the
    // tools count as 0 characters and the rest of the report is still written.
    tool_text = tools.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    tool_text.clear();
  }
  // Saturating sums stop at the largest value, where a plain addition would wrap round to a small
  // total.
  const std::uint64_t total = saturating_add(
      saturating_add(estimate_text_tokens(system_prompt), estimate_messages_tokens(messages)),
      estimate_text_tokens(tool_text));
  std::string line = "[llm] prompt_metrics provider=";
  line += provider;
  line += " request=";
  line += request_id;
  line += compact_mode ? " compact_mode=on" : " compact_mode=off";
  line += " system_prompt_chars=" + std::to_string(scalar_count(system_prompt));
  line += " tool_payload_chars=" + std::to_string(scalar_count(tool_text));
  line += " total_prompt_est_tokens=" + std::to_string(total);
  write_log_line(kLogInfo, line);
}

namespace {

// The slot is built on first use, so a recorder can be set at start-up whatever order the files'
// globals are initialized in.
HookSlot<PayloadUsageRecorder>& payload_usage_slot() {
  static HookSlot<PayloadUsageRecorder> slot;
  return slot;
}

}  // namespace

void set_payload_usage_recorder(PayloadUsageRecorder recorder) { payload_usage_slot().set(std::move(recorder)); }

void record_payload_usage(const std::optional<std::filesystem::path>& payload_dump_dir,
                          const StreamCallIdentity& call, std::string_view model) {
  // A dump folder "s1/payloads" gives the session folder "s1"; a bare "payloads" has no parent and
  // is skipped.
  if (!payload_dump_dir || !payload_dump_dir->has_parent_path()) return;
  // The call runs on a local copy, so installing another recorder meanwhile does not replace the
  // one being run.
  const PayloadUsageRecorder recorder = payload_usage_slot().get();
  if (!recorder) return;
  recorder(PayloadUsage{.session_folder = payload_dump_dir->parent_path(),
                        .session_id = call.session_id,
                        .request_id = call.request_id,
                        .step = call.step,
                        .attempt = call.attempt,
                        .provider = call.provider,
                        .model = std::string(model)});
}

}  // namespace halvet
