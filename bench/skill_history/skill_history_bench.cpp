// A guarded update and a restore of a 500-file, 20 MiB user skill, and the search for the
// files SKILL.md names over a session with 2,000 stored tool results.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "skills/skill_history.h"
#include "skills/skill_roots.h"
#include "support/scoped_env.h"
#include "tools/results/artifact_store.h"
#include "tools/skills/skill_mutation_prepare.h"

namespace {

namespace fs = std::filesystem;

// Times a guarded update, a snapshot restore and a search for referenced files, each on data
// written to a temporary folder beforehand. The update and the restore share LargeSkillHome, which
// redirects the environment and writes the skill before its manager is asked for; the search fills
// a session's artifact store by hand. This function makes the unique folder they all start from,
// and returns an empty path when mkdtemp fails.
fs::path history_bench_folder() {
  std::string pattern = (fs::temp_directory_path() / "halvet-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void history_bench_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// 500 files of 40 KiB under references/ (about 20 MiB) beside SKILL.md.
void large_user_skill(const fs::path& dir) {
  history_bench_write(dir / "SKILL.md", "---\nname: big\ndescription: A large skill\n---\n# Big\n");
  const std::string body(40 * 1024, 'x');
  // The 499 parts and SKILL.md make 500 files; 499 x 40 KiB comes to about 19.5 MiB.
  for (int i = 0; i < 499; ++i) history_bench_write(dir / "references" / ("part-" + std::to_string(i) + ".md"), body);
}

class LargeSkillHome {
 public:
  LargeSkillHome()
      : home_(history_bench_folder()),
        home_env_("HOME", home_.string()),
        root_env_("HALVET_USER_SKILLS_ROOT", (home_ / "skills").string()) {
    large_user_skill(home_ / "skills" / "big");
  }
  // The body runs before the members are destroyed, so the folder goes while the environment still
  // points to it; the error code keeps a failed removal from throwing.
  ~LargeSkillHome() {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // Resolved on request, after the constructor has set both variables, so the roots lie in the
  // temporary home. Use the result only while this object lives.
  halvet::SkillManager manager() const { return halvet::resolve_skill_roots(); }

 private:
  // Must stay declared before the overrides: members are initialised in declaration order, and
  // both overrides are built from this path.
  fs::path home_;
  halvet::ScopedEnv home_env_, root_env_;
};

void BM_UpdateSkillWithRollback500Files20MiB(benchmark::State& state) {
  LargeSkillHome home;
  const halvet::SkillManager manager = home.manager();
  for (auto _ : state) {
    // Built anew on each pass because the call takes it by move.
    halvet::SkillChangeSet changes;
    // Appending changes the file on each pass, so no update finds its work already done.
    changes.edits.push_back(halvet::SkillEdit{.path = "references/part-0.md", .op = halvet::SkillEditOp::append,
                                              .content = std::string("y")});
    auto updated = halvet::update_skill_with_rollback(manager, "big", std::move(changes));
    if (!updated) state.SkipWithError(updated.error().c_str());
  }
}
BENCHMARK(BM_UpdateSkillWithRollback500Files20MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RestoreSkillSnapshot500Files20MiB(benchmark::State& state) {
  LargeSkillHome home;
  const halvet::SkillManager manager = home.manager();
  const fs::path dir = *manager.user_dir / "big";
  // The restore needs a stored snapshot, so one is taken before the loop, outside the timing.
  if (!halvet::snapshot_skill_history(manager, "big", dir, "update")) state.SkipWithError("no snapshot");
  for (auto _ : state) {
    auto restored = halvet::restore_skill_snapshot(manager, "big", std::nullopt);
    if (!restored) state.SkipWithError(restored.error().c_str());
  }
}
BENCHMARK(BM_RestoreSkillSnapshot500Files20MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// 2,000 stored results, ten of them files-tool writes of this request; SKILL.md names one.
void BM_AttachReferencedSkillFiles2000Results(benchmark::State& state) {
  const fs::path root = history_bench_folder();
  halvet::LiveSessionRuntime session;
  session.session_id = "bench";
  session.folder = fs::canonical(root);
  for (int i = 0; i < 2000; ++i) {
    // True for 0, 200 and so on up to 1800, ten results in all; the others each get a request id
    // of their own, such as req-1.
    const bool ours = i % 200 == 0;
    const fs::path written = session.folder / "outputs" / std::to_string(i) /
                             (i == 0 ? "references/guide.md" : "notes.md");
    history_bench_write(written, "text " + std::to_string(i));
    (void)halvet::persist_tool_result_artifact(session, ours ? "req-now" : "req-" + std::to_string(i), 1,
                                               "call-" + std::to_string(i), "files", "builtin",
                                               halvet::Json{{"success", true}, {"path", written.string()}}, false, {});
  }
  for (auto _ : state) {
    // Starts empty on each pass, since the attached file is added to it and would otherwise still
    // be there.
    halvet::SkillMutationContent content;
    content.skill_md = "Read `references/guide.md` first.";
    halvet::attach_referenced_skill_files(content, session, std::string("req-now"));
    // Of the ten results from this request, only number 0 wrote references/guide.md; the other
    // nine wrote notes.md, which the text does not name.
    if (content.files.size() != 1) state.SkipWithError("the guide was not attached");
    benchmark::DoNotOptimize(content);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_AttachReferencedSkillFiles2000Results)->Unit(benchmark::kMillisecond);

}  // namespace
