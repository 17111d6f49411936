/*
 * Finds paths written in message text and turns those that name regular files into attachment
 * records. scan_path_mentions walks to each possible start, bounds the region a path may fill,
 * asks a search callback for the longest prefix that names a file, and resumes behind it. The
 * callback is either the cached search or the exhaustive one. Both have to trim and convert text
 * in the same way, so a change to the trimming order or to the mark sets must reach both.
 * Positions are byte offsets into UTF-8 text.
 */
#include "chat/setup/path_mentions.h"

#include <algorithm>
#include <functional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "infra/media_types.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "runtime/pickers/file_pickers.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMentionRegionBytes = 4096;

// Blanks, opening marks and separators, including the full-width comma, colon and semicolon. A
// closing mark is no boundary, so in "(a)/b" the slash starts no mention.
bool is_mention_boundary(char32_t c) {
  if (is_unicode_whitespace(c)) return true;
  switch (c) {
    case U'"': case U'\'': case U'(': case U',': case U':': case U';': case U'<': case U'[': case U'`': case U'{':
    case U'\uFF0C': case U'\uFF1A': case U'\uFF1B':
      return true;
    default:
      return false;
  }
}

// Marks cut from the ends of a candidate. Since they go before the file check, a file really named
// "a)" is not found from its bare path: "/tmp/a)" is looked up as "/tmp/a".
bool is_mention_trim_mark(char32_t c) {
  switch (c) {
    case U'!': case U'"': case U'\'': case U')': case U',': case U'.': case U':': case U';': case U'<': case U'>':
    case U'?': case U']': case U'`': case U'}': case U'\uFF01': case U'\uFF1A': case U'\uFF1B': case U'\uFF1F':
    case U'\u3002':
      return true;
    default:
      return false;
  }
}

// The start of the character that ends at `end` (end > 0): continuation bytes are walked
// back over, and the result is kept only when decoding from there ends exactly at `end`.
std::size_t previous_char_start(std::string_view text, std::size_t end) {
  // A UTF-8 character has at most three continuation bytes, hence three steps. For "é" (C3 A9) and
  // end 2 the walk goes from 1 to 0, and decoding from 0 ends at 2, so 0 is kept. Malformed bytes
  // fail that test and count as one-byte characters.
  std::size_t start = end - 1;
  for (int i = 0; i < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++i) --start;
  std::size_t pos = start;
  next_scalar(text, pos);
  return pos == end ? start : end - 1;
}

char32_t char_before(std::string_view text, std::size_t end) {
  std::size_t pos = previous_char_start(text, end);
  return next_scalar(text, pos);
}

// Strips whole characters from both ends, so a multi-byte mark is never split; text made only of
// marks becomes empty.
std::string_view trim_mention_marks(std::string_view text, bool (*is_mark)(char32_t)) {
  while (!text.empty()) {
    std::size_t pos = 0;
    if (!is_mark(next_scalar(text, pos))) break;
    text.remove_prefix(pos);
  }
  while (!text.empty()) {
    const std::size_t start = previous_char_start(text, text.size());
    std::size_t pos = start;
    if (!is_mark(next_scalar(text, pos))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool is_mention_blank(char32_t c) { return is_unicode_whitespace(c); }

// One pass each, not repeated until nothing changes: "/tmp/a. )" loses ")" and then the blank, but
// keeps the dot. The array lookup in cached_longest_file_prefix follows the same blank, mark,
// blank order.
std::string_view trim_mention_text(std::string_view text) {
  text = trim_mention_marks(text, is_mention_blank);
  text = trim_mention_marks(text, is_mention_trim_mark);
  return trim_mention_marks(text, is_mention_blank);
}

// The path a trimmed candidate text stands for, before any existence check.
std::optional<fs::path> mention_path_of(std::string_view trimmed) {
  // System calls end a path at the first NUL, so the text before it would be checked in place of
  // the whole.
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) return std::nullopt;
  if (trimmed.starts_with("file://")) {
    auto path = file_url_to_path(trimmed);
    if (!path || path->empty()) return std::nullopt;
    return *path;
  }
  return expand_home_path(trimmed);
}

// Looks for NUL again because the path may come from a decoded URL rather than straight from the
// checked text.
bool is_regular_file_at(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return false;
  std::error_code ec;
  return fs::status(path, ec).type() == fs::file_type::regular;
}

// `before`: the character before `pos`; the start of the text counts as a space.
bool starts_mention(std::string_view text, std::size_t pos, char32_t before) {
  if (!is_mention_boundary(before)) return false;
  const std::string_view rest = text.substr(pos);
  if (rest.starts_with("file://") || rest.starts_with("~/") || rest.starts_with("\\\\")) return true;
  if (rest.starts_with("/")) return before != U':';
  return rest.size() >= 3 && ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z')) &&
         rest[1] == ':' && (rest[2] == '\\' || rest[2] == '/');
}

// A line break ends the region only if it lies within the byte limit. Otherwise the region runs
// through the character at start + 4096, so plain ASCII from start 0 gives 4097 bytes.
std::size_t mention_region_end(std::string_view text, std::size_t start) {
  const std::size_t newline = text.find_first_of("\r\n", start);
  if (newline != std::string_view::npos && newline - start <= kMentionRegionBytes) return newline;
  const std::size_t limit = start + kMentionRegionBytes;
  if (limit >= text.size()) return text.size();
  // The end of the character that holds byte `limit`.
  std::size_t char_start = limit;
  for (int i = 0; i < 3 && char_start > start && (static_cast<unsigned char>(text[char_start]) & 0xC0) == 0x80; ++i) {
    --char_start;
  }
  std::size_t pos = char_start;
  next_scalar(text, pos);
  // The lower bound limit + 1 keeps the byte at `limit` inside the region even when malformed text
  // decodes to a shorter character.
  return std::min(std::max(pos, limit + 1), text.size());
}

// prefix_end is an offset into the whole message and counts the blanks and marks that trimming
// removed, while path comes from the trimmed text.
struct FoundMention {
  std::size_t prefix_end;
  fs::path path;
};
using LongestFilePrefix = std::function<std::optional<FoundMention>(std::string_view, std::size_t, std::size_t)>;

std::vector<ChatAttachmentInput> scan_path_mentions(std::string_view text, const LongestFilePrefix& longest) {
  std::vector<ChatAttachmentInput> out;
  std::size_t pos = 0;
  while (pos < text.size() && out.size() < kMaxPathMentionsPerMessage) {
    // Worked out anew on each round, because the previous round may have jumped over a whole
    // mention.
    char32_t before = pos == 0 ? U' ' : char_before(text, pos);
    std::size_t start = pos;
    bool found_start = false;
    while (start < text.size()) {
      if (starts_mention(text, start, before)) {
        found_start = true;
        break;
      }
      std::size_t next = start;
      before = next_scalar(text, next);
      start = next;
    }
    if (!found_start) break;
    // After a failed search the scan moves on by just one character, so a mention later in the
    // same region still gets its turn.
    std::size_t one_past = start;
    next_scalar(text, one_past);
    const auto found = longest(text, start, mention_region_end(text, start));
    if (!found) {
      pos = one_past;
      continue;
    }
    ChatAttachmentInput record;
    const std::string file_name(trim(found->path.filename().string()));
    // A blank name or one that is not valid UTF-8 becomes "file", and the path is sanitized, so
    // the record holds valid text whatever bytes the file system returns.
    record.name = file_name.empty() || !is_valid_utf8(file_name) ? "file" : file_name;
    record.path = sanitize_utf8(found->path.string());
    std::error_code ec;
    const auto size = fs::file_size(found->path, ec);
    // The size stays unset if the file can no longer be measured, for instance when it vanished
    // after the check; the mention is kept.
    if (!ec) record.size = size;
    record.mime_type = resolve_image_mime(found->path, std::nullopt);
    out.push_back(std::move(record));
    // Going past at least the first character guarantees that the loop advances.
    pos = std::max(found->prefix_end, one_past);
  }
  return out;
}

// Per-message memo of folder listings and file checks.
class MentionLookupCache {
 public:
  // is_dir without listed means the folder exists but could not be read; names may be relied on
  // only when listed is true.
  struct Folder {
    bool is_dir = false;
    bool listed = false;
    std::vector<std::string> names;  // sorted
  };

  // The entry is created before any check, so failures are remembered too. The caller keeps a
  // pointer to the result across later calls, which holds because unordered_map leaves references
  // to its elements valid when it grows.
  const Folder& folder(const std::string& dir_text) {
    auto [it, inserted] = folders_.try_emplace(dir_text);
    if (!inserted) return it->second;
    Folder& folder = it->second;
    if (dir_text.find('\0') != std::string::npos) return folder;
    // The text is empty when the candidate has no "/", which makes its names relative to the
    // current directory.
    const fs::path dir = dir_text.empty() ? fs::path(".") : fs::path(dir_text);
    std::error_code ec;
    folder.is_dir = fs::is_directory(dir, ec);
    if (!folder.is_dir) return folder;
    fs::directory_iterator entries(dir, ec);
    if (ec) return folder;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
      if (ec) {
        folder.names.clear();
        return folder;
      }
      folder.names.push_back(entries->path().filename().string());
    }
    // The binary search over these names needs them sorted.
    std::sort(folder.names.begin(), folder.names.end());
    folder.listed = true;
    return folder;
  }

  bool is_file(const std::string& path_text) {
    auto [it, inserted] = files_.try_emplace(path_text, false);
    if (inserted) it->second = is_regular_file_at(fs::path(path_text));
    return it->second;
  }

 private:
  std::unordered_map<std::string, Folder> folders_;
  std::unordered_map<std::string, bool> files_;
};

// The cached longest-prefix search of one candidate. The start is never trimmed (no
// candidate starts with a blank or a mark), so each prefix ending at e stands for the text
// [start, e') with e' its end after trimming; those ends are found with two running arrays.
// Plain paths are then split at their last "/": the folder is listed once, and the rest must
// be one of its entries; once no entry begins with the rest, longer rests under the same
// folder are skipped. "~" and file: texts are converted and checked one by one, memoised.
std::optional<FoundMention> cached_longest_file_prefix(std::string_view text, std::size_t start, std::size_t end,
                                                       MentionLookupCache& cache) {
  const std::string_view region = text.substr(start, end - start);
  std::vector<std::size_t> ends;                     // char ends, relative to the region
  // Entry p holds the end left after dropping the trailing blanks, or marks, before p. For "/a. "
  // the blank array maps 4 to 3 and the mark array maps 3 to 2, so the full prefix trims to "/a"
  // with end 2.
  std::vector<std::size_t> back_blank(region.size() + 1), back_mark(region.size() + 1);
  for (std::size_t pos = 0; pos < region.size();) {
    const std::size_t char_start = pos;
    const char32_t c = next_scalar(region, pos);
    back_blank[pos] = is_unicode_whitespace(c) ? back_blank[char_start] : pos;
    back_mark[pos] = is_mention_trim_mark(c) ? back_mark[char_start] : pos;
    ends.push_back(pos);
  }
  // The trimmed end of each prefix (0: empty).
  std::vector<std::size_t> trimmed_end(ends.size());
  for (std::size_t i = 0; i < ends.size(); ++i) trimmed_end[i] = back_blank[back_mark[back_blank[ends[i]]]];

  // Many prefixes trim to the same text, so each end is tested once. Ascending order matters:
  // `scanned` only moves forward, and `dead` judges longer names by shorter ones.
  std::vector<std::size_t> distinct(trimmed_end.begin(), trimmed_end.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  // Here the path differs from the text it came from, so splitting the text at its slashes would
  // name the wrong folder.
  const bool converted = region.starts_with("file://") || region.starts_with("~");
  std::unordered_map<std::size_t, fs::path> files;  // trimmed end -> file
  std::size_t scanned = 0;
  std::optional<std::size_t> last_slash;
  const MentionLookupCache::Folder* folder = nullptr;
  std::string folder_text;
  bool dead = false;
  for (std::size_t e : distinct) {
    if (e == 0) continue;
    const std::string_view candidate = region.substr(0, e);
    if (converted) {
      auto path = mention_path_of(candidate);
      if (path && cache.is_file(path->native())) files.emplace(e, std::move(*path));
      continue;
    }
    bool new_folder = folder == nullptr;
    for (; scanned < e; ++scanned) {
      if (region[scanned] == '/') {
        last_slash = scanned;
        new_folder = true;
      }
    }
    // A further slash changes the folder and clears `dead`, since a failed name in one folder says
    // nothing about the next. For "/tmp/a.txt" the folder text is "/tmp/" and the name "a.txt".
    if (new_folder) {
      folder_text.assign(region.substr(0, last_slash ? *last_slash + 1 : 0));
      folder = &cache.folder(folder_text);
      dead = !folder->is_dir;
    }
    if (dead) continue;
    const std::size_t name_start = last_slash ? *last_slash + 1 : 0;
    const std::string_view name = candidate.substr(name_start);
    // A candidate ending in "/" names the folder itself, which is no regular file.
    if (name.empty()) continue;
    if (!folder->listed) {  // a folder that cannot be listed: check the path itself
      if (cache.is_file(std::string(candidate))) files.emplace(e, fs::path(std::string(candidate)));
      continue;
    }
    // lower_bound gives the first entry not less than the name, so if any entry begins with the
    // name, this one does. With "a.txt" and "notes.md", "no" lands on "notes.md" and goes on; "not
    // a" lands there too but is no prefix of it, which rules out every longer name.
    auto it = std::lower_bound(folder->names.begin(), folder->names.end(), name);
    if (it == folder->names.end() || !std::string_view(*it).starts_with(name)) {
      dead = true;
      continue;
    }
    // An equal entry may still be a folder or a device, so the file check remains.
    if (*it == name && cache.is_file(folder_text + std::string(name))) files.emplace(e, fs::path(std::string(candidate)));
  }
  // Going from the longest prefix down lets the match take in trailing marks: in "/tmp/a.txt), b"
  // it ends just before "b", where the scan resumes.
  for (std::size_t i = ends.size(); i-- > 0;) {
    auto hit = files.find(trimmed_end[i]);
    if (hit != files.end()) return FoundMention{start + ends[i], hit->second};
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> existing_file_from_text(std::string_view text) {
  auto path = mention_path_of(trim_mention_text(text));
  if (!path || !is_regular_file_at(*path)) return std::nullopt;
  return path;
}

std::vector<ChatAttachmentInput> detect_local_path_mentions(std::string_view text) {
  // Lives for one call, so the next message sees the file system afresh.
  MentionLookupCache cache;
  return scan_path_mentions(text, [&cache](std::string_view all, std::size_t start, std::size_t end) {
    return cached_longest_file_prefix(all, start, end, cache);
  });
}

std::vector<ChatAttachmentInput> detect_local_path_mentions_exhaustive(std::string_view text) {
  return scan_path_mentions(text, [](std::string_view all, std::size_t start,
                                     std::size_t end) -> std::optional<FoundMention> {
    const std::string_view region = all.substr(start, end - start);
    std::optional<FoundMention> best;
    for (std::size_t pos = 0; pos < region.size();) {
      next_scalar(region, pos);
      // Prefixes grow, so the last hit is the longest. Each one that yields a path costs a file
      // system check, up to thousands per candidate.
      if (auto file = existing_file_from_text(region.substr(0, pos))) best = FoundMention{start + pos, *file};
    }
    return best;
  });
}

}  // namespace halvet
