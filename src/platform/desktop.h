#pragma once
// Desktop services of the operating system: native file and folder dialogs (zenity) and
// opening files, folders and addresses with the user's default application (xdg-open).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/result.h"

namespace halvet::platform {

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

// Opens a file, folder or address with the user's default application (xdg-open).
Status open_with_default(const std::string& target);

}  // namespace halvet::platform
