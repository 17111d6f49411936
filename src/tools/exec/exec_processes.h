#pragma once
// Managed background processes: the process record with its three slots (child, stdin,
// final state), the bounded output captures fed by the output pumps, the exit poll, the
// status and list answers, the registry mirror of live processes, and the stops of one
// process, of a session's processes and of all of them at program exit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "platform/process.h"
#include "tools/exec/exec_runtime_state.h"
#include "tools/exec/exec_output.h"
#include "tools/exec/exec_prepare.h"
#include "tools/exec/exec_registry.h"

namespace halvet {

inline constexpr std::size_t kExecTailMaxBytes = 16000;
inline constexpr std::size_t kExecPumpChunkBytes = 4096;
inline constexpr std::size_t kExecPreviewChars = 2000;
// What a background child's output pipes may grow to, and the pause between the reads of
// its pumps: a steady writer's output reaches the files and captures in a few large pieces
// per second rather than one piece per write of the child. All background children share
// one reader thread (see platform::SpawnOptions).
inline constexpr std::size_t kExecPumpPipeBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kExecPumpBatch{40};

struct ExecProcessFinalState {
  std::string status;  // "exited" or "killed"
  std::optional<std::int32_t> exit_code;
  std::uint64_t finished_at_ms = 0;
  bool operator==(const ExecProcessFinalState&) const = default;
};

// The live capture of one output stream of a background process.
struct ExecOutputCapture {
  std::optional<ExecStreamArtifact> artifact;  // as created, sizes 0
  std::atomic<std::uint64_t> total_bytes{0};
  std::atomic<std::uint64_t> total_chars{0};
  std::atomic<std::uint64_t> stored_bytes{0};  // bytes the artifact file received
  std::mutex tail_mutex;
  // The tail is tail.substr(tail_start): at most 16,000 bytes, from a character boundary.
  // The bytes before tail_start are erased only once there are more than 16,000 of them,
  // so appending costs no move of the whole tail per chunk.
  std::string tail;
  std::size_t tail_start = 0;
  bool truncated = false;
};

struct ExecOutputSnapshot {
  std::string tail;
  std::optional<ExecStreamArtifact> artifact;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_chars = 0;
  std::uint64_t stored_bytes = 0;
  bool truncated = false;
};

// Cuts the front so at most `max_bytes` remain, starting at a character; true when it cut.
bool keep_last_bytes(std::string& text, std::size_t max_bytes);
// Decodes the chunk on its own, counts it and appends it to the tail.
void append_exec_output_chunk(ExecOutputCapture& capture, std::string_view chunk);
// What one read delivered, as append_exec_output_chunk of each 4,096-byte piece in turn
// (the same totals and tail), without copying pieces that the tail would drop again.
void append_exec_output(ExecOutputCapture& capture, std::string_view bytes);
ExecOutputSnapshot snapshot_exec_output(ExecOutputCapture& capture);

struct ManagedExecProcess {
  std::string process_id;
  std::string session_id;
  std::string command;
  std::vector<std::string> args;
  std::string cwd_ref;
  std::string cwd_path;
  std::vector<ExecPublishedPathHandle> output_handles;
  std::vector<std::string> env_keys;
  std::vector<ExecStreamArtifact> stream_artifacts;  // stdout, stderr
  std::shared_ptr<ExecOutputCapture> stdout_capture;
  std::shared_ptr<ExecOutputCapture> stderr_capture;
  std::uint64_t started_at_ms = 0;

  // The child slot: kills, waits and pid reads. The process object lives as long as this
  // record; releasing the last handle ends its group.
  std::mutex child_mutex;
  std::unique_ptr<platform::Process> child;
  // The stdin slot: open from the spawn until a write closes it, an exit poll sees the end
  // or a stop.
  std::mutex stdin_mutex;
  bool stdin_open = false;
  std::mutex final_mutex;
  std::optional<ExecProcessFinalState> final_state;
};

// "EXEC_PROCESS_NOT_FOUND: '<id>'" or "EXEC_PROCESS_SCOPE_VIOLATION: process '<id>' does
// not belong to this session".
Result<std::shared_ptr<ManagedExecProcess>> find_session_exec_process(ExecRuntimeState& state,
                                                                      std::string_view session_id,
                                                                      std::string_view process_id);
bool exec_process_stdin_open(ManagedExecProcess& process);
// The stored final state, or a look at the child without waiting that stores "exited"
// and closes stdin when it has ended; none while it runs.
Result<std::optional<ExecProcessFinalState>> poll_exec_process_exit(ManagedExecProcess& process);
std::optional<std::uint32_t> exec_process_pid(ManagedExecProcess& process);

// What a background start needs besides the plan.
struct ExecBackgroundStart {
  std::string session_id;
  std::string request_id;
  std::string tool_call_id;
};

// Creates the two stream files, starts the child with a stdin pipe and its output pumps,
// enters it in the table and records it in the registry; answers the start result. A
// failure before the spawn leaves no table entry; a registry failure leaves the process
// running and listed.
Result<Json> start_background_exec_process(ExecRuntimeState& state, const LiveSessionRuntime& session,
                                           const ExecBackgroundStart& start, const ExecRunPlan& plan);

Result<Json> exec_process_status_snapshot(ManagedExecProcess& process);
Result<Json> exec_process_status_result(ManagedExecProcess& process);
// The control plane's record of a live process.
Result<ExecProcessSnapshot> live_exec_process_snapshot(ManagedExecProcess& process);

// The live process's registry record (polled for its exit first), then upserted into the file.
Result<PersistedExecRecord> persist_exec_process_record(ManagedExecProcess& process);
// The record alone, nothing written.
Result<PersistedExecRecord> exec_process_registry_record(ManagedExecProcess& process);
Result<PersistedExecRegistry> reconcile_exec_registry(ExecRuntimeState& state);
Result<std::optional<PersistedExecRecord>> find_persisted_exec_record(ExecRuntimeState& state,
                                                                      std::string_view session_id,
                                                                      std::string_view process_id);
Result<Json> list_exec_processes(ExecRuntimeState& state, std::string_view session_id);

// How long a stopped group gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kExecStopGrace{3000};

// SIGTERM to the group, up to 3 s for the leader, SIGKILL to the group, reaped. "EXEC_STOP_
// FAILED: ..." when the group cannot be signalled, "E_REQUEST_CANCELLED" when `stop` is
// requested during the wait (the group is killed all the same).
Result<platform::ExitStatus> terminate_exec_process_group(ManagedExecProcess& process, std::stop_token stop);

// Test seam: replaces the signal sent to a stopped group (empty restores kill_group).
using ExecGroupSignal = std::function<Status(platform::Process&, int signal)>;
void set_exec_group_signal_for_tests(ExecGroupSignal signal);

// Stops every live process of the session, removes them from the table and their
// records from the registry; the larger of both counts.
Result<std::size_t> stop_session_exec_processes(ExecRuntimeState& state, std::string_view session_id,
                                                std::stop_token stop = {});
// Program exit: SIGTERM to every group at once, up to 3 s, then SIGKILL and reap.
void stop_all_exec_processes(ExecRuntimeState& state);

}  // namespace halvet
