// The pages' shell operations, file drops, the credential store, page headers and the
// event stream's ids, replay and superseding, against the real server on a free port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/json.h"
#include "platform/shell/app.h"
#include "platform/shell/page_operations.h"
#include "support/command_harness.h"
#include "support/isolated_home.h"
#include "support/loopback_client.h"
#include "support/raw_http.h"
#include "support/scoped_env.h"

namespace halvet::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvet::testing::CommandHarness;
using halvet::testing::LoopbackClient;
using halvet::testing::SseReader;

// Grants everything to "main" and event.listen / shell.open to previews.
class TestAuthority final : public PermissionAuthority {
 public:
  bool allows(std::string_view module, std::string_view operation, std::string_view label) const override {
    // Tested before the label, so even "main" is refused here. This gives the tests a 403 that
    // does not depend on the calling window.
    if (module == "nope") return false;
    if (label == "main") return true;
    return label.starts_with("document-preview-") &&
           ((module == "event" && operation == "listen") || (module == "shell" && operation == "open"));
  }
};

ShellContext page_context(const fs::path& root) {
  ShellContext c;
  c.permissions = std::make_shared<TestAuthority>();
  c.security.content_security_policy = "default-src 'self'";
  c.services.drop_dir = root / "drops";
  // Kept small so that a 2048-byte body is already over the limit.
  c.services.drop_limit = 1024;
  c.services.credential_file = root / "state" / "credentials.json";
  c.services.credential_names = {"auth_access_token", "auth_refresh_token"};
  // A reversible stand-in seal that never leaves the plain value on disk.
  c.services.seal = [](std::string_view plain) -> Result<std::string> { return "sealed:" + std::string(plain.rbegin(), plain.rend()); };
  // Undoes seal: it drops the 7 characters of "sealed:" and reverses the rest. For example,
  // "tok-123" is stored as "sealed:321-kot" and comes back unchanged. Text without the prefix is
  // an error, not passed through.
  c.services.open = [](std::string_view sealed) -> Result<std::string> {
    if (!sealed.starts_with("sealed:")) return fail("not sealed");
    sealed.remove_prefix(7);
    return std::string(sealed.rbegin(), sealed.rend());
  };
  return c;
}

// Members are destroyed in reverse order and before the base class, so the harness goes away while
// the home folder its paths point into still exists.
class PageServer : public halvet::testing::IsolatedHomeTest {
 protected:
  PageServer() : root_(home_.path() / "shell") {
    harness_.emplace([](CommandInvocation) { return false; }, nullptr, ServerLimits{}, page_context(root_));
  }
  CommandHarness& h() { return *harness_; }
  fs::path root_;
  std::optional<CommandHarness> harness_;
};

// The name goes in as it is, so callers write their own percent escapes, such as %2F for a slash.
std::string drop_target(const std::string& name) { return "drop?name=" + name; }

TEST_F(PageServer, RefusalsAndMalformedCallsChangeNothing) {
  struct Case {
    const char* path;
    std::string body;
    int status;
    // Null means that only the status is checked, as for the JSON syntax error, whose wording is
    // left open.
    const char* error;
  };
  // The 70 KiB body is nothing but spaces, which is not valid JSON either, so its 413 shows that
  // size is judged before the content. A path needs exactly a module and an operation: one part or
  // three parts get the 404 that names no operation.
  const Case cases[] = {
      {"nope/x", "{}", 403, "not allowed: nope.x"},
      {"menu/new", "{}", 501, "menu.new is unavailable on this platform"},
      {"global-shortcut/register", "{}", 501, "global shortcuts are unavailable on Linux"},
      {"event/emit", R"({"event":)", 400, nullptr},
      {"shell/open", R"(["https://example.com"])", 400, "arguments must be a JSON object"},
      {"event/emit", std::string(70 * 1024, ' '), 413, "payload too large"},
      {"window/no_such_op", "{}", 404, "unknown shell operation: window.no_such_op"},
      {"window", "{}", 404, "unknown shell operation"},
      {"a/b/c", "{}", 404, "unknown shell operation"},
  };
  std::vector<std::string> seen;
  // Listeners receive the payload as JSON text, so the number 1 arrives as "1". Checking seen
  // after the loop shows that none of the refused calls reached this listener.
  h().app().listen("changed", [&](const std::string& p) { seen.push_back(p); });
  for (const auto& c : cases) {
    const auto reply = h().shell(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path << ": " << reply.body;
    if (c.error) {
      // Errors are sent as a JSON string, so the expected text has to be encoded too, quotes
      // included.
      EXPECT_EQ(reply.body, to_json_text(Json(c.error))) << c.path;
    }
  }
  // The same emit, well formed, runs.
  EXPECT_EQ(h().shell("event/emit", R"({"event":"changed","payload":1})").status, 200);
  EXPECT_EQ(seen, std::vector<std::string>{"1"});
  LoopbackClient client(h().port());
  // The token is valid here, so the refusal is about the GET method alone.
  EXPECT_EQ(client.send("GET", "/shell/app/name", {{"X-Halvet-Token", h().token()}}).status, 405);
}

TEST_F(PageServer, WindowOperationsFollowTheRecord) {
  auto call = [&](const char* op) { return parse_json_strict(h().shell(std::string("window/") + op).body).value(); };
  // These calls share one window record and build on each other, so their order matters: the
  // toggle gives true only because the window starts out not maximized.
  EXPECT_EQ(call("is_maximized"), false);
  EXPECT_EQ(call("toggle_maximize"), Json({{"maximized", true}}));
  EXPECT_EQ(call("is_maximized"), true);
  EXPECT_EQ(call("unmaximize"), Json({{"maximized", false}}));
  EXPECT_EQ(call("minimize"), nullptr);
  EXPECT_EQ(call("is_minimized"), true);
  // Focusing also restores a minimized window, which is why is_minimized turns from true to false
  // around this call.
  EXPECT_EQ(call("set_focus"), Json({{"focus", true}}));
  EXPECT_EQ(call("is_minimized"), false);
  EXPECT_EQ(call("is_visible"), true);
  EXPECT_EQ(call("inner_size"), Json({{"width", 1200}, {"height", 720}}));
  EXPECT_EQ(call("get_all_windows"), Json({"main"}));
  EXPECT_EQ(parse_json_strict(h().shell("os/platform").body).value(), "linux");
  // Joining also normalises: "/a", "b/../c" and "d.txt" make /a/b/../c/d.txt, and "b/.." cancels
  // out to leave /a/c/d.txt.
  EXPECT_EQ(parse_json_strict(h().shell("path/join", R"({"paths":["/a","b/../c","d.txt"]})").body).value(), "/a/c/d.txt");
  // Only the given suffix is cut, so "b.tar.gz" without ".gz" is "b.tar". The extension below
  // comes back without its dot.
  EXPECT_EQ(parse_json_strict(h().shell("path/basename", R"({"path":"/a/b.tar.gz","ext":".gz"})").body).value(), "b.tar");
  EXPECT_EQ(parse_json_strict(h().shell("path/extname", R"({"path":"/a/b.pdf"})").body).value(), "pdf");
  EXPECT_EQ(parse_json_strict(h().shell("path/resolve_directory", R"({"directory":"Home","path":"x"})").body).value(),
            (home_.path() / "x").string());
}

TEST_F(PageServer, ResolveDirectoryAnswersTheDesktopsOwnFolders) {
  std::filesystem::create_directories(home_.path() / ".config");
  // The folder names differ from the English defaults, so a matching answer can only have come
  // from this file.
  ASSERT_TRUE(write_file_atomic(home_.path() / ".config" / "user-dirs.dirs",
                                "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n"));
  const auto resolve = [&](const char* directory) {
    return parse_json_strict(h().shell("path/resolve_directory", Json{{"directory", directory}, {"path", "x"}}.dump()).body)
        .value();
  };
  EXPECT_EQ(resolve("Document"), (home_.path() / "Dokumente" / "x").string());
  EXPECT_EQ(resolve("Download"), (home_.path() / "Telechargements" / "x").string());
  // The file has no line for pictures, so the answer falls back to the default name under the home
  // folder.
  EXPECT_EQ(resolve("Picture"), (home_.path() / "Pictures" / "x").string());
  // The log folder is where the logger writes, under the data root that follows Documents.
  EXPECT_EQ(resolve("AppLog"), (home_.path() / "Dokumente" / "Halvet" / "logs" / "x").string());
  // Configuration and cache stay in their dot folders under home, unaffected by the moved
  // Documents folder.
  EXPECT_EQ(resolve("AppConfig"), (home_.path() / ".config" / "com.halvet.desktop" / "x").string());
  EXPECT_EQ(resolve("AppCache"), (home_.path() / ".cache" / "com.halvet.desktop" / "x").string());
}

TEST_F(PageServer, LocaleTakesLanguagesFirstEntryUnlessTheLocaleIsC) {
  struct Case {
    // An empty optional leaves the variable unset, which is kept apart from a variable set to "".
    std::optional<std::string> language, lang, lc_all;
    Json expected;
  };
  // The first entry of LANGUAGE wins, with its underscore turned into a dash: "pt_BR:pt" gives
  // "pt-BR". If LANGUAGE is unset or empty, LANG is used without its codeset, so "en_GB.UTF-8"
  // gives "en-GB". LC_ALL outranks LANG, so POSIX there gives null, and so does having no locale
  // variable at all, since that means C.
  const Case cases[] = {
      {"ja:en", "en_US.UTF-8", std::nullopt, "ja"},
      {"pt_BR:pt", "en_US.UTF-8", std::nullopt, "pt-BR"},
      {std::nullopt, "en_GB.UTF-8", std::nullopt, "en-GB"},
      {"", "de_DE.UTF-8", std::nullopt, "de-DE"},
      {"ja:en", "C.UTF-8", std::nullopt, nullptr},      // gettext ignores LANGUAGE under C
      {"ja:en", "en_US.UTF-8", "POSIX", nullptr},
      {"ja", std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language.value_or("<unset>") + " " + c.lang.value_or("<unset>"));
    // The server is already running in this process and looks at the environment on each request,
    // so a change made here shows in the next answer. The old values return at the end of each
    // round.
    ScopedEnv language("LANGUAGE", c.language);
    ScopedEnv lang("LANG", c.lang);
    ScopedEnv lc_all("LC_ALL", c.lc_all);
    // LC_MESSAGES ranks between LC_ALL and LANG. Left in place, a value from the tester's own
    // session could override the LANG of a case.
    ScopedEnv lc_messages("LC_MESSAGES", std::nullopt);
    EXPECT_EQ(parse_json_strict(h().shell("os/locale").body).value(), c.expected);
  }
}

TEST(ShellOpen, OnlyWebMailAndPhoneAddressesOpen) {
  struct Case {
    const char* address;
    bool opens;
  };
  // The scheme ignores case, but the rest is strict. A leading space or an inner line break spoils
  // an otherwise good address, "x.y" passes as a host while "a" does not, a phone number may not
  // start with a plus sign, and a mail address needs more than a bare name.
  const Case cases[] = {
      {"https://example.com/a?b#c", true}, {"http://x.y", true},          {"HTTPS://EXAMPLE.COM", true},
      {"mailto:someone@example.com", true}, {"tel:4912345", true},       {"http://", false},
      {"http://a", false},                  {"https://-x.com", false},    {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},        {"data:text/html,x", false},  {"ftp://example.com", false},
      {"", false},                          {"https://ex\nample.com", false}, {" https://example.com", false},
      {"tel:+4912345", false},              {"mailto:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_address(c.address), c.opens) << c.address;
}

TEST_F(PageServer, ShellOpenRefusesAddressesOutsideTheRule) {
  for (const char* address : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x", "http://"}) {
    // The main window may call shell.open, so the 400 comes from the address rule and not from a
    // missing permission, which would be 403.
    const auto reply = h().shell("shell/open", to_json_text(Json{{"path", address}}), "main");
    EXPECT_EQ(reply.status, 400) << address;
  }
  const auto ok = h().shell("shell/open", R"({"path":"https://example.com"})");
  // Accepting an address and opening it are reported apart: the call succeeds and echoes the path
  // even when "opened" is false.
  EXPECT_EQ(parse_json_strict(ok.body).value(), Json({{"path", "https://example.com"}, {"opened", false}}));
}

TEST_F(PageServer, DroppedFilesLandInNewFoldersUnderTheirLastName) {
  // The length is given because the bytes include a NUL, at which a plain C string would end after
  // "a".
  const std::string first_bytes("a\0b\xff", 4);
  const auto first = h().shell(drop_target("report.pdf"), first_bytes, "main", "application/octet-stream");
  // This decodes to "../../x". Only the last part is kept as the file name, so the file still
  // lands inside the drop folder.
  const auto second = h().shell(drop_target("..%2F..%2Fx"), "second", "main", "application/octet-stream");
  const auto again = h().shell(drop_target("report.pdf"), "third", "main", "application/octet-stream");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  ASSERT_EQ(again.status, 200) << again.body;
  const fs::path a = parse_json_strict(first.body)->at("path").get<std::string>();
  const fs::path b = parse_json_strict(second.body)->at("path").get<std::string>();
  const fs::path c = parse_json_strict(again.body)->at("path").get<std::string>();
  EXPECT_TRUE(a.is_absolute());
  EXPECT_EQ(a.filename(), "report.pdf");
  EXPECT_EQ(b.filename(), "x");
  // The layout is drops/<new folder>/<name>, so two steps up from the file is the drop folder
  // itself.
  EXPECT_EQ(a.parent_path().parent_path(), root_ / "drops");
  EXPECT_EQ(b.parent_path().parent_path(), root_ / "drops");
  EXPECT_NE(a.parent_path(), c.parent_path()) << "every drop gets its own folder";
  EXPECT_EQ(read_file_bytes(a).value(), first_bytes);
  EXPECT_EQ(read_file_bytes(b).value(), "second");
  EXPECT_EQ(read_file_bytes(c).value(), "third");
  struct stat st {};
  ASSERT_EQ(::stat(a.parent_path().c_str(), &st), 0);
  // The mask removes the file type bits. What remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Counted after the accepted drops, so any folder left by a refused one below would raise the
  // number.
  const std::size_t folders_before =
      std::distance(fs::directory_iterator(root_ / "drops"), fs::directory_iterator());
  // After decoding, "a%2F" is "a/" with nothing behind the slash, and "%00x" starts with a NUL
  // byte. Neither leaves a usable file name, just like the empty and dot names.
  for (const char* bad : {"", ".", "..", "a%2F", "%00x"}) {
    EXPECT_EQ(h().shell(drop_target(bad), "x", "main", "application/octet-stream").status, 400) << bad;
  }
  EXPECT_EQ(h().shell(drop_target("big.bin"), std::string(2048, 'x'), "main", "application/octet-stream").status, 413);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "drops"), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(folders_before))
      << "refused drops leave nothing behind";

  shell::WindowConfig preview;
  preview.label = "document-preview-1";
  ASSERT_TRUE(h().app().create_window(preview).has_value());
  // TestAuthority lets previews only listen to events and open addresses, so a drop from one is
  // refused.
  EXPECT_EQ(h().shell(drop_target("p.txt"), "x", "document-preview-1", "application/octet-stream").status, 403);
}

TEST_F(PageServer, InterruptedOrOversizedUploadsLeaveNothing) {
  // This drop makes sure the folder exists, because directory_iterator throws on a missing one.
  ASSERT_EQ(h().shell(drop_target("seed.txt"), "x", "main", "application/octet-stream").status, 200);
  const auto folders = [&] {
    return std::distance(fs::directory_iterator(root_ / "drops"), fs::directory_iterator());
  };
  const auto before = folders();
  // The head stops before the blank line, so each upload below can add its own length header and
  // then end the headers itself.
  const std::string head = "POST /shell/drop?name=cut.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h().port()) +
                           "\r\nX-Halvet-Token: " + h().token() + "\r\nContent-Type: application/octet-stream\r\n";
  {
    // Half of the declared body, then the page goes away.
    halvet::testing::RawConnection cut(h().port());
    // The declared 800 bytes are under the 1024-byte cap, so the size is no reason to refuse and
    // the server has to wait for the missing 400.
    cut.send(head + "Content-Length: 800\r\n\r\n" + std::string(400, 'a'));
    // Waits up to a second (200 times 5 ms) for the upload's folder to show up. Closing earlier
    // could cut the connection before anything was written, and then there would be no cleanup to
    // test.
    for (int i = 0; i < 200 && folders() == before; ++i) std::this_thread::sleep_for(5ms);
    cut.close();
  }
  {
    // A chunked body that grows past the cap.
    halvet::testing::RawConnection big(h().port());
    // Chunk sizes are hexadecimal, so each "400" is 1024 bytes. The first chunk just fills the cap
    // and the second exceeds it. With no declared length, the server can only notice this while
    // reading.
    big.send(head + "Transfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'b') + "\r\n400\r\n" +
             std::string(1024, 'b') + "\r\n0\r\n\r\n");
    EXPECT_EQ(halvet::testing::status_of(big.read_response()), 413);
  }
  bool gone = false;
  // The server cleans up in its own time after the connections end, so the count is polled for up
  // to ten seconds (1000 times 10 ms).
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = folders() == before;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the cut and the oversized uploads' folders are removed";
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "drops")) {
    EXPECT_NE(entry.path().filename(), "cut.bin");
  }
}

TEST_F(PageServer, CredentialsAreSealedAtRestAndOnlyKnownNamesAreKept) {
  // A known name with nothing stored yet answers null, not an error. The same holds again after
  // the removal at the end.
  EXPECT_EQ(h().shell("credentials/get", R"({"name":"auth_access_token"})").body, "null");
  EXPECT_EQ(h().shell("credentials/set", R"({"name":"auth_access_token","value":"tok-123"})").status, 200);
  EXPECT_EQ(h().shell("credentials/get", R"({"name":"auth_access_token"})").body, "\"tok-123\"");
  const std::string on_disk = read_file_bytes(root_ / "state" / "credentials.json").value();
  EXPECT_EQ(on_disk.find("tok-123"), std::string::npos) << on_disk;
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "state" / "credentials.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An unknown name, a name with special meaning in JavaScript and a missing name all fail alike:
  // a name has to be on the configured list.
  for (const char* body : {R"({"name":"auth_other","value":"v"})", R"({"name":"__proto__"})", R"({"value":"v"})"}) {
    const auto reply = h().shell("credentials/set", body);
    EXPECT_EQ(reply.status, 400) << body;
  }
  // This name is on the list, so the refusal is about the value, which has to be a string.
  EXPECT_EQ(h().shell("credentials/set", R"({"name":"auth_refresh_token","value":7})").status, 400);
  EXPECT_EQ(h().shell("credentials/remove", R"({"name":"auth_access_token"})").status, 200);
  EXPECT_EQ(h().shell("credentials/get", R"({"name":"auth_access_token"})").body, "null");
}

TEST_F(PageServer, PagesAndSchemeAnswersCarryTheirSecurityHeaders) {
  LoopbackClient client(h().port());
  const auto page = client.send("GET", "/");
  // The page carries the policy set in page_context, whereas scheme answers below use "sandbox"
  // and have their headers even on a 404.
  EXPECT_EQ(page.header("content-security-policy"), "default-src 'self'");
  EXPECT_EQ(page.header("x-frame-options"), "DENY");
  const auto scheme = client.send("GET", "/scheme/nope/x", {{"X-Halvet-Token", h().token()}});
  EXPECT_EQ(scheme.status, 404);
  EXPECT_EQ(scheme.header("content-security-policy"), "sandbox");
  EXPECT_EQ(scheme.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(scheme.header("cache-control"), "no-store");
}

// ---- events ------------------------------------------------------------------------------

TEST_F(PageServer, EventsCarryIdsAndAReconnectGetsWhatItMissed) {
  App& app = h().app();
  const halvet::testing::Headers auth = {{"X-Halvet-Token", h().token()}};
  std::string last_id;
  {
    // The block ends this connection, so the next events are emitted while no stream is open and
    // can only arrive by replay.
    SseReader first(h().port(), "/events", auth);
    ASSERT_TRUE(first.wait_connected());
    app.emit("e", Json(1));
    auto ev = first.next();
    ASSERT_TRUE(ev.has_value());
    EXPECT_FALSE(ev->id.empty());
    last_id = ev->id;
  }
  app.emit("e", Json(2));
  // Addressed to another window, so the replay must skip it: the loop below expects 3 straight
  // after 2.
  app.emit_to("document-preview-9", "e", Json("not yours"));
  app.emit("e", Json(3));
  halvet::testing::Headers resume = auth;
  resume.emplace_back("Last-Event-ID", last_id);
  SseReader second(h().port(), "/events", resume);
  ASSERT_TRUE(second.wait_connected());
  for (const char* expected : {"2", "3"}) {
    auto ev = second.next();
    ASSERT_TRUE(ev.has_value()) << expected;
    EXPECT_EQ(ev->data, expected);
  }
  // After the replay the same stream carries on with live events.
  app.emit("e", Json(4));
  auto live = second.next();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->data, "4");

  // An id from another run, or one the ring no longer holds, asks the page to resync.
  for (const char* stale : {"0000-1", "garbage", "ffffffff-999999"}) {
    halvet::testing::Headers h2 = auth;
    h2.emplace_back("Last-Event-ID", stale);
    SseReader again(h().port(), "/events", h2);
    // The resync has to be the first event on the stream, ahead of anything else.
    auto ev = again.next();
    ASSERT_TRUE(ev.has_value()) << stale;
    EXPECT_EQ(ev->event, "resync") << stale;
  }
}

TEST_F(PageServer, AGapOlderThanTheRingAsksForAResync) {
  App& app = h().app();
  const halvet::testing::Headers auth = {{"X-Halvet-Token", h().token()}};
  std::string first_id;
  {
    SseReader reader(h().port(), "/events", auth);
    ASSERT_TRUE(reader.wait_connected());
    app.emit("e", Json(0));
    first_id = reader.next()->id;
  }
  // The count must stay above what the ring holds. If the ring grew beyond it, first_id would
  // still be found and the missed events would be replayed instead of a resync.
  for (std::size_t i = 0; i < 1100; ++i) app.emit("e", Json(i));
  halvet::testing::Headers resume = auth;
  resume.emplace_back("Last-Event-ID", first_id);
  SseReader late(h().port(), "/events", resume);
  auto ev = late.next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->event, "resync");
}

TEST_F(PageServer, TheNewestMainPageSupersedesTheOlderOne) {
  const halvet::testing::Headers page = {{"X-Halvet-Token", h().token()}, {"X-Halvet-Page-Stream", "1"}};
  SseReader older(h().port(), "/events", page);
  ASSERT_TRUE(older.wait_connected());
  // Same token but no page header, and opened before the newer page, so this stream is present
  // when the older page is replaced.
  SseReader tool(h().port(), "/events", {{"X-Halvet-Token", h().token()}});
  ASSERT_TRUE(tool.wait_connected());
  SseReader newer(h().port(), "/events", page);
  ASSERT_TRUE(newer.wait_connected());
  auto told = older.next();
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->event, "superseded");
  // The "superseded" event comes before the stream closes, so the end is awaited for up to five
  // seconds (500 times 10 ms).
  for (int i = 0; i < 500 && !older.ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(older.ended());
  h().app().emit("e", Json("x"));
  EXPECT_EQ(newer.next()->data, "\"x\"");
  EXPECT_EQ(tool.next()->data, "\"x\"") << "a stream that is not a page's is left alone";
}

TEST_F(PageServer, APreviewWindowIsOpenedByTheConnectedMainPage) {
  // The page has to be connected before create_window runs, because the request to open a window
  // reaches it as an event.
  SseReader main_page(h().port(), "/events", {{"X-Halvet-Token", h().token()}, {"X-Halvet-Page-Stream", "1"}});
  ASSERT_TRUE(main_page.wait_connected());
  WindowConfig preview;
  preview.label = "document-preview-d1";
  preview.url = "document-preview.html?documentId=d1";
  auto first = h().app().create_window(preview);
  ASSERT_TRUE(first.has_value());
  auto ev = main_page.next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->event, kOpenWindowEvent);
  const Json payload = parse_json_strict(ev->data).value();
  EXPECT_EQ(payload.at("label"), "document-preview-d1");
  const std::string token = h().token_of("document-preview-d1");
  // The relative address is completed with the server's own origin. The token follows the #, a
  // part that browsers do not send in requests.
  EXPECT_EQ(payload.at("url"), "http://127.0.0.1:" + std::to_string(h().port()) +
                                   "/document-preview.html?documentId=d1#token=" + token);
  // Opening it again reuses the record and its token.
  preview.url = "document-preview.html?documentId=d1&uiLanguage=en";
  ASSERT_TRUE(h().app().create_window(preview).has_value());
  EXPECT_EQ(h().token_of("document-preview-d1"), token);
  // Although the record is reused, the main page is told again, this time with the new address.
  auto again = main_page.next();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(parse_json_strict(again->data)->at("url").get<std::string>().find("uiLanguage=en"), std::string::npos);
  EXPECT_FALSE(h().app().create_window(WindowConfig{}).has_value()) << "main is never made twice";
}

TEST_F(PageServer, ShowingAShownMainWindowFocusesItsConnectedPage) {
  auto main = h().app().get_window("main");
  ASSERT_TRUE(main.has_value());
  ASSERT_TRUE(main->show().has_value());  // the first show opens the page (no browser in tests)
  SseReader page(h().port(), "/events", {{"X-Halvet-Token", h().token()}, {"X-Halvet-Page-Stream", "1"}});
  ASSERT_TRUE(page.wait_connected());
  // With a page already connected, focusing is passed to it as an event.
  ASSERT_TRUE(main->set_focus().has_value());
  auto ev = page.next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->event, kFocusWindowEvent);
}

}  // namespace
}  // namespace halvet::shell
