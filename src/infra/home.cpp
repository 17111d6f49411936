/*
 * Finds the user's home, the XDG base folders and the desktop's user folders, and derives the
 * application's data and cache folders from them. Lookups go from the most specific source to a
 * default: an environment variable first, then for user folders the user-dirs.dirs file, then a
 * fixed name below the home folder. home_dir is the base of those defaults, so its failure is
 * passed up wherever a default is needed. Only app_data_root and app_cache_dir create folders; the
 * other functions just work out paths.
 */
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
  // sysconf gives -1 when the system names no size, so the buffer then starts at 1024 bytes.
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 1024);
  for (;;) {
    struct passwd entry{};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. Doubling stops once the buffer holds 1 MiB, ten steps
    // from 1024, so the loop ends even if the error persists.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A user without an entry gives rc 0 with a null found, so both have to be checked.
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
    // pw_dir points into buffer, so the text is copied out before the buffer goes away.
    return std::string(entry.pw_dir);
  }
}

// Applied to both sources of the home folder, so a relative or non-UTF-8 HOME falls through to the
// password database instead of failing.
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
    // A longer name with the same beginning passes here but is dropped at the "=" test; comment
    // lines starting with "#" fail here.
    if (!line.starts_with(variable)) continue;
    line.remove_prefix(variable.size());
    skip_blanks();
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);
    std::filesystem::path base;
    // The character after "$HOME" must end the name, so "$HOMEX/a" is not taken as the home
    // folder.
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
      // The character after a backslash is taken as it is, so \" adds a quote to the value instead
      // of closing it.
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    // A malformed line is skipped and leaves an earlier valid entry in force.
    if (!closed) continue;
    // An empty base marks the absolute form; this relies on home not being empty, which home_dir
    // ensures.
    if (base.empty()) {
      found = std::filesystem::path(value);
    } else {
      while (value.starts_with('/')) value.erase(0, 1);
      // The leading slashes had to go because joining an absolute path replaces base: "$HOME/Docs"
      // leaves "/Docs", then "Docs", and gives <home>/Docs. A bare "$HOME" or "$HOME/" gives the
      // home folder itself.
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

namespace {

struct UserDirName {
  std::string_view variable;
  std::string_view fallback;
};

UserDirName user_dir_name(UserDir which) {
  switch (which) {
    case UserDir::desktop: return {"XDG_DESKTOP_DIR", "Desktop"};
    case UserDir::documents: return {"XDG_DOCUMENTS_DIR", "Documents"};
    case UserDir::download: return {"XDG_DOWNLOAD_DIR", "Downloads"};
    case UserDir::music: return {"XDG_MUSIC_DIR", "Music"};
    case UserDir::pictures: return {"XDG_PICTURES_DIR", "Pictures"};
    case UserDir::publicshare: return {"XDG_PUBLICSHARE_DIR", "Public"};
    case UserDir::templates: return {"XDG_TEMPLATES_DIR", "Templates"};
    case UserDir::videos: return {"XDG_VIDEOS_DIR", "Videos"};
  }
  // A value that no case handles is treated as the documents folder.
  return {"XDG_DOCUMENTS_DIR", "Documents"};
}

// An empty or relative value counts as unset, so callers go on to their next source.
std::optional<std::filesystem::path> absolute_env_path(std::string_view name) {
  auto value = env_get(name);
  if (value && !value->empty() && value->front() == '/') return std::filesystem::path(*value);
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> xdg_base_dir(XdgBase which) {
  struct Base {
    std::string_view variable;
    std::string_view fallback;
  };
  // The enum's value is the index into this table, so the rows must stay in the order of XdgBase's
  // enumerators.
  static constexpr Base kBases[] = {{"XDG_CONFIG_HOME", ".config"},
                                    {"XDG_CACHE_HOME", ".cache"},
                                    {"XDG_DATA_HOME", ".local/share"},
                                    {"XDG_STATE_HOME", ".local/state"}};
  const Base& base = kBases[static_cast<int>(which)];
  // Returning before home_dir lets a set variable work even when no home folder can be found.
  if (auto value = absolute_env_path(base.variable)) return *value;
  auto home = home_dir();
  if (!home) return home;
  return *home / base.fallback;
}

Result<std::filesystem::path> user_dir(UserDir which) {
  const UserDirName name = user_dir_name(which);
  if (auto value = absolute_env_path(name.variable)) return *value;
  auto home = home_dir();
  if (!home) return home;
  // A file that is missing, unreadable or not UTF-8, or that has no usable line for this name, is
  // no error: the default below applies.
  if (auto config = xdg_base_dir(XdgBase::config)) {
    if (auto text = read_file_text(*config / "user-dirs.dirs")) {
      if (auto entry = user_dirs_entry(*text, name.variable, *home)) return *entry;
    }
  }
  return *home / name.fallback;
}

Result<std::filesystem::path> documents_dir() { return user_dir(UserDir::documents); }

Result<std::filesystem::path> app_data_root_location() {
  auto home = home_dir();
  if (!home) return home;
  const auto literal = *home / "Documents" / "Halvet";
  std::error_code ec;
  // An existing <home>/Documents/Halvet wins over a documents folder configured elsewhere. With
  // documents at /data/docs and no such folder, the result is /data/docs/Halvet. The error_code
  // overload does not throw on a failed lookup but answers false.
  if (std::filesystem::is_directory(literal, ec)) return literal;
  auto documents = documents_dir();
  if (!documents) return documents;
  return *documents / "Halvet";
}

Result<std::filesystem::path> app_data_root() {
  auto root = app_data_root_location();
  if (!root) return root;
  if (auto made = create_dir_all(*root); !made) return fail(made.error());
  return root;
}

Result<std::filesystem::path> app_cache_dir(const std::filesystem::path& name) {
  auto base = xdg_base_dir(XdgBase::cache);
  if (!base) return base;
  // name has to be relative, since joining an absolute path would discard the cache base and the
  // identifier.
  auto dir = *base / kAppIdentifier / name;
  if (auto made = create_dir_all(dir); !made) return fail(made.error());
  return dir;
}

}  // namespace halvet
