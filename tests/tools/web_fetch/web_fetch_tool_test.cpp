/*
 * Checks how a page read through the reader ends up as text, record and index entry in a shared
 * cache and in a session's downloads folder, and when a later read may be served from there. The
 * fixture runs a local HTTP stub as the reader, and tests script its answer for a page URL before
 * calling web_fetch_read. The stub's request count, the returned "cached" flag and the stored
 * bytes then tell a hit from a real read. Two session folders share one cache, so a read from the
 * second session shows what the cache alone can serve. The download index is also tested directly,
 * on a bare temporary folder without the reader.
 */
#include "tools/web_fetch/web_fetch_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/remote_config.h"
#include "infra/text.h"
#include "support/http_peer.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "infra/time.h"
#include "tools/web_fetch/download_cache.h"
#include "tools/web_fetch/patent_pages.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Compared in full with the end of the returned hint, so a change to the tool's wording has to be
// made here too.
constexpr std::string_view kExpectedHintTail =
    "Use files tool only with `path_ref` handles explicitly listed in `path_handles`. Structure shows section line "
    "ranges. Read with adaptive windows (default 320, cap 2,000), follow `next_read_request` when present, and use "
    "checklist coverage for completeness tasks.";

// File name stem for an ordinary web page. It does not fit the patent page used below, whose files
// are named by the patent number alone.
std::string web_stem(const std::string& url) { return document_stem(url, false, std::nullopt, std::nullopt); }

// Opens the file with truncation, so an existing file keeps its inode and other hard links to it
// see the new bytes too. The temporary stream closes at the end of the statement, so the content
// can be read back as soon as this returns.
void write_fetch_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A reader stub whose answer per path the test sets; two sessions under a private home.
class WebFetchReading : public ::testing::Test {
 protected:
  testing::IsolatedHome home;
  testing::HttpPeer reader;
  // Guards answers, which a test fills while the reader's handler looks entries up.
  std::mutex mutex;
  std::map<std::string, testing::PeerResponse> answers;  // by request target
  // Optional because it is filled in SetUp, once the reader runs and its URL can be put into the
  // setting.
  std::optional<ScopedEnv> base;
  fs::path session_a, session_b;

  void SetUp() override {
    // One route takes every GET. A page that no test has scripted gets status 500, so an
    // unexpected request shows up as a failed read and not as an empty page.
    reader.route("GET", ".*", [this](const testing::PeerRequest& req, testing::PeerResponse& res) {
      std::lock_guard lock(mutex);
      const auto it = answers.find(req.target);
      if (it == answers.end()) {
        res.status = 500;
        res.body = "unscripted";
        return;
      }
      // Copies the answer, so the entry stays and the same page can be read again.
      res = it->second;
    });
    reader.start();
    base.emplace(std::string(kWebReaderBaseUrlSetting), reader.url("/"));
    session_a = home.path() / "sessions" / "a";
    session_b = home.path() / "sessions" / "b";
    fs::create_directories(session_a);
    fs::create_directories(session_b);
  }

  // Scripting a URL again replaces its earlier answer. Tests use this to tell a hit from a read:
  // the new body can appear only if the request really went to the reader.
  void answer(const std::string& url, std::string body, std::string content_type = "text/plain; charset=utf-8",
              int status = 200) {
    std::lock_guard lock(mutex);
    testing::PeerResponse res;
    res.status = status;
    res.body = std::move(body);
    res.content_type = std::move(content_type);
    answers["/" + url] = std::move(res);
  }

  // Shared by both sessions, unlike the downloads folder that each session has of its own.
  fs::path cache_dir() const { return home.cache_dir() / "downloads"; }
};

TEST_F(WebFetchReading, FirstCallReadsThroughTheReaderAndTheOtherSessionHitsTheCache) {
  const std::string url = "https://example.com/a/b?x=1";
  answer(url, "Intro\n## Part one\ntext\n## Part two\nend\n");

  auto first = web_fetch_read(url, session_a);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(reader.request_count(), 1u);
  const testing::PeerRequest sent = reader.requests().front();
  EXPECT_EQ(sent.target, "/" + url);
  std::vector<std::string> names;
  // Names are lowercased and sorted because neither their case nor their order matters. Comparing
  // the whole list also proves that no further header is sent to the reader.
  for (const auto& [name, value] : sent.headers) names.push_back(ascii_lower(name));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"host", "user-agent"}));
  EXPECT_EQ(sent.header("User-Agent"), "HalvetCoworkAgent/1.0");

  // Written out, not taken from web_stem, so that a change of the naming scheme fails here. The
  // readable part is the URL without its scheme, with "/", "?" and "=" turned into "_"; a dash and
  // twelve hex digits follow.
  const std::string stem = "example.com_a_b_x_1-12e190ab6316";
  const fs::path session_file = session_a / "downloads" / (stem + ".md");
  const fs::path cache_file = cache_dir() / (stem + ".md");
  EXPECT_EQ(first->at("cached"), false);
  EXPECT_EQ(first->at("file_path"), session_file.string());
  EXPECT_EQ(first->at("line_count"), 5);
  // Line ends count as well: 6 + 12 + 5 + 12 + 4 = 39 for the five lines.
  EXPECT_EQ(first->at("char_count"), 39);
  EXPECT_EQ(first->at("sections"), json::array({"Part one", "Part two"}));
  EXPECT_EQ(first->at("patent_id"), nullptr);
  // The path and the tail are joined by a backslash and the letter n, two characters, and not by a
  // line break.
  EXPECT_EQ(first->at("hint"), "✓ DOWNLOADED - File ready at: " + session_file.string() + "\\n" + std::string(kExpectedHintTail));
  EXPECT_EQ(testing::slurp(cache_file), "Intro\n## Part one\ntext\n## Part two\nend\n");
  EXPECT_TRUE(fs::equivalent(cache_file, session_file)) << "the session copy is a hard link";
  EXPECT_TRUE(fs::exists(cache_dir() / (stem + ".meta.json")));
  const json meta = json::parse(testing::slurp(session_a / "downloads" / (stem + ".meta.json")));
  EXPECT_EQ(meta.at("source_kind"), "web");
  EXPECT_EQ(meta.at("source_identity"), "url:" + url);
  // The same URL is expected twice: the list is not freed of duplicates.
  EXPECT_EQ(meta.at("canonical_url_candidates"), json::array({url, url}));
  const json index = json::parse(testing::slurp(session_a / "downloads" / "index.json"));
  ASSERT_EQ(index.at("items").size(), 1u);
  EXPECT_EQ(index.at("items").at(0).at("id"), stem);
  EXPECT_EQ(index.at("items").at(0).at("cache_path"), cache_file.string());

  // Session b has no files yet, so this hit can come only from the cache that the first read
  // filled. It must still get a copy in its own folder and report that path.
  auto second = web_fetch_read(url, session_b);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(reader.request_count(), 1u) << "a cache hit makes no request";
  const fs::path other_file = session_b / "downloads" / (stem + ".md");
  EXPECT_EQ(second->at("cached"), true);
  EXPECT_EQ(second->at("hint"), "✓ CACHED - File ready at: " + other_file.string() + "\\n" + std::string(kExpectedHintTail));
  EXPECT_EQ(second->at("line_count"), 5);
  EXPECT_EQ(second->at("sections"), first->at("sections"));
  EXPECT_EQ(second->at("preview"), first->at("preview"));
}

TEST_F(WebFetchReading, TextsBecomeCountsAndPreviews) {
  std::string crlf;
  for (int i = 1; i <= 25; ++i) crlf += "line " + std::to_string(i) + "\r\n";
  std::string expected_preview;
  // The preview keeps the first 20 of the 25 lines, joined by plain line feeds: the carriage
  // returns are dropped, and no line feed follows the last line.
  for (int i = 1; i <= 20; ++i) expected_preview += (i > 1 ? "\n" : "") + ("line " + std::to_string(i));
  // One line of 5,000 two-byte characters: the preview stops at 4,000 characters.
  std::string long_line;
  for (int i = 0; i < 5000; ++i) long_line += "\xc3\xa9";
  // 4,000 characters of two bytes each make 8,000 bytes, and substr counts bytes.
  const std::string long_preview = long_line.substr(0, 8000);
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string text;  // as stored
    std::uint64_t lines;
    std::uint64_t chars;
    std::string preview;
  };
  // The "chars" column holds bytes of the stored UTF-8 text. The long line gives 5,000 * 2 + 1 =
  // 10,001, "caf\xe9\n" grows from 5 bytes to 6 once converted, and the invalid byte \xff becomes
  // the three-byte replacement character, so 3 bytes become 5. Some literals are split because a
  // following "f" or "b" would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"25 CRLF lines", crlf, "text/plain", crlf, 25, crlf.size(), expected_preview},
      {"empty page", "", "text/plain", "", 0, 0, ""},
      {"one long line", long_line + "\n", "text/plain; charset=utf-8", long_line + "\n", 1, 10001, long_preview},
      {"two-byte characters count as bytes", "abcd\xc3\xa9""fg\xc3\xa9h\xc3\xa9", "text/plain; charset=utf-8",
       "abcd\xc3\xa9""fg\xc3\xa9h\xc3\xa9", 1, 13, "abcd\xc3\xa9""fg\xc3\xa9h\xc3\xa9"},
      {"ISO-8859-1 body", "caf\xe9\n", "text/plain; charset=ISO-8859-1", "caf\xc3\xa9\n", 1, 6, "caf\xc3\xa9"},
      {"bytes that are not UTF-8", "a\xff" "b", "text/plain", "a\xef\xbf\xbd" "b", 1, 5, "a\xef\xbf\xbd" "b"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a URL of its own, so no case is answered from the text an earlier one left in
    // the cache.
    const std::string url = "https://texts.example/" + std::to_string(++n);
    answer(url, c.body, c.content_type);
    auto r = web_fetch_read(url, session_a);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->at("line_count"), c.lines);
    EXPECT_EQ(r->at("char_count"), c.chars);
    EXPECT_EQ(r->at("preview"), c.preview);
    EXPECT_EQ(r->at("sections"), json::array());
    EXPECT_EQ(testing::slurp(r->at("file_path").get<std::string>()), c.text);
  }
}

TEST_F(WebFetchReading, AFailedStatusLeavesNoCacheFile) {
  answer("https://gone.example/x", "missing", "text/plain", 404);
  // 599 has no standard reason phrase, so the message must carry the placeholder in its place.
  answer("https://odd.example/x", "odd", "text/plain", 599);
  EXPECT_EQ(web_fetch_read("https://gone.example/x", session_a).error(), "Fetch failed: HTTP 404 Not Found");
  EXPECT_EQ(web_fetch_read("https://odd.example/x", session_a).error(), "Fetch failed: HTTP 599 <unknown status code>");
  EXPECT_FALSE(fs::exists(cache_dir() / (web_stem("https://gone.example/x") + ".md")));
  EXPECT_FALSE(fs::exists(session_a / "downloads" / (web_stem("https://gone.example/x") + ".md")));
  // The session is new, so a missing index shows that a failed read does not even start one.
  EXPECT_FALSE(fs::exists(session_a / "downloads" / "index.json"));
}

TEST_F(WebFetchReading, TheCacheIsReseededFromTheSessionAndARecordOutlivesItsText) {
  const std::string url = "https://seed.example/page";
  const std::string stem = web_stem(url);
  answer(url, "one\ntwo\n");
  ASSERT_TRUE(web_fetch_read(url, session_a));
  ASSERT_EQ(reader.request_count(), 1u);

  // The cache lost text and record; the session kept its copy: a hit that puts both back.
  fs::remove(cache_dir() / (stem + ".md"));
  fs::remove(cache_dir() / (stem + ".meta.json"));
  // Removing the cache's names leaves the text reachable under the session's name, and that copy
  // is what this call restores the cache from.
  auto reseeded = web_fetch_read(url, session_a);
  ASSERT_TRUE(reseeded) << reseeded.error();
  EXPECT_EQ(reseeded->at("cached"), true);
  EXPECT_EQ(reader.request_count(), 1u);
  EXPECT_EQ(testing::slurp(cache_dir() / (stem + ".md")), "one\ntwo\n");
  EXPECT_TRUE(fs::exists(cache_dir() / (stem + ".meta.json")));

  // Only the texts are gone, the records stay: fetched again, the new read's record replaces
  // the old one, so the counts describe the new text.
  fs::remove(cache_dir() / (stem + ".md"));
  // The session's text must go too; left in place, it would refill the cache as in the step above
  // and no request would be made.
  fs::remove(session_a / "downloads" / (stem + ".md"));
  answer(url, "a\nb\nc\nd\n");
  auto again = web_fetch_read(url, session_a);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->at("cached"), false);
  EXPECT_EQ(reader.request_count(), 2u);
  // Line count and preview are what tell the new record from the old one: "one\ntwo\n" has 2 lines
  // and the new text 4, but both are 8 bytes long.
  EXPECT_EQ(again->at("line_count"), 4);
  EXPECT_EQ(again->at("char_count"), 8);
  EXPECT_EQ(again->at("preview"), "a\nb\nc\nd");
}

// One session reads an address made to share the victim's file name; the victim's own read
// must reach the reader and give the victim its page.
TEST_F(WebFetchReading, AnAddressMadeToCollideNeverServesAnotherAddress) {
  // Long enough that the file name has to be cut, so that two addresses differing only behind the
  // cut compete for one name.
  const std::string long_path(150, 'a');
  struct Case {
    const char* name;
    std::string attacker;
    std::string victim;
  };
  // In the first pair the patent number is only a query parameter on a foreign host. In the
  // second, everything before the "@" is user information, so the host is evil.example, yet with
  // "/" cleaned to "_" both addresses begin alike for the whole long path. The third pair differs
  // in a single capital letter.
  const Case cases[] = {
      {"patentId parameter on another host", "https://evil.example/x?patentId=US1234567B2",
       "https://patents.google.com/patent/US1234567B2/en"},
      {"cleaned and cut alike", "https://docs.example.org_" + long_path + "@evil.example/",
       "https://docs.example.org/" + long_path},
      {"letter case of the path", "https://case.example/Doc", "https://case.example/doc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.attacker, "planted text\n");
    answer(c.victim, "the real page\n");
    // The reader and its count are shared by all cases, so each case measures from its own start:
    // one request for the planted page and one for the victim's.
    const std::size_t before = reader.request_count();
    auto planted = web_fetch_read(c.attacker, session_a);
    ASSERT_TRUE(planted) << planted.error();
    // Read from the other session, so the planted text could reach it only through the shared
    // cache.
    auto victim = web_fetch_read(c.victim, session_b);
    ASSERT_TRUE(victim) << victim.error();
    EXPECT_EQ(reader.request_count(), before + 2) << "the victim's call reaches the reader";
    EXPECT_EQ(victim->at("cached"), false);
    EXPECT_EQ(testing::slurp(victim->at("file_path").get<std::string>()), "the real page\n");
    EXPECT_NE(victim->at("file_path"), planted->at("file_path"));
    // Both stay served from their own entries.
    auto victim_again = web_fetch_read(c.victim, session_a);
    ASSERT_TRUE(victim_again) << victim_again.error();
    // Session a already holds the planted file, so a hit with the real text shows that the two
    // pages keep separate entries inside one session as well.
    EXPECT_EQ(victim_again->at("cached"), true);
    EXPECT_EQ(testing::slurp(victim_again->at("file_path").get<std::string>()), "the real page\n");
  }
}

// A cache record whose identity is another page's (a file planted under this page's name,
// or written before the names changed) is a miss that replaces file and record.
TEST_F(WebFetchReading, ARecordOfAnotherIdentityIsReadAgain) {
  const std::string url = "https://own.example/page";
  answer(url, "first\n");
  ASSERT_TRUE(web_fetch_read(url, session_a));
  const fs::path meta_path = cache_dir() / (web_stem(url) + ".meta.json");
  json meta = json::parse(testing::slurp(meta_path));
  meta["source_identity"] = "url:https://other.example/page";
  // Only the identity is changed; the cached text and the rest of the record stay as the first
  // read wrote them, so nothing else can cause the miss.
  write_fetch_bytes(meta_path, meta.dump());
  answer(url, "second\n");
  // Session b has no copy of the page, which leaves the altered cache record as the only thing to
  // judge by.
  auto r = web_fetch_read(url, session_b);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("cached"), false);
  EXPECT_EQ(reader.request_count(), 2u);
  EXPECT_EQ(json::parse(testing::slurp(meta_path)).at("source_identity"), "url:" + url);
  EXPECT_EQ(testing::slurp(r->at("file_path").get<std::string>()), "second\n");
}

// An old web page and an asked-for refresh are read again and replace the copy the session
// already holds; a patent page of the patent site does not age.
TEST_F(WebFetchReading, StalePagesAndRefreshReadAgainWhilePatentPagesStay) {
  // Moves the download time of a cache record back by the given age and leaves its other values
  // alone. An age of zero makes the record fresh, which the refresh step needs to show that the
  // flag alone forces a read.
  const auto age_cache_record = [&](std::chrono::hours age, const std::string& stem) {
    const fs::path meta_path = cache_dir() / (stem + ".meta.json");
    json meta = json::parse(testing::slurp(meta_path));
    meta["downloaded_at"] = rfc3339_utc_offset(now() - age);
    fs::remove(meta_path);  // a hard link shared with a session copy is not rewritten in place
    write_fetch_bytes(meta_path, meta.dump());
  };
  const std::string page = "https://news.example/today";
  answer(page, "old news\n");
  auto first = web_fetch_read(page, session_a);
  ASSERT_TRUE(first) << first.error();
  // The file name depends on the URL and not on the content, so this path stays valid through all
  // the steps below.
  const fs::path session_copy = first->at("file_path").get<std::string>();

  struct Step {
    const char* name;
    std::chrono::hours age;
    bool refresh;
    bool reads;
  };
  // The ages of 23 and 25 hours enclose the limit, so it must lie between them. The first step
  // leaves "old news" in place although "news 1" is scripted; the second stores "news 2" and the
  // third "news 3".
  const Step steps[] = {
      {"23 hours old: a hit", std::chrono::hours{23}, false, false},
      {"25 hours old: read again", std::chrono::hours{25}, false, true},
      {"fresh but refreshed: read again", std::chrono::hours{0}, true, true},
  };
  int version = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string body = "news " + std::to_string(++version) + "\n";
    answer(page, body);
    age_cache_record(step.age, web_stem(page));
    const std::size_t before = reader.request_count();
    // Taken before the call, which may replace the file; on a hit this is the text that must still
    // be there.
    const std::string had = testing::slurp(session_copy);
    auto r = web_fetch_read(page, session_a, {}, step.refresh);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->at("cached"), !step.reads);
    EXPECT_EQ(reader.request_count(), before + (step.reads ? 1 : 0));
    EXPECT_EQ(testing::slurp(session_copy), step.reads ? body : had) << "the session's copy follows the cache";
    // The preview lacks the final line feed: "news 2\n" is shown as "news 2".
    EXPECT_EQ(r->at("preview"), step.reads ? body.substr(0, body.size() - 1) : had.substr(0, had.size() - 1));
    const json session_meta = json::parse(testing::slurp(session_a / "downloads" / (web_stem(page) + ".meta.json")));
    // The session's record has to be replaced together with its text: "old news\n" has 9 bytes and
    // "news 2\n" has 7, so a record left behind would give the wrong size.
    EXPECT_EQ(session_meta.at("file_size"), testing::slurp(session_copy).size());
  }

  const std::string patent = "https://patents.google.com/patent/US1234567B2/en";
  answer(patent, "claims\n");
  ASSERT_TRUE(web_fetch_read(patent, session_a));
  // The record is found under the patent number, without the host and hash that a web page's stem
  // carries. At 400 days it is far past the age at which the news page was read again.
  age_cache_record(std::chrono::hours{24 * 400}, "US1234567B2");
  const std::size_t before = reader.request_count();
  // Session b has not read the patent before, so the aged cache record itself must be accepted.
  auto hit = web_fetch_read(patent, session_b);
  ASSERT_TRUE(hit) << hit.error();
  EXPECT_EQ(hit->at("cached"), true);
  EXPECT_EQ(reader.request_count(), before);
}

TEST_F(WebFetchReading, AReaderThatNeverFinishesHitsTheTotalLimit) {
  {
    std::lock_guard lock(mutex);
    testing::PeerResponse res;
    // A byte every 10 ms for 6 s: never idle, fifteen times the limit below.
    res.stream = [](testing::ChunkWriter& w) {
      for (int i = 0; i < 600; ++i) {
        if (!w.write("t") || !w.sleep(10ms)) return;
      }
    };
    // Stored directly, since answer() builds only fixed bodies and this one is streamed.
    answers["/https://trickle.example/"] = std::move(res);
  }
  // The third value is the total limit that the expected message names. The other two are far
  // longer than the 6 s stream, so they cannot end the read first.
  set_web_fetch_time_limits(WebFetchTimeLimits{60'000ms, 900'000ms, 400ms});
  auto r = web_fetch_read("https://trickle.example/", session_a);
  // Put back before the first ASSERT: a failing ASSERT leaves the test at once, and the 400 ms
  // limit would then stay in force for the tests that follow.
  set_web_fetch_time_limits(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out after 400 ms (total time limit)"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(cache_dir() / (web_stem("https://trickle.example/") + ".md")));
}

TEST(DownloadIndex, UpsertKeepsOrderAndReplacesWhatDoesNotParse) {
  testing::TempDir dir;
  const fs::path index = dir.path() / "index.json";
  const auto entry = [](std::string id, std::uint64_t size) {
    DownloadIndexItem item;
    item.id = std::move(id);
    item.url = "https://x.example/" + item.id;
    item.cache_path = "/c/" + item.id + ".md";
    item.session_path = "/s/" + item.id + ".md";
    item.downloaded_at = "2026-01-02T03:04:05+00:00";
    item.file_size = item.char_count = size;
    item.line_count = 1;
    return item;
  };
  // Reads the file afresh on each call, so the checks see what was written to disk and in which
  // order.
  const auto ids = [&] {
    std::vector<std::string> out;
    const json parsed = json::parse(testing::slurp(index));
    for (const json& item : parsed.at("items")) out.push_back(item.at("id"));
    return out;
  };
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    bool fails;
    std::vector<std::string> after;
  };
  // Content that is valid UTF-8 but not a proper index counts as an empty one. A single incomplete
  // entry is enough to drop the whole file, which is why "old" does not survive next to "new", and
  // a repeated key is refused as well, even though both lists are empty.
  const Case cases[] = {
      {"missing", std::nullopt, false, {"new"}},
      {"empty object", "{}", false, {"new"}},
      {"empty file", "", false, {"new"}},
      {"not JSON", "not json", false, {"new"}},
      {"an entry without a key", R"({"items":[{"id":"old"}]})", false, {"new"}},
      {"a key given twice", R"({"items":[],"items":[]})", false, {"new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(index);
    if (c.before) write_fetch_bytes(index, *c.before);
    ASSERT_TRUE(upsert_download_index(dir.path(), entry("new", 1)));
    EXPECT_EQ(ids(), c.after);
  }

  // Not UTF-8: the update fails and the file stays as it was.
  write_fetch_bytes(index, "\xff\xfe");
  // Unlike text that merely fails to parse, bytes that are not UTF-8 are reported as an error and
  // must not be overwritten.
  EXPECT_EQ(upsert_download_index(dir.path(), entry("new", 1)).error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(testing::slurp(index), "\xff\xfe");

  // Three entries, the second written again: same order, only its values changed.
  fs::remove(index);
  for (const char* id : {"one", "two", "three"}) ASSERT_TRUE(upsert_download_index(dir.path(), entry(id, 1)));
  // The id decides which entry is replaced. The size 99 differs from the 1 of the others, so the
  // checks below can tell an update in place from an entry appended or misplaced.
  ASSERT_TRUE(upsert_download_index(dir.path(), entry("two", 99)));
  EXPECT_EQ(ids(), (std::vector<std::string>{"one", "two", "three"}));
  const json items = json::parse(testing::slurp(index)).at("items");
  EXPECT_EQ(items.at(1).at("file_size"), 99);
  EXPECT_EQ(items.at(0).at("file_size"), 1);
  const std::string text = testing::slurp(index);
  // Fixes the layout byte for byte: two-space indentation and "id" before "url". Keys sorted by
  // name would put "cache_path" first.
  EXPECT_TRUE(text.starts_with("{\n  \"items\": [\n    {\n      \"id\": \"one\",\n      \"url\""));
  EXPECT_FALSE(text.ends_with("\n"));

  // A hit on a file holding a key the reader skips: the first write drops the key, the
  // next hit leaves the file, its inode included, alone.
  write_fetch_bytes(index, R"({"items":[],"legacy":true})");
  ASSERT_TRUE(upsert_download_index(dir.path(), entry("one", 1)));
  EXPECT_EQ(testing::slurp(index).find("legacy"), std::string::npos);
  struct stat first {};
  ASSERT_EQ(::stat(index.c_str(), &first), 0);
  // The entry equals the one already stored, so there is nothing to write. Replacing the file by
  // renaming a new one over it would give it another inode, which the comparison below would
  // catch.
  ASSERT_TRUE(upsert_download_index(dir.path(), entry("one", 1)));
  struct stat second {};
  ASSERT_EQ(::stat(index.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);

  // Another writer's entry, added after this process last wrote the file, stays through a
  // hit that changes nothing of its own.
  write_fetch_bytes(index, json{{"items", json::array({json::parse(testing::slurp(index)).at("items").at(0),
                                                       entry("other", 2).to_json()})}}
                               .dump(2));
  // "one" is unchanged, but the file now holds more than this process wrote. An update working
  // from remembered content would lose "other", so the file itself must be read again.
  ASSERT_TRUE(upsert_download_index(dir.path(), entry("one", 1)));
  EXPECT_EQ(ids(), (std::vector<std::string>{"one", "other"}));
}

TEST_F(WebFetchReading, AnIndexThatIsNotUtf8StaysAndTheFetchSucceeds) {
  // Written before the fetch, so the session meets a broken index on its first read. The index
  // update fails on such bytes, but that must neither fail the read nor replace the file.
  write_fetch_bytes(session_a / "downloads" / "index.json", "\xff");
  answer("https://idx.example/", "x\n");
  auto r = web_fetch_read("https://idx.example/", session_a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testing::slurp(session_a / "downloads" / "index.json"), "\xff");
}

TEST_F(WebFetchReading, AStopEndsASlowReaderPromptly) {
  {
    std::lock_guard lock(mutex);
    testing::PeerResponse res;
    // Sends a beginning and then stalls for 30 s, so that the stop arrives when part of the body
    // may already have been received.
    res.stream = [this](testing::ChunkWriter& w) {
      w.write("first part");
      w.sleep(30s);
    };
    answers["/https://slow.example/"] = std::move(res);
  }
  std::stop_source stop;
  // Written by the worker and read only after join(), which orders the two accesses, so no lock is
  // needed.
  std::optional<Result<Json>> outcome;
  // The call blocks until the read ends, so it runs on its own thread while this one requests the
  // stop.
  std::thread worker([&] { outcome = web_fetch_read("https://slow.example/", session_a, stop.get_token()); });
  // Waiting for the request makes sure that the stop meets a read under way and not one that has
  // yet to start. The short sleep after it gives the first part time to arrive.
  ASSERT_TRUE(reader.wait_for_requests(1, 10s));
  std::this_thread::sleep_for(100ms);
  const auto stopped_at = std::chrono::steady_clock::now();
  stop.request_stop();
  worker.join();
  // The measured time includes the join, so the whole call must return within a second, although
  // the reader would hold the connection for 30.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error(), "E_REQUEST_CANCELLED");
  // The part received before the stop must not be stored as if it were the page, or a later read
  // could be served a truncated text.
  EXPECT_FALSE(fs::exists(cache_dir() / (web_stem("https://slow.example/") + ".md")));
}

}  // namespace
}  // namespace halvet
