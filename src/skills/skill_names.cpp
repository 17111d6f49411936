/*
 * Decides whether a text may serve as a skill name, and copies a folder tree by recursion, each
 * level making its own destination folder before it lists the source.
 */
#include "skills/skill_names.h"

#include <system_error>

#include "infra/files.h"
#include "infra/regex.h"
#include "infra/text.h"

namespace halvet {

namespace fs = std::filesystem;

bool is_valid_skill_name(std::string_view name) {
  // \z ties the match to the very end, so "ab\n" fails, which `$` would accept in some regex
  // syntaxes. A match that ends in an error counts as an invalid name.
  const auto matched = HALVET_REGEX(R"(^[a-z0-9][a-z0-9_-]{1,63}\z)").is_match(name);
  return matched && *matched;
}

Status copy_skill_dir(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail(os_error_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return fail(os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_error_text(ec));
    const fs::path& entry = it->path();
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return fail(os_error_text(ec));
    const fs::path target = destination / entry.filename();
    if (fs::is_directory(status)) {
      if (Status copied = copy_skill_dir(entry, target); !copied) return copied;
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(entry, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(os_error_text(ec));
    } else {
      return fail(concat("SKILL_UPDATE_FORBIDDEN: unsupported file type in skill directory (", entry.string(), ")"));
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop exits and this check
  // reports the error.
  if (ec) return fail(os_error_text(ec));
  return ok();
}

}  // namespace halvet
