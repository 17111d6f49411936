/*
 * Reads, changes and rewrites the JSON file that records the installed hub skills. Parsing goes
 * from file text through parse_json_as to the from_json readers, and writing goes back through
 * hub_skills_store_text to an atomic replacement of the file. The two functions that touch the
 * file take no lock themselves; load_hub_skills_state and set_hub_skill_enabled hold the shared
 * mutex around them. Folder locations are worked out when entries are listed and are not written
 * back.
 */
#include "skills/hub_skill_state.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"

namespace halvet {

namespace fs = std::filesystem;

Result<HubSkillRemoteItem> HubSkillRemoteItem::from_json(const Json& value) {
  HubSkillRemoteItem r;
  JsonObjectReader in(value, "struct HubSkillRemoteItem");
  // Only the id and the name must be present. The fields read with plain optional may also be
  // null, those with optional_not_null may be left out but not null.
  in.required("id", r.id).required("name", r.name);
  in.optional("version", r.version).optional("published_version", r.published_version);
  in.optional_not_null("intro", r.intro).optional("description", r.description);
  in.optional_not_null("source", r.source).optional_not_null("status", r.status);
  in.optional("sha256", r.sha256);
  return in.finish(std::move(r));
}

Result<HubSkillLocalEntry> HubSkillLocalEntry::from_json(const Json& value) {
  HubSkillLocalEntry e;
  JsonObjectReader in(value, "struct HubSkillLocalEntry");
  in.required("id", e.id).required("name", e.name);
  in.optional_not_null("intro", e.intro).optional_not_null("source", e.source);
  in.optional_not_null("remote_status", e.remote_status);
  // The switch, the folder and both times are required, so an entry lacking one of them fails to
  // read and is not filled with the defaults of the struct.
  in.required("enabled", e.enabled).required("install_dir", e.install_dir);
  in.required("installed_at", e.installed_at).required("updated_at", e.updated_at);
  return in.finish(std::move(e));
}

Result<HubSkillsStateStore> HubSkillsStateStore::from_json(const Json& value) {
  HubSkillsStateStore s;
  JsonObjectReader in(value, "struct HubSkillsStateStore");
  // A member name repeated inside `entries` keeps the later member: the writer keys the
  // entries itself and a hand-edited file with a copied entry should stay readable.
  in.later_value_wins().optional_not_null("entries", s.entries);
  in.optional("updated_at", s.updated_at);
  return in.finish(std::move(s));
}

OrderedJson hub_skill_local_entry_json(const HubSkillLocalEntry& entry) {
  OrderedJson out;
  out["id"] = entry.id;
  out["name"] = entry.name;
  out["intro"] = entry.intro;
  out["source"] = entry.source;
  out["remote_status"] = entry.remote_status;
  out["enabled"] = entry.enabled;
  out["install_dir"] = entry.install_dir;
  out["installed_at"] = entry.installed_at;
  out["updated_at"] = entry.updated_at;
  return out;
}

Result<std::string> hub_skills_store_text(const HubSkillsStateStore& store) {
  OrderedJson entries = OrderedJson::object();
  // The map is walked in key order, so the same entries give the same text whatever order they
  // were added in. The map key is written as the member name, even where it differs from the
  // entry's id or name.
  for (const auto& [key, entry] : store.entries) entries[key] = hub_skill_local_entry_json(entry);
  OrderedJson out;
  out["entries"] = std::move(entries);
  out["updated_at"] = optional_text(store.updated_at);
  return checked_json_text(out, 2);
}

Result<HubSkillPaths> hub_skills_state_path() {
  // The root is asked for before the state folder, so when both would fail the error of the root
  // is the one returned.
  Result<fs::path> root = hub_skills_dir();
  if (!root) return fail(std::move(root.error()));
  Result<fs::path> state = hub_skills_state_dir();
  if (!state) return fail(std::move(state.error()));
  return HubSkillPaths{*state / "hub_skills.json", *root};
}

HubSkillPaths hub_skill_paths_under(const fs::path& root) { return {root / ".state" / "hub_skills.json", root}; }

HubSkillPaths hub_skill_paths_or_placeholder(const Result<HubSkillPaths>& paths) {
  if (paths) return *paths;
  // /dev/null is a device and not a folder, so no file can exist or be created below it.
  return {"/dev/null/hub_skills.json", "/dev/null/.skills"};
}

std::mutex& hub_state_mutex() {
  // A function-local static is built once, at the first call, even when threads race for it. The
  // mutex is not recursive: a caller that holds it must use read_hub_skills_store, as
  // load_hub_skills_state would lock it again.
  static std::mutex mutex;
  return mutex;
}

Result<HubSkillsStateStore> read_hub_skills_store(const fs::path& state_file) {
  std::error_code ec;
  (void)fs::status(state_file, ec);
  // A failed lookup ends here with an empty store and no error, so a first start needs no file in
  // place.
  if (ec) return HubSkillsStateStore{};
  Result<std::string> text = read_file_text(state_file);
  if (!text) return fail("HUB_STATE_READ_FAILED: " + text.error());
  Result<HubSkillsStateStore> store = parse_json_as<HubSkillsStateStore>(*text);
  if (!store) return fail("HUB_STATE_PARSE_FAILED: " + store.error());
  return store;
}

Status write_hub_skills_store(const fs::path& state_file, HubSkillsStateStore store) {
  // The store was taken by value, so the new time goes into this copy and the caller's object
  // keeps its old one.
  store.updated_at = rfc3339_utc_offset(now());
  Result<std::string> text = hub_skills_store_text(store);
  // The text is complete before the disk is touched, so a store that cannot be turned into JSON
  // leaves the existing file as it was.
  if (!text) return fail(std::move(text.error()));
  // The state file's extension replaced: hub_skills.json -> hub_skills.tmp-<uuid>.
  const std::string temp = state_file.stem().string() + ".tmp-" + uuid_v4();
  return write_file_atomic_as(state_file, *text, temp);
}

Result<HubSkillsStateStore> load_hub_skills_state(const HubSkillPaths& paths) {
  std::lock_guard lock(hub_state_mutex());
  return read_hub_skills_store(paths.state_file);
}

std::vector<HubSkillLocalEntry> load_hub_skill_states(const HubSkillPaths& paths) {
  std::vector<HubSkillLocalEntry> out;
  Result<HubSkillsStateStore> store = load_hub_skills_state(paths);
  if (!store) return out;
  // The lock is already released here; the loop works on the copy that was read, so the folder
  // lookups do not hold up other users of the state file.
  for (const auto& [key, entry] : store->entries) out.push_back(resolve_hub_entry_install_dir(paths, entry));
  return out;
}

fs::path hub_skill_install_dir(const HubSkillPaths& paths, const HubSkillLocalEntry& entry) {
  // Only an id that is one plain name forms a folder under the root: an empty id would name
  // the root itself and one with separators or ".." a folder elsewhere.
  const bool plain_id = !entry.id.empty() && entry.id != "." && entry.id != ".." &&
                        entry.id.find_first_of("/\\") == std::string::npos;
  // With the root /r, the id "notes" gives /r/notes when that exists. If it does not, or the id is
  // something like "../notes", the recorded install_dir is used unchecked for existence.
  if (plain_id && path_exists(paths.root / entry.id)) return paths.root / entry.id;
  return fs::path(entry.install_dir);
}

HubSkillLocalEntry resolve_hub_entry_install_dir(const HubSkillPaths& paths, const HubSkillLocalEntry& entry) {
  HubSkillLocalEntry out = entry;
  out.install_dir = sanitize_utf8(hub_skill_install_dir(paths, entry).string());
  return out;
}

Status set_hub_skill_enabled(const HubSkillPaths& paths, std::string_view name, bool enabled) {
  // Held from the read to the write, so two switches made at the same time cannot each start from
  // the same old store and lose one of the changes.
  std::lock_guard lock(hub_state_mutex());
  Result<HubSkillsStateStore> store = read_hub_skills_store(paths.state_file);
  if (!store) return fail(std::move(store.error()));
  auto found = store->entries.find(std::string(name));
  if (found == store->entries.end()) {
    // The key has precedence over the name. When several entries share the name, the one with the
    // smallest key is switched, because the map is walked in key order.
    for (auto it = store->entries.begin(); it != store->entries.end(); ++it) {
      if (it->second.name == name) {
        found = it;
        break;
      }
    }
  }
  if (found == store->entries.end()) return fail(concat("HUB_SKILL_NOT_FOUND: ", name));
  found->second.enabled = enabled;
  found->second.updated_at = rfc3339_utc_offset(now());
  return write_hub_skills_store(paths.state_file, std::move(*store));
}

}  // namespace halvet
