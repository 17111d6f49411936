#pragma once
// The files tool's grep: one file, a folder's direct files or a whole tree searched line by
// line with a regular expression; one page of match records with context lines, and exact
// totals (the search never stops early).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

struct GrepRequest {
  std::filesystem::path target;
  std::string pattern;
  bool recursive = false;
  std::uint64_t context_before = 10;
  std::uint64_t context_after = 10;
  std::uint64_t max_matches = 500;  // 0 is taken as 1
  std::uint64_t offset = 0;         // leading matches passed over
  // A non-recursive folder search follows a link to a file only when the link's canonical
  // target lies inside this root (the root of the handle the target was resolved through);
  // without a root no link is followed.
  std::optional<std::filesystem::path> link_root;
  // Checked between files and between the blocks of a large file ("E_REQUEST_CANCELLED").
  std::stop_token stop;
};

// Result keys: pattern, count, returned_count, total_matches, remaining_matches,
// match_offset, next_match_offset, truncated, context_before_lines, context_after_lines,
// matches ({file, line, content, before, after}). Errors: the pattern's compile error, the
// listing error of a non-recursive folder search, cancellation.
Result<Json> grep_files(const GrepRequest& request);

}  // namespace halvet
