/*
 * Gives a session its context epoch id the first time context is lost or compacted, and leaves an
 * id that is already set alone. Two triggers, the step's fitting statistics and the autocompact
 * outcome, end in record_epoch, which writes the id into the runtime's checkpoint. Callers get the
 * new id, or nothing when no epoch was started.
 */
#include "chat/turn/context_epochs.h"

#include <algorithm>

#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::size_t kEpochSlugMaxChars = 64;

// A checkpoint without an epoch id counts as not set, so it can still receive one.
bool epoch_already_set(const LiveSessionRuntime& runtime) {
  return runtime.context_checkpoint && runtime.context_checkpoint->current_epoch_id;
}

// An existing checkpoint keeps its other fields; one is created only when there is none.
std::string record_epoch(LiveSessionRuntime& runtime, std::string_view request_id, std::uint32_t step) {
  std::string id = context_epoch_id(request_id, step);
  if (!runtime.context_checkpoint) runtime.context_checkpoint.emplace();
  runtime.context_checkpoint->current_epoch_id = id;
  return id;
}

}  // namespace

// " Req_42//A " becomes "req-42-a": letters are lowered, and each run of other characters gives
// one hyphen, with none at the start or end.
std::string epoch_request_slug(std::string_view request_id) {
  const std::string_view text = trim(request_id);
  std::string slug;
  bool after_hyphen = false;
  std::size_t pos = 0;
  // Each pass appends at most one character, so the slug cannot exceed the limit; removing a
  // trailing hyphen may leave it shorter.
  while (pos < text.size() && slug.size() < kEpochSlugMaxChars) {
    const char32_t c = next_scalar(text, pos);
    if ((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z')) {
      slug.push_back(static_cast<char>(c));
      after_hyphen = false;
    } else if (c >= U'A' && c <= U'Z') {
      slug.push_back(static_cast<char>(c - U'A' + U'a'));
      after_hyphen = false;
    } else if (!after_hyphen && !slug.empty()) {
      slug.push_back('-');
      after_hyphen = true;
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // An id with no ASCII letter or digit leaves nothing, and the fixed word keeps the epoch id well
  // formed.
  return slug.empty() ? std::string("request") : slug;
}

// Step 0 is written as 1, so "Req_42" gives "ctx-req-42-step1" for both step 0 and step 1.
std::string context_epoch_id(std::string_view request_id, std::uint32_t step) {
  return concat("ctx-", epoch_request_slug(request_id), "-step", std::max<std::uint32_t>(step, 1));
}

std::optional<std::string> start_context_epoch(LiveSessionRuntime& runtime, std::string_view request_id,
                                               std::uint32_t step, bool payload_fit_applied,
                                               std::uint64_t dropped_non_scaffold_message_count,
                                               std::uint64_t lost_tool_pair_count,
                                               std::uint64_t pack_compacted_chars) {
  if (epoch_already_set(runtime)) return std::nullopt;
  // Any one sign of lost context is enough; a step that kept everything starts no epoch.
  if (!payload_fit_applied && dropped_non_scaffold_message_count == 0 && lost_tool_pair_count == 0 &&
      pack_compacted_chars == 0)
    return std::nullopt;
  return record_epoch(runtime, request_id, step);
}

std::optional<std::string> start_context_epoch(LiveSessionRuntime& runtime, std::string_view request_id,
                                               std::uint32_t step, const StepMessages& step_messages) {
  const StepContextStats& c = step_messages.context;
  return start_context_epoch(runtime, request_id, step, step_messages.payload_fit_applied,
                             c.dropped_non_scaffold_message_count, c.lost_tool_pair_count, c.pack_compacted_chars);
}

std::optional<std::string> start_context_epoch_on_autocompact(LiveSessionRuntime& runtime,
                                                               std::string_view request_id, std::uint32_t step,
                                                               bool autocompact_triggered,
                                                               std::string_view autocompact_status) {
  if (!autocompact_triggered) return std::nullopt;
  const std::string_view status = trim(autocompact_status);
  // The match is exact after trimming, so a triggered autocompact with any other status starts no
  // epoch.
  if (status != "success" && status != "fallback") return std::nullopt;
  if (epoch_already_set(runtime)) return std::nullopt;
  return record_epoch(runtime, request_id, step);
}

}  // namespace halvet
