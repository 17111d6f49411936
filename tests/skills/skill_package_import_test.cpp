// Reading skill packages: hostile archives are refused with their texts or defused (links
// and stored modes become plain 0644 files), the size and count limits stop before or while
// writing, the two layouts, and nothing of a call is left in the temporary folder.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "skills/skill_package_import.h"
#include "skill_package_fixture.h"
#include "support/zip_writer.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::PackageEntry;
using testing::skill_md_text;
using testing::tree_listing;

// Builds small archives in a folder outside the home, imports them and checks either the exact
// error text or the unpacked tree. Every import here runs through the class's wrapper, which
// compares the home before and after a failed call. After a success the test owns the returned
// temp_dir and has to remove it: a folder left over would make the next failing import look as if
// it had not cleaned up. The larger tests walk tables of cases in which an empty error text means
// the import must succeed.
class SkillPackageImportTest : public testing::SkillPackageTest {
 protected:
  // The import's result or its error; either way the call's folder must be gone on failure
  // and nothing may appear in the home outside the temporary folder.
  Result<ImportedSkillPackage> import(const fs::path& path, const SkillPackageLimits& limits = {}) {
    // Taken before the call and compared only after a failure, since a success rightly adds its
    // folder under the home's cache. The packages lie outside the home, so building them does not
    // disturb the listing.
    const std::vector<std::string> before = tree_listing(home_.path());
    Result<ImportedSkillPackage> imported = import_skill_package(path, "prepare", limits);
    if (!imported) {
      // Stricter than the listing check below, which would accept a folder that was already there
      // before the call.
      EXPECT_EQ(temp_names(), std::vector<std::string>{}) << imported.error();
      EXPECT_EQ(tree_listing(home_.path()), before) << imported.error();
    }
    return imported;
  }
};

TEST_F(SkillPackageImportTest, HostileArchivesAreRefusedOrDefused) {
  const std::string md = skill_md_text("my-skill");
  struct Case {
    std::string label;
    std::vector<PackageEntry> entries;
    std::string error;  // empty: imported
  };
  // The message quotes the entry name as it is stored, so the backslash case keeps its backslash
  // in the text.
  const std::string escapes = "SKILL_PACKAGE_PATH_FORBIDDEN: archive entry '";
  // Two different rules meet here. The name a/../../x goes down one level and up two, so it leaves
  // the root and gets the escape text; a/../x ends inside the root but is still refused for its
  // "..". Duplicates are found after the names are put in one form: backslashes become slashes,
  // "." parts vanish and the top-level folder is taken off, so my-skill/./a.md and my-skill/a.md
  // are both a.md. In the last case the modes mark a symbolic link, a setuid script and a file
  // open to all.
  const std::vector<Case> cases = {
      {"parent", {{"SKILL.md", md}, {"../x", "x"}}, escapes + "../x' escapes package root"},
      {"root", {{"SKILL.md", md}, {"/x", "x"}}, escapes + "/x' escapes package root"},
      {"backslash root", {{"SKILL.md", md}, {"\\x", "x"}}, escapes + "\\x' escapes package root"},
      {"climb later", {{"SKILL.md", md}, {"a/../../x", "x"}}, escapes + "a/../../x' escapes package root"},
      {"empty name", {{"SKILL.md", md}, {"", "x"}}, "SKILL_PATH_FORBIDDEN: empty path"},
      {"blank name", {{"SKILL.md", md}, {" ", "x"}}, "SKILL_PATH_FORBIDDEN: empty path"},
      {"traversal inside", {{"SKILL.md", md}, {"a/../x", "x"}},
       "SKILL_PATH_FORBIDDEN: path traversal is not allowed (a/../x)"},
      {"hidden", {{"SKILL.md", md}, {"scripts/.env", "K=v"}},
       "SKILL_PATH_FORBIDDEN: hidden paths are not allowed (scripts/.env)"},
      {"macos fork", {{"SKILL.md", md}, {"__MACOSX/._SKILL.md", "x"}},
       "SKILL_PATH_FORBIDDEN: hidden paths are not allowed (__MACOSX/._SKILL.md)"},
      {"encrypted", {{"SKILL.md", md}, {.name = "scripts/run.py", .data = "print(1)", .encrypted = true}},
       "No password provided"},
      {"duplicate by separator", {{"SKILL.md", md}, {"scripts\\run.py", "a"}, {"scripts/run.py", "b"}},
       "SKILL_PACKAGE_DUPLICATE_PATH: package contains duplicate file 'scripts/run.py'"},
      {"duplicate by dot", {{"my-skill/SKILL.md", md}, {"my-skill/./a.md", "a"}, {"my-skill/a.md", "b"}},
       "SKILL_PACKAGE_DUPLICATE_PATH: package contains duplicate file 'a.md'"},
      {"agents", {{"SKILL.md", md}, {"agents/x.md", "x"}},
       "SKILL_PACKAGE_PATH_FORBIDDEN: agents/** is not allowed in skill packages"},
      {"resource root as file", {{"SKILL.md", md}, {"scripts", "x"}},
       "SKILL_PACKAGE_PATH_FORBIDDEN: 'scripts' must target a nested path under references/, scripts/, or assets/"},
      {"link and modes",
       {{"SKILL.md", md},
        {.name = "references/latest", .data = "/etc/passwd", .unix_mode = 0120777},
        {.name = "scripts/run.sh", .data = "#!/bin/sh\n", .unix_mode = 0104755},
        {.name = "assets/open.txt", .data = "o", .unix_mode = 0100777}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a package file of its own, named by its label.
    const fs::path path = package(c.label + ".skill");
    testing::write_package(path, c.entries);
    Result<ImportedSkillPackage> imported = import(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(imported);
      EXPECT_EQ(imported.error(), c.error);
      continue;
    }
    ASSERT_TRUE(imported) << imported.error();
    // Only the last case gets this far, so its three paths can be written out here.
    for (const std::string relative : {"references/latest", "scripts/run.sh", "assets/open.txt"}) {
      struct stat st {};
      // lstat does not follow links, so a link created by the import would show up as one; stat
      // would report the file it points to.
      ASSERT_EQ(::lstat((imported->skill_dir / relative).c_str(), &st), 0) << relative;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << relative;
      // The mask 07777 keeps the setuid, setgid and sticky bits in view, so the stored 04755 has
      // to lose its setuid bit as well as its execute bits.
      EXPECT_EQ(st.st_mode & 07777, 0644u) << relative;
    }
    // The link's target text has become ordinary file content.
    EXPECT_EQ(testing::slurp(imported->skill_dir / "references/latest"), "/etc/passwd");
    fs::remove_all(imported->temp_dir);
  }
}

TEST_F(SkillPackageImportTest, AnEntryInflatingPastItsDeclaredSizeStopsWhileStreaming) {
  const fs::path path = package("bomb.zip");
  // 64u << 20 is 64 MiB of zeros, which deflate to very little.
  testing::write_zip_with_zeros(path, {{"SKILL.md", skill_md_text("bomb")}}, "assets/zeros.bin", 64u << 20);
  // Entry 1 is the zeros file, after SKILL.md at 0. With 1024 declared, a check of the declared
  // sizes sees nothing unusual, so the refusal has to come from counting bytes as they inflate.
  // The wrapper then checks that what was already written is gone.
  testing::set_declared_size(path, 1, 1024);
  Result<ImportedSkillPackage> imported = import(path);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), "SKILL_PACKAGE_TOO_LARGE: entry 'assets/zeros.bin' expands beyond its declared size");
}

TEST_F(SkillPackageImportTest, CountAndTotalLimits) {
  // One entry over the count fails right after opening, before any file is written.
  std::vector<std::pair<std::string, std::string>> many = {{"SKILL.md", skill_md_text("many")}};
  // The loop adds 10,000 files to SKILL.md, which makes 10,001 entries, one over the limit.
  for (int i = 1; i < 10'001; ++i) many.emplace_back("references/f" + std::to_string(i) + ".txt", "");
  testing::write_package_files(package("many.skill"), many);
  Result<ImportedSkillPackage> too_many = import(package("many.skill"));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "SKILL_PACKAGE_TOO_LARGE: more than 10000 entries");
  // Exactly 10,000 entries remain, and that is still allowed: the limit is inclusive.
  many.pop_back();
  testing::write_package_files(package("enough.skill"), many);
  Result<ImportedSkillPackage> enough = import(package("enough.skill"));
  ASSERT_TRUE(enough) << enough.error();
  fs::remove_all(enough->temp_dir);

  // A lowered total: the sum of the declared sizes decides before anything is written.
  const std::string md = skill_md_text("sized");
  testing::write_package_files(package("sized.skill"), {{"SKILL.md", md}, {"references/a.txt", "0123456789"}});
  // The 10 is the length of "0123456789", so the total equals the limit exactly and passes; one
  // byte less below is refused.
  const SkillPackageLimits exact{.max_total_bytes = md.size() + 10};
  Result<ImportedSkillPackage> fits = import(package("sized.skill"), exact);
  ASSERT_TRUE(fits) << fits.error();
  fs::remove_all(fits->temp_dir);
  Result<ImportedSkillPackage> over = import(package("sized.skill"), {.max_total_bytes = md.size() + 9});
  ASSERT_FALSE(over);
  // The text gives the limit, not the size the package would have reached.
  EXPECT_EQ(over.error(), "SKILL_PACKAGE_TOO_LARGE: expands beyond " + std::to_string(md.size() + 9) + " bytes");
}

TEST_F(SkillPackageImportTest, LayoutsAndTheirRefusals) {
  const std::string md = skill_md_text("my-skill");
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;                 // empty: imported
    std::vector<std::string> listing;  // of skill_dir when imported
  };
  const std::string top_level = "SKILL_PACKAGE_LAYOUT_INVALID: top-level package directory must contain skill files";
  // A single top-level folder is taken off the paths, while a flat package keeps its own folders,
  // such as docs. The three resource folders are created if the package lacks them. SKILL.md is
  // not required at this stage: the drive-like case imports with x.txt alone. Folder entries do
  // not count as files and are passed over, so "../x/" is harmless where the file "../x" is
  // refused, and a package of folders alone is empty. A file beside a folder is tried in both
  // orders because the layout must not depend on which entry comes first.
  const std::vector<Case> cases = {
      {"one folder",
       {{"my-skill/SKILL.md", md}, {"my-skill/scripts/run.py", "print(1)"}},
       "",
       {"SKILL.md", "assets/", "references/", "scripts/", "scripts/run.py"}},
      {"flat with extra folder",
       {{"SKILL.md", md}, {"docs/guide.md", "g"}},
       "",
       {"SKILL.md", "assets/", "docs/", "docs/guide.md", "references/", "scripts/"}},
      {"root legacy files unchecked",
       {{"SKILL.md", md}, {"manifest.json", "{}"}, {"_META.json", "{}"}},
       "",
       {"SKILL.md", "_META.json", "assets/", "manifest.json", "references/", "scripts/"}},
      // No drive letters here: "C:" is an ordinary top-level folder.
      {"drive-like folder", {{"C:/x.txt", "x"}}, "", {"assets/", "references/", "scripts/", "x.txt"}},
      {"folder entry first", {{"../x/", ""}, {"SKILL.md", md}}, "", {"SKILL.md", "assets/", "references/", "scripts/"}},
      {"file beside folder", {{"README.md", "r"}, {"my-skill/SKILL.md", md}}, top_level, {}},
      {"folder beside file", {{"my-skill/SKILL.md", md}, {"README.md", "r"}}, top_level, {}},
      {"two folders",
       {{"a/SKILL.md", md}, {"b/SKILL.md", md}},
       "SKILL_PACKAGE_LAYOUT_INVALID: expected either flat package files or one top-level skill directory",
       {}},
      {"only folders", {{"a/", ""}, {"a/b/", ""}}, "SKILL_PACKAGE_EMPTY: no files found in package", {}},
      {"nothing", {}, "SKILL_PACKAGE_EMPTY: no files found in package", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = package(c.label + ".zip");
    // The file still has to exist and open as an archive, or the case would fail with another
    // error before reaching the check for an empty package.
    if (c.files.empty()) {
      // libzip writes no file for an archive without entries: the end record alone.
      testing::write_tree(packages_.path(), {{c.label + ".zip", std::string("PK\x05\x06", 4) + std::string(18, '\0')}});
    } else {
      testing::write_package_files(path, c.files);
    }
    Result<ImportedSkillPackage> imported = import(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(imported);
      EXPECT_EQ(imported.error(), c.error);
      continue;
    }
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(tree_listing(imported->skill_dir), c.listing);
    // The skill lies one level below the folder to delete, so cleaning up means removing temp_dir,
    // not skill_dir.
    EXPECT_EQ(imported->skill_dir, imported->temp_dir / "skill");
    // The "prepare" in the name is the label the wrapper passes to the import.
    EXPECT_TRUE(imported->temp_dir.filename().string().starts_with("halvet_skill_package_prepare_"));
    EXPECT_EQ(imported->temp_dir.parent_path(), temp_dir());
    struct stat st {};
    ASSERT_EQ(::stat(imported->temp_dir.c_str(), &st), 0);
    // Private to the owner even though the fixture's umask of 022 would let others read a folder
    // created with default modes.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(imported->temp_dir);
  }
}

TEST_F(SkillPackageImportTest, FormatIsTheExtensionInAnyCase) {
  const std::string md = skill_md_text("my-skill");
  // The content is the same valid package each time, so the name alone decides. The last extension
  // counts and has to match in full: x.tar.gz is judged by .gz, and x.skillx is not taken for
  // .skill. The reported format is in lower case.
  for (const auto& [name, format] : std::vector<std::pair<std::string, std::string>>{
           {"Report.ZIP", "zip"}, {"x.Skill", "skill"}, {"x.tar.gz", ""}, {"noext", ""}, {"x.skillx", ""}}) {
    SCOPED_TRACE(name);
    testing::write_package_files(package(name), {{"SKILL.md", md}});
    Result<ImportedSkillPackage> imported = import(package(name));
    if (format.empty()) {
      ASSERT_FALSE(imported);
      EXPECT_EQ(imported.error(), "SKILL_PACKAGE_FORMAT_UNSUPPORTED: expected .skill or .zip");
      continue;
    }
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->package_format, format);
    fs::remove_all(imported->temp_dir);
  }
  // A missing file and a file that is no archive give the system's and the reader's texts.
  Result<ImportedSkillPackage> missing = import(package("missing.skill"));
  // The extension is accepted first, so the error comes from opening the file.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  testing::write_tree(packages_.path(), {{"text.zip", "not an archive"}});
  Result<ImportedSkillPackage> text = import(package("text.zip"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Not a zip archive");
}

}  // namespace
}  // namespace halvet
