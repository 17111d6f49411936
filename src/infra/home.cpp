#include "infra/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "infra/environment.h"
#include "infra/files.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Home folder of the real user from the password database.
std::optional<std::string> password_database_home() {
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 1024);
  for (;;) {
    struct passwd entry{};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
    return std::string(entry.pw_dir);
  }
}

bool usable_home(const std::string& value) {
  return !value.empty() && value.front() == '/' && is_valid_utf8(value);
}

// The folder of one user-dirs.dirs line `XDG_<NAME>_DIR="<value>"`, read as the desktop's
// own readers do: blanks around the name and "=" allowed, the value in double quotes with
// backslash escapes, and only "$HOME", "$HOME/..." or an absolute path taken. The later of
// two lines for one name wins.
std::optional<std::filesystem::path> user_dirs_entry(std::string_view text, std::string_view variable,
                                                     const std::filesystem::path& home) {
  std::optional<std::filesystem::path> found;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const auto skip_blanks = [&line] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with(variable)) continue;
    line.remove_prefix(variable.size());
    skip_blanks();
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);
    std::filesystem::path base;
    if (line.starts_with("$HOME") && (line.size() == 5 || line[5] == '/' || line[5] == '"')) {
      base = home;
      line.remove_prefix(5);
    } else if (!line.starts_with('/')) {
      continue;
    }
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') {
        closed = true;
        break;
      }
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    if (!closed) continue;
    if (base.empty()) {
      found = std::filesystem::path(value);
    } else {
      while (value.starts_with('/')) value.erase(0, 1);
      found = value.empty() ? base : base / value;
    }
  }
  return found;
}

}  // namespace

Result<std::filesystem::path> home_dir() {
  if (auto home = env_get("HOME"); home && usable_home(*home)) return std::filesystem::path(*home);
  if (auto home = password_database_home(); home && usable_home(*home)) return std::filesystem::path(*home);
  return fail("Could not find home directory");
}

Result<std::filesystem::path> documents_dir() {
  if (auto value = env_get("XDG_DOCUMENTS_DIR"); value && !value->empty() && value->front() == '/') {
    return std::filesystem::path(*value);
  }
  auto home = home_dir();
  if (!home) return home;
  std::filesystem::path config = *home / ".config";
  if (auto value = env_get("XDG_CONFIG_HOME"); value && !value->empty() && value->front() == '/') config = *value;
  if (auto text = read_file_text(config / "user-dirs.dirs")) {
    if (auto entry = user_dirs_entry(*text, "XDG_DOCUMENTS_DIR", *home)) return *entry;
  }
  return *home / "Documents";
}

Result<std::filesystem::path> app_data_root() {
  auto home = home_dir();
  if (!home) return home;
  auto root = *home / "Documents" / "Halvet";
  if (auto made = create_dir_all(root); !made) return fail(made.error());
  return root;
}

}  // namespace halvet
