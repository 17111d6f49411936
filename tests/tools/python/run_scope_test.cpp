// The python run's scope: skill-scoped roots or the session folder, the default working
// handle, the working-handle form check and its payload, the skill's canonical folders.
#include "tools/python/run_scope.h"

#include <gtest/gtest.h>

#include "tools/python/python_run_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Checks how a python run gets its allowed roots and its working handle. resolve_python_run_scope
// compares the script's path with the skill's folders and yields either the skill's source and
// workspace or the session folder alone. default_cwd_ref then picks a handle from that result, and
// check_cwd_ref_scope and cwd_ref_scope_error judge a given handle and turn a refusal into a JSON
// payload. The scope tests work on real folders and links from the shared fixture, while the
// handle tests need only strings.
class PythonRunScopeTest : public testing::PythonRunTest {
 protected:
  // The workspace folder does not exist yet at this point; tests that need it create it
  // themselves.
  SkillScriptContext skill_ = make_skill("demo");
};

TEST_F(PythonRunScopeTest, ScopeFollowsWhereTheScriptLies) {
  // The workspace must exist before resolving, or it would be left out of the roots expected
  // below.
  fs::create_directories(skill_.workspace_dir);
  const fs::path source = skill_.entry.dir;
  const fs::path workspace = skill_.workspace_dir;
  // The roots are compared in order, source before workspace, even when the script lies in the
  // workspace. The test writes neither gen.py nor a.py, as the scope depends on where the path
  // lies and not on a file being there.
  const struct {
    const char* name;
    fs::path script;
    bool with_skill;
    PythonRunScope scope;
  } cases[] = {
      {"bundled script", source / "scripts" / "tool.py", true, {true, {source, workspace}}},
      {"workspace script, source first", workspace / "gen.py", true, {true, {source, workspace}}},
      {"session script beside a skill context", session() / "a.py", true, {false, {session()}}},
      {"skill script without a context", source / "scripts" / "tool.py", false, {false, {session()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null context leaves no skill folder to compare with, so a path inside the skill's source
    // falls back to the session scope.
    auto scope = resolve_python_run_scope(c.script, rt_.folder, c.with_skill ? &skill_ : nullptr);
    ASSERT_TRUE(scope) << scope.error();
    EXPECT_EQ(*scope, c.scope);
  }
}

TEST_F(PythonRunScopeTest, MissingWorkspaceGivesTheSourceAlone) {
  auto scope = resolve_python_run_scope(skill_.entry.dir / "scripts" / "tool.py", rt_.folder, &skill_);
  ASSERT_TRUE(scope) << scope.error();
  EXPECT_EQ(*scope, (PythonRunScope{true, {skill_.entry.dir}}));
  // Working out the scope must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(skill_.workspace_dir));
}

TEST_F(PythonRunScopeTest, ContainmentComparesWholeComponents) {
  // A skill folder named abc does not hold a script in its sibling abcd.
  skill_.entry.dir = root() / "abc";
  // The source folder has to exist, because one that cannot be resolved ends the call before any
  // comparison.
  fs::create_directories(root() / "abc");
  const fs::path script = put(root() / "abcd" / "x.py");
  auto scope = resolve_python_run_scope(script, rt_.folder, &skill_);
  ASSERT_TRUE(scope) << scope.error();
  // The text of the path up to "abc" is also a prefix of the one in "abcd", so comparing plain
  // strings would wrongly give skill scope here.
  EXPECT_FALSE(scope->skill_scoped);
  EXPECT_EQ(scope->roots, std::vector<fs::path>{session()});
}

TEST_F(PythonRunScopeTest, FoldersThatCannotBeResolvedEndTheCall) {
  const fs::path script = session() / "a.py";
  SkillScriptContext missing = skill_;
  // The script lies in the session folder, yet the missing source is still an error: the skill's
  // folders are resolved before the script is placed.
  missing.entry.dir = root() / "no-such-skill";
  auto no_source = resolve_python_run_scope(script, rt_.folder, &missing);
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error(), "skill root: No such file or directory (os error 2)");

  // A workspace that exists but cannot be resolved: a link that loops on itself.
  SkillScriptContext looping = skill_;
  looping.workspace_dir = root() / "loop";
  // The link points at its own path, so following it never ends. A workspace that is merely absent
  // is tolerated, but this failure is reported, with the error number that Linux uses.
  fs::create_symlink(root() / "loop", root() / "loop");
  auto loop = resolve_python_run_scope(script, rt_.folder, &looping);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "skill workspace: Too many levels of symbolic links (os error 40)");
  // The helper reports the same broken link as no folder, where the scope function gives an error.
  EXPECT_EQ(canonical_skill_workspace_root(&looping), std::nullopt);

  auto no_session = resolve_python_run_scope(script, root() / "gone", nullptr);
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error(), "session root: No such file or directory (os error 2)");
}

TEST(PythonRunCwdTest, DefaultWorkingHandle) {
  // A handle that was given wins over the rest. Otherwise the workspace handle needs both a skill
  // scope and a name, which is trimmed, so "  demo " gives "@skillws:demo"; if either is missing,
  // the session is used.
  const struct {
    std::optional<std::string> cwd_ref;
    bool skill_scoped;
    std::optional<std::string> skill_name;
    const char* expected;
  } cases[] = {
      {std::nullopt, true, "demo", "@skillws:demo"},
      {std::nullopt, true, "  demo ", "@skillws:demo"},
      {std::nullopt, false, "demo", "@session"},
      {std::nullopt, true, std::nullopt, "@session"},
      {"@session/out", true, "demo", "@session/out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(default_cwd_ref(c.cwd_ref, c.skill_scoped, c.skill_name), c.expected);
  }
}

TEST(PythonRunCwdTest, WorkingHandleMustNameAWritableScope) {
  // "@session" matches in any case but "@skillws:" only in lower case, and the name must end
  // there, so "@sessions/x" is refused. An empty skill name passes, since this step checks the
  // form and does not look the skill up.
  const struct {
    const char* cwd_ref;
    const char* error;  // null when accepted
  } cases[] = {
      {"@session", nullptr},
      {"@SESSION/work", nullptr},
      {"@skillws:demo/work", nullptr},
      {"@skillws:", nullptr},
      {"@SkillWS:demo", "PATH_HANDLE_SCOPE_VIOLATION: cwd_ref '@SkillWS:demo' must use @session or @skillws:<name>"},
      {"@skillfs:demo/x", "PATH_HANDLE_SCOPE_VIOLATION: cwd_ref '@skillfs:demo/x' must use @session or @skillws:<name>"},
      {"@sessions/x", "PATH_HANDLE_SCOPE_VIOLATION: cwd_ref '@sessions/x' must use @session or @skillws:<name>"},
      {"session/x", "PATH_HANDLE_REQUIRED: expected handle reference like '@session/...', got 'session/x'"},
      {"@", "PATH_HANDLE_REQUIRED: invalid handle '@'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd_ref);
    Status checked = check_cwd_ref_scope(c.cwd_ref);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
}

TEST(PythonRunCwdTest, RefusalBecomesAScopePayload) {
  // Without an error there is no payload, so a caller can pass on the outcome of the check either
  // way.
  EXPECT_EQ(cwd_ref_scope_error(std::nullopt, "@session"), std::nullopt);
  Status refused = check_cwd_ref_scope("@skillfs:demo/x");
  ASSERT_FALSE(refused);
  // The payload is compared as text, so the alphabetical order of its keys matters too. The reason
  // repeats the refusal in full, prefix included.
  EXPECT_EQ(cwd_ref_scope_error(refused.error(), "@skillfs:demo/x"),
            R"({"cwd_ref":"@skillfs:demo/x","error":"PATH_HANDLE_SCOPE_VIOLATION",)"
            R"("error_code":"PATH_HANDLE_SCOPE_VIOLATION",)"
            R"("hint":"Use @session/... for session work or @skillws:<name>/... for loaded-skill work.",)"
            R"("reason":"PATH_HANDLE_SCOPE_VIOLATION: cwd_ref '@skillfs:demo/x' must use @session or @skillws:<name>",)"
            R"("retryable":false})");
  // A text that is no handle keeps the parser's PATH_HANDLE_REQUIRED reason under the scope code.
  const Json not_handle = Json::parse(*cwd_ref_scope_error(check_cwd_ref_scope("work").error(), "work"));
  EXPECT_EQ(not_handle["error_code"], "PATH_HANDLE_SCOPE_VIOLATION");
  EXPECT_EQ(not_handle["reason"], "PATH_HANDLE_REQUIRED: expected handle reference like '@session/...', got 'work'");
}

TEST_F(PythonRunScopeTest, CanonicalSkillFolders) {
  EXPECT_EQ(canonical_skill_source_root(nullptr), std::nullopt);
  EXPECT_EQ(canonical_skill_workspace_root(nullptr), std::nullopt);
  // The null contexts above and a workspace that is absent all give the same empty answer.
  EXPECT_EQ(canonical_skill_workspace_root(&skill_), std::nullopt);  // not created yet

  // Reached through links, both come back resolved.
  fs::create_directories(skill_.workspace_dir);
  SkillScriptContext linked = skill_;
  linked.entry.dir = root() / "source-link";
  linked.workspace_dir = root() / "workspace-link";
  // Each link leads to a real folder of skill_, so the expected values below are the link targets,
  // not the link paths.
  fs::create_directory_symlink(skill_.entry.dir, linked.entry.dir);
  fs::create_directory_symlink(skill_.workspace_dir, linked.workspace_dir);
  EXPECT_EQ(canonical_skill_source_root(&linked), skill_.entry.dir);
  EXPECT_EQ(canonical_skill_workspace_root(&linked), skill_.workspace_dir);

  // A source that is gone is no error for this helper, although it ends the call in
  // resolve_python_run_scope.
  linked.entry.dir = root() / "gone";
  EXPECT_EQ(canonical_skill_source_root(&linked), std::nullopt);
}

}  // namespace
}  // namespace halvet
