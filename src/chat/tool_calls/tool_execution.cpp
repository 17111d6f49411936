/*
 * Takes one tool call from the model's arguments to a finished outcome or a cancellation error. A
 * working copy of the call is cleaned, possibly replaced by the skill-authoring step, and checked
 * by the guards and argument tests; then the first refusal that applies becomes the result, or the
 * tool is dispatched. Dispatch happens on a pool thread with its own copy of the session runtime,
 * which is moved back into the turn's runtime only when the result beats the stop. Stop checks
 * between the stages turn a late result into a cancellation.
 */
#include "chat/requests/chat_manager.h"
#include "chat/tool_calls/tool_execution.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "chat/tool_calls/skill_authoring.h"
#include "chat/tool_calls/loop_guards.h"
#include "chat/tool_calls/tool_call_records.h"
#include "infra/http_client.h"
#include "infra/shared_value.h"
#include "infra/llm/stream/skill_tool_args.h"
#include "infra/logger.h"
#include "infra/tasks.h"
#include "infra/text.h"
#include "mcp/capability_registry/capability_registry.h"
#include "mcp/capability_registry/tool_traits.h"
#include "mcp/mcp_servers/mcp_call_mediation.h"
#include "platform/shell/app.h"
#include "runtime/session/turn_state_records.h"
#include "tools/approval/tool_mcp_policy.h"
#include "tools/mcp/mcp_mediation.h"
#include "tools/dispatch/tool_dispatch.h"
#include "tools/files/files_transactional.h"

namespace halvet {
namespace {

ToolCallKind call_kind_of(SearchFetchToolKind kind) {
  switch (kind) {
    case SearchFetchToolKind::Search:
      return ToolCallKind::StructuredSearch;
    case SearchFetchToolKind::Fetch:
      return ToolCallKind::ContentFetch;
    case SearchFetchToolKind::WebSearch:
      return ToolCallKind::WebSearch;
    case SearchFetchToolKind::Other:
      break;
  }
  return ToolCallKind::Other;
}

// Whether a member at any depth below `value` is null (the value itself does not count).
bool has_null_member(const Json& value) {
  // Each child is tested before the descent, because the recursive call does not report a null
  // handed to it directly. For {"a":{"b":null}} the child a passes, the descent finds b, and the
  // result is true; {"a":{}} gives false.
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (member.is_null() || has_null_member(member)) return true;
    }
  } else if (value.is_array()) {
    for (const Json& element : value) {
      if (element.is_null() || has_null_member(element)) return true;
    }
  }
  return false;
}

Result<ToolCallOutcome> cancelled_tool_call() { return fail(std::string(kRequestCancelled)); }

// One dispatch handed to the worker pool, with its own copies of the session runtime and of
// everything the request borrows, so that the tool never outlives what it points at.
struct PooledDispatch {
  // Guards `outcome` and `abandoned`, which settle who owns `runtime` at the end: the worker uses
  // it unlocked while the tool runs, and the waiter touches it only after seeing an outcome.
  std::mutex mutex;
  // Only the _any variant has a wait that also wakes on a std::stop_token.
  std::condition_variable_any done_cv;
  std::optional<ToolOutcome> outcome;
  bool abandoned = false;  // the stop came first: nobody takes `runtime` back
  LiveSessionRuntime runtime;
  std::set<std::string> writes_before;  // ids of the open writes the copy started with
  std::optional<shell::App> app;
  std::set<std::string> enabled_tools;
  // Its app, session_runtime and enabled_tools pointers lead to the members above, so a job must
  // stay at one address and is shared by pointer.
  ToolDispatchRequest request;
  ToolCallDispatcher dispatch;
};

// The dispatcher raced with the request's stop; none when the stop came first. The turn's
// runtime takes the tool's changes only when the tool finished in time.
std::optional<ToolOutcome> dispatch_or_cancel(const ToolCallContext& context, ToolDispatchRequest request) {
  // Waiter and worker each hold a reference. After a stop the waiter leaves first, and the copies
  // live on until the worker is done.
  auto job = std::make_shared<PooledDispatch>();
  job->runtime = *context.runtime;
  for (const auto& [id, write] : job->runtime.pending_writes) job->writes_before.insert(id);
  if (context.app) job->app.emplace(*context.app);
  if (context.enabled_tools) job->enabled_tools = *context.enabled_tools;
  job->request = std::move(request);
  // The redirection has to follow the move of the request, which would otherwise put the caller's
  // pointers back. A null app or tool set stays null.
  job->request.app = job->app ? &*job->app : nullptr;
  job->request.session_runtime = &job->runtime;
  job->request.enabled_tools = context.enabled_tools ? &job->enabled_tools : nullptr;
  job->dispatch = context.dispatch;

  std::stop_token stop = context.stop;
  spawn([job, stop](std::stop_token) {
    // Runs without the mutex; holding it here would keep the waiter from returning on a stop until
    // the tool had finished.
    ToolOutcome outcome = job->dispatch(job->request, stop);
    std::lock_guard lock(job->mutex);
    if (job->abandoned) {
      // The writes this call opened live only in the copy that is dropped now, and no
      // clean-up would find their temp files: they go with it.
      std::erase_if(job->runtime.pending_writes,
                    [&](const auto& entry) { return job->writes_before.contains(entry.first); });
      clear_pending_writes(job->runtime);
      return;
    }
    job->outcome = std::move(outcome);
    job->done_cv.notify_all();
  });
  std::unique_lock lock(job->mutex);
  // The wait returns the predicate's value even when the stop woke it, so a tool that finished at
  // the same moment counts as finished and its runtime changes are kept.
  if (!job->done_cv.wait(lock, stop, [&] { return job->outcome.has_value(); })) {
    // Set while the lock is still held after the wait, so the worker cannot store an outcome
    // between the failed wait and this flag.
    job->abandoned = true;
    return std::nullopt;
  }
  *context.runtime = std::move(job->runtime);
  return std::move(*job->outcome);
}

// The definition offered this turn under the call's name (ASCII case ignored), or null.
const ToolDefinition* offered_tool_definition(const std::vector<ToolDefinition>* tools, std::string_view name) {
  if (tools == nullptr) return nullptr;
  for (const ToolDefinition& tool : *tools) {
    if (ascii_iequals(tool.name, name)) return &tool;
  }
  return nullptr;
}

// The names the definition's schema lists as required, sorted.
std::vector<std::string> sorted_required_names(const ToolDefinition& definition) {
  // The set has no fixed order; sorting makes a refusal list the names the same way each time.
  const std::unordered_set<std::string> names = required_names(*definition.input_schema);
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  return out;
}

// For a built-in tool whose offered schema closes its properties: the refusal of the first
// top-level key it does not name. The legacy keys that have a refusal text of their own in
// the tool are left to it.
std::optional<std::string> unknown_argument_key(const ToolDefinition* offered, const LlmToolCall& call) {
  // Malformed arguments are left out because their marker sits in the arguments object itself, and
  // its keys would be reported as unknown fields in place of the real reason.
  if (offered == nullptr || !call.arguments.is_object() || !is_builtin_tool_name(call.name) ||
      malformed_reason(call.arguments))
    return std::nullopt;
  const Json& schema = *offered->input_schema;
  const Json* closed = json_member(schema, "additionalProperties");
  const Json* properties = json_member(schema, "properties");
  // Only a literal false closes the schema; with true, a nested schema or no such member, extra
  // keys are allowed and nothing is refused.
  if (closed == nullptr || *closed != Json(false) || properties == nullptr || !properties->is_object())
    return std::nullopt;
  for (const auto& [key, value] : call.arguments.items()) {
    if (properties->contains(key) || key == "save_to" || key == "script" || key == "cwd") continue;
    std::string accepted;
    for (const auto& [name, property] : properties->items()) accepted += (accepted.empty() ? "" : ", ") + name;
    return concat("Invalid ", call.name, " arguments: unknown field `", key, "`; accepted: ", accepted);
  }
  return std::nullopt;
}

void emit_executing_notice(const ToolCallContext& context, const LlmToolCall& call,
                           const std::optional<McpTurnTool>& target) {
  ChatProgressItem item;
  item.type = "tool";
  item.tool_name = call.name;
  item.status = "executing";
  if (shows_arguments_changed(call.name)) {
    Json shown = redact_skill_tool_args(call.name, call.arguments, "mutation").value_or(call.arguments);
    if (ascii_iequals(call.name, "mcp")) shown = redact_mcp_install_arguments(shown);
    // Runs on the turn's runtime before dispatch_or_cancel copies it, so the attempt number drawn
    // here is part of the copy and survives when that copy replaces the runtime.
    annotate_skill_operation(shown, call.name, *context.runtime, context.request_id, call.id, "stage");
    item.args_json = to_json_text(shown);
  } else {
    item.args_json = to_json_text(call.arguments);
  }
  item.tool_call_id = call.id;
  set_mcp_progress_fields(item, target);
  item.step = context.step;
  item.timestamp = progress_timestamp_ms();
  emit_chat_progress(context.emit, context.request_id, item);
}

}  // namespace

// Rebuilds the value bottom-up: {"a":null,"b":[1,null,2],"c":{"d":null}} becomes
// {"b":[1,2],"c":{}}. Array elements after a dropped null move up, so positions can differ from
// what the model sent.
Json strip_null_fields(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) {
      Json stripped = strip_null_fields(member);
      if (!stripped.is_null()) out[key] = std::move(stripped);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) {
      Json stripped = strip_null_fields(element);
      if (!stripped.is_null()) out.push_back(std::move(stripped));
    }
    return out;
  }
  return value;
}

ToolCapabilityVerdict classify_tool_capability(std::string_view name, const std::vector<ToolDefinition>* tools,
                                               const std::optional<McpTurnTool>& target) {
  const ToolDefinition* definition = nullptr;
  if (tools) {
    for (const ToolDefinition& tool : *tools) {
      if (ascii_iequals(tool.name, name)) {
        definition = &tool;
        break;
      }
    }
  }
  // A tool that is not among the offered ones has an empty description and no schema here, so its
  // name and, for an MCP alias, the target's details have to carry the decision.
  const ToolCapability capability = build_tool_capability(
      name, definition ? std::string_view(definition->description) : std::string_view(),
      definition ? std::optional<SharedValue<Json>>(definition->input_schema) : std::nullopt,
      target ? std::optional<std::string>(target->server_name) : std::nullopt,
      target ? std::optional<std::string>(target->original_name) : std::nullopt,
      target ? std::optional<McpToolRole>(target->role) : std::nullopt);
  ToolCapabilityVerdict verdict;
  // The order is the precedence: a capability matching both search and fetch is classed as search,
  // and the patent or paper test is asked only when both fail. The call kind below is decided
  // separately.
  if (is_search_capability(capability).matched) {
    verdict.capability_class = ToolCapabilityClass::search;
  } else if (has_fetch_key_arguments(capability).matched) {
    verdict.capability_class = ToolCapabilityClass::fetch;
  } else if (is_patent_or_paper_capability(capability)) {
    verdict.capability_class = ToolCapabilityClass::patent_or_paper;
  }
  verdict.call_kind = call_kind_of(classify_search_fetch_tool(capability));
  return verdict;
}

void set_mcp_progress_fields(ChatProgressItem& item, const std::optional<McpTurnTool>& target) {
  if (!target) return;
  item.mcp_server_name = target->server_name;
  item.mcp_original_name = target->original_name;
  item.mcp_role = std::string(json_enum_name(target->role));
}

void annotate_skill_operation(Json& shown_args, std::string_view tool_name, LiveSessionRuntime& runtime,
                              std::string_view request_id, std::string_view tool_call_id,
                              std::string_view presentation_role) {
  if (!ascii_iequals(tool_name, "skills") || !shown_args.is_object()) return;
  const Json* action = json_member(shown_args, "action");
  // The tool name is matched without regard to case, but the action is not: " install " counts,
  // while "Install" gives the mutation phase.
  const bool install = action && action->is_string() && trim(action->get_ref<const std::string&>()) == "install";
  const std::uint32_t attempt = next_mutation_attempt_seq(runtime.tool_call_attempts, request_id, tool_call_id);
  skill_op_summary(shown_args, request_id, install ? "package" : "mutation", presentation_role, tool_call_id,
                   attempt);
}

bool shows_arguments_changed(std::string_view tool_name) {
  return ascii_iequals(tool_name, "skills") || ascii_iequals(tool_name, "files") || ascii_iequals(tool_name, "mcp");
}

Result<ToolCallOutcome> run_tool_call(const ToolCallContext& context, const LlmToolCall& call) {
  LiveSessionRuntime& runtime = *context.runtime;
  // Stripping changes the arguments exactly when a member below the top holds null.
  const bool had_null_members = has_null_member(call.arguments);
  LlmToolCall working{call.id, call.name, had_null_members ? strip_null_fields(call.arguments) : call.arguments};

  bool args_changed = had_null_members;

  ToolCallOutcome outcome;
  static const std::vector<LlmMessage> kNoMessages;
  // Only a `skills` call with an object of arguments can be taken over; any other call
  // would come back unchanged, so it is not copied through.
  const std::optional<std::string> unknown_key =
      unknown_argument_key(offered_tool_definition(context.tools, working.name), working);
  // A call with an unknown field is due for a refusal, so the authoring step, which gets the
  // mutable runtime and the emitter, must not act on it first.
  if (!unknown_key && working.name == "skills" && working.arguments.is_object()) {
    SkillAuthoringCall authoring =
        handle_skill_authoring_call(context.emit, runtime, context.messages ? *context.messages : kNoMessages,
                                    context.request_id, context.step, working, context.skill_store);
    working = std::move(authoring.call);
    // A replacement with other arguments is a change the model did not make either.
    args_changed = args_changed || working.arguments != call.arguments;
    if (authoring.note) outcome.skill_authoring = SkillAuthoringTakeover{authoring.note->action, authoring.note->skill};
  }

  outcome.mcp_target =
      resolve_mcp_tool_alias(runtime, context.mcp_state_path, context.request_id, working.name);
  const ToolCapabilityVerdict verdict = classify_tool_capability(working.name, context.tools, outcome.mcp_target);
  outcome.capability_class = verdict.capability_class;
  outcome.call_kind = verdict.call_kind;

  if (args_changed) {
    write_log_line("INFO", "[chat] Sanitized null fields from tool args for '" + working.name + "' (id=" +
                               working.id + ")");
  }

  // Both guards are asked now but applied further down. They see the arguments after null
  // stripping and authoring, and before a missing-arguments marker becomes an empty object.
  std::optional<Json> loop_block = check_tool_loop_guard(*context.loop_guard, working);
  std::optional<Json> discovery_block;
  if (outcome.mcp_target) {
    discovery_block = check_mcp_discovery_guard(*context.discovery_guard, working, *outcome.mcp_target);
  }
  std::optional<std::string> malformed = malformed_reason(working.arguments);
  if (context.stop.stop_requested()) return cancelled_tool_call();

  // A tool whose offered definition requires nothing runs on an empty object; some servers
  // send an empty argument text for one, which arrives as the missing-arguments marker.
  const ToolDefinition* offered = offered_tool_definition(context.tools, working.name);
  const std::vector<std::string> required = offered ? sorted_required_names(*offered) : std::vector<std::string>();
  // The null test matters: a tool without a definition also has an empty `required` list, but then
  // its needs are unknown, not absent.
  const bool takes_nothing = offered != nullptr && required.empty();
  if (takes_nothing && malformed == "missing_tool_arguments") {
    working.arguments = Json::object();
    malformed.reset();
  }
  // With {} and a required path the arguments are unusable; with {} and an offered tool that
  // requires nothing they are usable. {"path":"a"} is usable in both cases, an array or a plain
  // text in neither.
  const bool usable_arguments =
      working.arguments.is_object() && (!working.arguments.empty() || (takes_nothing && !malformed));
  // Sent before a refusal is chosen, so a call with usable arguments that a guard or the
  // unknown-field test then blocks has still been shown as executing.
  if (!malformed && usable_arguments) emit_executing_notice(context, working, outcome.mcp_target);

  // The first matching branch wins, so a malformed call that the loop guard also blocks is
  // reported as tool_loop. `blocked_by` is filled only in branches that never reach the
  // dispatcher.
  if (loop_block) {
    outcome.result = std::move(*loop_block);
    outcome.blocked_by = "tool_loop";
    outcome.failed = true;
  } else if (discovery_block) {
    outcome.result = std::move(*discovery_block);
    outcome.blocked_by = "mcp_discovery";
    outcome.failed = true;
  } else if (malformed) {
    outcome.result = malformed_call_record(working, *malformed, read_malformed_marker(working.arguments));
    outcome.blocked_by = "malformed";
    outcome.failed = true;
  } else if (!offered && !outcome.mcp_target && context.enabled_tools && !is_builtin_tool_name(working.name)) {
    // A built-in name is not refused here even when it was not offered; it goes on to the later
    // checks. Without a set of enabled tools this test is skipped.
    outcome.result = unknown_tool_record(working.name, *context.enabled_tools);
    outcome.blocked_by = "unknown_tool";
    outcome.failed = true;
  } else if (unknown_key) {
    outcome.result = Json{{"error", *unknown_key}};
    outcome.blocked_by = "unknown_argument";
    outcome.failed = true;
  } else if (!usable_arguments) {
    outcome.result = empty_arguments_record(working, required);
    outcome.blocked_by = "malformed_empty";
    outcome.failed = true;
  } else {
    ToolDispatchRequest request;
    request.app = context.app;
    request.chat_manager = context.chat_manager;
    request.sessions = context.chat_manager ? &context.chat_manager->sessions : nullptr;
    request.session_id = context.session_id;
    request.session_runtime = &runtime;
    // Copied, not moved, because `working` is still needed for the outcome at the end.
    request.tool_call = working;
    request.enabled_tools = context.enabled_tools;
    request.request_id = context.request_id;
    request.language = context.language;
    request.model_id = context.model_id;
    request.requested_model_id = context.requested_model_id;
    request.step = context.step;
    std::optional<ToolOutcome> raced = dispatch_or_cancel(context, std::move(request));
    // The second test covers a stop that fired just as the tool finished. The result is then
    // discarded, but the runtime changes were already taken over in dispatch_or_cancel and remain.
    if (!raced || context.stop.stop_requested()) return cancelled_tool_call();
    ToolOutcome& dispatched = *raced;
    if (dispatched) {
      outcome.result = std::move(*dispatched);
    } else if (is_request_cancelled(dispatched.error())) {
      return cancelled_tool_call();
    } else {
      outcome.result = tool_error_record(dispatched.error());
      outcome.failed = true;
    }
  }
  if (context.stop.stop_requested()) return cancelled_tool_call();
  // The caller gets the call after stripping, authoring and the empty-object substitution, which
  // can differ from the `call` passed in.
  outcome.tool_call = std::move(working);
  if (outcome.result.is_object()) {
    // Refusal records are searched as well as tool results, since both sit in `result` by now. A
    // blank or non-text fingerprint is ignored.
    const auto fingerprint = outcome.result.find("schema_fingerprint");
    if (fingerprint != outcome.result.end() && fingerprint->is_string() &&
        !trim(fingerprint->get_ref<const std::string&>()).empty())
      outcome.schema_fingerprint = std::string(trim(fingerprint->get_ref<const std::string&>()));
  }
  return outcome;
}

}  // namespace halvet
