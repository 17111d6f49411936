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

}  // namespace

Result<std::filesystem::path> home_dir() {
  if (auto home = env_get("HOME"); home && usable_home(*home)) return std::filesystem::path(*home);
  if (auto home = password_database_home(); home && usable_home(*home)) return std::filesystem::path(*home);
  return fail("Could not find home directory");
}

Result<std::filesystem::path> app_data_root() {
  auto home = home_dir();
  if (!home) return home;
  auto root = *home / "Documents" / "Halvet";
  if (auto made = create_dir_all(root); !made) return fail(made.error());
  return root;
}

}  // namespace halvet
