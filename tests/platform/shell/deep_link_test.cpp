/*
 * Checks how a Linux desktop learns which program opens halvet-desktop addresses, and which launch
 * arguments count as such addresses. The registration tests share a fixture that hands
 * register_all a made-up environment, with PATH and XDG_DATA_HOME pointing into a temporary
 * folder, so a fake xdg-mime runs in place of the real one. The fake writes its arguments to a
 * file beside itself, which a test reads after the call along with the desktop entry. The other
 * tests call the quoting, entry, folder and launch argument functions directly.
 */
#include "platform/shell/deep_link.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet::shell {
namespace {

namespace fs = std::filesystem;

class DeepLinkRegistration : public ::testing::Test {
 protected:
  // Members are initialised in this order, so tmp has to stay first: the paths below are built
  // from it.
  testing::TempDir tmp;
  fs::path bin = tmp.path() / "bin";
  fs::path data = tmp.path() / "data";
  fs::path desktop_file = data / "applications" / std::string(kUrlHandlerDesktopFile);

  // Only bin is made here. The data folder is left out, so a written entry also shows that
  // register_all creates the missing folders.
  void SetUp() override { fs::create_directories(bin); }

  // A stand-in xdg-mime that records one argument per line, then runs `tail`.
  void fake_xdg_mime(const std::string& tail = "exit 0") {
    const fs::path script = bin / "xdg-mime";
    {
      // The inner block closes the stream before anyone runs the script, because Linux refuses to
      // execute a file that is still open for writing.
      std::ofstream out(script);
      out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"${0%/*}/args.txt\"\n" << tail << "\n";
    }
    fs::permissions(script, fs::perms::owner_all);
  }

  std::map<std::string, std::string> env(const std::string& path) const {
    return {{"PATH", path}, {"XDG_DATA_HOME", data.string()}};
  }
};

TEST_F(DeepLinkRegistration, WritesEntryAndMakesItTheSchemeDefault) {
  fake_xdg_mime();
  auto done = register_all({"/opt/Halvet Desktop/halvet", env(bin.string())});
  ASSERT_TRUE(done.has_value()) << done.error();

  EXPECT_EQ(testing::slurp(desktop_file),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Halvet Desktop\n"
            "Exec=\"/opt/Halvet Desktop/halvet\" %u\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/halvet-desktop;\n");
  EXPECT_EQ(testing::slurp(bin / "args.txt"),
            "default\nhalvet-desktop-url-handler.desktop\nx-scheme-handler/halvet-desktop\n");
}

TEST_F(DeepLinkRegistration, RewritesEntryOnlyWhenContentChanges) {
  fake_xdg_mime();
  ASSERT_TRUE(register_all({"/opt/halvet", env(bin.string())}).has_value());
  // An old timestamp shows any rewrite, however coarse the file system's clock.
  const auto old_time = fs::last_write_time(desktop_file) - std::chrono::hours(24);
  fs::last_write_time(desktop_file, old_time);
  // With the first call's record gone, a new args.txt can only come from the second call.
  fs::remove(bin / "args.txt");

  ASSERT_TRUE(register_all({"/opt/halvet", env(bin.string())}).has_value());
  EXPECT_EQ(fs::last_write_time(desktop_file), old_time);
  EXPECT_TRUE(fs::exists(bin / "args.txt")) << "xdg-mime still runs when the entry is current";

  ASSERT_TRUE(register_all({"/opt/moved/halvet", env(bin.string())}).has_value());
  EXPECT_NE(fs::last_write_time(desktop_file), old_time);
  EXPECT_NE(testing::slurp(desktop_file).find("Exec=\"/opt/moved/halvet\" %u\n"), std::string::npos);
}

TEST_F(DeepLinkRegistration, XdgMimeMissingOrFailingIsAnError) {
  fs::remove(bin / "xdg-mime");
  // An empty PATH and a PATH naming a folder without the tool must end in the same error.
  auto missing = register_all({"/opt/halvet", env("")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "xdg-mime not found");
  EXPECT_TRUE(fs::exists(desktop_file)) << "the entry is written before xdg-mime is looked up";

  auto not_on_path = register_all({"/opt/halvet", env((tmp.path() / "elsewhere").string())});
  ASSERT_FALSE(not_on_path.has_value());
  EXPECT_EQ(not_on_path.error(), "xdg-mime not found");

  // The error has to carry both the exit code and what the tool wrote to stderr.
  fake_xdg_mime("echo 'no mimeapps.list' >&2; exit 3");
  auto failed = register_all({"/opt/halvet", env(bin.string())});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("exit code 3"), std::string::npos) << failed.error();
  EXPECT_NE(failed.error().find("no mimeapps.list"), std::string::npos) << failed.error();
}

TEST(DeepLinkEntry, ExecArgumentQuoting) {
  // Two layers of escaping add up. A quote first becomes \" for Exec, then the entry's string
  // rules double the backslash, giving \\". A single backslash so ends as four. A percent sign is
  // doubled because % starts a field code, and a line break becomes the two characters \n.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/halvet", R"("/usr/bin/halvet")"},
      {"/opt/My App/halvet", R"("/opt/My App/halvet")"},
      {R"(/opt/a"b)", R"("/opt/a\\"b")"},
      {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`")"},
      {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
      {"/opt/100%/halvet", R"("/opt/100%%/halvet")"},
      {"/opt/line\nbreak", R"("/opt/line\nbreak")"},
  };
  for (const auto& [arg, expected] : cases) {
    EXPECT_EQ(desktop_exec_argument(arg), expected) << arg;
  }
}

TEST(DeepLinkEntry, RefusesPathsADesktopEntryCannotHold) {
  // The byte 0xff never occurs in UTF-8, and \a is a control character. The accepted path holds a
  // two-byte UTF-8 letter, so non-ASCII alone is no reason to refuse.
  EXPECT_FALSE(url_handler_desktop_entry(std::string("/opt/bad\xff/halvet")).has_value());
  EXPECT_FALSE(url_handler_desktop_entry(std::string("/opt/bell\a/halvet")).has_value());
  EXPECT_TRUE(url_handler_desktop_entry("/opt/caf\xc3\xa9/halvet").has_value());
}

TEST(DeepLinkEntry, ApplicationsDirUsesAbsoluteXdgDataHomeElseHome) {
  testing::IsolatedHome home;
  const fs::path fallback = home.path() / ".local/share/applications";
  // A relative or empty XDG_DATA_HOME counts as unset. No map holds HOME, so the fallback has to
  // come from the isolated home.
  const std::pair<std::map<std::string, std::string>, fs::path> cases[] = {
      {{{"XDG_DATA_HOME", "/srv/data"}}, "/srv/data/applications"},
      {{{"XDG_DATA_HOME", "relative/data"}}, fallback},
      {{{"XDG_DATA_HOME", ""}}, fallback},
      {{}, fallback},
  };
  for (const auto& [env, expected] : cases) {
    auto dir = applications_dir(env);
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(*dir, expected);
  }
}

TEST(DeepLinkLaunch, KeepsOnlyTheSchemeArgumentsInOrder) {
  // The first argument is dropped as the program path even though it looks like a link. The scheme
  // matches in any case and keeps its spelling, but needs both slashes and nothing between the
  // name and the colon.
  set_launch_args({"halvet-desktop://not-the-program-path", "--flag", "halvet-desktop://open?id=1", "https://x",
                   "halvet-desktop:/one-slash", "HALVET-DESKTOP://upper", "halvet-desktopx://other"});
  EXPECT_EQ(get_current(), (std::vector<std::string>{"halvet-desktop://open?id=1", "HALVET-DESKTOP://upper"}));

  // A second call replaces the earlier list instead of adding to it.
  set_launch_args({"halvet"});
  EXPECT_TRUE(get_current().empty());
}

}  // namespace
}  // namespace halvet::shell
