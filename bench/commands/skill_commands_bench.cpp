// Skill command figures over loopback: the file tree of a skill holding 5,000 files, the
// preview of a 1,000,000-byte Markdown file, and the skill list of 300 skills with 50 open
// sessions that have some of them loaded.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/session/live_session.h"
#include "skills/skill_service.h"
#include "../bench_shell_app.h"
#include "loopback_command_runs.h"

namespace halvet_skill_commands_bench {

namespace fs = std::filesystem;

// Parent folders come first because opening an output stream does not create them. Binary mode
// keeps the byte count on disk equal to the text's, and the temporary stream closes at the end of
// its statement, so the file is complete on return.
void write_bench_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The name goes into the front matter only; the folder is the caller's choice, so the two can
// differ, as in the list benchmark, where 300 folders all carry the name "s".
void put_bench_skill(const fs::path& dir, const std::string& name) {
  write_bench_file(dir / "SKILL.md", "---\nname: " + name + "\ndescription: Bench skill " + name + "\n---\nbody\n");
}

// The app with a skill service over the skills `fill` writes below <home>/Documents/Halvet.
halvet_bench::BenchShellApp skill_app(const std::function<void(const fs::path& app_root)>& fill) {
  // The app is built directly in the caller's variable, so returning it neither copies nor moves
  // it.
  return halvet_bench::BenchShellApp([&fill](const fs::path& home, halvet::shell::Builder& builder) {
    fill(home / "Documents" / "Halvet");
    builder.manage(*halvet::SkillService::create());
  });
}

void run_skill_command(benchmark::State& state, const halvet_bench::BenchShellApp& bench, const std::string& command,
                       const nlohmann::json& args) {
  halvet_bench::run_loopback_command(state, bench.app->port(), bench.request(command, args.dump()));
}

void BM_SkillFiles5000(benchmark::State& state) {
  auto bench = skill_app([](const fs::path& app) {
    const fs::path dir = app / "skills" / "big";
    put_bench_skill(dir, "big");
    // 50 folders of 100 files give 5,000 reference files; SKILL.md comes on top of them.
    for (int folder = 0; folder < 50; ++folder)
      for (int file = 0; file < 100; ++file)
        write_bench_file(dir / "references" / ("part-" + std::to_string(folder)) / ("f" + std::to_string(file) + ".md"),
                         "x");
  });
  run_skill_command(state, bench, "skill_files", {{"name", "big"}});
}
BENCHMARK(BM_SkillFiles5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SkillReadMarkdown1MB(benchmark::State& state) {
  auto bench = skill_app([](const fs::path& app) {
    const fs::path dir = app / "skills" / "doc";
    put_bench_skill(dir, "doc");
    std::string text = "---\nname: guide\ndescription: d\n---\n";
    while (text.size() < 1'000'000) text += "A line of the guide with some words in it.\n";
    // Each added line is 43 bytes, so the loop can overshoot; the cut makes exactly 1,000,000
    // bytes, front matter included. The text is ASCII, so no character is split.
    text.resize(1'000'000);
    write_bench_file(dir / "references" / "guide.md", text);
  });
  run_skill_command(state, bench, "skill_read", {{"name", "doc"}, {"relativePath", "references/guide.md"}});
}
BENCHMARK(BM_SkillReadMarkdown1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SkillList300With50Sessions(benchmark::State& state) {
  auto bench = skill_app([](const fs::path& app) {
    for (int i = 0; i < 300; ++i) put_bench_skill(app / "skills" / ("skill-" + std::to_string(i)), "s");
  });
  {
    // The app already exists and shares this map, so it is filled under its mutex. The block ends
    // before the command is sent, so the lock is not held while the request runs.
    std::lock_guard lock(bench.manager->sessions.mutex);
    for (int i = 0; i < 50; ++i) {
      halvet::LiveSessionRuntime runtime;
      // Ten distinct skills per session, each window starting 7 further on: session 0 loads 0 to
      // 9, session 1 loads 7 to 16, so neighbours share three. Session 42 wraps round, with 294 to
      // 299 and then 0 to 3.
      for (int k = 0; k < 10; ++k) runtime.loaded_skills.insert("skill-" + std::to_string((i * 7 + k) % 300));
      bench.manager->sessions.sessions.emplace("s" + std::to_string(i), std::move(runtime));
    }
  }
  // An explicit empty object dumps as "{}", where a default-made JSON value would dump as "null".
  run_skill_command(state, bench, "skill_list", nlohmann::json::object());
}
BENCHMARK(BM_SkillList300With50Sessions)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace halvet_skill_commands_bench
