#include "platform/temp_dir.h"

#include "infra/environment.h"
#include "infra/files.h"
#include "infra/home.h"

namespace halvet::platform {

namespace fs = std::filesystem;

Result<fs::path> user_temp_dir() {
  fs::path base;
  if (std::optional<std::string> cache = env_get("XDG_CACHE_HOME"); cache && fs::path(*cache).is_absolute()) {
    base = *cache;
  } else {
    auto home = home_dir();
    if (!home) return fail(std::move(home.error()));
    base = *home / ".cache";
  }
  const fs::path dir = base / "com.halvet.desktop" / "tmp";
  if (Status made = create_private_dir_all(dir); !made) return fail(std::move(made.error()));
  return dir;
}

}  // namespace halvet::platform
