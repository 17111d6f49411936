#pragma once
// The one ZIP wrapper of skill packages: a reader that lists entries with their names
// decoded as the format prescribes and streams an entry's bytes in fixed chunks, and a
// writer of Deflate entries with fixed Unix modes and one time stamp per archive. Office
// documents keep their own reader (documents/ooxml_package.h).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "infra/result.h"
#include "infra/time.h"

struct zip;
struct zip_source;

namespace halvet {

struct ZipEntryInfo {
  std::uint64_t index = 0;
  // Decoded strictly: UTF-8 when the entry's language-encoding flag is set, else CP437.
  std::string name;
  std::uint64_t size = 0;  // the declared uncompressed size
  // The system that made the entry (ZIP_OPSYS_*: 0 DOS, 3 Unix) and its external
  // attributes; a Unix entry keeps its st_mode in the upper 16 bits.
  std::uint8_t opsys = 0;
  std::uint32_t external_attributes = 0;
};

// True for an entry made on Unix whose stored mode is a symbolic link.
inline bool zip_entry_is_symlink(const ZipEntryInfo& info) {
  constexpr std::uint8_t kUnix = 3;
  return info.opsys == kUnix && ((info.external_attributes >> 16) & 0xF000u) == 0xA000u;
}

class ZipReader {
 public:
  // Opens read-only with the consistency checks of the central directory against the
  // local headers; the reader's error text otherwise.
  static Result<ZipReader> open(const std::filesystem::path& path);
  // The same over bytes in memory, which must outlive the reader (nothing is copied).
  static Result<ZipReader> open_bytes(std::string_view bytes);

  std::uint64_t entry_count() const;
  // The entry's header; the reader's error text when it cannot be read, and for an
  // encrypted entry, which this reader never opens: "No password provided".
  Result<ZipEntryInfo> entry(std::uint64_t index) const;
  // Streams the entry's decompressed bytes to `sink` in chunks of at most 64 KiB; a sink
  // error ends the read with that error, so a caller can stop an entry that inflates too far
  // after one chunk. The reader's error text when the entry cannot be opened or read.
  Status read_entry(std::uint64_t index, const std::function<Status(std::string_view)>& sink) const;

 private:
  struct Closer {
    void operator()(zip* archive) const;
  };
  explicit ZipReader(zip* archive) : archive_(archive) {}
  std::unique_ptr<zip, Closer> archive_;
};

// The MS-DOS date and time of `t` in UTC at two-second resolution; 1980-01-01 00:00:00 when
// `t` lies outside the years 1980 to 2107.
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  bool operator==(const DosTime&) const = default;
};
DosTime dos_time_utc(SystemTime t);

class ZipWriter {
 public:
  // Starts an archive that replaces whatever is at `path` when closed; libzip writes a
  // temporary file beside it and renames it into place, so a failed write leaves no half
  // archive. The time stamp of every entry is `now()`, taken once here.
  static Result<ZipWriter> create(const std::filesystem::path& path);
  // Starts an archive built in memory, every entry stamped `stamp`, so that the same entries
  // always give the same bytes; finish() hands them back.
  static Result<ZipWriter> create_in_memory(DosTime stamp);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();  // discards an archive that was not closed

  // Adds the file `source` as entry `name` (UTF-8): Deflate at the default level, Unix mode
  // 0100644 in the external attributes, no extra fields, the archive's time stamp. The file
  // is read when the archive is closed, in chunks.
  Status add_file(std::string_view name, const std::filesystem::path& source);
  // Adds `bytes` (copied) as entry `name`, with the same settings as add_file; `store` keeps
  // them uncompressed (data that is compressed already, such as PNG, gains nothing from a
  // second Deflate pass).
  enum class Compression { deflate, store };
  Status add_bytes(std::string_view name, std::string_view bytes, Compression compression = Compression::deflate);
  // Writes the central directory and moves the archive into place. An archive without
  // entries is written as the 22-byte end record alone (libzip would write no file at all).
  Status close();
  // Of an in-memory archive: writes the central directory and gives the archive's bytes.
  Result<std::string> finish();

 private:
  ZipWriter(zip* archive, std::filesystem::path path, DosTime stamp);
  Status add_source(std::string_view name, zip_source* data, Compression compression);
  zip* archive_ = nullptr;
  std::filesystem::path path_;
  DosTime stamp_;
  std::uint64_t entries_ = 0;
  zip_source* memory_ = nullptr;  // the buffer of an in-memory archive, kept past close
};

}  // namespace halvet
