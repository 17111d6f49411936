// Skill store figures: one scan over 300 skills (official with manifests, hub, user), one
// change of a skills state file holding 500 entries, and the load look-up of an unknown
// name (two scans and the not-found list).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "skills/skill_roots.h"
#include "skills/skill_store.h"
#include "skills/skills_state.h"
#include "support/scoped_env.h"

namespace halvet_skill_store_bench {

namespace fs = std::filesystem;

// Order matters in the constructor: HOME points at the temporary folder before the roots are
// resolved, and the skills and hub state are on disk before any benchmark scans. The destructor
// body runs before the members are destroyed, so the tree goes while home_env still exists.
struct StoreBenchHome {
  fs::path home;
  std::unique_ptr<halvet::ScopedEnv> home_env;
  halvet::SkillManager manager;

  // 100 official skills with manifests, 100 hub skills and 100 user skills.
  StoreBenchHome() {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/halvet-skill-store-bench-XXXXXX";
    home = ::mkdtemp(pattern);
    home_env = std::make_unique<halvet::ScopedEnv>("HOME", home.string());
    const fs::path app = home / "Documents" / "Halvet";
    std::string hub_entries;
    for (int i = 0; i < 100; ++i) {
      const std::string n = std::to_string(i);
      put(app / ".system_skills" / ("official-" + n), "official-" + n,
          R"({"version": "1", "metadata": {"visibility": "public"}})");
      // An empty manifest text makes put write SKILL.md alone, so only the official skills have a
      // manifest.
      put(app / ".skills" / ("hub-" + n), "hub-" + n, "");
      put(app / "skills" / ("user-" + n), "user-" + n, "");
      // The separator goes before each entry except the first, which keeps the JSON free of a
      // trailing comma. The install_dir repeats the folder written above for the same hub skill.
      hub_entries += std::string(i ? ", " : "") + "\"hub-" + n + "\": {\"id\": \"x" + n + "\", \"name\": \"hub-" + n +
                     "\", \"enabled\": true, \"install_dir\": \"" + (app / ".skills" / ("hub-" + n)).string() +
                     "\", \"installed_at\": \"t\", \"updated_at\": \"t\"}";
    }
    write(app / ".skills" / ".state" / "hub_skills.json", "{\"entries\": {" + hub_entries + "}}");
    manager = halvet::resolve_skill_roots();
  }
  ~StoreBenchHome() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  static void put(const fs::path& dir, const std::string& name, const std::string& manifest) {
    write(dir / "SKILL.md", "---\nname: " + name + "\ndescription: Bench skill " + name + "\n---\nbody\n");
    if (!manifest.empty()) write(dir / "skill.manifest.json", manifest);
  }
};

void BM_ScanSkills300(benchmark::State& state) {
  StoreBenchHome bench;
  // 3 kinds of 100 skills make 300. An error set before the loop makes the loop run no passes, so
  // a wrong setup yields no figure.
  if (halvet::scan_skills(bench.manager).size() != 300) state.SkipWithError("the scan did not find 300 skills");
  for (auto _ : state) benchmark::DoNotOptimize(halvet::scan_skills(bench.manager));
}
BENCHMARK(BM_ScanSkills300)->Unit(benchmark::kMillisecond);

void BM_SetSkillDisabledState500(benchmark::State& state) {
  StoreBenchHome bench;
  // Fills the state with skill-0 to skill-499, names that none of the 300 skills on disk has.
  for (int i = 0; i < 500; ++i) {
    if (!halvet::set_skill_disabled_state(bench.manager, "skill-" + std::to_string(i), true, std::string("bench"))) {
      state.SkipWithError("could not fill the state file");
      return;
    }
  }
  bool disabled = false;
  for (auto _ : state) {
    // Flipping before the call makes the passes ask for true, false, true and so on, so no two
    // timed calls in a row request the same state.
    disabled = !disabled;
    benchmark::DoNotOptimize(halvet::set_skill_disabled_state(bench.manager, "skill-0", disabled, std::nullopt));
  }
}
BENCHMARK(BM_SetSkillDisabledState500)->Unit(benchmark::kMillisecond);

void BM_ResolveUnknownSkillForLoad(benchmark::State& state) {
  StoreBenchHome bench;
  for (auto _ : state) benchmark::DoNotOptimize(halvet::resolve_skill_for_load(bench.manager, "no-such-skill"));
}
BENCHMARK(BM_ResolveUnknownSkillForLoad)->Unit(benchmark::kMillisecond);

}  // namespace halvet_skill_store_bench
