/*
 * Builds the JSON text of a tool error; two of the three forms just hand their arguments to
 * tool_error_json_with_hint, so the payload is shaped in one place.
 */
#include "infra/tool_result/tool_error.h"

#include <nlohmann/json.hpp>

namespace halvet {

std::string tool_error_json_with_hint(std::string_view code, std::string_view reason, std::string_view hint,
                                      std::optional<Json> extra) {
  Json payload = {
      {"error", code}, {"error_code", code}, {"hint", hint}, {"reason", reason}, {"retryable", false},
  };
  if (extra && extra->is_object()) {
    // Runs after the defaults are set, so an extra retryable member replaces false. extra is a
    // by-value parameter, so its values can be moved out.
    for (auto& [key, value] : extra->items()) payload[key] = std::move(value);
  }
  return to_json_text(payload);
}

std::string tool_error_json(std::string_view code, std::string reason, std::string_view hint,
                            std::optional<Json> extra) {
  return tool_error_json_with_hint(code, reason, hint, std::move(extra));
}

std::string tool_error_payload(std::string_view code, std::string reason, std::string hint,
                               std::optional<Json> extra) {
  return tool_error_json_with_hint(code, reason, hint, std::move(extra));
}

}  // namespace halvet
