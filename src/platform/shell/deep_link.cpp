/*
 * Makes the program the desktop's handler for its URL scheme and picks links of that scheme out of
 * command lines. Registration builds a desktop entry for the executable, stores it in the user's
 * applications directory and then has xdg-mime make it the default; the first failing step ends it
 * with an error. Separately, the links of the launch arguments are kept under a mutex, and readers
 * get a copy, empty until they are set.
 */
#include "platform/shell/deep_link.h"

#include <chrono>
#include <mutex>

#include "infra/environment.h"
#include "infra/files.h"
#include "infra/home.h"
#include "infra/text.h"
#include "platform/process.h"

namespace halvet::shell {
namespace {

namespace fs = std::filesystem;

constexpr auto kXdgMimeTimeout = std::chrono::seconds(30);

std::mutex launch_mutex;
std::vector<std::string> launch_links;

std::string mime_type() { return "x-scheme-handler/" + std::string(kUrlScheme); }

}  // namespace

Result<fs::path> applications_dir(const std::map<std::string, std::string>& env) {
  // An empty or relative value counts as unset, and the home directory is used instead.
  if (auto it = env.find("XDG_DATA_HOME"); it != env.end() && !it->second.empty() && it->second.front() == '/') {
    return fs::path(it->second) / "applications";
  }
  auto home = home_dir();
  if (!home) return fail(home.error());
  return *home / ".local" / "share" / "applications";
}

// Escapes in two layers, in the reverse of the order a reader undoes them. For /opt/a$b the first
// pass gives "/opt/a\$b" and the second doubles the backslash: "/opt/a\\$b".
std::string desktop_exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // a lone % would start a field code
    quoted += c;
  }
  quoted += '"';

  // The string-value escapes are undone before the quoting is read.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::string> url_handler_desktop_entry(const fs::path& exe) {
  const std::string& path = exe.native();
  if (!is_valid_utf8(path)) return fail("executable path is not valid UTF-8: " + sanitize_utf8(path));
  // The bytes are taken as unsigned: as signed chars, those of multi-byte UTF-8 would be negative
  // and fail the < 0x20 test. Newline, tab and carriage return pass because desktop_exec_argument
  // has escapes for them.
  for (unsigned char c : path) {
    if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7f) {
      return fail("executable path holds a control character: " + path);
    }
  }
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Halvet Desktop\n";
  // The %u is added after the escaping, so its % stays single and the launcher puts the clicked
  // link there.
  text += "Exec=" + desktop_exec_argument(path) + " %u\n";
  text += "NoDisplay=true\n";
  text += "MimeType=" + mime_type() + ";\n";
  return text;
}

Status register_all(const DeepLinkHost& host) {
  fs::path exe;
  if (host.exe) {
    exe = *host.exe;
  } else {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot resolve /proc/self/exe: " + os_error_text(ec));
  }
  // The entry is started from directories unknown here, so a relative path would not lead back to
  // the program.
  if (!exe.is_absolute()) return fail("executable path is not absolute: " + exe.string());
  const auto env = host.env ? *host.env : env_snapshot();

  auto entry = url_handler_desktop_entry(exe);
  if (!entry) return fail(entry.error());
  auto dir = applications_dir(env);
  if (!dir) return fail(dir.error());
  const fs::path file = *dir / kUrlHandlerDesktopFile;
  auto existing = read_file_bytes(file);
  // An unreadable or absent file counts as different. An identical one is left untouched, but
  // xdg-mime still runs below.
  if (!existing || *existing != *entry) {
    if (auto made = create_dir_all(*dir); !made) return fail("cannot create " + dir->string() + ": " + made.error());
    if (auto written = write_file_atomic(file, *entry, 0644); !written) {
      return fail("cannot write " + file.string() + ": " + written.error());
    }
  }

  auto path_it = env.find("PATH");
  auto xdg_mime = platform::find_on_path("xdg-mime", path_it != env.end() ? std::string_view(path_it->second)
                                                                          : platform::kFallbackSearchPath);
  if (!xdg_mime) return fail("xdg-mime not found");
  platform::SpawnOptions options;
  options.argv = {xdg_mime->string(), "default", std::string(kUrlHandlerDesktopFile), mime_type()};
  options.env = env;
  options.stdout_cap = 64 << 10;
  options.stderr_cap = 64 << 10;
  auto ran = platform::run(options, kXdgMimeTimeout);
  if (!ran) return fail("xdg-mime: " + ran.error());
  // Checked before the exit status, so a run cut off at the limit is reported as a timeout.
  if (ran->timed_out) return fail("xdg-mime timed out");
  if (!ran->status.success()) {
    std::string detail(trim(sanitize_utf8(ran->stderr_text)));
    return fail("xdg-mime failed (" + ran->status.describe() + ")" + (detail.empty() ? "" : ": " + detail));
  }
  return ok();
}

void set_launch_args(const std::vector<std::string>& argv) {
  // The filtering is done before the lock is taken; the result replaces any earlier list.
  auto links = deep_links_in(argv);
  std::lock_guard lock(launch_mutex);
  launch_links = std::move(links);
}

std::vector<std::string> get_current() {
  std::lock_guard lock(launch_mutex);
  return launch_links;
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& argv) {
  const std::string prefix = std::string(kUrlScheme) + "://";
  std::vector<std::string> links;
  // Starts at 1 because argv[0] is the program itself.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    // The size test keeps shorter arguments out. Case is ignored in the prefix only for matching:
    // the link is stored as it was given.
    if (argv[i].size() >= prefix.size() && ascii_iequals(std::string_view(argv[i]).substr(0, prefix.size()), prefix)) {
      links.push_back(argv[i]);
    }
  }
  return links;
}

}  // namespace halvet::shell
