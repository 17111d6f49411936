// The skill context of one step (selection, snapshot and the serialised block) over a
// 200-message history, for 3 loaded skills of 30 files (2 MB in all) and for 10 skills of
// 200 files (40 MB in all); and the pre-step readiness check with nothing to do on that
// history: no skill in play, or one whose required reference the request already read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/step/step_messages.h"
#include "chat/skill_resources/skill_resource_readiness.h"
#include "chat/skill_resources/skill_runtime_context.h"
#include "infra/files.h"
#include "support/scoped_env.h"

namespace {

using namespace halvet;
namespace fs = std::filesystem;

// Builds a temporary tree of skills, with a session runtime that has them loaded and a message
// history, then times two per-step operations over it: selecting and serialising the skill
// context, and checking that required references were read. The constructor redirects the
// environment and writes the files, so the timed loops start with everything on disk. The
// destructor's body deletes the tree before the members put the environment back. The two
// readiness benchmarks use trees of the same size and differ in the messages at the end of the
// history.
struct SkillContextBenchTree {
  fs::path root;
  // Optional because the folder's path is known only once the constructor's body has created it.
  std::optional<ScopedEnv> home, user_root;
  LiveSessionRuntime runtime;
  std::vector<LlmMessage> history;

  SkillContextBenchTree(int skills, int files, std::size_t total_bytes) {
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer and not a
    // literal.
    std::string pattern = (fs::temp_directory_path() / "halvet-skill-context-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    home.emplace("HOME", root.string());
    user_root.emplace("HALVET_USER_SKILLS_ROOT", (root / "skills").string());
    // An even share for each file: 2 MiB over 3 x 30 files gives 23301 bytes, 40 MiB over 10 x 200
    // gives 20971. Both counts must be positive, or this divides by zero.
    const std::size_t file_bytes = total_bytes / static_cast<std::size_t>(skills * files);
    for (int s = 0; s < skills; ++s) {
      // Starting at 100 keeps the numbers three digits wide, so name order equals creation order.
      const std::string name = "skill-" + std::to_string(100 + s);
      const fs::path dir = root / "skills" / name;
      // Names r0.md as the first read; the tool calls in the history use the resource id of this
      // same file.
      std::string md = "---\nname: " + name + "\ndescription: d\n---\n# " + name + "\nRead this first: references/r0.md\n";
      put(dir / "SKILL.md", md);
      // Starts at 1 because SKILL.md counts as one of the files: 30 files give r0.md to r28.md.
      for (int f = 1; f < files; ++f)
        put(dir / "references" / ("r" + std::to_string(f - 1) + ".md"), std::string(file_bytes, 'a' + f % 26));
      runtime.loaded_skills.insert(name);
      runtime.path_handles["@skillfs:" + name] = PathHandleEntry{dir, PathHandleKind::skill, true, false, false};
    }
    // Each pass adds a tool use and the result with the same id, so 100 passes make 200 messages.
    for (int i = 0; i < 100; ++i) {
      const std::string id = "t" + std::to_string(i);
      history.push_back(make_llm_message(
          "assistant", {LlmContentPart::tool_use(id, "skills",
                                                 Json{{"action", "read_resource"},
                                                      {"resource_id", "skill-100:reference:r0.md"}})}));
      history.push_back(make_llm_message("user", {LlmContentPart::tool_result(id, Json{{"text", "x"}})}));
    }
    // A question that names no skill, placed after all the earlier reads, so the reads lie behind
    // the newest user text.
    history.push_back(make_llm_message("user", {LlmContentPart::text("what is the weather like")}));
  }
  ~SkillContextBenchTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    (void)write_file_atomic(path, text);
  }
};

void run_skill_context(benchmark::State& state, int skills, int files, std::size_t bytes) {
  SkillContextBenchTree tree(skills, files, bytes);
  std::size_t block_chars = 0;
  for (auto _ : state) {
    StepSkillSelection selection = select_step_skill_selection(tree.runtime, tree.history, "req-1");
    // Serialising happens inside the loop and so is timed; a selection without a registry counts
    // as 0 characters.
    block_chars = selection.registry ? to_json_text(*selection.registry).size() : 0;
    benchmark::DoNotOptimize(selection);
  }
  state.counters["block_chars"] = static_cast<double>(block_chars);
}

void BM_SkillContextThreeSkillsOf30Files2MB(benchmark::State& state) { run_skill_context(state, 3, 30, 2u << 20); }
void BM_SkillContextTenSkillsOf200Files40MB(benchmark::State& state) { run_skill_context(state, 10, 200, 40u << 20); }

void BM_SkillReadinessNothingToDo(benchmark::State& state) {
  SkillContextBenchTree tree(3, 30, 2u << 20);
  SkillsToolContext context;
  context.session_runtime = &tree.runtime;
  std::set<std::string> handled;
  for (auto _ : state) {
    // Nothing to do leaves the messages as they are.
    auto outcome = check_skill_resource_readiness(context, tree.runtime, tree.history, handled);
    benchmark::DoNotOptimize(outcome);
  }
}

// The skill is in play and its required reference was read in the request: the check builds
// the skill's snapshot and finds nothing unmet.
void BM_SkillReadinessSatisfied(benchmark::State& state) {
  SkillContextBenchTree tree(3, 30, 2u << 20);
  // This mention brings the skill into play. The read must come after it, under the new id r1,
  // because the 100 older reads precede this message.
  tree.history.push_back(make_llm_message("user", {LlmContentPart::text("@skill:skill-100 once more")}));
  tree.history.push_back(make_llm_message(
      "assistant", {LlmContentPart::tool_use("r1", "skills",
                                             Json{{"action", "read_resource"},
                                                  {"resource_id", "skill-100:reference:r0.md"}})}));
  tree.history.push_back(make_llm_message("user", {LlmContentPart::tool_result("r1", Json{{"text", "x"}})}));
  SkillsToolContext context;
  context.session_runtime = &tree.runtime;
  std::set<std::string> handled;
  for (auto _ : state) {
    auto outcome = check_skill_resource_readiness(context, tree.runtime, tree.history, handled);
    benchmark::DoNotOptimize(outcome);
  }
}

}  // namespace

BENCHMARK(BM_SkillContextThreeSkillsOf30Files2MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkillContextTenSkillsOf200Files40MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkillReadinessNothingToDo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkillReadinessSatisfied)->Unit(benchmark::kMillisecond);
