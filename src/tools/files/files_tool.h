#pragma once
// The files tool's entry: every call of the model's `files` tool comes through
// execute_files_tool, which logs the call, expires stale transactional writes, reads the
// argument record the action needs, resolves the path handles with the right intent,
// applies the guards and hands the call to the action.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/files/files_args.h"

namespace halvet {

// Never throws; every failure is an error text. The stop token is checked between the
// entries of tree walks ("E_REQUEST_CANCELLED").
Result<Json> execute_files_tool(LiveSessionRuntime& runtime, const Json& arguments, std::stop_token stop = {});

// Adds the trimmed handle to read_python_script_refs (once) when it names an existing
// regular file with a ".py" extension in any letter case.
void note_python_script_read(LiveSessionRuntime& runtime, std::string_view path_ref,
                             const std::filesystem::path& resolved);

// One read call (cat, head, tail, grep) after the entry resolved `path_ref` with read
// intent, noted a Python script read and applied its defaults and clamps.
struct FilesReadRequest {
  std::string_view action;
  const std::filesystem::path& path;
  const FsArgs& args;
  std::uint64_t offset = 0;
  // cat: rows or lines, 1..500 (default 500); head: 1..2000 (default 320), then limited to
  // end_offset - offset (0 when end_offset lies below offset); tail: 1..2000 (default 320);
  // grep: max_matches (default 500).
  std::uint64_t limit = 0;
};
using FilesReadHandler = std::function<Result<Json>(LiveSessionRuntime&, const FilesReadRequest&, std::stop_token)>;
// Replaces the reads of cat, head, tail and grep (read_files_action) for tests that look at
// the request the entry builds; an empty handler restores the real reads. Returns the
// handler it replaces.
FilesReadHandler set_files_read_handler(FilesReadHandler handler);

struct ToolHandlerCall;
// The dispatcher's `files` route: execute_files_tool over the call's session.
Result<Json> run_files_route(const ToolHandlerCall& call, std::stop_token stop);

}  // namespace halvet
