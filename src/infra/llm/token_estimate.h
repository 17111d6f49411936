#pragma once
// Token estimates shared by every provider: 4 ASCII characters or 2 other characters make
// one token, each rounded up, plus 8 tokens per message. Every context budget is measured
// with these numbers; no provider tokenizer is used.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/llm/messages.h"
#include "infra/saturating.h"

namespace halvet {

// ceil(ascii / 4) + ceil(other / 2) over the characters of the text; 0 for the empty text.
// Characters are counted by their UTF-8 lead bytes in one word-at-a-time pass; in
// ill-formed text a stray continuation byte counts as no character.
std::uint64_t estimate_text_tokens(std::string_view text);

// 8 plus the estimate of every part: the text of a text or reasoning part; the id, name
// and compact JSON of the input of a tool use; the tool-use id and json_value_text of the
// content of a tool result (its error flag is not counted); json_value_text of the payload
// of a context part (its label is not counted). The role is not counted.
std::uint64_t estimate_message_tokens(const LlmMessage& message);

// The sum of estimate_message_tokens over the list (saturating); 0 for an empty list.
std::uint64_t estimate_messages_tokens(const std::vector<LlmMessage>& messages);

// Number of characters (Unicode scalar values) of the text, nothing when it is absent.
std::optional<std::size_t> char_count_opt(const std::optional<std::string>& text);

}  // namespace halvet
