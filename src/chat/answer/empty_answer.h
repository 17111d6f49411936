#pragma once
// Answers with nothing to show: the fixed refusal text that replaces an answer the
// provider's content filter emptied, and the explained error of any other empty answer,
// each with its log event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/llm/stream/empty_response.h"

namespace halvet {

inline constexpr std::string_view kEmptyAnswerMarker = "EMPTY_MODEL_RESPONSE_ROOT_CAUSE:";
inline constexpr std::string_view kContentFilterFinishReason = "content_filter";

// Chinese for exactly "cn", Japanese for exactly "ja", English otherwise.
std::string_view content_filter_refusal_text(std::string_view language);
// Chinese for exactly "cn" or "zh", Japanese for "ja", English otherwise; the sentence for
// a model that returned text of which nothing was left, or for one that returned nothing.
std::string_view empty_answer_text(std::string_view language, bool returned_something);

// What the two checks log besides the texts.
struct EmptyAnswerContext {
  std::string_view request_id;
  std::string_view session_id;
  std::uint32_t step = 0;
  std::optional<std::string_view> finish_reason;
  std::uint64_t raw_response_chars = 0;
  std::string_view language;
};

// Logs `chat.content_filtered` for the text about to be replaced and gives the refusal.
std::string replace_content_filtered_answer(const EmptyAnswerContext& context, std::string_view text);

// The message of an empty answer: the empty-response diagnosis's text when there is one,
// else the marker and a sentence. Logs `chat.empty_response` and the WARN line.
std::string empty_answer_error(const EmptyAnswerContext& context, std::string_view text,
                               const EmptyResponseReport* diagnosis);

}  // namespace halvet
