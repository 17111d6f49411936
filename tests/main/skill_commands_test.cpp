// The skill commands: in-process through the command dispatcher for their tables of cases,
// and once through POST /ipc on the real program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/environment.h"
#include "infra/files.h"
#include "platform/process.h"
#include "main/program_harness.h"
#include "runtime/local_files/file_actions.h"
#include "support/isolated_home.h"
#include "support/loopback_client.h"
#include "support/program_output.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
// Keeps the answer's keys in their written order.
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Sets up a small skill library on disk and checks the commands that list, change, delete, focus
// and read skills. Most tests run the dispatcher in-process through ProgramHarness, which lets
// them put live sessions straight into the manager and look at them afterwards. The last test
// starts the built program on the same library and repeats the main steps over HTTP, where only
// the answers and the files can be seen. The library has to exist before either is started, and
// files added later need a refresh of the skill service.
void put_command_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // ASSERT macros return from the function on failure, which is why the helpers here return void.
  ASSERT_TRUE(write_file_atomic(path, text));
}

// Front matter goes between two "---" lines, followed by a fixed body. An empty manifest text
// writes no manifest file at all.
void put_command_skill(const fs::path& dir, const std::string& front_matter, const std::string& manifest = "") {
  put_command_file(dir / "SKILL.md", "---\n" + front_matter + "\n---\nbody\n");
  if (!manifest.empty()) put_command_file(dir / "skill.manifest.json", manifest);
}

// The skills every case here starts from: an official one, two user ones (one disabled, one
// with a manifest alias) and a folder layout for the file browser.
void put_command_fixture(const fs::path& app) {
  // The folder decides the source: skills here are listed as official and cannot be changed or
  // deleted, those under skills are the user's.
  const fs::path official = app / ".system_skills";
  const fs::path user = app / "skills";
  put_command_skill(official / "pdf", "name: pdf\ndescription: Reads PDF files\nversion: v2");
  put_command_skill(user / "notes", "name: notes\ndescription: Takes notes\nauthor: Ann", R"({"alias": "jot"})");
  // Has no description, which brings out the fallback text in listings.
  put_command_skill(user / "quiet", "name: quiet");
  put_command_file(user / ".state" / "skills_state.json",
                   R"({"skills": {"quiet": {"disabled": true, "updated_at": "t"}}})");
  const fs::path docs = user / "docs";
  // The nested metadata shows up in previews as extra entries with dotted keys, such as
  // "metadata.version".
  put_command_skill(docs, "name: docs\ndescription: Browsed\nmetadata:\n  version: 1\n  tags: [a, b]");
  // Covers the rules for files at the root: Markdown names that differ in case, LICENSE, a text
  // file that is not offered, and a hidden one.
  for (const std::string name : {"b.md", "A.md", "LICENSE", "notes.txt", ".x.md"}) put_command_file(docs / name, name);
  put_command_file(docs / "scripts" / "a.py", "print(1)\n");
  put_command_file(docs / "scripts" / "z" / "inner.py", "print(2)\n");
  // Hidden folder inside an allowed one; neither it nor its content may be listed.
  put_command_file(docs / "references" / ".git" / "HEAD", "ref");
  put_command_file(docs / "references" / "sub" / "guide.md", "# Guide\n");
  put_command_file(docs / "agents" / "a.md", "agent");
  // Neither agents nor other is among the folders offered, so both must be missing from the tree
  // and refused when read.
  put_command_file(docs / "other" / "x.md", "x");
  put_command_file(app / "outside.txt", "secret");
  fs::create_directories(docs / "assets");
  // The link lies inside the skill but its target does not, so a check of the path text alone
  // would let it through.
  fs::create_symlink(app / "outside.txt", docs / "assets" / "leak.txt");
}

class SkillCommandsTest : public testing::IsolatedHomeTest {
 protected:
  // The harness's skill service scans at its creation, so the fixture comes first.
  SkillCommandsTest() {
    put_command_fixture(home_.app_data());
    harness_ = std::make_unique<testing::ProgramHarness>();
  }
  fs::path docs() const { return home_.app_data() / "skills" / "docs"; }
  // The answer, or the error text after a colon-free marker.
  std::string answer(const std::string& name, const json& args) {
    auto reply = h().call(name, args);
    if (reply.status != 200) return "ERR " + json::parse(reply.body).get<std::string>();
    return reply.body;
  }
  // Returns the bare error text. A call that succeeds by surprise comes back as "answered: " and
  // the body, so the comparison fails and shows what was answered.
  std::string error(const std::string& name, const json& args) {
    const std::string a = answer(name, args);
    return a.starts_with("ERR ") ? a.substr(4) : "answered: " + a;
  }
  testing::ProgramHarness& h() { return *harness_; }
  // A pointer, so that the harness can be made in the constructor's body, after the fixture is
  // written.
  std::unique_ptr<testing::ProgramHarness> harness_;
};

// Walks one library through listing, look-up, patching and switching, in that order; later checks
// rely on the changes made before them, such as the alias and the author of notes.
TEST_F(SkillCommandsTest, ListInfoAndModify) {
  {
    // Sessions are put straight into the manager, under its lock. Two of them load notes, which
    // gives the loaded_session_count of 2 seen below.
    std::lock_guard lock(h().manager().sessions.mutex);
    for (const std::string id : {"s1", "s2"}) {
      LiveSessionRuntime runtime;
      runtime.loaded_skills = {"notes"};
      h().manager().sessions.sessions.emplace(id, std::move(runtime));
    }
  }
  const ojson listed = ojson::parse(answer("skill_list", json::object()));
  // docs, notes and pdf are active and quiet is disabled: 3 + 1 = 4.
  EXPECT_EQ(listed["summary"].dump(), R"({"total":4,"active_count":3,"disabled_count":1})");
  ASSERT_EQ(listed["skills"].size(), 4u);
  // Rows are in name order across both sources: docs, notes, pdf, quiet. The text comparison also
  // pins the order of the keys.
  EXPECT_EQ(listed["skills"][1].dump(),
            R"({"name":"notes","alias":"jot","author":"Ann","version":"","source":"user","status":"active",)"
            R"("description":"Takes notes","can_disable":true,"can_delete":true,"can_export":true,)"
            R"("loaded_session_count":2})");
  EXPECT_EQ(listed["skills"][2]["source"], "official");
  EXPECT_EQ(listed["skills"][2]["version"], "v2");
  EXPECT_EQ(listed["skills"][2]["can_delete"], false);
  EXPECT_EQ(listed["skills"][3]["status"], "disabled");
  EXPECT_EQ(listed["skills"][3]["description"], "No description available");

  // Found by name, alias, then a text search over active skills.
  EXPECT_EQ(json::parse(answer("skill_info", {{"name", "jot"}}))["name"], "notes");
  // Neither a name nor an alias: the text matches the description "Reads PDF files" regardless of
  // case.
  EXPECT_EQ(json::parse(answer("skill_info", {{"name", "PDF FILES"}}))["name"], "pdf");
  EXPECT_EQ(error("skill_info", {{"name", "zebra"}}), "SKILL_NOT_FOUND: 'zebra'");

  const json modified =
      json::parse(answer("skill_modify", {{"name", " notes "}, {"patch", {{"alias", "memo"}, {"author", " Bo "}}}}));
  EXPECT_EQ(modified["alias"], "memo");
  EXPECT_EQ(modified["author"], "Bo");  // SKILL.md's front matter, shown first, follows the patch
  EXPECT_EQ(modified["loaded_session_count"], 2);
  // Read back from disk, to show that the patch was saved and not just echoed.
  const json manifest = json::parse(*read_file_text(home_.app_data() / "skills" / "notes" / "skill.manifest.json"));
  EXPECT_EQ(manifest["alias"], "memo");
  EXPECT_EQ(manifest["author"], "Bo");
  // A patch may also be an array, whose values are taken by position; the first one is the alias.
  EXPECT_EQ(json::parse(answer("skill_modify", {{"name", "notes"}, {"patch", json::array({"m2"})}}))["alias"], "m2");
  // A new description shows in the list: SKILL.md's front matter, which listings read first, follows.
  EXPECT_EQ(json::parse(answer("skill_modify", {{"name", "notes"}, {"patch", {{"description", "  New desc  "}}}}))
                ["description"],
            "New desc");
  bool listed_new = false;
  // Held in a variable because the loop below goes over a part of it; a temporary could be gone
  // before the loop starts. The empty braces make a null json, so the body sent is "null", which
  // this command accepts.
  const json listing = json::parse(answer("skill_list", {}));
  for (const json& item : listing["skills"])
    listed_new |= item.value("name", "") == "notes" && item.value("description", "") == "New desc";
  EXPECT_TRUE(listed_new);

  // Switching off and on: the record answers the new state and the list follows.
  EXPECT_EQ(json::parse(answer("skill_set_enabled", {{"name", " notes "}, {"enabled", false}}))["status"], "disabled");
  // quiet was disabled from the start and notes has just joined it.
  EXPECT_EQ(json::parse(answer("skill_list", {}))["summary"]["disabled_count"], 2);
  EXPECT_EQ(json::parse(answer("skill_set_enabled", {{"name", "notes"}, {"enabled", true}}))["status"], "active");
  EXPECT_EQ(error("skill_set_enabled", {{"name", "zebra"}, {"enabled", true}}), "SKILL_NOT_FOUND: 'zebra'");
  // Past the blank check the service's look-up decides on a name.
  EXPECT_EQ(error("skill_set_enabled", {{"name", "A"}, {"enabled", true}}), "SKILL_NOT_FOUND: 'A'");

  // The rows fail at different checks: a blank name, a capital letter, 65 otherwise valid letters,
  // an official skill, and a patch array with too many values, which is already refused while the
  // arguments are decoded.
  const struct {
    json args;
    std::string error;
  } refusals[] = {
      {{{"name", "   "}, {"patch", json::object()}}, "skill name must not be empty"},
      {{{"name", "A"}, {"patch", json::object()}}, "INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'"},
      {{{"name", std::string(65, 'a')}, {"patch", json::object()}},
       "INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'"},
      {{{"name", "pdf"}, {"patch", {{"description", "x"}}}},
       "SKILL_MODIFY_FORBIDDEN: 'pdf' is official and cannot be modified"},
      {{{"name", "notes"}, {"patch", json::array({"a", "b", "c", "d"})}},
       "invalid args `patch` for command `skill_modify`: invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : refusals) EXPECT_EQ(error("skill_modify", c.args), c.error) << c.args.dump();
}

// Checks that a refused deletion changes nothing, and that a real one moves the folder to the
// trash, unloads the skill from every session and drops it from the list.
TEST_F(SkillCommandsTest, DeleteMovesTheUserSkillToTheTrashAndUnloadsIt) {
  {
    std::lock_guard lock(h().manager().sessions.mutex);
    for (const std::string id : {"s1", "s2"}) {
      LiveSessionRuntime runtime;
      // pdf is loaded next to notes, to show that the deletion takes out only the skill it names.
      runtime.loaded_skills = {"notes", "pdf"};
      runtime.active_skill = "notes";
      h().manager().sessions.sessions.emplace(id, std::move(runtime));
    }
  }
  const struct {
    const char* name;
    std::string error;
  } refusals[] = {
      {"   ", "skill name must not be empty"},
      {"A", "INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'"},
      {"pdf", "SKILL_DELETE_FORBIDDEN: 'pdf' is official and cannot be deleted"},
      {"zebra", "SKILL_NOT_FOUND: 'zebra'"},
  };
  for (const auto& c : refusals) EXPECT_EQ(error("skill_delete", {{"name", c.name}}), c.error) << c.name;
  {
    std::lock_guard lock(h().manager().sessions.mutex);
    EXPECT_TRUE(h().manager().sessions.sessions.at("s1").loaded_skills.contains("pdf"));  // a refusal unloads nothing
  }

  // The name is trimmed before use.
  EXPECT_EQ(answer("skill_delete", {{"name", " notes "}}), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(home_.app_data() / "skills" / "notes"));
  std::vector<std::string> trashed;
  for (const auto& entry : fs::directory_iterator(home_.app_data() / "skills" / ".trash"))
    trashed.push_back(entry.path().filename().string());
  ASSERT_EQ(trashed.size(), 1u);
  // Only the ending is checked, as the part before "__" is not fixed by this test.
  EXPECT_TRUE(trashed[0].ends_with("__notes")) << trashed[0];
  // The manifest is still there, so the folder was moved with its content.
  EXPECT_TRUE(fs::is_regular_file(home_.app_data() / "skills" / ".trash" / trashed[0] / "skill.manifest.json"));
  {
    std::lock_guard lock(h().manager().sessions.mutex);
    for (const auto& [id, runtime] : h().manager().sessions.sessions) {
      // Copied into a vector so that the whole remaining set is compared, not just the absence of
      // notes.
      EXPECT_EQ(std::vector<std::string>(runtime.loaded_skills.begin(), runtime.loaded_skills.end()),
                std::vector<std::string>{"pdf"})
          << id;
      // The focus pointed at the deleted skill, so it must be cleared along with the loaded entry.
      EXPECT_FALSE(runtime.active_skill) << id;
    }
  }
  EXPECT_EQ(json::parse(answer("skill_list", json::object()))["summary"]["total"], 3);
  // The copy in the trash is not found as a skill, so a second deletion is refused.
  EXPECT_EQ(error("skill_delete", {{"name", "notes"}}), "SKILL_NOT_FOUND: 'notes'");
}

// Disabling has an effect on live sessions and enabling has none. The sessions are therefore
// filled again between the steps, and their state is compared as one short text.
TEST_F(SkillCommandsTest, SetEnabledSwitchesTheSkillAndUnloadsItOnDisable) {
  const auto put_sessions = [&] {
    std::lock_guard lock(h().manager().sessions.mutex);
    for (const std::string id : {"s1", "s2"}) {
      LiveSessionRuntime runtime;
      runtime.loaded_skills = {"notes", "pdf"};
      runtime.active_skill = "notes";
      // Replaces existing sessions, so a second call brings back what a disable took out; emplace
      // would leave the changed ones as they are.
      h().manager().sessions.sessions.insert_or_assign(id, std::move(runtime));
    }
  };
  // Writes a session as text: the active skill with a star, then the loaded ones, so "*notes notes
  // pdf " means notes is in focus and both are loaded. It takes the lock itself, so callers must
  // not hold it.
  const auto loaded = [&](const std::string& id) {
    std::lock_guard lock(h().manager().sessions.mutex);
    const LiveSessionRuntime& runtime = h().manager().sessions.sessions.at(id);
    std::string text(runtime.active_skill ? "*" + *runtime.active_skill + " " : "");
    for (const std::string& name : runtime.loaded_skills) text += name + " ";
    return text;
  };
  put_sessions();

  const struct {
    const char* name;
    bool enabled;
    // Empty when the call is expected to succeed.
    std::string error;
  } refusals[] = {
      {" \t ", false, "skill name must not be empty"},
      // Only blanks are the command's to refuse; the look-up decides on the rest.
      {"Zebra Two", false, "SKILL_NOT_FOUND: 'Zebra Two'"},
      {"pdf ", true, ""},  // already enabled: answered, nothing unloaded
  };
  for (const auto& c : refusals) {
    const json args = {{"name", c.name}, {"enabled", c.enabled}};
    if (c.error.empty()) {
      EXPECT_EQ(json::parse(answer("skill_set_enabled", args))["status"], "active") << c.name;
    } else {
      EXPECT_EQ(error("skill_set_enabled", args), c.error) << c.name;
    }
  }
  // Neither the refusals nor the enabling of an already active skill touched the session.
  EXPECT_EQ(loaded("s1"), "*notes notes pdf ");

  // Disabling a skill loaded by two sessions unloads it from both.
  const json off = json::parse(answer("skill_set_enabled", {{"name", " notes "}, {"enabled", false}}));
  EXPECT_EQ(off["name"], "notes");
  EXPECT_EQ(off["status"], "disabled");
  // The count is taken after the unloading, so it is already 0 in the answer.
  EXPECT_EQ(off["loaded_session_count"], 0);
  EXPECT_EQ(loaded("s1"), "pdf ");
  EXPECT_EQ(loaded("s2"), "pdf ");
  // The state file also records why the skill is off.
  const json state = json::parse(*read_file_text(home_.app_data() / "skills" / ".state" / "skills_state.json"));
  EXPECT_EQ(state["skills"]["notes"]["reason"], "skill-service");

  // Enabling touches no session.
  put_sessions();
  const json on = json::parse(answer("skill_set_enabled", {{"name", "notes"}, {"enabled", true}}));
  EXPECT_EQ(on["status"], "active");
  // Counts the two sessions filled just above; enabling does not load anything by itself.
  EXPECT_EQ(on["loaded_session_count"], 2);
  EXPECT_EQ(loaded("s1"), "*notes notes pdf ");

  // Disabled through its alias, the skill leaves the sessions that loaded it by its name.
  const json by_alias = json::parse(answer("skill_set_enabled", {{"name", "jot"}, {"enabled", false}}));
  // The answer and the unloading both use the real name: sessions hold "notes", so a search for
  // "jot" in them would find nothing.
  EXPECT_EQ(by_alias["name"], "notes");
  EXPECT_EQ(by_alias["status"], "disabled");
  EXPECT_EQ(by_alias["loaded_session_count"], 0);
  EXPECT_EQ(loaded("s2"), "pdf ");
}

// Focus needs a known session, an existing skill and that skill loaded in the session. Each
// condition has its own error, and a blank name takes the focus away.
TEST_F(SkillCommandsTest, Focus) {
  {
    std::lock_guard lock(h().manager().sessions.mutex);
    LiveSessionRuntime runtime;
    runtime.session_id = "s1";
    runtime.folder = home_.path() / "s1";
    // Focusing writes a file into the session's folder, so the folder has to exist.
    fs::create_directories(runtime.folder);
    runtime.loaded_skills = {"notes", "pdf"};
    h().manager().sessions.sessions.emplace("s1", std::move(runtime));
  }
  // A session id is used exactly as given, unlike the skill name, which is trimmed in " jot "
  // below.
  EXPECT_EQ(error("skill_focus", {{"sessionId", " s1"}, {"name", "notes"}}), "SESSION_NOT_FOUND: ' s1'");
  EXPECT_EQ(error("skill_focus", {{"sessionId", "s1"}, {"name", "docs"}}),
            "SKILL_NOT_LOADED: focus requires skill 'docs' to be loaded first");
  // An unknown skill is reported as not found, whereas docs above exists and is merely not loaded.
  EXPECT_EQ(error("skill_focus", {{"sessionId", "s1"}, {"name", "nope"}}), "SKILL_NOT_FOUND: 'nope'");
  // The alias leads to notes, and the answer and both handles carry the real name.
  EXPECT_EQ(answer("skill_focus", {{"sessionId", "s1"}, {"name", " jot "}}),
            R"({"active_skill":"notes","handle":{"name":"notes","source_handle":"@skillfs:notes",)"
            R"("workspace_handle":"@skillws:notes"},"loaded_skills":["notes","pdf"],"session_id":"s1"})");
  EXPECT_EQ(h().manager().sessions.sessions.at("s1").active_skill, "notes");
  // The new focus is also written to the session's folder, not only kept in memory.
  EXPECT_TRUE(fs::exists(home_.path() / "s1" / "session.runtime.json"));
  // A blank name clears the focus and the handle but leaves the loaded skills alone.
  EXPECT_EQ(answer("skill_focus", {{"sessionId", "s1"}, {"name", "  "}}),
            R"({"active_skill":null,"handle":null,"loaded_skills":["notes","pdf"],"session_id":"s1"})");
  EXPECT_EQ(h().manager().sessions.sessions.at("s1").active_skill, std::nullopt);
}

// The tree shows only what the sidebar offers, in a fixed order, and takes in skills added later
// once the service has been refreshed.
TEST_F(SkillCommandsTest, FileTree) {
  const ojson files = ojson::parse(answer("skill_files", {{"name", "docs"}}));
  EXPECT_EQ(files["skill"], "docs");
  EXPECT_EQ(files["source"], "user");
  EXPECT_EQ(files["status"], "active");
  std::vector<std::string> top;
  for (const ojson& node : files["files"]) top.push_back(node["relative_path"].get<std::string>());
  // SKILL.md leads, then the other Markdown files without regard to case, LICENSE, and last the
  // three offered folders. Missing on purpose are notes.txt, the hidden .x.md, agents and other.
  EXPECT_EQ(top, (std::vector<std::string>{"SKILL.md", "A.md", "b.md", "LICENSE", "references", "scripts", "assets"}));
  EXPECT_EQ(files["files"][0].dump(), R"({"name":"SKILL.md","relative_path":"SKILL.md","kind":"file","children":[]})");
  EXPECT_EQ(files["files"][4]["children"].dump(),  // .git neither listed nor entered
            R"([{"name":"sub","relative_path":"references/sub","kind":"directory","children":)"
            R"([{"name":"guide.md","relative_path":"references/sub/guide.md","kind":"file","children":[]}]}])");
  EXPECT_EQ(files["files"][5]["children"][0]["name"], "z");  // folders first
  // Paths are relative to the skill's root and not to the parent node, so they can be passed on to
  // skill_read as they are.
  EXPECT_EQ(files["files"][5]["children"][0]["children"][0]["relative_path"], "scripts/z/inner.py");
  EXPECT_EQ(files["files"][5]["children"][1]["name"], "a.py");
  EXPECT_EQ(files["files"][6]["children"], ojson::array());  // the link under assets is not listed

  // Only SKILL.md: one node. An invalid manifest fails after the listing.
  put_command_skill(home_.app_data() / "skills" / "bare", "name: bare\ndescription: b");
  put_command_skill(home_.app_data() / "skills" / "broken", "name: broken\ndescription: b", "{nope");
  // The service scanned the folders when the harness was created, so the two new skills are
  // unknown until this refresh.
  ASSERT_TRUE(h().app().try_state<SkillService>()->refresh());
  EXPECT_EQ(json::parse(answer("skill_files", {{"name", "bare"}}))["files"].size(), 1u);
  // Only the start is compared, as the rest depends on the path and the parser's message.
  EXPECT_TRUE(error("skill_files", {{"name", "broken"}}).starts_with("SKILL_MANIFEST_INVALID: invalid JSON in "));
  // The path "x" would be refused too, so this error shows that the manifest is checked before the
  // path rules.
  EXPECT_TRUE(error("skill_read", {{"name", "broken"}, {"relativePath", "x"}}).starts_with("SKILL_MANIFEST_INVALID"));
  // The capital letter is refused outright; the name is not lowercased to find docs.
  EXPECT_EQ(error("skill_files", {{"name", "Docs"}}), "INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'");
  // An alias finds the skill, which answers under its own name.
  EXPECT_EQ(json::parse(answer("skill_files", {{"name", "jot"}}))["skill"], "notes");
  EXPECT_EQ(json::parse(answer("skill_read", {{"name", "jot"}, {"relativePath", "SKILL.md"}}))["file_ref"],
            "@skillfs:notes/SKILL.md");
}

// Runs one table of paths through both skill_read and skill_open_file, which must accept and
// refuse the same ones with the same words. The order of checks shows in mixed cases:
// ".hidden/../x" is refused as hidden and "../.x" as traversal, because the first offending part
// decides.
TEST_F(SkillCommandsTest, ReadPathRules) {
  const std::string forbidden = "SKILL_FILE_PATH_FORBIDDEN: ";
  const struct {
    // Given raw: blanks around it are trimmed and backslashes become slashes, so " scripts/a.py "
    // and "scripts\\a.py" both end as "scripts/a.py".
    std::string path;
    std::string result;  // the relative_path answered, or the error
  } cases[] = {
      {" scripts/a.py ", "scripts/a.py"},
      {"scripts\\a.py", "scripts/a.py"},
      {"README.md", "SKILL_FILE_NOT_FOUND: 'README.md'"},
      {"LICENSE", "LICENSE"},
      {"   ", forbidden + "empty path"},
      {"./.", forbidden + "empty normalized path"},
      {"C:\\Windows\\win.ini", forbidden + "absolute paths are not allowed"},
      {"/etc/passwd", forbidden + "path traversal is not allowed (/etc/passwd)"},
      {"scripts/../SKILL.md", forbidden + "path traversal is not allowed (scripts/../SKILL.md)"},
      {"references/.cache/a.md", forbidden + "hidden paths are not allowed (references/.cache/a.md)"},
      {".hidden/../x", forbidden + "hidden paths are not allowed (.hidden/../x)"},
      {"../.x", forbidden + "path traversal is not allowed (../.x)"},
      {"scripts", forbidden + "'scripts' must include a nested path under references/, scripts/, or assets/"},
      {"agents/a.md", forbidden + "agents/** is not readable from sidebar"},
      {"notes.txt", forbidden + "unsupported root file 'notes.txt'. Use Markdown for auxiliary docs, or put runtime "
                                "materials under references/, scripts/, or assets/"},
      {"other/x.md", forbidden + "'other/x.md' is outside allowed roots"},
      {"references/sub", "SKILL_FILE_NOT_READABLE: 'references/sub' is not a file"},
      {"references/none.md", "SKILL_FILE_NOT_FOUND: 'references/none.md'"},
      {"assets/leak.txt", forbidden + "'" + (docs() / "assets" / "leak.txt").string() + "' escapes skill root"},
  };
  std::vector<std::string> opened;
  // Stands in for the system's application launcher, so nothing is really opened and each target
  // is recorded.
  set_default_app_launcher([&opened](const std::string& target) -> Status {
    opened.push_back(target);
    return {};
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string read = answer("skill_read", {{"name", "docs"}, {"relativePath", c.path}});
    // On success the normalised path is compared, on failure the whole error text, so one column
    // of the table serves both.
    EXPECT_EQ(read.starts_with("ERR ") ? read.substr(4) : json::parse(read)["relative_path"].get<std::string>(),
              c.result);
    // skill_open_file applies the same rules and opens the joined path.
    const std::string open = answer("skill_open_file", {{"name", "docs"}, {"relativePath", c.path}});
    // A successful open answers null. Both sides are reduced to the error or "null", which makes
    // them equal exactly when the two commands agree.
    EXPECT_EQ(open.starts_with("ERR ") ? open.substr(4) : std::string("null"),
              read.starts_with("ERR ") ? read.substr(4) : std::string("null"));
  }
  // The launcher holds a reference to the local vector, so it is taken out before the vector goes
  // away.
  set_default_app_launcher({});
  // Three opens for three accepted rows, two of them spellings of the same script. No refused path
  // reached the launcher, and each target is the full path.
  EXPECT_EQ(opened, (std::vector<std::string>{(docs() / "scripts/a.py").string(), (docs() / "scripts/a.py").string(),
                                              (docs() / "LICENSE").string()}));
}

// The kind of a preview depends on the content as well as on the name. The files sit on the edges
// of the rules: empty, a zero byte, the exact size limit and one byte over it, and characters cut
// by the sample.
TEST_F(SkillCommandsTest, Previews) {
  put_command_file(docs() / "references" / "empty.txt", "");
  // The length is given because the text holds a zero byte, where a plain C string would end.
  put_command_file(docs() / "references" / "zero.md", std::string("a\0b", 3));
  // One byte over the text limit and so refused, while the file of exactly 1,000,000 bytes below
  // is still shown.
  put_command_file(docs() / "references" / "big.txt", std::string(1'000'001, 'x'));
  put_command_file(docs() / "references" / "exact.txt", std::string(1'000'000, 'x'));
  // A two-byte character across the sample's end, then an invalid byte after the sample.
  std::string cut(8191, 'a');
  // 8191 + 2 = 8193 bytes, so a sample of 8192 ends after the first byte of the pair. Such a cut
  // character must not make the file binary.
  cut += "\xc3\xa9";
  put_command_file(docs() / "references" / "cut.txt", cut);
  // The byte 0xff never occurs in UTF-8. It sits at offset 8193, beyond the sample, so finding it
  // takes a check of the rest of the file.
  put_command_file(docs() / "references" / "late.txt", cut + "\xff");
  // The ending is in capitals and must still count as an image.
  put_command_file(docs() / "assets" / "pic.PNG", "\x89PNG");
  // An image that is too large is answered as binary without content, not with an error as big.txt
  // is.
  put_command_file(docs() / "assets" / "huge.png", std::string(8'000'001, 'p'));
  put_command_file(docs() / "assets" / "a.zip", "PK");
  put_command_file(docs() / "scripts" / "run.sh", "echo hi\n");
  put_command_file(docs() / "references" / "d.json", "{}");
  put_command_file(docs() / "references" / "plain.md", "no front matter\n");
  // Has front matter, but with an empty name and nothing else, so there is nothing to show.
  put_command_file(docs() / "references" / "onlyname.md", "---\nname: \"\"\n---\n");

  // Gives the answer as an object, or the error as a json string, so both can be compared with the
  // same macro.
  auto preview = [&](const std::string& path) {
    const std::string a = answer("skill_read", {{"name", "docs"}, {"relativePath", path}});
    return a.starts_with("ERR ") ? json(a.substr(4)) : json::parse(a);
  };
  const std::string skill_md =
      ojson::parse(answer("skill_read", {{"name", "docs"}, {"relativePath", "SKILL.md"}})).dump();
  // Only the part before the content is compared, in order: the skill, the path, the reference and
  // the kind.
  EXPECT_EQ(skill_md.substr(0, skill_md.find("\"content\"")),
            R"({"skill":"docs","relative_path":"SKILL.md","file_ref":"@skillfs:docs/SKILL.md","preview_kind":"markdown",)");
  // frontmatter between content and size_bytes
  EXPECT_NE(skill_md.find(R"(\n---\nbody\n","frontmatter":{"name":"docs","description":"Browsed","extras":[)"
                          R"({"key":"metadata.version","value":"1"},{"key":"metadata.tags","value":"[\"a\",\"b\"]"}]},)"
                          R"("size_bytes":)"),
            std::string::npos)
      << skill_md;
  EXPECT_EQ(preview("references/sub/guide.md")["file_ref"], "@skillfs:docs/references/sub/guide.md");

  const struct {
    std::string path;
    std::string kind;
    // False when the content is null. An empty file still has content, namely an empty string.
    bool has_content;
    // Follows the file's ending and not its bytes: run.sh is shown as text under a generic type,
    // and zero.md stays text/markdown although it counts as binary.
    std::string mime;
  } kinds[] = {
      {"references/empty.txt", "text", true, "text/plain"},
      {"references/zero.md", "binary", false, "text/markdown"},
      {"references/exact.txt", "text", true, "text/plain"},
      {"references/cut.txt", "text", true, "text/plain"},
      {"references/late.txt", "binary", false, "text/plain"},
      {"assets/pic.PNG", "image", true, "image/png"},
      {"assets/huge.png", "binary", false, "image/png"},
      {"assets/a.zip", "binary", false, "application/octet-stream"},
      {"scripts/run.sh", "text", true, "application/octet-stream"},
      {"references/d.json", "text", true, "application/json"},
  };
  for (const auto& c : kinds) {
    SCOPED_TRACE(c.path);
    const json p = preview(c.path);
    ASSERT_TRUE(p.is_object()) << p;
    EXPECT_EQ(p["preview_kind"], c.kind);
    EXPECT_EQ(!p["content"].is_null(), c.has_content);
    EXPECT_EQ(p["mime_hint"], c.mime);
    // Offered only where the sidebar has no text to show, that is for images and binary files.
    EXPECT_EQ(p["can_open_in_system_app"], c.kind == "image" || c.kind == "binary");
    // None of these is Markdown with front matter, so the key is left out rather than set to null.
    EXPECT_FALSE(p.contains("frontmatter"));
  }
  EXPECT_EQ(preview("references/empty.txt")["content"], "");
  EXPECT_EQ(preview("references/empty.txt")["size_bytes"], 0);
  // An image travels as a data URL. Its four bytes 89 50 4E 47 become "iVBORw==" in base64; the
  // first three fill four characters and the last one needs padding.
  EXPECT_EQ(preview("assets/pic.PNG")["content"], "data:image/png;base64,iVBORw==");
  // The file is found by the trimmed path, but the message quotes the path as it was given,
  // leading blank included.
  EXPECT_EQ(preview(" references/big.txt"),
            "SKILL_FILE_TOO_LARGE_FOR_PREVIEW: ' references/big.txt' exceeds 1000000 bytes");
  EXPECT_FALSE(preview("references/plain.md").contains("frontmatter"));
  EXPECT_FALSE(preview("references/onlyname.md").contains("frontmatter"));
}

// ---- Through the real program ----------------------------------------------------------------

class SkillProgramTest : public testing::IsolatedHomeTest {
 protected:
  SkillProgramTest() : IsolatedHomeTest({.own_data_home = true}) {}
  // Becomes the program's runtime directory, kept apart from the user's own.
  testing::TempDir run_;
};

// Starts the built program and sends the commands over HTTP, to check what the in-process tests
// cannot: the printed address and token, the raw key order and the exit. Each step builds on the
// library left by the one before.
TEST_F(SkillProgramTest, SkillCommandsOverIpc) {
  put_command_fixture(home_.app_data());
  auto env = env_snapshot();
  env["XDG_RUNTIME_DIR"] = run_.path().string();
  // No fixed port is asked for, so the real one is read from the printed line below.
  env["HALVET_SHELL_PORT"] = "0";
  env["HALVET_RESOURCE_DIR"] = std::string(HALVET_BINARY_DIR) + "/bin/resources";
  // The environment is copied from the test's own, so an inherited value has to be taken out here.
  env.erase("HALVET_DEV_SOURCE_DIR");
  // Declared before the process, because its output callbacks hold references to both; locals are
  // destroyed in reverse order, so the process goes first.
  testing::ProgramOutput out, err;
  platform::SpawnOptions o;
  o.argv = {std::string(HALVET_BINARY_DIR) + "/bin/halvet", "--no-browser"};
  o.env = env;
  o.on_stdout = [&out](std::string_view c) { out.add(c); };
  o.on_stderr = [&err](std::string_view c) { err.add(c); };
  auto process = platform::Process::spawn(o);
  ASSERT_TRUE(process.has_value());
  // The token is printed with the address, so its marker shows that the program has announced
  // where it can be reached. On a timeout, the error output is shown instead.
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const std::string line = out.get();
  const std::string prefix = "Halvet Desktop: http://127.0.0.1:";
  // stoi reads digits and stops at the first other character, so the rest of the address after the
  // port does not matter.
  const int port = std::stoi(line.substr(line.find(prefix) + prefix.size()));
  // Skips the 7 characters of "#token=" and takes the 64 that follow.
  const std::string token = line.substr(line.find("#token=") + 7, 64);
  testing::LoopbackClient client(port);
  // Sends the token with each request and returns the status together with the parsed body, which
  // may be an object or an error string.
  auto call = [&](const std::string& name, const json& body) {
    auto reply = client.send("POST", "/ipc/" + name, {{"X-Halvet-Token", token}}, body.dump());
    return std::pair{reply.status, json::parse(reply.body)};
  };

  auto [listed_status, listed] = call("skill_list", json::object());
  ASSERT_EQ(listed_status, 200) << listed;
  // Joining the rows into one text checks names, sources, states and their order in a single
  // comparison.
  std::string rows;
  for (const json& row : listed["skills"])
    rows += row["name"].get<std::string>() + ":" + row["source"].get<std::string>() + ":" +
            row["status"].get<std::string>() + " ";
  EXPECT_EQ(rows, "docs:user:active notes:user:active pdf:official:active quiet:user:disabled ");
  EXPECT_EQ(listed["summary"], (json{{"total", 4}, {"active_count", 3}, {"disabled_count", 1}}));

  // Found by its description "Takes notes", whatever the case.
  EXPECT_EQ(call("skill_info", {{"name", "takes NOTES"}}).second["name"], "notes");

  // The session has to be known first, or the focus would fail with a different error. A saved
  // session has no skills loaded, so the refusal below is about the skill.
  auto [saved_status, saved] =
      call("save_chat_session", {{"request", {{"session", {{"id", "s1"}, {"title", "t"}, {"createdAt", 1},
                                                          {"updatedAt", 2}, {"messages", json::array()}}}}}});
  ASSERT_EQ(saved_status, 200) << saved;
  EXPECT_EQ(call("skill_focus", {{"sessionId", "s1"}, {"name", "notes"}}).second,
            "SKILL_NOT_LOADED: focus requires skill 'notes' to be loaded first");

  // The new alias is used further down, where the skill is switched off as "memo".
  auto [modified_status, modified] = call("skill_modify", {{"name", "notes"}, {"patch", {{"alias", "memo"}}}});
  ASSERT_EQ(modified_status, 200) << modified;
  EXPECT_EQ(modified["alias"], "memo");
  EXPECT_EQ(json::parse(*read_file_text(home_.app_data() / "skills" / "notes" / "skill.manifest.json"))["alias"],
            "memo");

  auto [files_status, files] = call("skill_files", {{"name", "docs"}});
  ASSERT_EQ(files_status, 200) << files;
  EXPECT_EQ(files["files"][1]["name"], "A.md");
  EXPECT_EQ(files["files"][2]["name"], "b.md");
  EXPECT_EQ(files["files"][3]["name"], "LICENSE");

  auto [read_status, read] = call("skill_read", {{"name", "docs"}, {"relativePath", "SKILL.md"}});
  ASSERT_EQ(read_status, 200) << read;
  // The raw body keeps the keys in their written order: frontmatter between content and size_bytes.
  const std::string raw =
      client.send("POST", "/ipc/skill_read", {{"X-Halvet-Token", token}}, R"({"name":"docs","relativePath":"SKILL.md"})")
          .body;
  // Checked on the raw text because parsing into plain json sorts the keys and would hide their
  // order.
  EXPECT_LT(raw.find("\"content\":"), raw.find("\"frontmatter\":")) << raw;
  EXPECT_LT(raw.find("\"frontmatter\":"), raw.find("\"size_bytes\":")) << raw;
  EXPECT_EQ(call("skill_read", {{"name", "docs"}, {"relativePath", "references/sub"}}).second,
            "SKILL_FILE_NOT_READABLE: 'references/sub' is not a file");
  EXPECT_EQ(call("skill_read", {{"name", "docs"}, {"relativePath", "assets/leak.txt"}}).second,
            "SKILL_FILE_PATH_FORBIDDEN: '" +
                (home_.app_data() / "skills" / "docs" / "assets" / "leak.txt").string() + "' escapes skill root");

  // Switched off and on again; each answer is the skill's row.
  auto [off_status, off] = call("skill_set_enabled", {{"name", "memo"}, {"enabled", false}});
  ASSERT_EQ(off_status, 200) << off;
  // Switched off by its alias, the skill still answers under its real name.
  EXPECT_EQ(off["name"], "notes");
  EXPECT_EQ(off["status"], "disabled");
  // notes joins quiet, which the fixture had disabled.
  EXPECT_EQ(call("skill_list", json::object()).second["summary"]["disabled_count"], 2);
  auto [on_status, on] = call("skill_set_enabled", {{"name", "notes"}, {"enabled", true}});
  ASSERT_EQ(on_status, 200) << on;
  EXPECT_EQ(on["status"], "active");
  // Compares the status as well as the text: a refusal is answered with 400 and a JSON string.
  EXPECT_EQ(call("skill_set_enabled", {{"name", " "}, {"enabled", true}}),
            std::pair(400, json("skill name must not be empty")));

  // The delete moves the user skill into the trash; the list no longer has it.
  auto [deleted_status, deleted] = call("skill_delete", {{"name", "quiet"}});
  ASSERT_EQ(deleted_status, 200) << deleted;
  EXPECT_EQ(deleted, json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(home_.app_data() / "skills" / "quiet"));
  bool in_trash = false;
  // Looks for SKILL.md inside the entry too, so an empty folder of the right name would not pass.
  for (const auto& entry : fs::directory_iterator(home_.app_data() / "skills" / ".trash"))
    in_trash |= entry.path().filename().string().ends_with("__quiet") && fs::is_regular_file(entry.path() / "SKILL.md");
  EXPECT_TRUE(in_trash);
  const json after = call("skill_list", json::object()).second;
  std::string remaining;
  for (const json& row : after["skills"]) remaining += row["name"].get<std::string>() + " ";
  // A disabled skill can be deleted like any other, and the remaining ones keep their order.
  EXPECT_EQ(remaining, "docs notes pdf ");

  // The signal goes to the whole process group, so children of the program get it too.
  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  // A code of 0 means that the program ended in an orderly way on the signal; its error output is
  // shown otherwise.
  EXPECT_EQ(status->code, 0) << err.get();
}

}  // namespace
}  // namespace halvet
