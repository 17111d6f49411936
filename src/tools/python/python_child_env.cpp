#include "tools/python/python_child_env.h"

#include <array>
#include <set>

#include "infra/files.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "runtime/system_python_runtime.h"
#include "tools/python/declared_outputs.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// Variables of other Python distributions and virtual environments.
constexpr std::array<std::string_view, 10> kForeignPythonVars = {
    "__PYVENV_LAUNCHER__", "CONDA_DEFAULT_ENV", "CONDA_PREFIX", "CONDA_PROMPT_MODIFIER", "CONDA_PYTHON_EXE",
    "CONDA_SHLVL",         "PYTHONHOME",        "PYTHONPATH",   "PYENV_VERSION",         "VIRTUAL_ENV"};

std::optional<fs::path> interpreter_path(const ManagedPythonInterpreter& interpreter) {
  if (!interpreter.python_path.empty()) return fs::path(interpreter.python_path);
  const fs::path command(interpreter.command);
  if (command.is_absolute()) return command;
  return std::nullopt;  // a bare name found on the search path
}

void put_interpreter_first_on_path(ChildEnv& env, const fs::path& python) {
  if (!python.has_parent_path()) return;
  std::vector<std::string> entries;
  std::set<std::string> seen;
  const auto add = [&](std::string text) {
    if (text.empty() || !seen.insert(text).second) return;
    entries.push_back(std::move(text));
  };
  add(path_to_string_lossy(python.parent_path()));
  if (auto path = env.find("PATH"); path != env.end()) {
    std::size_t start = 0;
    const std::string_view inherited = path->second;
    while (start <= inherited.size()) {
      const std::size_t colon = std::min(inherited.find(':', start), inherited.size());
      add(std::string(inherited.substr(start, colon - start)));
      start = colon + 1;
    }
  }
  for (const std::string& entry : entries)
    if (contains_text(entry, ":")) return;  // cannot be joined: PATH stays as inherited
  env["PATH"] = join_texts(entries, ":");
}

void announce_virtual_env(ChildEnv& env, const fs::path& python) {
  const fs::path folder = python.parent_path();
  const std::string name = path_to_string_lossy(folder.filename());
  if (!ascii_iequals(name, "bin") && !ascii_iequals(name, "Scripts")) return;
  const fs::path root = folder.parent_path();
  if (is_regular_file_followed(root / "pyvenv.cfg")) env["VIRTUAL_ENV"] = path_to_string_lossy(root);
}

void set_matplotlib_cache(ChildEnv& env) {
  auto cache = runtime_cache_dir();
  if (!cache) {
    write_log_line("INFO", "[python] Failed to resolve Matplotlib config cache root: " + cache.error());
    return;
  }
  const fs::path folder = *cache / "matplotlib";
  if (Status made = create_dir_all(folder); !made) {
    write_log_line("INFO", concat("[python] Failed to prepare Matplotlib config cache '", path_to_string_lossy(folder),
                                  "': ", made.error()));
    return;
  }
  env["MPLCONFIGDIR"] = path_to_string_lossy(folder);
}

}  // namespace

void build_python_child_env(ChildEnv& env, const ManagedPythonInterpreter& interpreter,
                            const std::optional<fs::path>& output_dir, const std::vector<PythonOutputBinding>& bindings,
                            const ChildEnv* internal_env) {
  for (std::string_view name : kForeignPythonVars) env.erase(std::string(name));
  if (const std::optional<fs::path> python = interpreter_path(interpreter)) {
    put_interpreter_first_on_path(env, *python);
    announce_virtual_env(env, *python);
  }
  set_matplotlib_cache(env);
  const fs::path cjk = system_python_asset_root() / "matplotlib-cjk";
  if (is_regular_file_followed(cjk / "sitecustomize.py")) {
    env["PYTHONPATH"] = path_to_string_lossy(cjk);
    env["HALVET_MATPLOTLIB_CJK"] = "1";
  }
  if (output_dir) {
    env["HALVET_PYTHON_OUTPUT_DIR"] = output_dir->native();
  } else {
    env.erase("HALVET_PYTHON_OUTPUT_DIR");
  }
  if (!bindings.empty()) {
    env["HALVET_PYTHON_OUTPUT_BINDINGS_JSON"] = to_json_text(declared_output_bindings_json(bindings));
    for (const auto& [alias, binding] : output_env_aliases(bindings).unique) env[alias] = binding.path.native();
  }
  if (internal_env) {
    for (const auto& [name, value] : *internal_env) env[name] = value;
  }
  env["PYTHONUTF8"] = "1";
  env["PYTHONIOENCODING"] = "utf-8";
}

}  // namespace halvet
