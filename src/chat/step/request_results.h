#pragma once
// What a step knows of the current request's tool work, collected from the history: the
// request's tool results (plain and with their call inputs), the history after the
// summarised span, the runtime state lines with the image batch notes, the follow-up
// references, the tail's user messages and newest user text, and whether the step is in
// tool recovery. Pure; values of an unexpected type count as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "runtime/session/runtime_records.h"

namespace halvet {

struct StepRequestState {
  std::vector<Json> current_results;   // history order
  std::vector<Json> enriched_results;  // the same with `tool_input` added where missing
  std::vector<LlmMessage> tail;        // the history after the summarised span
  std::vector<std::string> runtime_lines;  // receipt lines, then new image batch notes
  std::optional<std::string> runtime_tool_state;
  std::vector<std::string> key_refs;  // unique, first-seen order
  std::uint64_t user_count = 0;
  std::optional<std::string> latest_user_text;
  bool recovery = false;  // the step's `tool_heavy` signal
};

StepRequestState collect_step_request(const std::vector<LlmMessage>& history, const HistorySummaryState& summary,
                                      std::string_view request_id, std::uint32_t step);

// The request's tool results: those of the request that are neither runtime-state records
// nor state results.
std::vector<Json> current_request_results(const std::vector<LlmMessage>& history, std::string_view request_id);

// The index of the first tail message: right after the message that brings the count of
// summarised messages to `summarized`, context packs and recovery notes not counted; the
// history's size when it ends first.
std::size_t history_tail_start(const std::vector<LlmMessage>& history, std::uint64_t summarized);

// "images action=... batch_index=... processed_count=... remaining_count=... has_more=..."
// of an images result with at least one of these, else nothing.
std::optional<std::string> image_batch_note(const Json& result);

// The new image batch notes of the results (newest state first found, listed oldest
// first), without those already among the lines.
std::vector<std::string> image_batch_notes(const std::vector<Json>& results, const std::vector<std::string>& lines);

// The follow-up references, then the first 8 output paths and the first 8 path handles of
// each result, without repeats.
std::vector<std::string> result_key_refs(const std::vector<Json>& results);

// The newest user text of the messages that is not empty after cleaning and not a
// recovery note.
std::optional<std::string> latest_user_text_of(const std::vector<LlmMessage>& messages);

}  // namespace halvet
