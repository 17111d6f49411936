// Skill packages at size: import and check of a 2,000-entry, 64 MiB package (with the peak
// memory growth), the refusal of an entry declaring 1 KiB that inflates to 1 GiB, and the
// export of a 500-file, 20 MiB skill. Figures are printed, never asserted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../skill_bench_home.h"
#include "skills/skill_package_archive.h"
#include "skills/skill_package_export.h"
#include "skills/skill_package_import.h"
#include "skills/skill_package_preview.h"
#include "skills/skill_roots.h"
#include "support/skill_packages.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

// The files argument counts SKILL.md as well: the loop starts at 1, so 2000 gives SKILL.md and
// 1,999 binary files. Each part folder takes up to 100 of them; file 250 lands in
// references/part2/f250.bin.
void write_skill_folder(const fs::path& dir, const std::string& name, int files, std::size_t bytes_each) {
  testing::write_tree(dir, {{"SKILL.md", testing::skill_md_text(name)}});
  for (int i = 1; i < files; ++i)
    testing::write_tree(dir, {{"references/part" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin",
                               bench::skill_bench_noise(bytes_each, static_cast<unsigned>(i))}});
}

// The key must carry its colon, as in "VmRSS:", so that the rest of the line starts with blanks
// and the number. std::stol skips the blanks and stops before the kB unit. A key that matches no
// line gives 0.
long package_bench_status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

void BM_SkillPackageImportAndCheck(benchmark::State& state) {
  const fs::path home = bench::skill_bench_home();
  const fs::path source = home / "big-source";
  const fs::path archive = home / "big.skill";
  // Building the archive is slow, so one that is already in the home is used again.
  if (!fs::exists(archive)) {
    // 64 MiB over 2,000 files is 33,554 bytes each after integer division.
    write_skill_folder(source, "big-skill", 2000, (64u << 20) / 2000);
    if (!write_skill_package_archive(archive, source)) state.SkipWithError("archive not written");
  }
  const SkillManager manager = resolve_skill_roots();
  long growth_kib = 0;
  for (auto _ : state) {
    // On Linux, writing 5 here resets the peak resident size (VmHWM) to the current one. Without
    // it the peak would still hold the archive building or an earlier pass. The temporary stream
    // closes at the end of the statement, so the reset is done before VmRSS is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = package_bench_status_kib("VmRSS:");
    Result<CheckedSkillPackage> checked = prepare_skill_package(manager, archive, std::nullopt);
    growth_kib = std::max(growth_kib, package_bench_status_kib("VmHWM:") - before);
    if (!checked) {
      state.SkipWithError(checked.error().c_str());
      break;
    }
    // The count includes SKILL.md: 1 + 1,999.
    if (checked->preview.file_summary.file_count != 2000) state.SkipWithError("wrong file count");
    fs::remove_all(checked->temp_dir);
  }
  state.counters["archive_mib"] = static_cast<double>(fs::file_size(archive)) / (1 << 20);
  state.counters["rss_growth_mib"] = static_cast<double>(growth_kib) / 1024;
}
BENCHMARK(BM_SkillPackageImportAndCheck)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SkillPackageRefusesAnInflatingEntry(benchmark::State& state) {
  const fs::path home = bench::skill_bench_home();
  const fs::path bomb = home / "bomb.zip";
  if (!fs::exists(bomb)) {
    testing::write_zip_with_zeros(bomb, {{"SKILL.md", testing::skill_md_text("bomb")}}, "assets/zeros.bin", 1ull << 30);
    // SKILL.md is entry 0 and the zeros are entry 1, so index 1 picks the entry whose declared
    // size becomes 1,024 bytes.
    testing::set_declared_size(bomb, 1, 1024);
  }
  for (auto _ : state) {
    Result<ImportedSkillPackage> imported = import_skill_package(bomb, "prepare");
    // Refusal is the expected result here, so a successful import is what fails the benchmark.
    if (imported) state.SkipWithError("the bomb was imported");
  }
}
BENCHMARK(BM_SkillPackageRefusesAnInflatingEntry)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_SkillPackageExport(benchmark::State& state) {
  bench::skill_bench_home();
  const SkillManager manager = resolve_skill_roots();
  const fs::path skill = *manager.user_dir / "wide-skill";
  // 20 MiB over 500 files is 41,943 bytes each, and the skill is written only when its folder is
  // absent.
  if (!fs::exists(skill)) write_skill_folder(skill, "wide-skill", 500, (20u << 20) / 500);
  for (auto _ : state) {
    Result<SkillPackageExportResult> exported = export_skill_package(manager, "wide-skill");
    if (!exported) {
      state.SkipWithError(exported.error().c_str());
      break;
    }
    // Deleting the package is kept out of the timing, and the next export finds no file left at
    // that path.
    state.PauseTiming();
    fs::remove(exported->package_path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SkillPackageExport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
