#pragma once
// Secrets at rest: libsodium secretbox under a per-user key.
//
// The key is 32 random bytes in "secret.key" in app_state_dir(). The folder is kept at
// mode 0700 and the key file at 0600; the file is created once (exclusive create, then
// linked into place so no reader ever sees a partial key) and always opened without
// following links. A protected value is "sbx1:" + Base64(nonce || box). Error texts never
// hold any part of the secret or of the stored value.
#include <filesystem>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kSecretBoxPrefix = "sbx1:";
inline constexpr std::string_view kSecretKeyFileName = "secret.key";

// True when the stored value carries the protected form's prefix.
bool is_protected_secret(std::string_view stored);

// <app_state_dir>/secret.key (the folder is created; the file is not).
Result<std::filesystem::path> secret_key_path();

// Seals `plain` under the key, creating the key file when it does not exist yet.
Result<std::string> protect_secret(std::string_view plain);

// Opens a value made by protect_secret. Never creates a key. Fails when the value lacks
// the prefix, is not valid Base64, is too short, or does not open under the current key
// (key file missing, replaced or damaged).
Result<std::string> unprotect_secret(std::string_view stored);

}  // namespace halvet
