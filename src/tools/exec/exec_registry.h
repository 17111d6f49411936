#pragma once
// The exec registry file <app data root>/exec/processes.json: the records of background
// processes kept across restarts, read and replaced whole under one process-wide lock;
// the upkeep of its records (upsert, session folders gone, orphans after a restart) and
// the answers built from a recovered record; the control plane's process records.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/exec/exec_prepare.h"

namespace halvet {

inline constexpr std::size_t kExecRegistryMaxRecords = 200;
inline constexpr std::string_view kExecRecoveryNote =
    "Halvet restarted before this background process could be reattached.";

struct PersistedExecRecord {
  std::string process_id;
  std::string session_id;
  std::string command;
  std::vector<std::string> args;
  std::string cwd_ref;
  std::string cwd_path;
  std::vector<ExecPublishedPathHandle> output_handles;
  std::vector<std::string> env_keys;
  std::uint64_t started_at_ms = 0;
  std::uint64_t last_seen_at_ms = 0;
  std::optional<std::uint64_t> finished_at_ms;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint32_t> pid;
  std::string status;
  bool stdin_open = false;
  bool background = true;
  bool orphaned = false;
  std::optional<std::string> recovery_note;

  static Result<PersistedExecRecord> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const PersistedExecRecord&) const = default;
};

struct PersistedExecRegistry {
  std::vector<PersistedExecRecord> processes;
  std::uint64_t updated_at_ms = 0;

  static Result<PersistedExecRegistry> from_json(const Json& value);
  OrderedJson to_json() const;
};

// <app data root>/exec, created with its parents on every call.
Result<std::filesystem::path> exec_registry_dir();
// A missing or blank file reads as the empty registry.
Result<PersistedExecRegistry> read_exec_registry();
// Sorted by last_seen_at_ms (largest first, stable), cut to 200, stamped now, written
// pretty (two spaces, no final line feed) through an atomic replacement.
Status write_exec_registry(const PersistedExecRegistry& registry);

// Runs `change` on the registry read from the file while holding the registry lock, and
// writes it back when `change` answers true. Every read-change-write cycle goes through
// here, so concurrent cycles never lose each other's changes.
Result<PersistedExecRegistry> update_exec_registry(const std::function<bool(PersistedExecRegistry&)>& change);

// Replaces the record with the same process_id in place, else appends; sorts and caps.
void upsert_exec_registry_record(std::vector<PersistedExecRecord>& records, PersistedExecRecord record);

// Removes the records whose session has no folder left under the sessions root; a root or
// listing that fails keeps the record.
void drop_records_without_session_folder(std::vector<PersistedExecRecord>& records);

// Whether the process a record names is gone: kill(pid, 0) says ESRCH, /proc shows it as a
// zombie, or the process under that pid started over 5 s after started_at_ms (a reused
// pid). Any other answer (EPERM included) counts as still there.
bool exec_record_process_gone(std::uint32_t pid, std::uint64_t started_at_ms);
using ExecProcessGoneCheck = std::function<bool(std::uint32_t pid, std::uint64_t started_at_ms)>;

// Orphans the running background records that are not live and closes the orphans whose
// process is gone; true when something must be written.
bool mark_orphaned_exec_records(std::vector<PersistedExecRecord>& records, const std::set<std::string>& live_ids,
                                const ExecProcessGoneCheck& gone = exec_record_process_gone);

// Removes the session's records; the number removed (the file is written only then).
Result<std::size_t> remove_session_exec_records(std::string_view session_id);

// "EXEC_PROCESS_UNMANAGED_AFTER_RESTART: process '<id>' is only available as a recovered
// record and can no longer accept interactive control", plus ": <note>" for a non-blank note.
std::string unmanaged_after_restart_error(std::string_view process_id, const std::optional<std::string>& note);
Json recovered_exec_record_json(const PersistedExecRecord& record, std::string_view action);
Json recovered_exec_status_answer(const PersistedExecRecord& record);

// One process in the control plane's list (fields written in declared order).
struct ExecProcessSnapshot {
  std::string process_id;
  std::string session_id;
  std::string status;
  std::string command;
  std::vector<std::string> args;
  std::string cwd_ref;
  std::string cwd;
  std::optional<std::uint32_t> pid;
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> finished_at_ms;
  std::optional<std::int32_t> exit_code;
  bool stdin_open = false;
  std::vector<std::string> env_keys;
  std::string stdout_preview;
  std::string stderr_preview;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  std::string registry_scope;
  bool orphaned = false;
  std::optional<std::string> recovery_note;

  OrderedJson to_json() const;
};

struct ExecProcessStateCounts {
  std::uint64_t running = 0;
  std::uint64_t finished = 0;
  std::uint64_t orphaned = 0;
  bool operator==(const ExecProcessStateCounts&) const = default;
};

struct ExecProcessListSummary {
  std::uint64_t total_count = 0;
  std::uint64_t live_count = 0;
  std::uint64_t running_count = 0;
  std::uint64_t finished_count = 0;
  std::uint64_t orphaned_count = 0;
  std::vector<ExecProcessSnapshot> items;

  OrderedJson to_json() const;
};

ExecProcessSnapshot persisted_exec_record_snapshot(const PersistedExecRecord& record);
ExecProcessStateCounts count_exec_process_states(const std::vector<ExecProcessSnapshot>& items);
// The summary of items already ordered newest first.
ExecProcessListSummary summarize_exec_processes(std::vector<ExecProcessSnapshot> items);

}  // namespace halvet
