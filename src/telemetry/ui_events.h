#pragma once
// The page's usage events and the properties each may carry. Whatever a page sends beyond
// them never reaches the tracking service: the properties of an event are kept only when
// named for it and of their shape, and an event not listed is dropped.
#include <optional>
#include <string_view>

#include "infra/json.h"

namespace halvet {

// How a kept property may look.
enum class UiPropertyShape : unsigned char {
  code,     // a text of at most 64 characters out of [a-z0-9_.-]
  number,   // a JSON number
  boolean,  // true or false
  number_or_null,
  free_text,  // any text (the feedback the user typed); the tracker's redaction still applies
};

struct UiEventProperty {
  std::string_view name;
  UiPropertyShape shape;
};

// The listed events' properties, or none for an event that is not listed. A property of
// the wrong shape is left out.
std::optional<Json> allowed_ui_event_properties(std::string_view event_name, const Json& properties);

}  // namespace halvet
