#pragma once
// The turn's fixed replies in the reply language ("en", "cn", "ja"): to a message of
// images alone, to a failed preload of a skill named with "@skill:", and to a rejected
// approval. Each is sent as the turn's final answer without a model step.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"

namespace halvet {

// Asks what to do with the uploaded images; the trimmed name, when not blank, leads.
// "cn" and "ja" are compared exactly; English counts the images (singular below 2).
std::string image_only_reply_text(std::string_view language, const std::optional<std::string>& user_name,
                                  std::uint64_t image_count);

// Why the named skill was not loaded, by the result's error code (SKILL_DISABLED,
// SKILL_NOT_FOUND, anything else). Chinese for a trimmed code of "cn" or one beginning
// with "zh", Japanese for exactly "ja", else English.
std::string skill_preload_failure_text(std::string_view skill, const Json& result, std::string_view language);

// The turn's end after the user rejected an approval, naming the result's trimmed `action`
// and ending with its proposal's trimmed `summary` when both are given. "cn" and "ja" are
// compared exactly.
std::string rejected_approval_reply_text(std::string_view language, const Json& result);

}  // namespace halvet
