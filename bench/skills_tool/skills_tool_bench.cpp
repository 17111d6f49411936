// The skills tool's list over 300 skills with 20 loaded, and the load of one skill of 1,000
// files (5 MB): first into a fresh session, then again unchanged.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "support/scoped_env.h"
#include "tools/skills/skills_load.h"
#include "tools/skills/skills_tool.h"

namespace {

using namespace halvet;
namespace fs = std::filesystem;

// A private home with its user skills root; removed at exit.
struct SkillsBenchTree {
  fs::path root;
  // Optional because the values depend on root, which is known only after mkdtemp has run in the
  // constructor body; emplace then sets them. They are destroyed after the destructor body, so the
  // tree is removed while both are still in force.
  std::optional<ScopedEnv> home, user_root;
  SkillsBenchTree() {
    std::string pattern = (fs::temp_directory_path() / "halvet-skills-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    home.emplace("HOME", root.string());
    user_root.emplace("HALVET_USER_SKILLS_ROOT", (root / "skills").string());
  }
  ~SkillsBenchTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Paths are relative to root, and the parent folders are made first because the write needs an
  // existing directory.
  void put(const fs::path& relative, std::string_view text) const {
    fs::create_directories((root / relative).parent_path());
    (void)write_file_atomic(root / relative, text);
  }
  static std::string skill_md(const std::string& name) {
    return "---\nname: " + name + "\ndescription: Skill " + name + "\nauthor: bench\nversion: 1.0.0\n---\n# " + name +
           "\nRead this first: references/guide_0.md\n";
  }
};

// The folder is created before the workspace handles are registered, and the id is also the folder
// name, so two sessions with different ids under one root do not share files.
LiveSessionRuntime skills_bench_session(const fs::path& root, const std::string& id) {
  LiveSessionRuntime runtime;
  runtime.session_id = id;
  runtime.folder = root / "sessions" / id;
  fs::create_directories(runtime.folder);
  register_session_workspace_handles(runtime);
  return runtime;
}

void BM_SkillsListThreeHundredTwentyLoaded(benchmark::State& state) {
  SkillsBenchTree tree;
  for (int i = 0; i < 300; ++i) {
    // Starting at 1000 gives every name four digits, skill-1000 to skill-1299, so text order and
    // number order agree.
    const std::string name = "skill-" + std::to_string(1000 + i);
    tree.put(fs::path("skills") / name / "SKILL.md", SkillsBenchTree::skill_md(name));
    tree.put(fs::path("skills") / name / "skill.manifest.json", R"({"name":")" + name + R"(","version":"1.0.0"})");
  }
  LiveSessionRuntime runtime = skills_bench_session(tree.root, "s-list");
  // A step of 15 spreads the 20 loaded skills over the whole list: skill-1000, skill-1015 and on
  // to skill-1285. The names go straight into the set, with no load_skill call.
  for (int i = 0; i < 20; ++i) runtime.loaded_skills.insert("skill-" + std::to_string(1000 + i * 15));
  // The context holds a pointer to runtime, which therefore has to outlive each call; the session
  // id must be the one runtime was made with.
  const SkillsToolContext context{.session_id = "s-list", .session_runtime = &runtime};
  const nlohmann::json args{{"action", "list"}};
  for (auto _ : state) {
    auto listed = execute_skills_tool(args, context);
    if (!listed) state.SkipWithError(listed.error().c_str());
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_SkillsListThreeHundredTwentyLoaded)->Unit(benchmark::kMillisecond);

// 1,000 files of about 5 KB: 600 references, 300 assets, 100 Python scripts.
void make_large_bench_skill(const SkillsBenchTree& tree) {
  const fs::path dir = fs::path("skills") / "big";
  tree.put(dir / "SKILL.md", SkillsBenchTree::skill_md("big"));
  const std::string body(5 * 1024, 'x');
  // 999 files here and SKILL.md above make 1,000. Numbers 0 to 599 are guides, 600 to 899 assets
  // and 900 to 998 scripts.
  for (int i = 0; i < 999; ++i) {
    const std::string n = std::to_string(i);
    // The guides are spread over ten folders, d0 to d9, with 60 in each; number 123 becomes
    // references/d3/guide_123.md.
    if (i < 600) tree.put(dir / "references" / ("d" + std::to_string(i % 10)) / ("guide_" + n + ".md"), body);
    else if (i < 900) tree.put(dir / "assets" / ("asset_" + n + ".bin"), body);
    else tree.put(dir / "scripts" / ("tool_" + n + ".py"), "print('" + n + "')\n" + body);
  }
}

void BM_SkillsLoadLargeSkillFirst(benchmark::State& state) {
  SkillsBenchTree tree;
  make_large_bench_skill(tree);
  const SkillManager manager = resolve_skill_roots();
  int session = 0;
  for (auto _ : state) {
    // Making the session is not part of the figure. The counter gives each pass its own id and
    // folder (s-first-0, s-first-1), so no pass meets a skill loaded by an earlier one.
    state.PauseTiming();
    LiveSessionRuntime runtime = skills_bench_session(tree.root, "s-first-" + std::to_string(session++));
    state.ResumeTiming();
    auto loaded = load_skill(manager, nullptr, runtime.session_id, runtime, "big");
    if (!loaded) state.SkipWithError(loaded.error().c_str());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_SkillsLoadLargeSkillFirst)->Unit(benchmark::kMillisecond);

void BM_SkillsLoadLargeSkillUnchangedAgain(benchmark::State& state) {
  SkillsBenchTree tree;
  make_large_bench_skill(tree);
  const SkillManager manager = resolve_skill_roots();
  LiveSessionRuntime runtime = skills_bench_session(tree.root, "s-again");
  // This load stays outside the loop, so each timed load meets a runtime that already holds the
  // skill. Its result lives only within the if statement, and a failure ends the benchmark before
  // the loop.
  if (auto first = load_skill(manager, nullptr, runtime.session_id, runtime, "big"); !first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  for (auto _ : state) {
    // The same runtime is passed on purpose; a new one would turn this into the first-load
    // benchmark.
    auto loaded = load_skill(manager, nullptr, runtime.session_id, runtime, "big");
    if (!loaded) state.SkipWithError(loaded.error().c_str());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_SkillsLoadLargeSkillUnchangedAgain)->Unit(benchmark::kMillisecond);

}  // namespace
