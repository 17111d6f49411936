// The program's pages in a real browser: the application context's shell on a free port,
// its embedded pages loaded by headless Chromium (skipped where Chromium is not installed).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "main/application_context.h"
#include "platform/shell/app.h"
#include "support/browser_harness.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// The context's shell with its loop on a thread, on `port` (0: any free port).
class ContextApp {
 public:
  // Builds the shell from the application context and throws if either step fails. The thread
  // starts last, once app_ is filled, because its loop reads app_ through this; a throw before
  // that point leaves no running thread behind.
  explicit ContextApp(int port) {
    shell::ShellOptions o;
    o.open_browser = false;
    o.port = port;
    o.print_address = false;
    o.handle_signals = false;
    shell::Builder builder({"halvet"}, o);
    // The program's commands are not wired in: this handler returns false for each invocation, and
    // the checks below concern the shell's own operations.
    builder.invoke_handler([](shell::CommandInvocation) { return false; });
    ContextSettings settings = default_context_settings();
    auto context = build_application_context(shell::AssetStore(), settings);
    if (!context) throw std::runtime_error(context.error());
    auto built = builder.build(context->shell_context());
    if (!built) throw std::runtime_error(built.error());
    app_.emplace(*built);
    loop_ = std::thread([this] { app_->run([](const shell::App&, const shell::RunEvent&) {}); });
  }
  ~ContextApp() {
    // The exit must come before the join. The loop runs until it is told to stop, so joining first
    // would block forever.
    app_->exit(0);
    loop_.join();
  }
  shell::App& app() { return *app_; }

 private:
  std::optional<shell::App> app_;
  // The thread holds a pointer to this object, so the object must stay where it is; a thread
  // member also rules out copying.
  std::thread loop_;
};

class BrowserSmoke : public testing::IsolatedHomeTest {};

TEST_F(BrowserSmoke, PagesRunInChromiumWithTheShellBridge) {
  if (auto why = testing::browser_unavailable()) GTEST_SKIP() << *why;
  const fs::path profile = home_.path() / "chromium-profile";
  ASSERT_TRUE(create_dir_all(profile).has_value());

  // The port and the first result are declared outside the block because they are needed after the
  // first app has stopped. The block's end frees the port for the second app.
  int port = 0;
  nlohmann::json first;
  {
    ContextApp running(0);
    port = running.app().port();
    // A second window with its own label shows that permissions differ by window: its listen call
    // is allowed while window.close is refused.
    shell::WindowConfig preview;
    preview.label = "document-preview-smoke";
    preview.url = "document-preview.html?documentId=smoke";
    ASSERT_TRUE(running.app().create_window(preview).has_value());
    const auto run = testing::run_browser_script(
        "smoke.mjs", {{"phase", "first"},
                      {"profile", profile.string()},
                      {"main", *running.app().get_window("main")->page_address()},
                      {"preview", *running.app().get_window("document-preview-smoke")->page_address()}});
    ASSERT_TRUE(run.ok) << run.diagnostics;
    first = run.result;
  }
  const auto& main = first.at("main");
  EXPECT_TRUE(main.at("hasShell").get<bool>()) << first.dump(2);
  EXPECT_EQ(main.at("label"), "main");
  EXPECT_EQ(main.at("href").get<std::string>().find("token"), std::string::npos) << main.at("href");
  // Whole objects are compared, so a reply with an extra or missing field fails as well as one
  // with a wrong value.
  EXPECT_EQ(main.at("ops").at("name"), (nlohmann::json{{"ok", true}, {"value", "Halvet Desktop"}}));
  EXPECT_EQ(main.at("ops").at("hostname"), (nlohmann::json{{"ok", false}, {"error", "not allowed: os.hostname"}}));

  const auto& preview = first.at("preview");
  EXPECT_TRUE(preview.at("hasShell").get<bool>()) << first.dump(2);
  EXPECT_EQ(preview.at("label"), "document-preview-smoke");
  EXPECT_EQ(preview.at("href").get<std::string>().find("token"), std::string::npos);
  EXPECT_TRUE(preview.at("ops").at("listen").at("ok").get<bool>()) << preview.dump(2);
  EXPECT_EQ(preview.at("ops").at("close"), (nlohmann::json{{"ok", false}, {"error", "not allowed: window.close"}}));

  const auto& drop = first.at("drop");
  // This one is an ASSERT because the two paths are indexed just below.
  ASSERT_EQ(drop.at("paths").size(), 2u) << drop.dump(2);
  EXPECT_FALSE(drop.at("pageSawDrop").get<bool>()) << "the drop is the bridge's";
  const fs::path one = drop.at("paths")[0].get<std::string>();
  const fs::path two = drop.at("paths")[1].get<std::string>();
  EXPECT_TRUE(one.is_absolute());
  EXPECT_EQ(one.filename(), "one.txt");
  EXPECT_EQ(read_file_bytes(one).value(), "first file");
  // The explicit length of 4 is needed: the literal starts with a zero byte, so building the
  // string without it would give an empty one. The bytes also show that a dropped file is not
  // treated as text.
  EXPECT_EQ(read_file_bytes(two).value(), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(first.at("mainViolations"), nlohmann::json::array());
  EXPECT_EQ(first.at("previewViolations"), nlohmann::json::array());

  // Page storage survives a restart of the program on the same port.
  ContextApp again(port);
  // Browsers keep page storage per origin, and the port is part of the origin. With another port,
  // or another profile folder, the restart phase would find nothing stored.
  ASSERT_EQ(again.app().port(), port);
  const auto second = testing::run_browser_script(
      "smoke.mjs", {{"phase", "restart"},
                    {"profile", profile.string()},
                    {"main", *again.app().get_window("main")->page_address()}});
  ASSERT_TRUE(second.ok) << second.diagnostics;
  EXPECT_EQ(second.result.at("stored"), "kept") << second.result.dump(2);
  EXPECT_TRUE(second.result.at("main").at("hasShell").get<bool>());
  EXPECT_EQ(second.result.at("violations"), nlohmann::json::array());
}

}  // namespace
}  // namespace halvet
