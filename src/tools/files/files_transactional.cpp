/*
 * Builds a large file over several calls and puts it in place with one rename. begin_write creates
 * a temp file beside the target and records it in runtime.pending_writes under a fresh id; later
 * calls find the record by that id and reopen the temp file by path, so no descriptor stays open
 * between calls. Appends must arrive in sequence, and a failed append leaves the record for
 * another try. Finishing, aborting, expiry and session clean-up remove records, while a sweep by
 * file name picks up what dead processes left.
 */
#include "tools/files/files_transactional.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/llm/token_estimate.h"
#include "infra/text.h"
#include "infra/time.h"
#include "infra/unique_fd.h"
#include "infra/walk_tree.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "tools/results/artifact_lineage.h"
#include "tools/files/files_args.h"
#include "tools/files/files_provenance.h"
#include "tools/files/files_write.h"

namespace halvet {
namespace {

std::string ascii_lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Compares element by element and needs equal lengths: "a//b" equals "a/b", while "a/b/" differs
// because its last element is empty. The disk is not consulted, so two links to one file count as
// different paths.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void add_size_keys(Json& result) {
  result["chunk_target_bytes"] = kChunkTargetBytes;
  result["recommended_append_max_bytes"] = kRecommendedAppendMaxBytes;
  result["chunk_max_bytes"] = kChunkMaxBytes;
  result["append_payload_max_bytes"] = kAppendPayloadMaxBytes;
}

Json optional_text_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

bool is_abandoned_temp_name(std::string_view name) {
  const std::optional<AtomicTempName> temp = parse_atomic_temp_name(name);
  if (!temp || temp->target.empty()) return false;
  if (!temp->pid) return true;
  const long pid = *temp->pid;
  // A number outside this range is no running process and must not reach kill: with a 32-bit
  // pid_t, 4294967297 would be cut to 1, while 0 and -1 address groups of processes.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return true;
  if (pid == static_cast<long>(::getpid())) return false;
  // Signal 0 delivers nothing and just tests for the process. ESRCH means it is gone; EPERM means
  // it runs under another user, so its file is kept. A reused process number also keeps the file.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

Result<std::string> validate_write_id(std::string_view text) {
  const std::string_view id = trim(text);
  if (id.empty()) return fail("FILES_WRITE_ID_REQUIRED: write_id is required");
  const bool valid = id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                              c == '-';
                     });
  if (!valid) {
    return fail("FILES_WRITE_ID_INVALID: write_id '" + truncate_chars(id, 80) +
                "' is not a valid transactional write id");
  }
  return std::string(id);
}

std::string missing_write_id_message(std::string_view id) {
  if (id.starts_with("tr_req-") || id.starts_with("toolu_") || id.find("_toolu_") != std::string_view::npos) {
    return "FILES_WRITE_ID_IS_ARTIFACT_REF: '" + truncate_chars(id, 80) +
           "' looks like a tool artifact/ref id, not an active transactional write_id. Use the fw_... write_id "
           "returned by files begin_write.";
  }
  return "FILES_WRITE_UNKNOWN_ID: no active write_id '" + std::string(id) + "'";
}

std::string display_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (!name.empty() && is_valid_utf8(name)) return name;
  return files_path_text(path);
}

void expire_stale_writes(LiveSessionRuntime& runtime, std::uint64_t now_ms) {
  // The ids are gathered first because extracting an entry while the loop stands on it would
  // invalidate the loop's iterator.
  std::vector<std::string> stale;
  for (const auto& [id, write] : runtime.pending_writes) {
    // A clock that stepped back gives age 0 instead of wrapping to a huge unsigned number. An
    // entry made at 1,000,000 ms goes at 2,800,000, where the age is exactly 1,800,000, and stays
    // at 2,799,999.
    const std::uint64_t age = now_ms > write.created_at_ms ? now_ms - write.created_at_ms : 0;
    if (age >= kTransactionalWriteTtlMs) stale.push_back(id);
  }
  for (const std::string& id : stale) {
    auto node = runtime.pending_writes.extract(id);
    ::unlink(node.mapped().temp_path.c_str());
  }
}

std::size_t clear_pending_writes(LiveSessionRuntime& runtime) {
  PendingWrites old = std::exchange(runtime.pending_writes, {});
  for (const auto& [id, write] : old) ::unlink(write.temp_path.c_str());
  return old.size();
}

std::size_t sweep_transactional_temp_files(const std::filesystem::path& root, std::uint64_t min_age_ms) {
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) return 0;
  std::size_t removed = 0;
  const std::uint64_t now_ms = now_epoch_ms_clamped();
  auto visit = [&](const WalkEntry& entry) {
    if (entry.type == WalkEntryType::directory) return WalkControl::go_on;
    if (!is_abandoned_temp_name(entry.name)) return WalkControl::go_on;
    const std::string name(entry.name);
    if (min_age_ms != 0) {
      struct stat own{};
      if (::fstatat(entry.parent_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return WalkControl::go_on;
      const auto mtime_ms = static_cast<std::int64_t>(own.st_mtim.tv_sec) * 1000 + own.st_mtim.tv_nsec / 1'000'000;
      // A time before 1970 or later than the sweep's start keeps the file, and the test also
      // guards the unsigned subtraction below against wrapping. For example, 5 s and 250,000,000
      // ns make 5,250 ms, so at 6,000 ms the age is 750.
      if (mtime_ms < 0 || static_cast<std::uint64_t>(mtime_ms) > now_ms) return WalkControl::go_on;
      if (now_ms - static_cast<std::uint64_t>(mtime_ms) < min_age_ms) return WalkControl::go_on;
    }
    if (::unlinkat(entry.parent_fd, name.c_str(), 0) == 0 && removed != SIZE_MAX) ++removed;
    return WalkControl::go_on;
  };
  (void)walk_tree(root, {}, visit);
  return removed;
}

Result<Json> begin_write(LiveSessionRuntime& runtime, const Json& arguments) {
  auto args = parse_begin_write_args(arguments);
  if (!args) return fail("Invalid files begin_write arguments: " + args.error());
  auto target = resolve_path_handle(runtime, args->path_ref, FsPathIntent::write);
  if (!target) return fail(std::move(target.error()));
  // One open write per target: two of them would each rename onto the same path, and the later
  // finish would replace the earlier one's content.
  for (const auto& [id, write] : runtime.pending_writes) {
    if (same_components(write.target_path, *target)) {
      return fail("FILES_WRITE_ALREADY_OPEN: a transactional write is already open for " + files_path_text(*target));
    }
  }
  if (target->has_parent_path()) {
    if (Status s = create_dir_all(target->parent_path()); !s) return fail(std::move(s.error()));
  }
  const std::string nanos = u128_decimal(epoch_ns_clamped(now()));
  const std::string digest =
      sha256_hex(files_path_text(*target) + nanos + std::to_string(static_cast<long>(::getpid())));
  // With a 19-digit nanosecond count the id has 3 + 19 + 1 + 16 = 39 characters, all of them
  // accepted by validate_write_id.
  const std::string write_id = "fw_" + nanos + "_" + digest.substr(0, 16);
  // The temp file shares the target's folder, hence its file system, which the rename in
  // finish_write depends on.
  const std::filesystem::path temp = target->parent_path() / atomically_temp_name(*target);

  Json lineage = Json::object();
  attach_artifact_lineage(lineage, args->lineage);

  {
    // O_EXCL makes an existing name an error, so no other writer's file is taken over. The record
    // is added after this, so a failed open leaves nothing registered.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode_for(temp, 0644)));
    if (!fd) return fail(os_error_text(errno));
  }
  std::optional<std::string> content_type;
  if (args->content_type) {
    std::string normalized = ascii_lower_text(trim(*args->content_type));
    if (!normalized.empty()) content_type = std::move(normalized);
  }
  TransactionalWrite write{.write_id = write_id,
                           .target_ref = args->path_ref,
                           .target_path = *target,
                           .temp_path = temp,
                           .content_type = content_type,
                           .source_ref = args->source_ref,
                           .lineage = lineage,
                           .created_at_ms = now_epoch_ms_clamped(),
                           .target_existed = path_exists(*target)};
  runtime.pending_writes[write_id] = std::move(write);

  Json result = {{"success", true},
                 {"transactional", true},
                 {"committed", false},
                 {"write_id", write_id},
                 {"target_ref", args->path_ref},
                 {"target_display_name", display_file_name(*target)},
                 {"content_type", optional_text_json(content_type)},
                 {"next_sequence", 1},
                 {"bytes_written", 0},
                 {"chunks_written", 0},
                 {"atomic_finalize", true}};
  add_size_keys(result);
  for (const auto& [key, value] : lineage.items()) result[key] = value;
  return result;
}

Result<Json> append_transactional(LiveSessionRuntime& runtime, const Json& arguments) {
  auto args = parse_append_write_args(arguments);
  if (!args) return fail("Invalid files transactional append arguments: " + args.error());
  auto id = validate_write_id(args->write_id);
  if (!id) return fail(std::move(id.error()));
  const std::uint64_t size = args->content.size();
  // Exactly 32768 bytes still pass. The size is checked before the look-up, so an oversized
  // payload is refused for its size even when the id is unknown.
  if (size > kAppendPayloadMaxBytes) {
    return fail("FILES_WRITE_APPEND_TOO_LARGE: append payload is " + std::to_string(size) +
                " bytes; append_payload_max_bytes=" + std::to_string(kAppendPayloadMaxBytes) +
                " is the hard cap. Retry by splitting the generated content into smaller append calls below "
                "recommended_append_max_bytes=" +
                std::to_string(kRecommendedAppendMaxBytes) + " and call files.append again with the same write_id '" +
                *id + "' and sequence=" + std::to_string(args->sequence) + ".");
  }
  auto it = runtime.pending_writes.find(*id);
  if (it == runtime.pending_writes.end()) return fail(missing_write_id_message(*id));
  TransactionalWrite& write = it->second;
  // A repeated or skipped piece is refused before the file is touched. The first append must carry
  // 1; with 3 expected, a resent 2 fails and the file stays as it was.
  if (args->sequence != write.next_sequence) {
    return fail("FILES_WRITE_SEQUENCE_MISMATCH: expected " + std::to_string(write.next_sequence) + ", got " +
                std::to_string(args->sequence));
  }
  // No O_CREAT: if the temp file has vanished, the append fails instead of starting a new file
  // without the earlier pieces.
  UniqueFd fd(::open(write.temp_path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  struct stat before{};
  if (::fstat(fd.get(), &before) != 0) return fail(os_error_text(errno));
  auto outcome = write_pieces_fd(fd.get(), args->content, kChunkMaxBytes);
  if (!outcome) {
    // Cuts the file back to its length before this append: with 8192 bytes there and 3000 new ones
    // written, it returns to 8192. The counters below are not reached, so the same sequence number
    // is still the expected one.
    if (::ftruncate(fd.get(), before.st_size) != 0) {
      return fail(outcome.error() + "; rollback to " + std::to_string(before.st_size) +
                  " bytes failed: " + os_error_text(errno));
    }
    return fail(std::move(outcome.error()));
  }
  write.bytes_written = saturating_add(write.bytes_written, size);
  write.chunks_written = saturating_add(write.chunks_written, outcome->chunks_written);
  write.next_sequence = saturating_add(write.next_sequence, 1);
  Json result = {{"success", true},
                 {"transactional", true},
                 {"committed", false},
                 {"write_id", write.write_id},
                 {"bytes_appended", size},
                 {"chunks_appended", outcome->chunks_written},
                 {"bytes_written", write.bytes_written},
                 {"chunks_written", write.chunks_written},
                 {"next_sequence", write.next_sequence}};
  add_size_keys(result);
  return result;
}

// Until the rename, each failure after the look-up returns with the record still open, so the
// caller can append more, call finish again or abort.
Result<Json> finish_write(LiveSessionRuntime& runtime, const Json& arguments) {
  auto args = parse_finish_write_args(arguments);
  if (!args) return fail("Invalid files finish_write arguments: " + args.error());
  auto id = validate_write_id(args->write_id);
  if (!id) return fail(std::move(id.error()));
  auto it = runtime.pending_writes.find(*id);
  if (it == runtime.pending_writes.end()) return fail(missing_write_id_message(*id));
  const TransactionalWrite& write = it->second;

  // The temp file reaches the disk before it takes the target's name, and the folder
  // entry after: a crash leaves the old target or the whole new one.
  {
    UniqueFd fd(::open(write.temp_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(os_error_text(errno));
    if (int injected = injected_file_fault(FileFault::fsync, write.temp_path); injected != 0) {
      return fail(os_error_text(injected));
    }
    if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
  }
  auto digest = sha256_file_hex(write.temp_path);
  if (!digest) return fail(std::move(digest.error()));
  if (args->expected_sha256) {
    const std::string_view expected = trim(*args->expected_sha256);
    // Blank text counts as no checksum. Lowering the caller's text lets upper-case hex match a
    // lower-case digest.
    if (!expected.empty() && ascii_lower_text(expected) != *digest) {
      return fail("FILES_WRITE_CHECKSUM_MISMATCH: expected " + std::string(expected) + ", got " + *digest);
    }
  }
  if (int injected = injected_file_fault(FileFault::rename, write.target_path); injected != 0) {
    return fail(os_error_text(injected));
  }
  if (::rename(write.temp_path.c_str(), write.target_path.c_str()) != 0) return fail(os_error_text(errno));
  {
    // A bare file name has an empty parent path, which cannot be opened, so the current folder
    // stands in. A failure to open or sync the folder is not reported; the new content already has
    // the target's name.
    const std::filesystem::path parent = write.target_path.has_parent_path() ? write.target_path.parent_path() : ".";
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
  }
  // The record is moved out before the erase because write refers into the map entry and dangles
  // afterwards. From here on closed is the one to read.
  TransactionalWrite closed = std::move(it->second);
  runtime.pending_writes.erase(it);
  // Whether the target existed was noted in begin_write; asked now, the answer would be yes for a
  // new file too, since the rename has just made it.
  if (Status s = record_written_script_provenance(runtime, closed.target_path, closed.target_existed, closed.source_ref);
      !s) {
    return fail(std::move(s.error()));
  }
  Json result = {{"success", true},
                 {"write_id", closed.write_id},
                 {"path", files_path_text(closed.target_path)},
                 {"bytes_written", closed.bytes_written},
                 {"chunks_written", closed.chunks_written},
                 {"sha256", *digest},
                 {"content_type", optional_text_json(closed.content_type)},
                 {"atomic", true},
                 {"committed", true},
                 {"transactional", true}};
  for (const auto& [key, value] : closed.lineage.items()) result[key] = value;
  return result;
}

Result<Json> abort_write(LiveSessionRuntime& runtime, const Json& arguments) {
  auto args = parse_abort_write_args(arguments);
  if (!args) return fail("Invalid files abort_write arguments: " + args.error());
  auto id = validate_write_id(args->write_id);
  if (!id) return fail(std::move(id.error()));
  // The node keeps the record alive for the lines below after it has left the map; a later call
  // with this id gets the unknown-id error.
  auto node = runtime.pending_writes.extract(*id);
  if (node.empty()) return fail(missing_write_id_message(*id));
  const TransactionalWrite& write = node.mapped();
  // A temp file that is already gone counts as discarded, not as an error.
  if (path_exists(write.temp_path) && ::unlink(write.temp_path.c_str()) != 0) return fail(os_error_text(errno));
  return Json{{"success", true},
              {"aborted", true},
              {"transactional", true},
              {"committed", false},
              {"write_id", write.write_id},
              {"target_ref", write.target_ref},
              {"target_display_name", display_file_name(write.target_path)},
              {"bytes_discarded", write.bytes_written},
              {"chunks_discarded", write.chunks_written}};
}

std::pair<std::size_t, std::size_t> clean_up_session_writes(SessionTable& sessions, std::string_view session_id) {
  std::size_t cleared = 0;
  std::filesystem::path folder;
  {
    // The lock covers the table and the record. The folder is copied out so that the sweep, which
    // walks a whole tree, runs after the lock is released.
    std::lock_guard lock(sessions.mutex);
    if (auto it = sessions.sessions.find(std::string(session_id)); it != sessions.sessions.end()) {
      cleared = clear_pending_writes(it->second);
      folder = it->second.folder;
    }
  }
  // An unknown session leaves the folder empty and gives {0, 0}. The sweep's count is separate
  // from the number of records cleared above.
  const std::size_t removed = folder.empty() ? 0 : sweep_transactional_temp_files(folder, 0);
  return {cleared, removed};
}

}  // namespace halvet
