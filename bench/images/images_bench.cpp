// The images tool's costs on large inputs: staging a 20 MiB local image (digest and copy),
// preparing three 20 MiB images inline, and the URL checks over a large session (1,000
// image assets, a manifest of 200 documents of 50 figures). Printed, never asserted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/session/live_session.h"
#include "tools/images/fetch_manifest.h"
#include "tools/images/fetched_url_check.h"
#include "tools/images/image_sources.h"
#include "tools/images/image_transport.h"
#include "tools/images/session_images.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Comes to 20,971,520 bytes per file, so the benchmark with three images writes 62,914,560 bytes
// to the temporary directory.
constexpr std::size_t kBenchImageBytes = 20u * 1024 * 1024;

// The process id keeps runs going on at the same time apart, and clearing first drops files left
// by an earlier process that had the same id. The caller must remove the directory. A second call
// with the same name in one process wipes the first caller's files.
fs::path images_bench_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("halvet-images-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The content is one repeated byte with no image header, so the type comes from the name and the
// mime the caller states. The unnamed stream closes at the end of its statement, so the file is
// complete before its path is returned.
fs::path write_bench_image(const fs::path& dir, const std::string& name, char fill) {
  const fs::path path = dir / name;
  std::ofstream(path, std::ios::binary) << std::string(kBenchImageBytes, fill);
  return path;
}

void BM_ImagesRegisterLocal20MiB(benchmark::State& state) {
  const fs::path dir = images_bench_dir("register");
  const fs::path image = write_bench_image(dir, "scan.png", 'a');
  int round = 0;
  for (auto _ : state) {
    // Making the session folder is setup and stays out of the measured time.
    state.PauseTiming();
    LiveSessionRuntime runtime;
    // A new runtime and a new numbered folder each round mean that no asset staged earlier can be
    // met again and shorten the work.
    runtime.folder = dir / ("session-" + std::to_string(round++));
    fs::create_directories(runtime.folder);
    state.ResumeTiming();
    auto asset = register_local_image(runtime, image.string(), std::string("image/png"));
    benchmark::DoNotOptimize(asset);
    // Deleting the staged files is not measured, and doing it every round keeps disk use from
    // growing with the iteration count.
    state.PauseTiming();
    fs::remove_all(runtime.folder);
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ImagesRegisterLocal20MiB)->Unit(benchmark::kMillisecond);

void BM_ImagesPrepareThreeInline20MiB(benchmark::State& state) {
  const fs::path dir = images_bench_dir("transport");
  std::vector<ResolvedAnalysisImage> images;
  // Each fill byte gives its image a name, reference and content of its own: 'b' makes b.png,
  // "@image:b" and a file full of 'b'.
  for (char fill : {'a', 'b', 'c'}) {
    const fs::path path = write_bench_image(dir, std::string(1, fill) + ".png", fill);
    SessionImageAsset asset;
    asset.image_ref = std::string("@image:") + fill;
    asset.source_type = "local";
    asset.original_source = path.string();
    asset.mime = "image/png";
    asset.preview_source = {"local", path.string(), std::string("image/png")};
    ResolvedAnalysisImage image;
    image.asset = asset;
    image.location = path.string();
    image.original_source = path.string();
    // Derived from the asset, so the asset's fields must be filled in before this call.
    image.analysis_input = analysis_input_of_asset(asset);
    images.push_back(std::move(image));
  }
  // The images name their files by path, so the directory is removed only after the last
  // iteration.
  for (auto _ : state) {
    auto prepared = prepare_image_transport(images, false);
    benchmark::DoNotOptimize(prepared);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ImagesPrepareThreeInline20MiB)->Unit(benchmark::kMillisecond);

// A session of 1,000 fetched-figure assets and a manifest of 200 documents of 50 figures.
struct LargeImagesSession {
  // Initialised before the constructor body, which writes the manifest below it. Two of these
  // objects must not be alive at once, because both would use the same directory.
  fs::path dir = images_bench_dir("session");
  LiveSessionRuntime runtime;
  std::vector<std::string> last_figures;

  LargeImagesSession() {
    runtime.folder = dir;
    nlohmann::json items = nlohmann::json::array();
    for (int d = 0; d < 200; ++d) {
      nlohmann::json urls = nlohmann::json::array();
      // The signature number d * 50 + f is unique across the manifest: document 3, figure 7 gets
      // s157.
      for (int f = 0; f < 50; ++f)
        urls.push_back("https://figures.test/d" + std::to_string(d) + "/f" + std::to_string(f) + ".png?Signature=s" +
                       std::to_string(d * 50 + f));
      items.push_back({{"id", "doc-" + std::to_string(d)}, {"image_urls", urls}});
    }
    fs::create_directories(dir / "downloads" / "document-fetch");
    std::ofstream(dir / "downloads" / "document-fetch" / "index.json") << nlohmann::json{{"items", items}}.dump();
    // These addresses lie under /asset/, so none equals a manifest figure; they add bulk to the
    // session without matching the URLs looked up.
    for (int i = 0; i < 1000; ++i) {
      SessionImageAsset asset;
      asset.image_ref = "@image:a" + std::to_string(i);
      asset.source_type = "remote";
      asset.origin_kind = "fetch_remote";
      asset.original_source = "https://figures.test/asset/" + std::to_string(i) + ".png?Signature=x";
      asset.preview_source = {"remote", asset.original_source, std::nullopt};
      runtime.image_assets.emplace(asset.image_ref, asset);
    }
    // The last three figures of the last document, signed s9997 to s9999. The text must equal what
    // the manifest loop built, signature included, and a search from the front passes the other
    // 199 documents first.
    for (int f = 47; f < 50; ++f)
      last_figures.push_back("https://figures.test/d199/f" + std::to_string(f) + ".png?Signature=s" +
                             std::to_string(199 * 50 + f));
  }
  ~LargeImagesSession() { fs::remove_all(dir); }
};

void BM_ImagesCheckFetchedUrlsLargeSession(benchmark::State& state) {
  LargeImagesSession session;
  for (auto _ : state) {
    auto refused = check_fetched_image_urls(session.runtime, session.last_figures);
    // A value here is the refusal text. The URLs are all in the manifest, so a refusal would mean
    // the wrong path is being timed.
    if (refused) state.SkipWithError(refused->c_str());
    benchmark::DoNotOptimize(refused);
  }
}
BENCHMARK(BM_ImagesCheckFetchedUrlsLargeSession)->Unit(benchmark::kMillisecond);

void BM_ImagesFindManifestItemLargeSession(benchmark::State& state) {
  LargeImagesSession session;
  for (auto _ : state) {
    auto match = find_manifest_item_for_urls(session.runtime, session.last_figures);
    // The result has two layers, and an empty one at either level counts as a failure.
    if (!match || !*match) state.SkipWithError("no match");
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK(BM_ImagesFindManifestItemLargeSession)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvet
