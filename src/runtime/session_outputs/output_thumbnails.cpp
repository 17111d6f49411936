/*
 * Finds the picture embedded in an Office package, copies it into a cache folder of the session
 * and returns it as a data URL. build_output_thumbnail_preview resolves the session and the
 * output, opens the package as a ZIP, takes the first usable candidate entry and stores it under a
 * name derived from path, size and modification time; read_output_thumbnail_file then encodes the
 * cached file. office_package_has_thumbnail walks the same candidates but judges them by declared
 * size, without reading their content. No state is held in memory between calls.
 */
#include "runtime/session_outputs/output_thumbnails.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/text.h"
#include "infra/time.h"
#include "infra/unique_fd.h"
#include "runtime/app_paths.h"
#include "runtime/session/session_folders.h"
#include "runtime/session_outputs/session_outputs.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

struct ThumbnailCandidate {
  std::string_view entry;
  std::string_view extension;
};

// Order is preference: the first usable entry wins, and an empty, oversized or unreadable one
// falls through to the next. The extension becomes that of the cache file, from which
// read_output_thumbnail_file derives the MIME type, so a new extension here needs a branch there.
constexpr ThumbnailCandidate kCandidates[] = {
    {"docProps/thumbnail.jpeg", "jpg"},
    {"docProps/thumbnail.jpg", "jpg"},
    {"docProps/thumbnail.png", "png"},
};

// zip_discard closes the archive without writing anything back, which suits packages opened
// read-only, and it also releases the descriptor that the archive took over.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Fixed width and byte order keep cache keys independent of the machine: 0x0102 is appended as 02
// 01 and six zero bytes.
void append_le64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The whole entry, refusing one that yields more than its declared size; libzip reports a
// CRC mismatch at the end of the read.
Result<std::string> read_entry(zip_t* archive, zip_uint64_t index, std::uint64_t size) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return fail(zip_strerror(archive));
  std::string bytes;
  // The declared size comes from the package, so the caller must have checked it against
  // kOutputThumbnailMaxBytes before this reserve.
  bytes.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) return fail(zip_file_strerror(file.get()));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Tested after each chunk, so the excess held in memory stays within one buffer of 65536
    // bytes.
    if (bytes.size() > size) return fail("entry holds more bytes than its declared size");
  }
  return bytes;
}

// A null result has two meanings: with zip_error_code still 0 the open call failed and errno tells
// why, otherwise libzip rejected the content. The caller must therefore pass the code in as 0.
std::unique_ptr<zip_t, ZipCloser> open_package(const fs::path& file, int& zip_error_code) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(fd, ZIP_RDONLY, &zip_error_code));
  if (!archive) ::close(fd);  // zip_fdopen keeps the descriptor only on success
  return archive;
}

// "Report.DOCX" gives "docx", while ".docx" and a name without a dot give an empty string, as does
// an extension that is not valid UTF-8. The callers treat empty as an unsupported type.
std::string lower_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  return is_valid_utf8(ext) ? ascii_lower(ext) : std::string();
}

}  // namespace

// The two numbers fill the last 16 bytes of the hashed text, so no separator is needed after the
// path. A new size or modification time leads to a new key, which keeps the picture of an earlier
// state from being served.
std::string output_thumbnail_cache_key(std::string_view path_text, std::uint64_t size, std::uint64_t mtime_ms) {
  std::string material(path_text);
  append_le64(material, size);
  append_le64(material, mtime_ms);
  return hex_encode(sha256_bytes(material).substr(0, 16));
}

bool office_package_has_thumbnail(const fs::path& file) {
  int zip_error_code = 0;
  auto archive = open_package(file, zip_error_code);
  if (!archive) return false;
  for (const ThumbnailCandidate& candidate : kCandidates) {
    const std::string name(candidate.entry);
    // Flags of 0 ask for an exact match of the full entry name, case included.
    const zip_int64_t index = zip_name_locate(archive.get(), name.c_str(), 0);
    if (index < 0) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    // The size field means something only when its bit is set in `valid`; an entry without it is
    // passed over.
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) continue;
    if (st.size > 0 && st.size <= kOutputThumbnailMaxBytes) return true;
  }
  return false;
}

Result<ImagePreview> read_output_thumbnail_file(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail(concat("Failed to stat output thumbnail: ", os_error_text(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return fail(concat("Output thumbnail is empty: ", path_to_string_lossy(file)));
  // Checked before the read, so an oversized file is refused without being loaded.
  if (size > kOutputThumbnailMaxBytes) {
    return fail(concat("Output thumbnail is too large (", size, " bytes > ", kOutputThumbnailMaxBytes, " bytes)"));
  }
  const std::string ext = lower_extension(file);
  std::string mime;
  if (ext == "jpg" || ext == "jpeg") {
    mime = "image/jpeg";
  } else if (ext == "png") {
    mime = "image/png";
  } else {
    return fail(concat("Unsupported output thumbnail type: ", path_to_string_lossy(file)));
  }
  auto bytes = read_file_bytes(file);
  if (!bytes) return fail(concat("Failed to read output thumbnail: ", bytes.error()));
  return ImagePreview{mime, concat("data:", mime, ";base64,", base64_encode(*bytes)), size};
}

Result<ImagePreview> build_output_thumbnail_preview(std::string_view session_id, std::string_view path) {
  const std::string id(trim(session_id));
  if (id.empty()) return fail("Session id is required for output thumbnails");
  auto dir = find_session_dir(id);
  if (!dir) return fail(std::move(dir.error()));
  // The outer result carries a lookup error, the inner optional a session that has no folder; each
  // gets its own message.
  if (!*dir) return fail(concat("Session folder not found: ", id));
  auto output = resolve_output_file_path(**dir, path);
  if (!output) return fail("Output file is not available in this session");
  const std::string shown = path_to_string_lossy(*output);
  const std::string ext = lower_extension(*output);
  if (ext != "docx" && ext != "xlsx" && ext != "pptx") {
    return fail(concat("Output thumbnails are not supported for this file type: ", shown));
  }

  int zip_error_code = 0;
  // Both error sources are cleared first, so the test below can tell a failed open from a file
  // that libzip rejects.
  errno = 0;
  std::unique_ptr<zip_t, ZipCloser> archive = open_package(*output, zip_error_code);
  if (!archive && zip_error_code == 0) {
    return fail(concat("Failed to open output file for thumbnail: ", os_error_text(errno)));
  }
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, zip_error_code);
    // The text is copied before zip_error_fini, which frees what the error object holds.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(concat("Output file has no readable OOXML thumbnail package: ", text));
  }

  // Records why an entry that exists was passed over. A missing entry leaves no note, and that
  // decides between the two failure messages after the loop.
  std::vector<std::string> notes;
  std::optional<std::string> picture;
  std::string_view picture_ext;
  for (const ThumbnailCandidate& candidate : kCandidates) {
    const std::string name(candidate.entry);
    const zip_int64_t index = zip_name_locate(archive.get(), name.c_str(), 0);
    if (index < 0) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) continue;
    if (st.size == 0) {
      notes.push_back(concat(name, " is empty"));
      continue;
    }
    if (st.size > kOutputThumbnailMaxBytes) {
      notes.push_back(concat(name, " is too large (", static_cast<std::uint64_t>(st.size), " bytes > ",
                             kOutputThumbnailMaxBytes, " bytes)"));
      continue;
    }
    auto bytes = read_entry(archive.get(), static_cast<zip_uint64_t>(index), st.size);
    if (!bytes) {
      notes.push_back(concat(name, " failed to read: ", bytes.error()));
      continue;
    }
    picture = std::move(*bytes);
    picture_ext = candidate.extension;
    break;
  }
  // The picture is already a copy in memory, so the package can be closed before the cache is
  // touched.
  archive.reset();
  if (!picture) {
    if (!notes.empty()) {
      return fail(concat("No usable embedded Office thumbnail found in ", shown, " (", join_texts(notes, "; "), ")"));
    }
    return fail(concat("No supported embedded Office thumbnail found in ", shown));
  }

  struct stat st {};
  if (::stat(output->c_str(), &st) != 0) {
    return fail(concat("Failed to stat output file for thumbnail: ", os_error_text(errno)));
  }
  // The canonical form lets different spellings of one path share a cache file; without one the
  // displayed path is hashed instead.
  const std::string key_text = canonical_path_key(output->native()).value_or(shown);
  const std::string key = output_thumbnail_cache_key(key_text, static_cast<std::uint64_t>(st.st_size),
                                                     timespec_epoch_ms_clamped(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  const fs::path cache_dir = **dir / ".output_thumbnails";
  const fs::path cache_file = cache_dir / concat(key, ".", picture_ext);
  if (!path_exists(cache_file)) {
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec) return fail(concat("Failed to create output thumbnail cache: ", os_error_text(ec)));
    // Written under a temporary name and linked into place without replacing, so a reader
    // never sees a partly written picture; a writer that lost the race serves the winner's.
    if (Status st_write = write_file_atomic_no_replace(cache_file, *picture); !st_write && !path_exists(cache_file)) {
      return fail(concat("Failed to write output thumbnail cache: ", st_write.error()));
    }
  }
  // A fresh and an earlier cached picture take the same way out, so size and type are checked
  // again on the stored file.
  return read_output_thumbnail_file(cache_file);
}

}  // namespace halvet
