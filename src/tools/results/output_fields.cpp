#include "tools/results/output_fields.h"

#include <string_view>

#include "infra/text.h"

namespace halvet {

namespace {

void push_trimmed(std::vector<std::string>& out, const Json& value) {
  if (!value.is_string()) return;
  const std::string_view text = trim(value.get_ref<const std::string&>());
  if (!text.empty()) out.emplace_back(text);
}

}  // namespace

std::vector<std::string> json_string_list(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (value->is_array()) {
    for (const Json& element : *value) push_trimmed(out, element);
  } else {
    push_trimmed(out, *value);
  }
  return out;
}

}  // namespace halvet
