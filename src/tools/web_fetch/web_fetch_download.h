#pragma once
// web_fetch with `save_to_ref`: the body of a GET saved to a session file through a
// temporary file beside it, renamed over the target only when the whole body arrived.
// Private and local addresses are refused except for the hosts given.
#include <span>
#include <stop_token>
#include <string>

#include "runtime/session/live_session.h"
#include "tools/tool_call.h"

namespace halvet {

ToolOutcome download_web_fetch_file(const LiveSessionRuntime& session, const std::string& url,
                                    const std::string& save_to_ref, std::span<const std::string> private_hosts,
                                    std::stop_token stop);

}  // namespace halvet
