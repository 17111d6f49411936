#include "infra/llm/tool_schema.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

namespace halvet {
namespace {

using NameSet = std::set<std::string>;  // byte order, each name once

Json empty_object_schema() {
  return Json{{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}};
}

// Deep equality where numbers match only within their kind: integer with integer (signed or
// unsigned, same value), floating point with floating point. nlohmann's == would treat 1 and
// 1.0 as equal, and a schema declaring `minimum: 1` differs from one declaring `minimum: 1.0`.
bool same_integer(const Json& a, const Json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned()) {
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.is_number_unsigned() || b.is_number_unsigned()) {
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    const auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  return a.get<std::int64_t>() == b.get<std::int64_t>();
}

bool deep_equal(const Json& a, const Json& b) {
  const bool a_int = a.is_number_integer();  // true for signed and unsigned
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) return a_int && b_int && same_integer(a, b);
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!deep_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {  // both iterate in key order
      if (ia.key() != ib.key() || !deep_equal(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

// String entries of the node's `required` list; other entries and other kinds are ignored.
NameSet required_names(const Json& node) {
  NameSet names;
  const auto it = node.find("required");
  if (it == node.end() || !it->is_array()) return names;
  for (const Json& entry : *it) {
    if (entry.is_string()) names.insert(entry.get<std::string>());
  }
  return names;
}

void append_unique(Json& list, const Json& value) {
  for (const Json& present : list) {
    if (deep_equal(present, value)) return;
  }
  list.push_back(value);
}

// Two declarations of one property: the same one stays; different ones become a flat anyOf
// (alternatives already held under anyOf are spliced in, their sibling keys dropped).
Json merge_property_alternatives(const Json& existing, const Json& incoming) {
  if (deep_equal(existing, incoming)) return existing;
  Json alternatives = Json::array();
  for (const Json* value : {&existing, &incoming}) {
    const auto any = value->is_object() ? value->find("anyOf") : value->end();
    if (value->is_object() && any != value->end() && any->is_array()) {
      for (const Json& element : *any) append_unique(alternatives, element);
    } else {
      append_unique(alternatives, *value);
    }
  }
  return Json{{"anyOf", std::move(alternatives)}};
}

struct FlattenState {
  Json merged_properties = Json::object();
  NameSet required_union;
  std::optional<NameSet> required_intersection;
  bool has_alternatives = false;
  bool all_closed = true;
  bool merged_any = false;
};

bool is_object_like(const Json& node) {
  const auto type = node.find("type");
  if (type != node.end() && type->is_string() && type->get_ref<const std::string&>() == "object") {
    return true;
  }
  return node.contains("properties") || node.contains("required") ||
         node.contains("additionalProperties");
}

void merge_object_branch(FlattenState& state, const Json& node) {
  if (!node.is_object() || !is_object_like(node)) return;
  state.merged_any = true;

  const auto properties = node.find("properties");
  if (properties != node.end() && properties->is_object()) {
    for (auto it = properties->begin(); it != properties->end(); ++it) {
      auto present = state.merged_properties.find(it.key());
      if (present == state.merged_properties.end()) {
        state.merged_properties[it.key()] = it.value();
      } else {
        *present = merge_property_alternatives(*present, it.value());
      }
    }
  }

  NameSet names = required_names(node);
  if (state.has_alternatives) {
    if (!state.required_intersection) {
      state.required_intersection = std::move(names);
    } else {
      NameSet kept;
      for (const std::string& name : *state.required_intersection) {
        if (names.contains(name)) kept.insert(name);
      }
      state.required_intersection = std::move(kept);
    }
  } else {
    state.required_union.merge(names);
  }

  const auto closed = node.find("additionalProperties");
  if (closed == node.end() || !(closed->is_boolean() && !closed->get<bool>())) {
    state.all_closed = false;
  }
}

constexpr const char* kCombinators[] = {"oneOf", "anyOf", "allOf"};

}  // namespace

Json normalize_tool_parameters(const Json& schema) {
  if (!schema.is_object()) return empty_object_schema();
  if (schema.empty()) return Json::object();
  const bool has_combinator = schema.contains("oneOf") || schema.contains("anyOf") ||
                              schema.contains("allOf");
  if (!has_combinator) return schema;

  FlattenState state;
  state.required_union = required_names(schema);
  state.has_alternatives = schema.contains("oneOf") || schema.contains("anyOf");

  merge_object_branch(state, schema);
  for (const char* keyword : kCombinators) {
    const auto list = schema.find(keyword);
    if (list == schema.end() || !list->is_array()) continue;
    for (const Json& member : *list) merge_object_branch(state, member);
  }

  if (!state.merged_any) return empty_object_schema();

  if (state.required_intersection) state.required_union.merge(*state.required_intersection);
  Json result = schema;
  result["type"] = "object";
  result["properties"] = std::move(state.merged_properties);
  Json required = Json::array();
  for (const std::string& name : state.required_union) required.push_back(name);
  result["required"] = std::move(required);
  for (const char* keyword : kCombinators) result.erase(keyword);
  if (!schema.contains("additionalProperties") && state.all_closed) {
    result["additionalProperties"] = false;
  }
  return result;
}

Json openai_tool_entry(const ToolDefinition& definition, bool strict) {
  Json function = {{"name", definition.name},
                   {"description", definition.description},
                   {"parameters", normalize_tool_parameters(definition.input_schema)}};
  if (strict) function["strict"] = true;
  return Json{{"type", "function"}, {"function", std::move(function)}};
}

Json gemini_function_declarations(std::span<const ToolDefinition> definitions) {
  Json declarations = Json::array();
  for (const ToolDefinition& definition : definitions) {
    declarations.push_back({{"name", definition.name},
                            {"description", definition.description},
                            {"parameters", normalize_tool_parameters(definition.input_schema)}});
  }
  return declarations;
}

}  // namespace halvet
