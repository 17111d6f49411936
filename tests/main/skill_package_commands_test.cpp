// The skill package commands and the export: in-process through the dispatcher for the
// argument rules, and through POST /ipc on the real program for a preview, a repair of a
// legacy-manifest package and an export.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/environment.h"
#include "main/program_harness.h"
#include "platform/process.h"
#include "support/isolated_home.h"
#include "support/loopback_client.h"
#include "support/program_output.h"
#include "support/skill_packages.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Runs the commands in the test's own process, through a harness that turns a command name and
// JSON arguments into a status and a body.
class SkillPackageCommandsTest : public testing::IsolatedHomeTest {
 protected:
  SkillPackageCommandsTest() {
    // The cache folder and the "notes" skill are set up before the harness is built, so that it
    // starts with both in place. This is why harness_ is a pointer filled last and not a plain
    // member, which would be built before this body runs.
    home_.env("XDG_CACHE_HOME", (home_.path() / "cache").string());
    testing::write_tree(home_.app_data() / "skills" / "notes", {{"SKILL.md", testing::skill_md_text("notes")}});
    harness_ = std::make_unique<testing::ProgramHarness>();
  }
  // The answer's text, or "ERR " and the error text.
  std::string answer(const std::string& name, const json& args) {
    // Any status other than 200 must carry a JSON string as its body, and parsing it strips the
    // quotes and escapes. A body of another JSON type makes get throw, which fails the test.
    auto reply = harness_->call(name, args);
    if (reply.status != 200) return "ERR " + json::parse(reply.body).get<std::string>();
    return reply.body;
  }
  testing::TempDir packages_;
  // Declared after packages_, so the harness is destroyed before the folder that holds the
  // packages it was given.
  std::unique_ptr<testing::ProgramHarness> harness_;
};

TEST_F(SkillPackageCommandsTest, ArgumentRules) {
  const fs::path pkg = packages_.path() / "a.skill";
  testing::write_package_files(pkg, {{"SKILL.md", testing::skill_md_text("alpha")}});
  // Blank text counts as empty: the three spaces here and the single space in the repair request
  // are refused like "".
  EXPECT_EQ(answer("skill_preview_package", {{"packagePath", "   "}}), "ERR package path must not be empty");
  EXPECT_EQ(answer("skill_repair_package", {{"request", {{"package_path", " "}}}}), "ERR package path must not be empty");
  // An absent path gets a different error from a blank one, because reading the request fails
  // before the path can be checked.
  EXPECT_EQ(answer("skill_repair_package", {{"request", {{"target_name", "x"}}}}),
            "ERR invalid args `request` for command `skill_repair_package`: missing field `package_path`");
  // The path is trimmed; the target name is passed as sent and trimmed by the check.
  const json preview = json::parse(answer("skill_preview_package", {{"packagePath", "  " + pkg.string() + "\n"}, {"targetName", " beta "}}));
  EXPECT_EQ(preview["package_path"], pkg.string());
  EXPECT_EQ(preview["effective_target_name"], "beta");
  // A null target name acts like an absent one, so the effective name falls back to "alpha" from
  // SKILL.md. The package has no manifest and nothing to repair, so no new file is reported.
  const json repaired = json::parse(answer("skill_repair_package", {{"request", {{"package_path", pkg.string()}, {"target_name", nullptr}}}}));
  EXPECT_EQ(repaired["repaired_package_path"], nullptr);
  EXPECT_EQ(repaired["preview"]["effective_target_name"], "alpha");
  // The test never creates a.txt, so this answer also shows that the extension is judged before
  // the file is looked for.
  EXPECT_EQ(answer("skill_preview_package", {{"packagePath", (packages_.path() / "a.txt").string()}}),
            "ERR SKILL_PACKAGE_FORMAT_UNSUPPORTED: expected .skill or .zip");

  EXPECT_EQ(answer("skill_export", {{"name", "  "}}), "ERR skill name must not be empty");
  // An upper-case letter is refused, not lowered to the installed "notes", whereas the spaces
  // around " notes " below are trimmed.
  EXPECT_EQ(answer("skill_export", {{"name", "Notes"}}), "ERR INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'");
  const std::string exported = answer("skill_export", {{"name", " notes "}});
  // The two ends are compared as text, which also fixes the order of the keys. The path between
  // them depends on the temporary home and is left out. The file count of 1 is the lone SKILL.md.
  EXPECT_TRUE(exported.starts_with(R"({"skill":"notes","source":"user","status":"active","package_path":)")) << exported;
  EXPECT_TRUE(exported.ends_with(R"("package_format":"skill","file_summary":{"file_count":1,"has_manifest":false,"script_count":0,"reference_count":0,"asset_count":0,"has_scripts":false,"has_references":false,"has_assets":false}})"))
      << exported;
}

class SkillPackageProgramTest : public testing::IsolatedHomeTest {
 protected:
  SkillPackageProgramTest() : IsolatedHomeTest({.own_data_home = true}) {
    // Set here so that the snapshot the test takes later hands it to the spawned program; the
    // expected folder of the repaired package depends on it.
    home_.env("XDG_CACHE_HOME", (home_.path() / "cache").string());
  }
  testing::TempDir run_;
  testing::TempDir packages_;
};

TEST_F(SkillPackageProgramTest, PreviewRepairAndExportOverIpc) {
  testing::write_tree(home_.app_data() / "skills" / "ex", {{"SKILL.md", testing::skill_md_text("ex")}});
  // The changes below go into this copy and reach the child alone, not the test process.
  auto env = env_snapshot();
  env["XDG_RUNTIME_DIR"] = run_.path().string();
  // With port 0 the number can't be known beforehand, so the test reads the real one from the
  // program's output.
  env["HALVET_SHELL_PORT"] = "0";
  env["HALVET_RESOURCE_DIR"] = std::string(HALVET_BINARY_DIR) + "/bin/resources";
  env.erase("HALVET_DEV_SOURCE_DIR");
  // The output callbacks hold references to these two, so they must outlive the process. Declaring
  // them first ensures that they are destroyed after it.
  testing::ProgramOutput out, err;
  platform::SpawnOptions o;
  o.argv = {std::string(HALVET_BINARY_DIR) + "/bin/halvet", "--no-browser"};
  o.env = env;
  o.on_stdout = [&out](std::string_view c) { out.add(c); };
  o.on_stderr = [&err](std::string_view c) { err.add(c); };
  auto process = platform::Process::spawn(o);
  ASSERT_TRUE(process.has_value());
  // Both the port and the token come from this output, so no request can be made before it
  // appears. After 60 seconds the test stops and shows what the program wrote to stderr.
  ASSERT_TRUE(out.wait_for("#token=", 60s)) << err.get();
  const std::string line = out.get();
  const std::string prefix = "Halvet Desktop: http://127.0.0.1:";
  // stoi stops at the first character that is not a digit: from "54321/#token=..." it takes 54321.
  const int port = std::stoi(line.substr(line.find(prefix) + prefix.size()));
  const std::string token = line.substr(line.find("#token=") + 7, 64);
  testing::LoopbackClient client(port);
  // Returns the raw body, so that the preview can be compared as text and the other answers
  // parsed.
  auto call = [&](const std::string& name, const json& body) {
    auto reply = client.send("POST", "/ipc/" + name, {{"X-Halvet-Token", token}}, body.dump());
    return std::pair{reply.status, reply.body};
  };

  const fs::path plain = packages_.path() / "plain.skill";
  // Both files sit under one top folder, my-skill, and the package must still be recognised. They
  // give the expected file count of 2, and scripts/run.py the script count of 1.
  testing::write_package_files(plain, {{"my-skill/SKILL.md", testing::skill_md_text("my-skill", "Does it", "author: Ann\n")},
                                       {"my-skill/scripts/run.py", "print(1)"}});
  auto [preview_status, preview] = call("skill_preview_package", {{"packagePath", plain.string()}});
  ASSERT_EQ(preview_status, 200) << preview;
  EXPECT_EQ(preview, R"({"package_path":")" + plain.string() +
                         R"(","package_format":"skill","detected_name":"my-skill","effective_target_name":"my-skill","author":"Ann","description":"Does it","file_summary":{"file_count":2,"has_manifest":false,"script_count":1,"reference_count":0,"asset_count":0,"has_scripts":true,"has_references":false,"has_assets":false},"warnings":[],"conflicts":[],"can_install":true})");

  const fs::path legacy = packages_.path() / "legacy.zip";
  // The manifest.json beside SKILL.md is what makes this package a legacy one; the repair reports
  // it below as "manifest_migrated".
  testing::write_package_files(legacy, {{"SKILL.md", testing::skill_md_text("old-skill")},
                                        {"manifest.json", R"({"name": "old-skill", "version": "1"})"}});
  auto [repair_status, repair_body] = call("skill_repair_package", {{"request", {{"package_path", legacy.string()}}}});
  ASSERT_EQ(repair_status, 200) << repair_body;
  const json repaired = json::parse(repair_body);
  // A null path would make get throw, so a repair that wrote nothing fails here.
  const fs::path repaired_path = repaired["repaired_package_path"].get<std::string>();
  EXPECT_EQ(repaired_path.parent_path(), home_.path() / "cache" / "com.halvet.desktop" / "skill-package-repairs");
  // The name keeps the stem of legacy.zip; what follows "-repaired-" is left open.
  EXPECT_TRUE(repaired_path.filename().string().starts_with("legacy-repaired-")) << repaired_path;
  EXPECT_TRUE(fs::is_regular_file(repaired_path));
  EXPECT_EQ(repaired["changes"][0]["kind"], "manifest_migrated");
  EXPECT_TRUE(repaired["auto_repair_applied"]);
  // The preview in the answer describes the repaired copy, not the legacy.zip that was sent.
  EXPECT_EQ(repaired["preview"]["package_path"], repaired_path.string());

  auto [export_status, export_body] = call("skill_export", {{"name", "ex"}});
  ASSERT_EQ(export_status, 200) << export_body;
  EXPECT_EQ(json::parse(export_body)["package_path"], (home_.app_data() / "exports" / "skills" / "ex.skill").string());
  EXPECT_TRUE(fs::is_regular_file(home_.app_data() / "exports" / "skills" / "ex.skill"));

  ASSERT_TRUE(process->kill_group(SIGTERM).has_value());
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  // Code 0 after SIGTERM means that the program handled the signal and ended in order.
  EXPECT_EQ(status->code, 0) << err.get();
}

}  // namespace
}  // namespace halvet
