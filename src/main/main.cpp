// Program entry: builds the shell around the core and hands the main thread to its loop.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "infra/diagnostics.h"
#include "infra/failure.h"
#include "infra/tasks.h"
#include "platform/shell/app.h"
#include "platform/shell/plugins.h"

int main(int argc, char** argv) {
  using namespace halvet;
  using namespace halvet::shell;

  std::signal(SIGPIPE, SIG_IGN);
  install_terminate_handler();

  std::vector<std::string> args(argv, argv + argc);
  Builder builder(args, parse_shell_options(args));
  builder.menu(default_menu(AppInfo{}))
      .plugin(dialog_plugin())
      .plugin(shell_plugin())
      .plugin(updater_plugin())
      .plugin(single_instance_plugin([](const App& app, std::vector<std::string> launch_args, std::string cwd) {
        // Until the start-up sequence lands, a second launch is noted and brings the window up.
        diag(DiagLevel::info, "second launch handed over: " + std::to_string(launch_args.size()) +
                                  " arguments from " + cwd);
        if (auto main = app.get_window("main")) (void)main->set_focus();
      }))
      .plugin(deep_link_plugin())
      .plugin(os_info_plugin())
      .plugin(global_shortcut_plugin())
      .setup([](App& app) -> Status {
        if (auto main = app.get_window("main")) {
          if (Status st = main->set_focus(); !st) return st;
        }
        return ok();
      });

  auto app = builder.build(ShellContext{});
  if (!app) fatal("error while building the application: " + app.error());
  const int code = app->run([](const App&, const RunEvent&) {});
  shutdown_tasks();
  std::fflush(nullptr);
  return code;
}
