// The skills tool's install of a 500-file, 20 MiB package with an approver that says yes at
// once (preview, install, validation, session refresh), and a delete with 50 open sessions
// holding the skill (the approval answered at once, the trash move, the unload). Figures
// are printed, never asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "../skill_bench_home.h"
#include "infra/time.h"
#include "runtime/session/live_session.h"
#include "skills/skill_roots.h"
#include "support/skill_packages.h"
#include "tools/approval/tool_mutation.h"
#include "tools/skills/lifecycle_action.h"
#include "tools/skills/install_action.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

// Times an install from a package file and a delete, both driven through a SkillActionCall. This
// struct owns the session table, live runtime and skill manager that the call only points to, so
// it must outlive each call made from it. The manager resolves the skill roots while the struct is
// constructed, so both benchmarks first call skill_bench_home, which redirects HOME, and only then
// create a session.
struct SkillActionsSession {
  SessionTable table;
  LiveSessionRuntime live;
  SkillManager manager = resolve_skill_roots();
  SkillActionCall call() {
    return SkillActionCall{.sessions = &table,
                           .manager = &manager,
                           .session_id = "s1",
                           .live = &live,
                           .request_id = "req-1",
                           .tool_call_id = "c1"};
  }
};

void BM_SkillActionsInstall(benchmark::State& state) {
  const fs::path home = bench::skill_bench_home();
  bench::skill_bench_auto_approve();
  const fs::path package = home / "install-500.skill";
  std::vector<std::pair<std::string, std::string>> files{{"wide/SKILL.md", testing::skill_md_text("wide")}};
  // With SKILL.md, the 499 files make 500, spread by i / 100 over part0 to part4. Each takes
  // 20971520 / 500 = 41943 bytes, and its own index as the seed keeps the contents different.
  for (int i = 1; i < 500; ++i)
    files.emplace_back("wide/references/part" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin",
                       bench::skill_bench_noise(20u * 1024 * 1024 / 500, static_cast<unsigned>(i)));
  testing::write_package_files(package, files);
  SkillActionsSession session;
  session.live = build_live_session_runtime("s1", "s1", home / "sessions" / "s1", std::nullopt);
  // The runtime must be built before this line, because the table entry is constructed from it.
  session.table.sessions.emplace("s1", session.live);
  const InstallSource source{SkillInstallSourceKind::package, package.string(), package};
  // Nothing is removed between iterations, so each one after the first meets what the previous
  // install left in the home.
  for (auto _ : state) {
    Result<Json> done = install_skill_package(session.call(), source, std::nullopt, true);
    // A result can hold a value and still report success as false, so both are checked; the
    // message is the dumped reply or the error text.
    if (!done || !(*done)["success"].get<bool>()) state.SkipWithError(done ? done->dump().c_str() : done.error().c_str());
  }
  state.counters["package_mib"] = static_cast<double>(fs::file_size(package)) / (1 << 20);
}
BENCHMARK(BM_SkillActionsInstall)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_SkillActionsDeleteWithOpenSessions(benchmark::State& state) {
  const fs::path home = bench::skill_bench_home();
  bench::skill_bench_auto_approve();
  SkillActionsSession session;
  // Each delete lands in its own second of the clock, so every trash name is free.
  ScopedFakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 12 / 30});
  for (auto _ : state) {
    // The delete uses up its skill and its loaded state, so both are rebuilt for each iteration,
    // with the timer stopped.
    state.PauseTiming();
    clock.advance(std::chrono::seconds(1));
    testing::write_tree(*session.manager.user_dir / "gone",
                        {{"SKILL.md", testing::skill_md_text("gone")}, {"references/a.md", "a"}});
    // live is a separate object from the table's entries, so it is reset on its own.
    session.live.loaded_skills = {"gone"};
    session.table.sessions.clear();
    for (int i = 0; i < 50; ++i) {
      LiveSessionRuntime& runtime = session.table.sessions["s" + std::to_string(i)];
      // The second skill leaves each session with something still loaded once "gone" is taken out.
      runtime.loaded_skills = {"gone", "other"};
      runtime.path_handles["@skillfs:gone"] = {.resolved_path = *session.manager.user_dir / "gone",
                                               .kind = PathHandleKind::skill};
    }
    state.ResumeTiming();
    Result<Json> done = run_skill_lifecycle_action(session.call(), "delete", "gone", std::nullopt);
    if (!done) state.SkipWithError(done.error().c_str());
  }
}
BENCHMARK(BM_SkillActionsDeleteWithOpenSessions)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
