#pragma once
// The skill-name rule shared by the turn, the commands, the store and the skill tools, and
// the copy of a skill folder that refuses anything but files and folders.
#include <filesystem>
#include <string_view>

#include "infra/result.h"

namespace halvet {

// The refusal of a name that breaks the rule below.
inline constexpr std::string_view kInvalidSkillNameText =
    "INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'";

// The whole text matches ^[a-z0-9][a-z0-9_-]{1,63}$: 2 to 64 characters of lower-case ASCII
// letters, digits, "-" and "_", the first a letter or a digit. The text is not trimmed.
bool is_valid_skill_name(std::string_view name);

// Copies the folder tree `source` into `destination` (created with its parents; files of
// the same name overwritten, others kept), entry by entry as the folder lists them. An
// entry that is a link, FIFO, socket or device (its own type, links not followed) fails
// "SKILL_UPDATE_FORBIDDEN: unsupported file type in skill directory (<entry path>)": a link
// could carry files from outside the skill in, and opening a FIFO would block the copy.
// Stops at the first error and leaves what it copied; callers clean up, and hold
// skill_store_write_mutex when the destination is a skill folder.
Status copy_skill_dir(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace halvet
