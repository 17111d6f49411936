// Commands that read, preview, open and reveal the files the front end shows.
#include "main/commands/local_file_commands.h"

#include <nlohmann/json.hpp>

#include "main/commands/chat_state.h"
#include "infra/json.h"
#include "infra/text.h"
#include "runtime/local_files/file_actions.h"
#include "runtime/session/session_folders.h"
#include "tools/images/remote_image_preview.h"

namespace halvet::commands {

// Turns the front end's file arguments into one request and answers the commands that use it.
// Reading, image preview, opening and revealing all begin here and pass the request to the
// matching file function; the remote preview takes a URL instead, and the asset list a session id.
// The request may point at the session copy stored beside it, so the returned object must stay
// alive until the file function has finished.
Result<std::unique_ptr<FileCommandInput>> file_command_input(const CommandArgs& args) {
  // The input lives on the heap so that its address stays fixed when it is returned. If the struct
  // were moved instead, the session pointer set below would still point at the old place.
  auto input = std::make_unique<FileCommandInput>();
  auto path = args.required_path("path");
  if (!path) return fail(std::move(path.error()));
  auto base_dir = args.optional_path("baseDir");
  if (!base_dir) return fail(std::move(base_dir.error()));
  auto base_dirs = args.optional_paths("baseDirs");
  if (!base_dirs) return fail(std::move(base_dirs.error()));
  auto base_refs = args.optional_paths("baseRefs");
  if (!base_refs) return fail(std::move(base_refs.error()));
  auto session_id = args.optional<std::string>("sessionId");
  if (!session_id) return fail(std::move(session_id.error()));

  input->request.path = std::move(*path);
  input->request.base_dir = std::move(*base_dir);
  // A list that was left out becomes an empty one, so the request needs no separate state for "not
  // given".
  input->request.base_dirs = base_dirs->value_or(std::vector<std::string>{});
  input->request.base_refs = base_refs->value_or(std::vector<std::string>{});
  // A data folder that cannot be named is no error here; the field just keeps its default.
  if (auto dir = args.app().app_data_dir()) input->request.app_data_dir = std::move(*dir);
  // A blank id such as "  " counts as no session, and the request's session pointer is then left
  // unset.
  if (*session_id && !trim(**session_id).empty()) {
    auto sessions = sessions_of(args);
    if (!sessions) return fail(std::move(sessions.error()));
    input->session_copy = ensure_session_folder(**sessions, std::string(trim(**session_id)));
    // The copy must be stored before its address is taken, and it must not be replaced afterwards.
    input->request.session = &*input->session_copy;
  }
  return input;
}

void register_local_file_commands(CommandRegistry& registry) {
  registry.add("read_file_content", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto input = file_command_input(args);
    if (!input) return fail(std::move(input.error()));
    auto text = read_session_file_content((*input)->request);
    if (!text) return fail(std::move(text.error()));
    // Wrapping the text as a JSON string escapes its quotes and line breaks; the raw file content
    // would not be a valid answer.
    return to_json_text(Json(std::move(*text)));
  });

  registry.add("read_local_image_preview", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto input = file_command_input(args);
    if (!input) return fail(std::move(input.error()));
    auto preview = read_local_image_preview_data((*input)->request);
    if (!preview) return fail(std::move(preview.error()));
    return serialize_image_preview(std::move(*preview));
  });

  // A remote picture the user clicked to see: the page never loads outside addresses.
  registry.add("fetch_remote_image_preview", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto url = args.required<std::string>("url");
    if (!url) return fail(std::move(url.error()));
    // The command's stop token is passed on, so the fetch can be ended together with the command.
    auto preview = fetch_remote_image_preview(*url, default_remote_image_preview_options(), args.stop_token());
    if (!preview) return fail(std::move(preview.error()));
    return serialize_image_preview(std::move(*preview));
  });

  registry.add("open_file_in_default_app", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto input = file_command_input(args);
    if (!input) return fail(std::move(input.error()));
    if (Status st = open_session_file_in_default_app((*input)->request); !st) return fail(std::move(st.error()));
    // The action has no result, so the answer is the JSON text for null and not an empty string,
    // which would not parse.
    return std::string("null");
  });

  registry.add("reveal_path_in_file_manager", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto input = file_command_input(args);
    if (!input) return fail(std::move(input.error()));
    if (Status st = reveal_in_file_manager((*input)->request); !st) return fail(std::move(st.error()));
    return std::string("null");
  });

  registry.add("get_session_image_assets", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto id = args.required<std::string>("sessionId");
    if (!id) return fail(std::move(id.error()));
    auto sessions = sessions_of(args);
    if (!sessions) return fail(std::move(sessions.error()));
    const LiveSessionRuntime session = ensure_session_folder(**sessions, *id);
    // Starting from an explicit array makes a session without images answer "[]" and not null.
    OrderedJson list = OrderedJson::array();
    for (const auto& asset : sorted_session_image_assets(session)) list.push_back(asset.to_json());
    return to_json_text(list);
  });
}

}  // namespace halvet::commands
