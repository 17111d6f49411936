#pragma once
// A keyring that holds the secret box key as one item: the desktop's Secret Service
// (GNOME Keyring, KWallet) through libsecret-1, which is loaded with dlopen on the first
// call, so the program starts and runs where it is not installed. Error texts name the
// keyring and say what failed; they never hold the item's bytes.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

enum class KeyringState { present, absent, unreachable };

struct KeyringAnswer {
  KeyringState state = KeyringState::unreachable;
  std::string key;    // the item's bytes when present
  std::string error;  // why the keyring could not be asked, when unreachable
  bool may_answer_later = false;  // unreachable only because the answer is late: ask again
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  // Looks the key item up. A call still running when `stop` is asked gives up.
  virtual KeyringAnswer lookup(std::stop_token stop) = 0;
  // Stores `key` as the item. The caller asks only after a lookup found none, so an
  // existing item is not overwritten by intent.
  virtual Status create(std::string_view key, std::stop_token stop) = 0;
};

// The Secret Service's item "Halvet Desktop secret key" in the default collection, its
// bytes kept as Base64 text. Calls block until the service answers; wrap it in
// keyring_with_deadline.
std::shared_ptr<Keyring> secret_service_keyring();

// Each call of `inner` runs on a thread of its own; one that has not answered within
// `timeout` is reported as unreachable ("no answer within ...", may_answer_later). A late
// look-up keeps running (the desktop may be asking the user to unlock the keyring): the next
// look-ups answer at once, with its answer once it came, and never start another call
// meanwhile. A late store is asked to stop.
std::shared_ptr<Keyring> keyring_with_deadline(std::shared_ptr<Keyring> inner, std::chrono::milliseconds timeout);

}  // namespace halvet
