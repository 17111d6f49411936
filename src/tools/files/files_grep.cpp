#include "tools/files/files_grep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/cancel.h"
#include "infra/files.h"
#include "infra/llm/token_estimate.h"
#include "infra/regex.h"
#include "infra/text.h"
#include "infra/unique_fd.h"
#include "infra/walk_tree.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "tools/files/files_text_read.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Files up to this size are searched in one buffer; larger ones in blocks. A line longer
// than this ends its file.
constexpr std::size_t kGrepBlockBytes = 64ull << 20;
// The block read from a larger file; the buffer grows towards kGrepBlockBytes + 1 only
// while a line fills it.
constexpr std::size_t kGrepReadBytes = 16ull << 20;

std::string_view without_one_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view without_line_ends(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// UTF-16 text (after its byte order mark) as UTF-8; unpaired surrogates become U+FFFD.
std::string grep_utf16_to_utf8(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit_at = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
  };
  const std::size_t n = bytes.size() & ~std::size_t{1};
  for (std::size_t i = 0; i < n; i += 2) {
    const char16_t u = unit_at(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < n + 1 && i + 2 < n) {
      const char16_t low = unit_at(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : char32_t{u});
  }
  if (bytes.size() % 2 != 0) append_utf8(out, 0xFFFD);
  return out;
}

// The collector shared by every file of one call.
struct GrepMatchSink {
  std::uint64_t total_matches = 0;
  std::uint64_t offset = 0;
  Json records = Json::array();
  std::uint64_t max_records = 1;
  std::uint64_t context_before = 10;
  std::uint64_t context_after = 10;
};

// One file's search, fed block by block (one block for files up to 64 MiB). Context lines
// before a block come from a ring of the previous blocks' last lines; records still owed
// lines after them take those from the next block.
class GrepFileSearch {
 public:
  GrepFileSearch(GrepMatchSink& sink, const Regex& regex, std::string file)
      : sink_(sink), regex_(regex), file_(std::move(file)), first_record_(sink.records.size()) {}

  // `text` holds whole lines (the last block may end without a line feed); `search_from` is
  // where line 1's searched text starts (after a UTF-8 byte order mark). Returns false when
  // the file ends here (a matching line that is not UTF-8), or the engine's error.
  Result<bool> feed(std::string_view text, std::size_t search_from, bool whole_file, bool last_block) {
    if (!whole_file && valid_ && !is_valid_utf8(text)) valid_ = false;
    fill_pending(text);
    const std::string_view search = text.substr(search_from);
    std::size_t pos = 0;
    std::size_t counted_to = 0;  // lines of `search` before counted_to are in counted_lines
    std::uint64_t counted_lines = 0;
    for (;;) {
      auto next = regex_.next_matching_line(search, pos);
      if (!next) return fail(std::move(next.error()));
      if (!*next) break;
      const std::size_t start = **next;
      counted_lines += static_cast<std::uint64_t>(count_byte(search.substr(counted_to, start - counted_to), '\n'));
      counted_to = start;
      const std::size_t lf = search.find('\n', start);
      const std::size_t end = lf == std::string_view::npos ? search.size() : lf;
      const std::string_view raw = search.substr(start, end - start);
      if (!is_valid_utf8(raw)) return false;
      if (whole_file && !checked_whole_) {
        checked_whole_ = true;
        if (valid_ && !is_valid_utf8(text)) valid_ = false;
      }
      const std::uint64_t line_number = line_base_ + counted_lines + 1;
      record(text, search_from + start, search_from + end, line_number, raw);
      pos = end + 1;
      if (pos >= search.size()) break;
    }
    // Line counts and context lines carry over only to a next block.
    if (!last_block) finish_block(text);
    return true;
  }

  // After the last block: a file that is not UTF-8 as a whole keeps no context lines.
  void finish() {
    if (valid_) return;
    for (std::size_t i = first_record_; i < sink_.records.size(); ++i) {
      sink_.records[i]["before"] = Json::array();
      sink_.records[i]["after"] = Json::array();
    }
  }

  void mark_invalid() { valid_ = false; }

 private:
  void record(std::string_view text, std::size_t line_start, std::size_t line_end, std::uint64_t n,
              std::string_view raw) {
    const std::uint64_t seen = sink_.total_matches;
    sink_.total_matches = saturating_add(sink_.total_matches, 1);
    if (seen < sink_.offset) return;
    if (sink_.records.size() >= sink_.max_records) return;
    Json before = Json::array();
    Json after = Json::array();
    if (valid_ || !checked_whole_) {
      before = lines_before(text, line_start, std::min<std::uint64_t>(sink_.context_before, n - 1));
      std::uint64_t owed = sink_.context_after;
      std::size_t pos = line_end;
      while (owed > 0 && pos < text.size()) {
        const std::size_t from = pos + 1;
        if (from >= text.size()) break;
        const std::size_t lf = text.find('\n', from);
        const std::size_t to = lf == std::string_view::npos ? text.size() : lf;
        after.push_back(std::string(without_one_cr(text.substr(from, to - from))));
        --owed;
        pos = to;
      }
      if (owed > 0) pending_.push_back({sink_.records.size(), owed});
    }
    sink_.records.push_back(Json{{"file", file_},
                                 {"line", n},
                                 {"content", std::string(without_line_ends(raw))},
                                 {"before", std::move(before)},
                                 {"after", std::move(after)}});
  }

  Json lines_before(std::string_view text, std::size_t line_start, std::uint64_t wanted) const {
    std::vector<std::string_view> found;
    std::size_t end = line_start;  // position just past the line's line feed
    while (found.size() < wanted && end > 0) {
      const std::size_t lf = end - 1;  // the line feed ending the previous line
      const std::size_t prev = lf == 0 ? std::string_view::npos : text.rfind('\n', lf - 1);
      const std::size_t begin = prev == std::string_view::npos ? 0 : prev + 1;
      found.push_back(without_one_cr(text.substr(begin, lf - begin)));
      end = begin;
    }
    Json out = Json::array();
    const std::size_t from_ring = static_cast<std::size_t>(
        std::min<std::uint64_t>(wanted - found.size(), ring_.size()));
    for (std::size_t i = ring_.size() - from_ring; i < ring_.size(); ++i) out.push_back(ring_[i]);
    for (auto it = found.rbegin(); it != found.rend(); ++it) out.push_back(std::string(*it));
    return out;
  }

  void fill_pending(std::string_view text) {
    if (pending_.empty()) return;
    std::size_t pos = 0;
    std::vector<std::string_view> lines;
    std::uint64_t most = 0;
    for (const auto& p : pending_) most = std::max(most, p.owed);
    while (lines.size() < most && pos < text.size()) {
      const std::size_t lf = text.find('\n', pos);
      const std::size_t to = lf == std::string_view::npos ? text.size() : lf;
      lines.push_back(without_one_cr(text.substr(pos, to - pos)));
      pos = to + 1;
    }
    std::vector<Pending> still;
    for (auto& p : pending_) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(p.owed, lines.size()));
      for (std::size_t i = 0; i < take; ++i) sink_.records[p.record]["after"].push_back(std::string(lines[i]));
      p.owed -= take;
      if (p.owed > 0) still.push_back(p);
    }
    pending_ = std::move(still);
  }

  void finish_block(std::string_view text) {
    const auto lines = static_cast<std::uint64_t>(count_byte(text, '\n'));
    line_base_ = saturating_add(line_base_, lines);
    // Keep the block's last lines for the context of the next block's first matches.
    std::vector<std::string> tail;
    std::size_t end = text.size();
    if (end > 0 && text[end - 1] == '\n') --end;
    while (tail.size() < sink_.context_before && end > 0) {
      const std::size_t prev = text.rfind('\n', end - 1);
      const std::size_t begin = prev == std::string_view::npos ? 0 : prev + 1;
      tail.emplace_back(without_one_cr(text.substr(begin, end - begin)));
      if (begin == 0) break;
      end = begin - 1;
    }
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) ring_.push_back(std::move(*it));
    while (ring_.size() > sink_.context_before) ring_.pop_front();
  }

  struct Pending {
    std::size_t record;
    std::uint64_t owed;
  };
  GrepMatchSink& sink_;
  const Regex& regex_;
  std::string file_;
  std::size_t first_record_;
  std::uint64_t line_base_ = 0;
  std::deque<std::string> ring_;
  std::vector<Pending> pending_;
  bool valid_ = true;
  bool checked_whole_ = false;
};

// Opens a file to search and gives its size: only a regular file (a FIFO or device is
// passed over, so no read blocks). A file that cannot be opened is passed over silently, so
// unlike the reads no path lookup is spent on a "File not found" text.
std::optional<UniqueFd> open_grep_file(const fs::path& path, std::uint64_t& bytes) {
  if (injected_file_fault(FileFault::open_read, path) != 0) return std::nullopt;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // Regular files never block; plain blocking reads from here on.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  bytes = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  return fd;
}

// The read buffer, kept from file to file of one call while it stays small.
struct GrepReadBuffer {
  static constexpr std::size_t kKeptBytes = 1u << 20;
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;

  // At least `wanted` bytes; what it held before is lost.
  char* at_least(std::size_t wanted) {
    if (size < wanted) {
      bytes.reset(new char[wanted]);
      size = wanted;
    }
    return bytes.get();
  }
  // A buffer grown for one large file is not held for the rest of the call.
  void after_file() {
    if (size > kKeptBytes) {
      bytes.reset();
      size = 0;
    }
  }
};

Status grep_one_file(const fs::path& path, const Regex& regex, GrepMatchSink& sink, GrepReadBuffer& buffer,
                     const std::stop_token& stop) {
  std::uint64_t file_bytes = 0;
  auto fd = open_grep_file(path, file_bytes);
  if (!fd) return ok();
  // One read serves a file that fits a block; one byte more shows the end was reached.
  std::size_t capacity = file_bytes < kGrepBlockBytes ? static_cast<std::size_t>(file_bytes) + 1 : kGrepReadBytes;
  char* block = buffer.at_least(capacity);
  // A line begun in the previous block stays at the front of the buffer and the next read
  // lands after it, so that no block is copied.
  std::size_t kept = 0;
  auto read_into = [&](char* at, std::size_t wanted) -> std::optional<std::size_t> {
    std::size_t filled = 0;
    while (filled < wanted) {
      const ssize_t got = ::read(fd->get(), at + filled, wanted - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::nullopt;
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    return filled;
  };
  GrepFileSearch search(sink, regex, path_display_text(path));
  bool first = true;
  for (;;) {
    if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
    if (kept == capacity) {
      // The kept line fills the buffer: a line over kGrepBlockBytes ends the file, a shorter
      // one gets the room to finish.
      if (capacity > kGrepBlockBytes) break;
      const std::size_t grown = std::min(capacity * 2, kGrepBlockBytes + 1);
      std::unique_ptr<char[]> larger(new char[grown]);
      std::memcpy(larger.get(), block, kept);
      buffer.bytes = std::move(larger);
      buffer.size = grown;
      block = buffer.bytes.get();
      capacity = grown;
    }
    const std::size_t wanted = capacity - kept;
    const auto filled = read_into(block + kept, wanted);
    if (!filled) break;
    const bool at_end = *filled < wanted;
    const bool carried = kept > 0;
    const bool whole_file = first && at_end;
    const std::string_view text(block, kept + *filled);
    kept = 0;
    if (carried) {
      // A line over 64 MiB ends the file.
      const std::size_t lf = text.find('\n');
      if ((lf == std::string_view::npos ? text.size() : lf) > kGrepBlockBytes) break;
    }
    std::size_t search_from = 0;
    if (first) {
      first = false;
      const bool utf16 = text.size() >= 2 && ((text[0] == '\xFF' && text[1] == '\xFE') ||
                                             (text[0] == '\xFE' && text[1] == '\xFF'));
      if (utf16 && at_end) {
        const std::string utf8 = grep_utf16_to_utf8(text.substr(2), text[0] == '\xFF');
        search.mark_invalid();
        auto fed = search.feed(utf8, 0, true, true);
        if (!fed) return fail(std::move(fed.error()));
        break;
      }
      if (text.starts_with("\xEF\xBB\xBF")) search_from = 3;
    }
    if (at_end) {
      auto fed = search.feed(text, search_from, whole_file, true);
      if (!fed) return fail(std::move(fed.error()));
      break;
    }
    const std::size_t last_lf = text.rfind('\n');
    if (last_lf == std::string_view::npos) {
      kept = text.size();
      continue;
    }
    auto fed = search.feed(text.substr(0, last_lf + 1), search_from, false, false);
    if (!fed) return fail(std::move(fed.error()));
    if (!*fed) break;
    kept = text.size() - (last_lf + 1);
    std::memmove(block, block + last_lf + 1, kept);
  }
  search.finish();
  return ok();
}

// The folder's direct entries that are regular files; a link only when its canonical target
// is a regular file inside `link_root`.
Result<std::vector<fs::path>> grep_folder_files(const fs::path& folder, const std::optional<fs::path>& link_root) {
  if (int injected = injected_file_fault(FileFault::read_dir, folder); injected != 0) {
    return fail(os_error_text(injected));
  }
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(os_error_text(errno));
  std::vector<fs::path> files;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path path = folder / std::string(name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      files.push_back(std::move(path));
    } else if (S_ISLNK(info.st_mode) && link_root && is_regular_file_followed(path)) {
      auto inside = path_within_root(*link_root, path);
      if (inside && *inside) files.push_back(std::move(path));
    }
  }
  ::closedir(dir);
  return files;
}

Result<std::vector<fs::path>> grep_gather_files(const GrepRequest& request) {
  if (is_regular_file_followed(request.target)) return std::vector<fs::path>{request.target};
  std::vector<fs::path> files;
  if (request.recursive) {
    WalkOptions options;
    options.stop = request.stop;
    Status walked = walk_tree(request.target, options, [&](const WalkEntry& entry) {
      if (entry.type == WalkEntryType::file) files.push_back(*entry.path);
      return WalkControl::go_on;
    });
    if (!walked && is_request_cancelled(walked.error())) return fail(std::move(walked.error()));
  } else {
    auto listed = grep_folder_files(request.target, request.link_root);
    if (!listed) return fail(std::move(listed.error()));
    files = std::move(*listed);
  }
  // Component by component, each byte by byte: for paths below one folder that is their
  // texts compared byte by byte with the separator below every other byte (a/b.txt before
  // a.txt), so each path is sorted by its text with the separators made NUL.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string key = files[i].native();
    std::replace(key.begin(), key.end(), '/', '\0');
    keys.emplace_back(std::move(key), i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<fs::path> sorted;
  sorted.reserve(files.size());
  for (const auto& key : keys) sorted.push_back(std::move(files[key.second]));
  return sorted;
}

}  // namespace

Result<Json> grep_files(const GrepRequest& request) {
  auto regex = Regex::compile_line_search(request.pattern);
  if (!regex) return fail(std::move(regex.error()));
  auto files = grep_gather_files(request);
  if (!files) return fail(std::move(files.error()));
  GrepMatchSink sink{.offset = request.offset,
                     .max_records = std::max<std::uint64_t>(request.max_matches, 1),
                     .context_before = request.context_before,
                     .context_after = request.context_after};
  GrepReadBuffer buffer;
  for (const fs::path& file : *files) {
    if (request.stop.stop_requested()) return fail(std::string(kRequestCancelled));
    Status s = grep_one_file(file, *regex, sink, buffer, request.stop);
    buffer.after_file();
    if (!s) {
      if (is_request_cancelled(s.error()) || s.error() == "regex match limit exceeded") return fail(std::move(s.error()));
    }
  }
  const std::uint64_t returned = sink.records.size();
  const std::uint64_t end = saturating_add(request.offset, returned);
  return Json{{"pattern", request.pattern},
              {"count", returned},
              {"returned_count", returned},
              {"total_matches", sink.total_matches},
              {"remaining_matches", sink.total_matches > end ? sink.total_matches - end : 0},
              {"match_offset", request.offset},
              {"next_match_offset", std::min(sink.total_matches, end)},
              {"truncated", end < sink.total_matches},
              {"context_before_lines", request.context_before},
              {"context_after_lines", request.context_after},
              {"matches", std::move(sink.records)}};
}

}  // namespace halvet
