/*
 * Runs the runtime's setup steps against an isolated home and a fake package tool that records its
 * calls. BootstrapTest writes a bundle into the home's resource folder; its tests call
 * ensure_runtime_bootstrap, mostly through bootstrap(), and compare the status, error text and
 * installed files with that bundle. ManagedPythonTest inherits this fixture because installing
 * Python goes through the same bootstrap before the tool runs. The remaining tests cover the
 * interpreter lookup, the package-index variables and the activity count. Environment variables
 * and the file fault injector belong to the whole process, so the tests that change them put them
 * back.
 */
#include "runtime/runtime_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/version.h"
#include "runtime/app_paths.h"
#include "support/fake_uv.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::FakeUv;
using testing::FakeUvScript;
using testing::slurp;

// Replaces the whole file and creates its parent folders first. The stream is a temporary, so it
// is flushed and closed before the function returns and the code under test can read the bytes
// straight away.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives 0 when the path can't be read, so a missing file compares as different from an existing
// one. Tests compare inode numbers to see whether a file was replaced: a fresh file renamed into
// place gets another number, even when its bytes are the same.
ino_t inode_of(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A fresh home with a fake bundled tool in its own resource folder.
class BootstrapTest : public testing::IsolatedHomeTest {
 protected:
  // Members are built before this body runs, so the home and the fake exist by the time the bundle
  // is written.
  BootstrapTest() { fake_.write_bundle(resources()); }

  fs::path resources() const { return home_.path() / "resources"; }
  fs::path bundle() const { return resources() / "runtime-bootstrap" / std::string(kRuntimeTarget); }
  fs::path bin() const { return home_.path() / "Documents/Halvet/runtime/bin" / std::string(kRuntimeTarget); }
  // The argument is a Result because the lookup of the resource folder may itself have failed; a
  // later test passes such a failure to reach the build tree's bundle.
  Result<RuntimeBootstrapStatus> bootstrap() { return ensure_runtime_bootstrap(Result<fs::path>(resources())); }

  // Keeps the build-tree fallback out of every test in this fixture. If the variable leaked in
  // from the caller's shell, a case that expects no bundle could find one there.
  ScopedEnv no_dev_{std::string(kDevSourceDirEnv), std::nullopt};
  // The path uses home_ from the base class, which is built before this member.
  FakeUv fake_{home_.path() / "calls"};
};

// The first call must copy everything and answer "installed"; the second must find it all in
// place, answer "ready" and leave each file's inode as it was.
TEST_F(BootstrapTest, FirstRunInstallsExactCopiesAndTheSecondWritesNothing) {
  auto first = bootstrap();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "installed");
  EXPECT_EQ(slurp(bin() / "uv"), slurp(bundle() / "uv"));
  EXPECT_EQ(slurp(bin() / "manifest.json"), slurp(bundle() / "manifest.json"));
  // The wrapper finds uv beside itself through dirname "$0", so it holds no absolute path and the
  // same text serves any home.
  EXPECT_EQ(slurp(bin() / "uvx"), "#!/bin/sh\nexec \"$(dirname \"$0\")/uv\" tool run \"$@\"\n");
  // The mask keeps only the nine permission bits, so set-id and sticky bits don't take part in the
  // comparison.
  EXPECT_EQ(fs::status(bin() / "uv").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(bin() / "uvx").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(first->target_triple, kRuntimeTarget);
  EXPECT_EQ(first->uv_version, "fake-uv 1.0");
  EXPECT_EQ(first->uv_path, (bin() / "uv").string());
  EXPECT_EQ(first->uvx_path, (bin() / "uvx").string());
  EXPECT_EQ(first->manifest_path, (bin() / "manifest.json").string());
  EXPECT_EQ(first->source_uv_path, (bundle() / "uv").string());
  EXPECT_EQ(first->source_manifest_path, (bundle() / "manifest.json").string());
  // Bootstrap also lays out the folders that later steps use, not only the bin folder.
  for (const char* folder : {"cache/uv", "cache/python", "python", "workspaces", "shared-envs/workspace",
                             "shared-envs/quarantine", "shared-envs/locks", "system-python"}) {
    EXPECT_TRUE(fs::is_directory(home_.path() / "Documents/Halvet/runtime" / folder)) << folder;
  }

  // Taken before the second call. Comparing contents alone would not show a needless rewrite with
  // identical bytes.
  const ino_t uv = inode_of(bin() / "uv"), uvx = inode_of(bin() / "uvx"), manifest = inode_of(bin() / "manifest.json");
  auto second = bootstrap();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, "ready");
  EXPECT_EQ(inode_of(bin() / "uv"), uv);
  EXPECT_EQ(inode_of(bin() / "uvx"), uvx);
  EXPECT_EQ(inode_of(bin() / "manifest.json"), manifest);
  // The count is back at zero once the call has returned, so no activity guard outlives it.
  EXPECT_EQ(runtime_activity_count(), 0u);
}

// Two kinds of repair are told apart. A missing or changed uvx is written again without touching
// uv, while a problem with the installed manifest or with uv itself makes bootstrap copy uv anew.
TEST_F(BootstrapTest, DamageToTheInstalledFilesIsRepairedByTheNextCall) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& bin)> damage;
    // True when the repair must replace the uv file, seen as a changed inode.
    bool uv_copied;
  };
  const Case cases[] = {
      {"uvx removed", [](const fs::path& b) { fs::remove(b / "uvx"); }, false},
      {"uvx one byte changed", [](const fs::path& b) { put(b / "uvx", "#!/bin/sh\nexec \"$(dirname \"$0\")/uv\" tool run \"$@\" \n"); }, false},
      {"installed manifest removed", [](const fs::path& b) { fs::remove(b / "manifest.json"); }, true},
      {"installed manifest empty", [](const fs::path& b) { put(b / "manifest.json", ""); }, true},
      {"installed manifest not JSON", [](const fs::path& b) { put(b / "manifest.json", "{"); }, true},
      {"installed uv altered", [](const fs::path& b) { put(b / "uv", "#!/bin/sh\nexit 0\n"); }, true},
      {"installed uv removed", [](const fs::path& b) { fs::remove(b / "uv"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the installed copy back to a good state before each damage, since all cases share one
    // home.
    ASSERT_TRUE(bootstrap());
    c.damage(bin());
    // Read after the damage, not before it. Altering uv with put() truncates the same file and
    // keeps its inode, so any later change comes from the repair. For the removed uv this is 0,
    // which differs from the inode of any new file.
    const ino_t before = inode_of(bin() / "uv");
    auto repaired = bootstrap();
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(repaired->status, "installed");
    EXPECT_EQ(inode_of(bin() / "uv") != before, c.uv_copied);
    EXPECT_EQ(slurp(bin() / "uv"), slurp(bundle() / "uv"));
    EXPECT_EQ(slurp(bin() / "manifest.json"), slurp(bundle() / "manifest.json"));
    EXPECT_EQ(slurp(bin() / "uvx"), uvx_script_text());
    // A further call answers "ready", which shows the repair was complete rather than one that
    // starts over on each call.
    EXPECT_EQ(bootstrap()->status, "ready");
  }
}

// Every way the bundle can be wrong must end in an error with nothing installed. Problems in the
// manifest's form give a parse error, the others a message that starts with a RUNTIME_BOOTSTRAP
// code.
TEST_F(BootstrapTest, ABadBundleFailsBeforeAnythingIsCopied) {
  // Taken from the untouched bundle, so it equals the hash in the manifest and serves as the
  // "expected" half of the message once the tool has been altered.
  const std::string digest = *sha256_file_hex(bundle() / "uv");
  std::string upper = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string target(kRuntimeTarget);
  // Both functions take the bundle folder when they are called, so a case can work out its
  // expected text after its own setup has changed the files.
  struct Case {
    const char* name;
    std::function<void(const fs::path& bundle)> setup;
    std::function<std::string(const fs::path& bundle)> error;  // empty text: a parse error naming `parse_key`
    const char* parse_key = "";
  };
  // The inner lambda copies the overrides because it outlives this call's parameter; a reference
  // would dangle by the time the loop runs the setup.
  auto manifest_with = [&](std::map<std::string, std::string> overrides) {
    return [this, overrides](const fs::path&) { fake_.write_bundle(resources(), overrides); };
  };
  // Digest and target are compared as exact text: the right hash in upper case is refused, and so
  // is a target that differs only in letter case.
  const Case cases[] = {
      {"digest written in upper case", manifest_with({{"sha256", upper}}),
       [&](const fs::path&) { return "RUNTIME_BOOTSTRAP_SHA_MISMATCH: expected " + upper + " got " + digest; }},
      {"tool changed after its manifest", [](const fs::path& b) { put(b / "uv", "#!/bin/sh\nexit 3\n"); },
       [&](const fs::path& b) {
         // Hashes the file again when the check runs, so "got" is the digest of the altered tool
         // while "expected" is still the one in the manifest.
         return "RUNTIME_BOOTSTRAP_SHA_MISMATCH: expected " + digest + " got " + *sha256_file_hex(b / "uv");
       }},
      {"another target", manifest_with({{"target_triple", "x86_64-pc-windows-msvc"}}),
       [&](const fs::path&) {
         return "RUNTIME_BOOTSTRAP_TARGET_MISMATCH: manifest target 'x86_64-pc-windows-msvc' != current '" + target + "'";
       }},
      {"target differing in case", manifest_with({{"target_triple", "X86_64-unknown-linux-gnu"}}),
       [&](const fs::path&) {
         return "RUNTIME_BOOTSTRAP_TARGET_MISMATCH: manifest target 'X86_64-unknown-linux-gnu' != current '" + target + "'";
       }},
      {"manifest without built_at",
       [](const fs::path& b) {
         // The digest "0" couldn't match either, yet the expected error names the missing key:
         // parsing comes before the hash comparison.
         put(b / "manifest.json", R"({"uv_version":"x","target_triple":"x86_64-unknown-linux-gnu","sha256":"0","source":"s"})");
       },
       {}, "built_at"},
      {"manifest with a number", [](const fs::path& b) {
         // A number where text belongs is refused, not converted. The target "t" is wrong as well,
         // so this also shows that parsing comes before the target check.
         put(b / "manifest.json", R"({"uv_version":1,"target_triple":"t","sha256":"0","source":"s","built_at":"b"})");
       }, {}, "expected a string"},
      {"no bundled uv", [](const fs::path& b) { fs::remove(b / "uv"); },
       [](const fs::path& b) { return "RUNTIME_BOOTSTRAP_MISSING: bundled uv binary not found at " + (b / "uv").string(); }},
      {"no bundled manifest", [](const fs::path& b) { fs::remove(b / "manifest.json"); },
       [](const fs::path& b) {
         return "RUNTIME_BOOTSTRAP_MISSING: bundled uv manifest not found at " + (b / "manifest.json").string();
       }},
      {"no bundle folder", [](const fs::path& b) { fs::remove_all(b); },
       [&](const fs::path&) { return "RUNTIME_BOOTSTRAP_MISSING: no bundled runtime-bootstrap directory found for " + target; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no installed runtime and a fresh bundle. The setup has to come last,
    // or write_bundle would undo the damage.
    fs::remove_all(home_.path() / "Documents");
    fake_.write_bundle(resources());
    c.setup(bundle());
    auto result = bootstrap();
    ASSERT_FALSE(result);
    // An empty std::function converts to false, which sends the two parse cases to the other
    // branch.
    if (c.error) {
      EXPECT_EQ(result.error(), c.error(bundle()));
    } else {
      EXPECT_NE(result.error().find(c.parse_key), std::string::npos) << result.error();
      // Parse errors are passed on as they are, without a RUNTIME_ code in front.
      EXPECT_EQ(result.error().find("RUNTIME_"), std::string::npos) << result.error();
    }
    EXPECT_FALSE(fs::exists(bin() / "uv"));
    EXPECT_EQ(runtime_activity_count(), 0u);
  }
}

// The bundle is verified on every call, before the installed copy is considered, so an intact
// installation doesn't hide a bundle whose tool no longer matches its manifest.
TEST_F(BootstrapTest, ADamagedBundleBlocksEvenAGoodInstalledCopy) {
  ASSERT_TRUE(bootstrap());
  put(bundle() / "uv", "#!/bin/sh\nexit 9\n");
  auto result = bootstrap();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("RUNTIME_BOOTSTRAP_SHA_MISMATCH: ")) << result.error();
}

TEST_F(BootstrapTest, ManifestExtraKeysAreAccepted) {
  fake_.write_bundle(resources(), {{"comment", "extra"}});
  auto result = bootstrap();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, "installed");
}

// A source is chosen as a whole folder. Once the resource folder holds a bundle folder, a file
// missing from it is an error, even though the build tree has a complete bundle.
TEST_F(BootstrapTest, TheResourceFolderComesBeforeTheBuildTreeWithNoFallbackPerFile) {
  // The build tree's bundle sits at <HALVET_DEV_SOURCE_DIR>/../runtime-bootstrap/<target>.
  const fs::path dev_source = home_.path() / "dev" / "src";
  // Has its own call folder, apart from the fixture's fake, and a complete bundle, so only the
  // order of the sources decides which one is used.
  FakeUv dev_fake(home_.path() / "dev-calls");
  dev_fake.write_bundle(home_.path() / "dev");
  // The folder must exist, since the bundle is reached through "src/.." and the system can't
  // resolve ".." below a missing folder.
  fs::create_directories(dev_source);
  ScopedEnv dev(std::string(kDevSourceDirEnv), dev_source.string());

  auto chosen = bootstrap();
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->source_uv_path, (bundle() / "uv").string());

  fs::remove(bundle() / "uv");
  auto missing = bootstrap();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "RUNTIME_BOOTSTRAP_MISSING: bundled uv binary not found at " + (bundle() / "uv").string());

  // Without a resource folder the build tree's bundle is used.
  auto dev_only = ensure_runtime_bootstrap(Result<fs::path>(fail("no resource folder")));
  ASSERT_TRUE(dev_only) << dev_only.error();
  // The reported path still contains "..", so it is joined as text and not normalized; comparing
  // it with a canonical path would fail.
  EXPECT_EQ(dev_only->source_uv_path, (dev_source / ".." / "runtime-bootstrap" / std::string(kRuntimeTarget) / "uv").string());
}

TEST_F(BootstrapTest, AFailedCopyReportsTheSystemTextAndTheNextCallCopiesAgain) {
  // The injector returns an errno to force, or 0 to let the step go on. Only the rename that puts
  // uv in place fails here.
  auto previous = set_file_fault_injector([](FileFault point, const fs::path& path) {
    return point == FileFault::rename && path.filename() == "uv" ? EACCES : 0;
  });
  auto failed = bootstrap();
  // Put back before the first assertion: ASSERT leaves the test at once, and the fault would stay
  // active for later tests.
  set_file_fault_injector(previous);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Permission denied (os error 13)");
  EXPECT_EQ(runtime_activity_count(), 0u);
  auto repaired = bootstrap();
  ASSERT_TRUE(repaired) << repaired.error();
  // "installed" rather than "ready" shows that the interrupted copy wasn't taken for a finished
  // one.
  EXPECT_EQ(repaired->status, "installed");
}

// ---- Managed CPython ---------------------------------------------------------------------

class ManagedPythonTest : public BootstrapTest {
 protected:
  fs::path python_dir() const { return home_.path() / "Documents/Halvet/runtime/python"; }
  // Swaps in a fake with another script. The counter gives each one a new call folder, so calls()
  // starts empty, and the bundle is rewritten because install() bootstraps from it.
  void rebundle(FakeUvScript script) {
    fake_ = FakeUv(home_.path() / ("calls-" + std::to_string(++bundles_)), std::move(script));
    fake_.write_bundle(resources());
  }
  Result<ManagedPythonStatus> install(std::string_view version = "3.11") {
    return install_managed_python(Result<fs::path>(resources()), version);
  }
  int bundles_ = 0;
};

// Checks the command line and environment the tool receives, then that a second request finds the
// interpreter on disk without running the tool again.
TEST_F(ManagedPythonTest, InstallsOnceThroughThePackageToolWithItsEnvironment) {
  rebundle({.install_version = "3.11.4"});
  // Set only to show that it is not handed to the child process.
  ScopedEnv key("LLM_API_KEY", "sk-secret");
  // The blanks around the value must be trimmed before it is copied to the tool's variables.
  ScopedEnv index("HALVET_PIP_INDEX_URL", "  /srv/wheels ");
  // Already has a value, so the alias must leave it alone while it fills UV_DEFAULT_INDEX and
  // PIP_INDEX_URL.
  ScopedEnv set_target("UV_INDEX_URL", "file:///mine");
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->status, "installed");
  EXPECT_EQ(installed->python_version, "3.11");
  EXPECT_EQ(installed->python_path, (python_dir() / "cpython-3.11.4-linux-x86_64-gnu/bin/python3").string());
  EXPECT_EQ(installed->uv_path, (bin() / "uv").string());
  EXPECT_EQ(installed->install_dir, python_dir().string());

  auto calls = fake_.calls();
  // Must be an ASSERT, because the lines below index the first call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"python", "install", "3.11"}));
  const auto& env = calls[0].env;
  const fs::path cache = home_.path() / "Documents/Halvet/runtime/cache";
  EXPECT_EQ(env.at("UV_CACHE_DIR"), (cache / "uv").string());
  EXPECT_EQ(env.at("UV_PYTHON_CACHE_DIR"), (cache / "python").string());
  EXPECT_EQ(env.at("UV_PYTHON_INSTALL_DIR"), python_dir().string());
  EXPECT_EQ(env.at("UV_PYTHON_INSTALL_BIN"), "false");
  EXPECT_EQ(env.at("UV_DEFAULT_INDEX"), "/srv/wheels");
  EXPECT_EQ(env.at("UV_INDEX_URL"), "file:///mine");
  EXPECT_EQ(env.at("PIP_INDEX_URL"), "/srv/wheels");
  EXPECT_FALSE(env.contains("LLM_API_KEY"));

  auto again = install();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "ready");
  EXPECT_EQ(again->python_path, installed->python_path);
  // Still one recorded call: the request was answered from the folder on disk.
  EXPECT_EQ(fake_.calls().size(), 1u);
  EXPECT_EQ(runtime_activity_count(), 0u);
}

// Covers the tool failing and the tool reporting success without the wanted result. In the second
// kind the lookup after the install decides, not the exit code.
TEST_F(ManagedPythonTest, PackageToolFailuresAreReportedWithTheirStandardError) {
  const std::string long_error(5000, 'e');
  struct Case {
    const char* name;
    FakeUvScript script;
    std::string error;
  };
  // Standard error is cut to 2000 characters plus "..." when longer, so 5000 become 2003. Shorter
  // text is kept as it is, final newline included.
  const Case cases[] = {
      {"exit 1 with a long error", {.exit_code = 1, .stderr_text = long_error},
       "RUNTIME_PYTHON_INSTALL_FAILED: " + long_error.substr(0, 2000) + "..."},
      {"exit 2 with a short error", {.exit_code = 2, .stderr_text = "no local CPython 3.11\n"},
       "RUNTIME_PYTHON_INSTALL_FAILED: no local CPython 3.11\n"},
      {"success without an interpreter", {.exit_code = 0},
       "RUNTIME_PYTHON_INSTALL_FAILED: managed Python 3.11 not found under " + python_dir().string() + " after install"},
      {"another version installed", {.install_version = "3.12.1"},
       "RUNTIME_PYTHON_INSTALL_FAILED: managed Python 3.11 not found under " + python_dir().string() + " after install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An interpreter left by another case would let the request succeed without the tool.
    fs::remove_all(python_dir());
    rebundle(c.script);
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(runtime_activity_count(), 0u);
  }
}

TEST_F(ManagedPythonTest, ABootstrapFailureEndsTheInstallBeforeThePackageToolRuns) {
  fs::remove(bundle() / "manifest.json");
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("RUNTIME_BOOTSTRAP_MISSING: bundled uv manifest not found at "));
  EXPECT_TRUE(fake_.calls().empty());
}

class FindPythonTest : public ::testing::Test {
 protected:
  // Writes a plain file without execute permission, which the lookup still accepts: it goes by
  // name and place. The second parameter lets a case create bin/python, or a folder with no
  // interpreter at all.
  fs::path interpreter(const std::string& folder, const char* file = "bin/python3") {
    fs::path path = dir_.path() / "python" / folder / file;
    put(path, "#!/bin/sh\n");
    return path;
  }
  testing::TempDir dir_;
};

// An exact version folder beats any patch folder. Among patches the greatest path text wins, not
// the greatest number: "3.11.9" is above "3.11.10" because '9' sorts after '1'.
TEST_F(FindPythonTest, ExactBeforePatchThenTheGreatestPatchByPathText) {
  const fs::path root = dir_.path() / "python";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, const char*>> folders;  // folder, interpreter file
    const char* version;
    std::optional<std::string> found;  // below root
  };
  // "cpython-3.110-x" begins with the text "cpython-3.11" and must still not match, and the prefix
  // is case-sensitive, so "CPython" is ignored too.
  const Case cases[] = {
      {"exact beats patches", {{"cpython-3.11.9-x", "bin/python3"}, {"cpython-3.11-x", "bin/python3"}},
       "3.11", "cpython-3.11-x/bin/python3"},
      {"3.11.9 sorts above 3.11.10", {{"cpython-3.11.9-x", "bin/python3"}, {"cpython-3.11.10-x", "bin/python3"}},
       "3.11", "cpython-3.11.9-x/bin/python3"},
      {"bin/python when there is no python3", {{"cpython-3.11.2-x", "bin/python"}}, "3.11", "cpython-3.11.2-x/bin/python"},
      {"other versions and names ignored",
       {{"cpython-3.110-x", "bin/python3"}, {"pypy-3.11-x", "bin/python3"}, {"CPython-3.11-x", "bin/python3"}},
       "3.11", std::nullopt},
      {"a folder without an interpreter", {{"cpython-3.11.1-x", "lib/os.py"}}, "3.11", std::nullopt},
      {"exact version text", {{"cpython-3.11.4-x", "bin/python3"}}, "3.11.4", "cpython-3.11.4-x/bin/python3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& [folder, file] : c.folders) interpreter(folder, file);
    auto found = find_python_in_dir(root, c.version);
    ASSERT_TRUE(found) << found.error();
    if (c.found) {
      // There are two layers: the Result says whether the folder could be read, the optional
      // inside it whether anything matched. Both are checked before the double dereference.
      ASSERT_TRUE(*found);
      EXPECT_EQ(**found, root / *c.found);
    } else {
      EXPECT_FALSE(*found) << **found;
    }
  }
}

// Tells three outcomes apart: a missing folder is an empty success, a link leading out of the
// folder is skipped, and a folder that can't be read is an error.
TEST_F(FindPythonTest, MissingFolderIsNothingAndLinksOutAreIgnored) {
  auto missing = find_python_in_dir(dir_.path() / "absent", "3.11");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  const fs::path root = dir_.path() / "python";
  const fs::path outside = dir_.path() / "elsewhere" / "cpython-3.11.7-x";
  put(outside / "bin/python3", "#!/bin/sh\n");
  fs::create_directories(root);
  fs::create_directory_symlink(outside, root / "cpython-3.11.7-x");
  auto linked_out = find_python_in_dir(root, "3.11");
  ASSERT_TRUE(linked_out);
  EXPECT_FALSE(*linked_out);

  // A link that stays inside the folder counts, and the path is returned as built.
  interpreter("real-3.11.8");
  // "real-3.11.8" lacks the cpython- prefix, so only this link can match. The outward 3.11.7 link
  // is still in the folder and must still be skipped.
  fs::create_directory_symlink(root / "real-3.11.8", root / "cpython-3.11.8-x");
  auto linked_in = find_python_in_dir(root, "3.11");
  ASSERT_TRUE(linked_in);
  ASSERT_TRUE(*linked_in);
  EXPECT_EQ(**linked_in, root / "cpython-3.11.8-x/bin/python3");

  auto previous = set_file_fault_injector([](FileFault point, const fs::path&) { return point == FileFault::read_dir ? EACCES : 0; });
  auto unreadable = find_python_in_dir(root, "3.11");
  set_file_fault_injector(previous);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Permission denied (os error 13)");
}

// ---- Package-index variables ----------------------------------------------------------------

TEST(PackageIndexEnvTest, AliasesFillOnlyUnsetTargetsInTableOrder) {
  // Sources and targets together. Every name is set or cleared for each case, so values from the
  // caller's shell can't change the result.
  const std::vector<std::string> all = {"HALVET_PIP_INDEX_URL", "HALVET_PIP_EXTRA_INDEX_URL", "HALVET_PIP_INDEX_STRATEGY",
                                        "HALVET_UV_PYTHON_INSTALL_MIRROR", "UV_DEFAULT_INDEX", "UV_INDEX_URL", "PIP_INDEX_URL",
                                        "UV_INDEX", "UV_EXTRA_INDEX_URL", "PIP_EXTRA_INDEX_URL", "UV_INDEX_STRATEGY",
                                        "UV_PYTHON_INSTALL_MIRROR"};
  struct Case {
    const char* name;
    std::map<std::string, std::string> set;
    // What the aliases alone supply, as against the next field, which also holds the standard
    // variables that already had a value.
    EnvList overrides;
    EnvList collected;
  };
  // In the collected list, standard variables that already have a value come first and the alias
  // values follow: with UV_INDEX_URL at "/own", it stands before UV_DEFAULT_INDEX and
  // PIP_INDEX_URL.
  const Case cases[] = {
      {"nothing set", {}, {}, {}},
      {"alias trimmed into its three targets", {{"HALVET_PIP_INDEX_URL", "  /w  "}},
       {{"UV_DEFAULT_INDEX", "/w"}, {"UV_INDEX_URL", "/w"}, {"PIP_INDEX_URL", "/w"}},
       {{"UV_DEFAULT_INDEX", "/w"}, {"UV_INDEX_URL", "/w"}, {"PIP_INDEX_URL", "/w"}}},
      {"a set target keeps its value", {{"HALVET_PIP_INDEX_URL", "/w"}, {"UV_INDEX_URL", "/own"}},
       {{"UV_DEFAULT_INDEX", "/w"}, {"PIP_INDEX_URL", "/w"}},
       {{"UV_INDEX_URL", "/own"}, {"UV_DEFAULT_INDEX", "/w"}, {"PIP_INDEX_URL", "/w"}}},
      {"a blank target counts as unset", {{"HALVET_PIP_INDEX_STRATEGY", "first"}, {"UV_INDEX_STRATEGY", "  "}},
       {{"UV_INDEX_STRATEGY", "first"}}, {{"UV_INDEX_STRATEGY", "first"}}},
      {"a blank source is ignored", {{"HALVET_PIP_EXTRA_INDEX_URL", " \t"}}, {}, {}},
      {"all four sources", {{"HALVET_PIP_INDEX_URL", "a"}, {"HALVET_PIP_EXTRA_INDEX_URL", "b"},
                            {"HALVET_PIP_INDEX_STRATEGY", "c"}, {"HALVET_UV_PYTHON_INSTALL_MIRROR", "d"}},
       {{"UV_DEFAULT_INDEX", "a"}, {"UV_INDEX_URL", "a"}, {"PIP_INDEX_URL", "a"}, {"UV_INDEX", "b"},
        {"UV_EXTRA_INDEX_URL", "b"}, {"PIP_EXTRA_INDEX_URL", "b"}, {"UV_INDEX_STRATEGY", "c"},
        {"UV_PYTHON_INSTALL_MIRROR", "d"}},
       {{"UV_DEFAULT_INDEX", "a"}, {"UV_INDEX_URL", "a"}, {"PIP_INDEX_URL", "a"}, {"UV_INDEX", "b"},
        {"UV_EXTRA_INDEX_URL", "b"}, {"PIP_EXTRA_INDEX_URL", "b"}, {"UV_INDEX_STRATEGY", "c"},
        {"UV_PYTHON_INSTALL_MIRROR", "d"}}},
      {"a standard variable trimmed", {{"PIP_EXTRA_INDEX_URL", " /x "}}, {}, {{"PIP_EXTRA_INDEX_URL", "/x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the settings alive until the end of the iteration, so both readers see the same
    // environment. The names are distinct, so the order in which they are restored doesn't matter.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& name : all) {
      auto it = c.set.find(name);
      env.push_back(std::make_unique<ScopedEnv>(name, it == c.set.end() ? std::nullopt : std::optional(it->second)));
    }
    EXPECT_EQ(read_pip_index_overrides(), c.overrides);
    EXPECT_EQ(collect_package_index_env(), c.collected);
  }
}

TEST_F(ManagedPythonTest, AFolderThatCannotBeMadeLeavesTheCommandUnchanged) {
  // A regular file where a parent folder should be makes creating "blocked/cache" fail, whatever
  // the user's permissions.
  put(home_.path() / "blocked", "a file");
  platform::SpawnOptions command;
  command.argv = {"uv"};
  Status applied = apply_uv_env(command, home_.path() / "blocked" / "cache");
  ASSERT_FALSE(applied);
  // The environment is still unset, so a failed call leaves no half-filled list behind on the
  // command.
  EXPECT_FALSE(command.env);
}

TEST(RuntimeActivityGuardTest, EachGuardHoldsOneCountUntilItEnds) {
  // Compared with the starting value rather than zero, so the test doesn't depend on what else in
  // the process holds a guard.
  const auto before = runtime_activity_count();
  {
    RuntimeActivityGuard a;
    RuntimeActivityGuard b;
    EXPECT_EQ(runtime_activity_count(), before + 2);
  }
  EXPECT_EQ(runtime_activity_count(), before);
}

}  // namespace
}  // namespace halvet
