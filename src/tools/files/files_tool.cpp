/*
 * Carries one call from raw JSON arguments to the function that performs its action. Transactional
 * writes branch off early with the raw JSON; the other actions are parsed into one argument record
 * and matched by name. Each of those resolves its references with read or write intent before it
 * touches a path, and the read actions pass through a replaceable handler slot shared by the whole
 * process. Failures return as error texts, including standard exceptions caught at the entry.
 */
#include "tools/files/files_tool.h"

#include <algorithm>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/hook_slot.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "runtime/session/path_handles.h"
#include "tools/files/files_args.h"
#include "tools/files/files_document_read.h"
#include "tools/files/files_guards.h"
#include "tools/files/files_listing.h"
#include "tools/files/files_materialize.h"
#include "tools/files/files_ops.h"
#include "tools/files/files_provenance.h"
#include "tools/files/files_transactional.h"
#include "tools/files/files_write.h"
#include "tools/tool_call.h"

namespace halvet {
namespace {

// Common fields of the log events; a caller adds its own, such as error_code, to the returned
// object.
Json files_call_log_fields(const std::string& action, std::string_view status) {
  return Json{{"tool_name", "files"}, {"action", action}, {"status", status}, {"retry_count", 0}};
}

HookSlot<FilesReadHandler>& files_read_handler_slot() {
  // Built on first use, so it is ready whatever the order of static initialisation. It starts
  // without a handler, which selects the real reads.
  static HookSlot<FilesReadHandler> slot;
  return slot;
}

// The window a read action asks its reader for.
FilesReadRequest read_request_of(const FsArgs& args, const std::filesystem::path& path) {
  // The request only refers to the path and the arguments, so both must outlive it.
  FilesReadRequest request{.action = args.action, .path = path, .args = args};
  request.offset = args.offset.value_or(0);
  // The lower bound turns a request for 0 lines into 1.
  auto clamp = [](std::uint64_t value, std::uint64_t high) { return std::clamp<std::uint64_t>(value, 1, high); };
  if (args.action == "cat") {
    request.limit = clamp(args.lines.value_or(500), 500);
  } else if (args.action == "head") {
    request.limit = clamp(args.lines.value_or(320), 2000);
    if (args.end_offset) {
      // Offset 100 and end_offset 150 leave room for 50 lines. The comparison comes first because
      // an unsigned subtraction would wrap when the end lies below the offset.
      const std::uint64_t room = *args.end_offset > request.offset ? *args.end_offset - request.offset : 0;
      // Applied after the clamp, so head can end up with a limit of 0.
      request.limit = std::min(request.limit, room);
    }
  } else if (args.action == "tail") {
    request.limit = clamp(args.lines.value_or(320), 2000);
  } else {
    request.limit = args.max_matches.value_or(500);
  }
  return request;
}

// Matches the action by name, group by group. Within a group the order of the checks decides which
// error is reported when several apply.
Result<Json> run_fs_action(LiveSessionRuntime& runtime, const FsArgs& args, std::stop_token stop) {
  const std::string& action = args.action;
  auto resolve = [&](std::string_view ref, FsPathIntent intent) { return resolve_path_handle(runtime, ref, intent); };

  if (action == "ls" || action == "tree" || action == "stat" || action == "exists") {
    auto path = resolve(args.path_ref, FsPathIntent::read);
    if (!path) return fail(std::move(path.error()));
    // The guard yields a refusal text or nothing; it needs the resolved path, so it runs after the
    // handle is resolved.
    if (auto refused = guard_source_index_read(*path)) return fail(std::move(*refused));
    if (action == "ls") return list_directory(*path);
    if (action == "tree") return render_tree(*path, args.max_depth.value_or(3), stop);
    if (action == "stat") return files_stat_action(*path);
    return files_exists_action(*path);
  }
  if (action == "find") {
    auto path = resolve(args.path_ref, FsPathIntent::read);
    if (!path) return fail(std::move(path.error()));
    if (auto refused = guard_source_index_read(*path)) return fail(std::move(*refused));
    // Tested after the path, so an unresolvable or refused path is reported before a missing
    // pattern.
    if (!args.pattern) return fail("pattern required for find");
    return find_paths(*path, *args.pattern, args.recursive.value_or(false), args.max_depth.value_or(10), stop);
  }
  if (action == "cat" || action == "head" || action == "tail" || action == "grep") {
    auto path = resolve(args.path_ref, FsPathIntent::read);
    if (!path) return fail(std::move(path.error()));
    // Noted ahead of the guard and the read, so the reference stays recorded even if one of them
    // then fails. Script provenance can later use it as the source of a written script.
    note_python_script_read(runtime, args.path_ref, *path);
    // A spreadsheet that cat reads as rows is exempt from the source-index guard.
    const bool spreadsheet_rows =
        action == "cat" && is_spreadsheet(*path, path_handle_metadata_of(runtime, args.path_ref));
    if (!spreadsheet_rows) {
      if (auto refused = guard_source_index_read(*path)) return fail(std::move(*refused));
    }
    // A local copy, so replacing the handler during the call does not affect the one in use.
    const FilesReadHandler reader = files_read_handler_slot().get();
    if (!reader) return read_files_action(runtime, read_request_of(args, *path), stop);
    return reader(runtime, read_request_of(args, *path), stop);
  }
  if (action == "cp" || action == "mv") {
    const bool move = action == "mv";
    // A move takes the source away from its place, so it needs write intent there; a copy only
    // reads it.
    auto source = resolve(args.path_ref, move ? FsPathIntent::write : FsPathIntent::read);
    if (!source) return fail(std::move(source.error()));
    if (auto refused = guard_source_index_read(*source)) return fail(std::move(*refused));
    if (!args.dest_ref) return fail("dest_ref required for " + action);
    auto destination = resolve(*args.dest_ref, FsPathIntent::write);
    if (!destination) return fail(std::move(destination.error()));
    // The kind comes from the reference as given, since a resolved path no longer shows which
    // handle it came from. The action receives both for the provenance records.
    const auto kind = path_handle_kind_of(runtime, args.path_ref);
    if (move) return files_mv_action(runtime, *source, *destination, kind, args.path_ref);
    return files_cp_action(runtime, *source, *destination, args.recursive.value_or(false), kind, args.path_ref, stop);
  }
  if (action == "write" || action == "append") {
    // Tests presence, not length, so an empty text that reaches this point is still written.
    if (!args.content) return fail("content required for " + action);
    auto path = resolve(args.path_ref, FsPathIntent::write);
    if (!path) return fail(std::move(path.error()));
    if (action == "write") return files_write_action(runtime, *path, *args.content, args.source_ref);
    return files_append_action(runtime, *path, *args.content, args.source_ref);
  }
  if (action == "rm" || action == "touch" || action == "mkdir" || action == "materialize") {
    // These actions create, change or remove what the path names, so they share one resolution
    // with write intent.
    auto path = resolve(args.path_ref, FsPathIntent::write);
    if (!path) return fail(std::move(path.error()));
    if (action == "rm") return files_rm_action(runtime, *path, args.recursive.value_or(false));
    if (action == "touch") return files_touch_action(*path);
    if (action == "mkdir") return files_mkdir_action(*path);
    return materialize_artifact(runtime, *path, args);
  }
  // Reached when no branch above knows the name.
  return fail("Unknown files action: " + action);
}

}  // namespace

void note_python_script_read(LiveSessionRuntime& runtime, std::string_view path_ref,
                             const std::filesystem::path& resolved) {
  // Only references that start with '@' after trimming are recorded, so a script read by plain
  // path leaves no entry. " @a " is stored as "@a".
  const std::string_view handle = trim(path_ref);
  if (handle.empty() || handle.front() != '@') return;
  if (!is_python_path(resolved) || !is_regular_file_followed(resolved)) return;
  // Stored as an owned string, because the view points into the caller's arguments.
  append_turn_handle(runtime.read_python_script_refs, std::string(handle));
}

Result<Json> execute_files_tool(LiveSessionRuntime& runtime, const Json& arguments, std::stop_token stop) {
  try {
    // Taken from the raw arguments, so the start event can be logged before anything is parsed.
    const std::string action = files_log_action(arguments);
    emit_log_event(kLogInfo, "tool.call.start", files_call_log_fields(action, "started"));
    // Runs before the transactional branches, so they work on the writes that remain after expiry.
    expire_stale_writes(runtime, now_epoch_ms_clamped());

    // The same action name serves two paths: with a write_id the text goes to an open transaction,
    // without one it is parsed below as a direct append to a file.
    if (action == "append" && json_member(arguments, "write_id") != nullptr) {
      return append_transactional(runtime, arguments);
    }
    if (action == "finish_write") return finish_write(runtime, arguments);
    if (action == "begin_write") return begin_write(runtime, arguments);
    if (action == "abort_write") return abort_write(runtime, arguments);

    auto args = parse_fs_args(arguments);
    if (!args) {
      Json fields = files_call_log_fields(action, "failed");
      // The log keeps a shortened error text, while the caller gets it in full.
      fields["error_code"] = truncate_with_marker(args.error(), 120);
      emit_log_event(kLogWarn, "tool.call.failed", std::move(fields));
      return fail("Invalid files tool arguments: " + args.error());
    }
    return run_fs_action(runtime, *args, stop);
  } catch (const std::exception& e) {
    // Turns an exception from any step above into the same kind of error text as other failures.
    return fail(std::string("files tool failed: ") + e.what());
  }
}

FilesReadHandler set_files_read_handler(FilesReadHandler handler) {
  return files_read_handler_slot().exchange(std::move(handler));
}

Result<Json> run_files_route(const ToolHandlerCall& call, std::stop_token stop) {
  if (call.session_runtime == nullptr) return fail("files requires a session");
  // Stands in for absent arguments. It has to live until the call returns, because the entry takes
  // its arguments by reference.
  const Json no_arguments = Json::object();
  return execute_files_tool(*call.session_runtime, call.arguments ? *call.arguments : no_arguments, stop);
}

}  // namespace halvet
