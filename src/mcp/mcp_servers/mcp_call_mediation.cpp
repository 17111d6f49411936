#include "mcp/mcp_servers/mcp_call_mediation.h"

#include <algorithm>
#include <array>
#include <utility>

#include "infra/json_fields.h"
#include "infra/text.h"
#include "infra/tool_result/tool_error.h"
#include "mcp/mcp_result.h"
#include "mcp/mcp_servers/mcp_role_groups.h"
#include "mcp/mcp_servers/mcp_state_store.h"

namespace halvet {

namespace {

bool mediation_contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains_text(text, p); });
}

// The payload the inspect and name readers look at: the primary payload of a tool result
// that has content, else the whole value.
Json mediation_result_value(const Json& result) {
  if (json_member(result, "content") || json_member(result, "structuredContent")) {
    McpPrimaryPayload payload = extract_mcp_result_payload(result);
    if (payload.value) return std::move(*payload.value);
  }
  return result;
}

constexpr std::size_t kMediationToolNameLimit = 8;
constexpr std::size_t kMediationToolNameDepth = 4;

}  // namespace

// ---- Alias resolution ---------------------------------------------------------------------

std::optional<McpTurnTool> resolve_mcp_tool_alias(const LiveSessionRuntime& runtime, const McpStatePath& path,
                                                  std::string_view request_id, std::string_view alias) {
  if (!runtime.mcp_turn_tools_request_id || *runtime.mcp_turn_tools_request_id != request_id) {
    return lookup_mcp_alias(path, alias);
  }
  const auto found = runtime.mcp_turn_tools.find(std::string(alias));
  if (found == runtime.mcp_turn_tools.end()) return std::nullopt;
  return found->second;
}

std::optional<McpTurnTool> lookup_mcp_alias(const McpStatePath& path, std::string_view alias) {
  const std::string_view trimmed = trim(alias);
  if (trimmed.empty()) return std::nullopt;
  const McpServersStateStore store = load_mcp_state_or_empty(path);
  for (const auto& [name, entry] : store.servers) {
    if (!entry.enabled) continue;
    const McpServerRoleGroups groups = group_server_tools_by_role(entry.tool_snapshots);
    if (auto tool = find_alias_in_server(entry.tool_snapshots, trimmed, entry, groups)) return tool;
  }
  return std::nullopt;
}

std::optional<McpTurnTool> find_alias_in_server(const std::vector<McpToolSnapshot>& snapshots, std::string_view alias,
                                                const McpServerEntry& entry, const McpServerRoleGroups& groups) {
  for (const McpToolSnapshot& snapshot : snapshots) {
    if (snapshot.alias_name != alias) continue;
    return McpTurnTool{entry.name, snapshot.original_name, groups, entry.transport, snapshot.input_schema,
                       classify_tool_role(snapshot.original_name, snapshot.description, *snapshot.input_schema)};
  }
  return std::nullopt;
}

// ---- Checks before the call -----------------------------------------------------------------

bool tool_name_is_outer_alias(const Json& arguments) {
  const Json* name = json_member(arguments, "tool_name");
  return name && name->is_string() && is_mcp_tool_name(name->get_ref<const std::string&>());
}

std::optional<std::string> broker_inner_tool_key(std::string_view server_name, McpToolRole role,
                                                 std::string_view original_name, const Json& arguments) {
  if (role != McpToolRole::Execute) return std::nullopt;
  std::string inner;
  const Json* named = json_member(arguments, "tool_name");
  if (!named) named = json_member(arguments, "name");
  if (named && named->is_string()) inner = std::string(trim(named->get_ref<const std::string&>()));
  if (inner.empty()) inner = std::string(original_name);
  return ascii_lower(trim(server_name)) + "::execute::" + ascii_lower(inner);
}

std::optional<std::string> non_retryable_tool_error(const LiveSessionRuntime& runtime,
                                                    const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  const auto found = runtime.mcp_failed_capabilities.find(*key);
  if (found == runtime.mcp_failed_capabilities.end()) return std::nullopt;
  return tool_error_json(kMcpToolUnavailableCode, found->second, kMcpNonRetryableHint);
}

// ---- Judging the outcome ----------------------------------------------------------------------

std::optional<McpUnavailableHint> classify_mcp_call_result(const Json& result) {
  if (!mcp_result_is_error(result)) return std::nullopt;
  McpPrimaryPayload payload = extract_mcp_result_payload(result);
  std::vector<std::string> candidates = mcp_result_texts(result);
  const std::vector<std::string> from_payload = mcp_result_texts(payload.value ? *payload.value : result);
  candidates.insert(candidates.end(), from_payload.begin(), from_payload.end());
  for (const std::string& candidate : candidates) {
    if (trim(candidate).empty()) continue;
    return mcp_unavailable_hint(candidate);
  }
  return std::nullopt;
}

std::vector<std::string> mcp_result_texts(const Json& value) {
  std::vector<std::string> texts;
  for (std::string_view key : {"error", "message"}) {
    if (auto text = nonblank_member(value, key)) texts.push_back(std::move(*text));
  }
  const Json* content = json_member(value, "content");
  if (content && content->is_array()) {
    for (const Json& item : *content) {
      const Json* text = json_member(item, "text");
      if (text && text->is_string()) {
        texts.push_back(text->get<std::string>());
        break;
      }
    }
  }
  return texts;
}

std::optional<McpUnavailableHint> mcp_unavailable_hint(std::string_view error_text) {
  const std::string_view trimmed = trim(error_text);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = ascii_lower(trimmed);
  std::string_view message;
  if (mediation_contains_any(lower, {"requires dependencies", "install with:", "module not found",
                              "missing optional dependency"})) {
    message =
        "This capability is unavailable in the current MCP environment. Use discovery/inspect tools or choose a "
        "different executable tool.";
  } else if ((contains_text(lower, "tool '") && contains_text(lower, "not found")) ||
             contains_text(lower, "unknown tool")) {
    message =
        "The requested inner tool is unavailable. Re-run discovery/inspect to confirm the exact tool name before "
        "executing.";
  } else if (mediation_contains_any(lower, {"api key", "authentication", "auth", "not set", "bearer token", "missing token"})) {
    message =
        "This MCP capability is blocked by missing authentication or configuration. Use another tool or fix the MCP "
        "setup before retrying.";
  } else if (mediation_contains_any(lower, {"unsupported", "not supported", "unavailable"})) {
    message =
        "This MCP capability is not supported by the current server/runtime. Use discovery/inspect to choose a "
        "different path.";
  } else {
    return std::nullopt;
  }
  return McpUnavailableHint{std::string(trimmed), std::string(message)};
}

// ---- Broker inspect memory --------------------------------------------------------------------

void remember_broker_inspect_result(LiveSessionRuntime& runtime, const McpTurnTool& tool, const Json& arguments,
                                    const Json& result) {
  if (!tool.role_groups->broker_like || tool.role != McpToolRole::Inspect) return;
  const Json* asked = json_member(arguments, "tool_names");
  const std::string_view asked_name = asked && asked->is_string() ? trim(asked->get_ref<const std::string&>()) : "";
  auto inspected = parse_inspect_result(result, asked_name);
  if (!inspected) return;
  if (trim(inspected->original_name).empty()) inspected->original_name = inspected->name;
  auto key = lowercase_name_pair(tool.server_name, inspected->name);
  if (!key) return;
  runtime.mcp_inspected_tools.insert_or_assign(std::move(*key), std::move(*inspected));
}

std::optional<McpInspectedTool> parse_inspect_result(const Json& result, std::string_view fallback_name) {
  const Json value = mediation_result_value(result);
  if (!value.is_object()) return std::nullopt;
  McpInspectedTool tool;
  if (auto name = nonblank_member(value, "name")) {
    tool.name = std::move(*name);
  } else if (auto names = nonblank_member(value, "tool_names")) {
    tool.name = std::move(*names);
  } else if (!trim(fallback_name).empty()) {
    tool.name = std::string(trim(fallback_name));
  } else {
    return std::nullopt;
  }
  tool.original_name = nonblank_member(value, "original_name").value_or(tool.name);
  tool.required = inspect_required_fields(value);

  const Json* properties = json_member(value, "properties");
  if (!properties || !properties->is_object()) {
    const Json* parameter = json_member(value, "parameter");
    properties = parameter && parameter->is_object() ? json_member(*parameter, "properties") : nullptr;
    if (properties && !properties->is_object()) properties = nullptr;
  }
  if (properties) {
    std::vector<std::string> names;
    for (auto it = properties->begin(); it != properties->end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const Json& property = (*properties)[name];
      McpInspectedParameter parameter;
      parameter.name = name;
      if (const Json* type = json_member(property, "type")) {
        if (type->is_string()) {
          parameter.type = type->get<std::string>();
        } else if (type->is_array()) {
          std::string joined;
          for (const Json& element : *type) {
            if (!element.is_string()) continue;
            if (!joined.empty()) joined += "|";
            joined += element.get_ref<const std::string&>();
          }
          if (!joined.empty()) parameter.type = std::move(joined);
        }
      }
      parameter.description = nonblank_member(property, "description");
      if (const Json* fallback = json_member(property, "default")) parameter.default_value = *fallback;
      parameter.required = std::find(tool.required.begin(), tool.required.end(), name) != tool.required.end();
      tool.parameters.push_back(std::move(parameter));
    }
  }
  return tool;
}

std::vector<std::string> inspect_required_fields(const Json& object) {
  const Json* list = json_member(object, "required");
  if (!list || !list->is_array()) list = json_member(object, "required_params");
  if (!list || !list->is_array()) list = json_member(json_member(object, "parameter"), "required");
  std::vector<std::string> fields;
  if (!list || !list->is_array()) return fields;
  for (const Json& element : *list) {
    if (!element.is_string()) continue;
    const std::string_view t = trim(element.get_ref<const std::string&>());
    if (!t.empty()) fields.emplace_back(t);
  }
  return fields;
}

// ---- Helpers for the turn's guards ------------------------------------------------------------

std::vector<std::string> mcp_result_tool_names(const Json& result) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  collect_tool_names(mediation_result_value(result), seen, names, 0);
  return names;
}

void collect_tool_names(const Json& value, std::set<std::string>& seen, std::vector<std::string>& names,
                        std::size_t depth) {
  if (depth > kMediationToolNameDepth || names.size() >= kMediationToolNameLimit) return;
  const std::size_t next = depth + 1;
  if (value.is_array()) {
    for (const Json& element : value) {
      if (names.size() >= kMediationToolNameLimit) return;
      collect_tool_names(element, seen, names, next);
    }
    return;
  }
  if (!value.is_object()) return;
  for (std::string_view key : {"name", "title", "tool_name", "original_name"}) {
    auto text = nonblank_member(value, key);
    if (text && seen.insert(*text).second) names.push_back(std::move(*text));
  }
  for (std::string_view key : {"tools", "tool_names", "items", "results"}) {
    if (const Json* member = json_member(value, key)) collect_tool_names(*member, seen, names, next);
  }
}

std::optional<std::string> latest_user_text_without_recovery_note(const std::vector<LlmMessage>& messages) {
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (message->role != "user") continue;
    for (const LlmContentPart& part : message->parts) {
      const LlmTextPart* text = part.get<LlmTextPart>();
      if (!text) continue;
      if (!trim_start(text->text).starts_with("Internal runtime recovery:")) return text->text;
    }
  }
  return std::nullopt;
}

}  // namespace halvet
