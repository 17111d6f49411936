#include "tools/catalogue/schema_parts.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace halvet::catalogue {

Json texts(std::initializer_list<std::string_view> values) {
  Json out = Json::array();
  for (std::string_view value : values) out.push_back(std::string(value));
  return out;
}

Json typed(std::string_view type) {
  Json out = Json::object();
  out["type"] = std::string(type);
  return out;
}

Json described(std::string_view type, std::string_view description) {
  Json out = typed(type);
  out["description"] = std::string(description);
  return out;
}

Json choice(std::initializer_list<std::string_view> values) {
  Json out = typed("string");
  out["enum"] = texts(values);
  return out;
}

Json choice(std::initializer_list<std::string_view> values, std::string_view description) {
  Json out = choice(values);
  out["description"] = std::string(description);
  return out;
}

Json string_array(std::string_view description) {
  Json out = described("array", description);
  out["items"] = typed("string");
  return out;
}

Json string_map(std::string_view description) {
  Json out = described("object", description);
  out["additionalProperties"] = typed("string");
  return out;
}

Json closed_object(Json properties, std::initializer_list<std::string_view> required) {
  Json out = typed("object");
  out["additionalProperties"] = false;
  out["properties"] = std::move(properties);
  out["required"] = texts(required);
  return out;
}

Json requiring(std::initializer_list<std::string_view> names) {
  Json out = Json::object();
  out["required"] = texts(names);
  return out;
}

namespace {

Json rule(std::string_view selector, Json test, Json then) {
  Json properties = Json::object();
  properties[std::string(selector)] = std::move(test);
  Json condition = Json::object();
  condition["properties"] = std::move(properties);
  Json out = Json::object();
  out["if"] = std::move(condition);
  out["then"] = std::move(then);
  return out;
}

}  // namespace

Json when_const(std::string_view selector, std::string_view value, Json then) {
  Json test = Json::object();
  test["const"] = std::string(value);
  return rule(selector, std::move(test), std::move(then));
}

Json when_one_of(std::string_view selector, std::initializer_list<std::string_view> values, Json then) {
  Json test = Json::object();
  test["enum"] = texts(values);
  return rule(selector, std::move(test), std::move(then));
}

ToolDefinition tool(std::string_view name, std::string_view description, Json input_schema) {
  return ToolDefinition{std::string(name), std::string(description), std::move(input_schema)};
}

}  // namespace halvet::catalogue
