/*
 * Reports a stop request as the shared cancellation code, in an optional string or a failed
 * Status, and recognises that code in error texts.
 */
#include "infra/cancel.h"

namespace halvet {

bool is_request_cancelled(std::string_view text) {
  if (!text.starts_with(kRequestCancelled)) return false;
  text.remove_prefix(kRequestCancelled.size());
  // A longer word that merely begins with the code does not count.
  return text.empty() || text.front() == ':';
}

std::optional<std::string> cancelled_error_code(const std::stop_token& stop) {
  if (!stop.stop_requested()) return std::nullopt;
  return std::string(kRequestCancelled);
}

Status check_request_cancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
  return ok();
}

}  // namespace halvet
