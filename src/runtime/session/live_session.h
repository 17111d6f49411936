#pragma once
// The live record of an open session and the process-wide table of them.
//
// A command or turn takes a copy of a session's record, changes it without any lock and
// writes it back whole with sync_session_context; only the mission progress update, the
// evicted-history summary and the MCP cache purge change records in place, under the
// table's lock. A record is a plain value: its copy constructor is the deep copy.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "infra/result.h"
#include "runtime/session/folder_mounts.h"
#include "runtime/session/image_assets.h"
#include "runtime/session/mcp_session_records.h"
#include "runtime/session/path_handles.h"
#include "runtime/session/pending_writes.h"
#include "runtime/session/runtime_records.h"
#include "runtime/session/script_provenance.h"
#include "runtime/session/session_runtime_state.h"
#include "runtime/session/turn_state_records.h"

namespace halvet {

// What loading a skill into a session recorded about it. The skill loader owns the
// contents; this table only keeps, copies and removes the records.
struct LoadedSkillRecord {
  std::string skill_name;
  std::filesystem::path skill_dir;
  std::uint64_t loaded_at_ms = 0;
  // The SKILL.md reading the load cached: the file's modification time in milliseconds
  // since the epoch (none when unknown) and its text. In memory only.
  std::optional<unsigned __int128> skill_md_mtime_ms;
  std::string skill_md_text;

  bool operator==(const LoadedSkillRecord&) const = default;
};

// One skill resource read whole in this session.
struct SkillContentEntry {
  std::string content;
  std::string content_sha256;  // 64 lower-case hex digits of the file's bytes
  std::uint64_t content_chars = 0;
  bool operator==(const SkillContentEntry&) const = default;
};

// One open session. The handle maps (path_handles, path_handle_metadata and this turn's
// upload handles) come from PathHandleTable, so the handle operations apply directly.
struct LiveSessionRuntime : PathHandleTable {
  std::string session_id;
  std::string folder_name;
  std::filesystem::path folder;
  std::optional<std::string> title;
  std::optional<SessionMission> mission;
  std::optional<std::string> active_skill;
  std::set<std::string> loaded_skills;  // byte order
  std::unordered_map<std::string, LoadedSkillRecord> loaded_skill_records;
  // Keyed by the canonical skill resource identifier ("<skill>:<kind>:<path>").
  std::unordered_map<std::string, SkillContentEntry> skill_content_entries;
  // Keyed by skill_name, "::" and resource_id.
  std::unordered_map<std::string, SkillResourceState> skill_resource_states;
  std::vector<OfficialSkillSourceFollowupContext> official_skill_source_followup_contexts;
  // Keyed by the script's path text.
  std::unordered_map<std::string, SessionScriptProvenanceRecord> script_provenance;
  ContextPolicy active_context_policy = default_context_policy();
  std::vector<SessionFolderMount> folder_mounts;
  // Keyed by image_ref.
  std::unordered_map<std::string, SessionImageAsset> image_assets;
  // Keyed by continuation_state_id.
  std::unordered_map<std::string, ImageAnalysisContinuationState> image_analysis_continuations;
  std::optional<SessionContextCheckpointState> context_checkpoint;
  // The MCP tools the current turn shows the model, by alias, and the request that stored
  // them; within that request an alias resolves through this table only. Not persisted.
  McpTurnToolTable mcp_turn_tools;
  std::optional<std::string> mcp_turn_tools_request_id;
  // MCP capabilities that failed as unavailable in this session: the error text, keyed by
  // lower-case server name, "::execute::" and lower-case inner tool name. Not persisted.
  std::unordered_map<std::string, std::string> mcp_failed_capabilities;
  // What broker inspect calls described, keyed by lower-case server name, "::" and
  // lower-case tool name. Not persisted.
  std::unordered_map<std::string, McpInspectedTool> mcp_inspected_tools;
  HistorySummaryState history_summary;
  // The session's runtime file exists but failed to read: the first save keeps its bytes
  // as session.runtime.json.bad. Cleared by a successful save.
  bool runtime_read_failed = false;
  // The request whose turn runs in the session, set at the turn's intake. Not persisted.
  std::optional<std::string> running_request_id;
  // Set by the turn: the latest user turn only attached image files. Not persisted.
  bool latest_user_turn_images_only = false;
  // The files tool's open transactional writes. Not persisted.
  PendingWrites pending_writes;
  // The attempt number of each tool call of a request. Not persisted.
  ToolCallAttemptTable tool_call_attempts;
  // The skill authoring traces of the session, oldest first, at most 200. Not persisted.
  std::vector<CapabilityTraceEntry> capability_traces;
  // Set by a successful skills create or update; absent for a new session. Not persisted.
  std::optional<SkillAuthoringFocus> skill_authoring_focus;

  bool operator==(const LiveSessionRuntime&) const = default;
};

// The live session table: session id (exact text) to record, behind one mutex. The
// logger's lock is the only lock taken while `mutex` is held.
struct SessionTable {
  std::mutex mutex;
  std::unordered_map<std::string, LiveSessionRuntime> sessions;
};

// A new record restored from <folder>/session.runtime.json when it reads; the defaults
// otherwise (no handles registered then: the caller does that). Restoring registers the
// workspace handles, stamps handles without a registration time and prunes the capped
// kinds. Never writes the file; never fails.
LiveSessionRuntime build_live_session_runtime(std::string session_id, std::string folder_name,
                                              std::filesystem::path folder, std::optional<std::string> title);

// The folder "@session" resolves to.
std::filesystem::path clone_workspace_root(const LiveSessionRuntime& runtime);
// Deep copies (the copy constructor).
LiveSessionRuntime copy_live_session_runtime(const LiveSessionRuntime& runtime);
LiveSessionRuntime clone_session_runtime(const LiveSessionRuntime& runtime);

// The persisted members of a record as the runtime file's state. Keyed maps become lists
// sorted by their key, so equal records give equal files.
SessionRuntimeState session_runtime_state_of(const LiveSessionRuntime& runtime);
// Writes the record's persisted members to <folder>/session.runtime.json (moving an
// unreadable old file to the .bad copy first, see runtime_read_failed).
Status save_session_runtime_state(LiveSessionRuntime& runtime);

// Rebuilds the session-level handles: "@session", one "@skillws:<name>" per loaded skill
// whose name is one plain path component (its folder created in the session folder), one
// "@folder:<mount id>" per mount whose root is an existing absolute directory. Drops
// "@skill", "@script_dir", "@skill_workspace", mount handles and stale skill workspaces,
// then metadata of names without a handle. Takes no lock; never fails.
void register_session_workspace_handles(LiveSessionRuntime& runtime);

// Stores `runtime` as the session's record. A mission in the stored record that is newer
// (no mission in the copy, a higher revision, or the same revision with a higher progress
// sequence, which brings over only the progress) is kept, and so is a stored history
// summary that covers more messages than the copy's.
void sync_session_context(SessionTable& table, const std::string& session_id, LiveSessionRuntime runtime);

struct MissionProgressNoMission {
  bool operator==(const MissionProgressNoMission&) const = default;
};
struct MissionProgressStale {
  std::uint64_t progress_update_seq = 0;
  std::uint32_t revision = 0;
  bool operator==(const MissionProgressStale&) const = default;
};
struct MissionProgressApplied {
  Status save;  // the result of saving session.runtime.json
  std::uint32_t progress_revision = 0;
};
using MissionProgressUpdateResult = std::variant<MissionProgressNoMission, MissionProgressStale, MissionProgressApplied>;

// Under the table's lock: refuses an update for another mission revision or with a
// sequence below the stored one (Stale); otherwise replaces the progress, raises
// progress_revision (saturating), stores the sequence and time, and saves. A failed save
// keeps the update in the table.
MissionProgressUpdateResult apply_mission_progress_update(SessionTable& table, const std::string& session_id,
                                                          MissionProgress progress, std::uint64_t progress_update_seq,
                                                          std::uint64_t updated_at_ms);

// Appends the trimmed summary and raises the count; false (nothing changed) for a blank
// summary or a count not above the stored one.
bool append_evicted_span_summary(HistorySummaryState& summary, std::string_view summary_text,
                                 std::uint64_t summarized_message_count);
// Under the table's lock: append_evicted_span_summary, then save when appended. A failed
// save is logged ("[evicted-span-summary] Failed to persist for <id>: <error>") and the
// call still returns true. False for an unknown session.
bool persist_evicted_span_summary(SessionTable& table, const std::string& session_id, std::string_view summary_text,
                                  std::uint64_t summarized_message_count);

// Every open session forgets the MCP caches of one server (keys "<server>::", server name
// trimmed and lower-cased), or of every server when the name is absent or blank.
void purge_mcp_server_from_sessions(SessionTable& table, std::optional<std::string_view> server_name);

// The provenance stored under the path's canonical form; none for a relative path or one
// that cannot be canonicalised.
std::optional<SessionScriptProvenanceRecord> lookup_script_provenance(const LiveSessionRuntime& runtime,
                                                                      std::string_view script_path);
// Removes the records at or below the path (component-wise); how many were removed.
std::size_t remove_script_provenance_under(LiveSessionRuntime& runtime, std::string_view path);

// The intent of a path argument.
enum class FsPathIntent { read, write };

// Read from "read" / "write" or the one-key map form {"read": null}; another JSON type is
// refused as expecting "string or map".
template <>
struct JsonEnumNames<FsPathIntent> {
  static constexpr std::string_view names[] = {"read", "write"};
  static constexpr bool single_key_object = true;
  static constexpr std::string_view invalid_type_expected = "string or map";
};
// Exactly "read" or "write"; any other name fails with the unknown-variant text.
Result<FsPathIntent> parse_access_mode(std::string_view name);

}  // namespace halvet
