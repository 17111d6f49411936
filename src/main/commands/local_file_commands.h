#pragma once
// Commands that read, preview, open and reveal the files the front end shows.
#include <memory>
#include <optional>

#include "main/commands/command_registry.h"
#include "runtime/local_files/local_path_resolution.h"
#include "runtime/session/live_session.h"

namespace halvet::commands {

// The arguments that locate a file (path, baseDir, baseDirs, baseRefs, sessionId), with the
// named session opened (its copy lives in `session_copy`, which the request points into).
struct FileCommandInput {
  LocalPathRequest request;
  std::optional<LiveSessionRuntime> session_copy;
};
Result<std::unique_ptr<FileCommandInput>> file_command_input(const CommandArgs& args);

// read_file_content, read_local_image_preview, fetch_remote_image_preview,
// open_file_in_default_app, reveal_path_in_file_manager and get_session_image_assets.
void register_local_file_commands(CommandRegistry& registry);

}  // namespace halvet::commands
