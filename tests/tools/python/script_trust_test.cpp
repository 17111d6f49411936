// Script trust: where the script lies among the run's roots, what its provenance record
// says and whether the file still matches it; the question and details of a script that
// needs approval.
#include "tools/python/script_trust.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using ProvKind = ScriptProvenanceKind;

// Shared ending of the two verdict rows that have no record and no official skill behind them. The
// row of an official skill without a record expects a different sentence, about a missing
// integrity snapshot.
constexpr const char* kNotVerified =
    "Halvet cannot verify whether the script was agent-authored or user-supplied, so explicit approval is required.";

// Each test gets its own temporary folder, and the roots are named as children of it. Nothing here
// creates those children or writes a script, so the trust functions are driven by paths and record
// fields alone.
class ScriptTrustTest : public ::testing::Test {
 protected:
  // fs::canonical needs an existing folder and resolves symbolic links, so the expected paths
  // built from root_ have none in that prefix. It reads dir_, which works because dir_ is declared
  // before root_ and is therefore constructed first.
  ScriptTrustTest() : root_(fs::canonical(dir_.path())) {}

  // A session run of session/<relative>, or a skill run of a path under skill/ or work/.
  ScriptTrustInput input(const fs::path& script, std::optional<ProvKind> kind, bool hash_matches = true,
                         bool untrusted_origin = false) const {
    // Starts as a session run in which the session folder is the one allowed root, while the skill
    // roots are filled in but not allowed. The skill source is official even for session runs, so
    // a test that wants a user skill or none has to change it afterwards.
    ScriptTrustInput in{.session_root = root_ / "session",
                        .skill_root = root_ / "skill",
                        .skill_workspace_root = root_ / "work",
                        .script_ref = "@session/x.py",
                        .cwd_ref = "@session",
                        .script_path = root_ / script,
                        .cwd_path = root_ / "session",
                        .allowed_roots = {root_ / "session"},
                        .skill_source = ScriptSkillSource::official};
    // The first path component picks the kind of run: "work/gen.py" gives "work" and becomes a
    // skill run, while "sessionx/a.py" matches neither name and stays a session run. The path must
    // not be empty, because begin() is dereferenced.
    const std::string top = script.begin()->string();
    if (top == "skill" || top == "work") {
      // A skill run allows both the skill folder and its workspace, whichever of them holds the
      // script, and runs in the workspace. The two references are fixed texts that don't follow
      // the script's path, so tests can tell output taken from the reference from output taken
      // from the path.
      in.skill_run = true;
      in.allowed_roots = {root_ / "skill", root_ / "work"};
      in.script_ref = "@skillfs:demo/x.py";
      in.cwd_ref = "@skillws:demo";
      in.cwd_path = root_ / "work";
    }
    // The record names exactly the path of the script. The digest "abc" is compared with nothing
    // here: hash_matches states the result of that comparison directly. Without a record the
    // argument is ignored and the field keeps its default.
    if (kind) {
      in.provenance = SessionScriptProvenanceRecord{.path = in.script_path.string(),
                                                    .kind = *kind,
                                                    .content_sha256 = "abc",
                                                    .has_untrusted_origin = untrusted_origin};
      in.hash_matches = hash_matches;
    }
    return in;
  }

  // Has to stay above root_, whose initializer uses it.
  testing::TempDir dir_;
  fs::path root_;
};

// The location follows from path components alone, so no record is passed. "scripts" counts only
// as a folder directly under its root: "session/scripts/deep/a.py" is inside it, while
// "session/x/scripts/a.py" and a file that is itself called "scripts" are not.
TEST_F(ScriptTrustTest, LocationAmongTheRoots) {
  const struct {
    const char* script;
    ScriptLocation location;
  } cases[] = {
      {"session/a.py", ScriptLocation::session_scope},
      {"session/scripts/a.py", ScriptLocation::session_scripts},
      {"session/scripts/deep/a.py", ScriptLocation::session_scripts},
      {"session/scripts", ScriptLocation::session_scope},     // a file named scripts in the root
      {"session/Scripts/a.py", ScriptLocation::session_scope},  // letter case counts
      {"session/x/scripts/a.py", ScriptLocation::session_scope},
      {"skill/scripts/tool.py", ScriptLocation::skill_scripts},
      {"skill/tool.py", ScriptLocation::skill_scope},
      {"work/scripts/gen.py", ScriptLocation::skill_workspace_scripts},
      {"work/gen.py", ScriptLocation::skill_workspace_scope},
      {"sessionx/a.py", ScriptLocation::other_allowed_root},  // whole components only
  };
  // In the sessionx row the allowed root is still "session". A comparison of plain text prefixes
  // would accept "sessionx/a.py" as lying under it, whereas comparing whole components leaves it
  // with other_allowed_root.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(script_location(input(c.script, std::nullopt)), c.location);
  }
}

TEST_F(ScriptTrustTest, OnlyAllowedRootsCount) {
  // A session run's script inside the skill folder: the skill root is no allowed root.
  ScriptTrustInput in = input("session/a.py", ProvKind::agent_authored);
  // Only the script path moves. The run still allows the session folder alone, so skill_root
  // matches the path but must not be used as a candidate.
  in.script_path = root_ / "skill" / "scripts" / "tool.py";
  EXPECT_EQ(script_location(in), ScriptLocation::other_allowed_root);
  // A candidate root that is none of the allowed roots counts for nothing.
  in = input("session/a.py", ProvKind::agent_authored);
  // Here the script does lie under session_root, but the allowed list names only its subfolder
  // "sub". A candidate root has to be in the allowed list itself; being the parent of an allowed
  // root isn't enough.
  in.allowed_roots = {root_ / "session" / "sub"};
  EXPECT_EQ(script_location(in), ScriptLocation::other_allowed_root);
}

// Trust needs a fitting location, a fitting kind of record and an unchanged file all at once. The
// rows break these conditions in turn, and the reason text shows which one decided: it mostly
// begins with the location and then names the obstacle.
TEST_F(ScriptTrustTest, VerdictFromLocationProvenanceAndHash) {
  const struct {
    const char* name;
    const char* script;
    std::optional<ProvKind> kind;
    bool hash_matches;
    bool untrusted_origin;
    std::optional<ScriptSkillSource> skill_source;
    // A null label means the row expects ScriptNeedsApproval. The same field also decides whether
    // "low" or "high" is expected as the risk level.
    const char* label;   // trusted when set
    // Owns its text because two rows build the sentence by appending kNotVerified to the location
    // part.
    std::string reason;  // risk_reason
  } cases[] = {
      {"agent-authored session script", "session/a.py", ProvKind::agent_authored, true, false,
       ScriptSkillSource::official, "trusted_agent_authored_script",
       "Script stays inside the trusted session or skill scope and still matches the agent-authored content Halvet "
       "recorded for this session."},
      {"agent-authored workspace script", "work/scripts/gen.py", ProvKind::agent_authored, true, false,
       ScriptSkillSource::user, "trusted_agent_authored_script",
       "Script stays inside the trusted session or skill scope and still matches the agent-authored content Halvet "
       "recorded for this session."},
      {"official bundled script", "skill/scripts/tool.py", ProvKind::official_skill_source, true, false,
       ScriptSkillSource::official, "trusted_official_skill_script",
       "Script belongs to an official skill and resolves into the trusted skill scripts directory."},
      {"changed after it was recorded", "session/a.py", ProvKind::agent_authored, false, false,
       ScriptSkillSource::official, nullptr,
       "Script resolves into the trusted session scope for this session run. Its contents no longer match the recorded "
       "script provenance, so Halvet needs explicit approval."},
      {"official record outside scripts", "skill/tool.py", ProvKind::official_skill_source, true, false,
       ScriptSkillSource::official, nullptr,
       "Script resolves into the trusted skill scope for this skill run. Halvet could not verify it as a low-risk "
       "official-skill case, so explicit approval is still required."},
      {"agent edit of user content", "session/a.py", ProvKind::agent_authored, true, true, std::nullopt, nullptr,
       "Script resolves into the trusted session scope for this session run. The script was edited by Halvet, but it "
       "still traces back to user-controlled content, so explicit approval is required."},
      {"user-managed skill", "skill/scripts/tool.py", ProvKind::user_managed_skill_source, true, false,
       ScriptSkillSource::user, nullptr,
       "Script resolves into the trusted skill scripts directory for this skill run. It comes from a user-managed skill "
       "script snapshot, so Halvet uses Auto Review before running it."},
      {"upload", "session/scripts/a.py", ProvKind::user_uploaded, true, false, std::nullopt, nullptr,
       "Script resolves into the trusted session scripts directory for this session run. It was derived from a user "
       "upload, so Halvet needs explicit approval."},
      {"selected file", "session/a.py", ProvKind::user_selected_existing, true, false, std::nullopt, nullptr,
       "Script resolves into the trusted session scope for this session run. It came from an existing user-selected "
       "file, so Halvet needs explicit approval."},
      {"tool output", "session/a.py", ProvKind::tool_materialized, true, false, std::nullopt, nullptr,
       "Script resolves into the trusted session scope for this session run. It was materialized from another tool "
       "result, so Halvet needs explicit approval."},
      {"unknown kind", "work/gen.py", ProvKind::unknown, true, false, ScriptSkillSource::user, nullptr,
       "Script resolves into the trusted skill workspace scope for this skill run. Its provenance is unknown, so "
       "Halvet needs explicit approval."},
      {"official skill, no record", "skill/scripts/tool.py", std::nullopt, false, false, ScriptSkillSource::official,
       nullptr,
       "Script resolves into the trusted skill scripts directory for this skill run. It belongs to an official skill, "
       "but Halvet has not yet recorded a matching integrity snapshot for this script, so explicit approval is "
       "required."},
      {"user skill, no record", "skill/scripts/tool.py", std::nullopt, false, false, ScriptSkillSource::user, nullptr,
       "Script resolves into the trusted skill scripts directory for this skill run. " + std::string(kNotVerified)},
      {"session, no record", "session/a.py", std::nullopt, false, false, std::nullopt, nullptr,
       "Script resolves into the trusted session scope for this session run. " + std::string(kNotVerified)},
      {"agent-authored outside the trusted roots", "sessionx/a.py", ProvKind::agent_authored, true, false, std::nullopt,
       nullptr,
       "Script resolves inside an allowed root but outside the trusted session or skill scope for this session run, "
       "so Halvet needs explicit approval before running it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptTrustInput in = input(c.script, c.kind, c.hash_matches, c.untrusted_origin);
    in.skill_source = c.skill_source;
    // Makes the script's own folder an allowed root, and the only one. The script is then inside
    // an allowed root that is neither the session nor a skill root, which is the situation the
    // last row describes.
    if (std::string(c.script).starts_with("sessionx")) in.allowed_roots = {root_ / "sessionx"};
    const ScriptTrustOutcome outcome = classify_script_trust(in);
    // Both outcomes carry a details member, so one visitor serves the checks below. The explicit
    // return type makes the lambda hand out a reference into outcome instead of a copy; outcome is
    // a named variable and outlives it.
    const Json& details = std::visit([](const auto& o) -> const Json& { return o.details; }, outcome);
    if (c.label) {
      // Asserted first because std::get throws when the variant holds the other alternative. A
      // failure here ends the whole test, including the remaining rows.
      ASSERT_TRUE(std::holds_alternative<ScriptTrusted>(outcome));
      EXPECT_EQ(std::get<ScriptTrusted>(outcome).label, c.label);
    } else {
      ASSERT_TRUE(std::holds_alternative<ScriptNeedsApproval>(outcome));
    }
    EXPECT_EQ(details["risk_reason"], c.reason);
    EXPECT_EQ(details["risk_level"], c.label ? "low" : "high");
    // The record's own standing, wherever the script lies.
    const bool untrusted_origin =
        c.kind && (c.untrusted_origin || (*c.kind != ProvKind::agent_authored && *c.kind != ProvKind::official_skill_source));
    // Expected from the record alone. An upload has the flag unset but still counts as untrusted
    // through its kind; the agent edit of user content counts through the flag although its kind
    // is agent_authored. Without a record the value is false, not unknown.
    EXPECT_EQ(details["script_provenance_untrusted_origin"], untrusted_origin);
    // This describes the record, not the verdict. The official record outside the scripts folder
    // and the agent-authored script in sessionx both expect true here, yet both need approval
    // because of where the script lies.
    EXPECT_EQ(details["script_provenance_trusted"], c.kind && !untrusted_origin && c.hash_matches);
    EXPECT_EQ(details["script_provenance_hash_matches"], c.hash_matches);
    // A missing record is reported as "unknown", so this field alone doesn't tell it from a record
    // whose kind is unknown; the risk reason does.
    EXPECT_EQ(details["script_provenance"], c.kind ? std::string(json_enum_name(*c.kind)) : "unknown");
    // The expected value comes from script_location on the same input, so this checks that the two
    // functions agree. The fixed expectations for locations are in LocationAmongTheRoots.
    EXPECT_EQ(details["script_location_trusted"], script_location(in) != ScriptLocation::other_allowed_root);
  }
}

TEST_F(ScriptTrustTest, DetailsOfAScriptThatNeedsApproval) {
  // The hash matches by default, so the upload itself is what calls for approval, even inside the
  // skill's scripts folder.
  ScriptTrustInput in = input("skill/scripts/tool.py", ProvKind::user_uploaded);
  in.skill_source = ScriptSkillSource::user;
  const ScriptTrustOutcome outcome = classify_script_trust(in);
  ASSERT_TRUE(std::holds_alternative<ScriptNeedsApproval>(outcome));
  const auto& ask = std::get<ScriptNeedsApproval>(outcome);
  const std::string script = (root_ / "skill" / "scripts" / "tool.py").string();
  EXPECT_EQ(ask.question, "Allow Halvet to run Python script tool.py from " + script + "?");
  // Compared as a whole object, so an added or dropped key fails the test as well as a changed
  // value. The input lists no modules, and no "local_modules" entry is expected then.
  const Json expected = {
      {"summary", "Run Python script tool.py"},
      {"action", "run"},
      {"runtime_scope", "workspace_process"},
      {"risk_level", "high"},
      {"script_ref", "@skillfs:demo/x.py"},
      {"script_path", script},
      {"cwd_ref", "@skillws:demo"},
      {"cwd_path", (root_ / "work").string()},
      {"run_scope", "skill"},
      {"operation_class", "script_exec"},
      {"destination_summary", script},
      {"risk_reason",
       "Script resolves into the trusted skill scripts directory for this skill run. It was derived from a user upload, "
       "so Halvet needs explicit approval."},
      {"safer_alternative",
       "Let Halvet create a new script under @skillws:<name>/... with files.write so it can record trusted provenance "
       "for future runs."},
      {"script_location_scope", "skill_scripts"},
      {"script_location_trusted", true},
      {"script_provenance", "user_uploaded"},
      {"script_provenance_untrusted_origin", true},
      {"script_provenance_trusted", false},
      {"script_provenance_hash_matches", true},
      {"skill_source", "user"},
      {"background", false},
      {"rollback",
       "Inspect stdout/stderr and revert any local file changes manually if the script mutated session or skill "
       "files."},
  };
  EXPECT_EQ(ask.details, expected);
  // Keys in ascending byte order on the wire.
  EXPECT_TRUE(ask.details.dump().starts_with(R"({"action":"run","background":false,"cwd_path":)"));

  // Stored by value on purpose: the outcome is a temporary that ends with this statement, and a
  // reference into it would dangle.
  const Json session = std::get<ScriptNeedsApproval>(classify_script_trust(input("session/a.py", std::nullopt))).details;
  EXPECT_EQ(session["run_scope"], "session");
  // The source comes from the fixture's default and is reported for a session run too.
  EXPECT_EQ(session["skill_source"], "official");
  EXPECT_EQ(session["safer_alternative"],
            "Let Halvet create a new script under @session/... with files.write so it can record trusted "
            "agent-authored provenance for future runs.");
  ScriptTrustInput no_skill = input("session/a.py", std::nullopt);
  no_skill.skill_source.reset();
  // Calls the details builder directly with a chosen location and verdict. An unset skill source
  // has to appear as the text "none" and not as a missing key.
  EXPECT_EQ(script_run_details(no_skill, ScriptLocation::session_scope, ScriptVerdict::untrusted)["skill_source"],
            "none");
}

// A script that would be trusted by itself loses that trust through one module beside it that
// can't be verified.
TEST_F(ScriptTrustTest, ModulesBesideTheScriptMustBeTrustedToo) {
  const fs::path mod = root_ / "session" / "util.py";
  // The module's current digest is fixed at "abc" while hash sets the recorded one. Passing
  // "other" therefore means the file changed after it was recorded, and the default means it is
  // unchanged.
  const auto module = [&](std::optional<ProvKind> kind, std::string hash = "abc", bool untrusted = false) {
    LocalModule m{.path = mod, .sha256 = "abc", .provenance = std::nullopt};
    if (kind)
      m.provenance = SessionScriptProvenanceRecord{
          .path = mod.string(), .kind = *kind, .content_sha256 = std::move(hash), .has_untrusted_origin = untrusted};
    return m;
  };
  const struct {
    const char* name;
    std::vector<LocalModule> sources;
    // Compiled modules are listed by path only, with no record to hold them against, so a single
    // one is enough to require approval.
    std::size_t compiled;
    bool incomplete;
    bool trusted;
  } cases[] = {
      {"agent-authored module", {module(ProvKind::agent_authored)}, 0, false, true},
      {"no record", {module(std::nullopt)}, 0, false, false},
      {"changed since written", {module(ProvKind::agent_authored, "other")}, 0, false, false},
      {"untrusted origin", {module(ProvKind::agent_authored, "abc", true)}, 0, false, false},
      {"uploaded", {module(ProvKind::user_uploaded)}, 0, false, false},
      {"compiled module", {}, 1, false, false},
      {"walk incomplete", {}, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script's own record is agent-authored and matches, so any refusal below must come from
    // the modules.
    ScriptTrustInput in = input("session/a.py", ProvKind::agent_authored);
    in.modules.sources = c.sources;
    for (std::size_t i = 0; i < c.compiled; ++i) in.modules.compiled.push_back(root_ / "session" / "fast.so");
    in.modules.incomplete = c.incomplete;
    const ScriptTrustOutcome outcome = classify_script_trust(in);
    EXPECT_EQ(std::holds_alternative<ScriptTrusted>(outcome), c.trusted);
    const Json& details = c.trusted ? std::get<ScriptTrusted>(outcome).details
                                    : std::get<ScriptNeedsApproval>(outcome).details;
    // The count is 1 even in the row with an incomplete walk, which lists no module at all: the
    // walk that didn't finish counts as one unverified item.
    EXPECT_EQ(details["local_modules"]["unverified_count"], c.trusted ? 0u : 1u) << details.dump();
    if (!c.trusted) {
      EXPECT_EQ(details["risk_level"], "high");
      // Looks for a fragment only, so the rest of the sentence may differ from row to row.
      EXPECT_NE(details["risk_reason"].get<std::string>().find("imports modules from its folder"), std::string::npos);
    }
  }
}

TEST_F(ScriptTrustTest, DisplayNameFallsBackToTheHandle) {
  // The file name is trimmed before use. It gives way to the handle when nothing is left ("/s/
  // "), when the path ends in a slash and so has no file name, and when the name isn't valid
  // UTF-8, as with the byte 0xff.
  const struct {
    fs::path path;
    const char* expected;
  } cases[] = {
      {"/s/run.py", "run.py"},
      {"/s/ run.py ", "run.py"},
      {"/s/   ", "@session/x.py"},
      {"/s/", "@session/x.py"},
      {"/s/\xff.py", "@session/x.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The handle is passed with blanks around it and expected without them, so the fallback is
    // trimmed too.
    EXPECT_EQ(script_display_name(c.path, "  @session/x.py "), c.expected);
  }
  ScriptTrustInput in = input("session/a.py", std::nullopt);
  // The same fallback seen through classify_script_trust: a file name of one blank is replaced by
  // script_ref in both the summary and the question.
  in.script_path = root_ / "session" / " ";
  const auto ask = std::get<ScriptNeedsApproval>(classify_script_trust(in));
  EXPECT_EQ(ask.details["summary"], "Run Python script @session/x.py");
  EXPECT_TRUE(ask.question.starts_with("Allow Halvet to run Python script @session/x.py from ")) << ask.question;
}

}  // namespace
}  // namespace halvet
