#pragma once
// The texts a runtime change is put to the user with: the question, and the proposal
// (summary, the places it may write, the checks it makes and what stays untouched when it
// fails), both chosen by the change's action and whether the managed interpreter is
// already installed.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "infra/json.h"
#include "tools/runtime/tool_runtime_support.h"

namespace halvet {

// One runtime change as the question and the proposal describe it.
struct RuntimeChange {
  std::string action;  // ensure_bootstrap, ensure_python, ensure_workspace_env, apply_sync, rebuild, or any
  std::filesystem::path workspace;
  std::string python_version;
  std::vector<std::string> dependencies;  // as the caller has them; their count is the package count
  bool installed = false;                 // the managed interpreter of the version is installed
};

// The proposal object: action, dependencies (unchanged), files, python_version, risk_level
// "high", rollback, runtime_scope "workspace", summary, validation, workspace_path.
// `files` never fails: the runtime root, else "~/Documents/Halvet/runtime"; for rebuild,
// apply_sync and ensure_workspace_env also the workspace and, when it resolves, its
// runtime folder.
Json runtime_change_proposal(const RuntimeChange& change, RuntimeManager& manager = managed_runtime_manager());

// The question the user sees, and the proposal of the same change.
std::pair<std::string, Json> runtime_change_question(const RuntimeChange& change,
                                                     RuntimeManager& manager = managed_runtime_manager());

}  // namespace halvet
