#include "tools/approval/tool_runtime_policy.h"

#include "infra/text.h"

namespace halvet {

namespace {

std::string package_count(const RuntimeChange& c) { return std::to_string(c.dependencies.size()); }

std::string change_question_text(const RuntimeChange& c) {
  const std::string& a = c.action;
  if (a == "rebuild") return "Allow Halvet to rebuild the default managed Python environment?";
  if (a == "apply_sync") {
    return concat("Allow Halvet to sync ", package_count(c), " managed package(s) in the current session runtime?");
  }
  if (a == "ensure_python") {
    return c.installed ? concat("Allow Halvet to reuse the existing managed Python ", c.python_version,
                                " for this build profile?")
                       : concat("Allow Halvet to install managed Python ", c.python_version, " for this build profile?");
  }
  if (a == "ensure_bootstrap") return "Allow Halvet to copy bundled uv into the managed runtime root?";
  if (a == "ensure_workspace_env") {
    return c.installed ? concat("Allow Halvet to prepare the current session runtime using existing managed Python ",
                                c.python_version, "?")
                       : concat("Allow Halvet to install managed Python ", c.python_version,
                                " and prepare the current session runtime?");
  }
  return concat("Allow Halvet to apply runtime action '", a, "'?");
}

std::string change_summary(const RuntimeChange& c) {
  const std::string& a = c.action;
  const std::string& v = c.python_version;
  const std::string n = package_count(c);
  if (a == "rebuild") {
    return c.installed ? concat("Rebuild the current session runtime using existing Halvet managed Python ", v,
                                " and sync ", n, " package(s)")
                       : concat("Install Halvet managed Python ", v, ", rebuild the current session runtime, and sync ",
                                n, " package(s)");
  }
  if (a == "apply_sync") {
    return c.installed ? concat("Prepare the current session runtime using existing Halvet managed Python ", v,
                                " and sync ", n, " package(s)")
                       : concat("Install Halvet managed Python ", v, ", prepare the current session runtime, and sync ",
                                n, " package(s)");
  }
  if (a == "ensure_python") {
    return c.installed ? concat("Reuse Halvet managed Python ", v, " for the current build profile")
                       : concat("Install Halvet managed Python ", v, " for the current build profile");
  }
  if (a == "ensure_bootstrap") return "Prepare the bundled uv bootstrap for the managed runtime root";
  if (a == "ensure_workspace_env") {
    return c.installed ? concat("Prepare the current session runtime using existing Halvet managed Python ", v)
                       : concat("Install Halvet managed Python ", v, " and prepare the current session runtime");
  }
  return concat("Prepare Halvet Python ", v, " runtime for the current session",
                c.dependencies.empty() ? std::string() : concat(" and sync ", n, " package(s)"));
}

Json change_validation(const RuntimeChange& c) {
  const std::string v1 = "Verify bundled uv checksum before copying into the Halvet runtime root when bootstrap is missing";
  const std::string v2 = c.installed
                             ? concat("Reuse the existing managed CPython ", c.python_version,
                                      " from the active Halvet runtime root")
                             : concat("Install managed CPython ", c.python_version, " into the active Halvet runtime root");
  const std::string& a = c.action;
  if (a == "rebuild" || a == "apply_sync") {
    return Json::array({v1, v2, "Create a candidate session virtual environment",
                        concat("Sync ", package_count(c),
                               " requested package(s) and validate the candidate env with uv pip check --python")});
  }
  if (a == "ensure_python") return Json::array({v1, v2});
  if (a == "ensure_bootstrap") return Json::array({v1});
  if (a == "ensure_workspace_env") return Json::array({v1, v2, "Create the current session virtual environment"});
  return Json::array({v1, v2, "Create or update the current session virtual environment"});
}

std::string change_rollback(const RuntimeChange& c) {
  if (c.action == "ensure_python") {
    return c.installed ? "Reuse the existing managed interpreter without modifying any session runtime state"
                       : "Install the managed interpreter under the current build profile without modifying existing "
                         "session envs";
  }
  if (c.action == "ensure_bootstrap") {
    return "Keep existing managed Python interpreters and session envs untouched if bootstrap preparation fails";
  }
  return "Keep the previous active session runtime untouched unless the candidate env validates successfully";
}

Json change_files(const RuntimeChange& c, RuntimeManager& manager) {
  std::vector<std::string> files;
  auto add = [&files](std::string text) {
    for (const std::string& f : files)
      if (f == text) return;
    files.push_back(std::move(text));
  };
  auto root = manager.runtime_root();
  add(root ? path_to_string_lossy(*root) : std::string("~/Documents/Halvet/runtime"));
  if (c.action == "rebuild" || c.action == "apply_sync" || c.action == "ensure_workspace_env") {
    add(path_to_string_lossy(c.workspace));
    if (auto folder = workspace_runtime_folder(c.workspace, manager)) add(path_to_string_lossy(*folder));
  }
  return Json(files);
}

}  // namespace

Json runtime_change_proposal(const RuntimeChange& change, RuntimeManager& manager) {
  return Json{{"action", change.action},
              {"dependencies", change.dependencies},
              {"files", change_files(change, manager)},
              {"python_version", change.python_version},
              {"risk_level", "high"},
              {"rollback", change_rollback(change)},
              {"runtime_scope", "workspace"},
              {"summary", change_summary(change)},
              {"validation", change_validation(change)},
              {"workspace_path", path_to_string_lossy(change.workspace)}};
}

std::pair<std::string, Json> runtime_change_question(const RuntimeChange& change, RuntimeManager& manager) {
  return {change_question_text(change), runtime_change_proposal(change, manager)};
}

}  // namespace halvet
