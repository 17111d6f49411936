#pragma once
// What the skill benchmarks share: one private home (and cache, so the temporary folder
// lies inside it) for the whole run, removed when the run ends, since their packages and
// installed copies take some 150 MiB; and bytes that deflate barely shrinks, so an archive
// is as large as its content; and an approval gate that approves every wait.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "support/scoped_env.h"
#include "tools/approval/tool_mutation.h"

namespace halvet::bench {

struct SkillBenchHome {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("halvet-bench-skills-" + std::to_string(::getpid()));
  SkillBenchHome() {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~SkillBenchHome() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline const std::filesystem::path& skill_bench_home() {
  static const SkillBenchHome owner;
  const std::filesystem::path& home = owner.path;
  static ScopedEnv home_env("HOME", home.string());
  static ScopedEnv cache_env("XDG_CACHE_HOME", (home / "cache").string());
  static ScopedEnv user_env("HALVET_USER_SKILLS_ROOT", std::nullopt);
  return home;
}

inline std::string skill_bench_noise(std::size_t bytes, unsigned seed) {
  std::string out(bytes, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return out;
}

// Approves every approval wait at once, for the whole run.
inline void skill_bench_auto_approve() {
  static const bool installed = [] {
    ApprovalHooks hooks;
    hooks.await_user_approval = [](const ToolApprovalRequest&, bool, std::stop_token) -> Result<ApprovalVerdict> {
      return ApprovalVerdict::approved;
    };
    set_approval_hooks(std::move(hooks));
    return true;
  }();
  (void)installed;
}

}  // namespace halvet::bench
