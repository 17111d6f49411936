// The skill store over real folders: the scan of the official, hub and user roots, the
// lookups, script detection, the skills state file with enable and disable, the metadata
// patch, the folder copy, error codes and the hub records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/time.h"
#include "skills/error_code.h"
#include "skills/hub_skill_state.h"
#include "skills/skill_documents.h"
#include "skills/skill_metadata.h"
#include "skills/skill_names.h"
#include "skills/skill_roots.h"
#include "skills/skill_store.h"
#include "skills/skills_state.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// ASSERT_TRUE needs a void function and, on failure, returns only from this helper, so the calling
// test runs on with the file missing. Parent folders are made here, which lets callers name a deep
// path directly.
void put_store_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, text));
}

// The folder and the front matter name are separate arguments, so a test can make them disagree,
// as with folder charts2 holding the skill "charts". An empty manifest text writes no manifest,
// and it does not remove one that is already there.
void put_store_skill(const fs::path& dir, const std::string& name, const std::string& manifest = "") {
  put_store_file(dir / "SKILL.md", "---\nname: " + name + "\ndescription: about " + name + "\n---\nbody\n");
  if (!manifest.empty()) put_store_file(dir / "skill.manifest.json", manifest);
}

// The id is the name with "id-" in front, which need not match the key the caller puts before the
// entry. Name and path are pasted in without JSON escaping, so they must hold no quotes or
// backslashes. The "t" times let a test see whether a later write stamped the entry.
std::string hub_entry_text(const std::string& name, const fs::path& dir, bool enabled) {
  return "{\"id\": \"id-" + name + "\", \"name\": \"" + name + "\", \"enabled\": " + (enabled ? "true" : "false") +
         ", \"install_dir\": \"" + dir.string() + "\", \"installed_at\": \"t\", \"updated_at\": \"t\"}";
}

// A failed read comes back as text in angle brackets, so a comparison fails and prints the cause
// instead of dereferencing an empty result.
std::string store_text(const std::string& path) {
  Result<std::string> text = read_file_text(path);
  return text ? *text : "<" + text.error() + ">";
}

class SkillStoreTest : public testing::IsolatedHomeTest {
 protected:
  // The debug profile keeps the store's INFO lines.
  SkillStoreTest() : IsolatedHomeTest({.log_profile = "debug"}) {
    // This has to be set before resolve_skill_roots() runs, because manager_ keeps the roots found
    // at that moment and the user() paths must land inside the test's home.
    home_.env("HALVET_USER_SKILLS_ROOT", (home_.path() / "user").string());
    fs::create_directories(home_.app_data() / ".system_skills");
    manager_ = resolve_skill_roots();
  }
  // These three helpers dereference their root without a check, so they rely on the constructor
  // having resolved each of them.
  fs::path official(const std::string& name) const { return *manager_.system_skills_dir / name; }
  fs::path user(const std::string& name) const { return *manager_.user_dir / name; }
  fs::path hub(const std::string& name) const { return *manager_.hub_dir / name; }
  // The argument is the inside of the "entries" object: key and value pairs joined by commas,
  // without the outer braces. Each call replaces the whole file, so entries from an earlier call
  // are gone.
  void write_hub_state(const std::string& entries) {
    put_store_file(*manager_.hub_dir / ".state" / "hub_skills.json", "{\"entries\": {" + entries + "}}");
  }
  // Like write_hub_state, this takes the inside of an object and replaces the whole file. The text
  // is written raw, which lets tests store malformed or incomplete entries that the store's own
  // writer would not produce.
  void write_state(const std::string& skills) {
    put_store_file(*manager_.state_path, "{\"skills\": {" + skills + "}}");
  }
  std::string state_text() const { return store_text(manager_.state_path->string()); }
  // Tests that need a missing root copy this value and reset one member of the copy, which leaves
  // the fixture's roots usable for the rest of the test.
  SkillManager manager_;
};

// The name "pdf" exists in three roots and "charts" in two hub folders, so the result shows who
// wins: official before hub, hub before user, and among hub entries the first key.
TEST_F(SkillStoreTest, ScanPrecedenceConflictsAndLogLines) {
  put_store_skill(official("pdf"), "pdf");
  // The odd spacing and letter case check that visibility is trimmed and compared without regard
  // to case: core still comes out as a system skill.
  put_store_skill(official("core"), "core", R"({"metadata": {"visibility": " SyStem "}})");
  // The manifest's name disagrees with the skill's, so its visibility does not count. In the
  // expected scan "odd" is a plain official skill without the system mark.
  put_store_skill(official("odd"), "odd", R"({"metadata": {"visibility": "system"}, "name": "other"})");
  put_store_skill(hub("pdf"), "pdf");
  put_store_skill(hub("charts"), "charts");
  put_store_skill(hub("charts2"), "charts");
  put_store_skill(hub("maps"), "maps");
  // The folder exists but has no SKILL.md, which is what makes the hub entry for it count as
  // incomplete.
  fs::create_directories(hub("empty"));
  // Keyed in byte order: the first "charts" entry is a-charts, which names the folder charts2.
  write_hub_state("\"a-charts\": " + hub_entry_text("charts", hub("charts2"), true) +
                  ", \"b-charts\": " + hub_entry_text("charts", hub("charts"), true) +
                  ", \"c-pdf\": " + hub_entry_text("pdf", hub("pdf"), true) +
                  ", \"d-maps\": " + hub_entry_text("maps", hub("maps"), false) +
                  ", \"e-empty\": " + hub_entry_text("empty", hub("empty"), true));
  put_store_skill(user("pdf"), "pdf");
  put_store_skill(user("maps"), "maps");
  put_store_skill(user("notes"), "notes");
  // A folder whose name starts with a dot is passed over, although its SKILL.md is well formed.
  // Neither it nor no-skill-md shows up in the expected scan.
  put_store_skill(user(".hidden"), "hidden");
  fs::create_directories(user("no-skill-md"));
  // The state file switches official and user skills only: a hub skill and a system skill
  // ignore it.
  write_state(R"("notes": {"disabled": true, "updated_at": "t"}, "maps": {"disabled": false, "reason": "x",
                 "updated_at": "t"}, "core": {"disabled": true, "updated_at": "t"},
                 "pdf": {"disabled": true, "updated_at": "t"})");

  const auto skills = scan_skills(manager_);
  std::string seen;
  // Each record is folded into one string so that a single comparison covers names, order, winning
  // folder and flags. Paths are taken relative to the app data folder because the test's home
  // differs between runs.
  for (const auto& [name, r] : skills) {
    seen += name + "=" + r.dir.lexically_relative(home_.app_data()).string() + (r.user ? ":user" : ":official") +
            (r.disabled ? ":off" : "") + (r.system ? ":system" : "") + " ";
  }
  // Hub skills carry the official mark because their user flag is false. The "off" on maps comes
  // from its hub entry, although the state file says it is enabled, and core stays on although the
  // state file disables it. For pdf and notes the state file decides.
  EXPECT_EQ(seen,
            "charts=.skills/charts2:official core=.system_skills/core:official:system maps=.skills/maps:official:off "
            "notes=../../user/notes:user:off odd=.system_skills/odd:official pdf=.system_skills/pdf:official:off ");
  const SkillRecord& core = skills.at("core");
  // A system skill allows none of the three actions. The next checks show the steps between: a hub
  // skill can be switched off but not deleted, and a user skill can be deleted.
  EXPECT_FALSE(core.can_disable || core.can_delete || core.can_export);
  EXPECT_TRUE(skills.at("charts").can_disable && !skills.at("charts").can_delete);
  EXPECT_TRUE(skills.at("notes").can_delete);

  const std::string log = home_.log_text();
  // The list holds C strings. Declaring the loop variable as std::string converts each one, which
  // the concatenation with "[INFO] " below needs.
  for (const std::string line :
       {"[skill] Ignore hub skill 'pdf' because a protected skill name is already registered",
        "[skill] Ignore hub skill 'charts' because a protected skill name is already registered",
        "[skill] Ignore hub skill 'empty' because its install dir is incomplete",
        "[skill] Ignore user skill 'pdf' because a protected name is reserved",
        "[skill] Ignore user skill 'maps' because a protected name is reserved"}) {
    EXPECT_NE(log.find("[INFO] " + line), std::string::npos) << line << "\n" << log;
  }

  EXPECT_EQ(skill_discovery_line(skills),
            "[skill] Discovered 6 skills: [\"charts(official,active)\", \"core(official,active)\", "
            "\"maps(official,disabled)\", \"notes(user,disabled)\", \"odd(official,active)\", "
            "\"pdf(official,disabled)\"]");

  // Only the official/user clash is a conflict; the user folder shadowed by a hub skill is not.
  const std::vector<SkillNameConflict> conflicts = list_skill_dir_names(manager_);
  // This is an ASSERT because the next check reads conflicts[0], which would be out of bounds on
  // an empty list.
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0], (SkillNameConflict{.name = "pdf", .official_dir = official("pdf"), .user_dir = user("pdf")}));

  EXPECT_TRUE(is_skill_name_taken(manager_, "pdf"));
  EXPECT_TRUE(is_skill_name_taken(manager_, "maps"));  // a hub entry's name
  // A folder in the user root alone does not take the name, so "notes" stays free even though that
  // skill exists and was scanned.
  EXPECT_FALSE(is_skill_name_taken(manager_, "notes"));
}

TEST_F(SkillStoreTest, LookupsByExactName) {
  put_store_skill(official("core"), "core", R"({"metadata": {"visibility": "system"}})");
  put_store_skill(user("b-skill"), "b-skill", R"({"alias": "bee"})");
  put_store_skill(user("a-skill"), "a-skill");
  put_store_skill(user("off"), "off");
  put_store_skill(user("bad-md"), "other-name");
  put_store_skill(user("bad-manifest"), "bad-manifest", "{nope");
  put_store_skill(user("huge"), "huge");
  // This overwrites the small SKILL.md from the line before. The front matter takes 4 + 11 + 15 +
  // 4 = 34 bytes and the body is exactly the limit, so the file is 34 bytes over, the figure the
  // expected error adds to kSkillMdMaxBytes.
  put_store_file(user("huge") / "SKILL.md", "---\nname: huge\ndescription: d\n---\n" + std::string(kSkillMdMaxBytes, 'x'));
  write_state(R"("off": {"disabled": true, "updated_at": "t"})");

  // The "Available" list in the A-skill case leaves out the system skill core and the disabled
  // skill off, but keeps bad-md, bad-manifest and huge. Those are discovered normally and fail
  // only when they are loaded.
  struct Case {
    std::string name;
    std::string result;  // the SKILL.md's first line, or the error
  } cases[] = {
      {"a-skill", "---"},
      {"A-skill", "Skill 'A-skill' not found. Available: a-skill, b-skill, bad-manifest, bad-md, huge"},
      {"core", "SKILL_SYSTEM_CAPABILITY: 'core' is a system capability and is not user-visible"},
      {"off", "SKILL_DISABLED: 'off' is disabled. Use skills action='enable' to reactivate."},
      {"bad-md", "SKILL_VALIDATION_ERROR: frontmatter.name 'other-name' must match skill name 'bad-md'"},
      {"huge", "SKILL_MD_TOO_LARGE: SKILL.md of 'huge' has " + std::to_string(kSkillMdMaxBytes + 34) +
                   " bytes; at most " + std::to_string(kSkillMdMaxBytes) + " are loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> md = resolve_skill_for_load(manager_, c.name);
    // Three characters are enough to tell a loaded file, which starts with "---", from an error.
    // The error is compared in full, so either outcome fits in one expected string.
    EXPECT_EQ(md ? md->substr(0, 3) : md.error(), c.result);
  }
  // Checked outside the table because only the start of this message is fixed; after it come
  // details that the test does not pin down.
  EXPECT_TRUE(resolve_skill_for_load(manager_, "bad-manifest").error().starts_with("SKILL_MANIFEST_INVALID: invalid JSON in "));

  // The lookup has two layers: the outer result says whether the skill was found, the inner
  // optional whether it has a manifest. A skill without one is therefore a success holding
  // nothing, not an error.
  EXPECT_EQ(*find_skill(manager_, "a-skill"), std::optional<SkillManifestDocument>());
  EXPECT_EQ((*find_skill(manager_, "b-skill"))->alias, "bee");
  // An alias is no lookup key here: "bee" belongs to b-skill, yet searching for it reports that
  // nothing was found.
  EXPECT_EQ(find_skill(manager_, "bee").error(), "SKILL_NOT_FOUND: 'bee'");
  // Unlike resolve_skill_for_load, this returns a disabled skill's record instead of an error. An
  // unknown name gives nullopt.
  EXPECT_EQ(refresh_skill_entry(manager_, "off")->disabled, true);
  EXPECT_EQ(refresh_skill_entry(manager_, "gone"), std::nullopt);
  // Seven skills are on disk; without the system skill core and the disabled skill off, five names
  // remain. The official pdf is added only after this count.
  EXPECT_EQ(list_all_skill_names(manager_).size(), 5u);
  put_store_skill(official("pdf"), "pdf");
  // The filter keeps the input's order and its duplicates, so pdf comes back twice. It drops the
  // user skill, the system skill and the unknown name.
  EXPECT_EQ(retain_official_public_skill_names(manager_, {"a-skill", "pdf", "core", "nope", "pdf"}),
            (std::vector<std::string>{"pdf", "pdf"}));
}

TEST_F(SkillStoreTest, NoVisibleSkillsAndNoSkillsAtAll) {
  {
    const auto skills = scan_skills(manager_);
    EXPECT_TRUE(skills.empty());
    EXPECT_EQ(skill_discovery_line(skills), "[skill] Discovered 0 skills: []");
  }
  put_store_skill(official("core"), "core", R"({"metadata": {"visibility": "system"}})");
  put_store_skill(user("off"), "off");
  write_state(R"("off": {"disabled": true, "updated_at": "t"})");
  // Both skills exist, but one is a system skill and the other is disabled. With nothing to offer,
  // the message changes its form instead of printing an empty list.
  EXPECT_EQ(resolve_skill_for_load(manager_, "x").error(), "Skill 'x' not found (no skills available)");
  // A name that needs escaping in the discovery list.
  put_store_skill(user("q\"uote"), "q\"uote");
  // The raw string uses the delimiter x because the text itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw literal early.
  EXPECT_NE(skill_discovery_line(scan_skills(manager_)).find(R"x("q\"uote(user,active)"])x"), std::string::npos);
}

TEST_F(SkillStoreTest, ScriptLikeFiles) {
  const fs::path root = home_.path() / "tree";
  // The extension has to match as a whole and in any letter case: RUN.PY counts, x.python does
  // not. A file named just ".py" has no extension by the filesystem library's rules, so it does
  // not count either. The last case shows that the search goes down through nested folders.
  struct Case {
    std::string file;
    bool script;
  } cases[] = {{"a/RUN.PY", true}, {"a/x.ts", true}, {"a/.py", false}, {"a/x.python", false},
               {"a/Makefile", false}, {"a/b/c/deep.sh", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The tree is cleared for each case, or a script left by an earlier one would make the later
    // false cases come out true.
    fs::remove_all(root);
    put_store_file(root / c.file, "x");
    EXPECT_EQ(contains_script_like_file(root), c.script);
  }
  fs::remove_all(root);
  put_store_file(home_.path() / "outside" / "run.py", "x");
  fs::create_directories(root);
  // The script can be reached only through a linked folder, so the false result below shows that
  // the search does not follow folder links out of the tree.
  fs::create_directory_symlink(home_.path() / "outside", root / "linked");
  EXPECT_EQ(contains_script_like_file(root), false);
  // A root that does not exist counts as a tree without scripts, not as an error.
  EXPECT_EQ(contains_script_like_file(root / "missing"), false);
}

TEST_F(SkillStoreTest, StateFileEdgeCases) {
  // A fixed clock makes the written times predictable. The quarter second is there to show how
  // fractions are printed, as ".250" in the file.
  ScopedFakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 12 / 29} + std::chrono::hours(13) +
                        std::chrono::milliseconds(250));
  // "b" is written before "a", yet the expected file lists "a" first, because entries are ordered
  // by name. The reason is trimmed, and one made only of spaces becomes null.
  EXPECT_TRUE(set_skill_disabled_state(manager_, "b", true, std::string("  too noisy ")));
  EXPECT_TRUE(set_skill_disabled_state(manager_, "a", true, std::string("   ")));
  // The bytes of the Part's form: two-space indentation, "skills" first, null reason, no
  // final line break.
  EXPECT_EQ(state_text(),
            "{\n  \"skills\": {\n    \"a\": {\n      \"disabled\": true,\n      \"reason\": null,\n"
            "      \"updated_at\": \"2026-12-29T13:00:00.250+00:00\"\n    },\n    \"b\": {\n"
            "      \"disabled\": true,\n      \"reason\": \"too noisy\",\n"
            "      \"updated_at\": \"2026-12-29T13:00:00.250+00:00\"\n    }\n  },\n"
            "  \"updated_at\": \"2026-12-29T13:00:00.250+00:00\"\n}");
  // 250 ms plus 750 ms reaches the full second 13:00:01, and the expected time then has no
  // fraction at all instead of ".000".
  clock.advance(std::chrono::milliseconds(750));
  // Disabling again replaces the entry as a whole: without a reason in this call, the earlier "too
  // noisy" is gone.
  EXPECT_TRUE(set_skill_disabled_state(manager_, "b", true, std::nullopt));
  EXPECT_EQ(read_skills_state(manager_).skills.at("b"),
            (SkillStateEntry{.disabled = true, .reason = std::nullopt, .updated_at = "2026-12-29T13:00:01+00:00"}));
  // Enabling takes the entry out instead of storing false, and the reason passed along has no
  // effect. After the removal of "b" the file holds an empty "skills" object.
  EXPECT_TRUE(set_skill_disabled_state(manager_, "a", false, std::string("ignored")));
  EXPECT_TRUE(remove_skill_state(manager_, "b"));
  EXPECT_EQ(state_text(), "{\n  \"skills\": {},\n  \"updated_at\": \"2026-12-29T13:00:01+00:00\"\n}");

  // Reading: a reason keeps a not-disabled entry, extra keys vanish on the next write, and an
  // entry without updated_at makes the whole file read as empty.
  write_state(R"("kept": {"disabled": false, "reason": " why ", "updated_at": "t", "extra": 1},
                 "dropped": {"disabled": false, "updated_at": "t"})");
  const SkillsStateStore read = read_skills_state(manager_);
  ASSERT_EQ(read.skills.size(), 1u);
  EXPECT_EQ(read.skills.at("kept").reason, "why");
  write_state(R"("x": {"disabled": true}, "y": {"disabled": true, "updated_at": "t"})");
  EXPECT_TRUE(read_skills_state(manager_).skills.empty());
  // The change starts from what the read returned, here an empty store, so the file afterwards
  // holds only "z". Neither "x" nor "y" is carried over.
  EXPECT_TRUE(set_skill_disabled_state(manager_, "z", true, std::nullopt));
  EXPECT_EQ(nlohmann::json::parse(state_text())["skills"].size(), 1u);
  // Arrays are read by position: the outer one is skills, then updated_at, and each entry is
  // disabled, reason, updated_at.
  put_store_file(*manager_.state_path, R"([{"w": [true, null, "t"]}, null])");  // positional forms
  EXPECT_TRUE(read_skills_state(manager_).skills.at("w").disabled);

  // A folder where the file belongs fails the change with the system's text.
  fs::remove(*manager_.state_path);
  fs::create_directories(*manager_.state_path);
  EXPECT_EQ(set_skill_disabled_state(manager_, "a", true, std::nullopt).error(), "Is a directory (os error 21)");
  SkillManager rootless = manager_;
  rootless.state_path.reset();
  // Without a state path, writing reports an error, while reading behaves as if no skill had an
  // entry.
  EXPECT_EQ(write_skills_state(rootless, {}).error(), "User skills state path unavailable");
  EXPECT_TRUE(read_skills_state(rootless).skills.empty());
}

TEST_F(SkillStoreTest, EnableAndDisable) {
  put_store_skill(official("core"), "core", R"({"metadata": {"visibility": "system"}})");
  put_store_skill(official("pdf"), "pdf");
  put_store_skill(user("notes"), "notes");
  put_store_skill(hub("maps"), "maps");
  write_hub_state("\"maps\": " + hub_entry_text("maps", hub("maps"), true));

  EXPECT_EQ(disable_skill(manager_, "nope", std::nullopt).error(), "SKILL_NOT_FOUND: 'nope'");
  // A system skill refuses enabling as well as disabling, so the refusal does not depend on which
  // way the switch goes.
  EXPECT_EQ(enable_skill(manager_, "core").error(),
            "SKILL_SYSTEM_CAPABILITY: 'core' is a system capability and is not user-visible");
  EXPECT_FALSE(fs::exists(*manager_.state_path));  // neither refusal wrote the file

  Result<SkillRecord> off = disable_skill(manager_, "notes", std::string("busy"));
  ASSERT_TRUE(off) << off.error();
  EXPECT_TRUE(off->disabled);
  EXPECT_TRUE(disable_skill(manager_, "pdf", std::nullopt)->disabled);
  // The record returned by the call could be right without anything being saved. A fresh scan
  // reads the disk again and shows that the switch was stored.
  EXPECT_TRUE(scan_skills(manager_).at("pdf").disabled);
  EXPECT_FALSE(enable_skill(manager_, "pdf")->disabled);
  EXPECT_FALSE(scan_skills(manager_).at("pdf").disabled);

  // A hub skill is switched in its hub entry, which the next scan reads.
  Result<SkillRecord> hub_off = disable_skill(manager_, "maps", std::string("why"));
  ASSERT_TRUE(hub_off) << hub_off.error();
  EXPECT_TRUE(hub_off->disabled);
  EXPECT_TRUE(scan_skills(manager_).at("maps").disabled);
  // The switch for a hub skill must stay out of the skills state file, since the scan ignores that
  // file for hub skills and the entry would have no effect.
  EXPECT_FALSE(read_skills_state(manager_).skills.contains("maps"));
  const auto hub_store = load_hub_skills_state(hub_skill_paths_under(*manager_.hub_dir));
  ASSERT_TRUE(hub_store) << hub_store.error();
  EXPECT_FALSE(hub_store->entries.at("maps").enabled);
  // The entry started with the time "t", so any other value shows that the switch stamped it.
  EXPECT_NE(hub_store->entries.at("maps").updated_at, "t");
  EXPECT_FALSE(enable_skill(manager_, "maps")->disabled);
  EXPECT_FALSE(scan_skills(manager_).at("maps").disabled);
}

TEST_F(SkillStoreTest, TrashUserSkill) {
  put_store_skill(official("core"), "core", R"({"metadata": {"visibility": "system"}})");
  put_store_skill(official("pdf"), "pdf");
  put_store_skill(hub("maps"), "maps");
  write_hub_state("\"maps\": " + hub_entry_text("maps", hub("maps"), true));
  put_store_skill(user("notes"), "notes");
  // The pdf entry is here as a bystander: deleting notes must remove the notes entry and leave
  // this one alone.
  write_state(R"("notes": {"disabled": true, "reason": "x", "updated_at": "t"}, "pdf": {"disabled": true, "reason": null, "updated_at": "t"})");

  struct Refusal {
    const char* name;
    const char* text;
  };
  for (const Refusal& r : {Refusal{"nope", "SKILL_NOT_FOUND: 'nope'"},
                           Refusal{"core", "SKILL_SYSTEM_CAPABILITY: 'core' is a system capability and is not user-visible"},
                           Refusal{"pdf", "SKILL_DELETE_FORBIDDEN: 'pdf' is official and cannot be deleted"},
                           Refusal{"maps", "SKILL_DELETE_FORBIDDEN: 'maps' is official and cannot be deleted"}}) {
    EXPECT_EQ(trash_user_skill(manager_, r.name).error(), r.text) << r.name;
  }
  SkillManager trashless = manager_;
  trashless.trash_dir.reset();
  // The missing trash folder is reported before anything is moved, so the skill's folder is still
  // in place afterwards.
  EXPECT_EQ(trash_user_skill(trashless, "notes").error(), "User skills trash directory unavailable");
  EXPECT_TRUE(fs::is_directory(user("notes")));

  // Two deletes of the same name within one second: the second name carries the nanoseconds.
  const SystemTime at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 29} + std::chrono::hours(10) +
                        std::chrono::nanoseconds(123456789);
  ScopedFakeClock clock(at);
  Result<TrashedUserSkill> first = trash_user_skill(manager_, "notes");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->name, "notes");
  EXPECT_EQ(first->trashed_path, *manager_.trash_dir / "20261229100000__notes");
  EXPECT_TRUE(fs::is_regular_file(first->trashed_path / "SKILL.md"));
  EXPECT_FALSE(fs::exists(user("notes")));
  // The state entry goes with the folder, so a skill created later under the same name does not
  // start out disabled.
  EXPECT_FALSE(read_skills_state(manager_).skills.contains("notes"));
  EXPECT_TRUE(read_skills_state(manager_).skills.contains("pdf"));  // other entries stay
  put_store_skill(user("notes"), "notes");
  Result<TrashedUserSkill> second = trash_user_skill(manager_, "notes");
  ASSERT_TRUE(second) << second.error();
  // The clock has not moved, so the plain name is already in use. The suffix is the whole time
  // since the epoch in nanoseconds, not just the fraction: 1798538400123456789 for this moment.
  EXPECT_EQ(second->trashed_path,
            *manager_.trash_dir / ("20261229100000__notes__" + u128_decimal(epoch_ns_clamped(at))));
  EXPECT_TRUE(fs::is_regular_file(first->trashed_path / "SKILL.md"));  // the first stays whole

  // A folder where the state file belongs: the move is rolled back.
  put_store_skill(user("notes"), "notes");
  fs::remove(*manager_.state_path);
  fs::create_directories(*manager_.state_path);
  // Five seconds later the trash name would be 20261229100005__notes, which no earlier delete
  // used. The last check can then tell that the rollback left nothing under it.
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(trash_user_skill(manager_, "notes").error(),
            "SKILL_DELETE_STATE_SYNC_FAILED: state update failed and delete was rolled back: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_regular_file(user("notes") / "SKILL.md"));
  EXPECT_FALSE(fs::exists(*manager_.trash_dir / "20261229100005__notes"));
}

TEST_F(SkillStoreTest, MetadataPatch) {
  put_store_skill(official("pdf"), "pdf", R"({"version": "1"})");
  put_store_skill(user("notes"), "notes");
  put_store_skill(user("taken"), "taken", R"({"alias": "busy"})");
  put_store_skill(user("sleepy"), "sleepy", R"({"alias": "zz"})");
  write_state(R"("sleepy": {"disabled": true, "updated_at": "t"})");
  const std::optional<std::string> none;
  // Turns the outcome into one string, "ok" or the error. An argument left out is nullopt, meaning
  // the field is not part of the patch, which differs from a blank string that clears it.
  auto patch = [&](const std::string& name, std::optional<std::string> alias, std::optional<std::string> author = {},
                   std::optional<std::string> description = {}) {
    Result<SkillRecord> r = apply_skill_metadata_patch(manager_, name, alias, author, description);
    return r ? std::string("ok") : r.error();
  };
  // Reads the manifest from disk each time, so the checks see what was saved. If the file is
  // missing, the text from store_text is not JSON and the parse throws, which gtest reports as a
  // failure.
  auto manifest_of = [&](const fs::path& dir) {
    return nlohmann::json::parse(store_text((dir / "skill.manifest.json").string()));
  };

  EXPECT_EQ(patch("pdf", " pdfy "), "ok");  // alias only: allowed on an official skill
  EXPECT_EQ(manifest_of(official("pdf"))["alias"], "pdfy");
  EXPECT_EQ(manifest_of(official("pdf"))["version"], "1");
  // One field besides the alias is enough for an official skill to refuse the patch, even when no
  // alias is given.
  EXPECT_EQ(patch("pdf", none, std::string("me")), "SKILL_MODIFY_FORBIDDEN: 'pdf' is official and cannot be modified");
  EXPECT_EQ(patch("gone", none), "SKILL_NOT_FOUND: 'gone'");

  // A skill without a manifest gets one holding its name and the patched fields.
  EXPECT_EQ(patch("notes", std::string("zz"), std::string("  Ann "), std::string(" Takes notes ")), "ok");
  nlohmann::json notes = manifest_of(user("notes"));
  EXPECT_EQ(notes["name"], "notes");
  EXPECT_EQ(notes["alias"], "zz");  // a disabled skill's alias does not conflict
  EXPECT_EQ(notes["author"], "Ann");
  EXPECT_EQ(notes["description"], "Takes notes");
  // Blank values clear a field, but not alike: alias and author become empty strings, while
  // description becomes null.
  EXPECT_EQ(patch("notes", std::string("   "), std::string(" "), std::string("  ")), "ok");
  notes = manifest_of(user("notes"));
  EXPECT_EQ(notes["alias"], "");
  EXPECT_EQ(notes["author"], "");
  EXPECT_TRUE(notes["description"].is_null());

  EXPECT_EQ(patch("notes", std::string("busy")), "SKILL_ALIAS_AMBIGUOUS: 'busy'");
  EXPECT_EQ(patch("notes", std::string("Busy")), "ok");  // letter case tells aliases apart
  // 64 characters is the longest alias accepted; the next check goes one over and is refused.
  EXPECT_EQ(patch("notes", std::string(64, 'a')), "ok");
  EXPECT_EQ(patch("notes", std::string(65, 'a')), "SKILL_MANIFEST_INVALID: alias must be at most 64 characters");
  EXPECT_EQ(patch("notes", std::string("@x")),
            "SKILL_MANIFEST_INVALID: alias must not contain control characters, path separators, or start with @");
  // A manifest that does not load fails its own patch, and every alias check that meets it.
  put_store_skill(user("wrong"), "wrong", R"({"name": "other"})");
  EXPECT_EQ(patch("notes", std::string("fresh")),
            "SKILL_MANIFEST_INVALID: manifest.name 'other' must match skill name 'wrong'");
  EXPECT_EQ(patch("wrong", std::string("w")),
            "SKILL_MANIFEST_INVALID: manifest.name 'other' must match skill name 'wrong'");

  // The broken skill has to be gone before the next alias patch. Otherwise that patch would stop
  // at the alias check and not reach the injected write fault.
  fs::remove_all(user("wrong"));

  // A failed write leaves the manifest byte for byte and no temporary file.
  const std::string before = store_text((user("notes") / "skill.manifest.json").string());
  // The injector returns an errno value, and 0 lets the step proceed. Failing only the rename
  // means the new text has already been written to a temporary file, which is the case where
  // cleanup matters.
  FileFaultInjector previous = set_file_fault_injector([](FileFault point, const fs::path&) {
    return point == FileFault::rename ? EACCES : 0;
  });
  EXPECT_EQ(patch("notes", std::string("later")), "Permission denied (os error 13)");
  // The previous injector is put back at once, so later writes work normally. The check above is
  // an EXPECT, so this line runs even when that check fails.
  set_file_fault_injector(std::move(previous));
  EXPECT_EQ(store_text((user("notes") / "skill.manifest.json").string()), before);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(user("notes"))) names.push_back(entry.path().filename().string());
  // A directory iterator gives no fixed order. After sorting by bytes, upper case comes first, so
  // SKILL.md precedes skill.manifest.json.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"SKILL.md", "skill.manifest.json"}));

  EXPECT_EQ(skill_manifest_temp_name("/s/skill.manifest.json", 42, 7), ".skill.manifest.json.42.7.tmp");
  // The path "/" has no file name, so the temporary name falls back to "file" in its place.
  EXPECT_EQ(skill_manifest_temp_name("/", 1, 0), ".file.1.0.tmp");
}

TEST_F(SkillStoreTest, MetadataPatchSetsTheFrontMatterAndKeepsEveryOtherLine) {
  // The text has both quotes and a backslash, the two characters that need escaping in a
  // double-quoted YAML string. The line below spells out the escaped form expected in SKILL.md.
  const std::string wanted = "New \"desc\" with a \\ backslash";
  const std::string line = R"(description: "New \"desc\" with a \\ backslash")";
  // Only the description changes, in its old position. An inline comment on that line goes with
  // it, and a folded value goes with its continuation lines and the blank line between them.
  // Without a description, the new line is added just before the closing "---". A body without a
  // final line break stays that way.
  const struct {
    std::string label;
    std::string before;
    std::string after;
  } cases[] = {
      {"plain", "---\nname: demo\ndescription: The demo skill\n---\nbody\n",
       "---\nname: demo\n" + line + "\n---\nbody\n"},
      {"comments and other keys",
       "---\n# about\nname: demo\nversion: 2\ndescription: old # inline\nlicense: MIT\n---\n# Body\n",
       "---\n# about\nname: demo\nversion: 2\n" + line + "\nlicense: MIT\n---\n# Body\n"},
      {"folded description",
       "---\nname: demo\ndescription: >\n  first line\n\n  second line\nauthor: Ann\n---\nbody",
       "---\nname: demo\n" + line + "\nauthor: Ann\n---\nbody"},
      {"no description yet", "---\nname: demo\n---\nbody\n", "---\nname: demo\n" + line + "\n---\nbody\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    put_store_file(user("demo") / "SKILL.md", c.before);
    // Each case starts without the manifest that the patch before it wrote. In the first round
    // there is no such file, and fs::remove then simply returns false.
    fs::remove(user("demo") / "skill.manifest.json");
    Result<SkillRecord> patched = apply_skill_metadata_patch(manager_, "demo", std::nullopt, std::nullopt, wanted);
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_EQ(store_text((user("demo") / "SKILL.md").string()), c.after);
    // Reading the file back through the header reader shows that the escaping can be undone: the
    // parsed description equals the original text.
    EXPECT_EQ(read_skill_md_header(user("demo"), "demo", nullptr).description, wanted);
  }

  // An author goes in as well; a blank description clears the manifest's field only.
  put_store_file(user("demo") / "SKILL.md", "---\nname: demo\ndescription: kept\n---\nbody\n");
  ASSERT_TRUE(apply_skill_metadata_patch(manager_, "demo", std::nullopt, std::string(" Ann "), std::string("  ")));
  EXPECT_EQ(store_text((user("demo") / "SKILL.md").string()),
            "---\nname: demo\ndescription: kept\nauthor: \"Ann\"\n---\nbody\n");
  EXPECT_TRUE(nlohmann::json::parse(store_text((user("demo") / "skill.manifest.json").string()))["description"].is_null());

  // An official skill's SKILL.md is never touched.
  put_store_skill(official("pdf"), "pdf");
  const std::string official_md = store_text((official("pdf") / "SKILL.md").string());
  Result<SkillRecord> refused = apply_skill_metadata_patch(manager_, "pdf", std::nullopt, std::nullopt, wanted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SKILL_MODIFY_FORBIDDEN: 'pdf' is official and cannot be modified");
  EXPECT_EQ(store_text((official("pdf") / "SKILL.md").string()), official_md);
  // The refused patch must not leave a new manifest behind either, as this skill had none before.
  EXPECT_FALSE(fs::exists(official("pdf") / "skill.manifest.json"));

  // A SKILL.md without front matter fails the patch before the manifest is written.
  put_store_file(user("demo") / "SKILL.md", "no front matter\n");
  // The author patch above left a manifest in this folder, so the comparison after the failure is
  // between real contents.
  const std::string manifest_before = store_text((user("demo") / "skill.manifest.json").string());
  Result<SkillRecord> broken = apply_skill_metadata_patch(manager_, "demo", std::nullopt, std::nullopt, wanted);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "SKILL_VALIDATION_ERROR: SKILL.md must contain YAML frontmatter");
  EXPECT_EQ(store_text((user("demo") / "skill.manifest.json").string()), manifest_before);
}

// The destination starts with one file that is also in the source and one that is not. The copy
// merges: the shared file is overwritten, the extra one stays, and nested folders are created.
TEST_F(SkillStoreTest, CopySkillDir) {
  const fs::path source = home_.path() / "src";
  const fs::path destination = home_.path() / "dst";
  put_store_file(source / "SKILL.md", "new");
  put_store_file(source / "scripts" / "a.py", "print(1)");
  put_store_file(destination / "SKILL.md", "old");
  put_store_file(destination / "keep.md", "kept");
  ASSERT_TRUE(copy_skill_dir(source, destination));
  EXPECT_EQ(store_text((destination / "SKILL.md").string()), "new");
  EXPECT_EQ(store_text((destination / "keep.md").string()), "kept");
  EXPECT_EQ(store_text((destination / "scripts" / "a.py").string()), "print(1)");

  // A link and a FIFO are refused with the entry's path, whatever the copy did before.
  const fs::path linked = home_.path() / "linked";
  put_store_file(linked / "SKILL.md", "x");
  // The link's target does not exist, so the refusal depends on the entry being a link and not on
  // what it points to.
  fs::create_symlink(home_.path() / "elsewhere", linked / "link");
  EXPECT_EQ(copy_skill_dir(linked, home_.path() / "out1").error(),
            "SKILL_UPDATE_FORBIDDEN: unsupported file type in skill directory (" + (linked / "link").string() + ")");
  const fs::path piped = home_.path() / "piped";
  fs::create_directories(piped / "assets");
  // Opening a FIFO for reading normally blocks until a writer appears, so the copy has to
  // recognise it by type before reading. It sits in a subfolder to check that nested entries are
  // examined and named with their full source path.
  ASSERT_EQ(::mkfifo((piped / "assets" / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(copy_skill_dir(piped, home_.path() / "out2").error(),
            "SKILL_UPDATE_FORBIDDEN: unsupported file type in skill directory (" + (piped / "assets" / "fifo").string() +
                ")");
  EXPECT_TRUE(fs::is_directory(home_.path() / "out2" / "assets"));  // what was copied stays
  EXPECT_EQ(copy_skill_dir(home_.path() / "missing", home_.path() / "out3").error(),
            "No such file or directory (os error 2)");
}

TEST(SkillErrorCode, CodesOfTextsAndObjects) {
  // A code is the first word after leading spaces: upper case, with an underscore, ended by a
  // colon, a space or the end of the text. In a JSON object, error_code hides code even when it is
  // not a string, but the error field is still tried. So 5 beside code gives nothing, while 5
  // beside error gives SKILL_DISABLED.
  const struct {
    std::string text;
    std::optional<std::string> code;
  } cases[] = {
      {"PATH_HANDLE_NOT_FOUND: no such handle", "PATH_HANDLE_NOT_FOUND"},
      {"   SKILL_NOT_FOUND", "SKILL_NOT_FOUND"},
      {"SKILL_NOT_FOUND something else", "SKILL_NOT_FOUND"},
      {"An ordinary sentence.", std::nullopt},
      {"ERROR: no underscore", std::nullopt},
      {"skill_not_found: lower case", std::nullopt},
      {"SKILL-NOT_FOUND: a hyphen", std::nullopt},
      {"SKILL_NÖT: non-ASCII", std::nullopt},
      {"", std::nullopt},
      {R"({"error_code": "SKILL_DISABLED: off"})", "SKILL_DISABLED"},
      {R"({"code": "HUB_SKILL_NOT_FOUND"})", "HUB_SKILL_NOT_FOUND"},
      {R"({"error_code": 5, "code": "HUB_SKILL_NOT_FOUND"})", std::nullopt},
      {R"({"error_code": 5, "error": "SKILL_DISABLED: off"})", "SKILL_DISABLED"},
      {R"({"error": "SKILL_DISABLED: off"})", "SKILL_DISABLED"},
      {R"(["SKILL_DISABLED"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(error_code_of(c.text), c.code) << c.text;
}

TEST(HubSkillRecords, ReadingRules) {
  // Optional fields accept null, but intro does not: it may be left out, which gives an empty
  // string, yet an explicit null is an error. Unknown keys are skipped, and a repeated field is
  // refused.
  const struct {
    std::string text;
    std::string result;  // a summary of the record, or the error's start
  } items[] = {
      {R"({"id": "i", "name": "n"})", "i n - - '' - '' ''"},
      {R"({"id": "i", "name": "n", "description": null, "extra": [1, {"x": 2}], "status": "s"})", "i n - - '' - '' 's'"},
      {R"({"id": "i", "name": "n", "intro": null})", "invalid type: null, expected a string"},
      {R"({"id": "i", "name": "n", "id": "j"})", "duplicate field `id`"},
      {R"({"name": "n"})", "missing field `id`"},
  };
  for (const auto& c : items) {
    SCOPED_TRACE(c.text);
    Result<HubSkillRemoteItem> item = parse_json_as<HubSkillRemoteItem>(c.text);
    if (!item) {
      // Only the start is compared, so the parser may add further detail after the message.
      EXPECT_TRUE(item.error().starts_with(c.result)) << item.error();
      continue;
    }
    // The dash marks an absent optional, which keeps it apart from a field that is present but
    // empty, shown as two quotes.
    auto opt = [](const std::optional<std::string>& t) { return t ? *t : std::string("-"); };
    EXPECT_EQ(item->id + " " + item->name + " " + opt(item->version) + " " + opt(item->published_version) + " '" +
                  item->intro + "' " + opt(item->description) + " '" + item->source + "' '" + item->status + "'",
              c.result);
  }

  const std::string entry = R"({"id": "i", "name": "n", "enabled": true, "install_dir": "/d", "installed_at": "a",
                               "updated_at": "u"})";
  // A repeated key inside "entries" is not an error, unlike a repeated field of a record: the
  // later value wins, so "k" ends up as "m". Leaving out "entries" gives an empty store, while
  // null is refused.
  const struct {
    std::string text;
    std::string result;  // the entry keys and names, or the error's start
  } stores[] = {
      {"{}", ""},
      {R"({"entries": {"k": )" + entry + R"(, "k": {"id": "j", "name": "m", "enabled": false, "install_dir": "/e",
           "installed_at": "a", "updated_at": "u"}}})",
       "k=m "},
      {R"({"entries": {"k": {"id": "i", "name": "n", "enabled": true, "install_dir": "/d", "updated_at": "u"}}})",
       "missing field `installed_at`"},
      {R"({"entries": null})", "invalid type: null"},
      {"[]", "invalid type: sequence"},
  };
  for (const auto& c : stores) {
    SCOPED_TRACE(c.text);
    Result<HubSkillsStateStore> store = parse_json_as<HubSkillsStateStore>(c.text);
    if (!store) {
      EXPECT_TRUE(store.error().starts_with(c.result)) << store.error();
      continue;
    }
    std::string seen;
    for (const auto& [key, e] : store->entries) seen += key + "=" + e.name + " ";
    EXPECT_EQ(seen, c.result);
    // Neither of the accepted texts has a top-level updated_at, and the times inside the entries
    // must not be taken for it.
    EXPECT_EQ(store->updated_at, std::nullopt);
  }

  // When no root can be found, the paths point below /dev/null. That is a device and not a folder,
  // so no file can exist there, and loading gives an empty store instead of an error.
  const HubSkillPaths placeholder = hub_skill_paths_or_placeholder(fail(std::string("no app root")));
  EXPECT_EQ(placeholder, (HubSkillPaths{"/dev/null/hub_skills.json", "/dev/null/.skills"}));
  EXPECT_EQ(load_hub_skills_state(placeholder), HubSkillsStateStore{});
  EXPECT_EQ(hub_skill_paths_or_placeholder(HubSkillPaths{"/s", "/r"}), (HubSkillPaths{"/s", "/r"}));
}

TEST_F(SkillStoreTest, HubStateFile) {
  // This finds the paths on its own, without manager_, so the next check makes sure that both ways
  // lead to the same hub folder.
  const HubSkillPaths paths = *hub_skills_state_path();
  EXPECT_EQ(paths, hub_skill_paths_under(*manager_.hub_dir));
  // An unknown name is an error and must not create the state file as a side effect.
  EXPECT_EQ(set_hub_skill_enabled(paths, "maps", false).error(), "HUB_SKILL_NOT_FOUND: maps");
  EXPECT_FALSE(fs::exists(paths.state_file));

  fs::create_directories(paths.root / "id-maps");
  // The key "k", the id "id-maps" and the name "maps" all differ, so the checks below can tell
  // which of them a lookup went by.
  write_hub_state("\"k\": " + hub_entry_text("maps", "/elsewhere", true));
  const std::vector<HubSkillLocalEntry> entries = load_hub_skill_states(paths);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].install_dir, (paths.root / "id-maps").string());  // the folder named by the id wins

  ScopedFakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 12 / 29});
  ASSERT_TRUE(set_hub_skill_enabled(paths, "maps", false));  // found by name under another key
  // The file still says "/elsewhere", so the folder chosen while listing the entries is not
  // written back. Fields that the input left out, such as intro and source, are saved as empty
  // strings.
  EXPECT_EQ(store_text(paths.state_file.string()),
            "{\n  \"entries\": {\n    \"k\": {\n      \"id\": \"id-maps\",\n      \"name\": \"maps\",\n"
            "      \"intro\": \"\",\n      \"source\": \"\",\n      \"remote_status\": \"\",\n"
            "      \"enabled\": false,\n      \"install_dir\": \"/elsewhere\",\n      \"installed_at\": \"t\",\n"
            "      \"updated_at\": \"2026-12-29T00:00:00+00:00\"\n    }\n  },\n"
            "  \"updated_at\": \"2026-12-29T00:00:00+00:00\"\n}");
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(paths.state_file.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left

  put_store_file(paths.state_file, "{\"entries\": ");
  EXPECT_TRUE(load_hub_skills_state(paths).error().starts_with("HUB_STATE_PARSE_FAILED: "));
  // The two loaders treat a damaged file differently: load_hub_skills_state reports the error,
  // while this one returns an empty list.
  EXPECT_TRUE(load_hub_skill_states(paths).empty());
  // The byte 0xff cannot occur in UTF-8, so this fails while the text is being read, under another
  // code than the cut-off JSON above.
  put_store_file(paths.state_file, "\xff");
  EXPECT_TRUE(load_hub_skills_state(paths).error().starts_with("HUB_STATE_READ_FAILED: "));
}

}  // namespace
}  // namespace halvet
