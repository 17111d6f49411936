#pragma once
// The skills installed from the hub as the program keeps them: the records of the hub
// catalogue and of hub_skills.json, the file's reader and writer behind the process-wide
// hub state lock, and switching one installed hub skill on or off. The skill scan reads
// the installed entries from here; the hub's own commands build on the same file side.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

// The reading rules shared by the hub records: member names exact, unknown members
// skipped, a member given twice fails the document, texts only as JSON strings (null only
// where a field is "text or null"), booleans only as true or false, no trimming.

// One item of the hub catalogue.
struct HubSkillRemoteItem {
  std::string id;
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> published_version;
  std::string intro;
  std::optional<std::string> description;
  std::string source;
  std::string status;
  // SHA-256 of the export package as the hub publishes it (text or null). When given, an
  // install refuses a package whose bytes hash otherwise; hubs that do not send it install
  // unchecked, as before.
  std::optional<std::string> sha256;
  static Result<HubSkillRemoteItem> from_json(const Json& value);
  bool operator==(const HubSkillRemoteItem&) const = default;
};

// One installed hub skill.
struct HubSkillLocalEntry {
  std::string id;
  std::string name;
  std::string intro;
  std::string source;
  std::string remote_status;
  bool enabled = true;
  std::string install_dir;
  std::string installed_at;  // as the writer recorded it; not parsed
  std::string updated_at;
  static Result<HubSkillLocalEntry> from_json(const Json& value);
  bool operator==(const HubSkillLocalEntry&) const = default;
};

// The whole of hub_skills.json. `entries` is keyed by the member names the writer chose
// (not checked against the entries' id or name).
struct HubSkillsStateStore {
  std::map<std::string, HubSkillLocalEntry> entries;
  std::optional<std::string> updated_at;
  static Result<HubSkillsStateStore> from_json(const Json& value);
  bool operator==(const HubSkillsStateStore&) const = default;
};

// The entry's keys in their written order: id, name, intro, source, remote_status,
// enabled, install_dir, installed_at, updated_at.
OrderedJson hub_skill_local_entry_json(const HubSkillLocalEntry& entry);
// The file's text: two-space indentation, `entries` then `updated_at` (null when absent),
// no final line break.
Result<std::string> hub_skills_store_text(const HubSkillsStateStore& store);

// Where the hub keeps its skills: the state file and the root its folders lie under.
struct HubSkillPaths {
  std::filesystem::path state_file;  // <root>/.state/hub_skills.json
  std::filesystem::path root;        // <app root>/.skills
  bool operator==(const HubSkillPaths&) const = default;
};

// The paths of the hub's folders, created when missing; their creation error otherwise.
Result<HubSkillPaths> hub_skills_state_path();
// The paths below a known hub root, without touching the disk (the scan uses this so
// that reading never creates a folder).
HubSkillPaths hub_skill_paths_under(const std::filesystem::path& root);
// The paths, or ("/dev/null/hub_skills.json", "/dev/null/.skills") when they could not be
// found; the error is dropped. Nothing exists at the placeholder paths, so every read
// there sees an empty store.
HubSkillPaths hub_skill_paths_or_placeholder(const Result<HubSkillPaths>& paths);

// The lock every read and read-modify-write of hub_skills.json holds. Where the skill
// store's write lock is also needed, that one is taken first.
std::mutex& hub_state_mutex();

// Without the lock: a missing file is the empty store; "HUB_STATE_READ_FAILED: <error>"
// when it exists but cannot be read as UTF-8; "HUB_STATE_PARSE_FAILED: <message>" when it
// does not read as a store.
Result<HubSkillsStateStore> read_hub_skills_store(const std::filesystem::path& state_file);
// Without the lock: stamps `updated_at`, writes the text to "hub_skills.tmp-<uuid>" beside
// the file and renames it over the file; the system's text on failure (the temporary file
// removed).
Status write_hub_skills_store(const std::filesystem::path& state_file, HubSkillsStateStore store);

// read_hub_skills_store under the lock.
Result<HubSkillsStateStore> load_hub_skills_state(const HubSkillPaths& paths);
// Every installed entry, its install_dir resolved (resolve_hub_entry_install_dir), in the
// store's order; empty on any error.
std::vector<HubSkillLocalEntry> load_hub_skill_states(const HubSkillPaths& paths);

// <root>/<entry id> when something exists there, else the entry's install_dir.
std::filesystem::path hub_skill_install_dir(const HubSkillPaths& paths, const HubSkillLocalEntry& entry);
// A copy whose install_dir is hub_skill_install_dir as text (ill-formed UTF-8 as U+FFFD).
HubSkillLocalEntry resolve_hub_entry_install_dir(const HubSkillPaths& paths, const HubSkillLocalEntry& entry);

// Under the lock: the entry keyed `name`, else the first whose `name` is `name`, gets
// `enabled` = the flag and a new `updated_at`, and the file is written (also when the
// flag was already set). "HUB_SKILL_NOT_FOUND: <name>" leaves the file untouched.
Status set_hub_skill_enabled(const HubSkillPaths& paths, std::string_view name, bool enabled);

}  // namespace halvet
