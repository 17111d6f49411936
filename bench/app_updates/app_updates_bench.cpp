// Figures of the desktop services, printed and never asserted: verifying a 100 MiB archive
// (prehashed minisign), a 100 MiB loopback download with one state event per chunk, and a
// sign-in callback on the loopback listener until its result event.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/app_update_state.h"
#include "app/app_updates/minisign.h"
#include "app/app_updates/update_tasks.h"
#include "infra/http_client.h"
#include "runtime/oauth_loopback/oauth_loopback.h"
#include "runtime/service_env.h"
#include "support/http_peer.h"
#include "support/minisign_signer.h"
#include "support/scoped_env.h"

namespace {

// 104,857,600 bytes; both benchmarks multiply it by the iteration count to report throughput.
constexpr std::size_t kArchiveBytes = 100u * 1024u * 1024u;

// Built on the first call and kept for the life of the process. Both users sign it before their
// loops start, so filling it is not timed.
const std::string& big_archive() {
  static const std::string archive = [] {
    std::string out(kArchiveBytes, '\0');
    // The product is 64 bits wide and the cast keeps bits 24 to 31, giving repeatable bytes that
    // vary: i = 1 gives 0x9E, and i = 2 gives 0x13C, cut to 0x3C.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 2654435761u) >> 24);
    return out;
  }();
  return archive;
}

void BM_VerifyPrehashed100MiB(benchmark::State& state) {
  const auto key = halvet::testing::make_minisign_test_key();
  const auto parsed = *halvet::parse_minisign_public_key(halvet::testing::minisign_public_key_setting(key));
  // Signing is done once ahead of the loop, so the loop times the verification alone.
  const std::string signature = halvet::testing::sign_data_like_minisign(key, big_archive());
  for (auto _ : state) {
    auto ok = halvet::verify_minisign(big_archive(), signature, parsed);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
}
BENCHMARK(BM_VerifyPrehashed100MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoopbackDownload100MiBWithEventPerChunk(benchmark::State& state) {
  const auto key = halvet::testing::make_minisign_test_key();
  halvet::testing::HttpPeer peer;
  peer.route("GET", "/archive", [](const halvet::testing::PeerRequest&, halvet::testing::PeerResponse& res) {
    res.content_type = "application/octet-stream";
    res.body = big_archive();
  });
  peer.start();
  halvet::UpdateDescriptor update;
  update.version = "9.0.0";
  update.archive_url = peer.url("/archive");
  update.signature = halvet::testing::sign_data_like_minisign(key, big_archive());
  // Atomic because the emit callback may run on a different thread from the one that resets and
  // reads it.
  std::atomic<std::uint64_t> events{0};
  halvet::UpdateContext ctx;
  ctx.state = std::make_shared<halvet::AppUpdateRuntimeState>();
  // Must come from the same key that signed the archive above, or the signature cannot match.
  ctx.state->settings.public_key = halvet::testing::minisign_public_key_setting(key);
  ctx.state->settings.request_timeout = std::chrono::seconds(120);
  ctx.current_version = "1.0.0";
  ctx.emit = [&](const std::string&) { events.fetch_add(1, std::memory_order_relaxed); };
  for (auto _ : state) {
    // Reset per download, so the counter reported after the loop is that of the last download, not
    // a sum over the three.
    events = 0;
    halvet::download_update(ctx, update, {});
    if (ctx.state->snapshot.phase != "ready") state.SkipWithError("download did not end ready");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
  state.counters["events_per_download"] = static_cast<double>(events.load());
}
// Wall time, because the peer's share of the work is not in this thread's CPU time.
BENCHMARK(BM_LoopbackDownload100MiBWithEventPerChunk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SignInCallbackToResultEvent(benchmark::State& state) {
  halvet::testing::HttpPeer token_server;
  token_server.route("POST", "/mcp-auth/oauth2/token",
                     halvet::testing::HttpPeer::text(200, R"({"access_token":"at","expires_in":60})", "application/json"));
  token_server.start();
  halvet::ScopedEnv domain("HALVET_ENV_US_AUTH_SERVER_DOMAIN", token_server.url("/"));
  halvet::ScopedEnv secret("HALVET_ENV_US_AUTH_CLIENT_SECRET", "0123456789abcdef0123456789abcdef");
  // Comes after both ScopedEnv objects, so that the reload sees the overridden variables and the
  // token request goes to the local peer.
  halvet::reload_service_environments_for_tests();
  halvet::select_environment(halvet::AuthEnv::us);
  auto oauth = std::make_shared<halvet::OAuthLoopbackState>();
  for (auto _ : state) {
    state.PauseTiming();
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    // The callback holds references to this iteration's mutex, condition variable and flag, so the
    // login has to be finished or cancelled before they go out of scope.
    auto start = halvet::start_oauth_loopback_login(oauth, std::nullopt, {}, [&](std::string_view, std::string) {
      std::lock_guard lock(mutex);
      done = true;
      arrived.notify_all();
    });
    if (!start) {
      state.SkipWithError(start.error().c_str());
      break;
    }
    // Takes everything after "state=" (6 characters), so state must be the last query parameter:
    // "...&state=abc" gives "abc". The callback has to return this value to match the login just
    // started.
    const std::string oauth_state = start->start_url.substr(start->start_url.find("state=") + 6);
    halvet::http::Request request;
    request.url = "http://127.0.0.1:28653/auth/callback?state=" + oauth_state + "&code=c";
    // From here the clock covers the callback request, the token exchange with the peer and the
    // wait for the result event.
    state.ResumeTiming();
    (void)halvet::http::fetch(request);
    std::unique_lock lock(mutex);
    // The predicate covers an event that came before the wait began, whose notification would
    // otherwise be missed.
    arrived.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
    state.PauseTiming();
    // Released before the cancel, so that a callback still running can take the mutex and finish.
    lock.unlock();
    (void)halvet::cancel_oauth_loopback_login(*oauth, {});
    state.ResumeTiming();
  }
  halvet::reload_service_environments_for_tests();
}
BENCHMARK(BM_SignInCallbackToResultEvent)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
