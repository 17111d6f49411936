#include "tools/python/python_process.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "infra/cancel.h"
#include "infra/host_command_env.h"
#include "infra/text.h"
#include "platform/orphan_reaper.h"
#include "platform/process.h"
#include "runtime/app_paths.h"
#include "tools/exec/exec_foreground.h"
#include "tools/python/python_child_env.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr int kStdoutJsonDepth = 128;
// Output pipes may grow this far while a script writes fast.
constexpr std::size_t kOutputPipeBytes = std::size_t{1} << 20;

// One output stream: the kept head, and for standard error the end of what was dropped.
class StreamCapture {
 public:
  explicit StreamCapture(bool keep_tail) : keep_tail_(keep_tail) {}

  void feed(std::string_view chunk) {
    std::lock_guard lock(mutex_);
    const std::size_t room = kPythonStreamKeepBytes - head_.size();
    const std::size_t kept = std::min(room, chunk.size());
    if (kept > 0) {
      // One allocation up front once the stream turns out large: no doubling copies.
      if (head_.size() + kept > head_.capacity() && head_.capacity() < kPythonStreamKeepBytes &&
          head_.size() + kept > (std::size_t{1} << 20)) {
        head_.reserve(kPythonStreamKeepBytes);
      }
      head_.append(chunk.substr(0, kept));
    }
    if (kept == chunk.size()) return;
    truncated_ = true;
    if (!keep_tail_) return;
    tail_.append(chunk.substr(kept));
    if (tail_.size() > 2 * kPythonStderrTailBytes) tail_.erase(0, tail_.size() - kPythonStderrTailBytes);
  }
  void fail(std::string_view error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::string(error);
  }

  // After the process is released, nothing feeds the capture any more.
  std::string take_bytes() {
    if (tail_.size() > kPythonStderrTailBytes) tail_.erase(0, tail_.size() - kPythonStderrTailBytes);
    std::string bytes = std::move(head_);
    bytes += tail_;
    return bytes;
  }
  const std::string& head() const { return head_; }
  bool truncated() const { return truncated_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  bool keep_tail_;
  std::mutex mutex_;
  std::string head_;
  std::string tail_;
  bool truncated_ = false;
  std::optional<std::string> error_;
};

// Starts the script with its folder after the standard library and site-packages (the
// interpreter runs with -P, so nothing is put first): a module beside the script cannot
// stand in for a standard one.
constexpr std::string_view kScriptBootstrap =
    "import sys\n"
    "del sys.argv[0]\n"
    "import os.path, runpy\n"
    "sys.path.append(os.path.dirname(os.path.abspath(sys.argv[0])))\n"
    "runpy.run_path(sys.argv[0], run_name='__main__')\n";

// A private bytecode folder for one run, removed with it: bytecode planted in the script's
// own __pycache__ is never read.
class PycacheFolder {
 public:
  PycacheFolder() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "halvet-pycache-XXXXXX").native();
    if (ec) return;
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~PycacheFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PycacheFolder(const PycacheFolder&) = delete;
  PycacheFolder& operator=(const PycacheFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string decode_lossy(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  return sanitize_utf8(bytes);
}

std::uint64_t run_elapsed_ms(std::chrono::steady_clock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace

Result<PythonProcessOutput> run_python_process(const PythonRunRequest& request, std::stop_token stop) {
  const auto started = std::chrono::steady_clock::now();
  platform::SpawnOptions options;
  options.argv.push_back(request.interpreter.command);
  options.argv.push_back("-P");
  options.argv.push_back("-c");
  options.argv.push_back(std::string(kScriptBootstrap));
  options.argv.push_back(request.script.native());
  options.argv.insert(options.argv.end(), request.args.begin(), request.args.end());
  ChildEnv env = child_process_env();
  build_python_child_env(env, request.interpreter, request.output_dir, request.bindings, &request.internal_env);
  const platform::RunOrphanScope orphans;  // after the run, nothing it started lives on
  env[std::string(platform::kRunTokenEnv)] = orphans.token();
  const PycacheFolder pycache;
  if (pycache.path().empty()) return fail("Failed to execute python script: no private bytecode folder");
  env["PYTHONPYCACHEPREFIX"] = pycache.path().native();
  options.env = std::move(env);
  options.cwd = request.cwd;
  options.stdin_mode = platform::StdinMode::null;
  options.stdout_cap = 0;
  options.stderr_cap = 0;
  options.output_drain = kPythonOutputDrain;
  options.output_pipe_bytes = kOutputPipeBytes;

  StreamCapture out(false);
  StreamCapture err(true);
  options.on_stdout = [&out](std::string_view chunk) { out.feed(chunk); };
  options.on_stderr = [&err](std::string_view chunk) { err.feed(chunk); };
  options.on_stdout_error = [&out](std::string_view error) { out.fail(error); };
  options.on_stderr_error = [&err](std::string_view error) { err.fail(error); };

  auto spawned = platform::Process::spawn(options);
  if (!spawned) return fail("Failed to execute python script: " + spawned.error());
  std::optional<platform::Process> child(std::move(*spawned));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request.timeout_sec);
  const std::optional<platform::ExitStatus> status = child->wait_until(deadline, stop);
  // The whole group goes, also after the script ended: a process it started may still run.
  (void)child->kill_group(SIGKILL);
  if (!status) (void)child->wait();
  child.reset();  // the reader is done with both captures from here on
  if (!status) {
    if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
    return fail(concat("PYTHON_TIMEOUT: script exceeded ", request.timeout_sec, " seconds"));
  }
  if (out.error()) return fail("Failed to read python stdout: " + *out.error());
  if (err.error()) return fail("Failed to read python stderr: " + *err.error());

  PythonProcessOutput output;
  output.stdout_truncated = out.truncated();
  output.stderr_truncated = err.truncated();
  if (out.truncated()) {
    // Only the preview is needed: decode just enough bytes for it.
    const std::string_view head = out.head();
    const std::string preview = sanitize_utf8(head.substr(0, std::min(head.size(), (kPythonOutputChars + 1) * 4)));
    output.stdout_text = truncate_chars(preview, kPythonOutputChars);
  } else {
    const std::string decoded = decode_lossy(out.take_bytes());
    output.stdout_json = parse_stdout_json(decoded);
    output.stdout_text = truncate_chars(decoded, kPythonOutputChars);
  }
  output.stderr_full = decode_lossy(err.take_bytes());
  output.stderr_text = truncate_chars(output.stderr_full, kPythonOutputChars);
  output.duration_ms = run_elapsed_ms(started);
  output.exit_code = exec_exit_code(*status);
  return output;
}

std::optional<Json> parse_stdout_json(std::string_view decoded) {
  const std::string_view text = trim(decoded);
  if (text.empty() || text.size() > kStdoutJsonMaxBytes) return std::nullopt;
  auto parsed = parse_json_lenient(text, kStdoutJsonDepth);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<fs::path> find_executable_in_env(const std::map<std::string, std::string>& env,
                                               std::string_view command) {
  const std::optional<std::string> path = lookup_env_var(env, "PATH");
  const std::optional<std::string> pathext = lookup_env_var(env, "PATHEXT");
  return resolve_command_executable(command, path ? std::optional<std::string_view>(*path) : std::nullopt,
                                    pathext ? std::optional<std::string_view>(*pathext) : std::nullopt, std::nullopt);
}

std::optional<std::string> output_text_or_none(std::string_view bytes) {
  const std::string decoded = sanitize_utf8(bytes);
  const std::string_view text = trim(decoded);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

Result<Json> probe_python_version(const fs::path& workspace, RuntimeManager& manager,
                                  const std::map<std::string, std::string>* command_env) {
  auto status = manager.probe_runtime_status(path_to_string_lossy(workspace));
  if (!status) return fail(std::move(status.error()));
  const std::map<std::string, std::string>& commands = command_env ? *command_env : host_command_env().env;
  Json host = nullptr;
  for (std::string_view candidate : {std::string_view("python3"), std::string_view("python")}) {
    const std::optional<fs::path> resolved = find_executable_in_env(commands, candidate);
    const std::string program = resolved ? resolved->native() : std::string(candidate);
    platform::SpawnOptions options;
    options.argv = {program, "--version"};
    options.env = child_process_env(commands);
    options.stdin_mode = platform::StdinMode::null;
    auto ran = platform::run(options, kVersionProbeTimeout);
    if (!ran || ran->timed_out || ran->status.code != 0) continue;
    std::optional<std::string> version = output_text_or_none(ran->stdout_text);
    if (!version) version = output_text_or_none(ran->stderr_text);
    host = Json{{"command", candidate},
                {"version", version.value_or("Python (version unknown)")},
                {"path", program}};
    break;
  }
  return Json{{"managed_runtime", Json(status->to_json())}, {"host_python", std::move(host)}};
}

}  // namespace halvet
