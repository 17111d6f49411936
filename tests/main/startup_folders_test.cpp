// Start-up folders, the MCP seed inside them, and the resource folder's Python assets.
#include "main/startup_folders.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "infra/time.h"
#include "main/startup_log_recorder.h"
#include "platform/shell/app.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::slurp;

// Creates the missing parent folders first, so tests can name a deep path directly. An existing
// file is replaced, and binary mode keeps the bytes as given, which the later comparisons with
// slurp rely on.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// ---- Python assets of the resource folder --------------------------------------------

TEST(ResourcePythonAssets, RecordsThePythonFolderOnceAndLogsEachOutcome) {
  testing::TempDir root;
  const fs::path with_dir = root.path() / "a";
  const fs::path with_file = root.path() / "b";
  const fs::path without = root.path() / "c";
  fs::create_directories(with_dir / "runtime-bootstrap" / "python");
  write_text(with_file / "runtime-bootstrap" / "python", "a file counts too");
  fs::create_directories(without / "runtime-bootstrap");
  // Ten characters over the 120 that the log keeps: the expected line holds 120 of them followed
  // by the truncation mark.
  const std::string long_error(130, 'e');

  // One row per outcome. resource_dir may itself be a failure, already_set fills the cell
  // beforehand, and stored is what the cell must hold afterwards, with nullopt for a cell that
  // stays empty.
  struct Case {
    std::string name;
    Result<fs::path> resource_dir;
    bool already_set;
    std::string logged;
    std::optional<fs::path> stored;
  };
  const std::string python_a = (with_dir / "runtime-bootstrap" / "python").string();
  const std::string python_b = (with_file / "runtime-bootstrap" / "python").string();
  // The path field is expected when a path could be formed and used or found missing. It is absent
  // when the resource folder is unknown or the cell was already set, and in that last case the
  // earlier value must survive.
  const std::vector<Case> cases = {
      {"folder present", with_dir, false,
       R"(INFO resource.init {"path":")" + python_a +
           R"(","service":"runtime","status":"runtime_bootstrap_python_dir_set"})",
       with_dir / "runtime-bootstrap" / "python"},
      {"file present", with_file, false,
       R"(INFO resource.init {"path":")" + python_b +
           R"(","service":"runtime","status":"runtime_bootstrap_python_dir_set"})",
       with_file / "runtime-bootstrap" / "python"},
      {"missing", without, false,
       R"(WARN resource.init {"path":")" + (without / "runtime-bootstrap" / "python").string() +
           R"(","service":"runtime","status":"runtime_bootstrap_python_dir_missing"})",
       std::nullopt},
      {"resource folder unknown", fail(long_error), false,
       R"(WARN resource.init {"error_code":")" + std::string(120, 'e') +
           R"(...[truncated]","service":"runtime","status":"runtime_bootstrap_python_dir_resource_dir_failed"})",
       std::nullopt},
      {"already set", with_dir, true,
       R"(WARN resource.init {"service":"runtime","status":"runtime_bootstrap_python_dir_already_set"})",
       fs::path("/earlier")},
  };
  for (const auto& c : cases) {
    // A new cell for each row, because a write-once cell that took a path in one row would turn
    // the next one into the "already set" case.
    WriteOncePath cell;
    if (c.already_set) {
      ASSERT_TRUE(cell.store("/earlier"));
    }
    testing::StartupLogRecorder recorder;
    record_python_asset_dir(c.resource_dir, cell, recorder.seam());
    // The complete list of lines is compared, so a second line fails the row just as a wrong one
    // does.
    EXPECT_EQ(recorder.lines(), std::vector<std::string>{c.logged}) << c.name;
    EXPECT_EQ(cell.get(), c.stored) << c.name;
  }
}

// ---- prepare_app_folders with fake neighbours -----------------------------------------

class PrepareFoldersTest : public ::testing::Test {
 public:
  fs::path data() const { return root_.path() / "Halvet"; }
  fs::path shell_dir() const { return root_.path() / "share" / "com.halvet.desktop"; }

  // Resolvers that hand out paths below the temporary folder without creating them, so
  // the step's own creation is what the test sees.
  StartupFolderSeams seams() {
    // The folder resolvers only compute paths. The four steps after them append to calls_ and
    // return a result held in the fixture, so a test can steer them and then read the order in
    // which they ran.
    StartupFolderSeams s;
    // The returned resolver outlives this call, so rel is captured by value. data() is evaluated
    // when the resolver runs, and the lambdas hold this, so the seams must not be used after the
    // fixture is gone.
    const auto at = [this](fs::path rel) { return [this, rel]() -> Result<fs::path> { return data() / rel; }; };
    s.app_data_dir = [this]() -> Result<fs::path> { return shell_dir(); };
    s.app_workspaces_dir = at("workspaces");
    s.skills_dir = at("skills");
    s.hub_skills_dir = at(".skills");
    s.hub_skills_state_dir = at(".skills/.state");
    s.mcp_dir = at("mcp");
    s.runtime_root = at("runtime");
    s.runtime_bin_root = at("runtime/bin");
    s.runtime_cache_dir = at("runtime/cache");
    s.managed_python_dir = at("runtime/python");
    s.runtime_workspaces_dir = at("runtime/workspaces");
    // The seed gets the MCP folder as an argument. Recording it relative to data() gives "seed
    // mcp" and so also checks which folder was passed.
    s.seed_mcp_state = [this](const fs::path& mcp, const StartupLog&) {
      calls_.push_back("seed " + mcp.lexically_relative(data()).string());
      return seed_result_;
    };
    s.load_global_rules_overview = [this] {
      calls_.push_back("rules");
      return rules_result_;
    };
    s.runtime_paths = [this] {
      calls_.push_back("runtime_paths");
      return runtime_paths_result_;
    };
    s.ensure_runtime_bootstrap = [this] {
      calls_.push_back("ensure");
      return ensure_result_;
    };
    s.log = recorder_.seam();
    return s;
  }

  // Lists what exists on disk, files included, as sorted paths relative to data(). The shell
  // folder lies outside that tree and is shown as "(shell)".
  std::vector<std::string> created() const {
    std::vector<std::string> out;
    if (fs::exists(shell_dir())) out.push_back("(shell)");
    // The recursive iterator throws on a missing folder, so a run that stopped before creating
    // anything below data() has to return here.
    if (!fs::exists(data())) return out;
    for (auto it = fs::recursive_directory_iterator(data()); it != fs::recursive_directory_iterator(); ++it) {
      out.push_back(it->path().lexically_relative(data()).string());
    }
    // Directory iteration has no fixed order, so the list is sorted before it is compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir root_;
  // The clock stands still unless a test advances it, which makes dur_ms an exact value: 0 by
  // default.
  ScopedFakeClock clock_{from_epoch_ms(1'780'000'000'000)};
  testing::StartupLogRecorder recorder_;
  std::vector<std::string> calls_;
  // The fake steps read these members when they are called, not when seams() is built, so a test
  // may still change them after taking the seams.
  Status seed_result_ = ok();
  Status rules_result_ = ok();
  Status runtime_paths_result_ = ok();
  Result<std::string> ensure_result_ = std::string("installed");
};

// The folders mcp/.state, skills/.state and skills/.trash have no resolver in seams(). Their
// presence shows that the step derives them from the mcp and skills paths.
const std::vector<std::string> kAllFolders = {
    "(shell)",       ".skills",       ".skills/.state", "mcp",          "mcp/.state",
    "runtime",       "runtime/bin",   "runtime/cache",  "runtime/python", "runtime/workspaces",
    "skills",        "skills/.state", "skills/.trash",  "workspaces",
};

TEST_F(PrepareFoldersTest, CreatesEveryFolderThenRunsTheLaterStepsAndTimesTheWhole) {
  auto s = seams();
  // The old resolver is copied out and captured by value. Calling s.mcp_dir from inside its own
  // replacement would call the replacement again without end.
  auto mcp = s.mcp_dir;
  s.mcp_dir = [&, mcp] {
    clock_.advance(1234ms);  // the monotonic clock moves while the step runs
    return mcp();
  };
  // The fake clock moves 1234 ms while the MCP folder is being resolved, so the logged duration
  // shows that timing starts before the resolvers run and ends after them.
  ASSERT_TRUE(prepare_app_folders(s).has_value());
  std::vector<std::string> expected = kAllFolders;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(created(), expected);
  EXPECT_EQ(calls_, (std::vector<std::string>{"seed mcp", "rules", "runtime_paths", "ensure"}));
  EXPECT_EQ(recorder_.lines(), std::vector<std::string>{R"(INFO resource.init {"dur_ms":1234,"status":"ok"})"});

  // A second start finds everything in place and changes nothing.
  write_text(data() / "skills" / ".state" / "kept", "x");
  // Fresh seams bring back the plain MCP resolver, so no time passes and dur_ms is 0. The file
  // placed in skills/.state must come through unchanged.
  ASSERT_TRUE(prepare_app_folders(seams()).has_value());
  EXPECT_EQ(slurp(data() / "skills" / ".state" / "kept"), "x");
  EXPECT_EQ(recorder_.lines().back(), R"(INFO resource.init {"dur_ms":0,"status":"ok"})");
}

// Two kinds of failure are told apart. Folder, seed and runtime path failures end the run with a
// "failed" line, while global rules and package tool failures log a warning and the run still ends
// with the ok line.
TEST_F(PrepareFoldersTest, EachFailureIsLoggedAndOnlyTheStepsItEndsAreSkipped) {
  const std::string long_error(200, 'z');
  // A 200-character error is expected as its first 120 characters plus the mark.
  const std::string cut = std::string(120, 'z') + "...[truncated]";
  const auto failed = [](const std::string& code) {
    return R"(WARN resource.init {"dur_ms":0,"error_code":")" + code + R"(","status":"failed"})";
  };
  const std::string ok_line = R"(INFO resource.init {"dur_ms":0,"status":"ok"})";
  // set_up breaks one thing, through the fixture or the seams. calls lists the steps still
  // reached, and mcp_state_created tells whether the run got as far as mcp/.state.
  struct Case {
    std::string name;
    std::function<void(PrepareFoldersTest&, StartupFolderSeams&)> set_up;
    std::vector<std::string> calls;
    std::vector<std::string> logged;
    bool mcp_state_created;
  };
  // The rows follow the run's progress. A failing runtime_root leaves even mcp/.state uncreated,
  // so that path is resolved before the MCP folders are made. A failed seed stops before "rules",
  // and failed runtime paths stop before "ensure". A rules failure leaves all four calls in place.
  const std::vector<Case> cases = {
      {"shell data folder",
       [](PrepareFoldersTest&, StartupFolderSeams& s) { s.app_data_dir = []() -> Result<fs::path> { return fail("no data folder"); }; },
       {}, {failed("no data folder")}, false},
      {"a resolver",
       [&](PrepareFoldersTest&, StartupFolderSeams& s) { s.runtime_root = [&]() -> Result<fs::path> { return fail(long_error); }; },
       {}, {failed(cut)}, false},
      {"MCP folder blocked by a file",
       [](PrepareFoldersTest& t, StartupFolderSeams&) { write_text(t.data() / "mcp", "not a folder"); },
       {}, {failed("File exists (os error 17)")}, false},
      {"seed",
       [](PrepareFoldersTest& t, StartupFolderSeams&) { t.seed_result_ = fail("Failed to seed MCP state"); },
       {"seed mcp"}, {failed("Failed to seed MCP state")}, true},
      {"runtime folders",
       [](PrepareFoldersTest& t, StartupFolderSeams&) { t.runtime_paths_result_ = fail("Permission denied (os error 13)"); },
       {"seed mcp", "rules", "runtime_paths"}, {failed("Permission denied (os error 13)")}, true},
      {"global rules",
       [&](PrepareFoldersTest& t, StartupFolderSeams&) { t.rules_result_ = fail(long_error); },
       {"seed mcp", "rules", "runtime_paths", "ensure"},
       {R"(WARN resource.init {"error_code":")" + cut + R"(","service":"global_rules","status":"global_rules_init_failed"})",
        ok_line},
       true},
      {"package tool",
       [](PrepareFoldersTest& t, StartupFolderSeams&) { t.ensure_result_ = fail("RUNTIME_BOOTSTRAP_CHECKSUM_MISMATCH"); },
       {"seed mcp", "rules", "runtime_paths", "ensure"},
       {R"(WARN resource.init {"error_code":"RUNTIME_BOOTSTRAP_CHECKSUM_MISMATCH","service":"runtime","status":"runtime_bootstrap_failed"})",
        ok_line},
       true},
  };
  for (const auto& c : cases) {
    // The rows share one fixture, so the folders, the recorded calls and the results are put back
    // before each. Removing data() also clears the plain file that the blocked row leaves at mcp.
    fs::remove_all(data());
    fs::remove_all(shell_dir());
    calls_.clear();
    seed_result_ = rules_result_ = runtime_paths_result_ = ok();
    ensure_result_ = std::string("ready");
    testing::StartupLogRecorder recorder;
    auto s = seams();
    s.log = recorder.seam();
    // set_up comes last, after the seams are built and the results reset; otherwise the reset or
    // the new seams would undo the failure it plants.
    c.set_up(*this, s);

    const Status st = prepare_app_folders(s);
    // The expected return value is read off the last expected line: success exactly when that is
    // the ok line, even if a warning stands before it.
    EXPECT_EQ(st.has_value(), c.logged.back() == ok_line) << c.name;
    EXPECT_EQ(calls_, c.calls) << c.name;
    EXPECT_EQ(recorder.lines(), c.logged) << c.name;
    // In the blocked row mcp is a file, so the path below it is simply not a directory and the
    // check yields false.
    EXPECT_EQ(fs::is_directory(data() / "mcp" / ".state"), c.mcp_state_created) << c.name;
  }
}

TEST_F(PrepareFoldersTest, AFailedCreationStopsBeforeTheFoldersAfterIt) {
  // A plain file where the MCP folder should go makes its creation fail, which cuts the run at a
  // known point and exposes the order of creation.
  write_text(data() / "mcp", "not a folder");
  EXPECT_FALSE(prepare_app_folders(seams()).has_value());
  const auto made = created();
  // Created in order up to the MCP folder; nothing of the runtime.
  for (std::string folder : {"(shell)", "workspaces", "skills", "skills/.state", ".skills", ".skills/.state"}) {
    EXPECT_NE(std::find(made.begin(), made.end(), folder), made.end()) << folder;
  }
  // The skills/.trash folder is made after the MCP folder although its parent is made before it,
  // so it is missing here together with the runtime tree.
  for (std::string folder : {"skills/.trash", "runtime"}) {
    EXPECT_EQ(std::find(made.begin(), made.end(), folder), made.end()) << folder;
  }
}

// ---- the real folder helpers, seed and shell on an empty home --------------------------

TEST(AtomicWriteLeftoversAtStartup, GoFromTheFoldersTheProgramWrites) {
  testing::IsolatedHome home({.own_data_home = true});
  const fs::path root = home.path() / "Documents" / "Halvet";
  const fs::path session = root / "sessions" / "s1";
  const fs::path drops = home.path() / "drops";
  // Both temporary forms, anywhere in a session's tree: the writers' own form and the
  // twelve hex digits of earlier versions.
  const std::vector<fs::path> leftovers = {root / "sessions" / ".sessions.json.tmp-00112233aabb",
                                           session / ".chat.session.json.tmp-00112233aabb",
                                           session / "uploads" / "pasted" / ".paste-1-0-a.png.tmp-00112233aabb",
                                           session / "out" / ".report.md.tmp-4242-1700000000123456789",
                                           session / "out" / "deep" / ".data.csv.tmp-00112233aabb",
                                           root / "mcp" / ".state" / ".servers.json.tmp-00112233aabb",
                                           root / "mcp" / ".state" / ".servers.json.tmp-7-5",
                                           // the files tool's open write, an image copy and a
                                           // drop, in the names of earlier versions too
                                           session / "out" / ".page.html.tmp-4242-17",
                                           session / "out" / ".page.html.fw_17_0123456789abcdef.tmp",
                                           session / "images" / ".a-1-2.png.tmp-4242-18",
                                           session / "images" / ".a-1-2.png.0a1b2c3d.part",
                                           drops / "00112233aabb" / ".report.pdf.tmp-4242-19",
                                           drops / "445566778899" / ".0a1b2c.partial"};
  // Names of other forms stay, and so does what a link in the session points at.
  const std::vector<fs::path> kept = {session / "out" / "report.md",
                                      session / "out" / ".report.md.tmp-42",
                                      session / "out" / ".report.md.tmp-x-5",
                                      session / "out" / "report.md.tmp-1-2",
                                      session / "images" / "a-1-2.png",
                                      session / "images" / ".a-1-2.png.0A1B2C3D.part",
                                      session / "out" / ".a.0a1b2c3d.part",  // only image copies had it
                                      drops / "aabbccddeeff" / "finished.pdf",
                                      drops / "aabbccddeeff" / ".0a1b2c3.partial"};
  testing::TempDir elsewhere;
  // The name has the form of a leftover, so it would be deleted if the walk followed the link
  // placed in the session below. Its survival is the proof that links are not followed.
  const fs::path outside = elsewhere.path() / ".x.tmp-1-2";
  for (const auto& file : leftovers) write_text(file, "half");
  // These are near misses of the forms above. For example .report.md.tmp-42 has one number instead
  // of two, .tmp-x-5 has a letter where digits belong, report.md.tmp-1-2 lacks the leading dot,
  // the .part name has capital hex digits, and .0a1b2c3.partial has seven digits where the removed
  // one has six.
  for (const auto& file : kept) write_text(file, "mine");
  write_text(outside, "not the session's");
  fs::create_directory_symlink(elsewhere.path(), session / "out" / "linked");
  // The real session file sits beside its own leftover .chat.session.json.tmp-00112233aabb and
  // must outlive it.
  write_text(session / "chat.session.json", "{}");
  // Deeper than the walk goes: left alone.
  fs::path deep = session;
  // Seventeen nested folders put the file beyond the depth limit. Its name is a proper leftover
  // form, so depth is the sole reason it stays.
  for (int i = 0; i < 17; ++i) deep /= "d";
  write_text(deep / ".far.txt.tmp-1-2", "half");

  // The drop folder is passed in, while the data folder is found through the isolated home. The
  // count covers the removed files alone: the emptied drop folders are not added, and neither the
  // linked file nor the deep one is counted.
  EXPECT_EQ(remove_atomic_write_leftovers(drops), leftovers.size());
  for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
  // A drop folder that held only its unfinished file goes with it.
  EXPECT_FALSE(fs::exists(drops / "00112233aabb"));
  EXPECT_FALSE(fs::exists(drops / "445566778899"));
  // The drop folder aabbccddeeff also stays, since it still holds its finished file.
  for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(deep / ".far.txt.tmp-1-2"));
  EXPECT_TRUE(fs::exists(session / "chat.session.json"));
}

TEST(PrepareFoldersOnEmptyHome, CreatesTheFoldersSeedsTheShippedStateAndLogsOk) {
  testing::IsolatedHome home({.own_data_home = true});
  // The seed is taken from the source tree's resources, the same folder the seeded file is
  // compared with further down.
  ScopedEnv resources("HALVET_RESOURCE_DIR", std::string(HALVET_SOURCE_DIR) + "/resources");
  ScopedEnv dev(std::string(kDevSourceDirVar), std::nullopt);
  shell::ShellOptions options;
  options.open_browser = false;
  options.port = 0;
  options.print_address = false;
  options.handle_signals = false;
  shell::Builder builder({"halvet"}, options);
  auto app = builder.build({});
  ASSERT_TRUE(app.has_value()) << app.error();

  // Each call stands for one program start on the same home and app, with new seams and a new
  // recorder, so the entries returned belong to that start alone.
  const auto run = [&] {
    // The default seams supply the real resolvers, the real seed and the real runtime paths. What
    // is replaced below is the rules step, the package tool and the log.
    auto seams = default_startup_folder_seams(*app);
    // Stand-ins for the global rules file and the package tool, which come later.
    seams.load_global_rules_overview = [] { return ok(); };
    seams.ensure_runtime_bootstrap = []() -> Result<std::string> { return std::string("ready"); };
    testing::StartupLogRecorder recorder;
    seams.log = recorder.seam();
    EXPECT_TRUE(prepare_app_folders(seams).has_value());
    return recorder.entries();
  };

  // Reduces an entry to level, event and status. The duration comes from the real clock here and
  // differs between runs, so it is left out and checked separately for its type.
  const auto status_of = [](const std::vector<testing::LoggedEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.level + " " + e.event + " " + e.fields.at("status").get<std::string>());
    return out;
  };
  const auto first = run();
  EXPECT_EQ(status_of(first), (std::vector<std::string>{"INFO resource.init mcp_seeded:bundled", "INFO resource.init ok"}));
  // An assertion, because the second entry is indexed next.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[1].fields.at("dur_ms").is_number_integer());

  const fs::path root = home.path() / "Documents" / "Halvet";
  // The folders runtime/shared-envs and runtime/system-python are not in kAllFolders. They appear
  // with the real runtime paths step, which the fixture above replaces with a fake.
  for (const char* folder : {"workspaces", "skills/.state", "skills/.trash", ".skills/.state", "mcp/.state",
                             "runtime/bin", "runtime/cache", "runtime/python", "runtime/workspaces",
                             "runtime/shared-envs", "runtime/system-python"}) {
    EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
  }
  EXPECT_TRUE(fs::is_directory(home.data_home() / "com.halvet.desktop"));
  const std::string seeded = slurp(root / "mcp" / ".state" / "servers.json");
  // The seeded file must equal the shipped one byte for byte. The parse after it pins the content
  // itself: an object whose servers entry is empty.
  EXPECT_EQ(seeded, slurp(std::string(HALVET_SOURCE_DIR) + "/resources/mcp/.state/servers.json"));
  EXPECT_EQ(nlohmann::json::parse(seeded), nlohmann::json({{"servers", nlohmann::json::object()}}));

  // The second start keeps the state file the MCP manager may have changed meanwhile.
  write_text(root / "mcp" / ".state" / "servers.json", R"({"servers": {"mine": {}}})");
  // With servers.json already there, the seed reports a skip and the start still ends in ok.
  EXPECT_EQ(status_of(run()),
            (std::vector<std::string>{"INFO resource.init mcp_seed_skip:existing", "INFO resource.init ok"}));
  // Comparing the raw text, not the parsed value, also shows that the file was not rewritten in
  // another layout.
  EXPECT_EQ(slurp(root / "mcp" / ".state" / "servers.json"), R"({"servers": {"mine": {}}})");
}

}  // namespace
}  // namespace halvet::startup
