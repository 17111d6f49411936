#include "runtime/session/session_runtime_state.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {
namespace {

template <class T>
OrderedJson record_list(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const T& item : items) out.push_back(item.to_json());
  return out;
}

std::string trimmed_state_text(std::string_view text) { return std::string(trim(text)); }

// One mutex per runtime file path, so two saves of one file never interleave their
// .bad copy and their rename.
std::mutex& save_lock_for(const std::filesystem::path& file) {
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(table_lock);
  auto& slot = locks[file.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

// ---- Record -----------------------------------------------------------------------------

Result<SessionRuntimeState> SessionRuntimeState::from_json(const Json& value) {
  SessionRuntimeState s;
  JsonObjectReader in(value, "struct SessionRuntimeState", JsonRecordOptions{.positional = true});
  in.optional_not_null("schema_version", s.schema_version);
  in.optional_not_null("loaded_skills", s.loaded_skills);
  in.optional("active_skill", s.active_skill).optional("mission", s.mission);
  in.optional_not_null("active_context_policy", s.active_context_policy);
  in.optional_not_null("official_skill_source_followup_contexts", s.official_skill_source_followup_contexts);
  in.optional_not_null("script_provenance", s.script_provenance);
  in.optional_not_null(in.aliased("skill_resource_states", "skill_reference_states"), s.skill_resource_states);
  in.optional_not_null("persisted_path_handles", s.persisted_path_handles);
  in.optional_not_null("folder_mounts", s.folder_mounts);
  in.optional_not_null("image_assets", s.image_assets);
  in.optional_not_null("image_analysis_continuations", s.image_analysis_continuations);
  in.optional_not_null("context_checkpoint", s.context_checkpoint);
  in.optional_not_null("history_summary", s.history_summary);
  return in.finish(std::move(s));
}

OrderedJson SessionRuntimeState::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["schema_version"] = schema_version;
  OrderedJson skills = OrderedJson::array();
  for (const std::string& name : loaded_skills) skills.push_back(name);
  out["loaded_skills"] = std::move(skills);
  if (active_skill) out["active_skill"] = *active_skill;
  if (mission) out["mission"] = mission->to_json();
  out["active_context_policy"] = active_context_policy.to_json();
  out["official_skill_source_followup_contexts"] = record_list(official_skill_source_followup_contexts);
  out["script_provenance"] = record_list(script_provenance);
  out["skill_resource_states"] = record_list(skill_resource_states);
  out["persisted_path_handles"] = record_list(persisted_path_handles);
  out["folder_mounts"] = record_list(folder_mounts);
  out["image_assets"] = record_list(image_assets);
  out["image_analysis_continuations"] = record_list(image_analysis_continuations);
  out["context_checkpoint"] = context_checkpoint.to_json();
  out["history_summary"] = history_summary.to_json();
  return out;
}

Result<SessionRuntimeState> parse_session_runtime_state(std::string_view text) {
  return parse_json_as<SessionRuntimeState>(
      text, JsonParseOptions{.max_depth = kSessionRuntimeMaxDepth, .position_in_errors = true});
}

std::string serialize_session_runtime_state(const SessionRuntimeState& state) {
  return to_json_pretty(state.to_json());
}

// ---- Normalisation ----------------------------------------------------------------------

std::vector<SkillResourceState> normalize_skill_resource_states(std::vector<SkillResourceState> states) {
  std::map<std::pair<std::string, std::string>, SkillResourceState> by_key;
  for (SkillResourceState& s : states) {
    s.skill_name = trimmed_state_text(s.skill_name);
    s.resource_id = trimmed_state_text(s.resource_id);
    if (s.skill_name.empty() || s.resource_id.empty() || !s.content_sha256) continue;
    s.content_sha256 = trimmed_state_text(*s.content_sha256);
    if (s.content_sha256->empty()) continue;
    auto key = std::make_pair(s.skill_name, s.resource_id);
    auto it = by_key.find(key);
    if (it == by_key.end()) {
      by_key.emplace(std::move(key), std::move(s));
    } else if (it->second.updated_at <= s.updated_at) {
      it->second = std::move(s);
    }
  }
  std::vector<SkillResourceState> out;
  out.reserve(by_key.size());
  for (auto& [key, state] : by_key) out.push_back(std::move(state));
  sort_normalized_skill_resource_states(out);
  return out;
}

SessionRuntimeState normalize_session_runtime_state(SessionRuntimeState state) {
  if (state.schema_version == 0) state.schema_version = kSessionRuntimeSchemaVersion;

  std::set<std::string> skills;
  for (const std::string& name : state.loaded_skills) {
    if (std::string t = trimmed_state_text(name); !t.empty()) skills.insert(std::move(t));
  }
  state.loaded_skills.assign(skills.begin(), skills.end());

  if (state.active_skill) {
    std::string active = trimmed_state_text(*state.active_skill);
    if (!active.empty() && skills.contains(active)) {
      state.active_skill = std::move(active);
    } else {
      state.active_skill.reset();
    }
  }

  std::map<std::string, std::set<std::string>> followups;
  for (const OfficialSkillSourceFollowupContext& c : state.official_skill_source_followup_contexts) {
    std::string name = trimmed_state_text(c.skill_name);
    if (name.empty()) continue;
    std::set<std::string>& labels = followups[std::move(name)];
    for (const std::string& label : c.asset_labels) {
      std::string t = trimmed_state_text(label);
      if (t.empty()) continue;
      std::replace(t.begin(), t.end(), '\\', '/');
      labels.insert(std::move(t));
    }
  }
  state.official_skill_source_followup_contexts.clear();
  for (auto& [name, labels] : followups) {
    if (labels.empty()) continue;
    state.official_skill_source_followup_contexts.push_back({name, {labels.begin(), labels.end()}});
  }

  state.script_provenance = normalize_script_provenance(std::move(state.script_provenance));
  state.skill_resource_states = normalize_skill_resource_states(std::move(state.skill_resource_states));

  std::map<std::string, PersistedPathHandleRecord> handles;
  for (PersistedPathHandleRecord& record : state.persisted_path_handles) {
    if (auto kept = restore_persisted_path_handle(std::move(record))) {
      std::string key = kept->handle;
      handles.insert_or_assign(std::move(key), std::move(*kept));
    }
  }
  state.persisted_path_handles.clear();
  for (auto& [name, record] : handles) state.persisted_path_handles.push_back(std::move(record));

  state.folder_mounts = normalize_session_folder_mounts(std::move(state.folder_mounts));

  std::erase_if(state.image_assets, [](const SessionImageAsset& a) { return trim(a.image_ref).empty(); });
  std::erase_if(state.image_analysis_continuations, [](const ImageAnalysisContinuationState& c) {
    return trim(c.continuation_state_id).empty();
  });

  if (state.context_checkpoint.current_epoch_id) {
    std::string epoch = trimmed_state_text(*state.context_checkpoint.current_epoch_id);
    if (epoch.empty()) {
      state.context_checkpoint.current_epoch_id.reset();
    } else {
      state.context_checkpoint.current_epoch_id = std::move(epoch);
    }
  }
  return state;
}

// ---- Reading ----------------------------------------------------------------------------

Result<SessionRuntimeState> read_session_runtime_file(const std::filesystem::path& path) {
  Result<std::string> text = read_file_text(path);
  if (!text) return fail(std::move(text.error()));
  Result<SessionRuntimeState> state = parse_session_runtime_state(*text);
  if (!state) return fail("Failed to parse " + path.string() + ": " + state.error());
  return normalize_session_runtime_state(std::move(*state));
}

SessionRuntimeLoad load_session_runtime(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kSessionRuntimeFileName;
  if (!path_exists(file)) return {};
  Result<SessionRuntimeState> state = read_session_runtime_file(file);
  if (!state) {
    write_log_line("INFO", "[session] Failed to parse session runtime " + file.string() + "; ignoring: " + state.error());
    return {.state = std::nullopt, .read_failed = true};
  }
  return {.state = std::move(*state), .read_failed = false};
}

std::optional<SessionRuntimeState> read_session_runtime(const std::filesystem::path& folder) {
  return load_session_runtime(folder).state;
}

std::optional<std::string> session_runtime_names_text(const std::filesystem::path& folder) {
  std::optional<SessionRuntimeState> state = read_session_runtime(folder);
  if (!state) return std::nullopt;
  std::set<std::string> names;
  for (const std::string& name : state->loaded_skills) {
    if (std::string t = trimmed_state_text(name); !t.empty()) names.insert(std::move(t));
  }
  if (names.empty()) return std::nullopt;
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// ---- Saving -----------------------------------------------------------------------------

Status save_session_runtime_file(const std::filesystem::path& folder, SessionRuntimeState state,
                                 SessionRuntimeSaveOptions options) {
  if (Status s = create_dir_all(folder); !s) return s;
  state.schema_version = kSessionRuntimeSchemaVersion;
  state = normalize_session_runtime_state(std::move(state));
  sort_skill_resource_states(state.skill_resource_states);
  const std::string text = serialize_session_runtime_state(state);
  const std::filesystem::path file = folder / kSessionRuntimeFileName;

  std::lock_guard guard(save_lock_for(file));
  const bool replacing_failed = options.replace_failed_file != nullptr && *options.replace_failed_file;
  // The file is saved after every tool call, and most calls change nothing in it: when it
  // already holds exactly these bytes (written, and flushed, by an earlier save), the save
  // is done without a new file, rename or flush.
  if (!replacing_failed) {
    if (Result<std::string> held = read_file_bytes(file); held && *held == text) return ok();
  }
  if (replacing_failed) {
    // Keep the unreadable file's bytes before the save replaces them.
    if (path_exists(file)) {
      Result<std::string> old = read_file_bytes(file);
      if (!old) return fail(std::move(old.error()));
      if (Status s = write_file_atomic(folder / kSessionRuntimeBadFileName, *old); !s) return s;
    }
  }
  if (Status s = write_file_atomic(file, text); !s) return s;
  if (options.replace_failed_file != nullptr) *options.replace_failed_file = false;
  return ok();
}

}  // namespace halvet
