#pragma once
// The non-stream replay of the Gemini chat route: the body the stream sent, posted once to
// the generateContent URL, read into the same answer a finished stream gives.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/llm/stream/chat_stream.h"
#include "infra/result.h"

namespace halvet {

// POSTs `body` to `url` with the Gemini headers of the call's chat role (the session id as
// result id) under the call's client limits, watching the call's stop token, and reads the
// whole reply (parse_gemini_response for the call's step, parse_gemini_usage) into an
// answer through finish_stream_answer. Logs nothing. Errors:
//   "E_REQUEST_CANCELLED"                          the token was set first
//   "non-stream replay failed network_error: {e}"  no response arrived
//   "non-stream replay failed {status}: {body}"    a status outside 2xx (an unreadable body
//                                                  counts as empty)
//   "non-stream replay failed {status}: {message}" a 2xx body that is not JSON
// where {status} is "<code> <reason phrase>".
Result<LlmChatResponse> gemini_non_stream_replay(const StreamChatRequest& call, std::string_view url,
                                                 const Json& body);

}  // namespace halvet
