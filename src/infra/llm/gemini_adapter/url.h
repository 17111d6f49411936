#pragma once
// Gemini endpoint URLs: the bare model id of a configured model name, and the request URL
// of one method derived from a role's base URL. One rule set serves direct bases (ending in
// a version segment), bases ending at "models" or "openai", the model gateway and
// Vertex-style bases carrying a project and a location.
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kGeminiStreamMethod = "streamGenerateContent";
inline constexpr std::string_view kGeminiGenerateMethod = "generateContent";
inline constexpr std::string_view kGeminiBatchEmbedMethod = "batchEmbedContents";

// The bare model id: blanks trimmed, then "/" trimmed at both ends; one leading "google/",
// "models/" or "publishers/google/models/" removed (the first that matches, in that order),
// else the part after the last "/", trimmed. May be empty.
std::string gemini_model_path(std::string_view model);

// The URL of `method` for `model` on `base_url`: the base's path segments (empty ones
// dropped) followed by "models" and "<model id>:<method>" ("openai" as the last segment is
// replaced; a last "models" is reused; a Vertex-style path keeps what precedes "projects"
// and becomes projects/P/locations/L/publishers/google/models/...). The query is exactly
// "alt=sse" when `stream` is set and absent otherwise; the fragment is removed. Errors, the
// first that applies:
//   "Invalid Gemini base URL '{base}': {parser message}"
//   "Cannot derive Gemini generateContent URL from base URL '{base}'"
//   "Gemini model name is empty"
//   "Gemini base URL missing project segment: {base}"
//   "Gemini base URL missing locations segment: {base}"
//   "Gemini base URL missing location value: {base}"
Result<std::string> gemini_endpoint_url(std::string_view base_url, std::string_view model, std::string_view method,
                                        bool stream);

// The path of `text` read as a URL by the same parser (percent-encoded form, without query
// or fragment), or the parser's message when the text is no URL (a text without a scheme
// is none).
Result<std::string> url_path(std::string_view text);

}  // namespace halvet
