#pragma once
// Secrets at rest: libsodium secretbox under a per-user key of 32 random bytes.
//
// The key lives in the desktop's keyring (infra/keyring.h) where one answers within 5 s,
// else in "secret.key" in app_state_dir(). The keyring is asked once per process and state
// folder, at the first seal or open; its answer is remembered. An answer that comes after
// the 5 s (the user unlocking the keyring, say) is taken at a later seal or open, which does
// not wait for it. When the keyring answers but
// has no item, the key file's bytes (a new key file's, when sealing finds none) become the
// item, are read back, and the file is removed; an existing item is never replaced. Opening
// tries the keyring's key, then the file's: the MAC tells which one sealed a value. Sealing
// uses the keyring's key whenever there is one.
//
// The folder is kept at mode 0700 and the key file at 0600; the file is created once
// (exclusive create, then linked into place so no reader ever sees a partial key) and always
// opened without following links. A protected value is "sbx1:" + Base64(nonce || box).
// Error texts never hold any part of the key, the secret or the stored value.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "infra/keyring.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kSecretBoxPrefix = "sbx1:";
inline constexpr std::string_view kSecretKeyFileName = "secret.key";
// How long the keyring may take to answer before the key file is used instead.
inline constexpr std::chrono::seconds kKeyringAnswerTimeout{5};

// True when the stored value carries the protected form's prefix.
bool is_protected_secret(std::string_view stored);

// <app_state_dir>/secret.key (the folder is created; the file is not).
Result<std::filesystem::path> secret_key_path();

// Seals `plain` under the keyring's key or the key file's, creating the key when there is
// none yet.
Result<std::string> protect_secret(std::string_view plain);

// Opens a value made by protect_secret. Never creates a key. Fails when the value lacks
// the prefix, is not valid Base64, is too short, or opens under neither the keyring's key
// nor the key file's (both missing, replaced or damaged).
Result<std::string> unprotect_secret(std::string_view stored);

// Test seam: the keyring the key lives in (nullptr: none, the key file only) and, without an
// argument, the Secret Service again. Either drops the remembered answer.
void set_secret_keyring_for_testing(std::shared_ptr<Keyring> keyring);
void reset_secret_keyring_for_testing();

}  // namespace halvet
