/*
 * Builds the record returned for tools whose result is a state rather than data to read back. The
 * kind, the one-line summary and the state object are each derived from the call and its result,
 * with special wording for the office, skills and user tools and a common form for the rest. They
 * are first written as if the call had succeeded, and a failure step then overwrites status and
 * summary and adds the error details. If the finished record cannot be serialized, a hand-built
 * object with the same identity takes its place.
 */
#include "tools/results/tool_state_result.h"

#include "infra/json_fields.h"
#include "infra/text.h"
#include "tools/results/summary_values.h"
#include "tools/results/tool_call_helpers.h"

namespace halvet {

namespace {

std::optional<std::string> member_text(const Json& value, std::string_view key) {
  return nonblank_text_of(json_member(value, key));
}

// The artifact type is looked up in the result, then in the arguments, then defaults to "office",
// so an answer that omits it can still name what was asked for.
std::string office_summary(const LlmToolCall& call, const Json& result) {
  const std::string type =
      member_text(result, "artifact_type").value_or(member_text(call.arguments, "artifact_type").value_or("office"));
  const std::string skill = member_text(result, "skill").value_or("Office skill");
  const std::optional<std::string> status = member_text(result, "status");
  // The ref is optional, and the sentence closes properly without it. Status final_ready with type
  // "docx", skill "Word" and ref "out/a.docx" gives "Final docx artifact ready via Word at
  // out/a.docx."; without the ref it ends after "Word".
  const auto with_ref = [&](std::string_view lead, std::string_view tail, const std::optional<std::string>& ref) {
    return ref ? concat(lead, type, tail, skill, " at ", *ref, ".") : concat(lead, type, tail, skill, ".");
  };
  if (status == "final_ready") {
    return with_ref("Final ", " artifact ready via ", nonblank_text_of(json_member(json_member(result, "final"), "ref")));
  }
  if (status == "qa_succeeded") return with_ref("QA completed for ", " artifact via ", member_text(result, "workspace_ref"));
  if (status == "runtime_ready") return concat("Open-source Office runtime ready for ", type, " via ", skill, ".");
  if (status == "builder_succeeded") return with_ref("Built ", " artifact via ", member_text(result, "workspace_ref"));
  // Any other status, a missing one included, reads as planned. For a failed call this text is
  // replaced later by add_state_failure.
  return with_ref("Planned ", " workspace via ", member_text(result, "workspace_ref"));
}

std::string generic_summary(std::string_view base, const Json& result) {
  if (auto message = member_text(result, "message")) return truncate_chars(*message, 220);
  return concat(base, " state updated.");
}

// A failed call reads as one: status "error", the error as the summary, and the error, its
// message and repair hint in the state, so the model sees why the call failed.
void add_state_failure(ToolRuntimeStateResult& record, const Json& result, bool failed) {
  const Json* raw_error = json_member(result, "error");
  const std::optional<std::string> error = envelope_error_text(result);
  // Either sign of failure is enough: the caller's flag, which can be set with no error in the
  // result, or an error member that is not null.
  if (!failed && (raw_error == nullptr || raw_error->is_null())) return;
  record.status = "error";
  const std::optional<std::string> message = member_text(result, "message");
  std::optional<std::string> hint = member_text(result, "repair_hint");
  if (!hint) hint = member_text(result, "hint");
  // Named members can be added only to an object, and nlohmann's operator[] with a key throws on
  // an array or a text. An array state [1, 2] therefore becomes {"value": [1, 2]} first.
  if (!record.state.is_object()) record.state = Json{{"value", record.state}};
  record.state["error"] = error ? Json(*error) : Json(nullptr);
  record.state["message"] = message ? Json(truncate_chars(*message, 600)) : Json(nullptr);
  record.state["hint"] = hint ? Json(truncate_chars(*hint, 600)) : Json(nullptr);
  // The summary prefers the error, then the message cut to 220 characters, then a sentence naming
  // the tool, so a failed call does not keep its success wording.
  if (error) {
    record.state_summary = *error;
  } else if (message) {
    record.state_summary = truncate_chars(*message, 220);
  } else {
    record.state_summary = concat(tool_base_name(record.tool_name), " call failed.");
  }
}

}  // namespace

// Branches on the base name rather than on call.name itself, as runtime_state_kind and
// build_tool_runtime_state do, so the three agree on which tool they describe.
std::string runtime_state_summary(const LlmToolCall& call, const Json& result) {
  const std::string base = tool_base_name(call.name);
  if (base == "office") return office_summary(call, result);
  if (base == "skills") {
    if (auto action = tool_call_action(call.arguments, result)) {
      if (*action == "list") {
        const Json* skills = json_member(result, "skills");
        // A skills member that is missing or not an array counts as 0 entries.
        const std::size_t count = skills != nullptr && skills->is_array() ? skills->size() : 0;
        return concat("Loaded ", count, " skill entries.");
      }
      return concat("Skills ", *action, " state updated.");
    }
    return generic_summary(base, result);
  }
  if (base == "user") {
    if (auto message = member_text(result, "message")) return truncate_chars(*message, 220);
    if (auto name = member_text(result, "name")) return concat("User name available: ", truncate_chars(*name, 160));
    return "User preferences updated.";
  }
  return generic_summary(base, result);
}

// Derives the kind from the action where the tool has one: an office action " build " is trimmed
// and gives "office_build", while "plan_workspace" and the skills action "list" have fixed names
// of their own. Without a usable action the kind ends in "_state".
std::string runtime_state_kind(const LlmToolCall& call, const Json& result) {
  const std::string base = tool_base_name(call.name);
  if (base == "office") {
    const Json* action = json_member(call.arguments, "action");
    if (action == nullptr || !action->is_string()) return "office_state";
    const std::string_view word = trim(action->get_ref<const std::string&>());
    if (word == "plan_workspace") return "office_artifact_workspace";
    return concat("office_", word);
  }
  if (base == "skills") {
    auto action = tool_call_action(call.arguments, result);
    if (!action) return "skills_state";
    if (*action == "list") return "skills_catalog";
    return concat("skills_", *action);
  }
  if (base == "user") return "user_preferences";
  return concat(base, "_state");
}

Json build_tool_runtime_state(std::string_view tool_name, const Json& result) {
  const std::string base = tool_base_name(tool_name);
  // Missing members are written as null, so the state of an office or user call has a fixed set of
  // keys.
  const auto copy_members = [&](std::initializer_list<std::string_view> keys) {
    Json out = Json::object();
    for (std::string_view key : keys) {
      const Json* value = json_member(result, key);
      out[std::string(key)] = value != nullptr ? *value : Json(nullptr);
    }
    return out;
  };
  if (base == "office") {
    return copy_members({"status", "artifact_type", "skill", "workspace_ref", "dirs", "builder", "runtime", "python",
                         "build", "qa", "final", "qa_gates", "error_code"});
  }
  if (base == "user") return copy_members({"name", "message"});
  // Other tools have no fixed member list, so their result is reduced at depth 2 and may be of a
  // kind other than object; add_state_failure allows for that.
  return summary::truncate_json_for_summary(result, 2);
}

Json build_tool_state_result(const LiveSessionRuntime& /*session*/, std::string_view request_id,
                             std::uint32_t /*step*/, const LlmToolCall& call, const Json& result,
                             const std::optional<StoredToolResultArtifact>& stored) {
  ToolRuntimeStateResult record;
  record.request_id = std::string(request_id);
  record.tool_name = call.name;
  record.tool_call_id = call.id;
  record.result_category = ToolResultCategory::state_result;
  // The stored manifest can mark a call as failed when the result alone does not show it, so this
  // flag feeds both the status and the failure step.
  const bool stored_failed = stored && stored->manifest.status == "failed";
  record.status = std::string(tool_result_status(result, stored_failed));
  record.state_kind = runtime_state_kind(call, result);
  record.state_summary = runtime_state_summary(call, result);
  record.state = build_tool_runtime_state(call.name, result);
  // Must come after the members above: it reads the tool name and replaces the status, summary and
  // state set so far.
  add_state_failure(record, result, stored_failed);
  Result<Json> value = record.serialize();
  if (!value) return fallback_state_result_object(request_id, call, result);
  return std::move(*value);
}

// Assembles the object directly instead of going through the record, whose serialization has just
// failed. The status is "error" whatever the call's own outcome, and the summary names the
// serialization failure, while the kind and state are derived again from the call and result.
Json fallback_state_result_object(std::string_view request_id, const LlmToolCall& call, const Json& result) {
  Json out = Json::object();
  out["mode"] = kToolRuntimeStateMode;
  out["schema_version"] = 1;
  out["request_id"] = request_id;
  out["tool_name"] = call.name;
  out["tool_call_id"] = call.id;
  out["result_category"] = "state_result";
  out["status"] = "error";
  out["state_kind"] = runtime_state_kind(call, result);
  out["state_summary"] = "tool_runtime_state_serialize_failed";
  out["state"] = build_tool_runtime_state(call.name, result);
  return out;
}

}  // namespace halvet
