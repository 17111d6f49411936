/*
 * Builds the app's own temporary folder below the user's cache base, creating it on each call and
 * passing on the first error met.
 */
#include "platform/temp_dir.h"

#include "infra/files.h"
#include "infra/home.h"

namespace halvet::platform {

namespace fs = std::filesystem;

Result<fs::path> user_temp_dir() {
  Result<fs::path> base = xdg_base_dir(XdgBase::cache);
  if (!base) return fail(std::move(base.error()));
  const fs::path dir = *base / kAppIdentifier / "tmp";
  if (Status made = create_private_dir_all(dir); !made) return fail(std::move(made.error()));
  return dir;
}

}  // namespace halvet::platform
