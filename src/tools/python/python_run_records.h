#pragma once
// The records a python run passes between its steps: one output file the script may write,
// and what ties a run to a loaded skill.
#include <filesystem>
#include <optional>
#include <string>

#include "skills/skill_manifest.h"
#include "skills/skill_store.h"

namespace halvet {

// One output file of a run: declared in outputs[] or a write-intent path argument.
struct PythonOutputBinding {
  std::string key;  // unique within the run
  std::filesystem::path path;
  // The folder the output may be written under: a declared output's parent folder, a
  // write-intent argument's handle root.
  std::filesystem::path root_dir;
  bool operator==(const PythonOutputBinding&) const = default;
};

// The loaded skill a script run belongs to.
struct SkillScriptContext {
  std::string skill_name;
  SkillRecord entry;                     // from the skill scan; entry.dir is the read-only source
  std::filesystem::path workspace_dir;   // what @skillws:<name> stands for
  std::optional<SkillManifestDocument> manifest;
};

}  // namespace halvet
