// The cheap per-turn services of the mission and rules: the task strategy of a 100 KiB
// message, search result cards over 1,000 rows, the rules and skill handles with 20 loaded
// skills, and one mission route with both request builders.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/global_rules_handle.h"
#include "chat/mission/mission_calls.h"
#include "chat/mission/session_mission.h"
#include "chat/setup/turn_task_strategy.h"
#include "support/scoped_env.h"
#include "tools/results/search_rows.h"

namespace {

using namespace halvet;
namespace fs = std::filesystem;

// About 100 KiB of prose with links, paths, braces and the tokens the detector looks for.
std::string long_message() {
  const std::string piece =
      "Please install ~/Downloads/pack.skill from https://github.com/acme/tools and read "
      "/Users/me/Documents/notes.md; the config is {\"mcpServers\": {\"fs\": 1}} for the MCP skill. ";
  // Whole pieces are appended until the text reaches 102,400 bytes, so it never ends in the middle
  // of a link or path and overshoots by less than one piece.
  std::string text;
  while (text.size() < 100 * 1024) text += piece;
  return text;
}

void BM_DetectTurnTaskStrategy100KiB(benchmark::State& state) {
  const std::vector<ChatMessageInput> messages{{"user", long_message(), {}}};
  for (auto _ : state) benchmark::DoNotOptimize(detect_turn_task_strategy(messages));
  // Only the message content counts as processed bytes, once per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * messages[0].content.size());
}
BENCHMARK(BM_DetectTurnTaskStrategy100KiB)->Unit(benchmark::kMillisecond);

void BM_SearchResultCards1000Rows(benchmark::State& state) {
  std::vector<Json> rows;
  for (int i = 0; i < 1000; ++i) {
    // Rows whose index divides by 3 have a null title, 334 of the 1,000, while the text of every
    // row still carries a bold heading. The assignees include a blank entry between two real
    // names.
    rows.push_back(Json{{"patent_number", "US" + std::to_string(1000000 + i) + "B2"},
                        {"title", i % 3 == 0 ? Json(nullptr) : Json("Anode material " + std::to_string(i))},
                        {"text", "# Patent Title\n\n**Silicon anode " + std::to_string(i) + "**\n" + std::string(400, 'x')},
                        {"assignees", {"Acme", " ", "Beta"}},
                        {"ipc", "H01M 4/38"},
                        {"publication_date", "2024-01-02"},
                        {"score", 0.5},
                        {"source", "patents"}});
  }
  for (auto _ : state) {
    std::size_t cards = 0;
    // Adding up has_value() makes use of every card, so the compiler cannot drop the calls. Rows
    // that yield no card add 0.
    for (std::size_t i = 0; i < rows.size(); ++i) cards += search_result_card(i, rows[i]).has_value() ? 1 : 0;
    benchmark::DoNotOptimize(cards);
  }
}
BENCHMARK(BM_SearchResultCards1000Rows)->Unit(benchmark::kMillisecond);

// A private home with 20 installed skills, all loaded in the session.
struct RulesHandleFixture {
  // Must stay the first member: members are initialized in declaration order and home_env reads
  // this path. The process id keeps benchmark processes running at the same time in separate
  // folders.
  fs::path home = fs::temp_directory_path() / ("halvet-turn-services-bench-" + std::to_string(::getpid()));
  ScopedEnv home_env{"HOME", home.string()};
  SkillManager skills;
  LiveSessionRuntime runtime;

  RulesHandleFixture() {
    skills.user_dir = home / "skills";
    runtime.session_id = "bench";
    // The session folder lies under home as well, so removing home in the destructor clears both
    // the skills and the session.
    runtime.folder = home / "Documents/Halvet/sessions/bench";
    fs::create_directories(runtime.folder);
    for (int i = 0; i < 20; ++i) {
      const std::string name = "skill-" + std::to_string(i);
      // The folder has to exist before the two writes below, because an ofstream does not create
      // missing directories.
      fs::create_directories(*skills.user_dir / name);
      // The stream is a temporary, so the file is flushed and closed at the end of this statement.
      std::ofstream(*skills.user_dir / name / "SKILL.md") << "---\nname: " << name << "\ndescription: d\n---\nbody\n";
      // The raw string ends at the first )" and leaves an open quote for the name. For i = 3 the
      // file holds {"name": "skill-3"}.
      std::ofstream(*skills.user_dir / name / "skill.manifest.json") << R"({"name": ")" << name << R"("})";
      runtime.loaded_skills.insert(name);
    }
  }
  // The destructor body runs before the members are destroyed, so home is still valid here and
  // home_env has not ended yet.
  ~RulesHandleFixture() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

void BM_RegisterGlobalRulesHandle20Skills(benchmark::State& state) {
  RulesHandleFixture fixture;
  // The optional holds its own copy of the manager, made once outside the timing.
  const std::optional<SkillManager> skills = fixture.skills;
  for (auto _ : state) {
    // All iterations share one runtime, so every pass after the first starts with the handles left
    // by the one before.
    register_global_rules_handle(skills, fixture.runtime);
    benchmark::DoNotOptimize(fixture.runtime.path_handles.size());
  }
  // Checked after the loop, so that a run which registers too little is reported as an error and
  // not as a fast result.
  if (fixture.runtime.path_handles.size() < 22) state.SkipWithError("the handles were not registered");
}
BENCHMARK(BM_RegisterGlobalRulesHandle20Skills)->Unit(benchmark::kMillisecond);

void BM_MissionRouteAndRequestBuilders(benchmark::State& state) {
  SessionMission base;
  base.objective_raw = "Map the silicon anode patents of the last five years and compare their claims";
  base.constraints = {"Use English", "Only granted patents", "Cite every source"};
  base.progress.status = "in_progress";
  base.progress.completed_items = {"Searched US", "Searched EP"};
  base.progress.current_focus = "Claims";
  const std::string message = "Instead, write a one-page summary of the CN patents only";
  // The last recent message is the current message itself.
  const std::vector<std::string> recent = {"first", "second", "third", message};
  MissionRouterDecision decision;
  decision.relation = MissionRelation::explicit_switch;
  decision.confidence = 0.9;
  // The quote and the objective candidate below are both exact substrings of `message`.
  decision.evidence_quote = "write a one-page summary";
  decision.objective_candidate = "write a one-page summary of the CN patents only";
  decision.constraints_delta = {"One page", "CN only"};
  const std::string answer(4000, 'a');
  for (auto _ : state) {
    // A fresh copy gives each iteration the same starting mission, whatever the route changes in
    // it. The copy is part of the measured time, and the two builders below receive the mission as
    // the route left it.
    SessionMission mission = base;
    benchmark::DoNotOptimize(apply_mission_route(mission, message, decision, 1'700'000'000'000));
    benchmark::DoNotOptimize(build_mission_router_call(mission, message, recent));
    benchmark::DoNotOptimize(build_mission_progress_call(mission, message, answer));
  }
}
BENCHMARK(BM_MissionRouteAndRequestBuilders)->Unit(benchmark::kMicrosecond);

}  // namespace
