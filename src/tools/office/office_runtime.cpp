/*
 * Works out what each office kind depends on, finds the runtime folder and the Python interpreter,
 * and runs one command under a deadline while collecting its output. Both lookups let an
 * environment variable win over their other source and report a miss as an office_error_payload
 * inside fail(). The requirement JSON, the module lists and the profile draw on one dependency
 * table. A run passes its output through two HeadTail collectors, and its only failure without a
 * payload is cancellation. The test time limit is the one piece of changeable state shared between
 * calls.
 */
#include "tools/office/office_runtime.h"

#include <signal.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <system_error>

#include "infra/cancel.h"
#include "infra/environment.h"
#include "infra/host_command_env.h"
#include "infra/text.h"
#include "infra/version.h"
#include "platform/orphan_reaper.h"
#include "platform/process.h"
#include "tools/runtime/tool_runtime_support.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// What a kind requires is what Debian and the package index both provide; the optional
// packages are used when present (rendering needs neither: the runtime runs soffice and
// pdftoppm). Package and import lists run in parallel.
struct DependencySet {
  // Names for the installer, which can differ from the module names: python-docx is imported as
  // docx and python-pptx as pptx. An entry needs its partner in imports, or check_runtime would
  // not probe it.
  std::vector<std::string> packages;
  std::vector<std::string> imports;
  // These are reported to the model but left out of setup_tool, so apply_sync is asked for the
  // required packages alone.
  std::vector<std::string> optional_packages;
  std::vector<std::string> optional_imports;
  std::vector<std::string> node;
  std::vector<std::string> native;
  std::vector<std::string> qa;
};

const DependencySet& dependency_set(OfficeKind kind) {
  static const DependencySet document{{"python-docx", "lxml"},
                                      {"docx", "lxml"},
                                      {"pdf2image"},
                                      {"pdf2image"},
                                      {},
                                      {"LibreOffice", "Poppler"},
                                      {"ooxml_structure_check", "optional_page_render"}};
  static const DependencySet presentation{{"lxml"},
                                          {"lxml"},
                                          {"python-pptx"},
                                          {"pptx"},
                                          {"pptxgenjs"},
                                          {"LibreOffice", "Poppler"},
                                          {"ooxml_structure_check", "optional_slide_render"}};
  static const DependencySet spreadsheet{{"openpyxl", "xlsxwriter"},
                                         {"openpyxl", "xlsxwriter"},
                                         {},
                                         {},
                                         {},
                                         {"LibreOffice"},
                                         {"ooxml_structure_check", "formula_error_scan", "optional_sheet_render"}};
  switch (kind) {
    case OfficeKind::document: return document;
    case OfficeKind::presentation: return presentation;
    case OfficeKind::spreadsheet: return spreadsheet;
  }
  return document;
}

std::atomic<std::int64_t> g_time_limit_ms{0};

// Zero or less means no override: a stored 250 gives 250 ms, while 0 gives 180'000 ms. Being
// atomic, the value can be set from one thread while another starts a run.
std::chrono::milliseconds time_limit() {
  const std::int64_t ms = g_time_limit_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(180'000);
}

// A trimmed, non-empty value of a variable that is valid UTF-8.
std::optional<std::string> office_env(std::string_view name) {
  auto value = env_get(name);
  if (!value) return std::nullopt;
  const std::string_view t = trim(*value);
  // A blank variable counts as unset, so the lookup moves on to its next source instead of using
  // an empty path.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_regular_following(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Accepts the folder only when it is a directory holding the manifest and both scripts. The folder
// is tested first, then the files in list order, and the payload names the first path that fails.
Result<OfficeRuntimeLocation> validate_office_runtime(const fs::path& folder, std::string source,
                                                      const OfficeErrorContext& ctx) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return fail(office_error_payload(ctx, "OFFICE_OSS_RUNTIME_MISSING", office_path_text(folder),
                                     "Open-source Office runtime path is not a directory.",
                                     "Point HALVET_OFFICE_OSS_RUNTIME_DIR at a valid office-runtime-oss directory."));
  OfficeRuntimeLocation location{folder, folder / "manifest.json", folder / "python" / "run_builder.py",
                                 folder / "python" / "render_inspect.py", std::move(source)};
  for (const fs::path& required : {location.manifest, location.run_builder, location.render_inspect}) {
    if (!is_regular_following(required))
      return fail(office_error_payload(
          ctx, "OFFICE_OSS_RUNTIME_INVALID", office_path_text(required),
          "Open-source Office runtime is missing a required file.",
          "Ensure manifest.json, python/run_builder.py, and python/render_inspect.py are bundled."));
  }
  return location;
}

// Keeps the first and the last bytes of a stream (8 MiB each), so a long output still
// shows its start and its final lines. The tail is a queue of chunks, dropped from the
// front once the rest still holds 8 MiB.
class HeadTail {
 public:
  static constexpr std::size_t kHalf = 8u << 20;
  // The head fills first and only the rest goes to the tail. With 100 bytes of room left in the
  // head, a 4096-byte chunk is split into 100 and 3996.
  void add(std::string_view chunk) {
    std::lock_guard lock(mutex_);
    if (head_.size() < kHalf) {
      const std::size_t n = std::min(chunk.size(), kHalf - head_.size());
      head_.append(chunk.substr(0, n));
      chunk.remove_prefix(n);
    }
    if (chunk.empty()) return;
    tail_.emplace_back(chunk);
    tail_bytes_ += chunk.size();
    // A front chunk goes only when the others still hold 8 MiB: with 9 MiB queued and a 1 MiB
    // front it is dropped, with 8.5 MiB it stays. A single chunk leaves zero bytes after it, so
    // the loop cannot empty the queue and front() stays valid.
    while (tail_bytes_ - tail_.front().size() >= kHalf) {
      tail_bytes_ -= tail_.front().size();
      tail_.pop_front();
    }
  }
  // Moves the head out and clears the tail, so it is called once, after the process has ended.
  // Nothing in the result marks where middle bytes were dropped.
  std::string take() {
    std::lock_guard lock(mutex_);
    std::string out = std::move(head_);
    // Whole chunks may leave the tail a little over its share; 8.5 MiB queued means skipping the
    // oldest 0.5 MiB. add() keeps this excess smaller than the front chunk, so just the first
    // piece is cut.
    std::size_t skip = tail_bytes_ > kHalf ? tail_bytes_ - kHalf : 0;
    for (const std::string& piece : tail_) {
      const std::size_t drop = std::min(skip, piece.size());
      out.append(piece, drop);
      skip -= drop;
    }
    tail_.clear();
    tail_bytes_ = 0;
    return out;
  }

 private:
  std::mutex mutex_;
  std::string head_;
  std::deque<std::string> tail_;
  std::size_t tail_bytes_ = 0;
};

}  // namespace

Json office_runtime_requirements(OfficeKind kind) {
  const DependencySet& set = dependency_set(kind);
  Json out = Json::object();
  out["builder_runtime"] = "office_runtime_oss_python";
  out["python_version"] = std::string(kManagedPythonVersion);
  out["python_dependencies"] = set.packages;
  out["python_imports"] = set.imports;
  out["optional_python_dependencies"] = Json(set.optional_packages);
  if (set.optional_packages.empty()) out["optional_python_dependencies"] = Json::array();
  out["node_dependencies"] = Json(set.node);
  if (set.node.empty()) out["node_dependencies"] = Json::array();
  out["native_tools"] = set.native;
  out["qa_capabilities"] = set.qa;
  // Arguments the model can pass on to the runtime tool; for a document the dependencies are
  // python-docx and lxml, without pdf2image.
  out["setup_tool"] = Json{{"name", "runtime"},
                           {"action", "apply_sync"},
                           {"python_version", std::string(kManagedPythonVersion)},
                           {"dependencies", set.packages}};
  return out;
}

// Returned by value, so check_runtime can move the strings out without emptying the shared table.
std::vector<std::string> office_python_imports(OfficeKind kind) { return dependency_set(kind).imports; }

std::vector<std::string> office_optional_python_imports(OfficeKind kind) {
  return dependency_set(kind).optional_imports;
}

Result<OfficeRuntimeLocation> resolve_office_runtime(const std::optional<fs::path>& resource_dir,
                                                     const OfficeErrorContext& ctx) {
  // A set variable decides the matter: if its folder is invalid the call fails here and the
  // bundled copy is not tried.
  if (auto dir = office_env("HALVET_OFFICE_OSS_RUNTIME_DIR")) return validate_office_runtime(*dir, "env", ctx);
  if (resource_dir) {
    const fs::path candidate = *resource_dir / "office-runtime-oss";
    std::error_code ec;
    // Mere existence is enough to commit to the bundled path, so a plain file or half-filled
    // folder gets the precise error of validate_office_runtime, not the general one below.
    if (fs::exists(candidate, ec)) return validate_office_runtime(candidate, "bundled", ctx);
  }
  return fail(office_error_payload(
      ctx, "OFFICE_OSS_RUNTIME_MISSING", resource_dir ? std::optional(office_path_text(*resource_dir)) : std::nullopt,
      "Open-source Office runtime directory was not found.",
      "Bundle office-runtime-oss, pass a resource directory, or set HALVET_OFFICE_OSS_RUNTIME_DIR for development."));
}

Result<OfficePython> resolve_office_python(const fs::path& session, const OfficeErrorContext& ctx) {
  if (auto python = office_env("HALVET_OFFICE_OSS_PYTHON")) return OfficePython{*python, "env"};
  // The session workspace's own interpreter; a shared environment counts as none.
  const Result<std::optional<WorkspacePython>> found = active_workspace_python(session);
  // Two layers are unpacked: a failed Result means the session could not be inspected, an empty
  // optional inside it means there is no active interpreter.
  if (!found)
    return fail(office_error_payload(
        ctx, "OFFICE_OSS_PYTHON_MISSING", office_path_text(session),
        "Failed to inspect session workspace runtime: " + found.error(),
        "Repair the session runtime, run runtime.apply_sync with Office dependencies, or set HALVET_OFFICE_OSS_PYTHON."));
  if (*found) return OfficePython{(*found)->python, "workspace_runtime"};
  return fail(office_error_payload(ctx, "OFFICE_OSS_PYTHON_MISSING", office_path_text(session),
                                   "No explicit Office Python interpreter or active session workspace runtime was found.",
                                   "Run runtime.apply_sync for the session with the Office dependencies, or set "
                                   "HALVET_OFFICE_OSS_PYTHON to a Python that has the required packages."));
}

Json describe_office_python(const OfficePython& python) {
  return Json{{"command", office_path_text(python.path)}, {"source", python.source}};
}

Json office_runtime_profile(const OfficeRuntimeLocation& location, OfficeKind kind) {
  Json profile = office_runtime_requirements(kind);
  profile["kind"] = "office_runtime_oss";
  profile["source"] = location.source;
  profile["root"] = office_path_text(location.root);
  profile["manifest"] = office_path_text(location.manifest);
  profile["scripts"] = Json{{"render_inspect", office_path_text(location.render_inspect)},
                            {"run_builder", office_path_text(location.run_builder)}};
  profile["selection_rule"] =
      "Use Halvet Desktop's bundled open-source Office runtime; do not use Codex artifact-tool or ad-hoc package "
      "installs.";
  return profile;
}

std::string office_exit_status_text(const std::optional<int>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

void set_office_runtime_time_limit_for_tests(std::chrono::milliseconds limit) {
  g_time_limit_ms.store(limit.count());
}

// A nonzero exit code or death by signal is still returned as a result, and the callers choose the
// error for it. Failures are a process that could not start, a timeout, a stop request or an end
// without a known status.
Result<OfficeProcessOutput> run_office_runtime(const OfficeCommand& command, const OfficeErrorContext& ctx,
                                               const std::string& checked_path, std::stop_token stop) {
  constexpr std::string_view retry_hint =
      "Retry the Office action; if it repeats, inspect the builder and runtime scripts.";
  auto out = std::make_shared<HeadTail>();
  auto err = std::make_shared<HeadTail>();
  const platform::RunOrphanScope orphans;  // after the run, nothing it started lives on
  platform::SpawnOptions options;
  options.argv = command.argv;
  // The token is written after command.env is merged in, so a command entry of the same name
  // cannot replace it.
  options.env = child_process_env(command.env);
  (*options.env)[std::string(platform::kRunTokenEnv)] = orphans.token();
  options.cwd = command.cwd;
  options.stdin_mode = platform::StdinMode::null;
  options.stdout_cap = 0;
  options.stderr_cap = 0;
  options.on_stdout = [out](std::string_view chunk) { out->add(chunk); };
  options.on_stderr = [err](std::string_view chunk) { err->add(chunk); };
  options.output_pipe_bytes = 1u << 20;
  auto process = platform::Process::spawn(options);
  if (!process)
    return fail(office_error_payload(ctx, "OFFICE_OSS_DEPENDENCY_MISSING", checked_path,
                                     "Failed to start Python Office runtime: " + process.error(),
                                     "Install or bundle Python for the OSS Office runtime, or set "
                                     "HALVET_OFFICE_OSS_PYTHON."));
  const auto deadline = std::chrono::steady_clock::now() + time_limit();
  const std::optional<platform::ExitStatus> status = process->wait_until(deadline, stop);
  // Whatever the script left running would hold the pipes: the whole group goes first.
  (void)process->kill_group(SIGKILL);
  // Stop is tested before the timeout, so it wins when both apply. A process that ended by itself
  // keeps its result even if a stop arrived meanwhile. The wait reaps the killed child.
  if (stop.stop_requested() && !status) {
    process->wait();
    return fail(std::string(kRequestCancelled));
  }
  if (!status) {
    process->wait();
    return fail(office_error_payload(ctx, "OFFICE_RUNTIME_TIMEOUT", checked_path,
                                     "Office runtime exceeded 180 seconds. stdout: " +
                                         office_output_text(out->take(), 800) +
                                         " stderr: " + office_output_text(err->take(), 800),
                                     "Shorten or fix the deterministic builder, then rerun the Office workflow."));
  }
  if (!status->code && !status->signal)
    return fail(office_error_payload(ctx, "OFFICE_RUNTIME_FAILED", checked_path,
                                     "Failed while waiting for Office runtime: " + status->describe(), retry_hint));
  return OfficeProcessOutput{status->code, out->take(), err->take()};
}

}  // namespace halvet
