// The skills tool's create after its draft, with an approver that says yes at once: a
// Python-template skill with 20 text files, and a fork of a 200-file official skill, each
// from the approval to the result (write, provenance, applied paths, guidance); and the
// authoring guidance with the structural check alone. Figures are printed, never asserted.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../skill_bench_home.h"
#include "runtime/session/live_session.h"
#include "skills/skill_roots.h"
#include "skills/skill_store.h"
#include "support/skill_packages.h"
#include "tools/approval/tool_mutation.h"
#include "tools/skills/authoring_guidance.h"
#include "tools/skills/skill_create_update.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

// One create call as the skills tool hands it over, in session "s1".
struct SkillAuthoringBenchCall {
  SessionTable table;
  LiveSessionRuntime live;
  SkillManager manager = resolve_skill_roots();
  std::vector<std::string> notes;

  // Wraps the arguments in the layers run_skill_create expects: tool context, action call,
  // authoring request. The context, scan and normalized arguments are locals of this method, so
  // they last just until the create returns. The method runs inside the timed loop, so this
  // wrapping is measured too.
  Result<Json> create(const SkillsArgs& args, const SkillMutationContent& content) {
    SkillsToolContext context;
    context.sessions = &table;
    context.session_id = "s1";
    context.session_runtime = &live;
    context.request_id = "req-1";
    context.tool_call_id = "c1";
    // Scanned afresh for each create, so the cost of the scan grows with the number of skills
    // under the roots and is part of the figure.
    const std::map<std::string, SkillRecord> scanned = scan_skills(manager);
    const Json normalized = Json::object();
    const SkillsActionCall tool_call{context, manager, scanned, args, normalized, notes, {}};
    const SkillAuthoringRequest request{.call = tool_call,
                                        .action = "create",
                                        .python_template = wants_python_template(args.template_name),
                                        .from_official = non_empty_trimmed(args.from_official),
                                        .fork_name = std::nullopt,
                                        .change_scope = sorted_unique_strings(args.change_scope),
                                        .content = content,
                                        .draft = {}};
    // Carries the same session, request and tool call ids as the context above; the two must
    // agree, as they describe one call.
    const SkillActionCall call{.sessions = &table,
                               .manager = &manager,
                               .session_id = "s1",
                               .live = &live,
                               .request_id = "req-1",
                               .tool_call_id = "c1"};
    // Reports success with an empty optional and touches no session, so the figures leave out any
    // runtime refresh.
    const SkillRuntimeSync no_sync = [](const SkillRuntimeSyncRequest&, std::stop_token) {
      return Result<std::optional<Json>>(std::optional<Json>());
    };
    return run_skill_create(request, call, no_sync);
  }
};

void run_creates(benchmark::State& state, const SkillsArgs& base, const SkillMutationContent& content) {
  // Construction resolves the skill roots, so callers must have called skill_bench_home already;
  // the call on the next line would come too late for the manager.
  SkillAuthoringBenchCall session;
  session.live = build_live_session_runtime("s1", "s1", bench::skill_bench_home() / "sessions" / "s1", std::nullopt);
  session.table.sessions.emplace("s1", session.live);
  const std::string stem = base.name.value_or("made");
  int n = 0;
  for (auto _ : state) {
    SkillsArgs args = base;
    // A new name for each pass, such as bench-python-1 and then bench-python-2, so no create meets
    // an existing skill of its own name.
    args.name = stem + "-" + std::to_string(++n);
    Result<Json> done = session.create(args, content);
    if (!done || !(*done)["success"].get<bool>()) {
      state.SkipWithError(done ? done->dump().c_str() : done.error().c_str());
      // Leaves before the cleanup below, so whatever a failed create wrote stays until the home is
      // removed.
      break;
    }
    state.PauseTiming();
    // Removed outside the timing. If the copies stayed, pass 10 would scan nine more skills than
    // pass 1, and the later figures would drift upwards.
    fs::remove_all(*session.manager.user_dir / *args.name);
    state.ResumeTiming();
  }
}

void BM_SkillAuthoringCreatePythonTemplate(benchmark::State& state) {
  (void)bench::skill_bench_home();
  bench::skill_bench_auto_approve();
  SkillMutationContent content;
  // Each note is 2000 equal letters and a newline, with the letter picked by i % 26: note1 is all
  // b, note20 all u.
  for (int i = 1; i <= 20; ++i)
    content.files.push_back(SkillTextFile{"references/note" + std::to_string(i) + ".md",
                                          std::string(2000, static_cast<char>('a' + i % 26)) + "\n"});
  SkillsArgs args;
  args.action = "create";
  args.name = "bench-python";
  args.template_name = "python";
  run_creates(state, args, content);
}
BENCHMARK(BM_SkillAuthoringCreatePythonTemplate)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_SkillAuthoringForkOfficial(benchmark::State& state) {
  const fs::path home = bench::skill_bench_home();
  bench::skill_bench_auto_approve();
  const fs::path official = home / "Documents" / "Halvet" / ".system_skills" / "wide-official";
  std::vector<std::pair<std::string, std::string>> files{{"SKILL.md", testing::skill_md_text("wide-official")}};
  // SKILL.md and 199 references make 200 files. Dividing by 50 puts 49 in part0 and 50 in each of
  // part1 to part3, about 0.8 MB in all.
  for (int i = 1; i < 200; ++i)
    files.emplace_back("references/part" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".md",
                       std::string(4000, static_cast<char>('a' + i % 26)) + "\n");
  // Must be on disk before run_creates, whose first pass already scans the roots and forks from
  // it.
  testing::write_tree(official, files);
  SkillsArgs args;
  args.action = "create";
  args.name = "wide-fork";
  args.from_official = "wide-official";
  args.change_scope = std::vector<std::string>{"tighten steps"};
  // The empty content means the call brings no files of its own.
  run_creates(state, args, {});
  state.counters["official_files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_SkillAuthoringForkOfficial)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_SkillAuthoringGuidance(benchmark::State& state) {
  const fs::path dir = bench::skill_bench_home() / "guided" / "guided-skill";
  testing::write_tree(dir, {{"SKILL.md", testing::skill_md_text("guided-skill")}});
  for (auto _ : state) {
    // Starts from a new object on each pass, because the guidance is added in place and a reused
    // result would already hold it.
    Json result = Json{{"success", true}};
    add_authoring_guidance(result, {}, dir);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SkillAuthoringGuidance)->Unit(benchmark::kMicrosecond);

}  // namespace
