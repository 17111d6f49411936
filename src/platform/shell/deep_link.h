#pragma once
// The halvet-desktop:// URL scheme: registration through a desktop entry and xdg-mime,
// and the links this process was launched with.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"

namespace halvet::shell {

inline constexpr std::string_view kUrlScheme = "halvet-desktop";
inline constexpr std::string_view kUrlHandlerDesktopFile = "halvet-desktop-url-handler.desktop";

// What registration reads from the host; absent fields mean the real process.
struct DeepLinkHost {
  std::optional<std::filesystem::path> exe;               // default: the target of /proc/self/exe
  std::optional<std::map<std::string, std::string>> env;  // default: the process environment
};

// <XDG_DATA_HOME>/applications when XDG_DATA_HOME (from `env`) is absolute, else
// <home_dir()>/.local/share/applications.
Result<std::filesystem::path> applications_dir(const std::map<std::string, std::string>& env);

// One Exec argument as the desktop file holds it: double-quoted, with the double quote,
// backtick, dollar sign and backslash escaped by a backslash and % doubled, then escaped
// once more as a string value (so a literal backslash takes four).
std::string desktop_exec_argument(std::string_view arg);

// The handler's desktop entry for `exe`. Fails when the path is not UTF-8 or holds a
// control character that a desktop entry cannot carry.
Result<std::string> url_handler_desktop_entry(const std::filesystem::path& exe);

// Writes the desktop entry into applications_dir (atomically, only when its content
// changed), then runs `xdg-mime default <entry> x-scheme-handler/halvet-desktop`, found on
// the PATH of `env`. Errors include exactly "xdg-mime not found".
Status register_all(const DeepLinkHost& host = {});

// Keeps the halvet-desktop:// arguments of this process's launch (argv, program first).
void set_launch_args(const std::vector<std::string>& argv);
// Those links, in order.
std::vector<std::string> get_current();

// The halvet-desktop:// arguments of an argument vector (program first, skipped); the
// scheme is matched without regard to ASCII case.
std::vector<std::string> deep_links_in(const std::vector<std::string>& argv);

}  // namespace halvet::shell
