#pragma once
// The per-user temporary folder: private to the user, never the shared /tmp, so another
// user can neither read what a child writes there nor plant a file or link in its place.
#include <filesystem>

#include "infra/result.h"

namespace halvet::platform {

// $XDG_CACHE_HOME when set and absolute, else <home>/.cache, joined with
// "com.halvet.desktop/tmp". Created with its missing parents on every call, the folder
// itself narrowed to mode 0700; a link in its place fails. Errors: the home folder's, or
// the operating system's text.
Result<std::filesystem::path> user_temp_dir();

}  // namespace halvet::platform
