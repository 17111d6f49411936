// The stand-ins of the turn loop's services until their owners fill the slots: each does
// the part of the job that needs nothing more than what is here, and nothing else.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "chat/chat_flow/skill_authoring.h"
#include "chat/chat_flow/turn_utilities.h"
#include "chat/chat_flow_hooks/turn_hooks.h"
#include "chat/chat_flow_tool_results/tool_error_code.h"
#include "infra/logger.h"
#include "infra/tasks.h"
#include "infra/text.h"
#include "platform/shell/app.h"
#include "tools/tools_runtime/tool_dispatch.h"

namespace halvet {

namespace {

// One dispatch handed to the worker pool. The tool works on its own copy of the session
// runtime and of everything it borrows, so a turn that stops waiting (the user's stop) can
// return while the tool winds down on its own.
struct DetachedDispatch {
  std::mutex mutex;
  std::condition_variable_any done_cv;
  std::optional<ToolOutcome> outcome;
  LiveSessionRuntime runtime;
  std::optional<shell::App> app;
  std::set<std::string> enabled_tools;
  ToolDispatchRequest request;
};

// Runs the dispatcher on the pool and waits for it or for the stop, whichever comes first.
// The session runtime takes the tool's changes only when the tool finished in time.
Result<ToolOutcome> dispatch_raced_with_stop(const LlmToolCall& call, const TurnToolCallContext& context) {
  auto job = std::make_shared<DetachedDispatch>();
  job->runtime = *context.session;
  if (context.app) job->app.emplace(*context.app);
  if (context.enabled_tools) job->enabled_tools = *context.enabled_tools;
  ToolDispatchRequest& request = job->request;
  request.app = job->app ? &*job->app : nullptr;
  request.chat_manager = context.chat_manager;
  request.session_id = std::string(context.session_id);
  request.session_runtime = &job->runtime;
  request.tool_call = ToolCallRecord{call.id, call.name, call.arguments};
  request.enabled_tools = &job->enabled_tools;
  request.request_id = std::string(context.request_id);
  request.language = std::string(context.language);
  request.model_id = context.model_id;
  request.requested_model_id = context.requested_model_id;
  request.step = context.step;

  std::stop_token stop = context.stop;
  spawn([job, stop](std::stop_token) {
    ToolOutcome outcome = execute_tool_call(job->request, stop);
    std::lock_guard lock(job->mutex);
    job->outcome = std::move(outcome);
    job->done_cv.notify_all();
  });
  std::unique_lock lock(job->mutex);
  if (!job->done_cv.wait(lock, stop, [&] { return job->outcome.has_value(); })) {
    return fail(std::string(kRequestCancelled));
  }
  *context.session = std::move(job->runtime);
  return std::move(*job->outcome);
}

}  // namespace

Result<ToolCallOutcome> run_tool_call_without_guards(const LlmToolCall& model_call, const TurnToolCallContext& context) {
  static const std::vector<LlmMessage> kNoMessages;
  ToolCallOutcome outcome;
  SkillAuthoringCall offered = handle_skill_authoring_call(context.emit, *context.hooks, *context.session,
                                                           context.messages ? *context.messages : kNoMessages,
                                                           context.request_id, context.step, model_call);
  outcome.tool_call = std::move(offered.call);
  if (offered.note) outcome.skill_authoring = SkillAuthoringTakeover{offered.note->action, offered.note->skill};
  if (context.stop.stop_requested()) return fail(std::string(kRequestCancelled));

  auto dispatched = dispatch_raced_with_stop(outcome.tool_call, context);
  if (!dispatched) return fail(dispatched.error());
  if (dispatched->has_value()) {
    outcome.result = std::move(**dispatched);
    outcome.failed = false;
  } else {
    if (is_request_cancelled(dispatched->error())) return fail(std::string(kRequestCancelled));
    outcome.result = Json{{"error", dispatched->error()}};
    outcome.failed = true;
  }
  if (context.stop.stop_requested()) return fail(std::string(kRequestCancelled));
  outcome.result_copy = outcome.result;
  return outcome;
}

ToolCallCompletion finish_tool_call_plain(const FinishToolCallInput& input) {
  const LlmToolCall& call = input.outcome->tool_call;
  const std::uint64_t result_size = to_json_text(*input.result).size();
  const auto dur_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(mono_now() - input.started).count());
  const std::string word = input.failed ? "failed" : input.status_text == "partial" ? "partial" : "completed";
  Json fields{{"tool_name", call.name},       {"action", std::string(input.action)},
              {"dur_ms", dur_ms},             {"result_size", result_size},
              {"retry_count", 0}};
  if (input.failed) {
    fields["error_code"] = tool_error_code(*input.result);
    fields["status"] = std::string(input.status_text);
    emit_log_event(kLogWarn, "tool.call.failed", std::move(fields));
  } else {
    fields["status"] = word;
    emit_log_event(kLogInfo, "tool.call.done", std::move(fields));
  }

  ToolCallCompletion completion;
  ChatProgressItem& item = completion.progress;
  item.type = "tool";
  item.tool_name = call.name;
  item.status = word;
  item.args_json = to_json_text(call.arguments);
  item.result_json = to_json_text(*input.shown_result);
  item.tool_call_id = call.id;
  if (const auto& target = input.outcome->mcp_target) {
    item.mcp_server_name = target->server_name;
    item.mcp_original_name = target->original_name;
    item.mcp_role = std::string(mcp_tool_role_spelling(target->role));
  }
  item.step = input.step;
  item.timestamp = progress_timestamp_ms();

  ToolContinuityRecord& record = completion.record;
  record.request_id = std::string(input.request_id);
  record.step = input.step;
  record.tool_call_id = call.id;
  record.tool_name = call.name;
  record.status = word;
  record.input = call.arguments;
  record.result_digest = Json::object();
  record.created_at = rfc3339_utc_offset(now());
  return completion;
}

}  // namespace halvet
