#pragma once
// Refusals of OpenAI-compatible endpoints that a request can do without, each retried once
// by the streamed route: the output limit under "max_tokens", usage reporting in the
// stream, strict tool schemas, a too-long input, and tool-call history without reasoning
// text. Every classifier is a substring test
// on the error body with ASCII letters lower-cased, within its status range; outside that
// range it is false without looking at the body.
#include <cstdint>
#include <string>
#include <string_view>

namespace halvet {

// 4xx; the body names "stream_options" or "include_usage" and holds a refusal phrase.
bool is_stream_options_rejected(std::uint16_t status, std::string_view body);

// 4xx; a strict-schema complaint ("invalid schema for function" with the every-key
// "required" rule, or with "additionalproperties", "required to be supplied" and "false"),
// or "strict" together with "tool", "function" or a refusal phrase.
bool is_strict_tools_rejected(std::uint16_t status, std::string_view body);

// 4xx; a context-length phrase, or both "validationexception" and "too long".
bool is_input_too_long_error(std::uint16_t status, std::string_view body);

// Exactly 400; "thinking is enabled", "reasoning_content is missing" and "assistant tool
// call message" all present.
bool is_reasoning_content_required(std::uint16_t status, std::string_view body);

// Exactly 400; the body names both "max_tokens" and "max_completion_tokens" (a model that
// takes its output limit only under the newer name).
bool is_max_completion_tokens_required(std::uint16_t status, std::string_view body);

// The INFO lines of the retries.
std::string stream_options_retry_line(std::string_view provider);
std::string strict_tools_retry_line(std::string_view provider);
std::string input_too_long_retry_line(std::string_view provider, std::uint64_t budget, bool strict_fallback_used);
std::string reasoning_content_retry_line(std::string_view provider);
std::string max_completion_tokens_retry_line(std::string_view provider);

}  // namespace halvet
