// Turn setup before step 1: the whole setup without network for 50 skills, 20 MCP servers
// and 10 mounted folders; the prompt inputs over 50 skills whose SKILL.md is 1 MiB each;
// the runtime signals over six recent turns of 200 tool records each.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/setup/prompt_inputs.h"
#include "chat/setup/runtime_signals.h"
#include "chat/setup/turn_setup.h"

namespace {

using namespace halvet;
namespace fs = std::filesystem;

// A folder under the system's temporary folder, removed at the end.
struct BenchFolder {
  fs::path path;
  explicit BenchFolder(const std::string& name) : path(fs::temp_directory_path() / name) {
    // The folder name is the same on each run, so leftovers of an interrupted run are cleared
    // first; otherwise old files would mix with the new ones.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~BenchFolder() {
    // The error_code overload reports a failed removal instead of throwing, because an exception
    // leaving a destructor ends the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Writes one SKILL.md per skill and lists the same folder in the service, so the records and the
// disk agree. The service holds only paths, so `root` must stay in place while the result is used.
PromptSkillService bench_skills(const fs::path& root, std::size_t body_bytes) {
  PromptSkillService service;
  // The filler follows the front matter, so `body_bytes` changes the file size while name and
  // description stay the same.
  const std::string body(body_bytes, 'x');
  for (int i = 0; i < 50; ++i) {
    const std::string name = "skill-" + std::to_string(i);
    const fs::path folder = root / name;
    fs::create_directories(folder);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its skill is listed.
    std::ofstream(folder / "SKILL.md", std::ios::binary)
        << "---\nname: " << name << "\ndescription: does " << name << "\n---\n" << body;
    service.skills.push_back({name, folder, false});
  }
  return service;
}

std::vector<McpServerSummary> bench_servers() {
  std::vector<McpServerSummary> servers;
  for (int i = 0; i < 20; ++i) {
    McpServerSummary s;
    s.name = "server-" + std::to_string(i);
    s.status = "active";
    s.transport = "streamable_http";
    s.enabled = true;
    // Five tools on each of 20 servers make 100 in all. The names t0 to t4 repeat on each server,
    // so only the server name tells them apart.
    for (int t = 0; t < 5; ++t) s.tools.push_back({"t" + std::to_string(t), "t", "", s.name, true, McpToolRole::Execute});
    // Taken after the loop, so the count matches the list (5).
    s.tool_count = s.tools.size();
    servers.push_back(std::move(s));
  }
  return servers;
}

void BM_PrepareTurnWithoutNetwork(benchmark::State& state) {
  BenchFolder folder("halvet-bench-turn-setup");
  // `folder` is declared before everything that points into it and is therefore destroyed last,
  // after the skills and the runtime.
  const PromptSkillService skills = bench_skills(folder.path / "skills", 2048);
  LiveSessionRuntime runtime;
  runtime.session_id = "bench";
  runtime.folder = folder.path / "session";
  fs::create_directories(runtime.folder);
  for (int i = 0; i < 10; ++i) {
    const fs::path mount = folder.path / ("mount-" + std::to_string(i));
    fs::create_directories(mount);
    runtime.folder_mounts.push_back({"m" + std::to_string(i), "Mount " + std::to_string(i), mount.string()});
  }
  TurnSetupNeighbours neighbours;
  // Each call copies the whole service of 50 entries into the optional, so that copy is timed
  // wherever the setup opens the service.
  neighbours.open_skill_service = [&] { return std::optional(skills); };
  // Gives the same rules for any folder, so this callback adds no disk reading to the measurement.
  neighbours.folder_rules_text = [](const fs::path&) { return std::optional<std::string>("Use the style guide."); };
  const LlmConfig config;
  const std::vector<ChatMessageInput> messages = {
      {"user", "Compare the anode patents we found", {}}, {"assistant", "Done.", {}}, {"user", "now summarise", {}}};
  TurnSetupRequest request;
  request.request_id = "req";
  request.session_id = "bench";
  request.messages = messages;
  // A pointer to the one runtime above: the iterations share a session and do not each start with
  // a new one.
  request.runtime = &runtime;
  request.config = &config;
  request.mcp_summaries = bench_servers();
  for (auto _ : state) benchmark::DoNotOptimize(prepare_turn(neighbours, request, {}));
}
BENCHMARK(BM_PrepareTurnWithoutNetwork)->Unit(benchmark::kMillisecond);

void BM_TurnSystemPromptsOverLargeSkillFiles(benchmark::State& state) {
  BenchFolder folder("halvet-bench-turn-prompts");
  // 1 << 20 is 1,048,576 bytes, so the 50 files take a little over 50 MiB of disk. They are
  // written before the timed loop starts.
  const PromptSkillService skills = bench_skills(folder.path, 1 << 20);
  TurnPromptInputs inputs;
  inputs.skill_service = &skills;
  for (auto _ : state) benchmark::DoNotOptimize(build_turn_system_prompts(inputs));
}
BENCHMARK(BM_TurnSystemPromptsOverLargeSkillFiles)->Unit(benchmark::kMillisecond);

void BM_RuntimeSignalsOverSixProfiles(benchmark::State& state) {
  TurnIndexView index;
  for (int r = 0; r < 6; ++r) {
    const std::string id = "req-" + std::to_string(r);
    for (int i = 0; i < 200; ++i) {
      // Odd `i` gives "files" and even `i` "patent_search", 100 of each per turn. The documents
      // run from US1000000B2 to US1000199B2 and are the same in each of the six turns, so 1,200
      // records name only 200 patents.
      index.records.push_back({id, i % 2 ? "files" : "patent_search",
                               nlohmann::json{{"path_ref", "@upload:doc-" + std::to_string(i) + ".pdf"}},
                               nlohmann::json{{"doc_identities", {"US" + std::to_string(1000000 + i) + "B2"}},
                                              {"path_handles_count", 1}},
                               {"@tool:" + id + "/" + std::to_string(i)}});
    }
    TurnDiagSetup setup;
    setup.active_problem_tag = "anode patents " + std::to_string(r);
    // The diagnostics entry carries the same request id as the 200 records above, which is what
    // ties the two lists together.
    index.diagnostics.push_back({id, setup, TurnRuntimeSignals{}});
  }
  DocumentScope routing;
  // This is the document of the record with `i` = 1, so it occurs once in each of the six turns.
  routing.patent_numbers = {"US1000001B2"};
  const std::vector<ChatMessageInput> messages = {{"user", "compare this patent with the earlier ones", {}}};
  TurnSignalInputs inputs;
  inputs.messages = messages;
  inputs.latest_user_text = messages[0].content;
  // `inputs` keeps the addresses of `routing` and `index`, so both must outlive the loop.
  inputs.routing = &routing;
  inputs.problem_tag = "anode_patents";
  inputs.index = &index;
  for (auto _ : state) benchmark::DoNotOptimize(compute_turn_runtime_signals(inputs));
}
BENCHMARK(BM_RuntimeSignalsOverSixProfiles)->Unit(benchmark::kMillisecond);

}  // namespace
