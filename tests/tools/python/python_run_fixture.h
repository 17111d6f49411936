#pragma once
// A session folder with a live record for the python run's steps: "@session/..." resolves
// into session(), and a writable skill workspace handle can be registered beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/session/live_session.h"
#include "tools/python/python_run_records.h"
#include "support/test_support.h"

namespace halvet::testing {

class PythonRunTest : public ::testing::Test {
 protected:
  PythonRunTest() {
    root_ = std::filesystem::canonical(dir_.path());
    std::filesystem::create_directories(root_ / "session");
    rt_.session_id = "s1";
    rt_.folder = root_ / "session";
  }

  std::filesystem::path session() const { return root_ / "session"; }
  std::filesystem::path root() const { return root_; }

  void add_handle(const std::string& name, const std::filesystem::path& path, bool writable = true) {
    std::filesystem::create_directories(path);
    rt_.path_handles[name] = PathHandleEntry{.resolved_path = path,
                                             .kind = PathHandleKind::skill_workspace,
                                             .readable = true,
                                             .writable = writable};
  }

  // A loaded skill: its source folder skills/<name> with a scripts folder, its workspace
  // skill-work/<name> (not created).
  SkillScriptContext make_skill(const std::string& name) const {
    SkillScriptContext skill{.skill_name = name,
                             .entry = SkillRecord{.name = name, .dir = root_ / "skills" / name},
                             .workspace_dir = root_ / "skill-work" / name};
    std::filesystem::create_directories(skill.entry.dir / "scripts");
    return skill;
  }

  std::filesystem::path put(const std::filesystem::path& path, std::string_view bytes = "x") {
    const std::filesystem::path full = path.is_absolute() ? path : session() / path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << bytes;
    return full;
  }

  TempDir dir_;
  std::filesystem::path root_;
  LiveSessionRuntime rt_;
};

}  // namespace halvet::testing
