#pragma once
// Who one attempt of a streamed model call is: the names its stall and empty-answer
// reports, its payload and raw-stream dumps and their index lines carry.
#include <cstdint>
#include <string>

namespace halvet {

struct StreamCallIdentity {
  std::string provider;  // "openai", "anthropic" or "gemini"
  std::string route;     // the route name, written as endpoint_group ("openai_chat_completions")
  std::string session_id;
  std::string request_id;
  std::uint32_t step = 0;
  std::uint64_t attempt = 0;
};

}  // namespace halvet
