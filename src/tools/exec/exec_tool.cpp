/*
 * Carries one call of the exec tool from raw arguments to a JSON answer or an error text.
 * run_exec_route turns the dispatcher's call into an ExecToolCall and borrows the application's
 * process table; execute_exec_tool parses the arguments, checks the action and passes it to the
 * matching handler. Running builds a complete plan, has it approved, then starts it in the
 * foreground or background. Status, write and stop find the process by session and id, and for a
 * live one build the answer from its state after the action and save its record.
 */
#include "tools/exec/exec_tool.h"

#include <memory>
#include <utility>

#include "infra/cancel.h"
#include "infra/time.h"
#include "platform/shell/app.h"
#include "tools/exec/exec_approval.h"
#include "tools/exec/exec_args.h"
#include "tools/exec/exec_foreground.h"
#include "tools/exec/exec_processes.h"
#include "tools/tool_call.h"

namespace halvet {

namespace {

Result<Json> exec_run(const ExecToolCall& call, ExecRuntimeState& state, ExecToolArgs& args, std::string command,
                      std::stop_token stop) {
  // The working folder, output references and root folders below are read from the live session.
  // The other actions take just the session id, so this check belongs to run alone.
  if (call.session == nullptr) return fail("TOOL_NOT_AVAILABLE: exec needs a session");
  const LiveSessionRuntime& session = *call.session;
  ExecRunPlan plan;
  plan.command = std::move(command);
  plan.args = args.args.value_or(std::vector<std::string>{});
  plan.lineage = args.lineage;
  if (auto refusal = check_exec_argv_handles(plan.args)) return fail(std::move(*refusal));
  plan.background = args.background.value_or(false);
  plan.timeout_sec = effective_exec_timeout(args.timeout_sec);
  auto folder = resolve_exec_working_folder(session, args.cwd_ref);
  if (!folder) return fail(std::move(folder.error()));
  plan.folder = std::move(*folder);
  auto outputs = resolve_exec_output_refs(session, args.output_refs);
  if (!outputs) return fail(std::move(outputs.error()));
  plan.output_handles = std::move(*outputs);
  auto env = collect_exec_env_overrides(args.env);
  if (!env) return fail(std::move(env.error()));
  plan.env = std::move(*env);
  // Resolved after the folder and the environment overrides are settled, since both are inputs to
  // the lookup. The plan then carries the resolved path into the approval.
  plan.executable = resolve_exec_executable(plan.command, plan.folder.cwd_path, plan.env);
  plan.root_folders = collect_session_root_folders(session);
  plan.session_folder = session.folder;

  auto approval = approve_exec_run(
      {call.app, call.chat_manager, call.sessions, call.session_id, call.request_id, call.tool_call_id}, plan, stop);
  // There are three outcomes: an error ends the call, a value inside the result is a finished
  // answer returned in place of running the command, and an empty value lets the run go on.
  if (!approval) return fail(std::move(approval.error()));
  if (*approval) return std::move(**approval);
  // The approval gets the stop token too, but a cancel can still arrive as it returns. Checking
  // here keeps a request already cancelled from starting a process.
  if (stop.stop_requested()) return fail(std::string(kRequestCancelled));

  if (!plan.background) return run_foreground_command(session, call.request_id, call.tool_call_id, plan, stop);
  // Unlike the foreground branch, this one is given no stop token, so a later cancel of the
  // request is not passed on to the background process.
  return start_background_exec_process(state, session, {call.session_id, call.request_id, call.tool_call_id}, plan);
}

// The live process of the session, or the error to answer: a recovered record's refusal,
// the lookup's own error, or the reconcile failure.
Result<std::shared_ptr<ManagedExecProcess>> controllable_process(ExecRuntimeState& state, const ExecToolCall& call,
                                                                 const std::string& process_id) {
  auto live = find_session_exec_process(state, call.session_id, process_id);
  if (live) return live;
  // Consulted after a miss in the live table, so a process that is both live and saved is handled
  // through its live object.
  auto record = find_persisted_exec_record(state, call.session_id, process_id);
  if (!record) return fail(std::move(record.error()));
  if (*record) return fail(unmanaged_after_restart_error((*record)->process_id, (*record)->recovery_note));
  return fail(std::move(live.error()));
}

Result<Json> exec_status(const ExecToolCall& call, ExecRuntimeState& state, const std::string& process_id) {
  auto live = find_session_exec_process(state, call.session_id, process_id);
  if (!live) {
    // Here a saved record is an answer and not a refusal as in controllable_process, because
    // reading it needs no live process.
    auto record = find_persisted_exec_record(state, call.session_id, process_id);
    if (!record) return fail(std::move(record.error()));
    if (*record) return recovered_exec_status_answer(**record);
    return fail(std::move(live.error()));
  }
  auto result = exec_process_status_result(**live);
  // A failed status returns before the record is saved. The outcome of the save itself is dropped,
  // so a record that cannot be written does not turn a good answer into an error.
  if (!result) return result;
  (void)persist_exec_process_record(**live);
  return result;
}

Result<Json> exec_write(const ExecToolCall& call, ExecRuntimeState& state, const ExecToolArgs& args,
                        const std::string& process_id, std::stop_token stop) {
  auto process = controllable_process(state, call, process_id);
  if (!process) return fail(std::move(process.error()));
  ManagedExecProcess& p = **process;
  auto ended = poll_exec_process_exit(p);
  if (!ended) return fail(std::move(ended.error()));
  if (*ended) return fail("EXEC_PROCESS_EXITED: cannot write to exited process '" + process_id + "'");
  const bool close = args.close_stdin.value_or(false);
  auto payload = build_stdin_payload(args.stdin_text, args.append_newline.value_or(false), close);
  if (!payload) return fail(std::move(payload.error()));
  std::uint64_t written = 0;
  bool open = true;
  {
    // The lock spans the open check, the write and the close, so two exec_write calls on one
    // process cannot mix their input, and neither can write after the other has closed stdin.
    std::lock_guard lock(p.stdin_mutex);
    if (!p.stdin_open) return fail("EXEC_STDIN_CLOSED: process '" + process_id + "' no longer accepts stdin");
    // With no payload the write is skipped and bytes_written stays 0, as in a call that just
    // closes stdin.
    if (*payload) {
      if (Status s = p.child->write_stdin(**payload, stop); !s) {
        // A cancel can surface as a failed write, so the token is asked first and the caller gets
        // the cancel text instead of a write error.
        if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
        return fail("EXEC_WRITE_FAILED: " + s.error());
      }
      written = (*payload)->size();
    }
    // Closing comes after the write, so one call can send the last input and then end of file.
    if (close) {
      p.child->close_stdin();
      p.stdin_open = false;
      open = false;
    }
  }
  auto result = exec_process_status_result(p);
  if (!result) return result;
  (*result)["action"] = "write";
  (*result)["bytes_written"] = written;
  (*result)["stdin_open"] = open;
  (*result)["message"] = close ? (*payload ? "Wrote stdin payload and closed stdin." : "Closed stdin for managed process.")
                               : "Wrote stdin payload to managed process.";
  (void)persist_exec_process_record(p);
  return result;
}

Result<Json> exec_stop(const ExecToolCall& call, ExecRuntimeState& state, const std::string& process_id,
                       std::stop_token stop) {
  auto process = controllable_process(state, call, process_id);
  if (!process) return fail(std::move(process.error()));
  ManagedExecProcess& p = **process;
  auto ended = poll_exec_process_exit(p);
  if (!ended) return fail(std::move(ended.error()));
  std::string message;
  // A process that ended by itself keeps its own end state; the killed state below is set just for
  // one that was still running. A missing exit code shows as -1.
  if (*ended) {
    message = "Process already exited with code " + std::to_string((*ended)->exit_code.value_or(-1)) + ".";
  } else {
    // The process group is ended before stdin_mutex is taken, so the stop does not first wait for
    // an exec_write that holds that lock.
    auto status = terminate_exec_process_group(p, stop);
    if (!status) return fail(std::move(status.error()));
    {
      std::lock_guard lock(p.stdin_mutex);
      if (p.stdin_open) p.child->close_stdin();
      p.stdin_open = false;
    }
    {
      std::lock_guard lock(p.final_mutex);
      // Set before the status result and the saved record are made, so both are built after the
      // killed state is in place.
      p.final_state = ExecProcessFinalState{"killed", exec_exit_code(*status), now_epoch_ms_clamped()};
    }
    message = "Stopped managed background process.";
  }
  auto result = exec_process_status_result(p);
  if (!result) return result;
  (*result)["action"] = "stop";
  (*result)["message"] = std::move(message);
  (void)persist_exec_process_record(p);
  return result;
}

}  // namespace

Result<Json> execute_exec_tool(const ExecToolCall& call, ExecRuntimeState& state, std::stop_token stop) {
  auto args = parse_exec_tool_args(call.arguments);
  if (!args) return fail("EXEC_ARGS_SCHEMA_ERROR: " + args.error());
  const std::string& action = args->action;
  if (action != "run" && action != "list" && action != "status" && action != "write" && action != "stop")
    return fail("Unknown exec action. Use 'run', 'list', 'status', 'write', or 'stop'");
  // The required text is the command for run and the process id otherwise. list passes through
  // here as well, but its text is not used.
  auto required = exec_required_text(action, action == "run" ? args->command : args->process_id);
  if (!required) return fail(std::move(required.error()));
  if (action == "run") return exec_run(call, state, *args, std::move(*required), stop);
  if (action == "list") return list_exec_processes(state, call.session_id);
  if (action == "status") return exec_status(call, state, *required);
  if (action == "write") return exec_write(call, state, *args, *required, stop);
  return exec_stop(call, state, *required, stop);
}

Result<Json> run_exec_route(const ToolHandlerCall& handler_call, std::stop_token stop) {
  // This shared pointer is held until the call returns, so the table cannot be freed while a
  // handler works on it.
  std::shared_ptr<ExecRuntimeState> state = handler_call.app ? handler_call.app->try_state<ExecRuntimeState>() : nullptr;
  if (!state) return fail("TOOL_NOT_AVAILABLE: exec is not available yet");
  ExecToolCall call;
  call.app = handler_call.app;
  call.chat_manager = handler_call.chat_manager;
  call.sessions = handler_call.sessions;
  call.session_id = handler_call.session_id.value_or("");
  call.session = handler_call.session_runtime;
  call.request_id = handler_call.request_id.value_or("");
  call.tool_call_id = handler_call.tool_call_id.value_or("");
  call.arguments = handler_call.arguments.value_or(Json::object());
  return execute_exec_tool(call, *state, stop);
}

}  // namespace halvet
