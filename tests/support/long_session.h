#pragma once
// A generated chat history for projection tests and benchmarks: `turns` turns of a user
// request and an assistant answer, every third turn with a tool exchange (an assistant tool
// call and the user message carrying its result) between them, and a last user message
// holding the newest request. About 2 KB of text per turn. Header-only, so the benchmarks
// can use it too.
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/llm/messages.h"

namespace halvet::testing {

// Deterministic filler of about `chars` characters, with some non-ASCII words.
inline std::string long_session_filler(std::size_t seed, std::size_t chars) {
  static const char* const kWords[] = {"patent", "filing", "landscape", "résumé", "claim", "prior",
                                       "art",    "数据",   "search",    "result", "review", "note"};
  std::string out;
  for (std::size_t i = seed; out.size() < chars; ++i) {
    if (!out.empty()) out += ' ';
    out += kWords[(i * 7 + seed) % std::size(kWords)];
  }
  return out;
}

inline std::vector<LlmMessage> generate_long_session(std::size_t turns) {
  std::vector<LlmMessage> messages;
  for (std::size_t t = 0; t < turns; ++t) {
    messages.push_back(make_text_message("user", "request " + std::to_string(t) + ": " + long_session_filler(t, 400)));
    if (t % 3 == 0) {
      const std::string id = "call_" + std::to_string(t);
      messages.push_back(make_llm_message(
          "assistant", {LlmContentPart::text("calling files"),
                        LlmContentPart::tool_use(id, "files", Json{{"action", "read"}, {"path", "notes.md"}})}));
      messages.push_back(make_llm_message("user", {LlmContentPart::tool_result(id, Json(long_session_filler(t, 2400)))}));
    }
    messages.push_back(make_text_message("assistant", "answer " + std::to_string(t) + ": " + long_session_filler(t, 800)));
  }
  messages.push_back(make_text_message("user", "newest request: " + long_session_filler(turns, 300)));
  return messages;
}

}  // namespace halvet::testing
