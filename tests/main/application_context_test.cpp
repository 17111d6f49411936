// The built-in application context and the pages' grant table, alone and through the real
// server on a free port.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "app/app_updates/minisign.h"
#include "infra/failure.h"
#include "infra/crypto.h"
#include "infra/json.h"
#include "main/application_context.h"
#include "main/grant_table.h"
#include "main/startup.h"
#include "support/command_harness.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

// The defaults form a valid set, so a test can spoil one field and know what caused the result.
// update_pubkey is left as ContextSettings has it; tests about the updater set it themselves. The
// double-brace placeholders in the endpoint are plain text here and are expected unchanged in the
// plugin settings.
ContextSettings settings_with(std::string version = "2606.29.1", std::string dev_url = "http://127.0.0.1:5173/") {
  ContextSettings s;
  s.version = std::move(version);
  s.dev_url = std::move(dev_url);
  s.update_endpoint = "https://download.example/{{target}}-{{arch}}/stable/latest.json";
  return s;
}

// A minisign public key file as the updater expects it, Base64-encoded.
std::string update_key(std::string comment = "untrusted comment: minisign public key: 0123456789ABCDEF",
                       std::string algorithm = "Ed", std::size_t key_bytes = 32) {
  // The record is 2 algorithm bytes, 8 filler bytes and the key. With the defaults that is 42
  // bytes, or 56 Base64 characters; a 56-character comment and two newlines make 114 bytes, which
  // the outer encoding turns into 152 characters. The invalid-key test relies on that length.
  const std::string record = algorithm + std::string(8, '\x11') + std::string(key_bytes, '\x22');
  return base64_encode(comment + "\n" + base64_encode(record) + "\n");
}

TEST(ApplicationContextValues, IdentityWindowAndPluginSettings) {
  ContextSettings s = settings_with();
  s.update_pubkey = update_key();
  auto built = build_application_context(shell::AssetStore(), s);
  ASSERT_TRUE(built.has_value()) << built.error();
  const ApplicationContext& c = *built;
  EXPECT_EQ(c.product.name, "Halvet Desktop");
  EXPECT_EQ(c.product.package_name, "halvet-desktop");
  EXPECT_EQ(c.product.version.major, 2606u);
  EXPECT_EQ(c.product.version.minor, 29u);
  EXPECT_EQ(c.product.version.patch, 1u);
  EXPECT_EQ(c.config.identifier, "com.halvet.desktop");
  EXPECT_EQ(c.config.version, "2606.29.1");
  // The origin keeps scheme, host and port but drops the trailing slash of the configured address.
  EXPECT_EQ(c.config.dev_origin, "http://127.0.0.1:5173");

  ASSERT_EQ(c.config.windows.size(), 1u);
  const shell::WindowConfig& w = c.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_TRUE(w.create_at_start);
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 720);
  ASSERT_TRUE(w.min_size.has_value());
  EXPECT_EQ(w.min_size->width, 980);
  EXPECT_EQ(w.min_size->height, 600);
  EXPECT_FALSE(w.max_size.has_value());
  EXPECT_TRUE(w.file_drop);

  // In this brace syntax a list of string-keyed pairs becomes an object, while a list with a
  // single string becomes an array, so schemes and endpoints are one-element arrays. The
  // comparison covers the complete plugin settings, so an additional plugin or key would fail it.
  const Json expected = {
      {"deep-link", {{"desktop", {{"schemes", {"halvet-desktop"}}}}}},
      {"updater",
       {{"endpoints", {"https://download.example/{{target}}-{{arch}}/stable/latest.json"}},
        {"pubkey", s.update_pubkey},
        {"windows", {{"installMode", "passive"}}}}}};
  EXPECT_EQ(Json(c.config.plugins), expected);
  EXPECT_TRUE(c.updater_configured);

  EXPECT_EQ(c.default_icon.size(), 4096u);
  // Comparing data pointers checks identity, not equal contents: a copied icon would pass a byte
  // comparison but fail here.
  EXPECT_EQ(c.default_icon.data(), default_window_icon().data()) << "the context refers to the constant icon";
  std::set<std::uint8_t> alphas;
  // Pixels take four bytes with alpha last, so the loop starts at 3 and steps by 4, reading 1024
  // alpha values from the 4096 bytes.
  for (std::size_t i = 3; i < c.default_icon.size(); i += 4) alphas.insert(c.default_icon[i]);
  EXPECT_TRUE(alphas.contains(0) && alphas.contains(255)) << "a shape on a transparent ground";

  const shell::ShellContext sc = c.shell_context();
  EXPECT_EQ(sc.info.product_name, "Halvet Desktop");
  EXPECT_EQ(sc.info.version, "2606.29.1");
  EXPECT_EQ(sc.security.content_security_policy, kContentSecurityPolicy);
  // The preview page differs from the main page's policy in its base rule alone.
  std::string preview_policy = sc.security.page_content_security_policies.at("/document-preview.html");
  EXPECT_EQ(sc.security.page_content_security_policies.size(), 1u);
  const std::size_t base = preview_policy.find("base-uri https:");
  // This must be fatal: replacing at npos would throw. After the one rule is swapped, full
  // equality with the main policy proves that no other rule differs.
  ASSERT_NE(base, std::string::npos);
  preview_policy.replace(base, std::string_view("base-uri https:").size(), "base-uri 'none'");
  EXPECT_EQ(preview_policy, kContentSecurityPolicy);
  EXPECT_FALSE(sc.security.dev_origin.has_value()) << "only a development build accepts the development origin";
  ASSERT_NE(sc.permissions, nullptr);
  EXPECT_EQ(sc.services.credential_names.size(), 4u);
}

TEST(ApplicationContextValues, TheFrontEndCarriesTheProgramVersion) {
  // The package file is read from the source tree, so the version must be changed there and in
  // kAppVersion together or this test fails.
  std::ifstream in(std::string(HALVET_SOURCE_DIR) + "/frontend/package.json");
  ASSERT_TRUE(in.good());
  const Json package = Json::parse(in);
  EXPECT_EQ(package.at("version").get<std::string>(), std::string(kAppVersion));
  EXPECT_EQ(default_context_settings().version, std::string(kAppVersion));
}

TEST(ApplicationContextValues, BadVersionOrDevelopmentAddressFailsTheBuild) {
  struct Case {
    const char* version;
    const char* dev_url;
    const char* error;
  };
  // Rows spoil one field and leave the other valid, so the message can be tied to its cause. The
  // ftp address is a well-formed URL and gets past parsing, which is why its message names the
  // scheme requirement instead.
  const Case cases[] = {
      {"2606.29", "http://127.0.0.1:5173/", "invalid semantic version `2606.29`: expected MAJOR.MINOR.PATCH"},
      {"2606.29.1", "not a url", "invalid development address `not a url`: not a URL"},
      {"2606.29.1", "", "invalid development address ``: not a URL"},
      {"2606.29.1", "ftp://127.0.0.1/", "invalid development address `ftp://127.0.0.1/`: not an http(s) URL"},
  };
  for (const auto& c : cases) {
    auto built = build_application_context(shell::AssetStore(), settings_with(c.version, c.dev_url));
    ASSERT_FALSE(built.has_value()) << c.version << " " << c.dev_url;
    EXPECT_EQ(built.error(), c.error);
  }
}

TEST(ApplicationContextDeathTest, ABadDevelopmentAddressEndsTheProgramWithTheFailureStatus) {
  // The threadsafe style starts the test binary afresh for the child instead of continuing from a
  // plain fork, so threads left by earlier tests cannot disturb run_program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv dev("HALVET_DEV_SOURCE_DIR", std::nullopt);
  StartupSeams seams = default_startup_seams();
  // Just the context builder is replaced; the other startup seams keep their defaults. The address
  // has a space where the colon belongs, so the build fails and its error travels through
  // run_program to the exit status and the message.
  seams.build_application_context = []() -> Result<shell::ShellContext> {
    auto built = build_application_context(shell::AssetStore(), settings_with("2606.29.1", "127.0.0.1 5173"));
    if (!built) return fail(built.error());
    return built->shell_context();
  };
  // The pattern is matched against the child's standard error, and its closing newline and end
  // anchor require this message to be the last thing written.
  EXPECT_EXIT(run_program({"halvet", "--no-browser"}, seams), ::testing::ExitedWithCode(kFatalExitCode),
              "generated context panicked during creation: invalid development address `127.0.0.1 5173`: not a "
              "URL\n$");
}

TEST(ApplicationContextValues, EveryKeyLayoutTheUpdaterReadsConfiguresIt) {
  const std::string record = base64_encode(std::string("Ed") + std::string(8, '\x11') + std::string(32, '\x22'));
  // minisign writes "untrusted comment: minisign public key <16 hex digits>" (55 characters).
  const std::string minisign_file = "untrusted comment: minisign public key E7620F1842B4E81F\n" + record + "\n";
  // Guards the fixture: the newline index equals the comment length. This comment has no colon
  // after "key" and is thus one character shorter than the one in update_key, so both lengths are
  // covered by the cases below.
  ASSERT_EQ(minisign_file.find('\n'), 55u);
  struct Case {
    const char* name;
    std::string key;
  };
  const Case cases[] = {
      {"minisign's own key file, Base64", base64_encode(minisign_file)},
      {"the key file's text", minisign_file},
      {"the bare key line", record},
      {"a 56-character comment line", update_key()},
      {"white space around", " " + update_key() + "\n"},
  };
  // The validity check, the parser and the context builder must agree on a key; testing them
  // together keeps one from accepting a layout that another refuses.
  for (const auto& c : cases) {
    EXPECT_TRUE(is_valid_update_pubkey(c.key)) << c.name;
    EXPECT_TRUE(parse_minisign_public_key(c.key)) << c.name;
    ContextSettings s = settings_with();
    s.update_pubkey = c.key;
    auto built = build_application_context(shell::AssetStore(), s);
    ASSERT_TRUE(built.has_value()) << c.name;
    EXPECT_TRUE(built->updater_configured) << c.name;
  }
}

// Unlike a bad version or development address, a bad update key does not fail the build: the
// context is still created, with updater_configured false and the key text passed on unchanged.
TEST(ApplicationContextValues, AnInvalidUpdateKeyLeavesTheUpdaterNotConfigured) {
  const std::string good = update_key();
  ASSERT_EQ(good.size(), 152u);
  EXPECT_TRUE(is_valid_update_pubkey(good));
  struct Case {
    const char* name;
    std::string key;
  };
  // Several rows stay close to a good key so that a length check alone would not catch them. The
  // asterisks match its 152 characters, and a 31-byte key gives a 41-byte record that still
  // encodes to 56 characters, so the decoded size has to be checked. The trusted comment has 55
  // characters, a length accepted elsewhere, and fails on its prefix.
  const Case cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, 100)},
      {"not Base64", std::string(152, '*')},
      {"not a comment line", update_key("trusted comment: minisign public key: 0123456789ABCDEFG")},
      {"another algorithm", update_key("untrusted comment: minisign public key: 0123456789ABCDEF", "ED")},
      {"a short key", update_key("untrusted comment: minisign public key: 0123456789ABCDEF", "Ed", 31)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(is_valid_update_pubkey(c.key)) << c.name;
    ContextSettings s = settings_with();
    s.update_pubkey = c.key;
    auto built = build_application_context(shell::AssetStore(), s);
    ASSERT_TRUE(built.has_value()) << c.name;
    EXPECT_FALSE(built->updater_configured) << c.name;
    EXPECT_EQ(built->config.plugins.at("updater").at("pubkey"), c.key) << c.name;
  }
}

// ---- the grant table ------------------------------------------------------------------

TEST(GrantTable, GrantsExactlyTheListedOperationsToTheirWindows) {
  const auto table = grant_table();
  EXPECT_EQ(table.size(), 114u);
  std::map<std::string, int> per_module;
  std::set<std::string> names;
  std::set<std::string> preview;
  for (const Grant& g : table) {
    ++per_module[std::string(g.module)];
    const std::string name = std::string(g.module) + "." + std::string(g.operation);
    // Insertion reports false for a repeated name, so with the size check above this proves 114
    // distinct operations.
    EXPECT_TRUE(names.insert(name).second) << "listed twice: " << name;
    if (g.windows == GrantWindows::main_and_preview) preview.insert(name);
  }
  // The per-module counts add up to 114. Adding or removing a grant means updating this map, the
  // total and the count for main below.
  const std::map<std::string, int> expected_modules = {
      {"app", 7},  {"deep-link", 1}, {"event", 4},  {"global-shortcut", 4}, {"image", 5},
      {"menu", 22}, {"os", 7},       {"path", 8},   {"resources", 1},       {"shell", 1},
      {"tray", 11}, {"updater", 4},  {"webview", 4}, {"window", 35}};
  EXPECT_EQ(per_module, expected_modules);
  EXPECT_EQ(preview, (std::set<std::string>{"event.listen", "event.unlisten", "shell.open"}));
  EXPECT_TRUE(names.contains("app.shell_version"));

  const GrantTableAuthority authority;
  std::map<std::string, int> granted;
  for (const char* label : {"main", "document-preview-x", "document-preview-", "mainx", "main-2"}) {
    // Adding 0 still creates the map entry, which is why labels with no grants appear in the
    // expected result. The labels show that main must match exactly, while document-preview- is a
    // prefix that may have nothing after it.
    for (const Grant& g : table) granted[label] += authority.allows(g.module, g.operation, label) ? 1 : 0;
  }
  EXPECT_EQ(granted, (std::map<std::string, int>{
                         {"main", 114}, {"document-preview-x", 3}, {"document-preview-", 3}, {"mainx", 0}, {"main-2", 0}}));
  // Most pairs name operations outside the table, some in modules that it does list. The last two
  // differ from window.close by a trailing space and a capital letter, so names must match
  // exactly, without trimming or case folding.
  for (const auto& [module, operation] : std::vector<std::pair<std::string, std::string>>{
           {"dialog", "open"}, {"dialog", "message"}, {"window", "set_size"}, {"window", "hide"}, {"shell", "execute"},
           {"shell", "spawn"}, {"os", "hostname"}, {"global-shortcut", "register_all"}, {"deep-link", "register"},
           {"webview", "create_webview"}, {"app", "app_hide"}, {"window", "close "}, {"Window", "close"}}) {
    for (const char* label : {"main", "document-preview-1"}) {
      EXPECT_FALSE(authority.allows(module, operation, label)) << module << "." << operation << " for " << label;
    }
  }
}

// ---- the context's shell on a free port --------------------------------------------------

class ContextServer : public testing::IsolatedHomeTest {
 protected:
  // The base SetUp runs first so that the isolated home is in place before the server starts. The
  // harness is optional because it cannot be built until the context exists.
  void SetUp() override {
    IsolatedHomeTest::SetUp();
    auto built = build_application_context(shell::AssetStore(), settings_with());
    ASSERT_TRUE(built.has_value()) << built.error();
    harness.emplace(
        [](shell::CommandInvocation inv) {
          // Returning false tells the shell that the command is not handled here. whoami answers
          // with the calling window's label, which lets a test see which window a token was
          // resolved to.
          if (inv.name != "whoami") return false;
          inv.responder.resolve(to_json_text(Json(inv.window_label)));
          return true;
        },
        nullptr, shell::ServerLimits{}, built->shell_context());
    // The context configures just the main window, so the preview is created by hand. Its label
    // starts with document-preview-, which is what earns it the preview grants.
    shell::WindowConfig preview;
    preview.label = "document-preview-d1";
    preview.url = "document-preview.html?documentId=d1";
    ASSERT_TRUE(harness->app().create_window(preview).has_value());
  }
  std::optional<testing::CommandHarness> harness;
};

TEST_F(ContextServer, PagesCallWhatTheirWindowIsGranted) {
  auto& h = *harness;
  const std::string preview_token = h.token_of("document-preview-d1");
  testing::LoopbackClient client(h.port());
  // The program's own commands are outside the table; a preview window reaches none but
  // its own document's.
  const auto preview_command = client.send("POST", "/ipc/whoami", {{"X-Halvet-Token", preview_token}}, "{}");
  // The handler would answer whoami for whichever window asks, so this 403 shows that the request
  // was refused before reaching it.
  EXPECT_EQ(preview_command.status, 403);
  const auto main_command = client.send("POST", "/ipc/whoami", {{"X-Halvet-Token", h.token_of("main")}}, "{}");
  EXPECT_EQ(main_command.status, 200);
  EXPECT_EQ(main_command.body, "\"main\"");

  struct Case {
    const char* path;
    const char* label;
    int status;
    std::string body;
  };
  // Status 403 means the window lacks the grant; 501 means the grant passed but the operation is
  // unavailable on this platform. An empty expected body leaves the reply text unchecked. The
  // operating system rows fix the expected platform as Linux.
  const Case cases[] = {
      {"app/name", "main", 200, "\"Halvet Desktop\""},
      {"app/version", "main", 200, "\"2606.29.1\""},
      {"app/identifier", "main", 200, "\"com.halvet.desktop\""},
      {"app/shell_version", "main", 200, "\"2606.29.1\""},
      {"os/platform", "main", 200, "\"linux\""},
      {"os/family", "main", 200, "\"unix\""},
      {"os/hostname", "main", 403, "\"not allowed: os.hostname\""},
      {"event/listen", "document-preview-d1", 200, ""},
      {"window/close", "document-preview-d1", 403, "\"not allowed: window.close\""},
      {"window/start_dragging", "document-preview-d1", 403, "\"not allowed: window.start_dragging\""},
      {"app/name", "document-preview-d1", 403, "\"not allowed: app.name\""},
      {"dialog/open", "main", 403, "\"not allowed: dialog.open\""},
      {"window/is_maximized", "main", 200, "false"},
      {"window/title", "main", 200, "\"Halvet Desktop\""},
      {"window/is_maximizable", "main", 200, "true"},
      {"menu/new", "main", 501, "\"menu.new is unavailable on this platform\""},
      {"updater/check", "main", 501, "\"updater.check is unavailable on this platform\""},
      {"webview/internal_toggle_devtools", "main", 501,
       "\"webview.internal_toggle_devtools is unavailable on this platform\""},
      {"global-shortcut/register", "main", 501, "\"global shortcuts are unavailable on Linux\""},
      {"credentials/get", "document-preview-d1", 403, "\"not allowed: credentials.get\""},
  };
  for (const auto& c : cases) {
    // Listening needs an event name in its arguments; the other operations in the table are called
    // with an empty object.
    const std::string body = std::string(c.path) == "event/listen" ? R"({"event":"document-preview-refresh"})" : "{}";
    const auto reply = h.shell(c.path, body, c.label);
    EXPECT_EQ(reply.status, c.status) << c.path << " from " << c.label << ": " << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.path << " from " << c.label;
    }
  }
  // A preview opens addresses too.
  const auto open = h.shell("shell/open", R"({"path":"https://example.com/x"})", "document-preview-d1");
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(parse_json_strict(open.body)->at("path"), "https://example.com/x");
}

}  // namespace
}  // namespace halvet
