/*
 * Resolves paths through the file system and decides whether one lies under a given root, beside
 * small conversions of path text. The containment test resolves the path once and then the roots
 * in turn with the same function, so links are followed on both sides before the texts are
 * compared. Failures come back as an empty optional, a failed result or, for home expansion, the
 * unchanged text; no state is kept between calls.
 */
#include "infra/path_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "infra/home.h"
#include "infra/text.h"

namespace fs = std::filesystem;

namespace halvet {

std::optional<fs::path> resolve_real_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  // readlink writes no terminator, so n alone bounds the name; a name that fills the buffer may be
  // cut, hence n must stay below its size.
  const ssize_t n = ::readlink(link, target, sizeof target);
  ::close(fd);
  // The kernel's name is absolute; anything else (no /proc, a name cut at PATH_MAX, a
  // pseudo-file's "type:[inode]") leaves the answer to realpath.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof target && target[0] == '/') {
    return fs::path(std::string_view(target, static_cast<std::size_t>(n)));
  }
  // Given a null buffer, realpath allocates the result with malloc, so it is copied and then freed
  // here.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path canonical(resolved);
  std::free(resolved);
  return canonical;
}

std::optional<fs::path> real_path_inside(const fs::path& path, std::span<const fs::path> roots) {
  const std::optional<fs::path> real = resolve_real_path(path);
  if (!real) return std::nullopt;
  const std::string& text = real->native();
  for (const fs::path& root : roots) {
    if (root.empty()) continue;
    const std::optional<fs::path> real_root = resolve_real_path(root);
    if (!real_root) continue;
    std::string prefix = real_root->native();
    if (text == prefix) return real;
    // With the separator, root /srv/a admits /srv/a/b but not /srv/ab. The root "/" already ends
    // in one; a second would match no resolved path.
    if (!prefix.ends_with('/')) prefix += '/';
    if (text.starts_with(prefix)) return real;
  }
  return std::nullopt;
}

fs::path expand_home_path(std::string_view text) {
  const bool bare = text == "~";
  const bool with_rest = text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\');
  if (!bare && !with_rest) return fs::path(text);
  auto home = home_dir();
  if (!home) return fs::path(text);
  if (bare) return *home;
  return *home / fs::path(text.substr(2));
}

Result<std::string> canonicalize_lenient(std::string_view path) {
  const fs::path input(path);
  if (!input.is_absolute()) return fail("script provenance path '" + std::string(path) + "' must be absolute");
  std::error_code ec;
  // weakly_canonical resolves the longest existing prefix with realpath and appends the
  // rest, normalised lexically.
  fs::path resolved = fs::weakly_canonical(input, ec);
  if (ec) return fail(ec.message());
  return resolved.string();
}

Status check_path_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail("path contains a NUL character");
  return ok();
}

std::string path_to_slash_string(const std::filesystem::path& path) {
  std::string text = sanitize_utf8(path.native());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

}  // namespace halvet
