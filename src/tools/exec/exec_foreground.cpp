#include "tools/exec/exec_foreground.h"

#include <signal.h>

#include <chrono>
#include <utility>

#include "infra/cancel.h"
#include "infra/host_command_env.h"
#include "platform/orphan_reaper.h"
#include "tools/results/summary_values.h"
#include "tools/exec/exec_output.h"

namespace halvet {

platform::SpawnOptions configure_exec_child(const std::filesystem::path& program, std::span<const std::string> args,
                                            const std::string& cwd, const ExecEnvOverrides& env,
                                            platform::StdinMode stdin_mode) {
  platform::SpawnOptions options;
  // A name the search did not find stays bare: the wrapper then fails to find it too.
  options.argv.push_back(program.native());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = child_process_env(env.overrides);
  options.cwd = std::filesystem::path(cwd);
  options.stdin_mode = stdin_mode;
  options.stdout_cap = 0;
  options.stderr_cap = 0;
  options.output_drain = kExecOutputDrain;
  return options;
}

int exec_exit_code(const platform::ExitStatus& status) {
  if (status.code) return *status.code;
  if (status.signal) return 128 + *status.signal;
  return -1;
}

std::string exec_spawn_failed(std::string_view command, std::string_view error) {
  return "EXEC_SPAWN_FAILED: failed to start '" + std::string(command) + "': " + std::string(error);
}

namespace {

// The members shared by the three documents.
Json foreground_document(const ExecRunPlan& plan, std::string_view status, const ForegroundStreamCapture& out,
                         const ForegroundStreamCapture& err) {
  return Json{{"success", status == "completed"},
              {"action", "run"},
              {"status", status},
              {"command", plan.command},
              {"args", plan.args},
              {"cwd_ref", plan.folder.cwd_ref},
              {"cwd", plan.folder.cwd_path},
              {"stdout_size_bytes", out.size_bytes()},
              {"stderr_size_bytes", err.size_bytes()},
              {"stdout_size_chars", out.size_chars()},
              {"stderr_size_chars", err.size_chars()},
              {"stdout_truncated", out.truncated()},
              {"stderr_truncated", err.truncated()},
              {"stdout", out.preview()},
              {"stderr", err.preview()}};
}

}  // namespace

Result<Json> run_foreground_command(const LiveSessionRuntime& session, std::string_view request_id,
                                    std::string_view tool_call_id, const ExecRunPlan& plan, std::stop_token stop) {
  const auto started = std::chrono::steady_clock::now();
  // The executable the approval checked, not a second lookup that may find another.
  const std::filesystem::path program = plan.executable.empty()
                                            ? resolve_exec_executable(plan.command, plan.folder.cwd_path, plan.env)
                                            : plan.executable;
  const std::size_t limit = inline_output_limit();
  const std::uint64_t cap = stream_artifact_max_bytes();
  ForegroundStreamCapture out("stdout", stream_artifact_path(session.folder, request_id, tool_call_id, "stdout"),
                              stream_artifact_handle(tool_call_id, "stdout"), limit, cap);
  ForegroundStreamCapture err("stderr", stream_artifact_path(session.folder, request_id, tool_call_id, "stderr"),
                              stream_artifact_handle(tool_call_id, "stderr"), limit, cap);

  const platform::RunOrphanScope orphans;  // after the run, nothing it started lives on
  platform::SpawnOptions options =
      configure_exec_child(program, plan.args, plan.folder.cwd_path, plan.env, platform::StdinMode::null);
  if (options.env) (*options.env)[std::string(platform::kRunTokenEnv)] = orphans.token();
  options.on_stdout = [&out](std::string_view chunk) { out.feed(chunk); };
  options.on_stderr = [&err](std::string_view chunk) { err.feed(chunk); };
  auto child = platform::Process::spawn(options);
  if (!child) return fail(exec_spawn_failed(plan.command, child.error()));
  const pid_t pid = child->pid();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(plan.timeout_sec);
  std::optional<platform::ExitStatus> status = child->wait_until(deadline, stop);
  const bool cancelled = !status && stop.stop_requested();
  const bool timed_out = !status && !cancelled;
  // The whole group goes, also after the leader ended: a descendant may still hold a pipe.
  (void)child->kill_group(SIGKILL);
  if (!status) (void)child->wait();
  if (cancelled) return fail(std::string(kRequestCancelled));

  out.finish();
  err.finish();
  if (out.error()) return fail(*out.error());
  if (err.error()) return fail(*err.error());

  std::vector<ExecStreamArtifact> artifacts;
  for (const ForegroundStreamCapture* c : {&out, &err})
    if (c->artifact()) artifacts.push_back(*c->artifact());
  std::vector<ExecPublishedPathHandle> handles = plan.output_handles;
  for (const auto& a : artifacts) handles.push_back(stream_artifact_path_handle(a));

  if (timed_out) {
    Json doc = foreground_document(plan, "timeout", out, err);
    doc["timeout_sec"] = plan.timeout_sec;
    doc["message"] = "EXEC_TIMEOUT: command exceeded " + std::to_string(plan.timeout_sec) + " seconds";
    doc["retryable"] = false;
    attach_path_handles(doc, handles);
    attach_stream_artifacts(doc, artifacts);
    return fail(to_json_text(doc));
  }

  const int code = exec_exit_code(*status);
  if (code == 0) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    Json doc = foreground_document(plan, "completed", out, err);
    doc["background"] = false;
    doc["env_keys"] = plan.env.env_keys;
    doc["pid"] = pid;
    doc["exit_code"] = 0;
    doc["timeout_sec"] = plan.timeout_sec;
    doc["duration_ms"] = static_cast<std::uint64_t>(elapsed.count());
    attach_path_handles(doc, handles);
    attach_stream_artifacts(doc, artifacts);
    attach_artifact_lineage(doc, plan.lineage);
    return doc;
  }
  Json doc = foreground_document(plan, "failed", out, err);
  doc["exit_code"] = code;
  doc["message"] = "EXEC_NONZERO_EXIT: command '" + summary::format_command_line(plan.command, plan.args) +
                   "' exited with code " + std::to_string(code);
  doc["retryable"] = false;
  attach_path_handles(doc, handles);
  attach_stream_artifacts(doc, artifacts);
  attach_artifact_lineage(doc, plan.lineage);
  return fail(to_json_text(doc));
}

}  // namespace halvet
