// Seeding the MCP state file on a first start.
#include "main/mcp_seed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/scoped_env.h"
#include "support/test_support.h"
#include "main/startup_log_recorder.h"

namespace halvet::startup {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// Checks how a prepared MCP state file is copied into the user's folder on a first start. Anything
// already at the target ends the work; otherwise the candidates are tried in order, development
// before bundled, and the first regular file is copied byte for byte. The fixture lays out the
// resources, a checkout and a home below one temporary folder, and tests compare the target's
// bytes, the log lines and the error text. Seeding, skipping and finding no seed all count as
// success with one log line, while a file system failure returns an error and logs nothing.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class McpSeedTest : public ::testing::Test {
 protected:
  // The ".." of the development candidate is resolved by the file system, so the source
  // folder has to exist as it does in a real checkout.
  McpSeedTest() { fs::create_directories(dev_source()); }
  fs::path resources() const { return root_.path() / "resources"; }
  fs::path bundled_seed() const { return resources() / "mcp" / ".state" / "servers.json"; }
  // The development variable names the source folder; its seed sits one folder above.
  fs::path dev_source() const { return root_.path() / "checkout" / "src-app"; }
  fs::path dev_seed() const { return root_.path() / "checkout" / "mcp" / ".state" / "servers.json"; }
  fs::path mcp_dir() const { return root_.path() / "home" / "mcp"; }
  fs::path target() const { return mcp_dir() / ".state" / "servers.json"; }

  Status seed() { return seed_mcp_state(Result<fs::path>(resources()), mcp_dir(), recorder_.seam()); }

  testing::TempDir root_;
  // Unset by default, so a value in the environment of whoever runs the tests has no effect. Tests
  // that need it set another ScopedEnv on top.
  ScopedEnv dev_{std::string(kDevSourceDirVar), std::nullopt};
  testing::StartupLogRecorder recorder_;
};

TEST_F(McpSeedTest, CandidatesFollowTheDevelopmentVariableAndTheResourceFolder) {
  struct Case {
    std::optional<std::string> dev;
    bool resource_known;
    std::vector<std::pair<std::string, std::string>> expected;  // path, label
  };
  // A value of blanks counts as unset, and blanks around a real value are trimmed. The ".." stays
  // in the path as written. An unknown resource folder only removes the bundled candidate, so the
  // development one can stand alone or the list can be empty.
  const std::vector<Case> cases = {
      {std::nullopt, true, {{"/res/mcp/.state/servers.json", "bundled"}}},
      {" \t ", true, {{"/res/mcp/.state/servers.json", "bundled"}}},
      {"  /work/src-app \n", true,
       {{"/work/src-app/../mcp/.state/servers.json", "dev"}, {"/res/mcp/.state/servers.json", "bundled"}}},
      {"/work/src-app", false, {{"/work/src-app/../mcp/.state/servers.json", "dev"}}},
      {std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    ScopedEnv dev(std::string(kDevSourceDirVar), c.dev);
    // Both branches are written as Result, because the conditional operator needs one common type.
    const Result<fs::path> resource_dir =
        c.resource_known ? Result<fs::path>(fs::path("/res")) : Result<fs::path>(fail("no resource folder"));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& candidate : mcp_seed_candidates(resource_dir)) got.emplace_back(candidate.path.string(), candidate.label);
    EXPECT_EQ(got, c.expected) << "dev=" << c.dev.value_or("(unset)") << " resource=" << c.resource_known;
  }
}

TEST_F(McpSeedTest, FirstStartCopiesTheBundledSeedAndCreatesTheStateFolder) {
  // The space after the colon would be lost if the file were parsed and written again, so the
  // comparison below also shows a plain copy.
  write(bundled_seed(), R"({"servers": {}})");
  ASSERT_TRUE(seed().has_value());
  EXPECT_EQ(slurp(target()), R"({"servers": {}})");
  EXPECT_EQ(recorder_.lines(), std::vector<std::string>{R"(INFO resource.init {"service":"mcp","status":"mcp_seeded:bundled"})"});
  // Only the state file: no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(target().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(McpSeedTest, DevelopmentSeedWinsOverTheBundledOne) {
  write(bundled_seed(), "bundled");
  write(dev_seed(), "dev {not even json");  // copied as bytes, never parsed
  ScopedEnv dev(std::string(kDevSourceDirVar), " " + dev_source().string() + " ");
  ASSERT_TRUE(seed().has_value());
  EXPECT_EQ(slurp(target()), "dev {not even json");
  EXPECT_EQ(recorder_.lines(), std::vector<std::string>{R"(INFO resource.init {"service":"mcp","status":"mcp_seeded:dev"})"});
}

TEST_F(McpSeedTest, AFolderAtACandidatePlaceIsSkipped) {
  // The path exists, so a check for existence alone would choose it and then fail to copy. Only a
  // regular file qualifies, and the search goes on to the bundled seed.
  fs::create_directories(dev_seed());  // a folder named servers.json
  write(bundled_seed(), "bundled");
  ScopedEnv dev(std::string(kDevSourceDirVar), dev_source().string());
  ASSERT_TRUE(seed().has_value());
  EXPECT_EQ(slurp(target()), "bundled");
  EXPECT_EQ(recorder_.lines(), std::vector<std::string>{R"(INFO resource.init {"service":"mcp","status":"mcp_seeded:bundled"})"});
}

TEST_F(McpSeedTest, AnythingAlreadyAtTheTargetIsLeftAlone) {
  write(bundled_seed(), "bundled");
  // Pairs a way to occupy the target with a check that it was left as it was.
  struct Existing {
    std::string what;
    std::function<void()> make;
    std::function<bool()> unchanged;
  };
  const std::vector<Existing> existing = {
      {"empty file", [&] { write(target(), ""); }, [&] { return fs::is_regular_file(target()) && slurp(target()).empty(); }},
      {"damaged file", [&] { write(target(), "{broken"); }, [&] { return slurp(target()) == "{broken"; }},
      {"folder", [&] { fs::create_directories(target()); }, [&] { return fs::is_directory(target()); }},
      {"dangling link",
       [&] {
         // Following the link would report that nothing exists, so the target has to be examined
         // without following it. Otherwise the user's link would be taken for a free place.
         fs::create_directories(target().parent_path());
         fs::create_symlink(root_.path() / "nowhere", target());
       },
       [&] { return fs::is_symlink(target()) && !fs::exists(target()); }},
  };
  for (const auto& e : existing) {
    // Clears what the previous case left; a link is removed as a link, not followed.
    fs::remove_all(mcp_dir());
    e.make();
    // Each case expects exactly one line, so it cannot share the fixture's recorder.
    testing::StartupLogRecorder recorder;
    ASSERT_TRUE(seed_mcp_state(Result<fs::path>(resources()), mcp_dir(), recorder.seam()).has_value()) << e.what;
    EXPECT_EQ(recorder.lines(),
              std::vector<std::string>{R"(INFO resource.init {"service":"mcp","status":"mcp_seed_skip:existing"})"})
        << e.what;
    EXPECT_TRUE(e.unchanged()) << e.what;
  }
}

TEST_F(McpSeedTest, NoSeedAvailableIsAWarningNotAnError) {
  ScopedEnv dev(std::string(kDevSourceDirVar), dev_source().string());  // no file there either
  const Status st = seed_mcp_state(Result<fs::path>(fail("no resource folder")), mcp_dir(), recorder_.seam());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(recorder_.lines(), std::vector<std::string>{R"(WARN resource.init {"service":"mcp","status":"mcp_seed_missing"})"});
  // With nothing to copy, not even the folder is created, so a later start finds the place still
  // free.
  EXPECT_FALSE(fs::exists(mcp_dir()));
}

TEST_F(McpSeedTest, StateFolderThatCannotBeCreatedIsTheOperatingSystemError) {
  write(bundled_seed(), "bundled");
  // A file with the folder's name, while a valid seed is available, so the failure can only come
  // from preparing the target.
  write(mcp_dir() / ".state", "a file where the folder belongs");
  const Status st = seed();
  ASSERT_FALSE(st.has_value());
  // The target's parent is a file: lstat of the target fails, so no skip; mkdir refuses.
  EXPECT_EQ(st.error(), "File exists (os error 17)");
  EXPECT_TRUE(recorder_.lines().empty());
}

TEST_F(McpSeedTest, CopyFailureNamesBothPathsAndLeavesNoPartialFile) {
  // A regular file whose read fails: the kernel's memory file of this process at offset 0.
  fs::create_directories(bundled_seed().parent_path());
  // The link leads to something that counts as a regular file and can be opened. Only reading
  // fails, since address 0 is not mapped, so the error comes after the state folder has been made.
  fs::create_symlink("/proc/self/mem", bundled_seed());
  const Status st = seed();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "Failed to seed MCP state from '" + bundled_seed().string() + "' to '" + target().string() +
                            "': Input/output error (os error 5)");
  EXPECT_TRUE(recorder_.lines().empty());
  // Neither the target nor a temporary file may remain. A partial target would be taken for an
  // existing state file on the next start, and seeding would then be skipped.
  EXPECT_TRUE(fs::is_empty(target().parent_path()));
}

}  // namespace
}  // namespace halvet::startup
