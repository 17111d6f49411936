#pragma once
// Text helpers of the session mission: the cleaning every objective, constraint and
// progress text goes through, the capped unique list, and the lenient readers of the texts
// and lists in a router or curator reply.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"

namespace halvet {

inline constexpr std::size_t kMissionListCap = 12;

// normalize_block_text, trimmed, cut to 12000 characters ("..." appended when cut).
std::string clean_message_text(std::string_view text);

// Appends `item` unchanged and returns true, unless the list holds 12 items already or an
// item equal to it once both are trimmed.
bool push_unique_capped(std::vector<std::string>& list, std::string item);

// A string trimmed and cut to 1200 characters ("..." when cut); nothing when it is empty,
// "null" (ASCII case ignored) or no string.
std::optional<std::string> capped_json_text(const Json* value);

// Each text cleaned, trimmed and cut to 240 characters; empty ones and repeats dropped; at
// most 12 kept.
std::vector<std::string> normalize_text_list(std::span<const std::string> texts);

// An array (its elements that capped_json_text reads) or a single string, normalised; an
// empty list otherwise.
std::vector<std::string> json_text_list(const Json* value);

}  // namespace halvet
