#pragma once
// The shared environment sweep, the last step of an extended janitor run. Shared
// environments are folders runtime/shared-envs/workspace/<key> that workspaces name in
// their active.json (mode "workspace_shared"). Three phases:
//   1. consolidation: workspaces whose synced dependency lists have one fingerprint are
//      pointed at one healthy environment of their group, the latest synced first;
//   2. protection: every key a "<key>.lock" folder or a workspace's active.json names;
//   3. removal: of the unprotected folders the five most recently modified stay; the others
//      go when older than 14 days, while 9 or more folders are present, or, when all
//      folders held more than 1.5 GiB at the start, until they hold at most 1 GiB.
// The first failure ends the sweep; what was rewritten or removed before it stays.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "infra/result.h"
#include "infra/time.h"
#include "runtime/runtime_state.h"

namespace halvet {

// SHA-256 (64 lower-case hex digits) over the normalized requirement entries, sorted by
// bytes, a run of entries equal but for ASCII letter case kept once, each entry followed by
// one zero byte. Comments, options and blank lines do not count.
std::string fingerprint_dependency_list(const std::vector<std::string>& dependencies);

// One workspace that runs in a shared environment.
struct SharedEnvReference {
  std::filesystem::path active_json_path;
  ActiveRuntimeState runtime_state;
  std::string env_key;
  std::string fingerprint;  // of runtime_state.synced_dependencies
};

// The workspaces of `workspaces_dir` in shared mode with a usable key, in listing order. A
// missing folder gives none; a workspace folder without active.json is skipped; one
// unreadable or invalid active.json fails the whole collection with its text.
Result<std::vector<SharedEnvReference>> collect_shared_env_references(const std::filesystem::path& workspaces_dir);

struct SharedEnvSweepCounts {
  std::uint64_t removed_entries = 0;
  std::uint64_t reclaimed_bytes = 0;
};

// The sweep over the shared environments folder, its locks folder and the workspace
// runtimes folder, ages measured from `now`. A missing shared environments folder gives
// (0, 0) and reads nothing.
Result<SharedEnvSweepCounts> sweep_shared_environments(const std::filesystem::path& shared_envs_dir,
                                                       const std::filesystem::path& locks_dir,
                                                       const std::filesystem::path& workspaces_dir, SystemTime now);

}  // namespace halvet
