#include "infra/secret_box.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/logger.h"
#include "infra/remote_config.h"
#include "infra/unique_fd.h"

namespace halvet {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kMacBytes = crypto_secretbox_MACBYTES;
static_assert(kKeyBytes == 32);

// Serialises key creation and use inside this process; across processes the exclusive
// link keeps a single key.
std::mutex g_key_mutex;

// The key bytes, wiped when they go out of scope.
struct Key {
  unsigned char bytes[kKeyBytes] = {};
  ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

Status init_sodium() {
  static const int rc = sodium_init();
  if (rc < 0) return fail("libsodium could not be initialised");
  return ok();
}

std::string errno_text(std::string_view what, int err) { return std::string(what) + ": " + os_error_text(err); }

// Opens the state folder without following a link and narrows it to 0700.
Result<int> open_state_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno_text("cannot open key folder", errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(errno_text("cannot inspect key folder", err));
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(errno_text("cannot restrict key folder", err));
  }
  return fd;
}

enum class ReadKey { ok, missing, failed };

// Reads the key file; `error` is set when the file exists but cannot be used.
ReadKey read_key(int dir_fd, Key& key, std::string& error) {
  UniqueFd fd(::openat(dir_fd, std::string(kSecretKeyFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return ReadKey::missing;
    error = errno_text("cannot open key file", errno);
    return ReadKey::failed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = errno_text("cannot inspect key file", errno);
    return ReadKey::failed;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "key file is not a regular file";
    return ReadKey::failed;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    error = "key file is accessible to other users";
    return ReadKey::failed;
  }
  if (st.st_size != static_cast<off_t>(kKeyBytes)) {
    error = "key file has the wrong size";
    return ReadKey::failed;
  }
  std::size_t got = 0;
  while (got < kKeyBytes) {
    const ssize_t n = ::read(fd.get(), key.bytes + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno_text("cannot read key file", errno) : "key file has the wrong size";
      return ReadKey::failed;
    }
    got += static_cast<std::size_t>(n);
  }
  return ReadKey::ok;
}

// Writes a fresh key to a private temporary file and links it into place; the link fails
// when another writer got there first, whose key is then used.
Status create_key(int dir_fd) {
  const std::string temp = "." + std::string(kSecretKeyFileName) + "." + random_hex(8) + ".tmp";
  Key key;
  randombytes_buf(key.bytes, sizeof key.bytes);
  {
    UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(errno_text("cannot create key file", errno));
    std::size_t put = 0;
    while (put < kKeyBytes) {
      const ssize_t n = ::write(fd.get(), key.bytes + put, kKeyBytes - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return fail(errno_text("cannot write key file", err));
      }
      put += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) {
      const int err = errno;
      ::unlinkat(dir_fd, temp.c_str(), 0);
      return fail(errno_text("cannot write key file", err));
    }
  }
  const int linked = ::linkat(dir_fd, temp.c_str(), dir_fd, std::string(kSecretKeyFileName).c_str(), 0);
  const int link_err = errno;
  ::unlinkat(dir_fd, temp.c_str(), 0);
  if (linked != 0 && link_err != EEXIST) return fail(errno_text("cannot create key file", link_err));
  ::fsync(dir_fd);
  return ok();
}


// Removes the key file once its bytes are in the keyring.
void remove_key_file(int dir_fd) {
  ::unlinkat(dir_fd, std::string(kSecretKeyFileName).c_str(), 0);
  ::fsync(dir_fd);
}

// Reads the key file, creating it first when `create` and it does not exist.
ReadKey read_or_create_key(int dir_fd, Key& key, std::string& error, bool create) {
  ReadKey state = read_key(dir_fd, key, error);
  if (state != ReadKey::missing || !create) return state;
  if (Status s = create_key(dir_fd); !s) {
    error = std::move(s.error());
    return ReadKey::failed;
  }
  state = read_key(dir_fd, key, error);
  if (state == ReadKey::missing) {
    error = "key file vanished after creation";
    return ReadKey::failed;
  }
  return state;
}

// What the keyring said for one state folder, kept for the life of the process so a turn
// never waits for it again; only a late answer is picked up when it comes. Guarded by
// g_key_mutex.
struct KeyringKey {
  std::shared_ptr<Keyring> keyring = keyring_with_deadline(secret_service_keyring(),
                                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               kKeyringAnswerTimeout));
  fs::path dir;          // the state folder the answer is for
  bool settled = false;  // the answer is final: a key, or why there is none
  bool has_key = false;
  bool ask_again = false;  // settled without a key only because the keyring's answer is late
  Key key;
  std::string why_none;  // when settled without a key
};

KeyringKey& keyring_key() {
  static KeyringKey state;
  return state;
}

void settle_without_keyring_key(KeyringKey& k, std::string why) {
  k.settled = true;
  k.has_key = false;
  k.why_none = std::move(why);
  write_log_line(kLogInfo, "[secret-box] The key file is used: " + k.why_none);
}

// Takes the keyring item's bytes when they are a key.
bool take_item_key(KeyringKey& k, KeyringAnswer& answer) {
  const bool usable = answer.key.size() == kKeyBytes;
  if (usable) std::memcpy(k.key.bytes, answer.key.data(), kKeyBytes);
  sodium_memzero(answer.key.data(), answer.key.size());
  return usable;
}

// Asks the keyring once for this folder. With no item, the key file's bytes move into it;
// `creating` makes the key file first when there is none (sealing), else (opening) nothing
// is settled, so the next seal may still create the key.
void settle_keyring_key(KeyringKey& k, const fs::path& dir, int dir_fd, bool creating) {
  if (k.dir != dir) {
    k.dir = dir;
    k.settled = k.has_key = k.ask_again = false;
  }
  if (k.settled && !k.ask_again) return;
  if (!k.keyring) {
    k.settled = true;
    k.why_none = "no keyring";
    return;
  }
  KeyringAnswer answer = k.keyring->lookup({});
  if (answer.state == KeyringState::unreachable) {
    if (k.ask_again) return;  // still late; the key file goes on
    settle_without_keyring_key(k, std::move(answer.error));
    k.ask_again = answer.may_answer_later;
    return;
  }
  // A late answer came: from here on as if it had come in time.
  k.settled = k.ask_again = false;
  if (answer.state == KeyringState::present) {
    if (take_item_key(k, answer)) {
      k.settled = k.has_key = true;
      return;
    }
    // Somebody else's item under our name is left as it is.
    return settle_without_keyring_key(k, "the keyring's item is not a key");
  }

  Key file_key;
  std::string error;
  switch (read_or_create_key(dir_fd, file_key, error, creating)) {
    case ReadKey::missing:
      return;
    case ReadKey::failed:
      return settle_without_keyring_key(k, "the key file cannot move into the keyring: " + error);
    case ReadKey::ok:
      break;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(file_key.bytes), kKeyBytes);
  if (Status stored = k.keyring->create(bytes, {}); !stored) {
    return settle_without_keyring_key(k, std::move(stored.error()));
  }
  KeyringAnswer back = k.keyring->lookup({});
  if (back.state != KeyringState::present) {
    return settle_without_keyring_key(
        k, back.state == KeyringState::unreachable ? std::move(back.error) : "keyring: the stored key is not found");
  }
  const bool same = back.key == bytes;
  if (!take_item_key(k, back)) return settle_without_keyring_key(k, "the keyring's item is not a key");
  k.settled = k.has_key = true;
  // The file goes only when the keyring gives its bytes back. When another writer's item
  // won a race, the file stays: its key may have sealed values.
  if (same) {
    remove_key_file(dir_fd);
    write_log_line(kLogInfo, "[secret-box] The key moved from the key file into the keyring");
  }
}

}  // namespace

bool is_protected_secret(std::string_view stored) { return stored.starts_with(kSecretBoxPrefix); }

Result<fs::path> secret_key_path() {
  auto dir = app_state_dir();
  if (!dir) return fail(std::move(dir.error()));
  return *dir / kSecretKeyFileName;
}

Result<std::string> protect_secret(std::string_view plain) {
  if (Status s = init_sodium(); !s) return fail(std::move(s.error()));
  auto dir = app_state_dir();
  if (!dir) return fail(std::move(dir.error()));
  std::lock_guard lock(g_key_mutex);
  auto dir_fd = open_state_dir(*dir);
  if (!dir_fd) return fail(std::move(dir_fd.error()));
  UniqueFd dir_guard(*dir_fd);

  KeyringKey& k = keyring_key();
  settle_keyring_key(k, *dir, dir_guard.get(), true);
  Key file_key;
  const unsigned char* key = k.key.bytes;
  if (!k.has_key) {
    std::string error;
    if (read_or_create_key(dir_guard.get(), file_key, error, true) != ReadKey::ok) return fail(std::move(error));
    key = file_key.bytes;
  }

  std::string sealed(kNonceBytes + kMacBytes + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(out, kNonceBytes);
  if (crypto_secretbox_easy(out + kNonceBytes, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                            out, key) != 0) {
    return fail("encryption failed");
  }
  return std::string(kSecretBoxPrefix) + base64_encode(sealed);
}

Result<std::string> unprotect_secret(std::string_view stored) {
  if (!is_protected_secret(stored)) return fail("value is not in the protected form");
  if (Status s = init_sodium(); !s) return fail(std::move(s.error()));
  auto sealed = base64_decode(stored.substr(kSecretBoxPrefix.size()));
  if (!sealed) return fail("protected value is not valid Base64");
  if (sealed->size() < kNonceBytes + kMacBytes) return fail("protected value is too short");

  auto dir = app_state_dir();
  if (!dir) return fail(std::move(dir.error()));
  std::lock_guard lock(g_key_mutex);
  auto dir_fd = open_state_dir(*dir);
  if (!dir_fd) return fail(std::move(dir_fd.error()));
  UniqueFd dir_guard(*dir_fd);

  const auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
  std::string plain(sealed->size() - kNonceBytes - kMacBytes, '\0');
  auto opens_under = [&](const unsigned char* key) {
    return crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + kNonceBytes,
                                      sealed->size() - kNonceBytes, in, key) == 0;
  };
  auto wipe_input = [&] { sodium_memzero(sealed->data(), sealed->size()); };

  KeyringKey& k = keyring_key();
  settle_keyring_key(k, *dir, dir_guard.get(), false);
  if (k.has_key && opens_under(k.key.bytes)) {
    wipe_input();
    return plain;
  }
  Key file_key;
  std::string error;
  const ReadKey file = read_key(dir_guard.get(), file_key, error);
  if (file == ReadKey::ok && opens_under(file_key.bytes)) {
    wipe_input();
    return plain;
  }
  wipe_input();
  sodium_memzero(plain.data(), plain.size());

  // Says what was tried: the file's state, then the keyring's part when there is a keyring
  // (each reason there names the keyring).
  std::string why = file == ReadKey::missing ? "key file is missing"
                    : file == ReadKey::failed ? error
                                              : "protected value does not open under the key file";
  if (!k.keyring) return fail(file == ReadKey::ok ? "protected value does not open under the current key" : why);
  if (k.has_key) return fail("protected value does not open under the keyring's key; " + why);
  return fail(why + "; " + (k.settled ? k.why_none : "keyring: no key item"));
}

void set_secret_keyring_for_testing(std::shared_ptr<Keyring> keyring) {
  std::lock_guard lock(g_key_mutex);
  KeyringKey& k = keyring_key();
  k.keyring = std::move(keyring);
  k.dir.clear();
  k.settled = k.has_key = k.ask_again = false;
}

void reset_secret_keyring_for_testing() {
  set_secret_keyring_for_testing(
      keyring_with_deadline(secret_service_keyring(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          kKeyringAnswerTimeout)));
}

}  // namespace halvet
