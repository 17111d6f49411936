// check_rate_limit per request with the limiter enabled and far from its limits, the
// background save of ".usage" switched off so only the check and the count are measured.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "infra/rate_limit.h"
#include "infra/remote_config.h"
#include "support/scoped_env.h"

namespace {

void BM_CheckRateLimit(benchmark::State& state) {
  // A private home, so the limiter loads and logs nothing of the user's.
  std::string pattern = (std::filesystem::temp_directory_path() / "halvet-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("cannot create a temporary folder");
    return;
  }
  const std::filesystem::path home = pattern;
  {
    halvet::ScopedEnv home_env("HOME", home.string());
    halvet::reset_remote_config_for_testing();
    halvet::reset_rate_limiter_for_testing();
    halvet::set_request_usage_saving_for_testing(false);
    if (!halvet::sync_config(halvet::RateLimitConfig{true, 4'000'000'000u, 4'000'000'000u})) {
      state.SkipWithError("sync_config failed");
    }
    for (auto _ : state) {
      auto admitted = halvet::check_rate_limit();
      benchmark::DoNotOptimize(admitted);
    }
    halvet::set_request_usage_saving_for_testing(true);
    halvet::reset_rate_limiter_for_testing();
    halvet::reset_remote_config_for_testing();
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}
BENCHMARK(BM_CheckRateLimit)->Unit(benchmark::kMicrosecond);

}  // namespace
