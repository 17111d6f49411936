/*
 * Recognizes refusals from an HTTP status and error body, and words the log line for each matching
 * retry. Each classifier tests the status first, then lower-cases the body once and searches that
 * copy for fixed phrases. The tests are independent and keep no state, so one body can satisfy
 * several of them and the order in which a caller asks decides which retry comes first.
 */
#include "infra/llm/openai_adapter/classifiers.h"

#include <array>

#include "infra/text.h"

namespace halvet {

namespace {

// Phrases with which endpoints refuse a field they do not accept.
constexpr std::array<std::string_view, 9> kRefusalPhrases = {
    "unsupported",   "unknown field",   "unknown parameter",
    "unrecognized",  "invalid field",   "additional properties are not allowed",
    "extra_forbidden", "not permitted", "not allowed"};

// Entries must be in lower case, because they are searched for in the lower-cased body; one with a
// capital letter would never match.
constexpr std::array<std::string_view, 6> kInputTooLongPhrases = {
    "input is too long", "too long for requested model", "maximum context length",
    "context length",    "prompt is too long",           "token limit exceeded"};

bool is_client_error(std::uint16_t status) { return status >= 400 && status <= 499; }

bool has(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

// The size is deduced from the table, so an entry can be added by changing only that table and its
// declared count.
template <std::size_t N>
bool has_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (std::string_view phrase : phrases) {
    if (has(text, phrase)) return true;
  }
  return false;
}

}  // namespace

// A field name alone is not enough. With status 400, "Unknown parameter: stream_options" is true,
// while "stream_options must be an object" is false because it holds no refusal phrase.
bool is_stream_options_rejected(std::uint16_t status, std::string_view body) {
  if (!is_client_error(status)) return false;
  const std::string lower = ascii_lower(body);
  return (has(lower, "stream_options") || has(lower, "include_usage")) && has_any(lower, kRefusalPhrases);
}

bool is_strict_tools_rejected(std::uint16_t status, std::string_view body) {
  if (!is_client_error(status)) return false;
  const std::string lower = ascii_lower(body);
  const bool invalid_schema = has(lower, "invalid schema for function");
  if (invalid_schema &&
      has(lower, "'required' is required to be supplied and to be an array including every key in properties")) {
    return true;
  }
  // The key is spelled "additionalproperties" because the body has lost its capitals by now.
  if (invalid_schema && has(lower, "additionalproperties") && has(lower, "required to be supplied") &&
      has(lower, "false")) {
    return true;
  }
  // Schema complaints that matched neither wording above still get this looser test. "strict is
  // not permitted" passes through its refusal phrase without naming a tool or function.
  return has(lower, "strict") && (has(lower, "tool") || has(lower, "function") || has_any(lower, kRefusalPhrases));
}

bool is_input_too_long_error(std::uint16_t status, std::string_view body) {
  if (!is_client_error(status)) return false;
  const std::string lower = ascii_lower(body);
  // The second test catches wordings outside the table: "ValidationException: input too long"
  // holds none of the phrases but has both words. Neither of the two counts alone.
  return has_any(lower, kInputTooLongPhrases) || (has(lower, "validationexception") && has(lower, "too long"));
}

bool is_reasoning_content_required(std::uint16_t status, std::string_view body) {
  if (status != 400) return false;
  const std::string lower = ascii_lower(body);
  // All three fragments are needed, so an error that merely mentions reasoning_content does not
  // trigger the fallback.
  return has(lower, "thinking is enabled") && has(lower, "reasoning_content is missing") &&
         has(lower, "assistant tool call message");
}

bool is_max_completion_tokens_required(std::uint16_t status, std::string_view body) {
  if (status != 400) return false;
  const std::string lower = ascii_lower(body);
  // Neither name is a substring of the other, so the two searches are independent and a body
  // naming just one of them is false.
  return has(lower, "max_completion_tokens") && has(lower, "max_tokens");
}

std::string max_completion_tokens_retry_line(std::string_view provider) {
  return concat("[llm] provider=", provider,
                " max_tokens unsupported, retrying once with max_completion_tokens (kept for this endpoint and model)");
}

std::string stream_options_retry_line(std::string_view provider) {
  return concat("[llm] provider=", provider,
                " stream usage options unsupported, retrying once without stream_options.include_usage");
}

std::string strict_tools_retry_line(std::string_view provider) {
  return concat("[llm] provider=", provider, " strict tools unsupported, retrying once with non-strict schema");
}

// The flag is written as a word, so a line can end in "compact budget=4000
// strict_fallback_used=false".
std::string input_too_long_retry_line(std::string_view provider, std::uint64_t budget, bool strict_fallback_used) {
  return concat("[llm] provider=", provider, " input too long, retrying once with compact budget=", budget,
                " strict_fallback_used=", strict_fallback_used ? "true" : "false");
}

std::string reasoning_content_retry_line(std::string_view provider) {
  return concat("[llm] provider=", provider,
                " requires reasoning_content on assistant tool-call history; retrying once with empty "
                "reasoning_content fallback for missing entries");
}

}  // namespace halvet
