/*
 * Checks a call to a broker's inspect or execute tool in two layers and returns the arguments to
 * send on, or an error text. The outer layer coerces the call's own members to the tool's schema;
 * both kinds of call pass through it first. An execute call then has to find its inner tool among
 * the session's inspected tools, and that record supplies the parameter types and required names
 * for the inner layer. Nothing here writes to the session; it only reads the inspection records.
 */
#include "tools/mcp/mcp_mediation.h"
// The rules of a broker MCP server's inspect and execute calls: one concrete inner tool a
// time, outer arguments of the right kinds, and inner arguments only after the inner tool's
// schema was inspected.

#include <algorithm>
#include <utility>

#include "infra/json_fields.h"
#include "infra/text.h"
#include "infra/tool_result/tool_error.h"

namespace halvet {

namespace {

// ---- Broker mediation ---------------------------------------------------------------------------

constexpr std::string_view kInspectOuterHint =
    "Broker inspect/get_tool_info must inspect one inner tool at a time and receive a single concrete inner tool name "
    "as a string.";
constexpr std::string_view kInspectNameHint = "Broker inspect/get_tool_info must inspect one inner tool at a time.";
constexpr std::string_view kInspectOneNameHint = "Retry with a single inner tool name string.";
constexpr std::string_view kExecuteOuterHint = "Retry execute with valid outer broker arguments.";
constexpr std::string_view kExecuteNameHint =
    "Retry execute with the exact inner tool name returned by broker discovery/inspect.";
constexpr std::string_view kInspectRequiredHint =
    "Run the broker inspect/get_tool_info tool for this inner tool first, then retry execute with the inspected "
    "schema.";
constexpr std::string_view kArgumentsMissingHint =
    "Retry execute after inspecting the inner tool schema and pass arguments as a JSON object.";
constexpr std::string_view kArgumentsNotObjectHint = "Retry execute with arguments as a JSON object.";
constexpr std::string_view kInnerTypeHint = "Retry execute with arguments that match the inspected inner-tool schema.";
constexpr std::string_view kMissingInnerHint =
    "Call the broker inspect/get_tool_info tool first and retry with every required field present.";

// The kind of a value in the outer check's message.
std::string_view outer_kind_name(const Json& value) {
  // The one caller has already ruled objects out, so what is left after these tests is reported as
  // an array.
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  return "array";
}

Result<Json> mediate_inspect(const McpTurnTool& tool, const Json& arguments) {
  // The later checks read the coerced copy, not the raw arguments, so a one-element array such as
  // ["search"] can pass as the name "search" when the schema asks for a string.
  auto checked = check_broker_outer_arguments(arguments, *tool.input_schema, "broker inspect");
  if (!checked) {
    return fail(broker_argument_error(tool, std::nullopt, "tool_names", std::move(checked.error()), kInspectOuterHint));
  }
  const std::optional<std::string> names = nonblank_member(*checked, "tool_names");
  if (!names) {
    return fail(broker_argument_error(tool, std::nullopt, "tool_names",
                                      "Field 'tool_names' must be a single non-empty string.", kInspectNameHint));
  }
  // A line break is the sign of several names in one string; "a\nb" is refused although it is a
  // single non-blank text.
  if (contains_text(*names, "\n")) {
    return fail(broker_argument_error(tool, std::nullopt, "tool_names",
                                      "Field 'tool_names' must contain exactly one inner tool name.",
                                      kInspectOneNameHint));
  }
  return std::move(*checked);
}

Result<Json> mediate_execute(const LiveSessionRuntime& runtime, const McpTurnTool& tool, const Json& arguments) {
  auto checked = check_broker_outer_arguments(arguments, *tool.input_schema, "broker execute");
  if (!checked) {
    return fail(broker_argument_error(tool, std::nullopt, "arguments", std::move(checked.error()), kExecuteOuterHint));
  }
  const std::optional<std::string> name = nonblank_member(*checked, "tool_name");
  if (!name) {
    return fail(broker_argument_error(tool, std::nullopt, "tool_name",
                                      "Field 'tool_name' must be a single non-empty string.", kExecuteNameHint));
  }
  const std::string& inner_name = *name;
  // The lookup uses a lower-cased pair of server and inner name, so letter case does not matter
  // and equal tool names on two servers stay apart. When no key can be formed, the search result
  // is set to end() and the call is refused like one that was never inspected.
  const std::optional<std::string> key = lowercase_name_pair(tool.server_name, inner_name);
  const auto record = key ? runtime.mcp_inspected_tools.find(*key) : runtime.mcp_inspected_tools.end();
  if (record == runtime.mcp_inspected_tools.end()) {
    return fail(tool_error_json(kMcpBrokerInspectRequiredCode,
                                concat("Broker execute requires an inspect/get_tool_info step before inner tool '",
                                       inner_name, "' can be executed."),
                                kInspectRequiredHint,
                                Json{{"server_name", tool.server_name},
                                     {"broker_tool", tool.original_name},
                                     {"inner_tool_name", inner_name}}));
  }
  // Looked at only after the inspection record was found, so a call that lacks both is told to
  // inspect first. The outer check reports only fields the broker's schema requires, so this
  // member can still be absent here.
  const Json* inner = json_member(*checked, "arguments");
  if (!inner) {
    return fail(broker_argument_error(tool, inner_name, "arguments",
                                      "Field 'arguments' must be present and resolve to an object.",
                                      kArgumentsMissingHint));
  }
  if (!inner->is_object()) {
    return fail(broker_argument_error(tool, inner_name, "arguments", "Field 'arguments' must resolve to an object.",
                                      kArgumentsNotObjectHint));
  }
  // Coercion comes before the search for missing names, so that search judges the values that
  // would really be sent.
  auto checked_inner = check_broker_inner_arguments(tool, inner_name, *inner, record->second.parameters);
  if (!checked_inner) return fail(std::move(checked_inner.error()));
  const std::vector<std::string> missing = missing_inner_required(record->second, *checked_inner);
  if (!missing.empty()) return fail(broker_missing_arguments_error(tool, inner_name, missing));
  // The pointer inner refers into *checked and must not be used once the object is moved out. The
  // checked inner arguments are a separate value, so they can replace the old member while the
  // other outer members stay as coerced.
  Json sent = std::move(*checked);
  sent["arguments"] = std::move(*checked_inner);
  return sent;
}

}  // namespace

// ---- Broker mediation ---------------------------------------------------------------------------

Result<Json> mediate_broker_call(const LiveSessionRuntime& runtime, const McpTurnTool& tool, const Json& arguments) {
  // role_groups must be set, since it is dereferenced without a test; the same holds for
  // input_schema once an inspect or execute call is mediated.
  if (!tool.role_groups->broker_like) return arguments;
  if (tool.role == McpToolRole::Inspect) return mediate_inspect(tool, arguments);
  if (tool.role == McpToolRole::Execute) return mediate_execute(runtime, tool, arguments);
  return arguments;
}

Result<Json> check_broker_outer_arguments(const Json& arguments, const Json& schema, std::string_view label) {
  if (!arguments.is_object()) {
    return fail(concat(label, " expects object arguments, but received ", outer_kind_name(arguments)));
  }
  const Json* properties = json_member(schema, "properties");
  // A "properties" value that is not an object counts as absent, so each member is then copied
  // unchanged.
  if (properties && !properties->is_object()) properties = nullptr;
  Json checked = Json::object();
  for (auto member = arguments.begin(); member != arguments.end(); ++member) {
    const Json* property = properties ? json_member(*properties, member.key()) : nullptr;
    if (!property) {
      checked[member.key()] = member.value();
      continue;
    }
    auto coerced = coerce_value_to_schema(member.key(), member.value(), *property);
    // The first member that cannot be coerced ends the check, so missing fields are reported only
    // when the members present have the right form.
    if (!coerced) return fail(std::move(coerced.error()));
    checked[member.key()] = std::move(*coerced);
  }
  std::vector<std::string> missing;
  for (const std::string& name : required_names(schema)) {
    // Presence alone counts here: a required member holding null is not reported, unlike in
    // missing_inner_required.
    if (!checked.contains(name)) missing.push_back(name);
  }
  if (!missing.empty()) {
    // required_names gives an unordered set, so sorting is what keeps the message the same from
    // run to run.
    std::sort(missing.begin(), missing.end());
    return fail(concat(label, " is missing required fields: ", join_texts(missing, ", ")));
  }
  return checked;
}

Result<Json> check_broker_inner_arguments(const McpTurnTool& tool, std::string_view inner_tool, const Json& inner,
                                          const std::vector<McpInspectedParameter>& parameters) {
  Json checked = Json::object();
  for (auto member = inner.begin(); member != inner.end(); ++member) {
    const auto parameter = std::find_if(parameters.begin(), parameters.end(),
                                        [&](const McpInspectedParameter& p) { return p.name == member.key(); });
    // A parameter the inspection did not list, or listed without a type, gives nothing to coerce
    // to, so the value is kept for the server to judge.
    if (parameter == parameters.end() || !parameter->type) {
      checked[member.key()] = member.value();
      continue;
    }
    const std::string field = "arguments." + member.key();
    // The schema is built from the type name alone, for example {"type": "integer"} for
    // arguments.limit, so enums, bounds and nested schemas play no part in this step.
    auto coerced = coerce_value_to_schema(field, member.value(), Json{{"type", *parameter->type}});
    if (!coerced) {
      return fail(
          broker_argument_error(tool, std::string(inner_tool), field, std::move(coerced.error()), kInnerTypeHint));
    }
    checked[member.key()] = std::move(*coerced);
  }
  return checked;
}

std::vector<std::string> missing_inner_required(const McpInspectedTool& record, const Json& inner) {
  // The record can state a requirement in its list, on a parameter, or in both. With required
  // ["a"] and parameters a and b both marked required, the names are a, b; the inner arguments
  // {"a": 1, "b": null} then leave only b. The find below keeps a from being listed twice.
  std::vector<std::string> names = record.required;
  for (const McpInspectedParameter& parameter : record.parameters) {
    if (parameter.required && std::find(names.begin(), names.end(), parameter.name) == names.end()) {
      names.push_back(parameter.name);
    }
  }
  std::erase_if(names, [&](const std::string& name) {
    const Json* value = json_member(inner, name);
    return value && !value->is_null();
  });
  return names;
}

// Without an inner tool name, as in errors from the outer check, the details still carry
// inner_tool_name, set to null, so the set of keys stays the same.
std::string broker_argument_error(const McpTurnTool& tool, const std::optional<std::string>& inner_tool,
                                  std::string_view field, std::string reason, std::string_view hint) {
  return tool_error_json(kMcpBrokerArgumentMismatchCode, std::move(reason), hint,
                         Json{{"server_name", tool.server_name},
                              {"broker_tool", tool.original_name},
                              {"inner_tool_name", inner_tool ? Json(*inner_tool) : Json()},
                              {"field", std::string(field)}});
}

std::string broker_missing_arguments_error(const McpTurnTool& tool, std::string_view inner_tool,
                                           const std::vector<std::string>& missing) {
  return tool_error_json(kMcpBrokerMissingArgumentsCode,
                         concat("Inner tool '", inner_tool,
                                "' is missing required arguments: ", join_texts(missing, ", ")),
                         kMissingInnerHint,
                         Json{{"server_name", tool.server_name},
                              {"broker_tool", tool.original_name},
                              {"inner_tool_name", std::string(inner_tool)},
                              {"missing_required_params", missing}});
}

}  // namespace halvet
