// The skill service's rebuild over 200 user skills with manifests, the script listing of a
// skill with 500 scripts, and the structure validation of a typical skill.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "skills/skill_service.h"
#include "skills/skill_validator.h"
#include "support/scoped_env.h"
#include "tools/skills/skill_scripts.h"

namespace {

namespace fs = std::filesystem;

// mkdtemp writes the final name into the string's own buffer, so the pattern itself is returned
// afterwards. On failure the path is empty.
fs::path temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "halvet-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// SKILL.md names references/guide.md and scripts/run.py, and both are written below, so its
// references lead to real files. Keep the text and the files in step when changing either.
void typical_skill(const fs::path& dir, const std::string& name) {
  write(dir / "SKILL.md", "---\nname: " + name + "\ndescription: Builds reports from tables for " + name +
                              "\nlicense: MIT\n---\n# " + name + "\n\nSee references/guide.md and scripts/run.py.\n");
  // The alias is derived from the name, so 200 skills get 200 different aliases: skill-7 has
  // skill-7-alias.
  write(dir / "skill.manifest.json",
        R"({"name": ")" + name + R"(", "version": "1.2.0", "alias": ")" + name + R"(-alias", "author": "Ann",
            "runtime": {"python_version": "3.12", "dependencies": ["pandas>=2", "openpyxl"]}, "outputs": ["report"]})");
  write(dir / "references" / "guide.md", "guide");
  write(dir / "scripts" / "run.py", "print(1)");
  write(dir / "README.md", "readme");
}

void BM_SkillServiceRebuild200(benchmark::State& state) {
  const fs::path home = temp_folder();
  {
    // The inner block ends before the clean-up, so the service and both environment settings are
    // gone when the home is deleted. Both variables must be set before the skills service is
    // created.
    halvet::ScopedEnv home_env("HOME", home.string());
    halvet::ScopedEnv root_env("HALVET_USER_SKILLS_ROOT", (home / "skills").string());
    for (int i = 0; i < 200; ++i) {
      const std::string name = "skill-" + std::to_string(i);
      typical_skill(home / "skills" / name, name);
    }
    auto service = halvet::SkillService::create();
    // The first test short-circuits, so a failed service is not dereferenced here. It is not
    // dereferenced in the loop either, because an error set beforehand leaves the loop with no
    // passes.
    if (!service || (*service)->summaries().size() != 200) state.SkipWithError("the service did not find 200 skills");
    for (auto _ : state) benchmark::DoNotOptimize((*service)->refresh());
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_SkillServiceRebuild200)->Unit(benchmark::kMillisecond);

void BM_ListSkillScripts500(benchmark::State& state) {
  const fs::path dir = temp_folder();
  // The remainder spreads the scripts over ten folders of 50 each; script 123 becomes
  // scripts/group3/tool_123.py. The listing therefore has to go below the top level of scripts to
  // reach 500.
  for (int i = 0; i < 500; ++i)
    write(dir / "scripts" / ("group" + std::to_string(i % 10)) / ("tool_" + std::to_string(i) + ".py"), "x");
  if (halvet::list_skill_scripts(dir).size() != 500) state.SkipWithError("the listing did not find 500 scripts");
  for (auto _ : state) benchmark::DoNotOptimize(halvet::list_skill_scripts(dir));
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ListSkillScripts500)->Unit(benchmark::kMillisecond);

void BM_ValidateTypicalSkill(benchmark::State& state) {
  const fs::path root = temp_folder();
  // The folder has the same name as the skill declared in SKILL.md and in the manifest.
  typical_skill(root / "report-kit", "report-kit");
  // Checked once outside the timing, so that the figure stands for a full pass over a valid skill
  // and not for an early rejection.
  if (!halvet::validate_skill_structure(root / "report-kit").valid) state.SkipWithError("the typical skill is invalid");
  for (auto _ : state) benchmark::DoNotOptimize(halvet::validate_skill_structure(root / "report-kit"));
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_ValidateTypicalSkill)->Unit(benchmark::kMicrosecond);

}  // namespace
