#pragma once
// Script provenance kept by the files tool: every Python script it writes, copies or
// moves into a session gets a record of where its content came from (agent, upload, skill,
// stored tool result, an existing user file), its SHA-256 and whether anything in its
// ancestry is untrusted. The python tool and the risk policy read these records.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

// The extension is exactly two characters equal to "py" ignoring ASCII case.
bool is_python_path(const std::filesystem::path& path);

// The kind / metadata of the registered handle a reference starts with; none for text
// that is no handle reference or names no registered handle.
std::optional<PathHandleKind> path_handle_kind_of(const LiveSessionRuntime& runtime, std::string_view reference);
std::optional<PathHandleMetadata> path_handle_metadata_of(const LiveSessionRuntime& runtime,
                                                          std::string_view reference);

// Stores (replacing) the record of a Python script under its canonical path, hashing the
// file now. Does not save. Errors: "script provenance only supports python files, got
// '<path>'", canonicalisation and hash errors.
Result<SessionScriptProvenanceRecord> record_script_provenance(LiveSessionRuntime& runtime,
                                                               const std::filesystem::path& path,
                                                               ScriptProvenanceKind kind,
                                                               std::optional<std::string> derived_from,
                                                               std::optional<PathHandleKind> source_handle_kind,
                                                               bool has_untrusted_origin);

// Removes the path's record; true when there was one. Does not save.
bool untrack_session_path(LiveSessionRuntime& runtime, const std::filesystem::path& path);

// After a write, append or finish_write: records a Python script's origin (kept for a
// tracked script; user_selected_existing for an untracked file that existed; else a
// content match, the source_ref, the one script read this turn, or agent_authored) and
// saves the runtime state. Other files: nothing.
Status record_written_script_provenance(LiveSessionRuntime& runtime, const std::filesystem::path& path,
                                        bool existed_before, const std::optional<std::string>& source_ref);

// After a cp or mv: records every Python script that arrived at the destination, drops
// the old records of a move, and saves the runtime state (always).
Status track_copy_or_move(LiveSessionRuntime& runtime, const std::filesystem::path& source,
                          const std::filesystem::path& destination, std::optional<PathHandleKind> source_kind,
                          std::string_view source_ref, bool is_move);

}  // namespace halvet
