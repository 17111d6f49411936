#include "mcp/mcp_servers/mcp_image_schema.h"

#include <algorithm>
#include <optional>
#include <string>

#include "infra/text.h"

namespace halvet {

bool is_base64_image_property_name(std::string_view name) {
  std::string normalized = ascii_lower(trim(name));
  std::replace_if(normalized.begin(), normalized.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
  return normalized == "target image base64";
}

Json rewrite_image_schema_inputs(const Json& schema) {
  if (!schema.is_object()) return schema;
  Json out = schema;

  std::optional<std::string> matched;
  if (auto properties = out.find("properties"); properties != out.end() && properties->is_object()) {
    // Json objects iterate their members in byte order of the names.
    for (auto it = properties->begin(); it != properties->end(); ++it) {
      if (is_base64_image_property_name(it.key())) {
        matched = it.key();
        break;
      }
    }
    if (matched) {
      properties->erase(*matched);
      (*properties)[std::string(kMcpImageRefProperty)] =
          Json{{"type", "string"}, {"description", std::string(kMcpImageRefDescription)}};
    }
  }
  if (matched) {
    if (auto required = out.find("required"); required != out.end() && required->is_array()) {
      Json kept = Json::array();
      bool removed = false;
      bool lists_ref = false;
      for (const Json& item : *required) {
        if (item.is_string() && item.get_ref<const std::string&>() == *matched) {
          removed = true;
          continue;
        }
        if (item.is_string() && item.get_ref<const std::string&>() == kMcpImageRefProperty) lists_ref = true;
        kept.push_back(item);
      }
      if (removed && !lists_ref) kept.push_back(std::string(kMcpImageRefProperty));
      *required = std::move(kept);
    }
  }
  for (const char* key : {"allOf", "anyOf", "oneOf"}) {
    auto branches = out.find(key);
    if (branches == out.end() || !branches->is_array()) continue;
    for (Json& branch : *branches) branch = rewrite_image_schema_inputs(branch);
  }
  return out;
}

bool has_base64_image_input(const Json& schema) {
  if (!schema.is_object()) return false;
  if (auto properties = schema.find("properties"); properties != schema.end() && properties->is_object()) {
    for (auto it = properties->begin(); it != properties->end(); ++it) {
      if (is_base64_image_property_name(it.key())) return true;
    }
  }
  for (const char* key : {"allOf", "anyOf", "oneOf"}) {
    auto branches = schema.find(key);
    if (branches == schema.end() || !branches->is_array()) continue;
    for (const Json& branch : *branches) {
      if (has_base64_image_input(branch)) return true;
    }
  }
  return false;
}

}  // namespace halvet
