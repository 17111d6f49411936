#pragma once
// The shell's plugins on Linux: the dialog and opener plugins (their services are in
// platform/desktop.h), the updater record, single instance, deep links, OS information and
// global shortcuts (unavailable).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "infra/result.h"
#include "platform/shell/app.h"

namespace halvet::shell {

// Called on the event-loop thread for every second launch: its argument list (program
// first) and working folder.
using SecondInstanceCallback = std::function<void(const App&, std::vector<std::string> args, std::string cwd)>;

Plugin dialog_plugin();
Plugin shell_plugin();
Plugin updater_plugin();
// Takes the single-instance lock at build; a second launch hands its arguments over and
// the process exits with status 0 there.
Plugin single_instance_plugin(SecondInstanceCallback on_second_instance);
Plugin deep_link_plugin();
Plugin os_info_plugin();
Plugin global_shortcut_plugin();

// ---- OS information ----------------------------------------------------------------

struct OsInfo {
  std::string os_type;   // "linux"
  std::string version;   // kernel release
  std::string arch;      // "x86_64"
  std::string hostname;
  std::string family;    // "unix"
};
OsInfo os_info();

// ---- global shortcuts --------------------------------------------------------------

Status register_global_shortcut(const std::string& accelerator);

}  // namespace halvet::shell
