#include "infra/json_fields.h"

#include <nlohmann/json.hpp>

#include "infra/text.h"

namespace halvet {

std::optional<std::string> first_nonempty_string_field(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* value = json_member(object, key);
    if (value == nullptr || !value->is_string()) continue;
    const std::string_view text = trim(value->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace halvet
