#pragma once
// The parts of a skill's skill.manifest.json that the runtime reads.
#include <optional>
#include <string>
#include <vector>

namespace halvet {

// The manifest's `runtime` block: the Python version (absent or blank means the managed
// one), the requirement texts and whether the skill gets an isolated runtime of its own.
struct SkillRuntimeManifest {
  std::optional<std::string> python_version;
  std::vector<std::string> dependencies;
  bool isolated_env = false;

  bool operator==(const SkillRuntimeManifest&) const = default;
};

}  // namespace halvet
