// The package writer and the export: what a folder packs (hidden entries, caches, compiled
// Python skipped; links, FIFOs refused), entry order, modes and time stamps, the export's
// names and reservation, and an export read back by the import.
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "infra/zip_archive.h"
#include "skills/skill_package_archive.h"
#include "skills/skill_package_export.h"
#include "skills/skill_package_import.h"
#include "skills/skills_state.h"
#include "skill_package_fixture.h"
#include "support/zip_writer.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::skill_md_text;

// Packs real folders with the writer and the export, then checks the archives through libzip or by
// importing them again. The tests of the DOS time conversion need no fixture; the others use its
// manager, its skill roots and a packages folder outside the home. The helper here keeps names in
// the order the reader gives them, so list comparisons check entry order as well as content.
// Exports pile up in one folder during a test, and each one taken shifts the name the next export
// gets, so the order of the calls matters.
std::vector<std::string> entry_names(const fs::path& archive) {
  std::vector<std::string> names;
  for (const auto& [name, data] : testing::read_zip(archive)) names.push_back(name);
  return names;
}

class SkillPackageExportTest : public testing::SkillPackageTest {};

// Names are compared component by component, not as whole strings: the folder "a" comes before
// "a-b.txt", though '-' sorts before '/' in plain bytes. Capitals come first, hence "B" and
// "SKILL.md" at the head.
TEST_F(SkillPackageExportTest, WriterPacksPlainFilesInComponentOrder) {
  testing::TempDir dir;
  // The pairs that look alike mark the limits of the skip rules: README.PYC is dropped, so the
  // extension is matched in any case, while a file simply named pyc has no extension and stays. A
  // hidden file is skipped inside a visible folder too.
  testing::write_tree(dir.path(), {{"SKILL.md", "s"},
                                   {"b.txt", "b"},
                                   {"a/z.txt", "z"},
                                   {"a-b.txt", "ab"},
                                   {"B", "upper"},
                                   {".git/config", "c"},
                                   {"__pycache__/m.pyc", "c"},
                                   {"tool.pyc", "c"},
                                   {"README.PYC", "c"},
                                   {"pyc", "kept"},
                                   {"notes/.hidden.txt", "h"},
                                   {"scripts/run.py", "r"}});
  // An empty folder gives no entry: assets is missing from the expected names.
  fs::create_directories(dir.path() / "assets");
  fs::create_directories(dir.path() / ".cache");
  // Links under a hidden folder or with a hidden name are skipped before the link check. Were the
  // order reversed, this call would fail as the visible link in the next test does.
  fs::create_symlink("/etc/hostname", dir.path() / ".cache" / "link");
  fs::create_symlink("/etc/hostname", dir.path() / ".dotlink");
  const fs::path archive = packages_.path() / "out" / "x.skill";
  // The spaces around the top-level name are trimmed, so the entries start with "my-skill/".
  ASSERT_TRUE(write_skill_package_archive(archive, dir.path(), std::string("  my-skill  ")));
  EXPECT_EQ(entry_names(archive),
            (std::vector<std::string>{"my-skill/B", "my-skill/SKILL.md", "my-skill/a/z.txt", "my-skill/a-b.txt",
                                      "my-skill/b.txt", "my-skill/pyc", "my-skill/scripts/run.py"}));

  // Every entry: Deflate, Unix 0100644, one time stamp, no extra field.
  int code = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(z, nullptr);
  std::optional<time_t> stamp;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, i, 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    ASSERT_EQ(zip_file_get_external_attributes(z, i, 0, &opsys, &attributes), 0);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    // The upper 16 bits of the attributes hold the Unix mode: 0100000 for a regular file plus
    // 0644.
    EXPECT_EQ(attributes >> 16, 0100644u);
    EXPECT_EQ(zip_file_extra_fields_count(z, i, ZIP_FL_LOCAL | ZIP_FL_CENTRAL), 0);
    // Each stamp is compared with the one before it; the first entry only sets the value.
    if (stamp) {
      EXPECT_EQ(st.mtime, *stamp);
    }
    stamp = st.mtime;
  }
  // Closes the archive without writing anything back.
  zip_discard(z);

  // No top-level name (or a blank one) gives bare paths.
  const fs::path bare = packages_.path() / "bare.zip";
  ASSERT_TRUE(write_skill_package_archive(bare, dir.path(), std::string("  ")));
  EXPECT_EQ(entry_names(bare).front(), "B");
}

// Both refusals name the path relative to the packed folder and leave no file at the archive path,
// so a caller never finds half a package.
TEST_F(SkillPackageExportTest, WriterRefusesLinksAndSpecialFiles) {
  testing::TempDir dir;
  testing::write_tree(dir.path(), {{"SKILL.md", "s"}});
  fs::create_directories(dir.path() / "references");
  fs::create_symlink("/etc/hostname", dir.path() / "references" / "latest");
  const fs::path archive = packages_.path() / "x.skill";
  Status linked = write_skill_package_archive(archive, dir.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "SKILL_PACKAGE_PATH_FORBIDDEN: symbolic links are not supported while packaging ('references/latest')");
  EXPECT_FALSE(fs::exists(archive));

  // The link has to go first, or it could be reported in place of the FIFO.
  fs::remove(dir.path() / "references" / "latest");
  // Opening a FIFO for reading waits until some process writes to it, so the file type has to be
  // looked at before the open; otherwise this test would hang.
  ASSERT_EQ(::mkfifo((dir.path() / "references" / "pipe").c_str(), 0600), 0);
  Status fifo = write_skill_package_archive(archive, dir.path());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "SKILL_PACKAGE_PATH_FORBIDDEN: unsupported file type while packaging ('references/pipe')");
  EXPECT_FALSE(fs::exists(archive));
}

TEST(ZipDosTime, ClampsOutsideTheZipRange) {
  using namespace std::chrono;
  // A DOS date stores the year as 7 bits counted from 1980, so it ends at 2107. Dates on both
  // sides fall back to 1980-01-01: year 0, month 1 << 5, day 1, which is 0x21. A date past the end
  // also goes to the start of the range, not to its last day.
  EXPECT_EQ(dos_time_utc(sys_days{year{1979} / 12 / 31}), (DosTime{.time = 0, .date = 0x21}));
  EXPECT_EQ(dos_time_utc(sys_days{year{2108} / 1 / 1}), (DosTime{.time = 0, .date = 0x21}));
  // 2024-05-06 07:08:09 UTC: seconds halved.
  const DosTime t = dos_time_utc(sys_days{year{2024} / 5 / 6} + hours{7} + minutes{8} + seconds{9});
  // Five bits of hours, six of minutes, five of half seconds: 9 / 2 gives 4, so the odd second is
  // lost.
  EXPECT_EQ(t.time, (7u << 11) | (8u << 5) | 4u);
  // 2024 - 1980 = 44 in the year bits.
  EXPECT_EQ(t.date, (44u << 9) | (5u << 5) | 6u);
}

TEST_F(SkillPackageExportTest, ExportNamesReservationAndRoundTrip) {
  // With its SKILL.md the skill has four files; the hidden .secret is not counted, which leaves
  // the 3 expected below.
  put_user_skill("ex", {{"scripts/run.py", "print(1)\n"}, {"references/guide.md", "# G\n"}, {".secret", "s"}});
  ASSERT_TRUE(set_skill_disabled_state(manager_, "ex", true, std::nullopt));
  Result<SkillPackageExportResult> first = export_skill_package(manager_, "ex");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->package_path, (*manager_.exports_dir / "ex.skill").string());
  EXPECT_EQ(first->skill, "ex");
  EXPECT_EQ(first->source, "user");
  EXPECT_EQ(first->status, "disabled");
  EXPECT_EQ(first->package_format, "skill");
  EXPECT_EQ(first->file_summary.file_count, 3u);
  // The first 29 characters cover exactly the two leading fields, so this pins the key order of
  // the JSON, not just its content.
  EXPECT_EQ(to_json_text(to_ordered_json(*first)).substr(0, 29), R"({"skill":"ex","source":"user")");

  Result<SkillPackageExportResult> second = export_skill_package(manager_, "ex");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(fs::path(second->package_path).filename(), "ex_1.skill");
  // A name taken by anything at all is passed over.
  fs::create_directories(*manager_.exports_dir / "ex_2.skill");
  Result<SkillPackageExportResult> third = export_skill_package(manager_, "ex");
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(fs::path(third->package_path).filename(), "ex_3.skill");
  // A dangling link looks free to the name search but the exclusive create finds it taken, as
  // a name reserved by another export between the look and the create would be: it moves on.
  fs::create_symlink(packages_.path() / "nowhere", *manager_.exports_dir / "ex_4.skill");
  EXPECT_EQ(unique_export_package_path(*manager_.exports_dir, "ex"), *manager_.exports_dir / "ex_4.skill");
  Result<SkillPackageExportResult> fourth = export_skill_package(manager_, "ex");
  ASSERT_TRUE(fourth) << fourth.error();
  EXPECT_EQ(fs::path(fourth->package_path).filename(), "ex_5.skill");
  // The exclusive create did not follow the dangling link and make its target.
  EXPECT_FALSE(fs::exists(packages_.path() / "nowhere"));

  // Read back, the package holds exactly the skill's packable files.
  Result<ImportedSkillPackage> imported = import_skill_package(first->package_path, "prepare");
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(testing::tree_files(imported->skill_dir), (std::vector<std::pair<std::string, std::string>>{
                                                          {"SKILL.md", skill_md_text("ex")},
                                                          {"references/guide.md", "# G\n"},
                                                          {"scripts/run.py", "print(1)\n"}}));
  // The caller owns the folder of a successful import and has to delete it.
  fs::remove_all(imported->temp_dir);
  EXPECT_EQ(temp_names(), std::vector<std::string>{});
}

TEST_F(SkillPackageExportTest, ExportRefusals) {
  EXPECT_EQ(export_skill_package(manager_, "nope").error(), "SKILL_NOT_FOUND: 'nope'");
  // The manifest's visibility alone makes this a system skill; the same root also holds official
  // skills, which do export.
  testing::write_tree(*manager_.system_skills_dir / "sys", {{"SKILL.md", skill_md_text("sys")},
                                                           {"skill.manifest.json", R"({"metadata": {"visibility": "system"}})"}});
  EXPECT_EQ(export_skill_package(manager_, "sys").error(),
            "SKILL_SYSTEM_CAPABILITY: 'sys' is a system capability and is not user-visible");
  // The folder name is what the export is asked for, and the front matter has to agree with it.
  testing::write_tree(user_skill("renamed"), {{"SKILL.md", skill_md_text("other")}});
  EXPECT_EQ(export_skill_package(manager_, "renamed").error(),
            "SKILL_VALIDATION_ERROR: frontmatter.name 'other' must match skill name 'renamed'");
  put_user_skill("linked");
  fs::create_symlink("/etc/hostname", user_skill("linked") / "assets-link");
  EXPECT_EQ(export_skill_package(manager_, "linked").error(),
            "SKILL_PACKAGE_PATH_FORBIDDEN: symbolic links are not supported while packaging ('assets-link')");
  // Official skills export too, even though their name would block an install.
  put_official_skill("pdf");
  Result<SkillPackageExportResult> official = export_skill_package(manager_, "pdf");
  ASSERT_TRUE(official) << official.error();
  EXPECT_EQ(official->source, "official");
  // None of the refused exports left a file behind, not even a reserved or partly written
  // linked.skill.
  EXPECT_EQ(testing::tree_listing(*manager_.exports_dir), std::vector<std::string>{"pdf.skill"});
}

}  // namespace
}  // namespace halvet
