// Session outputs over real session folders: the collection and its path rules, the index
// with its cache and file (driven by the clock seam), and Office thumbnails from packages
// written by the tests' zip writer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/time.h"
#include "runtime/app_paths.h"
#include "runtime/session/session_runtime_state.h"
#include "runtime/session/sessions_index.h"
#include "runtime/session/stored_chat.h"
#include "runtime/session_outputs/output_thumbnails.h"
#include "runtime/session_outputs/outputs_index.h"
#include "runtime/session_outputs/session_outputs.h"
#include "support/isolated_home.h"
#include "support/zip_writer.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first. The temporary stream closes at the end of its statement,
// so the bytes are written before a test scans the folder.
void write_output_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sets access and modification time alike. Negative seconds give a date before 1970, and a symlink
// would be stamped itself rather than its target. The ASSERT leaves only this helper, so the
// calling test goes on after a failure.
void set_mtime_seconds(const fs::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Gives each test its own home and real session folders. The outputs cache lives outside the
// fixture, so it is cleared on both sides of a test to keep one test's index from answering
// another.
class SessionOutputsTest : public ::testing::Test {
 protected:
  testing::IsolatedHome home_;
  // Grows with each session() call, because the index file is written whole and must still name
  // the sessions made earlier.
  std::vector<SessionIndexEntry> index_;

  void SetUp() override { reset_session_outputs_cache_for_tests(); }
  void TearDown() override { reset_session_outputs_cache_for_tests(); }

  // Creates a session the way the collector expects to find it: a folder, its stored chat, and an
  // entry in the sessions index. The messages matter because file references inside them can mark
  // an output as exported. Returns the folder so that tests can add files to it.
  fs::path session(const std::string& id, const std::string& title, std::vector<Json> messages = {}) {
    const fs::path dir = *sessions_dir() / id;
    fs::create_directories(dir);
    StoredChatSession chat;
    chat.id = id;
    chat.title = title;
    chat.messages = std::move(messages);
    EXPECT_TRUE(write_stored_chat_session(dir / "chat.session.json", chat));
    SessionIndexEntry entry;
    entry.id = id;
    entry.title = title;
    index_.push_back(entry);
    EXPECT_TRUE(write_sessions_index(index_));
    return dir;
  }

  // A failed collection is recorded as a test failure and yields an empty list, so callers that
  // look up an entry must expect not to find it.
  std::vector<SessionOutputFile> collect() {
    auto collected = collect_session_outputs();
    EXPECT_TRUE(collected) << (collected ? "" : collected.error());
    return collected ? collected->entries : std::vector<SessionOutputFile>{};
  }

  // The result points into the caller's vector, which must outlive it, and is null when no
  // relative path matches. With several sessions the first match wins, so the path should be
  // unique across them.
  static const SessionOutputFile* find(const std::vector<SessionOutputFile>& entries, std::string_view relative) {
    for (const auto& e : entries) {
      if (e.relative_path == relative) return &e;
    }
    return nullptr;
  }
};

TEST(SessionOutputRules, ClassesFamiliesAndPrunedFolders) {
  EXPECT_EQ(classify_output_file("report.DOCX"), "word");
  // Only the last extension decides the class and case is ignored: data.tar.gz counts as zip
  // through .gz, and report.DOCX as word.
  EXPECT_EQ(classify_output_file("data.tar.gz"), "zip");
  EXPECT_FALSE(classify_output_file("notes.markdown"));
  EXPECT_FALSE(classify_output_file("README"));
  const fs::path s = "/x/sessions/s1";
  struct Case {
    fs::path path;
    bool listed;
  };
  // Inside a deliverable's folder, working folders such as qa and slides are left out while the
  // content of final is kept. A file placed directly under presentations needs no folder of its
  // own.
  const Case files[] = {
      {s / "chat.md", false},
      {s / ".hidden.md", false},
      {s / "notes.md", true},
      {s / "outputs/documents/q3-report/report.docx", true},
      {s / "outputs/documents/q3-report/final/assets/chart.png", true},
      {s / "outputs/documents/q3-report/qa/check.png", false},
      {s / "outputs/presentations/deck/slides/s1.png", false},
      {s / "outputs/presentations/deck/final/deck.pptx", true},
      {s / "outputs/presentations/deck.pptx", true},
  };
  for (const Case& c : files) EXPECT_EQ(is_output_candidate(c.path), c.listed) << c.path;
  // The number matches the folder's depth below the session: outputs/documents/brief/preview is 4
  // and the one under final is 5. The same folder name is pruned in the first case and walked in
  // the second, because final protects what lies beneath it.
  EXPECT_FALSE(keep_walk_directory(s / "outputs/documents/brief/preview", 4, true, false));
  EXPECT_TRUE(keep_walk_directory(s / "outputs/documents/brief/final/preview", 5, true, false));
  EXPECT_FALSE(keep_walk_directory(s / "node_modules", 1, true, false));
  EXPECT_FALSE(keep_walk_directory(s / ".git", 1, true, false));
  EXPECT_TRUE(keep_walk_directory(s / "Scripts", 1, true, false));
}

TEST(SessionOutputRules, ReferencesNeedALocalKindExportOriginOrArtifactKey) {
  // Each part carries a path and at most one sign that it is local. The fourth has a number where
  // the path belongs, and its absolutePath is not used instead, so d.pdf is dropped. The fifth is
  // marked remote and has no other sign.
  const Json messages = Json::parse(R"([
    {"parts": [{"pathOrUrl": "a.pdf", "sourceType": "local_path"},
               {"path_or_url": "b.pdf", "origin": "export_result"},
               {"absolutePath": "c.pdf", "artifactKey": "export-file:1"},
               {"pathOrUrl": 5, "absolutePath": "d.pdf", "sourceType": "local_path"},
               {"pathOrUrl": "e.pdf", "sourceType": "remote"}]}
  ])");
  std::vector<std::string> refs;
  collect_output_references(messages, refs);
  // a.pdf qualifies by its source type, b.pdf by its origin and c.pdf by its artifact key, under
  // three different spellings of the path key.
  EXPECT_EQ(refs, (std::vector<std::string>{"a.pdf", "b.pdf", "c.pdf"}));
}

TEST_F(SessionOutputsTest, ThreeSessionsListDeliverablesOnceNewestFirst) {
  // Of the three references only report.pdf counts for this session. The web address is not a
  // file, and ../s-b/b.pdf leads out of the session folder, so b.pdf must appear under s-b alone.
  const fs::path a = session("s-a", "Alpha", {Json::parse(R"({"ref": {"pathOrUrl": "report.pdf", "sourceType": "local_path"},
      "web": {"pathOrUrl": "https://x/y.pdf", "sourceType": "local_path"},
      "out": {"pathOrUrl": "../s-b/b.pdf", "sourceType": "local_path"}})")});
  const fs::path b = session("s-b", "Beta");
  const fs::path c = session("s-c", "Gamma");
  write_output_file(a / "report.pdf", "pdf");
  write_output_file(a / "chat.md", "# chat");
  write_output_file(a / "tool_results" / "dump.txt", "x");
  write_output_file(a / "outputs/presentations/deck/slides/s1.png", "png");
  write_output_file(a / "outputs/presentations/deck/final/deck.pptx", "pptx");
  write_output_file(b / "b.pdf", "pdf");
  write_output_file(b / "image.png", "img");
  write_output_file(b / "image.preview.png", "prev");
  write_output_file(b / "old.txt", "old");
  set_mtime_seconds(b / "old.txt", -100);
  // Neither link may add an entry: b.pdf is listed once under its real name, and inner.md once
  // through real and not again through linked.
  fs::create_symlink(b / "b.pdf", b / "link.pdf");
  fs::create_directories(c / "real");
  write_output_file(c / "real" / "inner.md", "x");
  fs::create_directory_symlink(c / "real", c / "linked");
  // The runtime state ties image.png to its preview. That is why image.preview.png is missing from
  // the expected list and comes back as the preview_path of image.png.
  SessionRuntimeState runtime;
  SessionImageAsset asset;
  asset.image_ref = "img-1";
  asset.source_type = "local";
  asset.original_source = (b / "image.png").string();
  asset.preview_source.source_type = "local";
  asset.preview_source.path_or_url = (b / "image.preview.png").string();
  runtime.image_assets.push_back(asset);
  write_output_file(b / "session.runtime.json", runtime.to_json().dump());

  const auto entries = collect();
  std::vector<std::string> listed;
  for (const auto& e : entries) listed.push_back(e.session_id + ":" + e.relative_path);
  // Collection orders by time, and files written moments apart have no dependable order, so the
  // names are sorted before the comparison. The order itself is checked at the end on the
  // untouched entries.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"s-a:outputs/presentations/deck/final/deck.pptx", "s-a:report.pdf",
                                              "s-b:b.pdf", "s-b:image.png", "s-b:old.txt", "s-c:real/inner.md"}));
  EXPECT_EQ(find(entries, "report.pdf")->source, "export");
  EXPECT_EQ(find(entries, "report.pdf")->absolute_path, (a / "report.pdf").string());
  EXPECT_EQ(find(entries, "outputs/presentations/deck/final/deck.pptx")->file_type, "ppt");
  const SessionOutputFile* image = find(entries, "image.png");
  EXPECT_EQ(image->source, "image_asset");
  EXPECT_EQ(image->preview_path, (b / "image.preview.png").string());
  // Before 1970: time 0, sorted after every dated file.
  EXPECT_EQ(entries.back().relative_path, "old.txt");
  EXPECT_EQ(entries.back().updated_at, 0u);
  // Comparing neighbours is enough to prove the whole order, and a result of 0 allows ties.
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_TRUE(compare_output_entries(entries[i - 1], entries[i]) <= 0);
}

TEST_F(SessionOutputsTest, RecordsRoundTripWithoutTheirOptionalKeys) {
  SessionOutputFile f{"s", "T", "a.pdf", "a.pdf", "/x/a.pdf", 3, "pdf", 9, std::nullopt, std::nullopt};
  // Unset optional values leave no key at all, not a null. Comparing the whole string also fixes
  // the order of the keys.
  EXPECT_EQ(serialize_session_output_file(f, false),
            R"({"sessionId":"s","sessionTitle":"T","fileName":"a.pdf","relativePath":"a.pdf","absolutePath":"/x/a.pdf","fileSize":3,"fileType":"pdf","updatedAt":9})");
  const fs::path file = home_.path() / "index.json";
  // Reading is more lenient than writing: a null source counts as unset, and the unknown keys
  // extra and more are ignored, so the entry still equals the one built above.
  write_output_file(file, R"({"entries":[{"sessionId":"s","sessionTitle":"T","fileName":"a.pdf","relativePath":"a.pdf",
      "absolutePath":"/x/a.pdf","fileSize":3,"fileType":"pdf","updatedAt":9,"source":null,"extra":1}],
      "builtAtMs":1,"sessionsIndexMtime":2,"more":true})");
  auto read = read_session_outputs_index_file(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->entries.at(0), f);
  // A missing builtAtMs makes the whole file unreadable, even with no entries in it. The same key
  // given twice below is refused as well, although unknown keys pass.
  write_output_file(file, R"({"entries":[],"sessionsIndexMtime":2})");
  EXPECT_FALSE(read_session_outputs_index_file(file));
  write_output_file(file, R"({"entries":[],"builtAtMs":1,"builtAtMs":1,"sessionsIndexMtime":2})");
  EXPECT_FALSE(read_session_outputs_index_file(file));
}

TEST_F(SessionOutputsTest, MemoryCopyIsFreshForSixtySecondsOnTheSameStamp) {
  // A fixed clock makes the age of the index exact to the millisecond, so both sides of the
  // sixty-second limit can be tested without waiting.
  ScopedFakeClock clock(from_epoch_ms(1'800'000'000'000));
  const fs::path a = session("s-a", "Alpha");
  write_output_file(a / "one.pdf", "1");
  auto first = load_or_rebuild_session_outputs_index(false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->cached);
  EXPECT_EQ(first->index.entries.size(), 1u);
  EXPECT_TRUE(fs::exists(*sessions_dir() / "session_outputs.index.json"));

  // This file is added after the first build, so the entry count tells where an answer comes from:
  // 1 means a stored copy, 2 means a new scan.
  write_output_file(a / "two.pdf", "2");
  // An age of exactly 60000 ms still counts as fresh, so the limit is inclusive.
  clock.advance(std::chrono::milliseconds(60'000));
  auto fresh = load_or_rebuild_session_outputs_index(false);
  EXPECT_TRUE(fresh->cached);
  EXPECT_EQ(fresh->index.entries.size(), 1u);

  // Aged in memory but the file still rests on the same stamp: read again, renewed.
  clock.advance(std::chrono::milliseconds(1));
  auto from_file = load_or_rebuild_session_outputs_index(false);
  EXPECT_TRUE(from_file->cached);
  EXPECT_EQ(from_file->index.entries.size(), 1u);
  // The start time plus 60000 plus 1 gives this value. The build time is renewed to now although
  // the entries are still the old ones.
  EXPECT_EQ(from_file->index.built_at_ms, 1'800'000'060'001u);

  // Force passes over both the memory copy and the file, either of which would still have answered
  // with one entry.
  auto forced = load_or_rebuild_session_outputs_index(true);
  EXPECT_FALSE(forced->cached);
  EXPECT_EQ(forced->index.entries.size(), 2u);
  // The ten characters reach just past the count, which leaves the changing time out of the
  // comparison.
  EXPECT_EQ(serialize_outputs_summary(*forced).substr(0, 10), R"({"count":2)");
}

TEST_F(SessionOutputsTest, SummaryNeverScansWithoutForceAndSchedulesOneRebuild) {
  // With an hour's delay the scheduled rebuild stays pending for the whole test, so it cannot fill
  // the index between two checks.
  set_session_outputs_rebuild_delay_for_tests(std::chrono::hours(1));
  const fs::path a = session("s-a", "Alpha");
  write_output_file(a / "one.pdf", "1");
  auto summary = load_session_outputs_index_or_schedule_rebuild(false);
  ASSERT_TRUE(summary);
  // With no index yet, the summary answers zero at once and calls itself cached instead of
  // scanning, although one.pdf is already there.
  EXPECT_EQ(serialize_outputs_summary(*summary), R"({"count":0,"updatedAt":0,"cached":true})");
  EXPECT_TRUE(session_outputs_rebuild_running());
  // A second summary while the rebuild waits starts nothing and still does not scan.
  auto again = load_session_outputs_index_or_schedule_rebuild(false);
  EXPECT_TRUE(again->index.entries.empty());
  // Force scans before it returns and does not wait for the pending rebuild.
  auto forced = load_session_outputs_index_or_schedule_rebuild(true);
  EXPECT_FALSE(forced->cached);
  EXPECT_EQ(forced->index.entries.size(), 1u);
  // Without this call the rebuild would stay pending for the hour set above. The delay is replaced
  // by hand too, since nothing here restores it when the test ends.
  abandon_session_outputs_rebuild_for_tests();
  set_session_outputs_rebuild_delay_for_tests(std::chrono::milliseconds(1500));
  // The abandoned rebuild clears its flag (a margin far beyond the wake-up).
  for (int i = 0; i < 1000 && session_outputs_rebuild_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(session_outputs_rebuild_running());
}

class OutputThumbnailTest : public SessionOutputsTest {
 protected:
  fs::path dir_;
  void SetUp() override { dir_ = session("s-t", "Thumbs"); }
  // Counts cached pictures. The folder may not exist before the first one is stored, and iterating
  // a missing folder would throw, hence the check.
  std::size_t cache_files() {
    std::size_t n = 0;
    if (fs::exists(dir_ / ".output_thumbnails")) {
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / ".output_thumbnails")) ++n;
    }
    return n;
  }
};

TEST_F(OutputThumbnailTest, ListingMarksWhichOfficePackagesCarryAPicture) {
  testing::write_zip(dir_ / "pictured.docx", {{"word/document.xml", "<w/>"}, {"docProps/thumbnail.jpeg", "JPEG"}});
  testing::write_zip(dir_ / "plain.docx", {{"word/document.xml", "<w/>"}});
  testing::write_zip(dir_ / "empty.PPTX", {{"docProps/thumbnail.png", ""}});
  // One byte over the limit, so the picture exists but cannot be used.
  testing::write_zip(dir_ / "over.xlsx", {{"docProps/thumbnail.jpg", std::string(kOutputThumbnailMaxBytes + 1, 'j')}});
  write_output_file(dir_ / "fake.xlsx", "not a zip");
  write_output_file(dir_ / "report.pdf", "pdf");
  const auto entries = collect();
  // The flag has three states: true for a usable picture, false for an Office file without one,
  // and unset for a type such as PDF where the question does not arise.
  struct Case {
    std::string_view file;
    std::optional<bool> has;
  };
  for (const Case& c : {Case{"pictured.docx", true}, Case{"plain.docx", false}, Case{"empty.PPTX", false},
                        Case{"over.xlsx", false}, Case{"fake.xlsx", false}, Case{"report.pdf", std::nullopt}}) {
    const SessionOutputFile* entry = find(entries, c.file);
    ASSERT_NE(entry, nullptr) << c.file;
    EXPECT_EQ(entry->has_thumbnail, c.has) << c.file;
    // What the listing promises, the thumbnail call keeps.
    if (c.has) {
      EXPECT_EQ(build_output_thumbnail_preview("s-t", c.file).has_value(), *c.has) << c.file;
    }
  }
  const SessionOutputFile* pictured = find(entries, "pictured.docx");
  EXPECT_NE(serialize_session_output_file(*pictured, false).find(R"("hasThumbnail":true)"), std::string::npos);
  // A false flag must survive writing and reading as false. If it were dropped like an unset
  // value, the file would look like one that cannot have a thumbnail.
  auto round = SessionOutputFile::from_json(Json::parse(serialize_session_output_file(*find(entries, "plain.docx"), false)));
  ASSERT_TRUE(round) << round.error();
  EXPECT_EQ(round->has_thumbnail, false);
}

TEST_F(OutputThumbnailTest, PicksTheFirstUsableEntryAndCachesItOnce) {
  testing::write_zip(dir_ / "only_png.docx", {{"word/document.xml", "<w/>"}, {"docProps/thumbnail.png", "PNGDATA"}});
  auto png = build_output_thumbnail_preview(" s-t ", "only_png.docx");
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->mime_type, "image/png");
  // The seven bytes of PNGDATA make two full groups of three and one byte over, hence twelve
  // characters with two padding signs.
  EXPECT_EQ(png->data_url, "data:image/png;base64,UE5HREFUQQ==");
  EXPECT_EQ(png->size_bytes, 7u);
  ASSERT_EQ(cache_files(), 1u);
  // Taking the first directory entry is valid only because the count of one was asserted just
  // before.
  const auto cached = fs::directory_iterator(dir_ / ".output_thumbnails")->path();
  EXPECT_EQ(cached.extension(), ".png");
  const auto written = fs::last_write_time(cached);
  // An absolute path and an unpadded session id lead to the same cache entry. The unchanged write
  // time shows that the picture was not written a second time.
  auto second = build_output_thumbnail_preview("s-t", (dir_ / "only_png.docx").string());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data_url, png->data_url);
  EXPECT_EQ(fs::last_write_time(cached), written);
  EXPECT_EQ(cache_files(), 1u);

  // An empty picture does not end the search: the empty JPEG is passed over and the PNG behind it
  // is used.
  testing::write_zip(dir_ / "empty_jpeg.PPTX", {{"docProps/thumbnail.jpeg", ""}, {"docProps/thumbnail.png", "P"}});
  EXPECT_EQ(build_output_thumbnail_preview("s-t", "empty_jpeg.PPTX")->mime_type, "image/png");
}

TEST_F(OutputThumbnailTest, SizeLimitAndFailureTextsInStepOrder) {
  testing::write_zip(dir_ / "limit.xlsx", {{"docProps/thumbnail.jpg", std::string(kOutputThumbnailMaxBytes, 'j')}});
  auto at_limit = build_output_thumbnail_preview("s-t", "limit.xlsx");
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->size_bytes, kOutputThumbnailMaxBytes);

  // The package stores jpg before jpeg, yet the expected message names jpeg first, so the order of
  // the search comes from the code and not from the package.
  testing::write_zip(dir_ / "over.xlsx", {{"docProps/thumbnail.jpg", std::string(kOutputThumbnailMaxBytes + 1, 'j')},
                                          {"docProps/thumbnail.jpeg", ""}});
  testing::write_zip(dir_ / "none.docx", {{"word/document.xml", "<w/>"}});
  write_output_file(dir_ / "fake.xlsx", "not a zip");
  write_output_file(dir_ / "a.pdf", "pdf");
  const std::string d = dir_.string() + "/";
  struct Case {
    std::string session;
    std::string path;
    std::string error;  // a prefix where the rest is the library's text
  };
  // The cases follow the order of the checks: session id, session folder, path, file type,
  // package, then picture. The first two name a file that does not exist, which shows that the
  // session is judged before the file.
  const Case cases[] = {
      {"  ", "x.docx", "Session id is required for output thumbnails"},
      {"nope", "x.docx", "Session folder not found: nope"},
      {"s-t", "https://h/x.docx", "Output file is not available in this session"},
      {"s-t", "a.pdf", "Output thumbnails are not supported for this file type: " + d + "a.pdf"},
      {"s-t", "fake.xlsx", "Output file has no readable OOXML thumbnail package: "},
      {"s-t", "none.docx", "No supported embedded Office thumbnail found in " + d + "none.docx"},
      {"s-t", "over.xlsx",
       "No usable embedded Office thumbnail found in " + d +
           "over.xlsx (docProps/thumbnail.jpeg is empty; docProps/thumbnail.jpg is too large (5242881 bytes > 5242880 bytes))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = build_output_thumbnail_preview(c.session, c.path);
    ASSERT_FALSE(result);
    // Only the length of the expected text is compared, because the message for fake.xlsx goes on
    // with the zip library's own words.
    EXPECT_EQ(result.error().substr(0, c.error.size()), c.error);
  }
  EXPECT_EQ(output_thumbnail_cache_key("/a", 1, 2).size(), 32u);
  // Changing just the last argument has to change the key, or an outdated picture could be served.
  EXPECT_NE(output_thumbnail_cache_key("/a", 1, 2), output_thumbnail_cache_key("/a", 1, 3));
}

}  // namespace
}  // namespace halvet
