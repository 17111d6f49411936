#include "chat/tool_calls/tool_call_records.h"

#include <nlohmann/json.hpp>

#include "infra/json_fields.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::string_view kTransactionalWriteHint =
    "Retry with valid JSON arguments. For large files, especially generated HTML, start a transactional write with "
    "files action='begin_write', append bounded payloads near the returned chunk_target_bytes and below "
    "recommended_append_max_bytes using the write_id from the previous begin_write result_summary and increasing "
    "sequence values, then call action='finish_write'. Treat append_payload_max_bytes as a hard cap, not the target "
    "size. Do not use artifact_ref as write_id or fall back to python.run/scripts that embed the full HTML. If the "
    "content already exists inside a persisted tool-result artifact, prefer files.materialize with artifact_ref "
    "instead of replaying it inline.";

std::optional<std::string> marker_text(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> marker_bool(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// Upper-case letters, digits and '_', with at least one '_'.
bool counts_as_error_code(std::string_view text) {
  if (text.empty() || text.find('_') == std::string_view::npos) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

std::optional<std::string> malformed_reason(const Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const Json* flag = json_member(arguments, "__malformed_tool_call");
  if (!flag || !flag->is_boolean() || !flag->get<bool>()) return std::nullopt;
  return marker_text(arguments, "__reason").value_or("invalid_tool_arguments");
}

MalformedToolCallMarker read_malformed_marker(const Json& arguments) {
  MalformedToolCallMarker marker;
  if (!arguments.is_object()) return marker;
  marker.category = marker_text(arguments, "__category");
  marker.retryable = marker_bool(arguments, "__retryable");
  marker.repaired = marker_bool(arguments, "__repaired");
  marker.provider = marker_text(arguments, "__provider");
  marker.strict_fallback_used = marker_bool(arguments, "__strict_fallback_used");
  marker.tool_name = marker_text(arguments, "__tool_name");
  marker.action_hint = marker_text(arguments, "__action_hint");
  marker.path_hint = marker_text(arguments, "__path_hint");
  if (const Json* length = json_member(arguments, "raw_arguments_len")) {
    if (length->is_number_unsigned()) {
      marker.raw_arguments_len = length->get<std::uint64_t>();
    } else if (length->is_number_integer() && length->get<std::int64_t>() >= 0) {
      marker.raw_arguments_len = static_cast<std::uint64_t>(length->get<std::int64_t>());
    }
  }
  return marker;
}

std::string malformed_category_or_default(const std::optional<std::string>& category) {
  return category.value_or("invalid_arguments");
}

std::string malformed_retry_hint(std::string_view tool_name, const std::optional<std::string>& action_hint) {
  if (ascii_iequals(tool_name, "files") && action_hint &&
      (ascii_iequals(*action_hint, "append") || ascii_iequals(*action_hint, "write"))) {
    return std::string(kTransactionalWriteHint);
  }
  return "Retry with valid JSON arguments for this tool call.";
}

Json malformed_call_record(const LlmToolCall& call, std::string_view reason, const MalformedToolCallMarker& marker) {
  const std::string& tool_name = marker.tool_name ? *marker.tool_name : call.name;
  write_log_line("INFO", "[chat] Rejecting malformed tool call '" + call.name + "' (id=" + call.id +
                             ") provider=" + marker.provider.value_or("unknown") + " tool_name=" + tool_name +
                             " reason=" + std::string(reason) +
                             " raw_arguments_len=" + std::to_string(marker.raw_arguments_len.value_or(0)) +
                             " repaired=" + (marker.repaired.value_or(false) ? "true" : "false") +
                             " strict_fallback_used=" + (marker.strict_fallback_used.value_or(false) ? "true" : "false"));
  Json record = Json::object();
  if (marker.action_hint) record["action_hint"] = *marker.action_hint;
  record["category"] = malformed_category_or_default(marker.category);
  record["error"] = kMalformedCallError;
  record["hint"] = malformed_retry_hint(tool_name, marker.action_hint);
  if (marker.path_hint) record["path_hint"] = *marker.path_hint;
  if (marker.provider) record["provider"] = *marker.provider;
  if (marker.raw_arguments_len) record["raw_arguments_len"] = *marker.raw_arguments_len;
  record["reason"] = reason;
  record["repaired"] = marker.repaired.value_or(false);
  record["retryable"] = marker.retryable.value_or(true);
  if (marker.strict_fallback_used) record["strict_fallback_used"] = *marker.strict_fallback_used;
  if (marker.tool_name) record["tool_name"] = *marker.tool_name;
  return record;
}

Json empty_arguments_record(const LlmToolCall& call, const std::vector<std::string>& required) {
  write_log_line("INFO", "[chat] WARNING: Rejecting malformed tool call '" + call.name + "' with empty input");
  if (required.empty()) return Json{{"error", kEmptyArgumentsError}};
  std::string names;
  for (const std::string& name : required) names += (names.empty() ? "`" : ", `") + name + "`";
  return Json{{"error", concat(kEmptyArgumentsError, "; ", call.name, " requires ", names)},
              {"required", required}};
}

Json tool_error_record(std::string_view error_text) {
  const std::string_view text = trim(error_text);
  const std::size_t colon = text.find(':');
  const std::string_view code = trim(text.substr(0, colon));
  const bool code_counts = counts_as_error_code(code);

  auto parsed = parse_json_strict(text);
  if (!parsed && colon != std::string_view::npos) {
    const std::string_view rest = trim(text.substr(colon + 1));
    if (!rest.empty() && (rest.front() == '{' || rest.front() == '[')) parsed = parse_json_strict(rest);
  }
  if (!parsed || !parsed->is_object()) return Json{{"error", std::string(error_text)}};

  Json record = std::move(*parsed);
  if (code_counts && !nonblank_member(record, "error_code")) record["error_code"] = std::string(code);
  if (!nonblank_member(record, "hint")) {
    if (auto suggestion = nonblank_member(record, "suggestion")) record["hint"] = std::move(*suggestion);
  }
  if (nonblank_member(record, "error")) return record;
  std::optional<std::string> error;
  for (std::string_view key : {"reason", "hint", "suggestion", "message"}) {
    if ((error = nonblank_member(record, key))) break;
  }
  if (!error && code_counts) error = std::string(code);
  if (!error) error = nonblank_member(record, "error_code");
  record["error"] = error.value_or("Tool execution failed");
  return record;
}

Json unknown_tool_record(std::string_view name, const std::set<std::string>& offered) {
  constexpr std::size_t kNamesShown = 40;
  std::string names;
  std::size_t shown = 0;
  for (const std::string& tool : offered) {
    if (shown == kNamesShown) {
      names += concat(", … (", offered.size() - kNamesShown, " more)");
      break;
    }
    names += (shown++ == 0 ? "" : ", ") + tool;
  }
  write_log_line("INFO", concat("[chat] Rejecting call of unknown tool '", name, "'"));
  return Json{{"error", concat("TOOL_UNKNOWN: no tool named '", name, "'; this turn offers: ",
                               names.empty() ? std::string("no tools") : names)},
              {"error_code", "TOOL_UNKNOWN"}};
}

}  // namespace halvet
