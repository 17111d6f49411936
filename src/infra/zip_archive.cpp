/*
 * Wraps libzip for reading archives and for writing them to disk or into memory, and turns libzip
 * failures into error text. On the read side an entry's header is looked up by index and its bytes
 * are handed to a caller's sink chunk by chunk. On the write side, adding an entry only registers
 * a source: libzip reads the sources when close() or finish() runs, so a source file has to stay
 * in place until then. The writer owns its archive handle, plus a reference to the buffer of an
 * in-memory archive, and its destructor releases what is still held.
 */
#include "infra/zip_archive.h"

#include <zip.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "infra/files.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// Serves failures that come as a bare code, with no archive to ask. The text is copied before
// zip_error_fini, which may free the string that zip_error_strerror returned.
std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The message belongs to the archive, so callers must take this copy before they discard the
// handle.
std::string archive_error_text(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

struct ZipEntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

constexpr std::size_t kChunkBytes = 64 * 1024;

}  // namespace

// Discarding frees the handle without writing, which is enough because a reader changes nothing.
void ZipReader::Closer::operator()(zip* archive) const { zip_discard(archive); }

Result<ZipReader> ZipReader::open(const fs::path& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (archive == nullptr) return fail(zip_code_text(code));
  return ZipReader(archive);
}

Result<ZipReader> ZipReader::open_bytes(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the bytes, which stay the caller's.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  // A successful open hands the source to the archive; a failed one leaves it here, which is why
  // only the failure branch frees it.
  zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    if (source != nullptr) zip_source_free(source);
    return fail(std::move(text));
  }
  zip_error_fini(&error);
  return ZipReader(archive);
}

std::uint64_t ZipReader::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
  // A count of -1 cast directly would become 18446744073709551615 and send a loop over the entries
  // far out of range.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

Result<ZipEntryInfo> ZipReader::entry(std::uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_.get(), index, ZIP_FL_ENC_STRICT, &stat) != 0) return fail(archive_error_text(archive_.get()));
  if ((stat.valid & ZIP_STAT_NAME) == 0 || stat.name == nullptr) return fail(zip_code_text(ZIP_ER_INCONS));
  ZipEntryInfo info{.index = index, .name = stat.name};
  // libzip marks each field it could fill in `valid`; without the mark the size stays 0, so 0 can
  // also mean unknown.
  if ((stat.valid & ZIP_STAT_SIZE) != 0) info.size = stat.size;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_.get(), index, 0, &opsys, &attributes) != 0)
    return fail(archive_error_text(archive_.get()));
  info.opsys = opsys;
  info.external_attributes = attributes;
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE)
    return fail(zip_code_text(ZIP_ER_NOPASSWD));
  return info;
}

Status ZipReader::read_entry(std::uint64_t index, const std::function<Status(std::string_view)>& sink) const {
  std::unique_ptr<zip_file_t, ZipEntryCloser> file(zip_fopen_index(archive_.get(), index, 0));
  if (!file) return fail(archive_error_text(archive_.get()));
  std::array<char, kChunkBytes> buffer;
  while (true) {
    // Zero marks the end and a negative count a failure. libzip compares the checksum at the end
    // of the data, so a sink may have received the whole entry before this reports an error; its
    // output counts only once ok() is returned.
    const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
    if (got < 0) return fail(zip_file_strerror(file.get()));
    if (got == 0) return ok();
    // The view points into the buffer that the next read overwrites, so a sink that keeps the
    // bytes must copy them.
    if (Status s = sink(std::string_view(buffer.data(), static_cast<std::size_t>(got))); !s) return s;
  }
}

DosTime dos_time_utc(SystemTime t) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970, so the time of day below is never negative.
  const sys_seconds seconds = floor<std::chrono::seconds>(t);
  const sys_days day = floor<days>(seconds);
  const year_month_day ymd(day);
  const int y = static_cast<int>(ymd.year());
  // The year has seven bits counted from 1980, which gives 1980 + 127 = 2107 as the last one. The
  // fallback date is 33: month 1 in bits 5 to 8, day 1 in bits 0 to 4.
  if (y < 1980 || y > 2107) return DosTime{.time = 0, .date = static_cast<std::uint16_t>((1 << 5) | 1)};
  const hh_mm_ss clock(seconds - day);
  const auto h = static_cast<unsigned>(clock.hours().count());
  const auto m = static_cast<unsigned>(clock.minutes().count());
  const auto s = static_cast<unsigned>(clock.seconds().count());
  // For 2024-03-09 13:45:31 the time is 13 << 11 | 45 << 5 | 15 = 28079, with the odd second lost,
  // and the date is 44 << 9 | 3 << 5 | 9 = 22633.
  return DosTime{.time = static_cast<std::uint16_t>((h << 11) | (m << 5) | (s / 2)),
                 .date = static_cast<std::uint16_t>((static_cast<unsigned>(y - 1980) << 9) |
                                                    (static_cast<unsigned>(ymd.month()) << 5) |
                                                    static_cast<unsigned>(ymd.day()))};
}

ZipWriter::ZipWriter(zip* archive, fs::path path, DosTime stamp)
    : archive_(archive), path_(std::move(path)), stamp_(stamp) {}

// Both handles are nulled in the source object, so its destructor does not release what now
// belongs here.
ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      path_(std::move(other.path_)),
      stamp_(other.stamp_),
      entries_(other.entries_),
      memory_(std::exchange(other.memory_, nullptr)) {}

ZipWriter& ZipWriter::operator=(ZipWriter&& other) noexcept {
  if (this != &other) {
    // The handles held so far are released first, as the assignments below would otherwise leak
    // them.
    if (archive_ != nullptr) zip_discard(archive_);
    if (memory_ != nullptr) zip_source_free(memory_);
    archive_ = std::exchange(other.archive_, nullptr);
    path_ = std::move(other.path_);
    stamp_ = other.stamp_;
    entries_ = other.entries_;
    memory_ = std::exchange(other.memory_, nullptr);
  }
  return *this;
}

ZipWriter::~ZipWriter() {
  if (archive_ != nullptr) zip_discard(archive_);
  if (memory_ != nullptr) zip_source_free(memory_);
}

Result<ZipWriter> ZipWriter::create(const fs::path& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return fail(zip_code_text(code));
  return ZipWriter(archive, path, dos_time_utc(now()));
}

Result<ZipWriter> ZipWriter::create_in_memory(DosTime stamp) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = buffer == nullptr ? nullptr : zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    if (buffer != nullptr) zip_source_free(buffer);
    return fail(std::move(text));
  }
  zip_error_fini(&error);
  // The archive takes the buffer over; one more reference keeps it readable after close.
  zip_source_keep(buffer);
  ZipWriter writer(archive, {}, stamp);
  // A set `memory_` is what marks an in-memory archive: finish() refuses to run without it.
  writer.memory_ = buffer;
  return writer;
}

Status ZipWriter::add_file(std::string_view name, const fs::path& source) {
  zip_error_t error;
  zip_error_init(&error);
  // Start 0 and length -1 select the whole file.
  zip_source_t* data = zip_source_file_create(source.c_str(), 0, -1, &error);
  if (data == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  zip_error_fini(&error);
  return add_source(name, data, Compression::deflate);
}

Status ZipWriter::add_bytes(std::string_view name, std::string_view bytes, Compression compression) {
  // libzip reads the entry when the archive is closed, so it gets its own copy to free.
  void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
  // Empty input asks for one byte, because malloc(0) may return null and would be taken here for a
  // lack of memory.
  if (copy == nullptr) return fail("Cannot allocate memory");
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  // The final 1 passes the copy to libzip, which frees it with the source; until this succeeds the
  // copy is still ours.
  zip_source_t* data = zip_source_buffer(archive_, copy, bytes.size(), 1);
  if (data == nullptr) {
    std::free(copy);
    return fail(archive_error_text(archive_));
  }
  return add_source(name, data, compression);
}

Status ZipWriter::add_source(std::string_view name, zip_source_t* data, Compression compression) {
  const std::string entry_name(name);
  // Without the overwrite flag libzip rejects a name the archive already has, so a duplicate ends
  // in the error below.
  const zip_int64_t index = zip_file_add(archive_, entry_name.c_str(), data, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // The archive owns the source only after a successful add. The later failure return must
    // therefore not free it.
    zip_source_free(data);
    return fail(archive_error_text(archive_));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  // Level 0 means the method's default. The mode 0100644 is 0x81A4, so the attributes become
  // 0x81A40000, a regular file with mode 644.
  if (zip_set_file_compression(archive_, at, compression == Compression::store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_external_attributes(archive_, at, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(0100644) << 16) != 0 ||
      zip_file_set_dostime(archive_, at, stamp_.time, stamp_.date, 0) != 0)
    return fail(archive_error_text(archive_));
  ++entries_;
  return ok();
}

Status ZipWriter::close() {
  if (entries_ == 0) {
    zip_discard(std::exchange(archive_, nullptr));
    // The initializer fills the other 18 bytes with zeros, which the end record reads as no
    // entries, no directory and no comment.
    static constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};
    return write_file_replace(path_, std::string_view(kEmptyArchive, sizeof kEmptyArchive));
  }
  if (zip_close(archive_) != 0) {
    // A failed zip_close leaves the archive open, so it is discarded here, after its message has
    // been copied.
    std::string text = archive_error_text(archive_);
    zip_discard(std::exchange(archive_, nullptr));
    return fail(std::move(text));
  }
  // zip_close has freed the handle; clearing it keeps the destructor from discarding it again.
  archive_ = nullptr;
  return ok();
}

Result<std::string> ZipWriter::finish() {
  if (memory_ == nullptr) return fail("not an in-memory archive");
  if (zip_close(archive_) != 0) {
    std::string text = archive_error_text(archive_);
    zip_discard(std::exchange(archive_, nullptr));
    return fail(std::move(text));
  }
  archive_ = nullptr;
  // From here the buffer is held by this local alone, so each return below has to free it first.
  zip_source_t* buffer = std::exchange(memory_, nullptr);
  std::string bytes;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(buffer, &stat) != 0 || zip_source_open(buffer) != 0) {
    std::string text = zip_error_strerror(zip_source_error(buffer));
    zip_source_free(buffer);
    return fail(std::move(text));
  }
  bytes.resize(static_cast<std::size_t>(stat.size));
  const zip_int64_t read = zip_source_read(buffer, bytes.data(), stat.size);
  // The message is taken before the buffer that holds it is closed and freed.
  std::string text = read < 0 ? zip_error_strerror(zip_source_error(buffer)) : std::string();
  zip_source_close(buffer);
  zip_source_free(buffer);
  if (read < 0) return fail(std::move(text));
  // Trims the string to the bytes actually read, in case they are fewer than the size reported.
  bytes.resize(static_cast<std::size_t>(read));
  return bytes;
}

}  // namespace halvet
