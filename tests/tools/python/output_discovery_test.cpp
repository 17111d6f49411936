// Output discovery: the output folder against its snapshot, skill manifest patterns, the
// allowed roots, keyed maps, counts and the annotation of runs that produced images.
#include "tools/python/output_discovery.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "tools/python/python_run_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using DiscoveredPaths = std::vector<fs::path>;

// Relative names given to put land under session(), which is why "out/..." files turn up in
// session() / "out".
class OutputDiscoveryTest : public testing::PythonRunTest {
 protected:
  // Sets the file's modification time to a fixed millisecond.
  static void set_mtime(const fs::path& path, long seconds, long nanos) {
    // The two entries are the access and the modification time. The ASSERT below leaves just this
    // helper when it fails, so the calling test runs on.
    struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  static SkillManifestDocument manifest_with(std::vector<SkillManifestOutput> outputs) {
    SkillManifestDocument manifest;
    manifest.outputs = std::move(outputs);
    return manifest;
  }
};

TEST_F(OutputDiscoveryTest, NewAndChangedFilesAgainstTheSnapshot) {
  const fs::path out = session() / "out";
  // The made-up entry shows that the call clears the map it is given. With an empty map, the check
  // for emptiness would prove nothing.
  OutputDirSnapshot snapshot = {{"stale", OutputFileStamp{}}};
  ASSERT_TRUE(snapshot_output_dir(out, snapshot));
  EXPECT_TRUE(snapshot.empty());  // missing folder: empty snapshot
  const fs::path same = put("out/same.txt", "aaaa");
  const fs::path touched = put("out/touched.txt", "bbbb");
  const fs::path resized = put("out/resized.txt", "cc");
  set_mtime(same, 1'700'000'000, 123'000'000);
  set_mtime(touched, 1'700'000'000, 0);
  Status taken = snapshot_output_dir(out, snapshot);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(snapshot.size(), 3u);

  put("out/same.txt", "dddd");  // same size, and the same millisecond below
  // Both times fall in millisecond 123 of the same second, and the size is still 4 bytes, so the
  // file counts as unchanged although its text is different. The time has to be set after put,
  // since writing the file updates it.
  set_mtime(same, 1'700'000'000, 123'900'000);
  set_mtime(touched, 1'700'000'001, 0);  // only the time changed
  put("out/resized.txt", "ccc");
  // This file sits one folder down, so the walk has to descend to find it. The two links made next
  // must not add entries, nor list it a second time through linked_dir.
  const fs::path fresh = put("out/sub/new.csv");
  fs::create_symlink(fresh, out / "link.csv");
  fs::create_directory_symlink(session() / "out/sub", out / "linked_dir");
  auto changed = discover_output_dir_changes(out, snapshot);
  ASSERT_TRUE(changed) << changed.error();
  // The paths come back sorted: resized.txt, sub/new.csv, touched.txt.
  EXPECT_EQ(changed->paths, (DiscoveredPaths{resized, fresh, touched}));
  EXPECT_EQ(changed->omitted, 0u);
  // A folder that does not exist is a success with no paths, not an error.
  EXPECT_TRUE(discover_output_dir_changes(session() / "gone", {}).value().paths.empty());
}

// A run that writes more files than one result lists: the first by path are listed, the
// rest counted; a stop already requested ends the walk as cancelled.
TEST_F(OutputDiscoveryTest, ManyNewFilesAreCappedAndAStopEndsTheWalk) {
  const fs::path out = session() / "many";
  OutputDirSnapshot snapshot;
  // The folder does not exist yet, so the snapshot is empty and each file written below counts as
  // new.
  ASSERT_TRUE(snapshot_output_dir(out, snapshot));
  constexpr std::size_t kExtra = 7;
  DiscoveredPaths written;
  for (std::size_t i = 0; i < kOutputPathsPerRun + kExtra; ++i) {
    char name[32];
    // Zero padding makes path order equal to number order (f00009 before f00010), so written is
    // already sorted and can be compared by index.
    std::snprintf(name, sizeof name, "many/f%05zu.txt", i);
    written.push_back(put(name, "x"));
  }
  auto changed = discover_output_dir_changes(out, snapshot);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->omitted, kExtra);
  ASSERT_EQ(changed->paths.size(), kOutputPathsPerRun);
  EXPECT_EQ(changed->paths.front(), written.front());
  // The last path listed is the one at index kOutputPathsPerRun - 1. The cap therefore has to keep
  // the lowest paths, not whichever the directory walk happens to meet first.
  EXPECT_EQ(changed->paths.back(), written[kOutputPathsPerRun - 1]);

  std::stop_source stop;
  // Stopping before the call keeps the outcome independent of timing.
  stop.request_stop();
  auto stopped = discover_output_dir_changes(out, snapshot, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "E_REQUEST_CANCELLED");
  OutputDirSnapshot unfinished;
  // A stopped snapshot must fail as well: if a partial one were used, files that existed before
  // the run would look new.
  EXPECT_FALSE(snapshot_output_dir(out, unfinished, stop.get_token()));
}

// Backslashes become slashes, a leading ./ and doubled slashes go, and blanks are trimmed around
// each segment, so "  a / b.csv " becomes a/b.csv. Absolute paths, handles, URLs, parent steps and
// patterns with nothing left give nullopt.
TEST_F(OutputDiscoveryTest, SkillPatternsAreNormalisedOrRefused) {
  const struct {
    const char* pattern;
    std::optional<std::string> normalised;
  } cases[] = {
      {"./out\\x.png", "out/x.png"}, {"  a / b.csv ", "a/b.csv"}, {"a//b.png", "a/b.png"}, {"*.png", "*.png"},
      {"output", std::nullopt},      {"/abs/x.png", std::nullopt}, {"@session/x.png", std::nullopt},
      {"https://h/x.png", std::nullopt}, {"a/../b.png", std::nullopt}, {"  ", std::nullopt}, {"./.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(normalize_skill_output_pattern(c.pattern), c.normalised);
  }
}

TEST_F(OutputDiscoveryTest, SkillOutputsByLiteralAndGlob) {
  const fs::path ws = root() / "ws";
  const fs::path plot = put(ws / "charts/2024/plot.png");
  const fs::path upper = put(ws / "Plot.PNG");
  const fs::path table = put(ws / "a/b.csv");
  const fs::path target = put(root() / "target.txt");
  fs::create_symlink(target, ws / "named_link.txt");
  fs::create_symlink(plot, ws / "linked.png");
  // A folder with a file-like name: the literal folder.csv below must not report it, and
  // missing.txt is passed over without an error.
  fs::create_directories(ws / "folder.csv");

  // The last descriptor repeats *.png, yet plot is listed once, and the descriptor without a name
  // adds nothing. The result is ordered by path, not by pattern: target.txt sorts before ws/a, and
  // that before ws/charts.
  auto found = discover_skill_outputs(
      manifest_with({std::string("*.png"), std::string(" a / b.csv "), std::string("named_link.txt"),
                     std::string("folder.csv"), std::string("missing.txt"), SkillManifestOutputDescriptor{},
                     SkillManifestOutputDescriptor{.name = "*.png"}}),
      ws);
  ASSERT_TRUE(found) << found.error();
  // *.png spans folders; Plot.PNG does not match (case-sensitive); links are not walked, but
  // a literal naming one reports its target.
  EXPECT_EQ(found->paths, (DiscoveredPaths{target, table, plot}));
  (void)upper;

  auto nested = discover_skill_outputs(manifest_with({std::string("charts/*.png")}), ws);
  EXPECT_EQ(nested->paths, (DiscoveredPaths{plot}));

  // One malformed glob fails the whole call, even though a/b.csv before it is valid and exists.
  auto invalid = discover_skill_outputs(manifest_with({std::string("a/b.csv"), std::string("[abc")}), ws);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("Invalid skill output pattern '[abc': error parsing glob")) << invalid.error();
}

TEST_F(OutputDiscoveryTest, KeyedMapAndRoots) {
  const fs::path r = session();
  // Keys come from the path relative to r, with other characters turned into underscores.
  // charts/plot.png and charts_plot.png both give charts_plot_png, so the second gets _2. A path
  // outside r uses its file name, and "!!" leaves nothing, so it becomes item.
  const Json map = keyed_output_map({r / "charts/plot.png", r / "charts_plot.png", root() / "other/x.csv", r / "!!"}, r);
  EXPECT_EQ(map, (Json{{"charts_plot_png", (r / "charts/plot.png").string()},
                       {"charts_plot_png_2", (r / "charts_plot.png").string()},
                       {"x_csv", (root() / "other/x.csv").string()},
                       {"item", (r / "!!").string()}}));

  SkillScriptContext skill{.skill_name = "demo", .workspace_dir = root() / "ws"};
  // The root of binding a equals the output folder and is dropped as a duplicate, while /x is
  // added at the end. With false as the first argument, the skill is ignored and the session
  // folder is the root.
  const DiscoveredPaths roots = collect_output_roots(true, session(), &skill, session() / "out",
                                           {{"a", session() / "out/a", session() / "out"}, {"b", "/x/b", "/x"}});
  EXPECT_EQ(roots, (DiscoveredPaths{root() / "ws", session() / "out", "/x"}));
  EXPECT_EQ(collect_output_roots(false, session(), &skill, std::nullopt, {}), DiscoveredPaths{session()});
  EXPECT_TRUE(collect_output_roots(true, session(), nullptr, std::nullopt, {}).empty());
}

TEST_F(OutputDiscoveryTest, CountsAndTheVisualAnnotation) {
  // Two distinct outputs: a.csv appears in both fields but counts once, and the blank string and
  // the numbers are ignored.
  Json result{{"output_paths", Json::array({"/o/a.csv", "/o/chart.png", " ", 3})},
              {"result_files", {{"summary", "/o/a.csv"}, {"extra", 5}}}};
  EXPECT_EQ(count_distinct_outputs(result), 2u);
  EXPECT_EQ(count_distinct_outputs(Json{{"output_paths", "/one"}}), 1u);

  Json untouched = result;
  // Without image references the result has to stay exactly as it was.
  annotate_generated_visuals(untouched, {});
  EXPECT_EQ(untouched, result);

  annotate_generated_visuals(result, {"@image:1"});
  // The image count is the number of references passed in, and the rest follows by subtraction: 2
  // - 1 = 1.
  EXPECT_EQ(result["total_outputs"], 2);
  EXPECT_EQ(result["image_outputs"], 1);
  EXPECT_EQ(result["non_image_outputs"], 1);
  EXPECT_EQ(result["non_image_kinds"], Json::array({"a"}));
  EXPECT_EQ(result["first_image_ref"], "@image:1");
  EXPECT_EQ(result["generated_visuals"], true);
  // This pins the length of the follow-up text, so rewording it can require a new number here.
  EXPECT_EQ(result["image_analysis_policy"]["follow_up"].get<std::string>().size(), 126u);

  Json kinds{{"output_paths", Json::array({"/o/data.tar.gz", "/o/.env"})}};
  // Three references against two outputs would give -1, so the non-image count stops at 0. The
  // kinds are file names without their last extension, and .env, which has just a leading dot,
  // stays whole.
  annotate_generated_visuals(kinds, {"@i1", "@i2", "@i3"});
  EXPECT_EQ(kinds["non_image_kinds"], Json::array({"data.tar", ".env"}));
  EXPECT_EQ(kinds["non_image_outputs"], 0);
}

}  // namespace
}  // namespace halvet
