#pragma once
// The shell's plugins on Linux: native dialogs (zenity), opening files and addresses
// (xdg-open), the updater record, single instance, deep links, OS information and global
// shortcuts (unavailable).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "infra/result.h"
#include "platform/shell/app.h"

namespace halvet::shell {

// Called on the event-loop thread for every second launch: its argument list (program
// first) and working folder.
using SecondInstanceCallback = std::function<void(const App&, std::vector<std::string> args, std::string cwd)>;

Plugin dialog_plugin();
Plugin shell_plugin();
Plugin updater_plugin();
// Takes the single-instance lock at build; a second launch hands its arguments over and
// the process exits with status 0 there.
Plugin single_instance_plugin(SecondInstanceCallback on_second_instance);
Plugin deep_link_plugin();
Plugin os_info_plugin();
Plugin global_shortcut_plugin();

// ---- dialogs -----------------------------------------------------------------------

struct DialogRequest {
  bool directory = false;
  bool multiple = false;
  bool save = false;
  std::string title;
  std::optional<std::filesystem::path> default_path;
  // name and patterns ("Images", {"*.png", "*.jpg"})
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

// The chosen paths; nullopt when the user cancelled. Fails "dialog unavailable" when no
// dialog program can be shown.
using DialogBackend = std::function<Result<std::optional<std::vector<std::filesystem::path>>>(const DialogRequest&)>;

Result<std::optional<std::vector<std::filesystem::path>>> show_dialog(const DialogRequest& request);
// Replaces the dialog backend (tests); an empty function restores zenity.
void set_dialog_backend(DialogBackend backend);

// ---- opener ------------------------------------------------------------------------

// Opens a file, folder or address with the user's default application (xdg-open).
Status open_with_default(const std::string& target);

// ---- OS information ----------------------------------------------------------------

struct OsInfo {
  std::string os_type;   // "linux"
  std::string version;   // kernel release
  std::string arch;      // "x86_64"
  std::string hostname;
  std::string family;    // "unix"
};
OsInfo os_info();

// ---- global shortcuts --------------------------------------------------------------

Status register_global_shortcut(const std::string& accelerator);

}  // namespace halvet::shell
