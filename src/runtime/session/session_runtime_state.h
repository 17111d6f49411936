#pragma once
// session.runtime.json: the part of an open session's state that survives a restart.
//
// Reading is strict (exact keys, unknown keys skipped, repeated keys refused, nesting at
// most 127, no byte order mark, only white space after the value, line and column in
// error texts); one bad nested record rejects the whole file and nothing of it is used.
// Every state read and every state about to be written passes through
// normalize_session_runtime_state, so the file on disk is always in normalised form.
// The file is written with two-space indentation, keys in declared order, no trailing
// newline, through the shared atomic writer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"
#include "runtime/session/folder_mounts.h"
#include "runtime/session/image_assets.h"
#include "runtime/session/path_handles.h"
#include "runtime/session/runtime_records.h"
#include "runtime/session/script_provenance.h"

namespace halvet {

inline constexpr std::string_view kSessionRuntimeFileName = "session.runtime.json";
// Where the bytes of a file that failed to read are kept when a save replaces it.
inline constexpr std::string_view kSessionRuntimeBadFileName = "session.runtime.json.bad";
inline constexpr std::uint32_t kSessionRuntimeSchemaVersion = 3;
// Deepest nesting the reader accepts, the record's own object counted.
inline constexpr int kSessionRuntimeMaxDepth = 127;

struct SessionRuntimeState {
  std::uint32_t schema_version = kSessionRuntimeSchemaVersion;
  std::vector<std::string> loaded_skills;
  std::optional<std::string> active_skill;
  std::optional<SessionMission> mission;
  ContextPolicy active_context_policy = default_context_policy();
  std::vector<OfficialSkillSourceFollowupContext> official_skill_source_followup_contexts;
  std::vector<SessionScriptProvenanceRecord> script_provenance;
  std::vector<SkillResourceState> skill_resource_states;
  std::vector<PersistedPathHandleRecord> persisted_path_handles;
  std::vector<SessionFolderMount> folder_mounts;
  std::vector<SessionImageAsset> image_assets;
  std::vector<ImageAnalysisContinuationState> image_analysis_continuations;
  SessionContextCheckpointState context_checkpoint;
  HistorySummaryState history_summary;

  // Object form, or an array of the members in declared order (missing trailing
  // elements default). `skill_reference_states` is accepted for `skill_resource_states`;
  // both at once fail as "duplicate field `skill_resource_states`".
  static Result<SessionRuntimeState> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const SessionRuntimeState&) const = default;
};

// Reads the whole text of a runtime file (not normalised). Errors are the JSON reader's,
// ending with " at line L column C".
Result<SessionRuntimeState> parse_session_runtime_state(std::string_view text);

// The file's text: two-space indent, declared key order, no trailing newline. Writes the
// state as given (callers normalise first).
std::string serialize_session_runtime_state(const SessionRuntimeState& state);

// The cleaning every read and written state passes through. Never fails.
SessionRuntimeState normalize_session_runtime_state(SessionRuntimeState state);
// Trimmed texts, blanks and missing hashes dropped, one record per skill and resource
// (the newest updated_at, the later one on a tie), sorted by skill then resource.
std::vector<SkillResourceState> normalize_skill_resource_states(std::vector<SkillResourceState> states);

// The normalised state of the file at `path`: the read error's text, or
// "Failed to parse <path>: <error>".
Result<SessionRuntimeState> read_session_runtime_file(const std::filesystem::path& path);

struct SessionRuntimeLoad {
  std::optional<SessionRuntimeState> state;
  // The file exists but could not be read or parsed (it was logged and ignored). The live
  // record keeps this so that its first save moves the old bytes to the .bad file.
  bool read_failed = false;
};

// Loads <folder>/session.runtime.json: no state and no log when the file is missing; on a
// read failure the INFO line "[session] Failed to parse session runtime <path>; ignoring:
// <error>" and no state. Never fails.
SessionRuntimeLoad load_session_runtime(const std::filesystem::path& folder);
std::optional<SessionRuntimeState> read_session_runtime(const std::filesystem::path& folder);

// The loaded skill names of the folder's runtime file, trimmed, sorted, de-duplicated and
// joined with ", "; none when there is no state or no name.
std::optional<std::string> session_runtime_names_text(const std::filesystem::path& folder);

struct SessionRuntimeSaveOptions {
  // Set when the file in the folder failed to read: its bytes are first kept as
  // session.runtime.json.bad (replacing an older copy). Cleared after a successful save.
  bool* replace_failed_file = nullptr;
};

// Creates the folder (with parents), normalises `state` and writes it atomically to
// <folder>/session.runtime.json. Saves of one path are serialised in this process; on any
// failure the previous file stays whole and the error's text is returned.
Status save_session_runtime_file(const std::filesystem::path& folder, SessionRuntimeState state,
                                 SessionRuntimeSaveOptions options = {});

}  // namespace halvet
