// The skill hub at size: unpacking a 2,048-entry, 64 MiB package (with the peak memory
// growth), installing a 64 MiB package from a loopback hub through the install command,
// reading a 1,000-item catalogue, and joining 200 catalogue items with 100 installed hub
// skills. Figures are printed, never asserted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hub/hub_skill_cache.h"
#include "hub/hub_skill_client.h"
#include "hub/hub_skill_manager.h"
#include "hub/hub_skill_unpack.h"
#include "runtime/service_env.h"
#include "skills/hub_skill_state.h"
#include "skills/skill_service.h"
#include "support/http_peer.h"
#include "support/scoped_env.h"
#include "support/zip_writer.h"
#include "../bench_shell_app.h"
#include "../commands/loopback_command_runs.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

// A private home for the whole run, removed when the run ends.
struct HubBenchHome {
  // The process id keeps benchmark processes that run at the same time out of each other's folder.
  fs::path path = fs::temp_directory_path() / ("halvet-bench-hub-" + std::to_string(::getpid()));
  HubBenchHome() {
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~HubBenchHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The statics are set up on the first call and destroyed in reverse order, so the environment is
// restored before the folder is deleted. Anything that resolves paths from HOME must run after
// this call.
const fs::path& hub_bench_home() {
  static const HubBenchHome owner;
  static ScopedEnv home_env("HOME", owner.path.string());
  static ScopedEnv user_env("HALVET_USER_SKILLS_ROOT", std::nullopt);
  return owner.path;
}

// Repeatable bytes for a given seed. The unsigned arithmetic wraps by definition, and the shift
// takes bits 23 to 30 of the state, because the low bits of such a generator repeat after short
// periods and would compress well.
std::string hub_bench_noise(std::size_t bytes, unsigned seed) {
  std::string out(bytes, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return out;
}

// Finds the line that begins with key and reads the number after it: stol skips the padding and
// stops at the unit, so "VmRSS:   2048 kB" gives 2048. Returns 0 when no line matches or the file
// cannot be opened.
long hub_bench_status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

void BM_HubUnpack2048Entries64MiB(benchmark::State& state) {
  const fs::path home = hub_bench_home();
  const fs::path package = home / "hub-big.zip";
  // The library may call a benchmark function more than once, so an existing package is reused and
  // not built again.
  if (!fs::exists(package)) {
    std::vector<std::pair<std::string, std::string>> entries{{"SKILL.md", "---\nname: big\ndescription: d\n---\n"}};
    // The 2047 noise files and SKILL.md make 2048 entries. The 64 bytes held back cover the 33
    // bytes of SKILL.md, so the unpacked content stays under kHubZipMaxBytes.
    const std::size_t each = (kHubZipMaxBytes - 64) / 2047;
    for (unsigned i = 1; i < 2048; ++i) entries.emplace_back("references/f" + std::to_string(i) + ".bin", hub_bench_noise(each, i));
    testing::write_zip(package, entries);
  }
  const fs::path destination = home / ".skills" / "big";
  long growth_kib = 0;
  for (auto _ : state) {
    // Writing 5 makes Linux reset the process's peak resident size to its current one. Without it
    // VmHWM would still show an earlier peak, such as the one from building the package. The
    // temporary stream closes at the end of the statement, so the reset is done before the next
    // reading.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = hub_bench_status_kib("VmRSS:");
    Status unpacked = unpack_hub_skill_package(package, destination, "big-1");
    // Peak during the unpack less the size just before it, keeping the largest growth of all
    // passes.
    growth_kib = std::max(growth_kib, hub_bench_status_kib("VmHWM:") - before);
    if (!unpacked) {
      state.SkipWithError(unpacked.error().c_str());
      break;
    }
  }
  state.counters["archive_mib"] = static_cast<double>(fs::file_size(package)) / (1 << 20);
  state.counters["rss_growth_mib"] = static_cast<double>(growth_kib) / 1024;
}
BENCHMARK(BM_HubUnpack2048Entries64MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Every region's service domain names the loopback hub while the run lasts; the catalogue
// cache starts and ends empty.
struct HubBenchServiceDomain {
  std::vector<std::unique_ptr<ScopedEnv>> rows;
  explicit HubBenchServiceDomain(const std::string& domain) {
    for (const char* row : {"STAGE", "CN", "US", "EU"})
      rows.push_back(std::make_unique<ScopedEnv>(std::string("HALVET_ENV_") + row + "_HALVET_SERVICE_DOMAIN", domain));
    // Must follow the overrides, so that the reload sees the new domain; the cache is emptied so
    // that no catalogue from before is served.
    reload_service_environments_for_tests();
    clear_hub_skill_cache();
  }
  ~HubBenchServiceDomain() {
    // Restores the variables by hand before the reload. Left to the member's own destruction, that
    // would happen after this body, and the reload would still read the loopback domain.
    rows.clear();
    reload_service_environments_for_tests();
    clear_hub_skill_cache();
  }
};

// `install_hub_skill` over the program's loopback command port, against a loopback hub
// serving a 64 MiB export: the download, its checked unpacking, the swap and the record.
// Each iteration re-installs over the previous one; the first also reads the catalogue.
void BM_HubInstall64MiBFromLoopback(benchmark::State& state) {
  const fs::path home = hub_bench_home();
  const fs::path package = home / "hub-install.zip";
  if (!fs::exists(package)) {
    // Noise does not deflate, so the archive stays just under the export cap.
    std::vector<std::pair<std::string, std::string>> entries{{"SKILL.md", "---\nname: bulk\ndescription: d\n---\n"}};
    // Holds back 256 KiB for SKILL.md and the zip's own headers, since here the size of the
    // archive itself counts.
    const std::size_t each = (kHubZipMaxBytes - (256u << 10)) / 64;
    for (unsigned i = 0; i < 64; ++i) entries.emplace_back("assets/part-" + std::to_string(i) + ".bin", hub_bench_noise(each, i + 7));
    testing::write_zip(package, entries);
  }
  std::ifstream in(package, std::ios::binary);
  // Read into memory once, so serving the export does not read the package from disk on each
  // request.
  const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  testing::HttpPeer hub;
  // The only item has the id bulk-1, the same one the install request below asks for.
  hub.route("GET", "/hub/skill/list", [](const testing::PeerRequest&, testing::PeerResponse& out) {
    out.content_type = "application/json";
    out.body = R"({"status":true,"data":{"total":1,"items":[{"id":"bulk-1","name":"bulk","description":"Bulk",)"
               R"("source":"official","status":"published"}]}})";
  });
  // Captures the archive by reference; it is declared before the hub and so outlives it.
  hub.route("GET", "/hub/skill/by-id/([^/]+)/export", [&archive](const testing::PeerRequest&, testing::PeerResponse& out) {
    out.content_type = "application/zip";
    out.body = archive;
  });
  hub.start();
  // Declared between the hub and the app: the address comes from a started hub, the app starts
  // with the domain already set, and the domain is restored only after the app is gone.
  const HubBenchServiceDomain domain(hub.url(""));
  const halvet_bench::BenchShellApp bench(
      [](const fs::path&, shell::Builder& builder) { builder.manage(*SkillService::create()); });
  halvet_bench::run_loopback_command(state, bench.app->port(), bench.request("install_hub_skill", R"({"skillId":"bulk-1"})"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(archive.size()));
  state.counters["archive_mib"] = static_cast<double>(archive.size()) / (1 << 20);
  // The library multiplies this value by the iterations and divides by the elapsed time. It is in
  // units of 10^6 bytes, unlike archive_mib: 60 MB installed in 0.5 s on average shows as 120.
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(archive.size()) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_HubInstall64MiBFromLoopback)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Writes the list reply by hand, with total equal to the number of items and commas only between
// them, so 0 items still gives valid JSON with an empty array.
std::string hub_bench_catalogue(int items) {
  std::string body = R"({"status":true,"data":{"total":)" + std::to_string(items) + R"(,"items":[)";
  for (int i = 0; i < items; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":"id-)" + std::to_string(i) + R"(","name":"skill-)" + std::to_string(i) +
            R"(","version":"1.0.0","intro":"An official skill","description":"Does task )" + std::to_string(i) +
            R"( well","source":"official","status":"published"})";
  }
  return body + "]}}";
}

void BM_HubCatalogueParse1000(benchmark::State& state) {
  const std::string body = hub_bench_catalogue(1000);
  for (auto _ : state) {
    Result<std::vector<HubSkillRemoteItem>> items = parse_hub_skill_list(body);
    // Checks the full count, so a parser that skipped items would fail and not just look faster.
    if (!items || items->size() != 1000) state.SkipWithError("catalogue not read");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_HubCatalogueParse1000)->Unit(benchmark::kMillisecond);

void BM_HubMerge200Items100Installed(benchmark::State& state) {
  const fs::path home = hub_bench_home();
  // A folder of its own, so skills installed by the other benchmarks cannot add to the joined
  // state.
  const HubSkillPaths paths = hub_skill_paths_under(home / "merge-hub");
  fs::create_directories(paths.state_file.parent_path());
  std::vector<HubSkillRemoteItem> items;
  HubSkillsStateStore store;
  for (int i = 0; i < 200; ++i) {
    HubSkillRemoteItem item;
    item.id = "id-" + std::to_string(i);
    item.name = "skill-" + std::to_string(i);
    item.description = "Does task " + std::to_string(i);
    items.push_back(item);
    // Even numbers only, 0 to 198, which makes 100 installed skills beside 100 that exist only in
    // the catalogue.
    if (i % 2 == 0) {
      const fs::path dir = paths.root / item.name;
      fs::create_directories(dir);
      // The installed description differs from the catalogue's, so the two sources disagree for
      // each installed skill.
      std::ofstream(dir / "SKILL.md") << "---\nname: " << item.name << "\ndescription: Older text\n---\n";
      HubSkillLocalEntry entry;
      entry.id = item.id;
      entry.name = item.name;
      entry.install_dir = dir.string();
      entry.installed_at = entry.updated_at = "t";
      // Keyed by name, while the entry itself carries the id.
      store.entries[item.name] = entry;
    }
  }
  // The merge is given paths and not this store, so the state has to be on disk before the loop.
  if (!write_hub_skills_store(paths.state_file, store)) state.SkipWithError("state not written");
  for (auto _ : state) {
    std::vector<HubSkillRow> rows = merge_hub_catalogue_with_state(paths, items);
    // Each installed skill must share the row of its catalogue item; listing the two apart would
    // give 300 rows.
    if (rows.size() != 200) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_HubMerge200Items100Installed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
