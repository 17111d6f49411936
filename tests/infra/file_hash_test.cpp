/*
 * Compares the digests computed from files with those computed in one go from the same bytes in
 * memory. The tests write a known pattern to a temporary folder, hash it by path and check the
 * result against sha256_hex. They also fix what happens when there is nothing to hash:
 * sha256_file_hex returns the system's error text, while regular_file_sha256 returns an empty
 * optional.
 */
#include "infra/file_hash.h"
#include "infra/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "infra/crypto.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Bytes that differ across block boundaries, so a dropped or repeated block changes the digest.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // 131 is odd, so the first term repeats every 256 bytes and alone would make all 8192-byte
  // blocks equal. The second term adds one per block: byte 0 is 0, byte 8192 is 1.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 8192) & 0xff);
  return out;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before anyone hashes it.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(FileHash, MatchesOneShotDigestAroundTheBlockSize) {
  testing::TempDir dir;
  for (std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 65535u, 65536u, 65537u, 3u * 65536u + 17u}) {
    SCOPED_TRACE(size);
    const std::string bytes = pattern(size);
    const fs::path file = dir.path() / ("f" + std::to_string(size));
    write_bytes(file, bytes);
    auto digest = sha256_file_hex(file);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, sha256_hex(bytes));
    EXPECT_EQ(digest->size(), 64u);
    EXPECT_EQ(digest->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // A literal digest, so this check does not depend on sha256_hex as the loop above does.
  EXPECT_EQ(*sha256_file_hex(dir.path() / "f0"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileHash, FailuresCarryTheSystemErrorText) {
  testing::TempDir dir;
  auto missing = sha256_file_hex(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));

  auto folder = sha256_file_hex(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), os_error_text(EISDIR));
}

TEST(FileHash, RegularFileDigestListsOnlyRegularFiles) {
  testing::TempDir dir;
  const std::string bytes = pattern(65536 + 5);
  write_bytes(dir.path() / "data", bytes);
  fs::create_symlink(dir.path() / "data", dir.path() / "link");
  fs::create_symlink(dir.path() / "absent", dir.path() / "dangling");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);  // opening it for a read must not block
  const struct {
    const char* name;
    bool listed;
  } cases[] = {{"data", true}, {"link", true}, {"absent", false}, {"dangling", false}, {"fifo", false}, {".", false}};
  // A link to a regular file counts and yields the digest of the file it points to; "." is the
  // folder itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<RegularFileDigest> got = regular_file_sha256(dir.path() / c.name);
    ASSERT_EQ(got.has_value(), c.listed);
    if (!got) continue;
    EXPECT_EQ(got->size_bytes, bytes.size());
    EXPECT_EQ(got->sha256_hex, sha256_hex(bytes));
  }
  write_bytes(dir.path() / "empty", "");
  const std::optional<RegularFileDigest> empty = regular_file_sha256(dir.path() / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size_bytes, 0u);
  EXPECT_EQ(empty->sha256_hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileHash, ShortHashIsTheDigestPrefix) {
  for (std::string_view text : {"", "session-1", "\xff" "x"}) {
    // Sixteen hex digits are the first eight bytes of the digest. The last input is not valid
    // UTF-8, so the text is hashed as plain bytes.
    EXPECT_EQ(short_sha256_hex(text), sha256_hex(text).substr(0, 16));
  }
}

}  // namespace
}  // namespace halvet
