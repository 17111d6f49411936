#pragma once
// How a stop request shows in a result: the one error code every cancelled call ends with.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

// The code of a request that its caller's stop token ended. The HTTP client's error text
// is the code followed by ": request cancelled"; the model calls end with the code alone.
inline constexpr std::string_view kRequestCancelled = "E_REQUEST_CANCELLED";

// True for exactly kRequestCancelled, or kRequestCancelled followed by ":" and anything.
bool is_request_cancelled(std::string_view text);

// kRequestCancelled when the token's stop has been requested, nothing otherwise; only reads
// the token.
std::optional<std::string> cancelled_error_code(const std::stop_token& stop);

// Fails with kRequestCancelled once the token's stop has been requested.
Status check_request_cancelled(const std::stop_token& stop);

}  // namespace halvet
