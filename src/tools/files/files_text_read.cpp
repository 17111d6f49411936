/*
 * Turns a path into the JSON that a read returns: a whole text, an image reference, or a window of
 * lines from either end. Text is read only through a descriptor from one shared open function,
 * which checks the file type on that same descriptor. The two line readers share a block-wise
 * splitter that runs to the end of the file and hands over one line at a time; they differ in
 * which lines they keep. Failures come back as error texts, and no partial content is returned.
 */
#include "tools/files/files_text_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "documents/line_window.h"
#include "infra/files.h"
#include "infra/media_types.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Bytes asked for per read call, not a limit on line length: a longer line is gathered over
// several blocks.
constexpr std::size_t kLineReadBufferBytes = 256 * 1024;
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

std::string not_found_text(const std::filesystem::path& path) { return "File not found: " + path.string(); }

// Streams the file's lines to `on_line` (0-based index, line without LF and without one CR
// before it); returns the number of lines. Every line is checked as strict UTF-8.
Result<std::uint64_t> stream_file_lines(const std::filesystem::path& path,
                                        const std::function<void(std::uint64_t, std::string_view)>& on_line) {
  auto fd = open_regular_file_for_read(path);
  if (!fd) return fail(std::move(fd.error()));
  std::vector<char> buffer(kLineReadBufferBytes);
  // Only whole lines are checked as UTF-8, so a character split between two blocks is joined here
  // before the check.
  std::string carry;  // a line begun in an earlier block
  std::uint64_t count = 0;
  // Completes one line for both the block and the carry path. The view is valid only during the
  // callback, so a callback that keeps the line must copy it.
  auto finish_line = [&](std::string_view line) -> Status {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return fail(std::string(kInvalidUtf8));
    on_line(count, line);
    ++count;
    return ok();
  };
  auto too_long = [&] {
    return "Line too long: " + path.string() + " line " + std::to_string(count + 1) + " exceeds " +
           std::to_string(kWholeReadLimitBytes) + " bytes";
  };
  for (;;) {
    const ssize_t got = ::read(fd->get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the call before any byte arrived; the read is simply repeated.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (got == 0) break;
    std::string_view block(buffer.data(), static_cast<std::size_t>(got));
    while (!block.empty()) {
      const std::size_t lf = block.find('\n');
      if (lf == std::string_view::npos) {
        // Checked before the append, so the carry never grows past the limit even in a file
        // without any LF.
        if (carry.size() + block.size() > kWholeReadLimitBytes) return fail(too_long());
        carry.append(block);
        break;
      }
      // A line that lies inside one block is passed on without a copy. It needs no length check
      // because a block is far smaller than the limit.
      if (carry.empty()) {
        if (Status s = finish_line(block.substr(0, lf)); !s) return fail(std::move(s.error()));
      } else {
        if (carry.size() + lf > kWholeReadLimitBytes) return fail(too_long());
        carry.append(block.substr(0, lf));
        if (Status s = finish_line(carry); !s) return fail(std::move(s.error()));
        // Cleared only after the callback, whose view points into this string.
        carry.clear();
      }
      block.remove_prefix(lf + 1);
    }
  }
  // A last line without LF still counts: "a\nb" and "a\nb\n" both give 2 lines, since the second
  // leaves nothing in the carry.
  if (!carry.empty()) {
    if (Status s = finish_line(carry); !s) return fail(std::move(s.error()));
  }
  return count;
}

// Shared result of head and tail. The lines field counts the lines returned, not those in the
// file, and the content has no LF after its last line.
Json window_result(const std::filesystem::path& path, const std::vector<std::string>& collected,
                   const LineWindow& window) {
  Json result{{"path", path_display_text(path)},
              {"content_kind", "text"},
              {"content", join_texts(collected, "\n")},
              {"lines", collected.size()},
              {"range", std::to_string(window.start_line) + "-" + std::to_string(window.end_line)}};
  put_line_window_fields(result, window);
  return result;
}

}  // namespace

// A POSIX path may hold any bytes, while JSON text must be UTF-8, so results carry this form and
// file access keeps the original path.
std::string path_display_text(const std::filesystem::path& path) { return sanitize_utf8(path.string()); }

// The first stat only separates a missing file from other failures. The type is judged after the
// open, because the path may name something else by then.
Result<UniqueFd> open_regular_file_for_read(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(not_found_text(path));
  if (int injected = injected_file_fault(FileFault::open_read, path); injected != 0) {
    return fail(os_error_text(injected));
  }
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait here, before the type check
  // could refuse it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  // A read-only open of a folder succeeds, so its error has to be produced by hand.
  if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("Not a regular file: " + path.string());
  // Regular files never block; plain blocking reads from here on.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<Json> read_file_value(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(not_found_text(path));
  // An image format that is not marked supported falls through and is read as text, where it must
  // pass the UTF-8 check.
  const ImageFormat* image = image_mime_from_extension(lowercase_extension(path));
  if (image != nullptr && image->supported) {
    return Json{{"content_kind", "image"},
                {"inline_data", false},
                {"mime", image->mime},
                {"note", "Image binary omitted to avoid oversized requests. Use the file path directly."},
                {"path", path_display_text(path)},
                {"size", static_cast<std::uint64_t>(info.st_size)},
                {"type", "image"}};
  }
  auto fd = open_regular_file_for_read(path);
  if (!fd) return fail(std::move(fd.error()));
  // Refreshes the size from the open descriptor, as the earlier values came from the path.
  if (::fstat(fd->get(), &info) != 0) return fail(os_error_text(errno));
  if (static_cast<std::uint64_t>(info.st_size) > kWholeReadLimitBytes) {
    return fail("File too large to read whole: " + path.string() + " (" + std::to_string(info.st_size) +
                " bytes; limit " + std::to_string(kWholeReadLimitBytes) + "). Use head or tail with offset and lines.");
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  std::vector<char> buffer(kLineReadBufferBytes);
  for (;;) {
    const ssize_t got = ::read(fd->get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (got == 0) break;
    // The file can grow after the size check, so the limit is applied again to the bytes actually
    // read.
    if (text.size() + static_cast<std::size_t>(got) > kWholeReadLimitBytes) {
      return fail("File too large to read whole: " + path.string() + " (more than " +
                  std::to_string(kWholeReadLimitBytes) + " bytes; limit " + std::to_string(kWholeReadLimitBytes) +
                  "). Use head or tail with offset and lines.");
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (!is_valid_utf8(text)) return fail(std::string(kInvalidUtf8));
  const std::uint64_t lines = count_text_lines(text);
  Json result{{"content_kind", "text"}, {"lines", lines}, {"path", path_display_text(path)},
              {"size", static_cast<std::uint64_t>(text.size())}, {"type", "text"}};
  // The size field is taken from the text above, so the move has to come after it.
  result["content"] = std::move(text);
  put_line_window_fields(result, whole_text_window(lines));
  return result;
}

Result<Json> read_head_lines(const std::filesystem::path& path, std::uint64_t lines, std::uint64_t offset) {
  std::vector<std::string> collected;
  collected.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(lines, 2000)));
  // The walk goes on after the window is full, because the total needs every line. A bad line
  // beyond the window therefore fails the call too.
  auto total = stream_file_lines(path, [&](std::uint64_t index, std::string_view line) {
    if (index >= offset && collected.size() < lines) collected.emplace_back(line);
  });
  if (!total) return fail(std::move(total.error()));
  const std::uint64_t got = collected.size();
  LineWindow window;
  if (got > 0) {
    window.start_line = saturating_add(offset, 1);
    window.end_line = std::min(*total, saturating_add(offset, got));
    // More exists when lines lie before or after the window. With offset 10, 5 lines and a total
    // of 100, the window is 11 to 15; only offset 0 with the end reached is complete.
    window.has_more = window.start_line >= 2 || saturating_add(offset, got) < *total;
  } else {
    // Nothing was collected: an offset past the end leaves has_more true, while an empty file
    // counts as complete.
    window.has_more = *total > 0;
  }
  window.total_lines = *total;
  window.is_complete = !window.has_more;
  Json result = window_result(path, collected, window);
  result["offset"] = offset;
  return result;
}

Result<Json> read_tail_lines(const std::filesystem::path& path, std::uint64_t lines) {
  // The lower bound of 1 also keeps the modulo below from dividing by zero.
  const std::size_t capacity = static_cast<std::size_t>(std::clamp<std::uint64_t>(lines, 1, 2000));
  std::vector<std::string> ring;
  ring.reserve(capacity);
  std::size_t next = 0;  // slot the next line goes to once the ring is full
  auto total = stream_file_lines(path, [&](std::uint64_t, std::string_view line) {
    if (ring.size() < capacity) {
      ring.emplace_back(line);
    } else {
      ring[next].assign(line);
      next = (next + 1) % capacity;
    }
  });
  if (!total) return fail(std::move(total.error()));
  std::vector<std::string> ordered;
  ordered.reserve(ring.size());
  // Starts at the oldest slot: a ring holding 3, 4, 2 with next 2 comes out as 2, 3, 4. A ring
  // that never filled has next 0 and keeps its order.
  for (std::size_t i = 0; i < ring.size(); ++i) ordered.push_back(std::move(ring[(next + i) % ring.size()]));
  const std::uint64_t got = ordered.size();
  LineWindow window{.total_lines = *total};
  if (got > 0) {
    // For 5 lines in total and 3 kept, the window is 3 to 5.
    window.start_line = *total - got + 1;
    window.end_line = *total;
    window.has_more = window.start_line >= 2;
  } else {
    window.has_more = *total > 0;
  }
  window.is_complete = !window.has_more;
  return window_result(path, ordered, window);
}

}  // namespace halvet
