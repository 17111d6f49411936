#include "tools/exec/exec_registry.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "infra/files.h"
#include "infra/home.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"
#include "runtime/session/session_folders.h"
#include "tools/exec/exec_output.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

std::mutex& exec_registry_mutex() {
  static std::mutex m;
  return m;
}

OrderedJson handles_json(const std::vector<ExecPublishedPathHandle>& handles) {
  OrderedJson out = OrderedJson::array();
  for (const auto& h : handles) out.push_back(h.to_json());
  return out;
}

template <class T>
OrderedJson optional_json(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

void sort_and_cap(std::vector<PersistedExecRecord>& records) {
  std::ranges::stable_sort(records, [](const auto& a, const auto& b) { return a.last_seen_at_ms > b.last_seen_at_ms; });
  if (records.size() > kExecRegistryMaxRecords) records.resize(kExecRegistryMaxRecords);
}

}  // namespace

Result<PersistedExecRecord> PersistedExecRecord::from_json(const Json& value) {
  PersistedExecRecord r;
  JsonObjectReader in(value, "struct PersistedExecRecord", kPositional);
  in.required("process_id", r.process_id)
      .required("session_id", r.session_id)
      .required("command", r.command)
      .required("args", r.args)
      .required("cwd_ref", r.cwd_ref)
      .required("cwd_path", r.cwd_path)
      .optional_not_null("output_handles", r.output_handles)
      .required("env_keys", r.env_keys)
      .required("started_at_ms", r.started_at_ms)
      .required("last_seen_at_ms", r.last_seen_at_ms)
      .optional("finished_at_ms", r.finished_at_ms)
      .optional("exit_code", r.exit_code)
      .optional("pid", r.pid)
      .required("status", r.status)
      .required("stdin_open", r.stdin_open)
      .required("background", r.background)
      .required("orphaned", r.orphaned)
      .optional("recovery_note", r.recovery_note);
  return in.finish(std::move(r));
}

OrderedJson PersistedExecRecord::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["process_id"] = process_id;
  out["session_id"] = session_id;
  out["command"] = command;
  out["args"] = args;
  out["cwd_ref"] = cwd_ref;
  out["cwd_path"] = cwd_path;
  out["output_handles"] = handles_json(output_handles);
  out["env_keys"] = env_keys;
  out["started_at_ms"] = started_at_ms;
  out["last_seen_at_ms"] = last_seen_at_ms;
  out["finished_at_ms"] = optional_json(finished_at_ms);
  out["exit_code"] = optional_json(exit_code);
  out["pid"] = optional_json(pid);
  out["status"] = status;
  out["stdin_open"] = stdin_open;
  out["background"] = background;
  out["orphaned"] = orphaned;
  out["recovery_note"] = optional_json(recovery_note);
  return out;
}

Result<PersistedExecRegistry> PersistedExecRegistry::from_json(const Json& value) {
  PersistedExecRegistry r;
  JsonObjectReader in(value, "struct PersistedExecRegistry", kPositional);
  in.required("processes", r.processes).required("updated_at_ms", r.updated_at_ms);
  return in.finish(std::move(r));
}

OrderedJson PersistedExecRegistry::to_json() const {
  OrderedJson out = OrderedJson::object();
  OrderedJson list = OrderedJson::array();
  for (const auto& record : processes) list.push_back(record.to_json());
  out["processes"] = std::move(list);
  out["updated_at_ms"] = updated_at_ms;
  return out;
}

Result<fs::path> exec_registry_dir() {
  auto root = app_data_root();
  if (!root) return fail(std::move(root.error()));
  fs::path dir = *root / "exec";
  if (Status made = create_dir_all(dir); !made) return fail(std::move(made.error()));
  return dir;
}

namespace {

Result<PersistedExecRegistry> read_exec_registry_unlocked() {
  auto dir = exec_registry_dir();
  if (!dir) return fail(std::move(dir.error()));
  const fs::path path = *dir / "processes.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return PersistedExecRegistry{};
  auto text = read_file_text(path);
  if (!text) return fail("EXEC_REGISTRY_READ_FAILED: failed to read '" + path.string() + "': " + text.error());
  if (trim(*text).empty()) return PersistedExecRegistry{};
  auto parsed = parse_json_as<PersistedExecRegistry>(*text, JsonParseOptions{.position_in_errors = true});
  if (!parsed) return fail("EXEC_REGISTRY_PARSE_FAILED: failed to parse '" + path.string() + "': " + parsed.error());
  return parsed;
}

Status write_exec_registry_unlocked(const PersistedExecRegistry& registry) {
  PersistedExecRegistry copy = registry;
  sort_and_cap(copy.processes);
  copy.updated_at_ms = now_epoch_ms_clamped();
  auto text = checked_json_text(copy.to_json(), 2);
  if (!text) return fail("EXEC_REGISTRY_SERIALIZE_FAILED: " + text.error());
  auto dir = exec_registry_dir();
  if (!dir) return fail(std::move(dir.error()));
  if (auto written = write_file_atomic_staged(*dir / "processes.json", *text); !written) {
    const AtomicWriteFailure& failure = written.error();
    return fail((failure.at_rename ? "EXEC_REGISTRY_RENAME_FAILED: " : "EXEC_REGISTRY_WRITE_FAILED: ") + failure.text);
  }
  return ok();
}

}  // namespace

Result<PersistedExecRegistry> read_exec_registry() {
  std::lock_guard lock(exec_registry_mutex());
  return read_exec_registry_unlocked();
}

Status write_exec_registry(const PersistedExecRegistry& registry) {
  std::lock_guard lock(exec_registry_mutex());
  return write_exec_registry_unlocked(registry);
}

Result<PersistedExecRegistry> update_exec_registry(const std::function<bool(PersistedExecRegistry&)>& change) {
  std::lock_guard lock(exec_registry_mutex());
  auto registry = read_exec_registry_unlocked();
  if (!registry) return registry;
  if (change(*registry)) {
    if (Status s = write_exec_registry_unlocked(*registry); !s) return fail(std::move(s.error()));
  }
  return registry;
}

void upsert_exec_registry_record(std::vector<PersistedExecRecord>& records, PersistedExecRecord record) {
  auto it = std::ranges::find(records, record.process_id, &PersistedExecRecord::process_id);
  if (it != records.end()) *it = std::move(record);
  else records.push_back(std::move(record));
  sort_and_cap(records);
}

void drop_records_without_session_folder(std::vector<PersistedExecRecord>& records) {
  if (records.empty()) return;
  auto root = sessions_dir();
  if (!root) return;
  // One listing of the root for every record.
  auto listing = SessionFolderListing::read(*root);
  if (!listing) return;
  std::erase_if(records,
                [&](const PersistedExecRecord& record) { return listing->matching(record.session_id).empty(); });
}

namespace {

// Start time of a process in ms since the epoch from /proc, or none.
std::optional<std::uint64_t> proc_start_epoch_ms(std::uint32_t pid, bool& zombie) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return std::nullopt;
  // The command name is in parentheses and may hold blanks: the fields follow the last ")".
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string state;
  fields >> state;
  zombie = state == "Z" || state == "X";
  // Field 3 is the state; the start time is field 22.
  std::string skip;
  for (int i = 4; i < 22; ++i) fields >> skip;
  unsigned long long start_ticks = 0;
  if (!(fields >> start_ticks)) return std::nullopt;
  std::ifstream proc_stat("/proc/stat");
  unsigned long long btime = 0;
  for (std::string key; proc_stat >> key;) {
    if (key == "btime") {
      proc_stat >> btime;
      break;
    }
    std::getline(proc_stat, key);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (btime == 0 || ticks <= 0) return std::nullopt;
  return btime * 1000ULL + start_ticks * 1000ULL / static_cast<unsigned long long>(ticks);
}

}  // namespace

bool exec_record_process_gone(std::uint32_t pid, std::uint64_t started_at_ms) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  bool zombie = false;
  const auto started = proc_start_epoch_ms(pid, zombie);
  if (zombie) return true;
  return started && *started > started_at_ms + 5000;
}

bool mark_orphaned_exec_records(std::vector<PersistedExecRecord>& records, const std::set<std::string>& live_ids,
                                const ExecProcessGoneCheck& gone) {
  bool changed = false;
  for (PersistedExecRecord& r : records) {
    const bool live = live_ids.contains(r.process_id);
    if (r.background && r.status == "running" && !live) {
      r.status = "orphaned";
      r.stdin_open = false;
      r.orphaned = true;
      r.last_seen_at_ms = now_epoch_ms_clamped();
      if (!r.recovery_note) r.recovery_note = std::string(kExecRecoveryNote);
      changed = true;
    }
    if (r.orphaned && r.background && !live && r.pid && *r.pid != 0 && gone(*r.pid, r.started_at_ms)) {
      r.status = "exited";
      r.stdin_open = false;
      r.orphaned = false;
      r.finished_at_ms = now_epoch_ms_clamped();
      r.last_seen_at_ms = now_epoch_ms_clamped();
      r.recovery_note.reset();
      changed = true;
    }
  }
  if (changed) return true;
  const std::size_t before = records.size();
  sort_and_cap(records);
  return records.size() != before;
}

Result<std::size_t> remove_session_exec_records(std::string_view session_id) {
  std::size_t removed = 0;
  auto updated = update_exec_registry([&](PersistedExecRegistry& registry) {
    removed = std::erase_if(registry.processes, [&](const auto& r) { return r.session_id == session_id; });
    return removed > 0;
  });
  if (!updated) return fail(std::move(updated.error()));
  return removed;
}

std::string unmanaged_after_restart_error(std::string_view process_id, const std::optional<std::string>& note) {
  std::string text = "EXEC_PROCESS_UNMANAGED_AFTER_RESTART: process '" + std::string(process_id) +
                     "' is only available as a recovered record and can no longer accept interactive control";
  if (note && !trim(*note).empty()) text += ": " + *note;
  return text;
}

Json recovered_exec_record_json(const PersistedExecRecord& r, std::string_view action) {
  Json out = {{"success", true},
              {"action", action},
              {"process_id", r.process_id},
              {"status", r.status},
              {"background", r.background},
              {"command", r.command},
              {"args", r.args},
              {"cwd_ref", r.cwd_ref},
              {"cwd", r.cwd_path},
              {"pid", r.pid ? Json(*r.pid) : Json(nullptr)},
              {"started_at_ms", r.started_at_ms},
              {"finished_at_ms", r.finished_at_ms ? Json(*r.finished_at_ms) : Json(nullptr)},
              {"exit_code", r.exit_code ? Json(*r.exit_code) : Json(nullptr)},
              {"stdin_open", r.stdin_open},
              {"env_keys", r.env_keys},
              {"stdout_preview", ""},
              {"stderr_preview", ""},
              {"stdout_truncated", false},
              {"stderr_truncated", false},
              {"registry_scope", "persistent_exec_registry"},
              {"orphaned", r.orphaned},
              {"recovery_note", r.recovery_note ? Json(*r.recovery_note) : Json(nullptr)}};
  attach_path_handles(out, r.output_handles);
  return out;
}

Json recovered_exec_status_answer(const PersistedExecRecord& r) {
  Json out = recovered_exec_record_json(r, "status");
  out["stdout"] = "";
  out["stderr"] = "";
  out["message"] = r.orphaned ? unmanaged_after_restart_error(r.process_id, r.recovery_note)
                              : "Recovered exec record is available for inspection only.";
  return out;
}

OrderedJson ExecProcessSnapshot::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["process_id"] = process_id;
  out["session_id"] = session_id;
  out["status"] = status;
  out["command"] = command;
  out["args"] = args;
  out["cwd_ref"] = cwd_ref;
  out["cwd"] = cwd;
  out["pid"] = optional_json(pid);
  out["started_at_ms"] = started_at_ms;
  if (finished_at_ms) out["finished_at_ms"] = *finished_at_ms;
  if (exit_code) out["exit_code"] = *exit_code;
  out["stdin_open"] = stdin_open;
  out["env_keys"] = env_keys;
  out["stdout_preview"] = stdout_preview;
  out["stderr_preview"] = stderr_preview;
  out["stdout_truncated"] = stdout_truncated;
  out["stderr_truncated"] = stderr_truncated;
  out["registry_scope"] = registry_scope;
  out["orphaned"] = orphaned;
  if (recovery_note) out["recovery_note"] = *recovery_note;
  return out;
}

OrderedJson ExecProcessListSummary::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["total_count"] = total_count;
  out["live_count"] = live_count;
  out["running_count"] = running_count;
  out["finished_count"] = finished_count;
  out["orphaned_count"] = orphaned_count;
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(item.to_json());
  out["items"] = std::move(list);
  return out;
}

ExecProcessSnapshot persisted_exec_record_snapshot(const PersistedExecRecord& r) {
  ExecProcessSnapshot s;
  s.process_id = r.process_id;
  s.session_id = r.session_id;
  s.status = r.status;
  s.command = r.command;
  s.args = r.args;
  s.cwd_ref = r.cwd_ref;
  s.cwd = r.cwd_path;
  s.env_keys = r.env_keys;
  s.pid = r.pid;
  s.started_at_ms = r.started_at_ms;
  s.finished_at_ms = r.finished_at_ms;
  s.exit_code = r.exit_code;
  s.stdin_open = r.stdin_open;
  s.orphaned = r.orphaned;
  s.recovery_note = r.recovery_note;
  s.registry_scope = "persistent_exec_registry";
  return s;
}

ExecProcessStateCounts count_exec_process_states(const std::vector<ExecProcessSnapshot>& items) {
  ExecProcessStateCounts c;
  for (const auto& item : items) {
    if (item.status == "running") ++c.running;
    if (item.orphaned) ++c.orphaned;
  }
  c.finished = items.size() > c.running ? items.size() - c.running : 0;
  return c;
}

ExecProcessListSummary summarize_exec_processes(std::vector<ExecProcessSnapshot> items) {
  ExecProcessListSummary s;
  const ExecProcessStateCounts counts = count_exec_process_states(items);
  s.total_count = items.size();
  s.live_count = static_cast<std::uint64_t>(
      std::ranges::count(items, std::string_view("app_process_memory"), &ExecProcessSnapshot::registry_scope));
  s.running_count = counts.running;
  s.finished_count = counts.finished;
  s.orphaned_count = counts.orphaned;
  s.items = std::move(items);
  return s;
}

}  // namespace halvet
