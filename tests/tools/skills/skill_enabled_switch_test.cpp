// Switching a skill on and off over real official, hub and user roots: the look-up by name
// or alias, the alias check of an enable, the state each kind of skill keeps, and the cache
// that mirrors it afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "infra/files.h"
#include "skills/hub_skill_state.h"
#include "skills/skill_service.h"
#include "skills/skill_store.h"
#include "skills/skills_state.h"
#include "support/isolated_home.h"
#include "support/test_support.h"
#include "tools/skills/skill_enabled_switch.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Switches skills through apply_skill_enabled over roots written to a temporary folder, then
// compares the returned record with what is stored. put_switch_roots writes the skills and their
// state files, and a SkillService is built on them before each switch. Official and user skills
// keep a disabled entry in the skills state file, while a hub skill keeps its flag in its own hub
// entry. After a switch the tests read both the service's cache and the files, since the two have
// to agree.
void put_switch_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, text));
}

// The folder name doubles as the skill's name, so the two cannot differ. An empty manifest text
// means that no manifest file is written.
void put_switch_skill(const fs::path& dir, const std::string& manifest = "") {
  const std::string name = dir.filename().string();
  put_switch_file(dir / "SKILL.md", "---\nname: " + name + "\ndescription: about " + name + "\n---\nbody\n");
  if (!manifest.empty()) put_switch_file(dir / "skill.manifest.json", manifest);
}

// The alias goes into the JSON unescaped, so it must not hold quotes or backslashes.
std::string alias_manifest(const std::string& alias) { return R"({"alias": ")" + alias + R"("})"; }

// A failed read gives its error text in angle brackets instead of stopping the test, so a
// comparison of before and after still works.
std::string switch_file_text(const fs::path& path) {
  Result<std::string> text = read_file_text(path);
  return text ? *text : "<" + text.error() + ">";
}

// One set of roots: official pdf and the system skill core; the hub skill maps (alias
// atlas); user skills notes (alias jot, active), quiet (alias jot, disabled), memo and hush
// (both alias shh, both disabled) and plain (no manifest, disabled). `broken` adds an
// active user skill whose manifest does not parse.
SkillManager put_switch_roots(const fs::path& root, bool broken) {
  SkillManager m;
  m.system_skills_dir = root / "official";
  m.user_dir = root / "user";
  m.hub_dir = root / "hub";
  m.state_path = root / "user" / ".state" / "skills_state.json";
  put_switch_skill(root / "official" / "pdf");
  put_switch_skill(root / "official" / "core", R"({"metadata": {"visibility": "system"}})");
  put_switch_skill(root / "hub" / "maps", alias_manifest("atlas"));
  // The hub lists its skills in its own state file; the enabled flag in this entry is the one a
  // switch of maps changes.
  put_switch_file(root / "hub" / ".state" / "hub_skills.json",
                  R"({"entries": {"maps": {"id": "id-maps", "name": "maps", "enabled": true, "install_dir": ")" +
                      (root / "hub" / "maps").string() + R"(", "installed_at": "t", "updated_at": "t"}}})");
  put_switch_skill(root / "user" / "notes", alias_manifest("jot"));
  // Shares jot with the active notes. While quiet is disabled the alias leads to notes alone;
  // enabling quiet would make it ambiguous.
  put_switch_skill(root / "user" / "quiet", alias_manifest("jot"));
  put_switch_skill(root / "user" / "memo", alias_manifest("shh"));
  put_switch_skill(root / "user" / "hush", alias_manifest("shh"));
  put_switch_skill(root / "user" / "plain");
  if (broken) put_switch_skill(root / "user" / "broken", "{not json");
  // Being listed as disabled is what turns a skill off. notes, pdf and maps are absent and
  // therefore start enabled. The null reason lets a test see when a switch has rewritten an entry.
  put_switch_file(*m.state_path, R"({"skills": {)"
                                 R"("quiet": {"disabled": true, "reason": null, "updated_at": "t"},)"
                                 R"("memo": {"disabled": true, "reason": null, "updated_at": "t"},)"
                                 R"("hush": {"disabled": true, "reason": null, "updated_at": "t"},)"
                                 R"("plain": {"disabled": true, "reason": null, "updated_at": "t"}}})");
  return m;
}

class SkillEnabledSwitchTest : public testing::IsolatedHomeTest {};

// Each row switches one skill in fresh roots. Only turning on a disabled skill that has an alias
// leads to the alias check. With the broken manifest present, quiet fails because the other
// skills' manifests are needed to compare jot, while plain has no alias and notes is already on,
// so both succeed.
TEST_F(SkillEnabledSwitchTest, SwitchesByNameOrAliasAndGuardsAliases) {
  const struct {
    const char* label;
    bool broken;
    const char* name;
    bool enabled;
    std::string error;  // empty: the switch succeeds
    // The name the switch must resolve to, which differs from the given one for an alias. Rows
    // that expect an error leave it empty, as it is not read for them.
    const char* own_name = "";
  } cases[] = {
      {"user skill off", false, "notes", false, "", "notes"},
      {"user skill off by its alias", false, " jot ", false, "", "notes"},
      {"disabled user skill on, no manifest", false, "plain", true, "", "plain"},
      {"official skill off", false, "pdf", false, "", "pdf"},
      {"enabled skill on again", false, "notes", true, "", "notes"},
      {"alias held by an active skill", false, "quiet", true, "SKILL_ALIAS_AMBIGUOUS: 'jot'"},
      {"alias held by a disabled skill", false, "memo", true, "SKILL_ALIAS_AMBIGUOUS: 'shh'"},
      {"a disable never checks aliases", false, "quiet", false, "", "quiet"},
      {"broken manifest blocks an aliased enable", true, "quiet", true, "SKILL_MANIFEST_PARSE"},
      {"broken manifest: no alias to check", true, "plain", true, "", "plain"},
      {"broken manifest: already enabled", true, "notes", true, "", "notes"},
      {"unknown name", false, "zebra", true, "SKILL_NOT_FOUND: 'zebra'"},
      {"blank name", false, "  ", false, "SKILL_NOT_FOUND: empty skill name"},
      {"a disabled skill's alias finds nothing", false, "shh", true, "SKILL_NOT_FOUND: 'shh'"},
      {"system skill", false, "core", false,
       "SKILL_SYSTEM_CAPABILITY: 'core' is a system capability and is not user-visible"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    const SkillManager m = put_switch_roots(dir.path() / std::to_string(index++), c.broken);
    SkillService service(m);
    // Taken before the switch, so that a refused one can be shown to leave the state file
    // unchanged byte for byte.
    const std::string state_before = switch_file_text(*m.state_path);
    Result<SkillRecord> changed = apply_skill_enabled(service, c.name, c.enabled);
    if (!c.error.empty()) {
      ASSERT_FALSE(changed);
      // Here the expected error is only a marker and is not compared. The loader's text is checked
      // for the broken skill's name and for not being an alias conflict.
      if (c.error == "SKILL_MANIFEST_PARSE") {
        // The loader's own text, naming the broken skill's manifest.
        EXPECT_NE(changed.error().find("broken"), std::string::npos) << changed.error();
        EXPECT_EQ(changed.error().find("SKILL_ALIAS_AMBIGUOUS"), std::string::npos) << changed.error();
      } else {
        EXPECT_EQ(changed.error(), c.error);
      }
      EXPECT_EQ(switch_file_text(*m.state_path), state_before);
      continue;
    }
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(changed->name, c.own_name);
    EXPECT_EQ(changed->disabled, !c.enabled);
    // A fresh scan reads the change back from disk, apart from the service and its cache.
    EXPECT_EQ(scan_skills(m).at(c.own_name).disabled, !c.enabled);
    // The cache already mirrors the change.
    Result<SkillEntry> cached = service.get_skill(c.own_name);
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ(cached->disabled, !c.enabled);
    const SkillsStateStore state = read_skills_state(m);
    // Enabling removes the entry rather than storing a false flag. Disabling writes one with its
    // own reason, even for a skill already off: quiet starts with a null reason and ends with
    // "skill-service".
    if (c.enabled) {
      EXPECT_FALSE(state.skills.contains(c.own_name));
    } else {
      ASSERT_TRUE(state.skills.contains(c.own_name));
      EXPECT_EQ(state.skills.at(c.own_name).reason, "skill-service");
    }
  }
}

TEST_F(SkillEnabledSwitchTest, HubSkillIsSwitchedInItsHubEntry) {
  testing::TempDir dir;
  const SkillManager m = put_switch_roots(dir.path(), false);
  SkillService service(m);
  // Loads the hub state file anew on each call, so it sees what was stored and not the service's
  // view.
  const auto hub_enabled = [&] {
    Result<HubSkillsStateStore> hub = load_hub_skills_state(hub_skill_paths_under(*m.hub_dir));
    EXPECT_TRUE(hub) << hub.error();
    return hub && hub->entries.at("maps").enabled;
  };

  // Off by its alias, then on by its name; the skills state file never names it.
  Result<SkillRecord> off = apply_skill_enabled(service, "atlas", false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->name, "maps");
  EXPECT_TRUE(off->disabled);
  EXPECT_FALSE(hub_enabled());
  EXPECT_TRUE(service.get_skill("maps")->disabled);
  // A hub skill must not also get an entry in the skills state file, or its state would be kept in
  // two places.
  EXPECT_FALSE(read_skills_state(m).skills.contains("maps"));

  // The name is used here because the alias of a disabled skill finds nothing. Once maps is on
  // again, the look-up by atlas below works.
  Result<SkillRecord> on = apply_skill_enabled(service, "maps", true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_FALSE(on->disabled);
  EXPECT_TRUE(hub_enabled());
  EXPECT_FALSE(service.get_skill("atlas")->disabled);
  EXPECT_FALSE(read_skills_state(m).skills.contains("maps"));
}

}  // namespace
}  // namespace halvet
