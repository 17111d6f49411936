#pragma once
// The user's home folder and the app data root below it.
#include <filesystem>

#include "infra/result.h"

namespace halvet {

// $HOME when set, absolute and UTF-8; else the password database entry of the user;
// else the error "Could not find home directory".
Result<std::filesystem::path> home_dir();

// <home>/Documents/Halvet, created with its parents on every call (nothing cached).
// A creation failure yields the operating-system error text with no prefix.
Result<std::filesystem::path> app_data_root();

}  // namespace halvet
