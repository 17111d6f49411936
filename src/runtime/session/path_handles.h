#pragma once
// Path handle table of a session: the handle records, their JSON forms, the check that
// every persisted handle passes, and the bookkeeping that keeps the capped kinds bounded
// (first-registration stamps and pruning of the oldest).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

enum class PathHandleKind {
  session,
  skill_workspace,
  skill,
  script_dir,
  upload,
  mounted_folder,
  persistent_file,
  tool_output,
};

template <>
struct JsonEnumNames<PathHandleKind> {
  static constexpr std::string_view names[] = {"session",        "skill_workspace", "skill",
                                               "script_dir",     "upload",          "mounted_folder",
                                               "persistent_file", "tool_output"};
};

// upload, persistent_file and tool_output: the kinds that are capped, stamped and persisted.
bool is_capped_path_handle_kind(PathHandleKind kind);
// 64, 128, 256 for the capped kinds; 0 for the others.
std::size_t path_handle_kind_cap(PathHandleKind kind);

struct PathHandleEntry {
  std::filesystem::path resolved_path;
  PathHandleKind kind = PathHandleKind::session;
  bool readable = false;
  bool writable = false;
  bool expires_with_turn = false;

  // Every key is required.
  static Result<PathHandleEntry> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const PathHandleEntry&) const = default;
};

struct PathHandleMetadata {
  std::optional<std::string> mime_type;
  std::optional<std::string> content_kind;
  std::optional<std::string> original_type;
  std::optional<std::string> normalized_read_target;
  std::optional<std::uint64_t> registered_at_ms;

  // Every member may be missing or null.
  static Result<PathHandleMetadata> from_json(const Json& value);
  // Every key written, absent ones as null.
  OrderedJson to_json() const;
  bool empty() const;
  bool operator==(const PathHandleMetadata&) const = default;
};

struct PersistedPathHandleRecord {
  std::string handle;
  PathHandleEntry entry;
  std::optional<PathHandleMetadata> metadata;

  // handle and entry are required; metadata may be missing or null.
  static Result<PersistedPathHandleRecord> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const PersistedPathHandleRecord&) const = default;
};

// The record cleaned (trimmed handle, empty metadata made absent), or none when it must
// not be kept: blank handle, no leading "@", expiring with the turn, a kind that is not
// persisted, a resolved path that is not absolute or where nothing exists.
std::optional<PersistedPathHandleRecord> restore_persisted_path_handle(PersistedPathHandleRecord record);

// The handle maps of a live session record, with the names of the upload handles the user
// attached in the current turn (exempt from eviction) and of the Python script handles the
// files tool read in it (cat, head, tail, grep). Both turn lists are ordered, hold each name once, are emptied
// by the purge at the start of a turn and are never saved. The live record holds these
// members itself (it can derive from this struct), so the operations below apply to it.
struct PathHandleTable {
  std::unordered_map<std::string, PathHandleEntry> path_handles;
  std::unordered_map<std::string, PathHandleMetadata> path_handle_metadata;
  std::vector<std::string> turn_upload_handles;
  std::vector<std::string> read_python_script_refs;

  bool operator==(const PathHandleTable&) const = default;
};

// The records to persist: non-expiring handles of the capped kinds that pass
// restore_persisted_path_handle, sorted by handle.
std::vector<PersistedPathHandleRecord> persistable_path_handles(const PathHandleTable& table);

// Removes one name from both maps.
void remove_path_handle(PathHandleTable& table, const std::string& handle);

// The registered_at_ms of a registered handle of a capped kind; none otherwise.
std::optional<std::uint64_t> capped_handle_registered_at(const PathHandleTable& table, const std::string& handle);

// Gives a handle of a capped kind a registered_at_ms (now, 0 for a clock before 1970) when
// it has none; a time once set is kept, so re-registering never makes a handle younger.
// Does nothing for unknown names and uncapped kinds.
void stamp_path_handle_registered_at(PathHandleTable& table, const std::string& handle);
// stamp_path_handle_registered_at for every handle in the table (after restoring a record,
// so restored handles keep their stored age).
void stamp_path_handles_registered_at(PathHandleTable& table);

// Appends a name to a turn list unless it is already there.
void append_turn_handle(std::vector<std::string>& list, const std::string& handle);

// Evicts the oldest non-expiring handles of `kind` beyond `cap`: age is registered_at_ms
// (0 when absent), ties by name; protected names, "@package" and this turn's uploads
// (for uploads) are never evicted.
void prune_path_handles_of_kind(PathHandleTable& table, PathHandleKind kind, std::size_t cap,
                                const std::set<std::string>& protected_names);
// Caps upload (64), persistent_file (128) and tool_output (256), then drops metadata
// whose name has no handle.
void prune_path_handles(PathHandleTable& table);

// A single registration name is valid when it is not blank and its first character,
// before any trimming, is "@"; it is stored exactly as given (a trailing blank stays).
bool is_valid_single_handle_name(std::string_view name);

// Adds or replaces one handle (its metadata and age are kept), stamps it, prunes. An
// invalid name is ignored.
void register_path_handle(PathHandleTable& table, std::string_view handle, PathHandleEntry entry);

// Stores one handle's metadata whole. Without registered_at_ms it takes the time already
// recorded for the name, else now. Then prunes, which drops metadata of a name that has no
// handle: register the handle first. An invalid name is ignored.
void set_path_handle_metadata(PathHandleTable& table, std::string_view handle, PathHandleMetadata metadata);

// Start of a turn: removes the handles that expire with the turn (and their metadata) and
// empties both turn lists. Evicts nothing by cap, stamps nothing.
void purge_path_handles(PathHandleTable& table);

// Registers a batch: each name trimmed, blank names and names not starting with "@"
// skipped, the entry stored (replacing one of the same name) and stamped; then the capped
// kinds are pruned with the batch's names protected and orphaned metadata dropped.
void register_path_handles(PathHandleTable& table,
                           const std::vector<std::pair<std::string, PathHandleEntry>>& registrations);

}  // namespace halvet
