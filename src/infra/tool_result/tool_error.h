#pragma once
// The tool error payload: the compact JSON text a tool returns in place of a result when
// the model can put the failure right. Members error and error_code (both the code), hint,
// reason and retryable (false), then every member of an object extra value set over them;
// written compact with the members in name order. The three forms differ only in which
// texts they take over; equal values give byte-identical text. They cannot fail, and an
// extra value that is not an object is ignored.
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"

namespace halvet {

std::string tool_error_json_with_hint(std::string_view code, std::string_view reason, std::string_view hint,
                                      std::optional<Json> extra = std::nullopt);
std::string tool_error_json(std::string_view code, std::string reason, std::string_view hint,
                            std::optional<Json> extra = std::nullopt);
std::string tool_error_payload(std::string_view code, std::string reason, std::string hint,
                               std::optional<Json> extra = std::nullopt);

}  // namespace halvet
