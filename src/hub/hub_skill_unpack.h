#pragma once
// A downloaded hub package turned into the skill's folder: the archive checked entry by
// entry and unpacked into a hidden staging folder beside the destination, a single wrapping
// folder lifted, the skill manifest checked, and the staging folder swapped in with the old
// folder kept aside until the swap has worked. A failure before the swap leaves the
// destination untouched and no staging folder behind; a failed swap moves the old folder
// back. Blocking file work: callers run it on the worker pool.
//
// The archive is untrusted: names are read as Windows paths ("\" separates, drive and UNC
// prefixes and root separators refused, ".." never above the top), links are refused, no
// stored mode is applied (files 0644, folders 0755), and sizes are counted twice: the
// declared sizes before an entry is written and the bytes it really yields while it is
// written, so an entry that inflates past what it declared stops the unpacking.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "infra/result.h"

namespace halvet {

inline constexpr std::uint64_t kHubZipMaxEntries = 2048;
inline constexpr std::uint64_t kHubZipMaxBytes = 67'108'864;

// `label` is the hub skill id (already checked against the id pattern), used in messages
// and in the name of the temporary folder that lifts a wrapped skill.
Status unpack_hub_skill_package(const std::filesystem::path& package, const std::filesystem::path& destination,
                                std::string_view label);

// True when a stored entry name is a relative path that never climbs above its top, read
// with "/" and "\" both separating: no NUL, no drive ("C:") or UNC prefix, no root.
bool hub_zip_name_enclosed(std::string_view name);

}  // namespace halvet
