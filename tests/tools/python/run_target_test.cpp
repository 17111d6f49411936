// A python run's script and working folder from their handles: the skill's handles, the
// file and folder checks with their hints, containment in the run's roots, the provenance
// and hash the trust check reads.
#include "tools/python/run_target.h"

#include <gtest/gtest.h>

#include "infra/file_hash.h"
#include "tools/python/python_run_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Resolves whole run targets, from a script handle and an optional working handle to paths, scope,
// approval key, provenance and hash, and checks the refusal given at each step. Tests put files
// below the session folder or other roots, call resolve for a target or error_of for the error
// text, and most parse that text as a JSON payload. Resolving has effects that the tests rely on:
// it creates the skill workspace and working folders and registers the skill's handles in rt_. The
// finished target then feeds script_trust_input, whose result classify_script_trust judges.
class PythonRunTargetTest : public testing::PythonRunTest {
 protected:
  // skill_ is declared last but is already built when this body runs, so its entry can be changed
  // and its script written here.
  PythonRunTargetTest() {
    skill_.entry.official = true;
    put(skill_.entry.dir / "scripts" / "tool.py", "print('tool')\n");
  }

  // The tool call id is fixed to "call-1", from which the expected approval key is made. The skill
  // is left out unless a test asks for it.
  Result<PythonRunTarget> resolve(std::string_view script_ref, std::optional<std::string> cwd_ref = std::nullopt,
                                  bool with_skill = false) {
    return resolve_python_run_target(rt_, script_ref, cwd_ref, with_skill ? &skill_ : nullptr, "call-1");
  }

  // A target that resolves when it should not becomes "<resolved>", which matches none of the
  // expected texts and is not JSON, so the test fails instead of reading a missing error.
  std::string error_of(std::string_view script_ref, std::optional<std::string> cwd_ref = std::nullopt,
                       bool with_skill = false) {
    auto target = resolve(script_ref, std::move(cwd_ref), with_skill);
    return target ? std::string("<resolved>") : target.error();
  }

  SkillScriptContext skill_ = make_skill("demo");
};

TEST_F(PythonRunTargetTest, SessionScriptRunsInTheSessionFolder) {
  const fs::path script = put("analysis.py", "print(1)\n");
  // The spaces around the handle are dropped, and the target keeps the trimmed form.
  auto target = resolve("  @session/analysis.py ");
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->script_ref, "@session/analysis.py");
  EXPECT_EQ(target->script_path, script);
  EXPECT_EQ(target->scope, (PythonRunScope{false, {session()}}));
  EXPECT_EQ(target->cwd_ref, "@session");
  EXPECT_EQ(target->cwd_path, session());
  EXPECT_EQ(target->session_root, session());
  EXPECT_EQ(target->skill_source_root, std::nullopt);
  EXPECT_EQ(target->approval_key, "call-1::python::run::script");
  EXPECT_EQ(target->provenance, std::nullopt);
  // The hash is taken even without a provenance record, and it is of the file as it is at this
  // moment.
  EXPECT_EQ(target->script_sha256, *sha256_file_hex(script));
  const ScriptTrustInput trust = script_trust_input(*target, nullptr);
  // With no record there is nothing to compare the hash with, and that counts as no match.
  EXPECT_FALSE(trust.hash_matches);
  EXPECT_EQ(trust.skill_source, std::nullopt);
}

TEST_F(PythonRunTargetTest, SkillScriptRunsInItsWorkspace) {
  auto target = resolve("@skillfs:demo/scripts/tool.py", std::nullopt, true);
  ASSERT_TRUE(target) << target.error();
  // The workspace was created and both handles registered for the run.
  EXPECT_TRUE(fs::is_directory(skill_.workspace_dir));
  ASSERT_TRUE(rt_.path_handles.contains("@skillfs:demo"));
  ASSERT_TRUE(rt_.path_handles.contains("@skillws:demo"));
  // The bundled source is registered read-only and the workspace writable, so the run's own files
  // belong in the workspace.
  EXPECT_FALSE(rt_.path_handles["@skillfs:demo"].writable);
  EXPECT_TRUE(rt_.path_handles["@skillws:demo"].writable);
  EXPECT_EQ(target->scope, (PythonRunScope{true, {skill_.entry.dir, skill_.workspace_dir}}));
  // No working handle was given, so it follows from the script lying in the skill's source.
  EXPECT_EQ(target->cwd_ref, "@skillws:demo");
  EXPECT_EQ(target->cwd_path, skill_.workspace_dir);
  EXPECT_EQ(target->skill_source_root, skill_.entry.dir);
  EXPECT_EQ(target->skill_workspace_root, skill_.workspace_dir);
  const ScriptTrustInput trust = script_trust_input(*target, &skill_);
  EXPECT_TRUE(trust.skill_run);
  // This follows from the official flag that the constructor sets on the skill's entry.
  EXPECT_EQ(trust.skill_source, ScriptSkillSource::official);
}

TEST_F(PythonRunTargetTest, ScriptThatIsNoFileGetsAHandleHint) {
  // Both old names are registered so that they resolve; the rows then fail on the missing file,
  // and the hint can depend on the handle used.
  add_handle("@skill_workspace", root() / "old-ws");
  add_handle("@skill", root() / "old-skill");
  // A folder exists at its path but is not a file, so it gets the same answer as a missing script.
  fs::create_directories(session() / "folder");
  const struct {
    const char* script_ref;
    const char* hint;
  } cases[] = {
      {"@skill_workspace/a.py",
       "Use @skillws:<name>/... for writable loaded-skill files. Bundled skill scripts live under "
       "@skillfs:<name>/scripts/...."},
      {"@skill/a.py",
       "Use @skillfs:<name>/scripts/... for bundled loaded-skill scripts. @skill/... is not a stable path handle."},
      {"@session/missing.py",
       "Create the session script first via files.write, or use an existing bundled skill script under "
       "@skillfs:<name>/scripts/... before retrying python.run."},
      {"@session/folder",
       "Create the session script first via files.write, or use an existing bundled skill script under "
       "@skillfs:<name>/scripts/... before retrying python.run."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script_ref);
    const Json payload = Json::parse(error_of(c.script_ref));
    // The whole object is compared, so an added or missing key fails as well.
    EXPECT_EQ(payload,
              (Json{{"error", "PATH_HANDLE_SCOPE_VIOLATION"},
                    {"error_code", "PATH_HANDLE_SCOPE_VIOLATION"},
                    {"reason", "script_ref '" + std::string(c.script_ref) + "' did not resolve to an existing file"},
                    {"hint", c.hint},
                    {"retryable", false},
                    {"script_ref", c.script_ref}}));
  }
  // An unknown handle keeps the resolver's own error.
  EXPECT_EQ(Json::parse(error_of("@nope/a.py"))["error_code"], "PATH_HANDLE_NOT_FOUND");
}

TEST_F(PythonRunTargetTest, WorkingFolderChecks) {
  put("a.py");
  put("note.txt");
  fs::create_directories(skill_.workspace_dir);
  // Neither "out" nor "deep" exists beforehand; a working folder inside the scope is created along
  // with its parents.
  auto created = resolve("@session/a.py", "@session/out/deep");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->cwd_path, session() / "out" / "deep");
  EXPECT_TRUE(fs::is_directory(session() / "out" / "deep"));

  // The skill is loaded and its handle is known, but the form check refuses @skillfs as a working
  // folder all the same.
  const Json form = Json::parse(error_of("@session/a.py", "@skillfs:demo/x", true));
  EXPECT_EQ(form["reason"], "PATH_HANDLE_SCOPE_VIOLATION: cwd_ref '@skillfs:demo/x' must use @session or @skillws:<name>");
  EXPECT_EQ(form["cwd_ref"], "@skillfs:demo/x");

  // The path exists as a regular file, so the refusal names what it resolved to, and the file is
  // not replaced.
  const Json file = Json::parse(error_of("@session/a.py", "@session/note.txt"));
  EXPECT_EQ(file["reason"], "cwd_ref '@session/note.txt' resolved to non-directory '" +
                                (session() / "note.txt").string() + "'");
  EXPECT_EQ(file["hint"], "Point cwd_ref at a writable directory under @session/... or @skillws:<name>/....");
  EXPECT_EQ(file["cwd_ref"], "@session/note.txt");

  // A session script may not work in the loaded skill's workspace.
  const Json outside = Json::parse(error_of("@session/a.py", "@skillws:demo", true));
  EXPECT_EQ(outside["reason"],
            "cwd_ref '@skillws:demo' resolved outside allowed roots ('" + skill_.workspace_dir.string() + "')");
  EXPECT_EQ(outside["hint"], "Keep cwd_ref inside the same allowed session/skill scope as the script.");
  EXPECT_EQ(outside["cwd_ref"], "@skillws:demo");

  // A folder cannot be made below a regular file. Only the start of the message is compared, as
  // the rest depends on the system's error text.
  EXPECT_TRUE(error_of("@session/a.py", "@session/note.txt/sub").starts_with("Failed to create cwd: "))
      << error_of("@session/a.py", "@session/note.txt/sub");
}

TEST_F(PythonRunTargetTest, ScriptOutsideTheRootsIsRefused) {
  // A read-only handle outside the session folder resolves, but the run may not use it.
  add_handle("@other", root() / "other", false);
  const fs::path script = put(root() / "other" / "x.py");
  const Json payload = Json::parse(error_of("@other/x.py"));
  // The file exists and its handle resolves, which shows that finding a script is not enough: its
  // path must also lie in the run's roots.
  EXPECT_EQ(payload["reason"], "script_ref '@other/x.py' resolved outside allowed roots ('" + script.string() + "')");
  EXPECT_EQ(payload["hint"], "Use a session-scoped script handle or a loaded-skill named handle for python.run.");
  EXPECT_EQ(payload["script_ref"], "@other/x.py");
}

TEST_F(PythonRunTargetTest, SkillWorkspaceThatCannotBeCreated) {
  // A file where the workspace's parent folder belongs makes creating the workspace fail. The
  // session script is not written in this test, yet the workspace error is the one reported, so
  // the preparation comes before the script's file check.
  put(root() / "skill-work", "a file where the folder should be");
  EXPECT_TRUE(error_of("@session/a.py", std::nullopt, true).starts_with("Failed to prepare skill workspace: "))
      << error_of("@session/a.py", std::nullopt, true);
}

TEST_F(PythonRunTargetTest, ProvenanceAndHashFeedTheTrustCheck) {
  const fs::path script = put("gen.py", "print('agent')\n");
  // The hash is taken before the script changes, so the record stands for this first content.
  const std::string hash = *sha256_file_hex(script);
  // The record is stored under the script's full path, which is how resolving the handle finds it
  // again.
  rt_.script_provenance[script.string()] = SessionScriptProvenanceRecord{
      .path = script.string(), .kind = ScriptProvenanceKind::agent_authored, .content_sha256 = hash};
  auto target = resolve("@session/gen.py");
  ASSERT_TRUE(target) << target.error();
  ASSERT_TRUE(target->provenance);
  EXPECT_TRUE(script_trust_input(*target, nullptr).hash_matches);
  EXPECT_TRUE(std::holds_alternative<ScriptTrusted>(classify_script_trust(script_trust_input(*target, nullptr))));

  // The same path is overwritten and the record left alone. The new hash differs from the recorded
  // one, so the script loses its trusted verdict and needs approval, although its provenance still
  // names the agent.
  put("gen.py", "print('changed')\n");
  auto changed = resolve("@session/gen.py");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_FALSE(script_trust_input(*changed, nullptr).hash_matches);
  EXPECT_TRUE(std::holds_alternative<ScriptNeedsApproval>(classify_script_trust(script_trust_input(*changed, nullptr))));
}

}  // namespace
}  // namespace halvet
