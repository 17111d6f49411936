/*
 * Exercises the skill service on real folders in an isolated home, from choosing the roots to
 * scanning, lookup and changes on disk. The service scans the roots into a cache of summaries, and
 * lookups, searches and listings answer from that cache. Its own modify, install and remove calls
 * rebuild the cache, while files written behind its back stay unseen until refresh is called. The
 * fixture therefore sets the user root before a service is created, and the tests write their
 * skills before creating it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "infra/files.h"
#include "skills/skill_roots.h"
#include "skills/skill_service.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Writes a minimal skill. The folder and the name in the front matter are separate arguments
// because several tests need them to differ. A failed assertion in here ends this helper but not
// the calling test.
void write_skill(const fs::path& root, const std::string& folder, const std::string& front_matter,
                 const std::optional<std::string>& manifest = std::nullopt) {
  fs::create_directories(root / folder);
  ASSERT_TRUE(write_file_atomic(root / folder / "SKILL.md", "---\n" + front_matter + "\n---\nbody\n"));
  if (manifest) {
    ASSERT_TRUE(write_file_atomic(root / folder / "skill.manifest.json", *manifest));
  }
}

// Walks one home through a series of settings. The steps build on each other, since folders and
// files made earlier stay in place.
TEST(SkillRoots, UserRootChoiceAndCreation) {
  testing::IsolatedHome home;
  const fs::path app = home.app_data();
  const fs::path custom = home.path() / "mine";
  home.env("HALVET_USER_SKILLS_ROOT", std::nullopt);
  // With no variable set the default root is used, and resolving it also creates its working
  // folders, as the check for .history shows.
  SkillManager m = resolve_skill_roots();
  EXPECT_EQ(m.user_dir, app / "skills");
  EXPECT_TRUE(fs::is_directory(app / "skills" / ".history"));
  EXPECT_EQ(m.state_path, app / "skills" / ".state" / "skills_state.json");
  EXPECT_EQ(m.hub_dir, app / ".skills");
  EXPECT_EQ(m.exports_dir, app / "exports" / "skills");
  EXPECT_EQ(m.system_skills_dir, std::nullopt);
  // The system folder is looked for but not created, so its absence leaves the path unset.
  EXPECT_FALSE(fs::exists(app / ".system_skills"));
  // A second run finds the folders already there and must give the same answer.
  EXPECT_EQ(resolve_skill_roots(), m);

  // An empty value counts as unset instead of naming the current folder.
  home.env("HALVET_USER_SKILLS_ROOT", "");
  EXPECT_EQ(resolve_skill_roots().user_dir, app / "skills");

  // The value is taken literally: the trailing space is part of the folder name and is not
  // trimmed.
  home.env("HALVET_USER_SKILLS_ROOT", custom.string() + " ");
  EXPECT_EQ(resolve_skill_roots().user_dir, fs::path(custom.string() + " "));

  ASSERT_TRUE(write_file_atomic(home.path() / "file", "x"));
  // A folder cannot be created below a regular file. The paths derived from the user root then go
  // unset together with it.
  home.env("HALVET_USER_SKILLS_ROOT", (home.path() / "file" / "under").string());
  m = resolve_skill_roots();
  EXPECT_EQ(m.user_dir, std::nullopt);
  EXPECT_EQ(m.state_path, std::nullopt);
  EXPECT_EQ(m.trash_dir, std::nullopt);

  fs::create_directories(custom);
  // The root itself exists here, but a file occupies the place of its state folder, so the root as
  // a whole is refused.
  ASSERT_TRUE(write_file_atomic(custom / ".state", "x"));
  home.env("HALVET_USER_SKILLS_ROOT", custom.string());
  EXPECT_EQ(resolve_skill_roots().user_dir, std::nullopt);

  // Existence alone decides: even a plain file under this name sets the path.
  ASSERT_TRUE(write_file_atomic(app / ".system_skills", "a file"));
  EXPECT_EQ(resolve_skill_roots().system_skills_dir, app / ".system_skills");
}

// Fixture with a user root and a system root. It creates neither folder and no service, because
// the cache is filled at creation and each test has to lay out its skills first.
class SkillServiceTest : public testing::IsolatedHomeTest {
 protected:
  SkillServiceTest() {
    user_ = home_.path() / "user-skills";
    system_ = home_.app_data() / ".system_skills";
    home_.env("HALVET_USER_SKILLS_ROOT", user_.string());
  }
  fs::path user_;
  fs::path system_;
};

// One scan over both roots, with a shadowed skill, a system skill, a broken manifest, disabled
// skills and folders that must be ignored.
TEST_F(SkillServiceTest, ScanPrecedenceStateAndSummaries) {
  write_skill(system_, "pdf", "name: pdf\ndescription: Official PDF");
  // The visibility is written with spaces and a capital to show that it is trimmed and lowercased;
  // the summary below reads "system".
  write_skill(system_, "core", "name: core\ndescription: hidden", R"({"metadata": {"visibility": " System "}})");
  write_skill(user_, "pdf", "name: pdf\ndescription: Shadowed");
  write_skill(user_, "notes", "name: Notes\ndescription: Takes notes\nauthor: Ann",
              R"({"alias": " jot ", "version": "2"})");
  write_skill(user_, "broken", "name: broken\ndescription: Broken manifest", "{not json");
  write_skill(user_, "off", "name: off\ndescription: Switched off");
  fs::create_directories(user_ / ".hidden");
  // This folder has a readable SKILL.md, so its leading dot is the reason it is skipped; the
  // folder "empty" is skipped for lack of a SKILL.md.
  ASSERT_TRUE(write_file_atomic(user_ / ".hidden" / "SKILL.md", "---\nname: h\n---\n"));
  fs::create_directories(user_ / "empty");
  fs::create_directories(user_ / ".state");
  ASSERT_TRUE(write_file_atomic(user_ / ".state" / "skills_state.json",
                                R"({"skills": {"off": {"disabled": true, "updated_at": "t"},
                                               "pdf": {"disabled": true, "updated_at": "t"}}})"));

  auto service = SkillService::create();
  ASSERT_TRUE(service);
  const std::vector<SkillSummary> cache = (*service)->summaries();
  std::vector<std::string> names;
  for (const SkillSummary& s : cache) names.push_back(s.name);
  // Sorted by entry name, with pdf listed once although both roots have it. The checks below index
  // into this order.
  EXPECT_EQ(names, (std::vector<std::string>{"broken", "core", "notes", "off", "pdf"}));

  const SkillSummary& pdf = cache[4];
  // The system root wins over the user root for the same name.
  EXPECT_EQ(pdf.entry.dir, system_ / "pdf");
  EXPECT_EQ(pdf.source, "official");
  EXPECT_EQ(pdf.status, "disabled");  // the state file applies to official skills too
  EXPECT_EQ(cache[1].visibility, "system");
  EXPECT_EQ(cache[1].status, "active");
  // Skills with system visibility cannot be switched off.
  EXPECT_FALSE(cache[1].can_disable);

  const SkillSummary& notes = cache[2];
  // The entry name is "notes", from the folder, while the front matter spelling is kept for
  // display.
  EXPECT_EQ(notes.display_name, "Notes");
  EXPECT_EQ(notes.alias, "jot");
  EXPECT_EQ(notes.version, "2");
  EXPECT_EQ(notes.author, "Ann");
  EXPECT_TRUE(notes.manifest_present);

  // A manifest that does not parse does not hide the skill: it is listed as if it had none, and
  // the parse error becomes a diagnostic.
  const auto info = (*service)->info("broken");
  ASSERT_TRUE(info) << info.error();
  EXPECT_FALSE(info->manifest_present);
  ASSERT_EQ(info->diagnostics.size(), 1u);
  EXPECT_TRUE(info->diagnostics[0].starts_with("SKILL_MANIFEST_INVALID: SKILL_MANIFEST_INVALID: invalid JSON in "))
      << info->diagnostics[0];
  // The JSON keeps its keys in the order they were added, so the first one can be pinned.
  EXPECT_EQ(skill_info_json(*info).begin().key(), "name");
}

// The names overlap on purpose: folder beta displays as "gamma", folder zeta displays as "beta",
// and two skills share an alias. Results of get_skill are entry names, those of info and list are
// display names.
TEST_F(SkillServiceTest, LookupsAndTextSearch) {
  write_skill(user_, "alpha", "name: alpha\ndescription: Reads PDF files", R"({"alias": "shared"})");
  write_skill(user_, "beta", "name: gamma\ndescription: Writes pdf reports", R"({"alias": "shared"})");
  write_skill(user_, "zeta", "name: beta\ndescription: Draws charts", R"({"alias": "pic"})");
  write_skill(user_, "quiet", "name: quiet\ndescription: Unique word zebra", R"({"alias": "hush"})");
  fs::create_directories(user_ / ".state");
  ASSERT_TRUE(write_file_atomic(user_ / ".state" / "skills_state.json",
                                R"({"skills": {"quiet": {"disabled": true, "updated_at": "t"}}})"));
  auto created = SkillService::create();
  ASSERT_TRUE(created);
  const SkillService& service = **created;

  // The rows show the precedence: entry name first, then display name or alias. A shared alias is
  // an error instead of a first match. A disabled skill is still found by its own name, but not by
  // its alias.
  const struct {
    std::string query;
    std::string result;  // the entry name found, or the error
  } cases[] = {
      {"  alpha ", "alpha"},
      {"gamma", "beta"},  // the display name
      {"beta", "beta"},   // the entry name wins over zeta's display name
      {"pic", "zeta"},
      {"shared", "SKILL_ALIAS_AMBIGUOUS: 'shared'"},
      {"hush", "SKILL_NOT_FOUND: 'hush'"},  // a disabled skill's alias
      {"quiet", "quiet"},
      {"   ", "SKILL_NOT_FOUND: empty skill name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto entry = service.get_skill(c.query);
    EXPECT_EQ(entry ? entry->name : entry.error(), c.result);
  }
  EXPECT_EQ(service.describe_skill_handles("pic")->workspace_handle, "@skillws:zeta");
  EXPECT_EQ(service.describe_skill_handles("pic")->source_handle, "@skillfs:zeta");

  // No name or alias fits, so info goes on to search the texts and finds the one skill whose
  // description mentions charts, folder zeta.
  EXPECT_EQ(service.info("CHARTS")->name, "beta");
  // Two descriptions contain the word, and a text search with several hits is refused just like a
  // shared alias.
  EXPECT_EQ(service.info("PDF").error(), "SKILL_ALIAS_AMBIGUOUS: 'PDF'");
  // The word occurs just in the disabled skill, which the text search leaves out, although the
  // next line reaches that skill by name.
  EXPECT_EQ(service.info("zebra").error(), "SKILL_NOT_FOUND: 'zebra'");
  EXPECT_EQ(service.info("quiet")->status, "disabled");
  EXPECT_EQ(service.info(" ").error(), "SKILL_NOT_FOUND: empty skill name");

  auto names = [](const std::vector<SkillListItem>& rows) {
    std::string out;
    for (const SkillListItem& r : rows) out += (out.empty() ? "" : ", ") + r.name;
    return out;
  };
  // Ordered by display name: "beta" is folder zeta and "gamma" is folder beta, so sorting by entry
  // name would give another order.
  EXPECT_EQ(names(*service.list({})), "alpha, beta, gamma");
  EXPECT_EQ(names(*service.list({.include_disabled = true})), "alpha, beta, gamma, quiet");
  EXPECT_EQ(names(*service.list({.query = "  PDF "})), "alpha, gamma");
  EXPECT_EQ(names(*service.list({.query = "   "})), "alpha, beta, gamma");
  EXPECT_EQ(names(*service.list({.source = SkillSourceFilter::official})), "");

  // These two bytes are not valid UTF-8: the raw read returns them untouched and the text read
  // refuses them.
  ASSERT_TRUE(write_file_atomic(user_ / "alpha" / "references.bin", "\x80\x81"));
  EXPECT_EQ(*service.read_skill_file("alpha", "references.bin"), "\x80\x81");
  EXPECT_EQ(service.read_skill_text("alpha", "references.bin").error(), "invalid utf-8 sequence of 1 bytes from index 0");
  // File reads resolve the skill by the same lookup, so an ambiguous alias fails before anything
  // is read.
  EXPECT_TRUE(service.read_skill_md("shared").error().starts_with("SKILL_ALIAS_AMBIGUOUS"));
  EXPECT_TRUE(service.read_skill_md("pic")->starts_with("---\nname: beta"));
}

// Follows one service through a chain of changes and checks after each that the cache agrees with
// the disk.
TEST_F(SkillServiceTest, StoreOperationsAndRefresh) {
  write_skill(user_, "alpha", "name: alpha\ndescription: a");
  auto created = SkillService::create();
  ASSERT_TRUE(created);
  SkillService& service = **created;
  // The export writes the package and changes nothing the cache holds.
  Result<SkillPackageExportResult> exported = service.export_skill("alpha");
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(fs::path(exported->package_path).filename(), "alpha.skill");
  EXPECT_EQ(exported->source, "user");
  EXPECT_EQ(service.remove("nope").error(), "SKILL_NOT_FOUND: 'nope'");
  // The patch writes the manifest and the cache is rebuilt: the new alias finds the skill.
  ASSERT_TRUE(service.modify("alpha", " al ", std::nullopt, std::nullopt));
  EXPECT_EQ(service.get_skill("al")->name, "alpha");
  // Addresses the skill by the alias set just before, which works only if the cache was rebuilt.
  EXPECT_EQ(service.modify("al", std::nullopt, std::string("me"), std::nullopt)->name, "alpha");
  EXPECT_EQ(service.info("alpha")->author, "me");
  // The source is the installed folder itself, and its name is already taken. Without
  // replace_existing the install stops there.
  EXPECT_EQ(service.install_dir(user_ / "alpha", std::nullopt, false).error(),
            "SKILL_ALREADY_EXISTS: 'alpha' (set replace_existing=true to overwrite the user skill)");
  // An install ends with a rebuild: the new skill is found at once.
  write_skill(home_.path() / "sources", "delta", "name: delta\ndescription: d");
  Result<SkillPackageInstallResult> installed = service.install_dir(home_.path() / "sources" / "delta", std::nullopt, false);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(service.get_skill("delta")->dir, user_ / "delta");

  write_skill(user_, "later", "name: later\ndescription: b");
  EXPECT_FALSE(service.get_skill("later"));  // nothing watches the disk
  ASSERT_TRUE(service.refresh());
  EXPECT_EQ(service.get_skill("later")->dir, user_ / "later");
  // The delete moves the folder into the trash and the rebuilt cache no longer finds it.
  ASSERT_TRUE(service.remove("later"));
  EXPECT_FALSE(service.get_skill("later"));
  EXPECT_FALSE(fs::exists(user_ / "later"));
  // The rebuild drops the removed skill alone.
  EXPECT_TRUE(service.get_skill("alpha"));
}

}  // namespace
}  // namespace halvet
