#pragma once
// Facts turn setup derives from the user's messages before memory recall and the prompt:
// the focus text, the task kind and slug, the complex-planning test, and the character
// budgets of long-term memory recall.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "infra/context_settings.h"
#include "infra/llm/messages.h"

namespace halvet {

// Decides whether a user text only follows up on an earlier request.
using FollowUpTest = std::function<bool(std::string_view text)>;

// The latest user text (first text part of a "user" message, trimmed, blank ones skipped)
// that is not a follow-up; a follow-up is what `is_follow_up` says or a scope refinement
// (matches_document_scope_pattern). When every user text is a follow-up, the latest one.
std::optional<std::string> latest_focus_text(std::span<const LlmMessage> messages, const FollowUpTest& is_follow_up);

// task_slug of the focus text; "general" without one.
std::string detect_task_kind(std::optional<std::string_view> focus_text);

// Whether the request asks for multi-step planning or analysis: either flag, a "compare"
// task kind, a line feed, list or sequence markers, planning words, or two sentences.
bool detect_complex_planning(std::optional<std::string_view> latest_user_text, std::string_view task_kind,
                             bool explicit_expand, bool follow_up_reference_intent);

// Pieces between line feeds and sentence marks (ASCII and full-width) that are not blank.
std::size_t count_sentences(std::string_view text);

// The first six runs of Han (U+4E00-U+9FFF), ASCII letters and digits, lower-cased and
// joined with "_", at most 80 characters; "general" when nothing remains.
std::string task_slug(std::string_view text);

// Characters the long-term memory overlay may take for a context window of `window_tokens`:
// `max_chars` (the MEMORY_CONTEXT_MAX_CHARS setting, read once by its accessor) when
// present, else 4 * clamp(window / 100, 700, 6000).
std::uint64_t memory_overlay_budget(std::uint64_t window_tokens,
                                    std::optional<std::uint64_t> max_chars = memory_context_max_chars());

struct MemoryRecallLimits {
  std::uint64_t max_sessions = 0;
  std::uint64_t title_chars = 0;      // L1
  std::uint64_t user_chars = 0;       // L2
  std::uint64_t assistant_chars = 0;  // L3
  std::uint64_t extra_chars = 0;      // L4
  bool operator==(const MemoryRecallLimits&) const = default;
};

MemoryRecallLimits memory_recall_limits(std::uint64_t window_tokens,
                                        std::optional<std::uint64_t> max_chars = memory_context_max_chars());

}  // namespace halvet
