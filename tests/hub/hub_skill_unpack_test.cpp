/*
 * Unpacks small archives over an existing skill folder and checks what is installed, what is
 * refused and what stays behind. The fixture fills the destination with two known files; each test
 * writes a package, calls unpack() and compares the folder tree. A success replaces the old
 * contents entirely, while a refusal must leave them as they were, with no dot-named folder beside
 * them. Since both outcomes share one destination, a test that goes on to a refusal after a
 * success has to restore the known files if it checks them.
 */
#include <gtest/gtest.h>

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hub/hub_skill_unpack.h"
#include "infra/files.h"
#include "support/skill_packages.h"
#include "support/test_support.h"
#include "support/zip_writer.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kSkillMd = "---\nname: pkg\ndescription: d\n---\n# pkg\n";

// An archive whose entry `link_name` is stored as a Unix symbolic link to `target`.
void write_zip_with_link(const fs::path& path, const std::string& link_name, const std::string& target) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  const auto add = [&](const std::string& name, const std::string& bytes) {
    // libzip may read the bytes as late as zip_close, after this lambda has returned, so they are
    // copied to the heap. The last argument, 1, makes libzip free the copy, which calls for malloc
    // memory.
    void* copy = std::malloc(bytes.size());
    std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* source = zip_source_buffer(archive, copy, bytes.size(), 1);
    return zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  };
  add("SKILL.md", kSkillMd);
  const zip_int64_t link = add(link_name, target);
  // The upper 16 bits of the external attributes hold the Unix mode, whose file type bits mark the
  // entry as a link; its target path is the entry's content.
  zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(link), 0, ZIP_OPSYS_UNIX, 0120777u << 16);
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

// Every entry below `dir` as "relative path" or "relative path/" for a folder, sorted.
std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(e.path().lexically_relative(dir).string() + (e.is_directory() ? "/" : ""));
  }
  // Directory iteration has no fixed order, so sorting is what makes the exact comparisons
  // possible.
  std::sort(out.begin(), out.end());
  return out;
}

// Staging folders are recognised by a leading dot, so the destination itself is not counted.
std::vector<std::string> leftovers(const fs::path& parent) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(parent)) {
    const std::string name = e.path().filename();
    if (name.starts_with(".")) out.push_back(name);
  }
  return out;
}

class HubUnpackTest : public ::testing::Test {
 protected:
  HubUnpackTest() {
    fs::create_directories(dest_);
    std::ofstream(dest_ / "SKILL.md") << "previous";
    std::ofstream(dest_ / "old.txt") << "old";
  }
  Status unpack() { return unpack_hub_skill_package(package_, dest_, "pkg-id"); }
  // The destination as it was before every failing call.
  void expect_untouched() {
    EXPECT_EQ(tree_of(dest_), (std::vector<std::string>{"SKILL.md", "old.txt"}));
    EXPECT_EQ(*read_file_text(dest_ / "SKILL.md"), "previous");
    EXPECT_TRUE(leftovers(dir_.path() / "root").empty());
  }

  // dir_ comes first because the two paths below are built from it. The package lies outside root,
  // so the leftovers check does not see it.
  testing::TempDir dir_;
  fs::path package_ = dir_.path() / "pkg.zip";
  fs::path dest_ = dir_.path() / "root" / "skill";
};

TEST_F(HubUnpackTest, AFlatPackageReplacesTheFolderWithModesOfItsOwn) {
  testing::write_zip(package_, {{"SKILL.md", kSkillMd}, {"scripts/run.py", "print(1)"}, {"manifest.json", "{}"},
                                {"docs/", ""}, {"a\\b.txt", "back"}});
  ASSERT_TRUE(unpack());
  // old.txt is gone, manifest.json is not installed, the backslash in the last entry acts as a
  // separator, and docs/ yields an empty folder.
  EXPECT_EQ(tree_of(dest_), (std::vector<std::string>{"SKILL.md", "a/", "a/b.txt", "docs/", "scripts/",
                                                      "scripts/run.py"}));
  // This is mode 0644, so the script gets no execute bit.
  EXPECT_EQ(fs::status(dest_ / "scripts" / "run.py").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(leftovers(dir_.path() / "root").empty());
}

TEST_F(HubUnpackTest, OneWrappingFolderIsLiftedPastMacOsLeftovers) {
  // Neither __MACOSX nor .DS_Store counts as a second top-level item, or wrap would not be lifted,
  // and neither reaches the destination.
  testing::write_zip(package_, {{"wrap/SKILL.md", kSkillMd}, {"wrap/ref/a.md", "a"}, {"__MACOSX/wrap/._SKILL.md", "x"},
                                {".DS_Store", "x"}});
  ASSERT_TRUE(unpack());
  EXPECT_EQ(tree_of(dest_), (std::vector<std::string>{"SKILL.md", "ref/", "ref/a.md"}));
  EXPECT_TRUE(leftovers(dir_.path() / "root").empty());
}

TEST_F(HubUnpackTest, RefusedPackagesLeaveTheDestinationAndNoStagingFolder) {
  struct Case {
    const char* what;
    Entries entries;
    std::string expected;
  };
  // The number in the message is the zero-based position in the archive. Backslashes count as
  // separators in the check, so a\..\..\x climbs out just as ../x does. The line feed is reported
  // in escaped form, which keeps the error on one line. The literal before b.md is split because
  // the b would otherwise be read as one more hex digit of the escape.
  const std::vector<Case> cases = {
      {"climbs", {{"SKILL.md", kSkillMd}, {"../x", "x"}}, "HUB_ZIP_PATH_TRAVERSAL: entry 1 rejected for skill pkg-id"},
      {"drive", {{"C:/x", "x"}}, "HUB_ZIP_PATH_TRAVERSAL: entry 0 rejected for skill pkg-id"},
      {"root", {{"SKILL.md", kSkillMd}, {"\\x", "x"}}, "HUB_ZIP_PATH_TRAVERSAL: entry 1 rejected for skill pkg-id"},
      {"unc", {{"SKILL.md", kSkillMd}, {"\\\\srv\\x", "x"}}, "HUB_ZIP_PATH_TRAVERSAL: entry 1 rejected"},
      {"backslash climb", {{"SKILL.md", kSkillMd}, {"a\\..\\..\\x", "x"}}, "HUB_ZIP_PATH_TRAVERSAL: entry 1"},
      {"git hooks", {{"SKILL.md", kSkillMd}, {".git/hooks/pre-commit", "x"}}, "HUB_ZIP_PATH_FORBIDDEN: entry 1"},
      {"hidden file", {{"SKILL.md", kSkillMd}, {"scripts/.env", "x"}}, "HUB_ZIP_PATH_FORBIDDEN: entry 1"},
      {"line feed in a name", {{"SKILL.md", kSkillMd}, {"references/a\nSKILL.md", "x"}},
       "HUB_ZIP_PATH_FORBIDDEN: entry 1 rejected for skill pkg-id: SKILL_PATH_FORBIDDEN: control characters are not "
       "allowed (references/a\\u000ASKILL.md)"},
      {"separator in a name", {{"SKILL.md", kSkillMd}, {"references/a\xe2\x80\xa8" "b.md", "x"}},
       "HUB_ZIP_PATH_FORBIDDEN: entry 1"},
      {"deep skill", {{"a/b/SKILL.md", kSkillMd}}, "HUB_ZIP_SKILL_ROOT_INVALID: pkg-id must contain SKILL.md at the root"},
      {"two folders", {{"a/SKILL.md", kSkillMd}, {"b/x", "x"}}, "HUB_ZIP_SKILL_ROOT_INVALID: "},
      {"empty", {}, "HUB_ZIP_SKILL_ROOT_INVALID: "},
      {"bad manifest", {{"SKILL.md", kSkillMd}, {"skill.manifest.json", "{nope"}}, "HUB_SKILL_MANIFEST_INVALID: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.entries.empty()) {
      // An archive without entries is just its end record: a 4-byte signature and 18 zero bytes,
      // 22 in all.
      std::ofstream(package_, std::ios::binary | std::ios::trunc) << std::string("PK\x05\x06", 4) << std::string(18, '\0');
    } else {
      testing::write_zip(package_, c.entries);
    }
    Status s = unpack();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with(c.expected)) << s.error();
    // The cases share one destination, so this check also confirms the starting state of the next
    // case.
    expect_untouched();
  }
}

TEST_F(HubUnpackTest, ALinkEntryIsRefused) {
  write_zip_with_link(package_, "link", "/etc/passwd");
  Status s = unpack();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "HUB_ZIP_SYMLINK_REJECTED: entry 1");
  expect_untouched();
}

TEST_F(HubUnpackTest, EntryCountLimit) {
  Entries entries{{"SKILL.md", kSkillMd}};
  // The loop adds 2047 entries, which with SKILL.md makes exactly 2048, still accepted; one more
  // fails.
  for (int i = 1; i < 2048; ++i) entries.emplace_back("f/" + std::to_string(i), "");
  testing::write_zip(package_, entries);
  ASSERT_TRUE(unpack());
  entries.emplace_back("f/one-more", "");
  testing::write_zip(package_, entries);
  Status s = unpack();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "HUB_ZIP_TOO_MANY_ENTRIES: max 2048");
}

TEST_F(HubUnpackTest, SizeLimitCountsDeclaredAndRealBytes) {
  const std::string skill = kSkillMd;
  // The limit covers the sum over the entries. SKILL.md has 39 bytes, so under the 67108864 quoted
  // in the error big.bin may hold 67108825, and one byte more fails.
  const std::size_t fill = kHubZipMaxBytes - skill.size();
  testing::write_zip(package_, {{"SKILL.md", skill}, {"big.bin", std::string(fill, '\0')}});
  ASSERT_TRUE(unpack());
  EXPECT_EQ(fs::file_size(dest_ / "big.bin"), fill);

  // The successful unpack replaced the folder, so the contents that expect_untouched compares are
  // written anew.
  fs::remove_all(dest_);
  fs::create_directories(dest_);
  std::ofstream(dest_ / "SKILL.md") << "previous";
  std::ofstream(dest_ / "old.txt") << "old";
  testing::write_zip(package_, {{"SKILL.md", skill}, {"big.bin", std::string(fill + 1, '\0')}});
  Status over = unpack();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "HUB_ZIP_TOO_LARGE: max 67108864 bytes");
  expect_untouched();

  // An entry that declares 10 bytes and inflates to a mebibyte stops at its declared size.
  testing::write_zip_with_zeros(package_, {{"SKILL.md", skill}}, "bomb.bin", 1 << 20);
  // Entry 1 is bomb.bin. Its real 1048576 bytes are far below the total limit too, so the refusal
  // comes from passing the declared 10.
  testing::set_declared_size(package_, 1, 10);
  Status bomb = unpack();
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error(), "HUB_ZIP_TOO_LARGE: max 67108864 bytes");
  expect_untouched();
}

TEST_F(HubUnpackTest, AMissingOrBrokenPackageFailsToOpen) {
  // The fixture does not create the package, so this first call finds no file at all.
  Status missing = unpack();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("HUB_ZIP_OPEN_FAILED: ")) << missing.error();
  std::ofstream(package_) << "not a zip";
  Status broken = unpack();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("HUB_ZIP_OPEN_FAILED: ")) << broken.error();
  expect_untouched();
}

}  // namespace
}  // namespace halvet
