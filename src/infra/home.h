#pragma once
// The user's home folder, the user's Documents folder and the app data root.
#include <filesystem>

#include "infra/result.h"

namespace halvet {

// $HOME when set, absolute and UTF-8; else the password database entry of the user;
// else the error "Could not find home directory".
Result<std::filesystem::path> home_dir();

// The user's Documents folder as the desktop names it: $XDG_DOCUMENTS_DIR when absolute,
// else the XDG_DOCUMENTS_DIR line of user-dirs.dirs in the XDG config folder
// ($XDG_CONFIG_HOME when absolute, else <home>/.config) when it gives "$HOME/..." or an
// absolute path, else <home>/Documents. Read afresh on every call; nothing is created.
// Fails with home_dir's error when the answer needs the home folder and there is none.
Result<std::filesystem::path> documents_dir();

// <home>/Documents/Halvet, created with its parents on every call (nothing cached). Always
// the literal Documents under home, also when the desktop names another Documents folder.
// A creation failure yields the operating-system error text with no prefix.
Result<std::filesystem::path> app_data_root();

}  // namespace halvet
