#include "runtime/session/path_handles.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "infra/time.h"

namespace halvet {
bool is_capped_path_handle_kind(PathHandleKind kind) {
  return kind == PathHandleKind::upload || kind == PathHandleKind::persistent_file ||
         kind == PathHandleKind::tool_output;
}

std::size_t path_handle_kind_cap(PathHandleKind kind) {
  switch (kind) {
    case PathHandleKind::upload: return 64;
    case PathHandleKind::persistent_file: return 128;
    case PathHandleKind::tool_output: return 256;
    default: return 0;
  }
}

// ---- JSON forms -------------------------------------------------------------------------

Result<PathHandleEntry> PathHandleEntry::from_json(const Json& value) {
  PathHandleEntry e;
  std::string path;
  JsonObjectReader in(value, "struct PathHandleEntry", kPositional);
  in.required("resolved_path", path)
      .required("kind", e.kind)
      .required("readable", e.readable)
      .required("writable", e.writable)
      .required("expires_with_turn", e.expires_with_turn);
  e.resolved_path = std::filesystem::path(path);
  return in.finish(std::move(e));
}

OrderedJson PathHandleEntry::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["resolved_path"] = resolved_path.string();
  out["kind"] = std::string(json_enum_name(kind));
  out["readable"] = readable;
  out["writable"] = writable;
  out["expires_with_turn"] = expires_with_turn;
  return out;
}

Result<PathHandleMetadata> PathHandleMetadata::from_json(const Json& value) {
  PathHandleMetadata m;
  JsonObjectReader in(value, "struct PathHandleMetadata", kPositional);
  in.optional("mime_type", m.mime_type)
      .optional("content_kind", m.content_kind)
      .optional("original_type", m.original_type)
      .optional("normalized_read_target", m.normalized_read_target)
      .optional("registered_at_ms", m.registered_at_ms);
  return in.finish(std::move(m));
}

OrderedJson PathHandleMetadata::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["mime_type"] = optional_text(mime_type);
  out["content_kind"] = optional_text(content_kind);
  out["original_type"] = optional_text(original_type);
  out["normalized_read_target"] = optional_text(normalized_read_target);
  out["registered_at_ms"] = registered_at_ms ? OrderedJson(*registered_at_ms) : OrderedJson(nullptr);
  return out;
}

bool PathHandleMetadata::empty() const { return *this == PathHandleMetadata{}; }

Result<PersistedPathHandleRecord> PersistedPathHandleRecord::from_json(const Json& value) {
  PersistedPathHandleRecord r;
  JsonObjectReader in(value, "struct PersistedPathHandleRecord", kPositional);
  in.required("handle", r.handle).required("entry", r.entry).optional("metadata", r.metadata);
  return in.finish(std::move(r));
}

OrderedJson PersistedPathHandleRecord::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["handle"] = handle;
  out["entry"] = entry.to_json();
  out["metadata"] = metadata ? metadata->to_json() : OrderedJson(nullptr);
  return out;
}

// ---- Persistence check ------------------------------------------------------------------

std::optional<PersistedPathHandleRecord> restore_persisted_path_handle(PersistedPathHandleRecord record) {
  const std::string_view handle = trim(record.handle);
  if (handle.empty() || handle.front() != '@') return std::nullopt;
  if (record.entry.expires_with_turn || !is_capped_path_handle_kind(record.entry.kind)) return std::nullopt;
  if (!record.entry.resolved_path.is_absolute()) return std::nullopt;
  if (!path_exists(record.entry.resolved_path)) return std::nullopt;
  record.handle = std::string(handle);
  if (record.metadata && record.metadata->empty()) record.metadata.reset();
  return record;
}

std::vector<PersistedPathHandleRecord> persistable_path_handles(const PathHandleTable& table) {
  std::vector<PersistedPathHandleRecord> out;
  for (const auto& [name, entry] : table.path_handles) {
    if (entry.expires_with_turn || !is_capped_path_handle_kind(entry.kind)) continue;
    PersistedPathHandleRecord record{name, entry, std::nullopt};
    if (auto it = table.path_handle_metadata.find(name); it != table.path_handle_metadata.end()) {
      record.metadata = it->second;
    }
    if (auto kept = restore_persisted_path_handle(std::move(record))) out.push_back(std::move(*kept));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.handle < b.handle; });
  return out;
}

// ---- Stamping and pruning ---------------------------------------------------------------

void remove_path_handle(PathHandleTable& table, const std::string& handle) {
  table.path_handles.erase(handle);
  table.path_handle_metadata.erase(handle);
}

std::optional<std::uint64_t> capped_handle_registered_at(const PathHandleTable& table, const std::string& handle) {
  auto it = table.path_handles.find(handle);
  if (it == table.path_handles.end() || !is_capped_path_handle_kind(it->second.kind)) return std::nullopt;
  auto meta = table.path_handle_metadata.find(handle);
  if (meta == table.path_handle_metadata.end()) return std::nullopt;
  return meta->second.registered_at_ms;
}

void stamp_path_handle_registered_at(PathHandleTable& table, const std::string& handle) {
  auto it = table.path_handles.find(handle);
  if (it == table.path_handles.end() || !is_capped_path_handle_kind(it->second.kind)) return;
  PathHandleMetadata& meta = table.path_handle_metadata[handle];
  if (!meta.registered_at_ms) meta.registered_at_ms = now_epoch_ms_clamped();
}

void stamp_path_handles_registered_at(PathHandleTable& table) {
  for (const auto& item : table.path_handles) stamp_path_handle_registered_at(table, item.first);
}

void append_turn_handle(std::vector<std::string>& list, const std::string& handle) {
  if (std::find(list.begin(), list.end(), handle) == list.end()) list.push_back(handle);
}

void prune_path_handles_of_kind(PathHandleTable& table, PathHandleKind kind, std::size_t cap,
                                const std::set<std::string>& protected_names) {
  std::size_t count = 0;
  std::vector<std::pair<std::uint64_t, const std::string*>> candidates;
  for (const auto& [name, entry] : table.path_handles) {
    if (entry.kind != kind || entry.expires_with_turn) continue;
    ++count;
    if (protected_names.contains(name)) continue;
    if (kind == PathHandleKind::upload &&
        (name == "@package" || std::find(table.turn_upload_handles.begin(), table.turn_upload_handles.end(),
                                         name) != table.turn_upload_handles.end())) {
      continue;
    }
    std::uint64_t age = 0;
    if (auto m = table.path_handle_metadata.find(name); m != table.path_handle_metadata.end()) {
      age = m->second.registered_at_ms.value_or(0);
    }
    candidates.emplace_back(age, &name);
  }
  if (count <= cap) return;
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return *a.second < *b.second;
  });
  const std::size_t drop = std::min(count - cap, candidates.size());
  std::vector<std::string> victims;
  victims.reserve(drop);
  for (std::size_t i = 0; i < drop; ++i) victims.push_back(*candidates[i].second);
  for (const std::string& name : victims) {
    table.path_handles.erase(name);
    table.path_handle_metadata.erase(name);
  }
}

void prune_path_handles(PathHandleTable& table) {
  const std::set<std::string> none;
  for (PathHandleKind kind : {PathHandleKind::upload, PathHandleKind::persistent_file, PathHandleKind::tool_output}) {
    prune_path_handles_of_kind(table, kind, path_handle_kind_cap(kind), none);
  }
  std::erase_if(table.path_handle_metadata,
                [&](const auto& item) { return !table.path_handles.contains(item.first); });
}

void register_path_handles(PathHandleTable& table,
                           const std::vector<std::pair<std::string, PathHandleEntry>>& registrations) {
  std::set<std::string> batch;
  for (const auto& [raw_name, entry] : registrations) {
    const std::string name(trim(raw_name));
    if (name.empty() || name.front() != '@') continue;
    table.path_handles[name] = entry;
    stamp_path_handle_registered_at(table, name);
    batch.insert(name);
  }
  for (PathHandleKind kind : {PathHandleKind::upload, PathHandleKind::persistent_file, PathHandleKind::tool_output}) {
    prune_path_handles_of_kind(table, kind, path_handle_kind_cap(kind), batch);
  }
  std::erase_if(table.path_handle_metadata,
                [&](const auto& item) { return !table.path_handles.contains(item.first); });
}

bool is_valid_single_handle_name(std::string_view name) {
  return !trim(name).empty() && name.front() == '@';
}

void register_path_handle(PathHandleTable& table, std::string_view handle, PathHandleEntry entry) {
  if (!is_valid_single_handle_name(handle)) return;
  const std::string name(handle);
  table.path_handles[name] = std::move(entry);
  stamp_path_handle_registered_at(table, name);
  prune_path_handles(table);
}

void set_path_handle_metadata(PathHandleTable& table, std::string_view handle, PathHandleMetadata metadata) {
  if (!is_valid_single_handle_name(handle)) return;
  const std::string name(handle);
  if (!metadata.registered_at_ms) {
    auto current = table.path_handle_metadata.find(name);
    if (current != table.path_handle_metadata.end() && current->second.registered_at_ms) {
      metadata.registered_at_ms = current->second.registered_at_ms;
    } else if (auto stamped = capped_handle_registered_at(table, name)) {
      metadata.registered_at_ms = stamped;
    } else {
      metadata.registered_at_ms = now_epoch_ms_clamped();
    }
  }
  table.path_handle_metadata[name] = std::move(metadata);
  prune_path_handles(table);
}

void purge_path_handles(PathHandleTable& table) {
  for (auto it = table.path_handles.begin(); it != table.path_handles.end();) {
    if (it->second.expires_with_turn) {
      table.path_handle_metadata.erase(it->first);
      it = table.path_handles.erase(it);
    } else {
      ++it;
    }
  }
  table.turn_upload_handles.clear();
  table.read_python_script_refs.clear();
}

}  // namespace halvet
