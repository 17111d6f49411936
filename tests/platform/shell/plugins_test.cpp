/*
 * Runs the shell's browser launch, file dialogs and port choice with no real desktop. Where a tool
 * is needed, a small script takes its name in a temporary directory and PATH is pointed there
 * before the call; the script writes its arguments to a file, which the test reads back. An empty
 * directory on PATH stands in for a machine without the tools. The port case holds a real loopback
 * socket open while the app asks for the same port.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/desktop.h"
#include "platform/shell/app.h"
#include "platform/shell/plugins.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet::shell {
namespace {

using namespace std::chrono_literals;

// The two tests that use this change one setting each: the browser in one, a port that is already
// taken in the other.
ShellOptions quiet_options() {
  ShellOptions o;
  o.open_browser = false;
  o.port = 0;
  o.print_address = false;
  o.handle_signals = false;
  return o;
}

// The stream is a temporary, closed at the end of its statement: Linux refuses to run a file that
// is still open for writing.
void write_tool_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(ShellBrowser, FirstShowOpensALauncherFileThatKeepsTheTokenOffArgv) {
  testing::TempDir bin, run;
  const auto seen = bin.path() / "seen";
  // Written whole, then renamed: the test must never see a half-written file.
  write_tool_script(bin.path() / "xdg-open", "echo \"$@\" > " + seen.string() + ".tmp && /bin/mv " + seen.string() + ".tmp " +
                                             seen.string() + "\n");
  // PATH holds this one directory, so the script calls mv by its full path; echo is built into the
  // shell.
  ScopedEnv path("PATH", bin.path().string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", run.path().string());

  ShellOptions options = quiet_options();
  options.open_browser = true;
  Builder builder({"halvet"}, options);
  auto app = builder.build({});
  ASSERT_TRUE(app.has_value()) << app.error();
  auto main = app->get_window("main");
  ASSERT_TRUE(main->show().has_value());
  ASSERT_TRUE(main->hide().has_value());
  ASSERT_TRUE(main->show().has_value());  // only the first show opens the browser

  for (int i = 0; i < 500 && !std::filesystem::exists(seen); ++i) std::this_thread::sleep_for(10ms);
  const std::string argv = testing::slurp(seen);
  const std::string address = *main->page_address();
  const std::string token = address.substr(address.find("#token=") + 7);
  const auto launcher = run.path() / "halvet-desktop" / "open-main.html";
  EXPECT_EQ(argv, launcher.string() + "\n");
  // Other users of the machine can often read a process's arguments, so the token may stand in the
  // launcher file but not here.
  EXPECT_EQ(argv.find(token), std::string::npos);
  EXPECT_NE(testing::slurp(launcher).find(address), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(launcher.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ShellPlugins, UnavailableServicesSaySo) {
  testing::TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  auto dialog = platform::show_dialog(platform::DialogRequest{.directory = true, .multiple = true});
  ASSERT_FALSE(dialog.has_value());
  EXPECT_EQ(dialog.error(), "dialog unavailable");
  EXPECT_EQ(platform::open_with_default("/tmp").error(), "xdg-open not found");
  EXPECT_EQ(register_global_shortcut("Ctrl+Shift+H").error(), "global shortcuts are unavailable on Linux");
  EXPECT_EQ(os_info().os_type, "linux");
  EXPECT_FALSE(os_info().arch.empty());
}

TEST(ShellPlugins, DialogReadsZenityAnswers) {
  testing::TempDir bin;
  const auto args = bin.path() / "args";
  // Answers two folders for a multiple pick and "cancel" (exit 1) otherwise.
  write_tool_script(bin.path() / "zenity",
               "printf '%s\\n' \"$@\" > " + args.string() +
                   "\ncase \"$*\" in *--multiple*) printf '/a b\\n/c\\n';; *) exit 1;; esac\n");
  ScopedEnv path("PATH", bin.path().string());
  auto picked = platform::show_dialog(platform::DialogRequest{.directory = true, .multiple = true, .title = "Mount"});
  ASSERT_TRUE(picked.has_value()) << picked.error();
  ASSERT_TRUE(picked->has_value());
  EXPECT_EQ(**picked, (std::vector<std::filesystem::path>{"/a b", "/c"}));
  // The separator is itself a newline, so that argument and the newline printf adds after it show
  // up as an empty line.
  EXPECT_EQ(testing::slurp(args), "--file-selection\n--directory\n--multiple\n--separator=\n\n--title=Mount\n");
  // Without --multiple the script exits 1: a cancel is a successful result with nothing picked,
  // while a missing tool is an error.
  auto cancelled = platform::show_dialog(platform::DialogRequest{});
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(cancelled->has_value());
}

TEST(ShellServer, TakenPortFallsBackToAFreeOne) {
  // sin_port stays 0, so the kernel picks a free port and getsockname reads it back. The socket
  // stays open until the checks are done, or the port could be free again.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int taken = ntohs(addr.sin_port);

  ShellOptions options = quiet_options();
  options.port = taken;
  Builder builder({"halvet"}, options);
  auto app = builder.build({});
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_NE(app->port(), taken);
  EXPECT_GT(app->port(), 0);
  ::close(fd);
}

}  // namespace
}  // namespace halvet::shell
