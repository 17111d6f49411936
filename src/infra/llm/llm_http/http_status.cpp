/*
 * Renders an HTTP status code as number, space and reason phrase; a code without a known reason
 * gets a fixed placeholder.
 */
#include <string>
#include <string_view>

#include "infra/http_client.h"
#include "infra/llm/llm_http/llm_http.h"

namespace halvet {

std::string_view http_reason_phrase(int code) {
  return http::http_status_reason(code).value_or("<unknown status code>");
}

std::string http_status_text(int code) {
  std::string text = std::to_string(code);
  text += ' ';
  text += http_reason_phrase(code);
  return text;
}

}  // namespace halvet
