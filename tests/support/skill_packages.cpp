/*
 * Builds zip archives and folder trees for tests and reads trees back in a form that compares
 * easily. write_package does the archive work through libzip, and write_package_files feeds it
 * entries with default settings. set_declared_size then edits a finished archive byte by byte,
 * following the end record to the central directory and from there to the entry's local header.
 * tree_listing marks folders and links by a suffix, which tree_files relies on to pick out the
 * plain files.
 */
#include "support/skill_packages.h"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace halvet::testing {

namespace fs = std::filesystem;

namespace {

std::string read_package_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads n bytes, lowest first, by starting at the highest: 50 4B 01 02 gives 0x02014b50. n may be
// at most 4 to fit the result, and at() throws when the range leaves the data.
std::uint32_t package_get_le(const std::string& bytes, std::size_t at, int n) {
  std::uint32_t value = 0;
  for (int i = n - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// Overwrites four bytes in place, so no offset stored elsewhere in the archive shifts.
void package_put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

void write_package(const fs::path& path, const std::vector<PackageEntry>& entries) {
  int error = 0;
  // ZIP_TRUNCATE ignores what an existing file holds. Entries are only queued from here on;
  // zip_close writes them.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const PackageEntry& entry : entries) {
    // The archive frees the copy once written; an empty entry needs none.
    void* copy = nullptr;
    if (!entry.data.empty()) {
      copy = std::malloc(entry.data.size());
      std::memcpy(copy, entry.data.data(), entry.data.size());
    }
    zip_source_t* source = zip_source_buffer(archive, copy, entry.data.size(), copy != nullptr ? 1 : 0);
    const zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    bool failed = index < 0;
    // Unix keeps the file mode in the upper 16 bits of the external attributes: 0120777 is 0xA1FF
    // and is stored as 0xA1FF0000.
    if (!failed && entry.unix_mode)
      failed = zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                *entry.unix_mode << 16) != 0;
    if (!failed && entry.encrypted)
      failed = zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_TRAD_PKWARE, "pw") != 0;
    if (failed) {
      // The message belongs to the archive, so it is copied before zip_discard frees it.
      std::string text = zip_strerror(archive);
      zip_discard(archive);
      throw std::runtime_error("zip entry failed: " + text);
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

void write_package_files(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<PackageEntry> entries;
  for (const auto& [name, data] : files) entries.push_back(PackageEntry{.name = name, .data = data});
  write_package(path, entries);
}

void set_declared_size(const fs::path& path, std::size_t index, std::uint32_t size) {
  std::string bytes = read_package_bytes(path);
  // The end record sits at the tail of the file, so the search runs backwards; its offset 16 holds
  // the start of the central directory.
  const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) throw std::runtime_error("no end record");
  std::size_t at = package_get_le(bytes, end + 16, 4);
  // A central header is 46 fixed bytes plus name, extra field and comment, whose lengths are at
  // 28, 30 and 32. An 8-byte name with neither of the others makes a step of 54.
  for (std::size_t i = 0; i < index; ++i)
    at += 46 + package_get_le(bytes, at + 28, 2) + package_get_le(bytes, at + 30, 2) + package_get_le(bytes, at + 32, 2);
  // Catches an index one past the last entry, where the walk lands on a record of another kind.
  if (package_get_le(bytes, at, 4) != 0x02014b50) throw std::runtime_error("no central header");
  package_put_le32(bytes, at + 24, size);
  // Offset 42 locates the local header, which keeps the uncompressed size at 22 rather than 24.
  // Both copies get the same value, while the compressed data and its checksum stay as they were.
  const std::size_t local = package_get_le(bytes, at + 42, 4);
  package_put_le32(bytes, local + 22, size);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string skill_md_text(const std::string& name, const std::string& description, const std::string& extra) {
  // The extra text must end with its own line break, or the closing "---" would join its last
  // line.
  return "---\nname: " + name + "\ndescription: " + description + "\n" + extra + "---\nbody\n";
}

void write_tree(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [relative, text] : files) {
    const fs::path path = dir / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
}

std::vector<std::string> tree_listing(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  // The iterator does not follow links to folders by default, so such a link is listed without
  // what lies behind it.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(dir).generic_string();
    // Links are tested first because is_directory follows them and would report a link to a folder
    // as a folder.
    if (it->is_symlink()) {
      out.push_back(relative + "@");
    } else {
      out.push_back(it->is_directory() ? relative + "/" : relative);
    }
  }
  // Directory iteration has no fixed order; sorting makes listings comparable.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::string, std::string>> tree_files(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& entry : tree_listing(dir))
    if (!entry.ends_with("/") && !entry.ends_with("@")) out.emplace_back(entry, read_package_bytes(dir / entry));
  return out;
}

}  // namespace halvet::testing
