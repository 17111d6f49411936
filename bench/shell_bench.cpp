// Shell figures: command round trip over a keep-alive connection, event throughput to one
// subscriber (each alone and beside 200 slow connections), and lookup with Brotli decoding of
// a 1 MB asset.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "loopback_answers.h"
#include "platform/shell/app.h"
#include "support/raw_http.h"

namespace {

using namespace halvet;
using namespace halvet::shell;
using halvet::testing::RawConnection;
using halvet_bench::read_loopback_answer;

// Runs the shell's server inside the benchmark process and drives it over loopback with raw
// connections; the other benchmarks look assets up without a server. BenchApp builds the app,
// reads the access token out of the main window's address and then keeps the run loop on its own
// thread. The command and event requests carry that token in a header. SlowClients needs the port
// and token of a live BenchApp, so it is declared after it and its connections close before the
// app is stopped.
struct BenchApp {
  std::unique_ptr<App> app;
  std::thread loop;
  std::string token;

  BenchApp() {
    ShellOptions options;
    options.open_browser = false;
    // Port 0 lets the system pick a free port, so the requests must ask app->port() for the real
    // one.
    options.port = 0;
    options.print_address = false;
    options.handle_signals = false;
    Builder builder({"halvet-bench"}, options);
    builder.invoke_handler([](CommandInvocation inv) {
      // Only noop is answered, at once and with a constant, so the round trip measures the
      // transport and dispatch rather than a command's work.
      if (inv.name != "noop") return false;
      inv.responder.resolve("null");
      return true;
    });
    auto built = builder.build({});
    if (!built) std::abort();
    app = std::make_unique<App>(*built);
    const std::string address = *app->get_window("main")->page_address();
    // The marker "#token=" is 7 characters long, so adding 7 lands on the token's first character:
    // in "/#token=ab" it is found at 1 and the token starts at 8. The address must contain the
    // marker.
    token = address.substr(address.find("#token=") + 7);
    // Started last, when app and token are set. The thread captures this, so the object must not
    // move while the loop runs.
    loop = std::thread([this] { app->run([](const App&, const RunEvent&) {}); });
  }
  ~BenchApp() {
    // The exit request comes before the join, which waits until run() returns. The thread must be
    // joined before its member is destroyed, or the process would terminate.
    app->exit(0);
    loop.join();
  }
};

// Connections that stay in the middle of a request: half in their header block, half in a
// declared body (the server closes them after its header or body time, 10 s).
struct SlowClients {
  std::vector<RawConnection> connections;
  SlowClients(const BenchApp& bench, int count) {
    const int port = bench.app->port();
    for (int i = 0; i < count; ++i) {
      RawConnection connection(port);
      // A connection that could not be made is left out, so the vector may hold fewer than count.
      if (!connection.connected()) continue;
      // Even numbers stop inside the name of the Host header; odd ones declare 1,000 body bytes
      // and send one. With 200 clients that makes up to 100 of each kind.
      connection.send(i % 2 == 0 ? std::string("POST /ipc/noop HTTP/1.1\r\nHo")
                               : "POST /ipc/noop HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nX-Halvet-Token: " + bench.token + "\r\nContent-Length: 1000\r\n\r\n[");
      connections.push_back(std::move(connection));
    }
  }
};

void BM_CommandRoundTrip(benchmark::State& state) {
  BenchApp bench;
  SlowClients slow(bench, static_cast<int>(state.range(0)));
  RawConnection connection(bench.app->port());
  const int fd = connection.fd();
  // Content-Length must stay equal to the length of the body "{}". On a kept-alive connection,
  // bytes beyond it would be read as the start of the next request.
  const std::string request = "POST /ipc/noop HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bench.app->port()) +
                              "\r\nX-Halvet-Token: " + bench.token +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  std::string buffer;
  std::vector<double> micros;
  for (auto _ : state) {
    // Each request is timed by hand because the framework reports a mean over the iterations,
    // while the percentiles need the single values.
    const auto start = std::chrono::steady_clock::now();
    if (!connection.send(request) || !read_loopback_answer(fd, buffer)) {
      state.SkipWithError("request failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    // The index counts from 0 in the sorted list: with 20,000 samples p50 is element 10,000 and
    // p99 element 19,800. The check for an empty list keeps a run that failed at once from reading
    // past its end.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
// Real time is used because the server works on other threads while this one waits, which this
// thread's CPU time would not show.
BENCHMARK(BM_CommandRoundTrip)->ArgName("slow_clients")->Arg(0)->Arg(200)->Iterations(20000)->UseRealTime();

void BM_EventsToOneSubscriber(benchmark::State& state) {
  BenchApp bench;
  SlowClients slow(bench, static_cast<int>(state.range(0)));
  RawConnection connection(bench.app->port());
  const int fd = connection.fd();
  const std::string request = "GET /events?window=main HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(bench.app->port()) + "\r\nX-Halvet-Token: " + bench.token + "\r\n\r\n";
  connection.send(request);
  // Wait for the stream's greeting, so the subscription is live.
  std::string head;
  char chunk[65536];
  // A read may end in the middle of the greeting, so the text gathered so far is searched again
  // after each one.
  while (head.find(": connected") == std::string::npos) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      state.SkipWithError("no event stream");
      return;
    }
    head.append(chunk, static_cast<size_t>(n));
  }
  const Json payload = Json{{"requestId", "r-1"}, {"delta", "a few words of streamed answer text"}, {"step", 3}};
  const std::string marker = "event: chat:progress\n";
  std::int64_t total = 0;
  for (auto _ : state) {
    constexpr int kBatch = 1000;  // stays under the per-subscriber queue limit
    for (int i = 0; i < kBatch; ++i) bench.app->emit("chat:progress", payload);
    int seen = 0;
    // An empty start is enough for each batch. The last marker may be counted before the rest of
    // its event is read; those late bytes arrive in the next batch but hold no marker.
    std::string tail;
    while (seen < kBatch) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        state.SkipWithError("stream ended");
        break;
      }
      tail.append(chunk, static_cast<size_t>(n));
      size_t pos = 0;
      size_t counted_end = 0;
      while ((pos = tail.find(marker, pos)) != std::string::npos) {
        ++seen;
        pos += marker.size();
        counted_end = pos;
      }
      // Keep only what may begin a marker cut by the read's end; a marker already counted
      // is never kept, so it cannot be counted twice.
      const size_t partial_from = tail.size() > marker.size() - 1 ? tail.size() - (marker.size() - 1) : 0;
      // The marker has 21 characters, so at most 20 are kept. With 100 bytes and the last marker
      // ending at 90, partial_from is 80 and the larger 90 wins, leaving 10; with no marker found,
      // the last 20 stay.
      tail.erase(0, std::max(counted_end, partial_from));
    }
    total += seen;
  }
  // The rate divides the total by the run's elapsed time, and 50 iterations of 1,000 events make a
  // total of 50,000.
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsToOneSubscriber)->ArgName("slow_clients")->Arg(0)->Arg(200)->Iterations(50)->UseRealTime();

void BM_AssetLookup1MB(benchmark::State& state) {
  // A 1 MB script-like text compressed the way the build packs assets.
  std::mt19937 rng(42);
  const char* words[] = {"function", "return", "const", "let", "=>", "{", "}", "(", ")", "value", "index", "\n"};
  std::string raw;
  // The generator has a fixed seed, so each run packs the same text. The loop ends with the first
  // word and number that reach 1,000,000 bytes, so the size may be slightly over.
  while (raw.size() < 1'000'000) {
    raw += words[rng() % std::size(words)];
    raw += ' ';
    raw += std::to_string(rng() % 1000);
  }
  // The encoder uses this variable both ways: it holds the buffer's capacity going in and the
  // compressed length coming out, to which the string is then cut.
  size_t packed_size = BrotliEncoderMaxCompressedSize(raw.size());
  std::string packed(packed_size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, raw.size(),
                        reinterpret_cast<const uint8_t*>(raw.data()), &packed_size,
                        reinterpret_cast<uint8_t*>(packed.data()));
  packed.resize(packed_size);
  // The entries hold raw pointers into packed, so the resize had to come first and packed must
  // stay unchanged while the table is used. Both paths share the same bytes.
  const EmbeddedAsset table[] = {
      {"/assets/main.js", reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), raw.size()},
      {"/index.html", reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), raw.size()},
  };
  AssetStore store(table);
  for (auto _ : state) {
    auto served = serve_asset(store, "/assets/main.js");
    benchmark::DoNotOptimize(served);
  }
  // Counts the unpacked size, so the throughput is that of the decoded text and not of the
  // compressed input.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_AssetLookup1MB)->Unit(benchmark::kMillisecond);

// The embedded front end: its largest script and the main page, looked up and decompressed.
const EmbeddedAsset* largest_script() {
  const EmbeddedAsset* best = nullptr;
  for (const auto& a : embedded_assets()) {
    const std::string_view path(a.path);
    // The comparison is strict, so of two scripts of equal size the first in the table wins. With
    // no script in the table the result stays null, which the callers check.
    if ((path.ends_with(".js") || path.ends_with(".mjs")) && (!best || a.size > best->size)) best = &a;
  }
  return best;
}

void BM_EmbeddedLookup(benchmark::State& state) {
  const AssetStore store;
  const EmbeddedAsset* script = largest_script();
  // Without an embedded script both arguments measure the main page; the label set after the loop
  // tells which path was used.
  const std::string key = state.range(0) == 0 || !script ? "/index.html" : script->path;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto found = store.lookup(key);
    // A failed lookup adds nothing, so a missing asset shows as a throughput of zero.
    bytes += found ? found->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(key);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EmbeddedLookup)->ArgName("largest_script")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// GET of a page over 4 keep-alive loopback connections, 2,000 requests in all; prints p50
// and p99 of one request's latency.
void BM_EmbeddedGet(benchmark::State& state) {
  BenchApp bench;
  const EmbeddedAsset* script = largest_script();
  const std::string path = state.range(0) == 0 || !script ? "/" : script->path;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bench.app->port()) + "\r\n\r\n";
  constexpr int kConnections = 4;
  constexpr int kRequests = 2000;
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    // Sized before the threads start and not resized after, so each thread can append to its own
    // inner vector without a lock.
    std::vector<std::vector<double>> per(kConnections);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
      // c is captured by value because the loop goes on changing it while the threads run. The
      // rest is captured by reference, which holds because the threads are joined before the
      // iteration ends.
      threads.emplace_back([&, c] {
        RawConnection connection(bench.app->port());
        const int fd = connection.fd();
        std::string buffer;
        // Each connection sends 2,000 / 4 = 500 requests, one after another. A failed one ends
        // that connection's share, and the "requests" counter then falls below 2,000.
        for (int i = 0; i < kRequests / kConnections; ++i) {
          const auto start = std::chrono::steady_clock::now();
          if (!connection.send(request) || !read_loopback_answer(fd, buffer)) break;
          per[c].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
      });
    }
    // The merge below must wait for this, since until then the threads still write to their
    // vectors.
    for (auto& t : threads) t.join();
    for (auto& v : per) latencies_ms.insert(latencies_ms.end(), v.begin(), v.end());
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  if (!latencies_ms.empty()) {
    state.counters["p50_ms"] = latencies_ms[latencies_ms.size() / 2];
    state.counters["p99_ms"] = latencies_ms[latencies_ms.size() * 99 / 100];
    state.counters["requests"] = static_cast<double>(latencies_ms.size());
  }
  state.SetLabel(path);
}
// One iteration already makes all the requests. Its reported time includes starting the threads
// and connecting, which the percentiles leave out.
BENCHMARK(BM_EmbeddedGet)->ArgName("largest_script")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The embedded totals, printed once.
void BM_EmbeddedTotals(benchmark::State& state) {
  std::size_t stored = 0, original = 0, files = 0;
  for (auto _ : state) {
    // Reset inside the loop, so the totals describe one pass over the table however many
    // iterations are run.
    stored = original = files = 0;
    for (const auto& a : embedded_assets()) {
      stored += a.packed_size;
      original += a.size;
      ++files;
    }
  }
  state.counters["stored_bytes"] = static_cast<double>(stored);
  state.counters["original_bytes"] = static_cast<double>(original);
  state.counters["files"] = static_cast<double>(files);
  state.counters["script_hashes"] = static_cast<double>(embedded_script_hashes().size());
}
BENCHMARK(BM_EmbeddedTotals)->Iterations(1);

}  // namespace
