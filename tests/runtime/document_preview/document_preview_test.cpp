// Document previews: type detection, sessions and their scheme, opening local files (with a
// recording launcher for the default application) and remote documents from an HTTPS
// loopback peer named "localhost" on the allow-list.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "infra/files.h"
#include "runtime/document_preview/preview_open.h"
#include "runtime/document_preview/preview_sessions.h"
#include "runtime/local_files/file_actions.h"
#include "support/command_harness.h"
#include "support/https_peer.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

void write_document(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

shell::SchemeRequest scheme_request(std::string method, std::string uri) {
  shell::SchemeRequest r;
  r.method = std::move(method);
  r.uri = std::move(uri);
  return r;
}

TEST(PreviewTypes, FormatTextsAreTrimmedDotlessAndLowerCased) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> format;
    PreviewKind kind;
  };
  // Surrounding spaces and all leading dots go before the lookup, so three dots alone leave
  // nothing and have no type. Format and kind are separate: HTM keeps the format htm but has the
  // kind html. Where format is nullopt the kind is only a filler, since the loop moves on before
  // reading it.
  const Case cases[] = {
      {".PDF", "pdf", PreviewKind::pdf},        {"..pdf", "pdf", PreviewKind::pdf},
      {" pdf ", "pdf", PreviewKind::pdf},       {"HTM", "htm", PreviewKind::html},
      {"Markdown", "markdown", PreviewKind::markdown}, {"csv", "csv", PreviewKind::spreadsheet},
      {"...", std::nullopt, PreviewKind::pdf},  {"", std::nullopt, PreviewKind::pdf},
      {"txt", std::nullopt, PreviewKind::pdf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto type = preview_type_for_format(c.text);
    ASSERT_EQ(type.has_value(), c.format.has_value());
    if (!type) continue;
    EXPECT_EQ(type->format, *c.format);
    EXPECT_EQ(type->kind, c.kind);
  }
  EXPECT_EQ(preview_type_for_format("csv")->mime, "text/csv; charset=utf-8");
}

TEST(PreviewTypes, RemoteDetectionTakesHintThenSegmentThenMediaType) {
  EXPECT_EQ(detect_preview_kind("https://a.example/x.pdf", "docx", std::nullopt)->format, "docx");
  EXPECT_EQ(detect_preview_kind("https://a.example/x.pdf", "nonsense", std::nullopt)->format, "pdf");
  // Without a usable hint or extension the media type decides, compared without regard to case and
  // with its parameters cut off.
  EXPECT_EQ(detect_preview_kind("https://a.example/download", std::nullopt, "Application/PDF; q=1")->format, "pdf");
  EXPECT_EQ(detect_preview_kind("https://a.example/export", std::nullopt, "text/markdown")->mime,
            "text/markdown; charset=utf-8");
  // The segment .pdf is a name with a leading dot and no stem, so it does not count as an
  // extension.
  EXPECT_FALSE(detect_preview_kind("https://a.example/.pdf", std::nullopt, std::nullopt));
  EXPECT_FALSE(detect_preview_kind("https://a.example/file", std::nullopt, "image/png"));
}

TEST(PreviewNames, RemoteFileNamesAreCleanedCutAndGivenTheFormat) {
  EXPECT_EQ(remote_preview_file_name("a/b:c?.pdf", "https://h/x", "pdf"), "a_b_c_.pdf");
  EXPECT_EQ(remote_preview_file_name("", "https://h/dir/", "pdf"), "remote-document.pdf");
  EXPECT_EQ(remote_preview_file_name("report", "https://h/x", "xlsx"), "report.xlsx");
  EXPECT_EQ(remote_preview_file_name("   ", "https://h/files/export", "csv"), "export.csv");
  // The name is cut to 120 characters before the extension is added, so the result has 125 and
  // keeps its type.
  EXPECT_EQ(remote_preview_file_name(std::string(300, 'a'), "https://h/x", "xlsx"), std::string(120, 'a') + ".xlsx");
  EXPECT_EQ(preview_ui_language(" ja "), "ja");
  EXPECT_FALSE(preview_ui_language("ja-JP"));
  EXPECT_FALSE(preview_ui_language("ZH"));
}

TEST(PreviewUrls, OnlyHttpsHostsOnTheListOrBelowItPass) {
  const std::vector<std::string> allowed{"example.com"};
  EXPECT_EQ(validate_remote_preview_url("  https://docs.example.com/a.pdf", allowed).value_or(""),
            "https://docs.example.com/a.pdf");
  EXPECT_TRUE(validate_remote_preview_url("https://example.com/a.pdf", allowed));
  struct Refused {
    std::string_view url;
    std::string_view error;
  };
  // evilexample.com ends in the listed text but not at a dot, so a plain suffix comparison would
  // let it in. a_b.example.com does lie below the listed domain and is refused for its underscore.
  const Refused refused[] = {
      {"not a url", "Remote preview URL is invalid"},
      {"http://example.com/a.pdf", "Remote preview URL must use HTTPS"},
      {"https://evilexample.com/a.pdf", "Remote preview URL host is not allowed"},
      {"https://93.184.216.34/a.pdf", "Remote preview URL host is not allowed"},
      {"https://a_b.example.com/a.pdf", "Remote preview URL host is not allowed"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.url);
    auto v = validate_remote_preview_url(r.url, allowed);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), r.error);
  }
}

class PreviewSchemeTest : public ::testing::Test {
 protected:
  testing::IsolatedHome home_;
  DocumentPreviewState state_;
  // Members are initialised in the order they are declared, so home_ must stay above this line.
  fs::path dir_ = home_.path() / "docs";

  // Storing does not require the file to exist, so tests can register a missing path or a FIFO and
  // meet the refusal when the content is requested. The format is pdf whatever the name.
  std::string store_local(const fs::path& path, std::string mime = "application/pdf") {
    DocumentPreviewSession s;
    s.file_name = path.filename().string();
    s.format = "pdf";
    s.mime = std::move(mime);
    s.local_path = path;
    return *store_preview_session(state_, s);
  }
};

TEST_F(PreviewSchemeTest, ServesTheResourceUrlShapesAndRefusesOthers) {
  write_document(dir_ / "a.pdf", "%PDF-1");
  const std::string id = store_local(dir_ / "a.pdf");
  struct Case {
    std::string method;
    std::string uri;
    int status;
    std::string body;
  };
  const std::string host = "http://document-preview.localhost/";
  // The query takes no part in finding the session, so an unknown parameter is accepted, as is a
  // slash after content. OPTIONS is answered before the URL is parsed, hence 204 for garbage,
  // while POST is refused even with a valid URL. A URL of the wrong shape gives 400, and a
  // well-formed one with an unknown id gives 404.
  const Case cases[] = {
      {"GET", preview_resource_url(id, 1, 6), 200, "%PDF-1"},
      {"GET", host + id + "/content/?other=1", 200, "%PDF-1"},
      {"GET", "document-preview://" + id + "/content", 200, "%PDF-1"},
      {"HEAD", host + id + "/content", 200, ""},
      {"GET", host + id, 400, "invalid document preview URL"},
      {"GET", host + id + "/content/more", 400, "invalid document preview URL"},
      {"GET", host + "00000000-0000-4000-8000-000000000000/content", 404, "document preview session not found"},
      {"POST", host + id + "/content", 405, "method not allowed"},
      {"OPTIONS", "garbage", 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    const auto res = handle_document_preview_request(state_, scheme_request(c.method, c.uri));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  const auto head = handle_document_preview_request(state_, scheme_request("HEAD", host + id + "/content"));
  EXPECT_NE(std::find(head.headers.begin(), head.headers.end(), std::pair<std::string, std::string>("Content-Type", "application/pdf")),
            head.headers.end());
}

TEST_F(PreviewSchemeTest, FilesThatBecameLinksFifosOrVanishedAreRefused) {
  write_document(dir_ / "target.pdf", "x");
  write_document(dir_ / "a.pdf", "x");
  const std::string linked = store_local(dir_ / "a.pdf");
  fs::remove(dir_ / "a.pdf");
  // The link leads to a readable regular file, so the refusal is for the link itself and not for
  // its target.
  fs::create_symlink(dir_ / "target.pdf", dir_ / "a.pdf");
  auto res = handle_document_preview_request(state_, scheme_request("GET", preview_resource_url(linked, 0, 0)));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "preview path is a symlink");

  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a handler
  // that opened it plainly would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "x.pdf").c_str(), 0600), 0);
  const std::string fifo = store_local(dir_ / "x.pdf");
  res = handle_document_preview_request(state_, scheme_request("GET", preview_resource_url(fifo, 0, 0)));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "preview path is not a regular file");

  const std::string gone = store_local(dir_ / "missing.pdf");
  res = handle_document_preview_request(state_, scheme_request("GET", preview_resource_url(gone, 0, 0)));
  // A vanished file gives 403, since the session still exists; an unknown session gives 404.
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "No such file or directory (os error 2)");
}

TEST_F(PreviewSchemeTest, SessionsAreReusedByPathOrUrlAndRemovedWithTheirIndexEntry) {
  write_document(dir_ / "a.pdf", "x");
  const std::string first = store_local(dir_ / "a.pdf");
  // The path is the key: storing it again keeps the id but replaces the session's data, as the new
  // media type shows.
  EXPECT_EQ(store_local(dir_ / "a.pdf", "application/x-new"), first);
  EXPECT_EQ(get_preview_session(state_, first)->mime, "application/x-new");

  // Remote sessions have no local path and are matched by source_url, so the same bytes under
  // another URL get a new id.
  DocumentPreviewSession remote;
  remote.bytes = std::make_shared<const std::string>("abc");
  remote.source_url = "https://h/a.pdf";
  remote.source_kind = PreviewSourceKind::remote;
  const std::string r1 = *store_preview_session(state_, remote);
  EXPECT_EQ(*store_preview_session(state_, remote), r1);
  remote.source_url = "https://h/b.pdf";
  EXPECT_NE(*store_preview_session(state_, remote), r1);

  auto descriptor = document_preview_descriptor(state_, first);
  ASSERT_TRUE(descriptor);
  std::vector<std::string> keys;
  for (const auto& [key, value] : descriptor->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"documentId", "fileName", "previewKind", "format", "mime", "sizeBytes",
                                            "updatedAt", "resourceUrl", "sourceKind"}));

  remove_preview_session(state_, first);
  EXPECT_EQ(get_preview_session(state_, first).error(), "Document preview session not found");
  // The path index must lose its entry with the session, or storing the path again would find an
  // id that no longer exists.
  EXPECT_FALSE(state_.by_path.contains((dir_ / "a.pdf").string()));
  EXPECT_NE(store_local(dir_ / "a.pdf"), first);
}

// A recording stand-in for the default application.
struct RecordingLauncher {
  std::mutex mutex;
  std::vector<std::string> opened;
  RecordingLauncher() {
    // The callback keeps a pointer to this object, so the object must stay at one address while it
    // is installed. The lock covers launches that arrive from another thread.
    set_default_app_launcher([this](const std::string& target) -> Status {
      std::lock_guard lock(mutex);
      opened.push_back(target);
      return {};
    });
  }
  // Passing an empty function takes the recorder out; left in place, it would refer to a destroyed
  // object.
  ~RecordingLauncher() { set_default_app_launcher({}); }
};

class PreviewOpenTest : public ::testing::Test {
 protected:
  // Declaration order matters: the home is set up before the app is built and outlives it, and the
  // launcher recorder is removed before the app goes away.
  testing::IsolatedHome home_{{.log_profile = "debug"}};
  testing::CommandHarness shell_{[](shell::CommandInvocation) { return false; }};
  DocumentPreviewState state_;
  RecordingLauncher launcher_;
  fs::path dir_ = home_.path() / "work";

  Result<PreviewOpenResult> open(const std::string& path) {
    LocalPathRequest request;
    request.path = path;
    request.base_dir = dir_.string();
    return open_local_document_preview(shell_.app(), state_, request);
  }
};

TEST_F(PreviewOpenTest, OneFileThroughTwoPathsIsOneSessionAndTheSecondOpenRefreshes) {
  write_document(dir_ / "sub" / "a.pdf", "%PDF");
  std::vector<std::string> refreshes;
  std::mutex mutex;
  shell_.app().listen("document-preview-refresh", [&](const std::string& payload) {
    std::lock_guard lock(mutex);
    refreshes.push_back(payload);
  });
  auto first = open("sub/a.pdf");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(serialize_preview_open_result(*first).dump(),
            R"({"kind":"preview_window","documentId":")" + first->document_id + R"(","previewKind":"pdf"})");
  auto window = shell_.app().get_window("document-preview-" + first->document_id);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title().value_or(""), "a.pdf");

  // The dots reduce to the same file. The second open must return the first id and send a refresh
  // instead of storing a second session.
  auto second = open("sub/../sub/./a.pdf");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->document_id, first->document_id);
  std::lock_guard lock(mutex);
  // Exactly one event is expected, so the first open sends none. The payload is JSON text, which
  // is why the id stands in quotes.
  EXPECT_EQ(refreshes, (std::vector<std::string>{"\"" + first->document_id + "\""}));
}

TEST_F(PreviewOpenTest, UnpreviewableAndOversizedFilesGoToTheDefaultApplication) {
  write_document(dir_ / "notes.txt", "t");
  write_document(dir_ / "README", "t");
  write_document(dir_ / "odd.\xff\xfe", "t");
  // None of the three can be previewed: one has an unsupported extension, one has none, and one
  // has an extension that is not UTF-8. The last must be handled as an unknown type and not as a
  // failure. The result then carries no document id.
  for (const std::string name : {"notes.txt", "README", "odd.\xff\xfe"}) {
    SCOPED_TRACE(name);
    auto opened = open(name);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(serialize_preview_open_result(*opened).dump(), R"({"kind":"system_default"})");
  }
  EXPECT_EQ(launcher_.opened.size(), 3u);
  EXPECT_TRUE(state_.sessions.empty());

  // Exactly the limit previews; one byte more goes to the default application.
  for (const std::uint64_t size : {kPreviewMaxBytes, kPreviewMaxBytes + 1}) {
    const fs::path file = dir_ / ("big" + std::to_string(size) + ".pdf");
    { std::ofstream(file, std::ios::binary); }
    // resize_file needs an existing file, which the empty stream above made. Growing it writes no
    // data, so where sparse files are supported the 100 MiB take almost no disk space.
    fs::resize_file(file, size);
    auto opened = open(file.filename().string());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->system_default, size > kPreviewMaxBytes);
  }
  // Three launches come from the first loop and one from the oversized file; the file at the limit
  // stored the one session.
  EXPECT_EQ(launcher_.opened.size(), 4u);
  EXPECT_EQ(state_.sessions.size(), 1u);
}

TEST_F(PreviewOpenTest, LinksAndFifosNamedLikePdfsAreRefused) {
  write_document(dir_ / "real.pdf", "x");
  fs::create_symlink(dir_ / "real.pdf", dir_ / "link.pdf");
  // Named absolutely: the resolver answers such a path as written (a relative one comes back
  // with its links resolved).
  auto linked = open((dir_ / "link.pdf").string());
  ASSERT_FALSE(linked);
  // A link is an error here, not a case for the default application, even though it leads to a
  // regular file.
  EXPECT_EQ(linked.error(), "Failed to stat preview file: preview path is a symlink");
  ASSERT_EQ(::mkfifo((dir_ / "x.pdf").c_str(), 0600), 0);
  auto fifo = open((dir_ / "x.pdf").string());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "Failed to stat preview file: preview path is not a regular file");
  EXPECT_TRUE(state_.sessions.empty());
}

TEST_F(PreviewOpenTest, ClosingTheWindowEndsTheSessionAndSourcesOpenOnlyForLocalFiles) {
  write_document(dir_ / "a.md", "# A");
  auto opened = open("a.md");
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(open_preview_source(state_, opened->document_id));
  // The relative name was resolved on opening, so the launcher gets the canonical path. The
  // expectation must be canonical too, in case the temporary folder lies behind a link.
  EXPECT_EQ(launcher_.opened.back(), fs::canonical(dir_ / "a.md").string());

  // What start-up does on the window's destroyed event.
  remove_preview_session(state_, opened->document_id);
  auto res = handle_document_preview_request(state_, scheme_request("GET", preview_resource_url(opened->document_id, 0, 0)));
  EXPECT_EQ(res.status, 404);
  auto again = open("a.md");
  ASSERT_TRUE(again);
  EXPECT_NE(again->document_id, opened->document_id);

  DocumentPreviewSession remote;
  remote.bytes = std::make_shared<const std::string>("x");
  remote.source_url = "https://h/x.pdf";
  remote.source_kind = PreviewSourceKind::remote;
  const std::string id = *store_preview_session(state_, remote);
  // The session is found but holds bytes and no local file, so there is nothing to launch; an
  // unknown id gets a different error.
  EXPECT_EQ(open_preview_source(state_, id).error(), "Remote preview source should be opened from sourceUrl");
  EXPECT_EQ(open_preview_source(state_, "nope").error(), "Document preview session not found");
}

class RemotePreviewTest : public PreviewOpenTest {
 protected:
  testing::HttpsPeer peer_;
  void SetUp() override {
    // The entry is a bare host although the URLs carry a port, so the port takes no part in the
    // match. The CA file lets the client accept the peer's certificate, and both must be set
    // before the first download.
    state_.allowed_domains = {"localhost"};
    state_.remote_client.ca_file = peer_.ca_file();
  }
  std::string url(const std::string& path) { return "https://localhost:" + std::to_string(peer_.port()) + path; }
  Result<PreviewOpenResult> open_remote(const std::string& path, RemotePreviewRequest r = {}) {
    r.url = url(path);
    return open_remote_document_preview(shell_.app(), state_, r);
  }
};

TEST_F(RemotePreviewTest, DownloadsTypesNamesAndReusesBySourceUrl) {
  // The path has no extension, so the type comes from the media type with its parameter cut off,
  // and the name becomes download plus .pdf.
  peer_.get("/files/download", [](const testing::PeerRequest&, testing::PeerResponse& res) {
    res.content_type = "application/pdf; charset=binary";
    res.body = "%PDF-remote";
  });
  RemotePreviewRequest r;
  r.ui_language = "ja";
  r.hide_source_action = true;
  auto opened = open_remote("/files/download", r);
  ASSERT_TRUE(opened) << opened.error();
  auto session = get_preview_session(state_, opened->document_id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->file_name, "download.pdf");
  EXPECT_EQ(*session->bytes, "%PDF-remote");
  EXPECT_EQ(session->ui_language, "ja");
  auto window = shell_.app().get_window("document-preview-" + opened->document_id);
  ASSERT_TRUE(window);
  // Searches for the page name and query only, so the test does not depend on what precedes them.
  // The language and the hidden source action reach the page as parameters.
  EXPECT_NE(window->page_address()->find("document-preview.html?documentId=" + opened->document_id +
                                         "&uiLanguage=ja&hideSourceAction=1"),
            std::string::npos);
  auto res = handle_document_preview_request(state_, scheme_request("GET", preview_resource_url(opened->document_id, 0, 0)));
  EXPECT_EQ(res.body, "%PDF-remote");
  EXPECT_EQ(open_remote("/files/download")->document_id, opened->document_id);
}

TEST_F(RemotePreviewTest, FailuresKeepTheStateUnchanged) {
  peer_.get("/missing.pdf", [](const testing::PeerRequest&, testing::PeerResponse& res) { res.status = 404; });
  peer_.get("/away", [](const testing::PeerRequest&, testing::PeerResponse& res) {
    res.status = 302;
    res.headers = {{"Location", "https://127.0.0.1/evil.pdf"}};
  });
  peer_.get("/blob", [](const testing::PeerRequest&, testing::PeerResponse& res) {
    res.content_type = "application/octet-stream";
    res.body = "x";
  });
  peer_.get("/big.pdf", [](const testing::PeerRequest&, testing::PeerResponse& res) {
    res.content_type = "application/pdf";
    // The type is supported and the body is one byte over the limit, so size alone causes the
    // refusal.
    res.body.assign(kPreviewMaxBytes + 1, 'x');
  });
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/missing.pdf", "Failed to download preview file: HTTP 404 Not Found"},
      {"/away", "Remote preview URL host is not allowed"},
      {"/blob", "Remote preview file type is not supported"},
      {"/big.pdf", "Remote preview file is larger than 100 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = open_remote(c.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
  }
  // No session may be stored before a download has passed its checks, or a failed open would leave
  // an entry behind.
  EXPECT_TRUE(state_.sessions.empty());
  // The off-list redirect target was never asked for: only the peer's own paths arrived.
  for (const auto& req : peer_.requests()) EXPECT_NE(req.path, "/evil.pdf");
}

}  // namespace
}  // namespace halvet
