// The skills tool's preview_install, install, export and repair_package over real skill
// roots and packages, with a scripted approval gate, a recording progress sink and a
// counting control-plane broadcast.
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/time.h"
#include "skills/skills_state.h"
#include "tools/skills/export_repair_actions.h"
#include "tools/skills/install_action.h"
#include "tools/skills/install_source.h"
#include "tools/skills/skill_action_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::skill_md_text;
using PackageFiles = std::vector<std::pair<std::string, std::string>>;

// Keys come back in the order the object holds them, and the lists they are compared with are
// alphabetical. Comparing the complete list catches an unexpected key as well as a missing one.
std::vector<std::string> object_keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// `items_`, `asked_` and `broadcasts_` keep growing through a test. A test with several calls
// therefore has to clear them or expect totals over all calls so far.
class SkillPackageActionsTest : public testing::SkillActionTest {
 protected:
  // Packing twice under one name targets the same path, so tests that need two packages at once
  // pass a name.
  fs::path pack(const PackageFiles& files, const std::string& name = "report.skill") {
    testing::write_package_files(package(name), files);
    return package(name);
  }
  // A small installable package: one skill folder with a SKILL.md and a reference file. It has no
  // manifest, which is why its install needs no runtime sync.
  fs::path report_package() {
    return pack({{"report/SKILL.md", skill_md_text("report")}, {"report/references/guide.md", "# Guide\n"}});
  }
  // A readable handle on `path`.
  void put_handle(const std::string& name, const fs::path& path) {
    live_.path_handles[name] = {.resolved_path = path, .kind = PathHandleKind::upload, .readable = true};
  }
  // The path is already resolved here. `@upload:pkg` is just the reference text that results
  // repeat, and no handle of that name is registered.
  InstallSource package_source(const fs::path& path) { return {SkillInstallSourceKind::package, "@upload:pkg", path}; }
};

TEST_F(SkillPackageActionsTest, InstallSourceResolution) {
  const fs::path pkg = report_package();
  const fs::path dir = package("staged");
  testing::write_tree(dir, {{"SKILL.md", skill_md_text("staged")}});
  // The mixed case shows that the internal folder is recognised whatever its case. A plain
  // comparison with `source_index` would let this one through.
  const fs::path index_dir = package("Work/Source_Index/x");
  fs::create_directories(index_dir);
  put_handle("@package", pkg);
  put_handle("@upload:dir", dir);
  put_handle("@upload:index", index_dir);
  put_handle("@upload:file", pkg);
  // The backslashes check that the folder is recognised with the other separator too. No such
  // directory is created, so the internal-only refusal has to come before the test for a
  // directory.
  live_.path_handles["@upload:back"] = {.resolved_path = fs::path(package("Work").string() + "\\SOURCE_INDEX\\y"),
                                        .kind = PathHandleKind::upload,
                                        .readable = true};

  // Blank references count as absent, so `@package` with a blank folder is no conflict, while a
  // blank and a missing one together leave no source. References are trimmed before they are
  // looked up or quoted in an error.
  const struct {
    std::optional<std::string> package_ref, source_dir_ref;
    std::string expected;  // "package <path>", "directory <path>" or the error
  } cases[] = {
      {"@package", "   ", "package " + pkg.string()},
      {"@package", "@upload:dir", "SKILL_INSTALL_SOURCE_AMBIGUOUS: provide either package_ref or source_dir_ref for install, not both"},
      {std::nullopt, " staged/dir ", "PATH_HANDLE_REQUIRED: source_dir_ref 'staged/dir' must use a handle reference"},
      {std::nullopt, "@upload:index", "SOURCE_INDEX_INTERNAL_ONLY: source_dir_ref '@upload:index' resolves to Halvet's internal source_index runtime directory"},
      {std::nullopt, "@upload:back", "SOURCE_INDEX_INTERNAL_ONLY: source_dir_ref '@upload:back' resolves to Halvet's internal source_index runtime directory"},
      {std::nullopt, "@upload:file", "SKILL_SOURCE_DIR_REF_INVALID: '@upload:file' must resolve to a directory"},
      {std::nullopt, " @upload:dir ", "directory " + dir.string()},
      {" ", std::nullopt, "Either package_ref or source_dir_ref is required for install"},
  };
  for (const auto& c : cases) {
    Result<InstallSource> source = resolve_install_source(live_, c.package_ref, c.source_dir_ref, "install");
    // Success and failure are folded into one string, so a row that succeeds where an error was
    // expected shows the path it resolved to.
    const std::string got =
        source ? (source->kind == SkillInstallSourceKind::package ? "package " : "directory ") + source->path.string()
               : source.error();
    EXPECT_EQ(got, c.expected) << c.package_ref.value_or("-") << " / " << c.source_dir_ref.value_or("-");
  }
  // Neither `a` nor `b` is a handle, so the conflict is reported before either one is resolved.
  // The action's name goes into the message.
  EXPECT_EQ(resolve_install_source(live_, "a", "b", "preview_install").error(),
            "SKILL_INSTALL_SOURCE_AMBIGUOUS: provide either package_ref or source_dir_ref for preview_install, not both");
  const Result<InstallSource> trimmed = resolve_install_source(live_, std::nullopt, " @upload:dir ", "install");
  EXPECT_EQ(install_source_json(*trimmed), (Json{{"source_dir_path", dir.string()}, {"source_dir_ref", "@upload:dir"}}));
  // The first name is blank, so the second is used, trimmed from ` r ` to `r`.
  EXPECT_EQ(install_target_fields(std::string(" "), std::string(" r "), *trimmed),
            (Json{{"skill", "r"}, {"source_dir_ref", "@upload:dir"}}));
}

TEST_F(SkillPackageActionsTest, PackageRefResolution) {
  const fs::path pkg = report_package();
  fs::create_directories(home_.path() / "dl");
  // This copy lies under the test's home folder, which gives the `~/dl/x.skill` row something to
  // expand to.
  fs::copy_file(pkg, home_.path() / "dl" / "x.skill");
  const std::string missing_package_text =
      "SKILL_PACKAGE_HANDLE_NOT_FOUND: '@package' is not registered for this turn. The package repair flow context "
      "may be missing; restart the repair flow from the Skills sidebar or pass a valid absolute package path";
  EXPECT_EQ(missing_package_text.size(), 209u);
  // A second runtime that knows `@package`, next to `live_`, which does not. The error for a bad
  // handle depends on which of the two is asked.
  LiveSessionRuntime with_package;
  with_package.path_handles["@package"] = {.resolved_path = pkg, .kind = PathHandleKind::upload, .readable = true};

  // The mistyped `@packagee` is answered with a hint at `@package` because that handle exists in
  // this runtime. The last row passes a directory that exists, yet it is reported as not found,
  // since a package has to be a file.
  const struct {
    const LiveSessionRuntime* runtime;
    std::string ref;
    std::string expected;  // the path, or the error
  } cases[] = {
      {&live_, "   ", "SKILL_PACKAGE_REF_REQUIRED"},
      {&live_, "  " + pkg.string() + " ", pkg.string()},
      {&live_, "@package", missing_package_text},
      {&with_package, " @package ", pkg.string()},
      {&with_package, "@packagee",
       "SKILL_PACKAGE_HANDLE_NOT_FOUND: use '@package' for the current repair flow package, or pass a valid absolute "
       "package path"},
      {&live_, "~/dl/x.skill", (home_.path() / "dl" / "x.skill").string()},
      {&live_, packages_.path().string(), "SKILL_PACKAGE_NOT_FOUND: " + packages_.path().string()},
  };
  for (const auto& c : cases) {
    Result<fs::path> path = resolve_package_ref(*c.runtime, c.ref);
    EXPECT_EQ(path ? path->string() : path.error(), c.expected) << c.ref;
  }
  // Without "@package" the mistyped handle gets the resolver's own text.
  Result<fs::path> plain = resolve_package_ref(live_, "@packagee");
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("PATH_HANDLE_NOT_FOUND"), std::string::npos) << plain.error();
  EXPECT_EQ(plain.error().find("SKILL_PACKAGE_HANDLE_NOT_FOUND"), std::string::npos);

  const std::vector<Json> events = home_.log_events("skill.package.repair.handle_error");
  // The two events come from the missing `@package` row and the mistyped `@packagee` row, in that
  // order. The lookup of `@packagee` without a registered `@package` adds none, because it ends in
  // the resolver's general error.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value("reason", ""), "missing_repair_flow_context");
  EXPECT_EQ(events[0].value("requested", ""), "@package");
  EXPECT_EQ(events[1].value("hint_ref", ""), "@package");
  EXPECT_EQ(events[1].value("requested", ""), "@packagee");
}

TEST_F(SkillPackageActionsTest, PreviewInstallChangesNothing) {
  put_official_skill("report");  // a blocking conflict: the preview still succeeds
  // The roots are resolved again so that `manager_` takes in the official skill just written.
  manager_ = resolve_skill_roots();
  const fs::path pkg = report_package();
  Result<Json> preview = run_preview_install_action(manager_, package_source(pkg), std::nullopt);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["success"], true);
  EXPECT_EQ((*preview)["action"], "preview_install");
  EXPECT_EQ((*preview)["package_ref"], "@upload:pkg");
  // `success` says that the preview could be made, while `can_install` says whether an install
  // would go through. With the official name taken, the first is true and the second false.
  EXPECT_EQ((*preview)["can_install"], false);
  EXPECT_EQ((*preview)["conflicts"][0]["kind"], "OFFICIAL_NAME_RESERVED");
  EXPECT_FALSE(fs::exists(user_skill("report")));
  EXPECT_TRUE(items_.empty());
  EXPECT_EQ(broadcasts_, 0);
}

TEST_F(SkillPackageActionsTest, InstallOfAPackageReportsEveryPhase) {
  const fs::path pkg = report_package();
  // The install has to drop this record, and the drop is what makes `refreshed_sessions` 1 further
  // down.
  live_.loaded_skill_records["report"] = {.skill_name = "report"};  // a stale copy in the call's own session
  Result<Json> done = install_skill_package(call(), package_source(pkg), std::nullopt, false);
  ASSERT_TRUE(done) << done.error();

  // Each phase reports a start and an end, so phase n, counted from zero, has its items at 2n and
  // 2n + 1. The numbers below follow from this: item 3 ends `installing` and item 7 ends
  // `runtime_sync`.
  EXPECT_EQ(phases(), (std::vector<std::string>{"prepare_install:executing", "prepare_install:completed",
                                                "installing:executing", "installing:completed",
                                                "validating:executing", "validating:completed",
                                                "runtime_sync:executing", "runtime_sync:completed",
                                                "session_refresh:executing", "session_refresh:completed"}));
  // The skill's name is not known until the package has been read. The first item therefore
  // carries no name, and the item that ends the phase has the one found inside.
  EXPECT_FALSE(items_[0]["args"].contains("target_name"));  // no target_name argument
  EXPECT_EQ(items_[0]["args"]["package_ref"], "@upload:pkg");
  EXPECT_EQ(items_[1]["args"]["target_name"], "report");
  EXPECT_FALSE(items_[1]["args"].contains("skill"));
  EXPECT_EQ(items_[1]["result"]["status"], "ready");
  EXPECT_EQ(items_[3]["args"]["skill"], "report");
  EXPECT_EQ(items_[3]["result"], (Json{{"replaced_existing", false}, {"skill", "report"}, {"status", "installed"}}));
  EXPECT_EQ(items_[5]["result"], (Json{{"manifest_present", false}, {"skill", "report"}, {"status", "validated"}}));
  EXPECT_EQ(items_[7]["result"], (Json{{"status", "not_required"}}));
  EXPECT_EQ(items_[9]["result"], (Json{{"refreshed_sessions", 1}, {"status", "refreshed"}}));
  for (const Json& item : items_) {
    EXPECT_EQ(item["args"]["attempt_id"], "c7");
    EXPECT_EQ(item["args"]["attempt_seq"], 1);
    EXPECT_EQ(item["args"]["source_mode"], "package");
  }

  ASSERT_EQ(asked_.size(), 1u);
  // The key joins the call's id, the tool and the action, so the same call asking about another
  // action would get a different key.
  EXPECT_EQ(asked_[0].approval_key, "c7::skills::install");
  EXPECT_EQ(asked_[0].tool_name, "skills");
  EXPECT_EQ(asked_[0].question, "Allow Halvet to install this skill package as user skill 'report'?");
  const Json& proposal = asked_[0].proposal;
  // There is no `replace_existing` key here, since no skill of this name exists yet. The folder
  // install below replaces one and does carry it.
  EXPECT_EQ(object_keys(proposal),
            (std::vector<std::string>{"action", "install_source_kind", "package_path", "package_preview", "risk_level",
                                      "rollback", "runtime_scope", "skill", "source", "summary", "validation",
                                      "workspace_path"}));
  EXPECT_EQ(proposal["summary"], "Install skill package '" + pkg.string() + "' into user skill 'report'.");
  EXPECT_EQ(proposal["rollback"], "Delete the installed user skill directory to roll back.");
  EXPECT_EQ(proposal["workspace_path"], user_skill("report").string());
  EXPECT_EQ(proposal["validation"].size(), 3u);

  EXPECT_EQ(object_keys(*done),
            (std::vector<std::string>{"action", "artifacts", "package_path", "package_ref", "path", "preview",
                                      "refreshed_sessions", "replaced_existing", "runtime_sync", "session_refresh",
                                      "skill", "source", "status", "success"}));
  EXPECT_EQ((*done)["artifacts"], Json::array({user_skill("report").string()}));
  // The key stays in the result with a null value when no sync was needed, so readers must test
  // the value and not the key's presence.
  EXPECT_EQ((*done)["runtime_sync"], nullptr);
  EXPECT_EQ((*done)["status"], "active");
  EXPECT_TRUE(fs::is_regular_file(user_skill("report") / "references" / "guide.md"));
  EXPECT_FALSE(live_.loaded_skill_records.contains("report"));
  {
    // The session table is shared and is read under its mutex. The stored session has to equal the
    // caller's own copy, otherwise the dropped record would live on in one of them. The block
    // releases the lock straight after the comparison.
    std::lock_guard lock(sessions_.mutex);
    EXPECT_EQ(sessions_.sessions.at("s1"), live_);
  }
  EXPECT_EQ(broadcasts_, 1);
}

TEST_F(SkillPackageActionsTest, InstallOfAStagedFolderOverAnExistingSkill) {
  put_user_skill("notes", {{"references/old.md", "old"}});
  // The staged folder brings a file the installed skill lacks and lacks one it has, which tells a
  // replacement from a merge.
  const fs::path dir = package("staged-notes");
  testing::write_tree(dir, {{"SKILL.md", skill_md_text("notes")}, {"references/new.md", "new"}});
  const InstallSource source{SkillInstallSourceKind::directory, "@upload:dir", dir};

  // Without replace_existing: refused in prepare_install, no approval asked, nothing changed.
  Result<Json> refused = install_skill_package(call(), source, std::nullopt, false);
  // The refusal is an ordinary result with an `error` member, so the outer `Result` holds a value.
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(object_keys(*refused), (std::vector<std::string>{"action", "error", "message", "preview", "source_dir_path",
                                                             "source_dir_ref", "success"}));
  EXPECT_EQ((*refused)["error"], "SKILL_ALREADY_EXISTS");
  EXPECT_EQ((*refused)["message"],
            "User skill 'notes' already exists. Ask the user whether to replace it or choose a different target_name.");
  EXPECT_EQ(phases(), (std::vector<std::string>{"prepare_install:executing", "prepare_install:failed"}));
  EXPECT_EQ(items_[1]["result"]["error_code"], "SKILL_ALREADY_EXISTS");
  EXPECT_TRUE(asked_.empty());
  EXPECT_TRUE(fs::exists(user_skill("notes") / "references" / "old.md"));

  // Cleared so that the item numbers below count from the second call. `asked_` is left alone, so
  // its size of 1 also confirms that the refused call asked nobody.
  items_.clear();
  Result<Json> done = install_skill_package(call(), source, std::nullopt, true);
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].question, "Allow Halvet to replace the existing user skill 'notes' with this imported directory?");
  EXPECT_EQ(asked_[0].proposal["replace_existing"], true);
  EXPECT_EQ(asked_[0].proposal["install_source_kind"], "directory");
  EXPECT_EQ(asked_[0].proposal["source_dir_path"], dir.string());
  EXPECT_FALSE(asked_[0].proposal.contains("package_path"));
  EXPECT_EQ(object_keys(*done),
            (std::vector<std::string>{"action", "artifacts", "path", "preview", "refreshed_sessions",
                                      "replaced_existing", "runtime_sync", "session_refresh", "skill", "source",
                                      "source_dir_path", "source_dir_ref", "status", "success"}));
  EXPECT_EQ((*done)["replaced_existing"], true);
  // No session had `notes` loaded, so there was nothing to refresh. The phase reports
  // `not_required` with a count of 0.
  EXPECT_EQ((*done)["session_refresh"], (Json{{"refreshed_sessions", 0}, {"status", "not_required"}}));
  EXPECT_TRUE(fs::exists(user_skill("notes") / "references" / "new.md"));
  // The old file is gone, so the folder is replaced as a whole and not written over file by file.
  EXPECT_FALSE(fs::exists(user_skill("notes") / "references" / "old.md"));
  // The attempt keeps its number within the request.
  EXPECT_EQ(items_[0]["args"]["attempt_seq"], 1);
  EXPECT_EQ(broadcasts_, 1);  // only the install that changed something
}

TEST_F(SkillPackageActionsTest, BlockingConflictComesFirstAndRefusalsWriteNothing) {
  // The name is taken twice, by an official skill and by a user skill. `replace_existing` could
  // settle the user conflict but not the official one, so the error has to be the blocking one and
  // not SKILL_ALREADY_EXISTS.
  put_official_skill("report");
  put_user_skill("report");
  manager_ = resolve_skill_roots();
  Result<Json> refused = install_skill_package(call(), package_source(report_package()), std::nullopt, true);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)["error"], "SKILL_PACKAGE_INSTALL_BLOCKED");
  EXPECT_EQ((*refused)["message"], "Resolve blocking package conflicts before install.");
  EXPECT_EQ(items_.back()["result"],
            (Json{{"error_code", "SKILL_PACKAGE_INSTALL_BLOCKED"},
                  {"reason", "Resolve blocking package conflicts before install."},
                  {"status", "failed"}}));
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(broadcasts_, 0);
}

TEST_F(SkillPackageActionsTest, ARejectionOrAStopWritesNothing) {
  const fs::path pkg = report_package();
  answer_with(false);
  // The target name is given this time, so the very first progress item can already carry it.
  Result<Json> rejected = install_skill_package(call(), package_source(pkg), std::string("report"), false);
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ((*rejected)["status"], "rejected");
  EXPECT_EQ((*rejected)["message"], "User rejected the proposed mutation.");
  EXPECT_EQ((*rejected)["proposal"]["skill"], "report");
  // The phases end with `prepare_install`, which places the approval after the preparation and
  // before the first write.
  EXPECT_EQ(phases(), (std::vector<std::string>{"prepare_install:executing", "prepare_install:completed"}));
  EXPECT_EQ(items_[0]["args"]["target_name"], "report");
  EXPECT_FALSE(fs::exists(user_skill("report")));

  // A stop while the user is asked: the gate gives up and nothing is installed.
  std::latch waiting(1);
  ApprovalHooks hooks;
  hooks.await_user_approval = [&waiting](const ToolApprovalRequest&, bool, std::stop_token stop) -> Result<ApprovalVerdict> {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    waiting.count_down();
    // The predicate is never true, so only the stop token can end this wait.
    // `condition_variable_any` is needed because the plain condition variable cannot wait on a
    // token.
    cv.wait(lock, stop, [] { return false; });
    return fail(std::string("E_REQUEST_CANCELLED"));
  };
  set_approval_hooks(std::move(hooks));
  std::stop_source stopper;
  SkillActionCall stopped = call();
  stopped.stop = stopper.get_token();
  // The install blocks this thread while the gate waits, so the stop has to come from another one.
  std::thread canceller([&] {
    waiting.wait();
    stopper.request_stop();
  });
  const MonoTime started = mono_now();
  Result<Json> cancelled = install_skill_package(stopped, package_source(pkg), std::nullopt, false);
  // The join comes before the checks, since an ASSERT that returned early would destroy a running
  // thread and end the whole process.
  canceller.join();
  EXPECT_LT(elapsed_ms_since(started), 10000u);
  ASSERT_FALSE(cancelled);
  // The gate's error comes back unchanged as a failed `Result`. A rejection by the user, in
  // contrast, is a result with the status `rejected`.
  EXPECT_EQ(cancelled.error(), "E_REQUEST_CANCELLED");
  EXPECT_FALSE(fs::exists(user_skill("report")));

  // No approval hooks at all: the wait is not available and nothing changes.
  set_approval_hooks({});
  Result<Json> unavailable = install_skill_package(call(), package_source(pkg), std::nullopt, false);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), kApprovalNotAvailable);
  EXPECT_FALSE(fs::exists(user_skill("report")));
  // The count covers all three attempts: the rejected one, the stopped one and the one without
  // hooks.
  EXPECT_EQ(broadcasts_, 0);
}

// Scripts that would leave a marker file if anything ran them: preview, install (its
// runtime sync does not get to run anything) and repair only read and copy files.
TEST_F(SkillPackageActionsTest, PackageCodeNeverRuns) {
  const fs::path marker = home_.path() / "marker";
  const std::string script = "open('" + marker.string() + "', 'w').write('ran')\n";
  // The script appears as a skill script and as `setup.py`, a file that Python packaging tools
  // would run. The manifest asks for a Python version and a dependency, so the install has a
  // reason to start a runtime sync.
  const fs::path pkg = pack({{"runner/SKILL.md", skill_md_text("runner")},
                             {"runner/skill.manifest.json",
                              R"({"name": "runner", "runtime": {"python_version": "3.12", "dependencies": ["six"]}})"},
                             {"runner/scripts/run.py", script},
                             {"runner/setup.py", script}},
                            "runner.skill");
  ASSERT_TRUE(run_preview_install_action(manager_, package_source(pkg), std::nullopt));
  Result<Json> repaired = run_repair_package_action(live_, manager_, pkg.string(), std::nullopt);
  ASSERT_TRUE(repaired) << repaired.error();
  Result<Json> done = install_skill_package(call(), package_source(pkg), std::nullopt, false);
  ASSERT_TRUE(done) << done.error();
  // A failed sync does not undo the install. The result still has `success` true and reports the
  // failure in its own member, so callers have to look at both.
  EXPECT_EQ((*done)["runtime_sync"]["status"], "failed");
  EXPECT_EQ((*done)["runtime_sync"]["error_code"], "SKILL_RUNTIME_SYNC_FAILED");
  EXPECT_EQ(phases()[7], "runtime_sync:failed");
  EXPECT_EQ(items_[5]["result"]["manifest_present"], true);
  EXPECT_EQ((*done)["success"], true);
  EXPECT_FALSE(fs::exists(marker));
  // Preview, repair and install all ran, and the install accounts for the single broadcast.
  EXPECT_EQ(broadcasts_, 1);
}

TEST_F(SkillPackageActionsTest, ExportAndRepair) {
  put_user_skill("notes");
  Result<Json> exported = run_export_action(manager_, "notes");
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ((*exported)["action"], "export");
  EXPECT_EQ((*exported)["success"], true);
  // The artifact list holds the same path as `package_path`, so the two cannot drift apart
  // unnoticed.
  EXPECT_EQ((*exported)["artifacts"], Json::array({(*exported)["package_path"]}));
  EXPECT_TRUE(fs::is_regular_file((*exported)["package_path"].get<std::string>()));
  EXPECT_EQ(run_export_action(manager_, "nope").error(), "SKILL_NOT_FOUND: 'nope'");

  // Nothing to repair: success, a preview, no repaired package; the ref comes back untrimmed.
  const fs::path pkg = report_package();
  // The blanks are deliberate: the path is trimmed for the lookup, while the result repeats the
  // reference exactly as it was given.
  const std::string ref = "  " + pkg.string() + " ";
  Result<Json> clean = run_repair_package_action(live_, manager_, ref, std::nullopt);
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_EQ((*clean)["success"], true);
  EXPECT_EQ((*clean)["auto_repair_applied"], false);
  EXPECT_EQ((*clean)["changes"], Json::array());
  EXPECT_TRUE(clean->contains("preview"));
  EXPECT_FALSE(clean->contains("repaired_package_path"));
  EXPECT_EQ((*clean)["package_ref"], ref);

  // A loose root file is moved by the repair.
  const fs::path loose = pack({{"report/SKILL.md", skill_md_text("report")}, {"report/helper.py", "x = 1\n"}}, "loose.skill");
  Result<Json> fixed = run_repair_package_action(live_, manager_, loose.string(), std::nullopt);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ((*fixed)["auto_repair_applied"], true);
  EXPECT_TRUE(fixed->contains("repaired_package_path"));

  // A package a repair cannot fix hands over to chat: a result, not an error.
  const fs::path broken =
      pack({{"report/SKILL.md", skill_md_text("report")},
            {"report/skill.manifest.json", R"({"description": "d", "runtime": {"python_version": "3.11"}})"},
            {"report/manifest.json", R"({"description": "d", "runtime": {"python_version": "3.12"}})"}},
           "broken.skill");
  // The two manifests disagree on the Python version, 3.11 against 3.12, and neither is marked as
  // the right one. The outer `Result` still holds a value, and `success` is false inside it.
  Result<Json> fallback = run_repair_package_action(live_, manager_, broken.string(), std::nullopt);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ((*fallback)["needs_chat_fallback"], true);
  EXPECT_EQ((*fallback)["success"], false);
  EXPECT_FALSE(fallback->contains("preview"));
  EXPECT_FALSE(fallback->contains("repaired_package_path"));

  // The code and its colon are 31 characters long, so this compares the error code and leaves the
  // wording to the resolution test above.
  EXPECT_EQ(run_repair_package_action(live_, manager_, "@package", std::nullopt).error().substr(0, 31),
            "SKILL_PACKAGE_HANDLE_NOT_FOUND:");
  // Exports and repairs leave the installed skills as they are, so there is no change to announce.
  EXPECT_EQ(broadcasts_, 0);
}

}  // namespace
}  // namespace halvet
