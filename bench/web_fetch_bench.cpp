// web_fetch's reading mode and the search replay writer: a cache hit of a 200 KB page in a
// session whose download index holds 1,000 entries, a 2 MB page read through a loopback
// reader stub into the cache and the session, and the replay folder of 100 rows of 2 KB.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <httplib.h>

#include "support/scoped_env.h"
#include "tools/web_fetch/download_cache.h"
#include "tools/web_fetch/search_replay.h"
#include "tools/web_fetch/web_fetch_tool.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

// The process id keeps two simultaneous runs apart, and since ids are reused, an old folder of
// that name is removed first. The caller has to remove the root when it is done.
fs::path web_fetch_bench_root(const char* what) {
  const fs::path root =
      fs::temp_directory_path() / ("halvet-bench-webfetch-" + std::string(what) + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "session");
  return root;
}

// A reader stub answering every path with `body` as Markdown.
class ReaderStub {
 public:
  explicit ReaderStub(std::string body) : body_(std::move(body)) {
    // The handler reads `body_` on the server's threads without a lock, which holds because
    // nothing changes it after construction.
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "text/markdown; charset=utf-8");
    });
    // Binding comes before the thread starts, so the port is known at once; the wait below lets
    // the constructor return only when the server is running, so the first request finds it
    // listening.
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReaderStub() {
    // Stopping makes listen_after_bind return. Without it the join would wait forever, and without
    // the join destroying the running thread would end the process.
    server_.stop();
    serving_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
};

// The size is tested before each append, so the page ends with the first heading or line that
// reaches `bytes`. It may be longer than asked by less than one line, and equal sizes give equal
// pages.
std::string markdown_page(std::size_t bytes) {
  std::string page;
  for (int section = 0; page.size() < bytes; ++section) {
    page += "## Section " + std::to_string(section) + "\n";
    for (int line = 0; line < 20 && page.size() < bytes; ++line)
      page += "A line of the page text that goes on for a while, line " + std::to_string(line) + ".\n";
  }
  return page;
}

void BM_WebFetchCacheHit200KBWith1000IndexEntries(benchmark::State& state) {
  const fs::path root = web_fetch_bench_root("hit");
  // Whatever the code under test finds through HOME now lies under the bench root, away from the
  // user's own files.
  ScopedEnv home("HOME", root.string());
  ReaderStub reader(markdown_page(200 * 1024));
  ScopedEnv base(std::string(kWebReaderBaseUrlSetting), reader.base());
  const fs::path downloads = root / "session" / "downloads";
  fs::create_directories(downloads);
  // 999 seeded entries and the page read once below make the 1,000. Only index items are written
  // here; the files their paths name are not created.
  for (int i = 0; i < 999; ++i) {
    DownloadIndexItem item;
    item.id = "entry_" + std::to_string(i);
    item.url = "https://example.com/" + item.id;
    item.cache_path = (root / item.id).string();
    item.session_path = (downloads / item.id).string();
    item.downloaded_at = "2026-01-01T00:00:00+00:00";
    (void)upsert_download_index(downloads, item);
  }
  // This untimed read fills the cache, so that the timed reads of the same URL can be hits.
  auto first = web_fetch_read("https://example.com/page", root / "session");
  if (!first) state.SkipWithError(first.error().c_str());
  for (auto _ : state) {
    auto r = web_fetch_read("https://example.com/page", root / "session");
    // `!r` comes first because `r->at` needs a value. A read that was not served from the cache
    // would measure the reader stub instead, so it counts as an error.
    if (!r || !r->at("cached").get<bool>()) state.SkipWithError("not a cache hit");
    benchmark::DoNotOptimize(r);
  }
  // SkipWithError marks the run but does not return, so this removal is reached after a failure
  // too.
  fs::remove_all(root);
}
BENCHMARK(BM_WebFetchCacheHit200KBWith1000IndexEntries)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_WebFetchRead2MB(benchmark::State& state) {
  const fs::path root = web_fetch_bench_root("read");
  ScopedEnv home("HOME", root.string());
  ReaderStub reader(markdown_page(2 * 1024 * 1024));
  ScopedEnv base(std::string(kWebReaderBaseUrlSetting), reader.base());
  std::size_t n = 0;
  for (auto _ : state) {
    // The counter gives each iteration a URL not read before, so none finds its page in the cache.
    // A repeated call of the benchmark restarts at 0, but with an emptied root.
    auto r = web_fetch_read("https://example.com/big/" + std::to_string(n++), root / "session");
    if (!r || r->at("cached").get<bool>()) state.SkipWithError(r ? "unexpected cache hit" : r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  // The cast comes first so that the product is computed in 64 bits. It counts the nominal
  // 2,097,152 bytes per page.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * 1024 * 1024);
  fs::remove_all(root);
}
BENCHMARK(BM_WebFetchRead2MB)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_PersistWebSearchBundle100RowsOf2KB(benchmark::State& state) {
  const fs::path root = web_fetch_bench_root("replay");
  std::vector<Json> rows;
  for (int i = 0; i < 100; ++i)
    rows.push_back(Json{{"url", "https://example.com/" + std::to_string(i)},
                        {"title", "Result " + std::to_string(i)},
                        {"snippet", std::string(2000, 's')}});
  const Json args = {{"query", "battery"}};
  std::size_t n = 0;
  for (auto _ : state) {
    // A new call id for each iteration (call_0, call_1 and so on) keeps one bundle from being
    // written under the id of the one before. The 100 rows carry 200,000 bytes of snippets.
    auto r = persist_web_search_bundle(root / "session", "call_" + std::to_string(n++), args, "battery", "web", rows,
                                       100, 12);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_PersistWebSearchBundle100RowsOf2KB)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
