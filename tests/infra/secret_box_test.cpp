#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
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

class SecretBoxTest : public testing::IsolatedHomeTest {
 protected:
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

}  // namespace
}  // namespace halvet
