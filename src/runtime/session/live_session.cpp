/*
 * Builds a session's in-memory state from its saved file, gathers it back into the form that is
 * saved, and applies changes to the shared session table. Loading fills the keyed maps first and
 * derives the path handles last, since those depend on the loaded skills and folder mounts. A copy
 * of a runtime can be worked on apart from the table; writing it back merges the mission and
 * history summary, so progress recorded meanwhile survives. The functions that take a SessionTable
 * hold its mutex for their whole run, including any save.
 */
#include "runtime/session/live_session.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "infra/files.h"
#include "infra/json.h"
#include "infra/logger.h"
#include "infra/path_util.h"
#include "infra/text.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

std::string trimmed_text(std::string_view text) { return std::string(trim(text)); }

// A skill name that names exactly one folder inside the session folder.
bool is_plain_component(std::string_view name) {
  if (trim(name).empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  // A NUL would end the name early once it is passed to the system as a C string, so the folder
  // opened would differ from the name checked.
  return name.find('\0') == std::string_view::npos;
}

// Keyed map values as a list sorted by key, so the saved file does not depend on hash order.
template <class Map>
auto sorted_values(const Map& map) {
  // Sorting pointers to the entries means the values are copied once, already in order; the map
  // must not change while these pointers are in use.
  std::vector<const typename Map::value_type*> items;
  items.reserve(map.size());
  for (const auto& item : map) items.push_back(&item);
  std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<typename Map::mapped_type> out;
  out.reserve(items.size());
  for (const auto* item : items) out.push_back(item->second);
  return out;
}

// The mission of a stored record that the write-back of a copy keeps.
void keep_newer_mission(const SessionMission& stored, std::optional<SessionMission>& copy) {
  // A higher revision replaces the whole mission, while a newer progress number within the same
  // revision brings over only the progress fields, so other edits in the copy stay. With revision
  // 3 on both sides, stored number 7 and copy number 5, the copy takes the stored progress and
  // number 7. A copy without a mission gets the stored one back, so writing back a copy cannot
  // clear a mission.
  if (!copy) {
    copy = stored;
  } else if (stored.revision > copy->revision) {
    copy = stored;
  } else if (stored.revision == copy->revision && stored.progress_update_seq > copy->progress_update_seq) {
    copy->progress = stored.progress;
    copy->progress_revision = stored.progress_revision;
    copy->progress_update_seq = stored.progress_update_seq;
    copy->updated_at_ms = std::max(copy->updated_at_ms, stored.updated_at_ms);
  }
}

// `key` equals `base` or names a path below it, compared component by component.
bool is_at_or_below(const std::string& key, const std::string& base) {
  if (key == base) return true;
  // A key that passes is longer than `base`, which keeps the index in the next line within range.
  if (key.size() <= base.size() || key.compare(0, base.size(), base) != 0) return false;
  // The slash test stops "/a/b" from matching "/a/bc", while "/a/b/c" still matches. A base that
  // already ends in a slash, such as "/", needs no further separator.
  return base.ends_with('/') || key[base.size()] == '/';
}

}  // namespace

LiveSessionRuntime build_live_session_runtime(std::string session_id, std::string folder_name, fs::path folder,
                                              std::optional<std::string> title) {
  LiveSessionRuntime runtime;
  runtime.session_id = std::move(session_id);
  runtime.folder_name = std::move(folder_name);
  runtime.folder = std::move(folder);
  runtime.title = std::move(title);

  SessionRuntimeLoad load = load_session_runtime(runtime.folder);
  // Recorded before the early return, so that a runtime without any loaded state still carries the
  // failure to its next save.
  runtime.runtime_read_failed = load.read_failed;
  if (!load.state) return runtime;
  SessionRuntimeState& state = *load.state;

  runtime.loaded_skills.insert(state.loaded_skills.begin(), state.loaded_skills.end());
  if (state.active_skill) {
    std::string active = trimmed_text(*state.active_skill);
    // An active skill that is not among the loaded ones is dropped, leaving the session with no
    // active skill.
    if (runtime.loaded_skills.contains(active)) runtime.active_skill = std::move(active);
  }
  runtime.mission = std::move(state.mission);
  runtime.active_context_policy = std::move(state.active_context_policy);
  runtime.official_skill_source_followup_contexts = std::move(state.official_skill_source_followup_contexts);
  for (SessionScriptProvenanceRecord& record : state.script_provenance) {
    // The key is a separate trimmed string, so it stays valid when the record is moved into the
    // map. When two records share a key, the later one replaces the earlier; the maps below follow
    // the same rule.
    std::string key = trimmed_text(record.path);
    if (key.empty()) continue;
    runtime.script_provenance.insert_or_assign(std::move(key), std::move(record));
  }
  for (SkillResourceState& s : normalize_skill_resource_states(std::move(state.skill_resource_states))) {
    std::string key = s.skill_name + "::" + s.resource_id;
    runtime.skill_resource_states.insert_or_assign(std::move(key), std::move(s));
  }
  for (PersistedPathHandleRecord& record : state.persisted_path_handles) {
    std::string handle = trimmed_text(record.handle);
    if (handle.empty()) continue;
    runtime.path_handles.insert_or_assign(handle, std::move(record.entry));
    if (record.metadata && !record.metadata->empty()) {
      runtime.path_handle_metadata.insert_or_assign(handle, std::move(*record.metadata));
    } else {
      // A repeated handle may have left metadata from an earlier record; erasing it lets the last
      // record decide both the entry and its metadata.
      runtime.path_handle_metadata.erase(handle);
    }
  }
  runtime.folder_mounts = std::move(state.folder_mounts);
  for (SessionImageAsset& asset : state.image_assets) {
    if (trim(asset.image_ref).empty()) continue;
    std::string key = asset.image_ref;
    runtime.image_assets.insert_or_assign(std::move(key), std::move(asset));
  }
  for (ImageAnalysisContinuationState& c : state.image_analysis_continuations) {
    if (trim(c.continuation_state_id).empty()) continue;
    std::string key = c.continuation_state_id;
    runtime.image_analysis_continuations.insert_or_assign(std::move(key), std::move(c));
  }
  runtime.context_checkpoint = std::move(state.context_checkpoint);
  runtime.history_summary = std::move(state.history_summary);

  // Must follow the filling of skills, mounts and saved handles: it reads the first two and
  // replaces stale entries among the third. Stamping and pruning then work on the complete table.
  register_session_workspace_handles(runtime);
  stamp_path_handles_registered_at(runtime);
  prune_path_handles(runtime);
  return runtime;
}

fs::path clone_workspace_root(const LiveSessionRuntime& runtime) { return runtime.folder; }

LiveSessionRuntime copy_live_session_runtime(const LiveSessionRuntime& runtime) { return runtime; }

LiveSessionRuntime clone_session_runtime(const LiveSessionRuntime& runtime) { return runtime; }

SessionRuntimeState session_runtime_state_of(const LiveSessionRuntime& runtime) {
  SessionRuntimeState state;
  state.loaded_skills.assign(runtime.loaded_skills.begin(), runtime.loaded_skills.end());
  state.active_skill = runtime.active_skill;
  state.mission = runtime.mission;
  state.active_context_policy = runtime.active_context_policy;
  state.official_skill_source_followup_contexts = runtime.official_skill_source_followup_contexts;
  // These maps are written in key order, so saving the same content again gives the same lists.
  state.script_provenance = sorted_values(runtime.script_provenance);
  state.skill_resource_states = sorted_values(runtime.skill_resource_states);
  state.persisted_path_handles = persistable_path_handles(runtime);
  state.folder_mounts = runtime.folder_mounts;
  state.image_assets = sorted_values(runtime.image_assets);
  state.image_analysis_continuations = sorted_values(runtime.image_analysis_continuations);
  // A runtime that has no checkpoint is saved with a default one, not with an absent field.
  state.context_checkpoint = runtime.context_checkpoint.value_or(SessionContextCheckpointState{});
  state.history_summary = runtime.history_summary;
  return state;
}

// Gathers the full state afresh for each save and passes the read-failed flag by address. The
// callers below hold the table's mutex meanwhile, so the state cannot change under them through
// another locked call.
Status save_session_runtime_state(LiveSessionRuntime& runtime) {
  return save_session_runtime_file(runtime.folder, session_runtime_state_of(runtime),
                                   {.replace_failed_file = &runtime.runtime_read_failed});
}

// Brings the session's own handles in line with its current skills and mounts: stale entries go
// first, current ones are then inserted or overwritten, and leftover metadata goes last. It can be
// called again whenever skills or mounts change.
void register_session_workspace_handles(LiveSessionRuntime& runtime) {
  std::set<std::string> workspace_names;
  for (const std::string& skill : runtime.loaded_skills) workspace_names.insert("@skillws:" + trimmed_text(skill));

  std::erase_if(runtime.path_handles, [&](const auto& item) {
    const auto& [name, entry] = item;
    // Folder handles are removed without a check because the mounts that still exist are added
    // again below; this is how a removed or renamed mount loses its handle.
    if (entry.kind == PathHandleKind::mounted_folder) return true;
    if (name == "@skill" || name == "@script_dir") return true;
    return entry.kind == PathHandleKind::skill_workspace && name.starts_with("@skillws:") &&
           !workspace_names.contains(name);
  });

  runtime.path_handles.insert_or_assign("@session", PathHandleEntry{.resolved_path = runtime.folder,
                                                                    .kind = PathHandleKind::session,
                                                                    .readable = true,
                                                                    .writable = true,
                                                                    .expires_with_turn = false});
  remove_path_handle(static_cast<PathHandleTable&>(runtime), "@skill_workspace");

  for (const std::string& skill : runtime.loaded_skills) {
    // Only a single plain folder name may be joined: anything else would leave the session.
    if (!is_plain_component(skill)) continue;
    const fs::path dir = runtime.folder / skill;
    std::error_code ec;
    // The error_code form of is_directory returns false instead of throwing, so one skill whose
    // folder cannot be made does not stop the others.
    if (!create_dir_all(dir) || !fs::is_directory(dir, ec)) continue;
    runtime.path_handles.insert_or_assign("@skillws:" + trimmed_text(skill),
                                          PathHandleEntry{.resolved_path = dir,
                                                          .kind = PathHandleKind::skill_workspace,
                                                          .readable = true,
                                                          .writable = true,
                                                          .expires_with_turn = false});
  }

  for (const SessionFolderMount& mount : runtime.folder_mounts) {
    const std::string root = trimmed_text(mount.root_path);
    if (root.empty()) continue;
    const fs::path path = expand_home_path(root);
    std::error_code ec;
    // A mount whose folder is missing at the moment gets no handle but stays in folder_mounts, so
    // a later call can bring it back.
    if (!path.is_absolute() || !fs::is_directory(path, ec)) continue;
    runtime.path_handles.insert_or_assign("@folder:" + trimmed_text(mount.mount_id),
                                          PathHandleEntry{.resolved_path = path,
                                                          .kind = PathHandleKind::mounted_folder,
                                                          .readable = true,
                                                          .writable = mount.writable,
                                                          .expires_with_turn = false});
  }

  // Has to come after the inserts: a folder handle that was erased and added again under the same
  // name keeps its metadata, which an earlier sweep would have lost.
  std::erase_if(runtime.path_handle_metadata,
                [&](const auto& item) { return !runtime.path_handles.contains(item.first); });
}

// Replaces the table's runtime with the given copy, or adds it when the session is not there yet.
// Apart from the mission and history summary, the copy's values win, so a change made to the
// table's other fields in the meantime is overwritten.
void sync_session_context(SessionTable& table, const std::string& session_id, LiveSessionRuntime runtime) {
  std::lock_guard guard(table.mutex);
  auto it = table.sessions.find(session_id);
  if (it != table.sessions.end() && it->second.mission) keep_newer_mission(*it->second.mission, runtime.mission);
  // A history summary appended while the copy was out covers more messages: it stays.
  if (it != table.sessions.end() &&
      it->second.history_summary.summarized_message_count > runtime.history_summary.summarized_message_count) {
    // The summary is taken whole, texts and count together: with 40 messages covered in the table
    // and 25 in the copy, the table's stays. On equal counts the copy's own is kept.
    runtime.history_summary = it->second.history_summary;
  }
  table.sessions.insert_or_assign(session_id, std::move(runtime));
}

MissionProgressUpdateResult apply_mission_progress_update(SessionTable& table, const std::string& session_id,
                                                          MissionProgress progress, std::uint64_t progress_update_seq,
                                                          std::uint64_t updated_at_ms) {
  std::lock_guard guard(table.mutex);
  auto it = table.sessions.find(session_id);
  if (it == table.sessions.end() || !it->second.mission) return MissionProgressNoMission{};
  LiveSessionRuntime& runtime = it->second;
  SessionMission& mission = *runtime.mission;
  // Progress must belong to the current mission revision and must not be older than what is held.
  // With 7 stored, 6 is stale while 7 is applied again. The stale reply carries the stored numbers
  // so the caller can see where the mission stands.
  if (progress.mission_revision != mission.revision || progress_update_seq < mission.progress_update_seq) {
    return MissionProgressStale{.progress_update_seq = mission.progress_update_seq, .revision = mission.revision};
  }
  mission.progress = std::move(progress);
  // Stops at the largest value, since wrapping to 0 would make newer progress look older.
  if (mission.progress_revision < std::numeric_limits<std::uint32_t>::max()) ++mission.progress_revision;
  mission.progress_update_seq = progress_update_seq;
  mission.updated_at_ms = updated_at_ms;
  const std::uint32_t progress_revision = mission.progress_revision;
  // The save happens under the lock. If it fails, the new progress stays in memory and the error
  // reaches the caller in `save`.
  return MissionProgressApplied{.save = save_session_runtime_state(runtime), .progress_revision = progress_revision};
}

bool append_evicted_span_summary(HistorySummaryState& summary, std::string_view summary_text,
                                 std::uint64_t summarized_message_count) {
  std::string text = trimmed_text(summary_text);
  // The count is a running total, not an increment, and has to grow. After a summary covering 12
  // messages, another call with 12 is refused, and one with 15 is added and sets the total to 15.
  if (text.empty() || summarized_message_count <= summary.summarized_message_count) return false;
  summary.evicted_span_summaries.push_back(std::move(text));
  summary.summarized_message_count = summarized_message_count;
  return true;
}

bool persist_evicted_span_summary(SessionTable& table, const std::string& session_id, std::string_view summary_text,
                                  std::uint64_t summarized_message_count) {
  std::lock_guard guard(table.mutex);
  auto it = table.sessions.find(session_id);
  if (it == table.sessions.end()) return false;
  if (!append_evicted_span_summary(it->second.history_summary, summary_text, summarized_message_count)) return false;
  // A failed save is only logged: the summary is already in memory, so the result is still true
  // and a later save of this runtime includes it.
  if (Status saved = save_session_runtime_state(it->second); !saved) {
    write_log_line("INFO", "[evicted-span-summary] Failed to persist for " + session_id + ": " + saved.error());
  }
  return true;
}

void purge_mcp_server_from_sessions(SessionTable& table, std::optional<std::string_view> server_name) {
  std::lock_guard guard(table.mutex);
  const std::string name = server_name ? trimmed_text(*server_name) : std::string();
  for (auto& [id, runtime] : table.sessions) {
    // No name, or a blank one, means that the entries of all servers are cleared.
    if (name.empty()) {
      runtime.mcp_failed_capabilities.clear();
      runtime.mcp_inspected_tools.clear();
      continue;
    }
    // The separator belongs to the prefix, so purging "Git" removes "git::status" but not
    // "github::status". Matching relies on keys that begin with the server name in lower case.
    // Nothing is written to disk here.
    const std::string prefix = ascii_lower(name) + "::";
    auto has_prefix = [&](const auto& item) { return item.first.starts_with(prefix); };
    std::erase_if(runtime.mcp_failed_capabilities, has_prefix);
    std::erase_if(runtime.mcp_inspected_tools, has_prefix);
  }
}

std::optional<SessionScriptProvenanceRecord> lookup_script_provenance(const LiveSessionRuntime& runtime,
                                                                      std::string_view script_path) {
  // The map is searched by canonical path, so different spellings of one path can find the same
  // record. A path that cannot be canonicalized is reported like one with no record.
  Result<std::string> canonical = canonicalize_lenient(script_path);
  if (!canonical) return std::nullopt;
  auto it = runtime.script_provenance.find(*canonical);
  if (it == runtime.script_provenance.end()) return std::nullopt;
  return it->second;
}

std::size_t remove_script_provenance_under(LiveSessionRuntime& runtime, std::string_view path) {
  Result<std::string> canonical = canonicalize_lenient(path);
  if (!canonical) return 0;
  // Removes the record of the path itself and those of scripts below it, and returns how many
  // went; 0 also covers a path that could not be canonicalized.
  return std::erase_if(runtime.script_provenance,
                       [&](const auto& item) { return is_at_or_below(item.first, *canonical); });
}

Result<FsPathIntent> parse_access_mode(std::string_view name) {
  // Names are compared exactly, so "Read" is an error, and its message is built from the two
  // accepted names.
  if (name == "read") return FsPathIntent::read;
  if (name == "write") return FsPathIntent::write;
  static constexpr std::array<std::string_view, 2> kNames{"read", "write"};
  return fail(json_unknown_variant(name, kNames));
}

}  // namespace halvet
