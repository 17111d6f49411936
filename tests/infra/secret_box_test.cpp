#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/secret_box.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

unsigned lstat_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The key file alone: no keyring is asked.
class SecretBoxTest : public testing::IsolatedHomeTest {
 protected:
  SecretBoxTest() { set_secret_keyring_for_testing(nullptr); }
  ~SecretBoxTest() override { reset_secret_keyring_for_testing(); }
  fs::path state_dir() const { return home_.path() / "Documents" / "Halvet" / ".state"; }
  fs::path key_file() const { return state_dir() / "secret.key"; }
};

TEST_F(SecretBoxTest, RoundTripsAndNeverShowsThePlainText) {
  const std::string cases[] = {"", "sk-live-1234567890abcdef", "ключ 鍵 🔑", std::string(4096, 'x') + "tail"};
  for (const std::string& plain : cases) {
    auto sealed = protect_secret(plain);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(sealed->starts_with("sbx1:"));
    EXPECT_TRUE(is_protected_secret(*sealed));
    if (!plain.empty()) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto body = base64_decode(std::string_view(*sealed).substr(5));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), 24 + 16 + plain.size());  // nonce, tag, text
    auto opened = unprotect_secret(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce each time: the same text never seals to the same value.
  EXPECT_NE(*protect_secret("same"), *protect_secret("same"));
}

TEST_F(SecretBoxTest, KeyFileIsCreatedOncePrivateAndReused) {
  ASSERT_TRUE(protect_secret("a"));
  ASSERT_TRUE(fs::is_regular_file(key_file()));
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  EXPECT_EQ(lstat_mode(key_file()), 0600u);
  EXPECT_EQ(lstat_mode(state_dir()), 0700u);
  const std::string key = slurp(key_file());
  auto sealed = protect_secret("b");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(slurp(key_file()), key);
  // Only the key file is left in the folder (no temporary from the creation).
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(state_dir())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"secret.key"});
}

TEST_F(SecretBoxTest, FolderIsNarrowedToOwnerOnly) {
  ASSERT_TRUE(create_dir_all(state_dir()));
  fs::permissions(state_dir(), fs::perms(0755));
  ASSERT_TRUE(protect_secret("a"));
  EXPECT_EQ(lstat_mode(state_dir()), 0700u);
}

TEST_F(SecretBoxTest, ValuesThatDoNotOpenAreRefused) {
  auto sealed = protect_secret("secret-value");
  ASSERT_TRUE(sealed);
  std::string body = *base64_decode(std::string_view(*sealed).substr(5));
  std::string flipped = body;
  flipped.back() ^= 0x01;
  std::string bad_nonce = body;
  bad_nonce[0] ^= 0x80;

  struct Case {
    const char* name;
    std::string stored;
  };
  const Case cases[] = {
      {"no prefix", "secret-value"},
      {"prefix in other case", "SBX1:" + std::string(*sealed).substr(5)},
      {"not base64", "sbx1:%%%%"},
      {"shorter than nonce and tag", "sbx1:" + base64_encode(std::string(39, 'a'))},
      {"changed box", "sbx1:" + base64_encode(flipped)},
      {"changed nonce", "sbx1:" + base64_encode(bad_nonce)},
  };
  for (const Case& c : cases) {
    auto opened = unprotect_secret(c.stored);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().find("secret-value"), std::string::npos) << c.name;
  }
}

TEST_F(SecretBoxTest, LostOrReplacedKeyFailsAndIsNotRecreatedByOpening) {
  auto sealed = protect_secret("v");
  ASSERT_TRUE(sealed);

  fs::remove(key_file());
  auto missing = unprotect_secret(*sealed);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "key file is missing");
  EXPECT_FALSE(fs::exists(key_file()));

  // A new key (made by the next seal) does not open the old value.
  ASSERT_TRUE(protect_secret("w"));
  EXPECT_FALSE(unprotect_secret(*sealed));
}

TEST_F(SecretBoxTest, UnsafeKeyFilesAreRefused) {
  ASSERT_TRUE(protect_secret("seed"));
  const std::string key = slurp(key_file());
  const fs::path elsewhere = home_.path() / "elsewhere.key";

  struct Case {
    const char* name;
    void (*arrange)(const fs::path& key_file, const fs::path& elsewhere, const std::string& key);
    const char* error_part;
  };
  const Case cases[] = {
      {"symbolic link to a valid key",
       [](const fs::path& kf, const fs::path& other, const std::string& k) {
         ASSERT_TRUE(write_file_atomic(other, k, 0600));
         fs::create_symlink(other, kf);
       },
       "cannot open key file"},
      {"readable by others",
       [](const fs::path& kf, const fs::path&, const std::string& k) { ASSERT_TRUE(write_file_atomic(kf, k, 0644)); },
       "accessible to other users"},
      {"wrong size",
       [](const fs::path& kf, const fs::path&, const std::string& k) {
         ASSERT_TRUE(write_file_atomic(kf, k.substr(0, 31), 0600));
       },
       "wrong size"},
      {"a folder", [](const fs::path& kf, const fs::path&, const std::string&) { fs::create_directory(kf); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    fs::remove_all(key_file());
    fs::remove(elsewhere);
    c.arrange(key_file(), elsewhere, key);
    auto sealed = protect_secret("plain-text-here");
    ASSERT_FALSE(sealed) << c.name;
    EXPECT_NE(sealed.error().find(c.error_part), std::string::npos) << c.name << ": " << sealed.error();
    EXPECT_EQ(sealed.error().find("plain-text-here"), std::string::npos) << c.name;
  }
}

TEST_F(SecretBoxTest, ConcurrentFirstUseAgreesOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<Result<std::string>> sealed(kThreads, fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&sealed, i] { sealed[i] = protect_secret("value-" + std::to_string(i)); });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(sealed[i]) << sealed[i].error();
    auto opened = unprotect_secret(*sealed[i]);
    ASSERT_TRUE(opened) << i << ": " << opened.error();
    EXPECT_EQ(*opened, "value-" + std::to_string(i));
  }
}


// A keyring in memory: unreachable, reachable without the item, or holding one. It records
// each call, and refuses to overwrite an item, as the secret box must never ask it to.
class FakeSecretKeyring final : public Keyring {
 public:
  bool reachable = true;
  std::optional<std::string> item;
  bool refuse_create = false;
  std::optional<std::string> store_instead;  // what a create leaves instead of the key given
  int lookups = 0;
  int creates = 0;
  bool overwrote = false;

  KeyringAnswer lookup(std::stop_token) override {
    ++lookups;
    if (!reachable) return {KeyringState::unreachable, {}, "fake keyring: no answer"};
    if (!item) return {KeyringState::absent, {}, {}};
    return {KeyringState::present, *item, {}};
  }

  Status create(std::string_view key, std::stop_token) override {
    ++creates;
    if (!reachable || refuse_create) return fail("fake keyring: storing refused");
    overwrote = overwrote || item.has_value();
    item = store_instead.value_or(std::string(key));
    return ok();
  }
};

std::string key_of(char fill) { return std::string(32, fill); }

// `plain` sealed under `key` in the stored form.
std::string seal_under_key(const std::string& key, const std::string& plain) {
  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), out, reinterpret_cast<const unsigned char*>(key.data()));
  return "sbx1:" + base64_encode(box);
}

// Whether a stored value opens under `key`.
bool opens_under_key(const std::string& key, const std::string& stored) {
  auto box = base64_decode(std::string_view(stored).substr(5));
  if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return false;
  std::string plain(box->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(box->data());
  return crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + crypto_secretbox_NONCEBYTES,
                                    box->size() - crypto_secretbox_NONCEBYTES, in,
                                    reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

class SecretBoxKeyringTest : public testing::IsolatedHomeTest {
 protected:
  ~SecretBoxKeyringTest() override { reset_secret_keyring_for_testing(); }
  fs::path state_dir() const { return home_.path() / "Documents" / "Halvet" / ".state"; }
  fs::path key_file() const { return state_dir() / "secret.key"; }
  void write_key_file(const std::string& key) {
    ASSERT_TRUE(create_dir_all(state_dir()));
    fs::permissions(state_dir(), fs::perms(0700));
    ASSERT_TRUE(write_file_atomic(key_file(), key, 0600));
  }
};

enum class KeyringSetup { none, unreachable, empty, holding };

// Two keys: K1 only the keyring holds, K2 only the file. Every keyring state with and
// without the file: which old values open, which key a new value is sealed under, and what
// is left in the keyring and on disk.
TEST_F(SecretBoxKeyringTest, KeyringAndFileTable) {
  const std::string k1 = key_of('\x11');
  const std::string k2 = key_of('\x22');
  struct Case {
    const char* name;
    KeyringSetup keyring;
    bool file;
    bool v1_opens, v2_opens;
    const char* seals_under;  // "K1", "K2", or "new" (neither)
    bool file_after;
    bool item_after;
  };
  const Case cases[] = {
      {"no keyring, no file", KeyringSetup::none, false, false, false, "new", true, false},
      {"no keyring, file", KeyringSetup::none, true, false, true, "K2", true, false},
      {"unreachable, no file", KeyringSetup::unreachable, false, false, false, "new", true, false},
      {"unreachable, file", KeyringSetup::unreachable, true, false, true, "K2", true, false},
      {"no item, no file", KeyringSetup::empty, false, false, false, "new", false, true},
      {"no item, file", KeyringSetup::empty, true, false, true, "K2", false, true},
      {"item, no file", KeyringSetup::holding, false, true, false, "K1", false, true},
      {"item, file", KeyringSetup::holding, true, true, true, "K1", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_dir());
    std::shared_ptr<FakeSecretKeyring> fake;
    if (c.keyring != KeyringSetup::none) {
      fake = std::make_shared<FakeSecretKeyring>();
      fake->reachable = c.keyring != KeyringSetup::unreachable;
      if (c.keyring == KeyringSetup::holding) fake->item = k1;
    }
    set_secret_keyring_for_testing(fake);
    if (c.file) write_key_file(k2);
    const std::string v1 = seal_under_key(k1, "value-one");
    const std::string v2 = seal_under_key(k2, "value-two");

    auto opened1 = unprotect_secret(v1);
    auto opened2 = unprotect_secret(v2);
    EXPECT_EQ(opened1.has_value(), c.v1_opens) << (opened1 ? "" : opened1.error());
    EXPECT_EQ(opened2.has_value(), c.v2_opens) << (opened2 ? "" : opened2.error());
    if (opened1) {
      EXPECT_EQ(*opened1, "value-one");
    }
    if (opened2) {
      EXPECT_EQ(*opened2, "value-two");
    }
    for (const auto* refused : {&opened1, &opened2}) {
      if (*refused) continue;
      EXPECT_EQ(refused->error().find("value-"), std::string::npos);
      if (c.keyring != KeyringSetup::none) {
        EXPECT_NE(refused->error().find("keyring"), std::string::npos) << refused->error();
      }
      if (c.keyring == KeyringSetup::unreachable) {
        EXPECT_NE(refused->error().find("fake keyring: no answer"), std::string::npos) << refused->error();
      }
    }

    auto sealed = protect_secret("value-three");
    ASSERT_TRUE(sealed) << sealed.error();
    const std::string seals_under = c.seals_under;
    EXPECT_EQ(opens_under_key(k1, *sealed), seals_under == "K1");
    EXPECT_EQ(opens_under_key(k2, *sealed), seals_under == "K2");
    auto reopened = unprotect_secret(*sealed);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(*reopened, "value-three");

    EXPECT_EQ(fs::exists(key_file()), c.file_after);
    if (c.file_after) {
      EXPECT_EQ(fs::file_size(key_file()), 32u);
      if (c.file) {
        EXPECT_EQ(slurp(key_file()), k2);
      }
      if (seals_under == "new") {
        EXPECT_TRUE(opens_under_key(slurp(key_file()), *sealed));
      }
    }
    if (fake) {
      EXPECT_EQ(fake->item.has_value(), c.item_after);
      EXPECT_FALSE(fake->overwrote);
      if (c.keyring == KeyringSetup::holding) {
        EXPECT_EQ(fake->creates, 0);
      }
      if (c.keyring == KeyringSetup::holding) {
        EXPECT_EQ(fake->item, k1);
      }
      if (c.keyring == KeyringSetup::empty && c.file) {
        EXPECT_EQ(fake->item, k2);
      }
      if (c.keyring == KeyringSetup::empty && !c.file) {
        ASSERT_TRUE(fake->item);
        EXPECT_EQ(fake->item->size(), 32u);
        EXPECT_TRUE(opens_under_key(*fake->item, *sealed));
      }
    }
  }
}

// When the key cannot be confirmed in the keyring, the file stays and keeps its values.
TEST_F(SecretBoxKeyringTest, AKeyThatDoesNotReachTheKeyringStaysInTheFile) {
  const std::string k2 = key_of('\x22');
  const std::string other = key_of('\x33');
  struct Case {
    const char* name;
    bool refuse_create;
    std::optional<std::string> store_instead;
    const std::string* seals_under;
  };
  const Case cases[] = {
      {"storing refused", true, std::nullopt, &k2},
      // Another writer's item won: it seals new values, the file keeps opening old ones.
      {"another key read back", false, other, &other},
      {"a malformed item read back", false, std::string("short"), &k2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_dir());
    auto fake = std::make_shared<FakeSecretKeyring>();
    fake->refuse_create = c.refuse_create;
    fake->store_instead = c.store_instead;
    set_secret_keyring_for_testing(fake);
    write_key_file(k2);
    const std::string old_value = seal_under_key(k2, "old");

    auto opened = unprotect_secret(old_value);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "old");
    EXPECT_EQ(fake->creates, 1);
    ASSERT_TRUE(fs::exists(key_file()));
    EXPECT_EQ(slurp(key_file()), k2);
    auto sealed = protect_secret("new");
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(opens_under_key(*c.seals_under, *sealed));
    EXPECT_EQ(fake->creates, 1);  // asked once, never again in this process
  }
}

// The keyring is asked once per state folder: later seals and opens, as each turn makes,
// do not wait for it again; a new data root asks again.
TEST_F(SecretBoxKeyringTest, TheKeyringIsAskedOncePerStateFolder) {
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "reachable" : "unreachable");
    fs::remove_all(state_dir());
    auto fake = std::make_shared<FakeSecretKeyring>();
    fake->reachable = reachable;
    fake->item = key_of('\x44');
    set_secret_keyring_for_testing(fake);
    for (int i = 0; i < 5; ++i) {
      auto sealed = protect_secret("v" + std::to_string(i));
      ASSERT_TRUE(sealed) << sealed.error();
      ASSERT_TRUE(unprotect_secret(*sealed));
      EXPECT_EQ(opens_under_key(key_of('\x44'), *sealed), reachable);
    }
    EXPECT_EQ(fake->lookups, 1);

    testing::IsolatedHome other_home;
    ASSERT_TRUE(protect_secret("elsewhere"));
    EXPECT_EQ(fake->lookups, 2);
  }
}

// A keyring that blocks for ever and is only released by its stop token.
class HangingSecretKeyring final : public Keyring {
 public:
  KeyringAnswer lookup(std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    changed_.wait(lock, stop, [&] { return released_; });
    stopped_ = stop.stop_requested();
    changed_.notify_all();
    return {KeyringState::present, std::string(32, '\x55'), {}};
  }
  Status create(std::string_view, std::stop_token) override { return fail("not expected"); }

  bool wait_stopped(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return stopped_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int calls_ = 0;
  bool released_ = false;
  bool stopped_ = false;
};

// A keyring that does not answer in time leaves the key to the file, and no seal or open
// waits for it again; its late answer is taken once it comes.
TEST_F(SecretBoxKeyringTest, AKeyringThatAnswersLateLeavesTheKeyToTheFileUntilItAnswers) {
  using namespace std::chrono_literals;
  auto hanging = std::make_shared<HangingSecretKeyring>();
  set_secret_keyring_for_testing(keyring_with_deadline(hanging, 20ms));
  auto early = protect_secret("early");
  ASSERT_TRUE(early) << early.error();
  ASSERT_TRUE(fs::exists(key_file()));
  const std::string file_key = slurp(key_file());
  EXPECT_TRUE(opens_under_key(file_key, *early));
  ASSERT_TRUE(unprotect_secret(*early));
  ASSERT_TRUE(protect_secret("meanwhile"));
  EXPECT_EQ(hanging->calls(), 1);

  // An open that finds neither key says the keyring did not answer.
  auto refused = unprotect_secret(seal_under_key(key_of('\x66'), "x"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("keyring: no answer within 20 ms"), std::string::npos) << refused.error();

  // The answer comes: a later seal takes the keyring's key, without a second call; the file
  // stays for the values sealed meanwhile.
  hanging->release();
  std::optional<std::string> late;
  for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    auto sealed = protect_secret("late");
    ASSERT_TRUE(sealed) << sealed.error();
    if (opens_under_key(key_of('\x55'), *sealed)) {
      late = *sealed;
      break;
    }
    EXPECT_TRUE(opens_under_key(file_key, *sealed));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(late) << "the late answer was never taken";
  EXPECT_EQ(hanging->calls(), 1);
  EXPECT_EQ(slurp(key_file()), file_key);
  auto opened = unprotect_secret(*early);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "early");
  EXPECT_EQ(*unprotect_secret(*late), "late");
}

// A look-up still running when the keyring is dropped is told to stop.
TEST_F(SecretBoxKeyringTest, ALateLookupIsStoppedWhenItsKeyringGoesAway) {
  using namespace std::chrono_literals;
  auto hanging = std::make_shared<HangingSecretKeyring>();
  set_secret_keyring_for_testing(keyring_with_deadline(hanging, 20ms));
  ASSERT_TRUE(protect_secret("v"));
  set_secret_keyring_for_testing(nullptr);
  EXPECT_TRUE(hanging->wait_stopped(10s));
}

// Answers that come in time pass through the deadline unchanged: the file's key moves in.
TEST_F(SecretBoxKeyringTest, AnswersWithinTheDeadlinePassThrough) {
  using namespace std::chrono_literals;
  auto fake = std::make_shared<FakeSecretKeyring>();
  set_secret_keyring_for_testing(keyring_with_deadline(fake, 10min));
  write_key_file(key_of('\x22'));
  auto opened = unprotect_secret(seal_under_key(key_of('\x22'), "old"));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(fake->item, key_of('\x22'));
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_EQ(fake->lookups, 2);  // the look-up, and the read-back after storing
}

// Without a session bus the Secret Service fails at once, naming the keyring.
TEST_F(SecretBoxKeyringTest, TheSecretServiceWithoutASessionBusIsUnreachable) {
  home_.env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string());
  auto keyring = secret_service_keyring();
  const KeyringAnswer answer = keyring->lookup({});
  EXPECT_EQ(answer.state, KeyringState::unreachable);
  EXPECT_NE(answer.error.find("keyring"), std::string::npos) << answer.error;
  EXPECT_TRUE(answer.key.empty());
  Status stored = keyring->create(key_of('\x77'), {});
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find("keyring"), std::string::npos) << stored.error();
}

// With no bus address, no display to start one under and no bus socket in the runtime
// folder, the Secret Service is unreachable at once and says why, and libsecret (with GLib)
// stays unloaded; a bus socket in the runtime folder is reason enough to ask libsecret.
TEST_F(SecretBoxKeyringTest, NoSessionBusAnywhereLeavesTheKeyringLibraryUnloaded) {
  const bool loaded_before = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD) != nullptr;
  const fs::path runtime = home_.path() / "runtime";
  ASSERT_TRUE(create_dir_all(runtime));
  home_.env("DBUS_SESSION_BUS_ADDRESS", std::nullopt)
      .env("DBUS_STARTER_ADDRESS", std::nullopt)
      .env("DISPLAY", std::nullopt)
      .env("XDG_RUNTIME_DIR", runtime.string());
  auto keyring = secret_service_keyring();
  const KeyringAnswer answer = keyring->lookup({});
  EXPECT_EQ(answer.state, KeyringState::unreachable);
  EXPECT_NE(answer.error.find("no session bus"), std::string::npos) << answer.error;
  Status stored = keyring->create(key_of('\x78'), {});
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find("no session bus"), std::string::npos) << stored.error();
  if (!loaded_before) {
    EXPECT_EQ(::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD), nullptr);
  }

  // A socket named "bus" (nothing answers on it): libsecret is asked and fails in its own words.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string bus = (runtime / "bus").string();
  ASSERT_LT(bus.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, bus.c_str(), bus.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(listener);  // the socket file stays; a connection to it is refused
  const KeyringAnswer asked = keyring->lookup({});
  EXPECT_EQ(asked.state, KeyringState::unreachable);
  EXPECT_EQ(asked.error.find("no session bus"), std::string::npos) << asked.error;
  EXPECT_NE(asked.error.find("keyring"), std::string::npos) << asked.error;
}

}  // namespace
}  // namespace halvet
