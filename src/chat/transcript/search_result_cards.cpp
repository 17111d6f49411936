/*
 * Resolves one text argument of a search call, preferring the record's own string to the call
 * input.
 */
#include "chat/transcript/search_result_cards.h"

#include "chat/transcript/search_records.h"
#include "infra/json_fields.h"
#include "infra/text.h"

namespace halvet {

std::optional<std::string> tool_input_string(const Json& record, std::string_view name) {
  const Json* value = nullptr;
  if (record.is_object()) {
    const auto own = record.find(name);
    // A blank own string still sets `value`, so the call input is not consulted and the result is
    // empty.
    if (own != record.end() && own->is_string()) value = &*own;
  }
  if (!value) value = lookup_tool_input(record, name);
  return nonblank_text_of(value);
}

}  // namespace halvet
