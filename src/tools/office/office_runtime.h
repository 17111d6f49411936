#pragma once
// What the office actions run on: the kinds' dependency sets, the office document runtime
// folder and the interpreter that runs its scripts, the runtime profile shown to the model,
// and the runner that starts one runtime process under the time limit.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/office/office_common.h"

namespace halvet {

// The runtime requirement keys of a kind (builder runtime, the managed Python version,
// required and optional packages, import modules, Node packages, native tools, QA
// capabilities, and the setup tool that installs the required packages).
Json office_runtime_requirements(OfficeKind kind);
// The modules check_runtime requires, and those it only reports when missing.
std::vector<std::string> office_python_imports(OfficeKind kind);
std::vector<std::string> office_optional_python_imports(OfficeKind kind);

struct OfficeRuntimeLocation {
  std::filesystem::path root;
  std::filesystem::path manifest;
  std::filesystem::path run_builder;
  std::filesystem::path render_inspect;
  std::string source;  // "env" or "bundled"
};

struct OfficePython {
  std::filesystem::path path;
  std::string source;  // "env" or "workspace_runtime"
};

// HALVET_OFFICE_OSS_RUNTIME_DIR, else office-runtime-oss in the resource folder.
Result<OfficeRuntimeLocation> resolve_office_runtime(const std::optional<std::filesystem::path>& resource_dir,
                                                     const OfficeErrorContext& ctx);
// HALVET_OFFICE_OSS_PYTHON, else the session workspace's active interpreter.
Result<OfficePython> resolve_office_python(const std::filesystem::path& session, const OfficeErrorContext& ctx);
Json describe_office_python(const OfficePython& python);
Json office_runtime_profile(const OfficeRuntimeLocation& location, OfficeKind kind);

struct OfficeCommand {
  std::vector<std::string> argv;  // the interpreter first
  std::optional<std::filesystem::path> cwd;
  std::map<std::string, std::string> env;  // added to the child's environment
};

struct OfficeProcessOutput {
  std::optional<int> exit_code;  // absent after a signal death
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// "Some(<code>)", or "None" for a process that ended without an exit code.
std::string office_exit_status_text(const std::optional<int>& code);

// Runs the command to its end, at most the time limit (180 s), stopping its whole process
// group at the limit, after it ends and on a stop request ("E_REQUEST_CANCELLED").
Result<OfficeProcessOutput> run_office_runtime(const OfficeCommand& command, const OfficeErrorContext& ctx,
                                               const std::string& checked_path, std::stop_token stop);

// Test seam: the time limit (180 s by default); zero restores it.
void set_office_runtime_time_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace halvet
