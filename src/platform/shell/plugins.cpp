/*
 * Builds plugin records, each a name with an optional setup function that receives the App, and
 * reports basic system facts. Only the deep-link and single-instance records have a setup; the
 * others carry a null one. The single-instance setup either ends the process, when its launch was
 * handed over, or stores a listening instance in the App, which then passes later launches to the
 * callback through the main thread's queue.
 */
#include "platform/shell/plugins.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "infra/diagnostics.h"
#include "infra/environment.h"
#include "platform/process.h"
#include "platform/shell/deep_link.h"
#include "platform/shell/single_instance.h"

namespace halvet::shell {

namespace {

// Holds the single-instance lock and listener for the life of the application.
struct SingleInstanceState {
  std::optional<SingleInstance> instance;
};

}  // namespace

OsInfo os_info() {
  OsInfo info;
  info.os_type = "linux";
  info.family = "unix";
  utsname u{};
  // If uname fails, version, arch and hostname stay empty while the two fixed fields are still
  // set.
  if (::uname(&u) == 0) {
    info.version = u.release;
    info.arch = u.machine;
    info.hostname = u.nodename;
  }
  return info;
}

Status register_global_shortcut(const std::string&) { return fail("global shortcuts are unavailable on Linux"); }

Plugin dialog_plugin() { return Plugin{"dialog", nullptr}; }
Plugin shell_plugin() { return Plugin{"shell", nullptr}; }
Plugin updater_plugin() { return Plugin{"updater", nullptr}; }
Plugin os_info_plugin() { return Plugin{"os", nullptr}; }
Plugin global_shortcut_plugin() { return Plugin{"global-shortcut", nullptr}; }

Plugin deep_link_plugin() {
  return Plugin{"deep-link", [](App& app) -> Status {
                  set_launch_args(app.args());
                  return ok();
                }};
}

Plugin single_instance_plugin(SecondInstanceCallback on_second_instance) {
  return Plugin{"single-instance", [cb = std::move(on_second_instance)](App& app) -> Status {
                  auto dir = runtime_dir();
                  if (!dir) return fail(dir.error());
                  std::error_code ec;
                  // With the error_code overload, a working folder that no longer exists gives an
                  // empty cwd instead of an exception.
                  const std::string cwd = std::filesystem::current_path(ec).string();
                  auto instance = SingleInstance::acquire(*dir, app.args(), cwd);
                  if (!instance) return fail(instance.error());
                  if (instance->role() == SingleInstance::Role::handed_over) {
                    // The running instance has the arguments; this launch ends here.
                    std::fflush(nullptr);
                    std::exit(0);
                  }
                  auto state = std::make_shared<SingleInstanceState>();
                  // The instance reaches its heap address before listen() starts; manage() later
                  // takes only the pointer, so the listening object stays put.
                  state->instance.emplace(std::move(*instance));
                  Status listening = state->instance->listen([app, cb](SecondLaunch launch) {
                    if (!cb) return;
                    // The lambda is mutable so that the arguments can be moved out to the
                    // callback; if queueing fails, this launch is lost with a warning.
                    Status queued = app.run_on_main([app, cb, launch = std::move(launch)]() mutable {
                      cb(app, std::move(launch.args), std::move(launch.cwd));
                    });
                    if (!queued) diag(DiagLevel::warn, "second launch dropped: " + queued.error());
                  });
                  if (!listening) return listening;
                  app.manage(std::move(state));
                  return ok();
                }};
}

}  // namespace halvet::shell
