// Commands of the pickers, folder mounts, the workspace folder and pasted images.
#include "main/commands/picker_commands.h"

#include "main/commands/chat_state.h"
#include "chat/requests/running_registry.h"
#include "infra/home.h"
#include "infra/json.h"
#include "runtime/app_paths.h"
#include "runtime/pickers/file_pickers.h"
#include "runtime/pickers/folder_mount_commands.h"
#include "runtime/session/pasted_images.h"
#include "runtime/session/workspace_folder.h"

namespace halvet::commands {

namespace {

// The shell's per-application data folder, when it can be named.
std::optional<std::filesystem::path> app_data_dir_of(const CommandArgs& args) {
  // A failed lookup becomes an empty value and its error text is dropped, so the pickers can still
  // run without the folder. The command that reports the paths asks the shell itself, because
  // there the failure must be reported.
  auto dir = args.app().app_data_dir();
  return dir ? std::optional<std::filesystem::path>(std::move(*dir)) : std::nullopt;
}

// All three folder mount commands answer through this, so the front end gets the same shape after
// reading, setting or adding mounts.
std::string views_text(const std::vector<SessionFolderMountView>& views) { return serialize_folder_mount_views(views); }

}  // namespace

// Base64 writes 4 characters for every 3 bytes begun, and adding 2 before the integer division
// rounds up: 3 bytes give 5 / 3 * 4 = 4 characters, and 4 bytes give 6 / 3 * 4 = 8. The division
// must come before the multiplication, or the padding would be miscounted. The limit follows the
// two paste constants when they change.
std::size_t pasted_images_body_limit() {
  // Eight of the largest pasted images as padded Base64, with room for the JSON around them.
  constexpr std::size_t kLargestPasteRequest = kMaxPastedImages * ((kMaxPastedImageBytes + 2) / 3 * 4);
  // The shift adds 1048576 bytes (1 MiB) for the field names, the session id and the other text of
  // the request.
  return kLargestPasteRequest + (1u << 20);
}

void register_picker_commands(CommandRegistry& registry) {
  registry.add("pick_chat_files", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto files = pick_chat_files(app_data_dir_of(args));
    if (!files) return fail(std::move(files.error()));
    return serialize_picked_files(*files);
  });

  registry.add("pick_chat_folders", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto folders = pick_folders_to_mount(app_data_dir_of(args));
    if (!folders) return fail(std::move(folders.error()));
    return serialize_picked_folders(*folders);
  });

  registry.add("pick_skill_package", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto file = pick_skill_package(app_data_dir_of(args));
    if (!file) return fail(std::move(file.error()));
    // There are two levels here: a picker that failed was returned as an error above, while one
    // that ended without a file is a normal outcome and answers null.
    return *file ? serialize_picked_file(**file) : std::string("null");
  });

  registry.add("get_session_folder_mounts", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto id = args.required<std::string>("sessionId");
    if (!id) return fail(std::move(id.error()));
    auto sessions = sessions_of(args);
    if (!sessions) return fail(std::move(sessions.error()));
    return views_text(list_session_folder_mounts(**sessions, *id));
  });

  registry.add("set_session_folder_mounts", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto id = args.required<std::string>("sessionId");
    if (!id) return fail(std::move(id.error()));
    // The list is required, so leaving it out is an error. An empty array is a real value and is
    // passed on as such.
    auto keep = args.required<std::vector<std::string>>("keepMountIds");
    if (!keep) return fail(std::move(keep.error()));
    auto sessions = sessions_of(args);
    if (!sessions) return fail(std::move(sessions.error()));
    auto views = set_session_folder_mounts_state(**sessions, *id, *keep);
    if (!views) return fail(std::move(views.error()));
    // The answer is the state after the change, so the front end can redraw its mounts without
    // asking again.
    return views_text(*views);
  });

  registry.add("pick_and_add_session_folder_mounts", CommandKind::async,
               [](const CommandArgs& args) -> Result<std::string> {
                 // The id and the session store are resolved before the picker runs, so a bad
                 // request fails without first asking the user to choose folders.
                 auto id = args.required<std::string>("sessionId");
                 if (!id) return fail(std::move(id.error()));
                 auto sessions = sessions_of(args);
                 if (!sessions) return fail(std::move(sessions.error()));
                 auto views = pick_and_add_session_folder_mounts(**sessions, *id, app_data_dir_of(args));
                 if (!views) return fail(std::move(views.error()));
                 return views_text(*views);
               });

  // The shell's data folder, the data root the session folders live under and the limit
  // of requests running at once, read as the running-request registry reads it.
  registry.add("get_app_paths", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    // Both folders must be known before the answer is built; if either lookup fails the command
    // fails, and no partial object is sent.
    auto app_dir = args.app().app_data_dir();
    if (!app_dir) return fail(std::move(app_dir.error()));
    auto root = app_data_root();
    if (!root) return fail(std::move(root.error()));
    OrderedJson paths = OrderedJson::object();
    // JSON needs text, so the paths go through a lossy conversion. A path with bytes that are not
    // valid text may not lead back to the same folder, so these strings suit display better than
    // file access.
    paths["app_data_dir"] = path_to_string_lossy(*app_dir);
    paths["workspaces_dir"] = path_to_string_lossy(*root);
    paths["max_concurrent_tasks"] = max_concurrent_tasks(3);
    return to_json_text(paths);
  });

  registry.add("get_session_workspace_path", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    // An absent id is no error: it is passed on as an empty optional, and the workspace function
    // decides what that means. Only an argument that cannot be read fails here.
    auto id = args.optional<std::string>("sessionId");
    if (!id) return fail(std::move(id.error()));
    auto sessions = sessions_of(args);
    if (!sessions) return fail(std::move(sessions.error()));
    auto path = session_workspace_path(**sessions, *id);
    if (!path) return fail(std::move(path.error()));
    // The path is encoded as a JSON string so that quotes or backslashes in folder names are
    // escaped.
    return to_json_text(Json(*path));
  });

  registry.add("open_workspace_folder", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto id = args.optional<std::string>("sessionId");
    if (!id) return fail(std::move(id.error()));
    auto sessions = sessions_of(args);
    if (!sessions) return fail(std::move(sessions.error()));
    // As with the path query, the id may be absent. The answer is null only when opening reported
    // success.
    if (Status opened = open_session_folder(**sessions, *id); !opened) return fail(std::move(opened.error()));
    return std::string("null");
  });

  registry.add("save_pasted_images", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto id = args.optional<std::string>("sessionId");
    if (!id) return fail(std::move(id.error()));
    // The whole list is parsed before the session store is touched, so one malformed image refuses
    // the request before anything is saved.
    auto images = args.required<std::vector<PastedImageInput>>("images");
    if (!images) return fail(std::move(images.error()));
    auto sessions = sessions_of(args);
    if (!sessions) return fail(std::move(sessions.error()));
    auto saved = save_pasted_images_to_session(**sessions, *id, *images);
    if (!saved) return fail(std::move(saved.error()));
    return serialize_saved_pasted_images(*saved);
  });
}

}  // namespace halvet::commands
