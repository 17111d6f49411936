/*
 * Runs background exec processes from start to stop. Starting one opens its two stream files,
 * spawns the child with callbacks that feed file and in-memory tail, puts the process in the
 * shared map and saves a record of it. Status, list and record calls first poll the child, which
 * stores its final state on exit, and then read the captures. The map's mutex is held just long
 * enough to copy pointers or ids or change entries, and the child, stdin, final state and tail of
 * a process each have their own lock. Listing also merges in saved records whose process is not in
 * the map.
 */
#include "tools/exec/exec_processes.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "infra/cancel.h"
#include "infra/crypto.h"
#include "infra/text.h"
#include "infra/time.h"
#include "platform/orphan_reaper.h"
#include "tools/exec/exec_foreground.h"

namespace halvet {

namespace {

// Guards the override slot below, which may be replaced while another thread is sending a signal.
// Both are function-local statics, built on first use.
std::mutex& group_signal_mutex() {
  static std::mutex m;
  return m;
}
ExecGroupSignal& group_signal_override() {
  static ExecGroupSignal fn;
  return fn;
}

Status signal_exec_group(platform::Process& child, int sig) {
  ExecGroupSignal fn;
  {
    std::lock_guard lock(group_signal_mutex());
    // The function is copied under the lock and called after its release, so a slow signal does
    // not block other senders and an override may itself replace the slot.
    fn = group_signal_override();
  }
  return fn ? fn(child, sig) : child.kill_group(sig);
}

void close_exec_stdin(ManagedExecProcess& process) {
  std::lock_guard lock(process.stdin_mutex);
  // Test, close and reset happen under one lock, so two threads ending the same process do not
  // close stdin twice.
  if (process.stdin_open) process.child->close_stdin();
  process.stdin_open = false;
}

void store_final_state(ManagedExecProcess& process, ExecProcessFinalState state) {
  std::lock_guard lock(process.final_mutex);
  process.final_state = std::move(state);
}

std::optional<ExecProcessFinalState> stored_final_state(ManagedExecProcess& process) {
  std::lock_guard lock(process.final_mutex);
  // Returns a copy, so the caller can read it after the lock is gone.
  return process.final_state;
}

// Newest started_at_ms first, stable.
void sort_newest_first(std::vector<std::shared_ptr<ManagedExecProcess>>& processes) {
  std::ranges::stable_sort(processes, [](const auto& a, const auto& b) { return a->started_at_ms > b->started_at_ms; });
}

}  // namespace

// Cuts text from the front and then moves on past UTF-8 continuation bytes, so the result does not
// begin inside a character. It can therefore be shorter than the limit: "aé" is 3 bytes, and with
// a limit of 1 the cut lands on the second byte of "é" and leaves an empty string. Returns whether
// anything was removed.
bool keep_last_bytes(std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return false;
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  text.erase(0, start);
  return true;
}

namespace {

// Counts one chunk and, when `to_tail`, appends its decoded text to the tail. An ill-formed
// sequence counts one character, as the U+FFFD replacing it does; well-formed text is
// appended as it stands.
void add_exec_output_chunk(ExecOutputCapture& capture, std::string_view chunk, bool to_tail) {
  const bool ascii = is_ascii(chunk);
  // Both totals grow for each chunk, including those that skip the tail, and they do so before the
  // tail lock is taken. A reader can thus see totals slightly ahead of the tail.
  capture.total_bytes.fetch_add(chunk.size());
  // In ASCII text each byte is one character, so the slower count is skipped.
  capture.total_chars.fetch_add(ascii ? chunk.size() : scalar_count(chunk));
  if (!to_tail) return;
  std::string repaired;
  if (!ascii && !is_valid_utf8(chunk)) repaired = sanitize_utf8(chunk);
  // An empty repaired string means the chunk was well-formed, because repairing an ill-formed
  // chunk puts at least one replacement character in it.
  const std::string_view text = repaired.empty() ? chunk : std::string_view(repaired);
  std::lock_guard lock(capture.tail_mutex);
  std::string& tail = capture.tail;
  tail.append(text);
  // keep_last_bytes on the live part, with the cut recorded as a new start.
  if (tail.size() - capture.tail_start > kExecTailMaxBytes) {
    std::size_t start = tail.size() - kExecTailMaxBytes;
    while (start < tail.size() && (static_cast<unsigned char>(tail[start]) & 0xC0) == 0x80) ++start;
    // Moving the start avoids shifting up to 16,000 bytes for each chunk. The bytes before
    // tail_start are dead, so readers of the tail must begin there.
    capture.tail_start = start;
    capture.truncated = true;
  }
  // The dead part is erased once it exceeds the limit itself. Between calls the buffer therefore
  // holds at most two limits' worth of bytes, 32,000, and the cost of erasing is spread over many
  // chunks.
  if (capture.tail_start > kExecTailMaxBytes) {
    tail.erase(0, capture.tail_start);
    capture.tail_start = 0;
  }
}

}  // namespace

void append_exec_output_chunk(ExecOutputCapture& capture, std::string_view chunk) {
  add_exec_output_chunk(capture, chunk, true);
}

void append_exec_output(ExecOutputCapture& capture, std::string_view bytes) {
  // A chunk's text is never shorter than its bytes, and a chunk of more than 3 bytes that
  // pushes the tail past its limit cuts it back to the last 16,000 bytes whatever came
  // before. So once the chunks after one hold 16,003 bytes or more (a last chunk of at most
  // 3 bytes aside), that chunk's text cannot reach the tail and is only counted.
  const std::size_t chunks = (bytes.size() + kExecPumpChunkBytes - 1) / kExecPumpChunkBytes;
  // The size of the final chunk, which may be short; the test for zero chunks keeps empty input
  // from wrapping around.
  const std::size_t last = bytes.size() - (chunks == 0 ? 0 : (chunks - 1) * kExecPumpChunkBytes);
  const std::size_t reach = bytes.size() - (last <= 3 ? last : 0);
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t offset = i * kExecPumpChunkBytes;
    // Counts the bytes that follow this chunk, with 0 in place of a negative result. For 24,000
    // bytes in chunks of 4,096, the first chunk has 19,904 after it and is just counted; the
    // second has 15,808, fewer than 16,003, so it goes to the tail.
    const std::size_t after = reach > offset + kExecPumpChunkBytes ? reach - offset - kExecPumpChunkBytes : 0;
    add_exec_output_chunk(capture, bytes.substr(offset, kExecPumpChunkBytes), after < kExecTailMaxBytes + 3);
  }
}

ExecOutputSnapshot snapshot_exec_output(ExecOutputCapture& capture) {
  std::lock_guard lock(capture.tail_mutex);
  // The fields are evaluated in this order, so total_bytes is loaded before stored_bytes. The pump
  // updates the stored count first, so a smaller stored value means bytes missing from the file
  // and not a read caught halfway. Swapping the fields would lose that guarantee.
  return {capture.tail.substr(capture.tail_start),
          capture.artifact,
          capture.total_bytes.load(),
          capture.total_chars.load(),
          capture.stored_bytes.load(),
          capture.truncated};
}

Result<std::shared_ptr<ManagedExecProcess>> find_session_exec_process(ExecRuntimeState& state,
                                                                      std::string_view session_id,
                                                                      std::string_view process_id) {
  std::shared_ptr<ManagedExecProcess> found;
  {
    std::lock_guard lock(state.mutex);
    auto it = state.processes_by_id.find(std::string(process_id));
    // The copied pointer keeps the process alive after the lock is released, even if a stop call
    // erases the map entry meanwhile.
    if (it != state.processes_by_id.end()) found = it->second;
  }
  if (!found) return fail("EXEC_PROCESS_NOT_FOUND: '" + std::string(process_id) + "'");
  // The id exists but belongs to another session; this gets its own error code, separate from an
  // unknown id.
  if (found->session_id != session_id)
    return fail("EXEC_PROCESS_SCOPE_VIOLATION: process '" + std::string(process_id) +
                "' does not belong to this session");
  return found;
}

bool exec_process_stdin_open(ManagedExecProcess& process) {
  std::lock_guard lock(process.stdin_mutex);
  return process.stdin_open;
}

std::optional<std::uint32_t> exec_process_pid(ManagedExecProcess& process) {
  std::lock_guard lock(process.child_mutex);
  auto pid = process.child->unreaped_pid();
  // A reaped child has no pid to report, since the system may give that number to another process.
  if (!pid) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

// Finds out without blocking on the child whether it has ended. A stored state is returned first,
// so a process recorded as "killed" is not later relabelled "exited". Otherwise the child is tried
// once; an empty result means it is still running, and an exit closes stdin and stores the state
// for later callers.
Result<std::optional<ExecProcessFinalState>> poll_exec_process_exit(ManagedExecProcess& process) {
  if (auto stored = stored_final_state(process)) return stored;
  std::optional<platform::ExitStatus> ended;
  {
    std::lock_guard lock(process.child_mutex);
    ended = process.child->try_wait();
  }
  if (!ended) return std::optional<ExecProcessFinalState>();
  ExecProcessFinalState state{"exited", exec_exit_code(*ended), now_epoch_ms_clamped()};
  close_exec_stdin(process);
  store_final_state(process, state);
  return std::optional<ExecProcessFinalState>(std::move(state));
}

namespace {

// The sink and capture one pump feeds. The file takes what one read delivered in one write;
// the capture takes it in chunks of at most 4,096 bytes, as the pipe would hand them out one
// read at a time. The file is written first, so the stored count never trails the total.
platform::OutputCallback exec_output_pump(std::shared_ptr<ExecOutputCapture> capture, UniqueFd file) {
  // The shared pointer gives each copy of the callback the same file and the same byte count. The
  // size cap is read here, so a later override does not affect a process already started.
  auto sink = std::make_shared<CappedFileSink>(std::move(file), stream_artifact_max_bytes());
  return [capture = std::move(capture), sink](std::string_view bytes) {
    (void)sink->write(bytes);  // a failed write is dropped; the bytes still reach the capture
    // Stores the sink's running count, not this piece's size, so the value stops growing at the
    // cap or after a failed write.
    capture->stored_bytes.store(sink->written());
    append_exec_output(*capture, bytes);
  };
}

Json background_start_result(ManagedExecProcess& p, std::optional<std::uint32_t> pid, bool stdin_open,
                             const ArtifactLineageArgs& lineage) {
  Json out = {{"action", "run"},
              {"args", p.args},
              {"background", true},
              {"command", p.command},
              {"cwd", p.cwd_path},
              {"cwd_ref", p.cwd_ref},
              {"env_keys", p.env_keys},
              {"pid", pid ? Json(*pid) : Json(nullptr)},
              {"process_id", p.process_id},
              {"registry_scope", "app_process_memory"},
              {"started_at_ms", p.started_at_ms},
              {"status", "running"},
              {"stdin_open", stdin_open},
              {"success", true}};
  attach_path_handles(out, p.output_handles);
  attach_stream_artifacts(out, p.stream_artifacts);
  attach_artifact_lineage(out, lineage);
  return out;
}

}  // namespace

Result<Json> start_background_exec_process(ExecRuntimeState& state, const LiveSessionRuntime& session,
                                           const ExecBackgroundStart& start, const ExecRunPlan& plan) {
  // Files are created and opened before the spawn, so a failure in this part returns without
  // leaving a child behind.
  auto out_artifact = create_stream_artifact(session, start.request_id, start.tool_call_id, "stdout");
  if (!out_artifact) return fail(std::move(out_artifact.error()));
  auto err_artifact = create_stream_artifact(session, start.request_id, start.tool_call_id, "stderr");
  if (!err_artifact) return fail(std::move(err_artifact.error()));
  auto out_file = open_stream_artifact_for_append(*out_artifact);
  if (!out_file) return fail(std::move(out_file.error()));
  auto err_file = open_stream_artifact_for_append(*err_artifact);
  if (!err_file) return fail(std::move(err_file.error()));

  auto process = std::make_shared<ManagedExecProcess>();
  process->output_handles = plan.output_handles;
  process->output_handles.push_back(stream_artifact_path_handle(*out_artifact));
  process->output_handles.push_back(stream_artifact_path_handle(*err_artifact));
  // These copies keep the sizes of 0 from creation; status calls fill in live numbers from the
  // captures.
  process->stream_artifacts = {*out_artifact, *err_artifact};
  // The captures must exist before the spawn because the output callbacks hold them. They are
  // shared, so a callback can go on using its capture independently of the process object.
  process->stdout_capture = std::make_shared<ExecOutputCapture>();
  process->stdout_capture->artifact = *out_artifact;
  process->stderr_capture = std::make_shared<ExecOutputCapture>();
  process->stderr_capture->artifact = *err_artifact;

  // The executable the approval checked, not a second lookup that may find another.
  const std::filesystem::path program = plan.executable.empty()
                                            ? resolve_exec_executable(plan.command, plan.folder.cwd_path, plan.env)
                                            : plan.executable;
  platform::SpawnOptions options =
      configure_exec_child(program, plan.args, plan.folder.cwd_path, plan.env, platform::StdinMode::pipe);
  options.output_pipe_bytes = kExecPumpPipeBytes;
  options.output_batch = kExecPumpBatch;
  options.shared_reader = true;
  // Meant to outlive the call: what it leaves behind is never taken for a finished run's.
  if (options.env) (*options.env)[std::string(platform::kRunTokenEnv)] = "background-" + platform::new_run_token();
  options.on_stdout = exec_output_pump(process->stdout_capture, std::move(*out_file));
  options.on_stderr = exec_output_pump(process->stderr_capture, std::move(*err_file));
  auto child = platform::Process::spawn(options);
  if (!child) return fail(exec_spawn_failed(plan.command, child.error()));
  // Taken before the child is moved into the process below. The start answer reports this pid even
  // if the child has ended by then.
  const std::optional<std::uint32_t> pid = static_cast<std::uint32_t>(child->pid());

  process->child = std::make_unique<platform::Process>(std::move(*child));
  process->stdin_open = true;
  process->process_id = "exec-" + uuid_v4();
  process->session_id = start.session_id;
  process->command = plan.command;
  process->args = plan.args;
  process->cwd_ref = plan.folder.cwd_ref;
  process->cwd_path = plan.folder.cwd_path;
  process->env_keys = plan.env.env_keys;
  // The last field set before the process becomes visible. These plain members have no lock, so
  // they must be complete before the map entry is made and stay unchanged afterwards.
  process->started_at_ms = now_epoch_ms_clamped();
  {
    std::lock_guard lock(state.mutex);
    // The map entry comes before the saved record. The other way round, a reconcile running in
    // between could find a record whose id is not among the live ones and mark it orphaned.
    state.processes_by_id[process->process_id] = process;
  }
  if (auto persisted = persist_exec_process_record(*process); !persisted) return fail(std::move(persisted.error()));
  return background_start_result(*process, pid, exec_process_stdin_open(*process), plan.lineage);
}

Result<Json> exec_process_status_snapshot(ManagedExecProcess& p) {
  // Polling comes first because it may reap the child and close stdin. Reading those values
  // earlier could pair the status "exited" with an open stdin or a pid.
  auto final_state = poll_exec_process_exit(p);
  if (!final_state) return fail(std::move(final_state.error()));
  const ExecOutputSnapshot out = snapshot_exec_output(*p.stdout_capture);
  const ExecOutputSnapshot err = snapshot_exec_output(*p.stderr_capture);
  const bool stdin_open = exec_process_stdin_open(p);
  const std::optional<std::uint32_t> pid = exec_process_pid(p);
  // The truncated flags below also compare with this limit: with the default of 8000, a stream of
  // 9,000 ASCII characters still fits in the tail but is reported as truncated.
  const std::size_t limit = inline_output_limit();
  const auto& fs = *final_state;
  Json s = {{"success", true},
            {"action", "status"},
            {"process_id", p.process_id},
            {"status", fs ? fs->status : "running"},
            {"command", p.command},
            {"args", p.args},
            {"cwd_ref", p.cwd_ref},
            {"cwd", p.cwd_path},
            {"pid", pid ? Json(*pid) : Json(nullptr)},
            {"started_at_ms", p.started_at_ms},
            {"finished_at_ms", fs ? Json(fs->finished_at_ms) : Json(nullptr)},
            {"exit_code", fs && fs->exit_code ? Json(*fs->exit_code) : Json(nullptr)},
            {"stdin_open", stdin_open},
            {"env_keys", p.env_keys},
            {"stdout_preview", truncate_chars(out.tail, kExecPreviewChars)},
            {"stderr_preview", truncate_chars(err.tail, kExecPreviewChars)},
            {"stdout_size_bytes", out.total_bytes},
            {"stderr_size_bytes", err.total_bytes},
            {"stdout_size_chars", out.total_chars},
            {"stderr_size_chars", err.total_chars},
            {"stdout_truncated", out.truncated || out.total_chars > limit},
            {"stderr_truncated", err.truncated || err.total_chars > limit},
            {"registry_scope", "app_process_memory"}};
  attach_path_handles(s, p.output_handles);
  std::vector<ExecStreamArtifact> artifacts;
  for (const ExecOutputSnapshot* snap : {&out, &err}) {
    if (!snap->artifact) continue;
    // Works on a copy, so the sizes can be replaced with the live totals without touching the
    // capture's own record.
    ExecStreamArtifact a = *snap->artifact;
    a.size_bytes = snap->total_bytes;
    a.size_chars = snap->total_chars;
    // Set just when the file holds less than the stream delivered, whether through the cap or a
    // failed write.
    if (snap->stored_bytes < snap->total_bytes) a.stored_bytes = snap->stored_bytes;
    artifacts.push_back(std::move(a));
  }
  attach_stream_artifacts(s, artifacts);
  return s;
}

Result<Json> exec_process_status_result(ManagedExecProcess& p) {
  auto s = exec_process_status_snapshot(p);
  if (!s) return s;
  // The tails are read a second time here, so for a running process the text may be newer than the
  // previews and sizes already in the answer. It starts from the kept tail, not from the beginning
  // of a long stream.
  const std::size_t limit = inline_output_limit();
  (*s)["stdout"] = truncate_chars(snapshot_exec_output(*p.stdout_capture).tail, limit);
  (*s)["stderr"] = truncate_chars(snapshot_exec_output(*p.stderr_capture).tail, limit);
  return s;
}

// Gives the status as a struct instead of JSON, polling first for the same reason. Its truncated
// flags say just whether the tail was cut and leave out the inline limit, so they can differ from
// the JSON status of the same process.
Result<ExecProcessSnapshot> live_exec_process_snapshot(ManagedExecProcess& p) {
  auto final_state = poll_exec_process_exit(p);
  if (!final_state) return fail(std::move(final_state.error()));
  const ExecOutputSnapshot out = snapshot_exec_output(*p.stdout_capture);
  const ExecOutputSnapshot err = snapshot_exec_output(*p.stderr_capture);
  ExecProcessSnapshot s;
  s.process_id = p.process_id;
  s.session_id = p.session_id;
  s.status = *final_state ? (*final_state)->status : "running";
  s.command = p.command;
  s.args = p.args;
  s.cwd_ref = p.cwd_ref;
  s.cwd = p.cwd_path;
  s.pid = exec_process_pid(p);
  s.started_at_ms = p.started_at_ms;
  if (*final_state) {
    s.finished_at_ms = (*final_state)->finished_at_ms;
    s.exit_code = (*final_state)->exit_code;
  }
  s.stdin_open = exec_process_stdin_open(p);
  s.env_keys = p.env_keys;
  s.stdout_preview = truncate_chars(out.tail, kExecPreviewChars);
  s.stderr_preview = truncate_chars(err.tail, kExecPreviewChars);
  s.stdout_truncated = out.truncated;
  s.stderr_truncated = err.truncated;
  s.registry_scope = "app_process_memory";
  return s;
}

Result<PersistedExecRecord> persist_exec_process_record(ManagedExecProcess& p) {
  // The record is built before the registry update begins, so the update callback takes none of
  // the process locks.
  auto r = exec_process_registry_record(p);
  if (!r) return r;
  auto updated = update_exec_registry([&r](PersistedExecRegistry& registry) {
    upsert_exec_registry_record(registry.processes, *r);
    // Reports a change in each case, because even an otherwise equal record carries a new
    // last-seen time.
    return true;
  });
  if (!updated) return fail(std::move(updated.error()));
  return r;
}

Result<PersistedExecRecord> exec_process_registry_record(ManagedExecProcess& p) {
  // Polls before reading stdin and pid, so a record marked "exited" does not carry values from
  // before the exit.
  auto final_state = poll_exec_process_exit(p);
  if (!final_state) return fail(std::move(final_state.error()));
  PersistedExecRecord r;
  r.stdin_open = exec_process_stdin_open(p);
  r.pid = exec_process_pid(p);
  r.process_id = p.process_id;
  r.session_id = p.session_id;
  r.command = p.command;
  r.args = p.args;
  r.cwd_ref = p.cwd_ref;
  r.cwd_path = p.cwd_path;
  r.output_handles = p.output_handles;
  r.env_keys = p.env_keys;
  r.started_at_ms = p.started_at_ms;
  r.status = *final_state ? (*final_state)->status : "running";
  if (*final_state) {
    r.exit_code = (*final_state)->exit_code;
    r.finished_at_ms = (*final_state)->finished_at_ms;
  }
  r.last_seen_at_ms = now_epoch_ms_clamped();
  r.background = true;
  return r;
}

Result<PersistedExecRegistry> reconcile_exec_registry(ExecRuntimeState& state) {
  std::set<std::string> live;
  {
    std::lock_guard lock(state.mutex);
    // The ids are copied so that the map's lock is free again before the registry update runs.
    for (const auto& [id, process] : state.processes_by_id) live.insert(id);
  }
  return update_exec_registry([&live](PersistedExecRegistry& registry) {
    const std::size_t before = registry.processes.size();
    drop_records_without_session_folder(registry.processes);
    const bool dropped = registry.processes.size() != before;
    // Kept in its own variable on purpose: written directly into the return expression, the
    // marking would be skipped whenever a record had been dropped.
    const bool marked = mark_orphaned_exec_records(registry.processes, live);
    return dropped || marked;
  });
}

Result<std::optional<PersistedExecRecord>> find_persisted_exec_record(ExecRuntimeState& state,
                                                                      std::string_view session_id,
                                                                      std::string_view process_id) {
  // Reconciling first means the record returned already shows whether its process was found
  // orphaned.
  auto registry = reconcile_exec_registry(state);
  if (!registry) return fail(std::move(registry.error()));
  for (const auto& r : registry->processes)
    if (r.process_id == process_id && r.session_id == session_id) return std::optional<PersistedExecRecord>(r);
  // No match is a success with an empty value. A record of another session also ends here, unlike
  // the live lookup, which fails with a scope error.
  return std::optional<PersistedExecRecord>();
}

namespace {

std::uint64_t started_at_of(const Json& item) {
  const Json* v = json_member(item, "started_at_ms");
  if (v == nullptr || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto signed_value = v->get<std::int64_t>();
  // Negative values become 0, as missing or non-integer ones do above, so such items sort behind
  // those with a real start time.
  return signed_value < 0 ? 0 : static_cast<std::uint64_t>(signed_value);
}

}  // namespace

Result<Json> list_exec_processes(ExecRuntimeState& state, std::string_view session_id) {
  std::vector<std::shared_ptr<ManagedExecProcess>> live;
  {
    std::lock_guard lock(state.mutex);
    for (const auto& [id, process] : state.processes_by_id)
      if (process->session_id == session_id) live.push_back(process);
  }
  sort_newest_first(live);
  std::set<std::string> live_ids;
  std::vector<Json> items;
  for (const auto& process : live) {
    // Remembered so that the saved record of the same process is not listed a second time.
    live_ids.insert(process->process_id);
    auto snapshot = exec_process_status_snapshot(*process);
    if (!snapshot) return fail(std::move(snapshot.error()));
    items.push_back(std::move(*snapshot));
    (void)persist_exec_process_record(*process);
  }
  // Runs after the live records were saved in the loop, so the registry read here has their
  // current state. A failed save there does not stop the listing, since the item comes from the
  // live snapshot.
  auto registry = reconcile_exec_registry(state);
  if (!registry) return fail(std::move(registry.error()));
  std::vector<PersistedExecRecord> recovered;
  for (const auto& r : registry->processes)
    if (r.session_id == session_id) recovered.push_back(r);
  std::ranges::stable_sort(recovered, [](const auto& a, const auto& b) { return a.started_at_ms > b.started_at_ms; });
  for (const auto& r : recovered)
    if (!live_ids.contains(r.process_id)) items.push_back(recovered_exec_record_json(r, "list"));
  // Both groups are already sorted, but merging them needs another pass. The sort is stable, so
  // with equal start times a live process stays ahead of a recovered one.
  std::ranges::stable_sort(items, [](const Json& a, const Json& b) { return started_at_of(a) > started_at_of(b); });
  Json answer = {{"success", true}, {"action", "list"}, {"count", items.size()}};
  // The count is taken in the statement before, because the move leaves the vector unspecified.
  answer["processes"] = Json(std::move(items));
  return answer;
}

void set_exec_group_signal_for_tests(ExecGroupSignal signal) {
  std::lock_guard lock(group_signal_mutex());
  // An empty function restores the real group signal.
  group_signal_override() = std::move(signal);
}

Result<platform::ExitStatus> terminate_exec_process_group(ManagedExecProcess& process, std::stop_token stop) {
  // Held through the whole sequence, so a poll or pid query for this process waits until the stop
  // is over.
  std::lock_guard lock(process.child_mutex);
  platform::Process& child = *process.child;
  if (Status s = signal_exec_group(child, SIGTERM); !s)
    return fail("EXEC_STOP_FAILED: failed to terminate process '" + process.process_id + "': " + s.error());
  // Comes back with a status if the leader exits in time, and with none if the grace period runs
  // out or the caller cancels.
  auto status = child.wait_until(std::chrono::steady_clock::now() + kExecStopGrace, stop);
  // The group goes in any case, stragglers and a leader that ignored SIGTERM included.
  (void)signal_exec_group(child, SIGKILL);
  // Checked after SIGKILL, so a cancelled request has still sent the final signal; what it gives
  // up is waiting for the exit status.
  if (!status && stop.stop_requested()) return fail(std::string(kRequestCancelled));
  // Reached when the leader outlived the grace period. It has been sent SIGKILL by now, and this
  // wait collects its status.
  if (!status) status = child.wait(stop);
  if (!status) return fail(std::string(kRequestCancelled));
  return *status;
}

Result<std::size_t> stop_session_exec_processes(ExecRuntimeState& state, std::string_view session_id,
                                                std::stop_token stop) {
  std::vector<std::shared_ptr<ManagedExecProcess>> taken;
  {
    std::lock_guard lock(state.mutex);
    for (const auto& [id, process] : state.processes_by_id)
      if (process->session_id == session_id) taken.push_back(process);
  }
  // The processes stay in the map while they are being stopped. If one fails, the call returns
  // early and a repeated call finds them again, passing over those whose final state is already
  // stored.
  for (const auto& process : taken) {
    auto final_state = poll_exec_process_exit(*process);
    if (!final_state) return fail(std::move(final_state.error()));
    if (*final_state) continue;
    auto status = terminate_exec_process_group(*process, stop);
    if (!status) return fail(std::move(status.error()));
    close_exec_stdin(*process);
    // Stored once the termination has returned an exit status, so later polls answer "killed" from
    // here.
    store_final_state(*process, {"killed", exec_exit_code(*status), now_epoch_ms_clamped()});
  }
  if (!taken.empty()) {
    std::lock_guard lock(state.mutex);
    for (const auto& process : taken) state.processes_by_id.erase(process->process_id);
  }
  auto removed = remove_session_exec_records(session_id);
  if (!removed) return fail(std::move(removed.error()));
  // The larger number, not the sum, because a live process usually has a saved record too: 2 live
  // processes and 3 removed records give 3.
  return std::max(taken.size(), *removed);
}

void stop_all_exec_processes(ExecRuntimeState& state) {
  std::vector<std::shared_ptr<ManagedExecProcess>> all;
  {
    std::lock_guard lock(state.mutex);
    for (const auto& [id, process] : state.processes_by_id) all.push_back(process);
  }
  // SIGTERM goes to every group before any waiting starts, so the processes shut down side by
  // side.
  for (const auto& process : all) {
    std::lock_guard lock(process->child_mutex);
    (void)signal_exec_group(*process->child, SIGTERM);
  }
  // One deadline serves them all: with five processes the grace period passes once, not five
  // times. A process reached after the deadline gets no further grace before SIGKILL, and the
  // final wait reaps it.
  const auto deadline = std::chrono::steady_clock::now() + kExecStopGrace;
  for (const auto& process : all) {
    std::lock_guard lock(process->child_mutex);
    (void)process->child->wait_until(deadline, {});
    (void)signal_exec_group(*process->child, SIGKILL);
    (void)process->child->wait();
  }
}

}  // namespace halvet
