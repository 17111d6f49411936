/*
 * Runs as one pass in which the order of steps matters: rewrite the active.json files of
 * workspaces that could share an environment, gather the keys that must stay, list the folders,
 * then delete. The sweep function drives the helpers and passes their results along. References
 * are collected twice, once to form groups and once after the rewrites, while a map of health
 * results is shared by the groups of one pass. Errors travel up as Result values, and the first
 * one ends the pass.
 */
#include "runtime/runtime_janitor_sweep.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/saturating.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "runtime/runtime_files.h"
#include "runtime/runtime_manager.h"
#include "runtime/runtime_status.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMinGroupSize = 2;
constexpr std::size_t kNewestKept = 5;
// Compared with the number of folders still present, protected and kept ones included, so removal
// by count stops once 8 are left.
constexpr std::uint64_t kRemoveWhileAtLeast = 9;
// 14 days of 86400 seconds.
constexpr std::chrono::seconds kExpiredAge{1209600};
// 1.5 GiB starts the trimming and 1 GiB ends it. The gap between the two leaves room to grow
// before a later sweep has to trim again.
constexpr std::uint64_t kSizeTrimAbove = 1610612736;
constexpr std::uint64_t kSizeTrimDownTo = 1073741824;
constexpr std::string_view kLockSuffix = ".lock";

// A key names a folder of the shared environments folder only as one plain component; any
// other key (a path that climbs out, a separator, a NUL) has no folder there.
bool is_folder_key(std::string_view key) {
  // An empty key would make the join with the shared folder yield that folder itself, and a key
  // starting with '/' would replace it, so both are refused before a path is built.
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string_view::npos &&
         key.find('\0') == std::string_view::npos;
}

bool env_folder_exists(const fs::path& shared_envs_dir, const std::string& key) {
  return is_folder_key(key) && path_exists(shared_envs_dir / key);
}

// The last component of a path text, ignoring separators at its end; none for "", "/",
// or a path ending in "." or "..".
std::optional<std::string> final_component(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

// A stated key wins and is returned as written; trimming only tests for blanks. Otherwise the key
// comes from the end of shared_env_path, or of env_path when that is absent, so a path ending in
// "/workspace/abc/" gives "abc".
std::optional<std::string> reference_key(const ActiveRuntimeState& state) {
  if (state.shared_env_key && !trim(*state.shared_env_key).empty()) return *state.shared_env_key;
  const std::string& path = state.shared_env_path ? *state.shared_env_path : state.env_path;
  auto last = final_component(path);
  if (!last || !is_valid_utf8(*last) || trim(*last).empty()) return std::nullopt;
  return last;
}

// The health check of one shared environment: its interpreter, the installed package tool,
// "uv pip check" against the interpreter, and the packages its manifest expects. Any
// failure only makes the environment unhealthy.
bool shared_env_healthy(const fs::path& env) {
  // The file tests come first because they cost little next to starting a process. When the uv
  // tool is missing, no environment counts as healthy and consolidation changes nothing.
  const fs::path python = env / "bin" / "python";
  if (!path_exists(python)) return false;
  auto uv = runtime_uv_path();
  if (!uv || !path_exists(*uv)) return false;
  auto cache = runtime_cache_dir();
  if (!cache) return false;
  if (!run_uv_pip_check(*uv, *cache, env, python, "RUNTIME_UV_PIP_CHECK_FAILED")) return false;
  return static_cast<bool>(shared_env_package_names(env));
}

// A missing manifest gives an empty revision, while one that cannot be read or parsed is an error
// that ends the sweep.
Result<std::string> shared_env_revision(const fs::path& env) {
  const fs::path manifest = env / "manifest.json";
  if (!path_exists(manifest)) return std::string();
  auto text = read_file_text(manifest);
  if (!text) return fail(std::move(text.error()));
  auto ref = SharedWorkspaceEnvManifestRef::deserialize(*text);
  if (!ref) return fail(std::move(ref.error()));
  return std::move(ref->revision);
}

// Points every reference of one fingerprint group at the first healthy environment, in the
// order latest synced first, then key. Nothing is written when none is healthy.
Status consolidate_group(std::vector<const SharedEnvReference*> group, const fs::path& shared_envs_dir,
                         std::map<std::string, bool>& health) {
  // References whose folder is gone are dropped before the size test, so a group of three with two
  // missing folders counts as one and is left alone.
  std::erase_if(group, [&](const SharedEnvReference* ref) { return !env_folder_exists(shared_envs_dir, ref->env_key); });
  if (group.size() < kMinGroupSize) return ok();
  std::stable_sort(group.begin(), group.end(), [](const SharedEnvReference* a, const SharedEnvReference* b) {
    if (a->runtime_state.synced_at != b->runtime_state.synced_at) {
      return a->runtime_state.synced_at > b->runtime_state.synced_at;
    }
    return a->env_key < b->env_key;
  });
  const SharedEnvReference* chosen = nullptr;
  for (const SharedEnvReference* ref : group) {
    auto known = health.find(ref->env_key);
    // Health is remembered by key because the check starts a process and several workspaces, even
    // of different groups, may name the same environment.
    if (known == health.end()) known = health.emplace(ref->env_key, shared_env_healthy(shared_envs_dir / ref->env_key)).first;
    if (known->second) {
      chosen = ref;
      break;
    }
  }
  if (chosen == nullptr) return ok();

  const fs::path env = shared_envs_dir / chosen->env_key;
  // Read before the first write, so a bad manifest leaves the whole group as it was.
  auto revision = shared_env_revision(env);
  if (!revision) return fail(std::move(revision.error()));
  const std::string env_text = path_to_string_lossy(env);
  for (const SharedEnvReference* ref : group) {
    if (ref->env_key == chosen->env_key) continue;
    // Starting from a copy keeps the fields not set below, among them synced_dependencies, so the
    // workspace has the same fingerprint when references are collected again.
    ActiveRuntimeState moved = ref->runtime_state;
    moved.revision = *revision;
    moved.env_path = env_text;
    moved.python_path = path_to_string_lossy(env / "bin" / "python");
    moved.runtime_mode = std::string(kWorkspaceShared);
    moved.shared_env_key = chosen->env_key;
    moved.shared_env_path = env_text;
    // A failure here leaves earlier members of the group already moved. No folder has been removed
    // at this stage, so the remaining members still name what they named before.
    if (Status s = write_runtime_file_atomically(ref->active_json_path, moved.serialize()); !s) return s;
  }
  return ok();
}

Status consolidate(const fs::path& shared_envs_dir, const fs::path& workspaces_dir) {
  auto references = collect_shared_env_references(workspaces_dir);
  if (!references) return fail(std::move(references.error()));
  // The groups hold pointers into the references vector, which must not grow or be moved from
  // while they are in use.
  std::unordered_map<std::string, std::vector<const SharedEnvReference*>> groups;
  for (const auto& ref : *references) groups[ref.fingerprint].push_back(&ref);
  std::map<std::string, bool> health;
  for (auto& [fingerprint, group] : groups) {
    if (Status s = consolidate_group(std::move(group), shared_envs_dir, health); !s) return s;
  }
  return ok();
}

Result<std::set<std::string>> protected_keys(const fs::path& locks_dir, const fs::path& workspaces_dir) {
  std::set<std::string> keys;
  if (path_exists(locks_dir)) {
    auto entries = list_runtime_dir(locks_dir);
    if (!entries) return fail(std::move(entries.error()));
    for (const auto& entry : *entries) {
      const std::string& name = entry.name;
      // "abc.lock" gives the key "abc". A folder named just ".lock" passes this test, leaves an
      // empty key and is dropped below.
      if (!is_directory_followed(entry.path) || !is_valid_utf8(name) || name.size() < kLockSuffix.size() ||
          !name.ends_with(kLockSuffix)) {
        continue;
      }
      std::string key = name.substr(0, name.size() - kLockSuffix.size());
      if (!trim(key).empty()) keys.insert(std::move(key));
    }
  }
  // Read again, so that the rewrites of the consolidation protect their new keys.
  auto references = collect_shared_env_references(workspaces_dir);
  if (!references) return fail(std::move(references.error()));
  for (auto& ref : *references) keys.insert(std::move(ref.env_key));
  return keys;
}

struct SharedEnvCandidate {
  std::string name;
  fs::path path;
  SystemTime modified;
  std::uint64_t size = 0;
};

Result<std::vector<SharedEnvCandidate>> inventory(const fs::path& shared_envs_dir) {
  auto entries = list_runtime_dir(shared_envs_dir);
  if (!entries) return fail(std::move(entries.error()));
  std::vector<SharedEnvCandidate> candidates;
  for (auto& entry : *entries) {
    if (!is_directory_followed(entry.path)) continue;
    // protected_keys skips lock names that are not UTF-8, so a lock on such a folder would go
    // unnoticed. Failing here ends the sweep before any removal.
    if (!is_valid_utf8(entry.name)) {
      return fail("RUNTIME_JANITOR_INVALID_ENV_KEY: " + path_to_string_lossy(entry.path));
    }
    auto size = runtime_path_size(entry.path);
    if (!size) return fail(std::move(size.error()));
    candidates.push_back(
        SharedEnvCandidate{.name = std::move(entry.name), .path = std::move(entry.path), .modified = entry.modified, .size = *size});
  }
  return candidates;
}

// Names within one folder are distinct, so breaking ties by name makes the result independent of
// the listing order.
bool newer_first(const SharedEnvCandidate& a, const SharedEnvCandidate& b) {
  if (a.modified != b.modified) return a.modified > b.modified;
  return a.name < b.name;
}

bool older_first(const SharedEnvCandidate& a, const SharedEnvCandidate& b) {
  if (a.modified != b.modified) return a.modified < b.modified;
  return a.name < b.name;
}

// A modification time later than now does not count as expired. The cast drops fractions, so an
// age of 1209599.9 seconds is still too young.
bool expired(SystemTime modified, SystemTime now) {
  return modified <= now && std::chrono::duration_cast<std::chrono::seconds>(now - modified) >= kExpiredAge;
}

}  // namespace

std::string fingerprint_dependency_list(const std::vector<std::string>& dependencies) {
  std::vector<std::string> entries;
  for (const auto& dependency : dependencies) {
    if (auto entry = normalize_requirement_entry(dependency)) entries.push_back(std::move(*entry));
  }
  std::sort(entries.begin(), entries.end());
  std::string input;
  const std::string* last = nullptr;
  for (const auto& entry : entries) {
    if (last != nullptr && ascii_iequals(entry, *last)) continue;
    input += entry;
    // The zero byte marks where an entry ends; without it the entries "ab", "c" and "a", "bc"
    // would hash alike.
    input += '\0';
    last = &entry;
  }
  return sha256_hex(input);
}

Result<std::vector<SharedEnvReference>> collect_shared_env_references(const fs::path& workspaces_dir) {
  std::vector<SharedEnvReference> references;
  if (!path_exists(workspaces_dir)) return references;
  auto entries = list_runtime_dir(workspaces_dir);
  if (!entries) return fail(std::move(entries.error()));
  for (const auto& entry : *entries) {
    const fs::path active = entry.path / "active.json";
    if (!path_exists(active)) continue;
    auto state = read_active_runtime_state(active);
    if (!state) return fail(std::move(state.error()));
    if (runtime_env_kind_name(state->runtime_mode) != kWorkspaceShared) continue;
    auto key = reference_key(*state);
    if (!key) continue;
    // Computed before the state is moved into the record, after which its dependency list can no
    // longer be relied on.
    std::string fingerprint = fingerprint_dependency_list(state->synced_dependencies);
    references.push_back(SharedEnvReference{.active_json_path = active,
                                            .runtime_state = std::move(*state),
                                            .env_key = std::move(*key),
                                            .fingerprint = std::move(fingerprint)});
  }
  return references;
}

Result<SharedEnvSweepCounts> sweep_shared_environments(const fs::path& shared_envs_dir, const fs::path& locks_dir,
                                                       const fs::path& workspaces_dir, SystemTime now) {
  if (!path_exists(shared_envs_dir)) return SharedEnvSweepCounts{};
  if (Status s = consolidate(shared_envs_dir, workspaces_dir); !s) return fail(std::move(s.error()));
  auto keys = protected_keys(locks_dir, workspaces_dir);
  if (!keys) return fail(std::move(keys.error()));
  auto candidates = inventory(shared_envs_dir);
  if (!candidates) return fail(std::move(candidates.error()));

  std::uint64_t total = 0;
  for (const auto& candidate : *candidates) total = saturating_add(total, candidate.size);
  std::uint64_t remaining = candidates->size();

  std::sort(candidates->begin(), candidates->end(), newer_first);
  std::vector<SharedEnvCandidate> removal;
  std::size_t kept = 0;
  // Protected folders do not use up a kept place. Of 10 folders with 2 protected, the 5 newest
  // others stay and 3 become candidates.
  for (auto& candidate : *candidates) {
    if (keys->contains(candidate.name)) continue;
    if (kept < kNewestKept) {
      ++kept;
      continue;
    }
    removal.push_back(std::move(candidate));
  }
  std::sort(removal.begin(), removal.end(), older_first);

  SharedEnvSweepCounts counts;
  std::uint64_t current = total;
  for (const auto& candidate : removal) {
    // The total is fixed at the start while current falls. From 1.8 GiB with candidates of 0.3 GiB
    // each, three go (1.5, 1.2, 0.9) and the size rule then stops; a total of 1.4 GiB never starts
    // it.
    const bool over_size = total > kSizeTrimAbove && current > kSizeTrimDownTo;
    // Any one of the three reasons is enough. With 10 folders and 3 young candidates, the count
    // rule removes two (10 to 9, 9 to 8) and the third stays.
    if (!expired(candidate.modified, now) && remaining < kRemoveWhileAtLeast && !over_size) continue;
    // A failure returns only the error; the counts gathered so far are lost with it.
    if (Status s = remove_runtime_path(candidate.path); !s) return fail(std::move(s.error()));
    --remaining;
    current = saturating_sub(current, candidate.size);
    counts.reclaimed_bytes = saturating_add(counts.reclaimed_bytes, candidate.size);
    ++counts.removed_entries;
  }
  return counts;
}

}  // namespace halvet
