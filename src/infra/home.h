#pragma once
// The user's home folder, the desktop's user folders (Documents, Downloads ...), the XDG
// base folders, and the program's folders built on them: the app data root and the cache.
#include <filesystem>
#include <string_view>

#include "infra/result.h"

namespace halvet {

// The application identifier: the name of the program's folders under the XDG base folders.
inline constexpr std::string_view kAppIdentifier = "com.halvet.desktop";

// $HOME when set, absolute and UTF-8; else the password database entry of the user;
// else the error "Could not find home directory".
Result<std::filesystem::path> home_dir();

// The folders a desktop names in user-dirs.dirs.
enum class UserDir { desktop, documents, download, music, pictures, publicshare, templates, videos };

// One user folder as the desktop names it: $XDG_<NAME>_DIR when absolute, else the
// XDG_<NAME>_DIR line of user-dirs.dirs in the XDG config folder when it gives "$HOME/..."
// or an absolute path, else the English default under home (Desktop, Documents, Downloads,
// Music, Pictures, Public, Templates, Videos). Read afresh on every call; nothing is
// created. Fails with home_dir's error when the answer needs the home folder and there is none.
Result<std::filesystem::path> user_dir(UserDir which);
// user_dir(UserDir::documents).
Result<std::filesystem::path> documents_dir();

// The XDG base folders (in the order of home.cpp's table).
enum class XdgBase { config, cache, data, state };

// $XDG_CONFIG_HOME, $XDG_CACHE_HOME, $XDG_DATA_HOME or $XDG_STATE_HOME when absolute (a
// relative value is ignored, as the XDG rules say), else <home>/.config, .cache,
// .local/share or .local/state. Nothing is created.
Result<std::filesystem::path> xdg_base_dir(XdgBase which);

// Where the app data root is, without creating it: <home>/Documents/Halvet when that folder
// exists (a root made before the desktop's own Documents folder was followed stays where
// it is), else <documents_dir()>/Halvet.
Result<std::filesystem::path> app_data_root_location();

// app_data_root_location(), created with its parents on every call (nothing cached).
// A creation failure yields the operating-system error text with no prefix.
Result<std::filesystem::path> app_data_root();

// <xdg cache>/com.halvet.desktop/<name>, created with its parents: the home of every cache
// the program can rebuild, kept out of the data root so that sync and backup tools do not
// copy it. Errors as app_data_root's.
Result<std::filesystem::path> app_cache_dir(const std::filesystem::path& name);

}  // namespace halvet
