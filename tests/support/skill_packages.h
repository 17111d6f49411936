#pragma once
// Skill packages and skill folders for tests: archives built with libzip entry by entry (a
// stored Unix mode, an encrypted entry, a declared size that lies), skill folders on disk,
// and listings of a folder tree to compare with.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvet::testing {

struct PackageEntry {
  std::string name;
  std::string data;
  std::optional<std::uint32_t> unix_mode;  // e.g. 0120777 for a link, 0104755 for set-uid
  bool encrypted = false;                  // traditional PKWARE, password "pw"
};

// Writes the archive (replacing the file); throws std::runtime_error on failure.
void write_package(const std::filesystem::path& path, const std::vector<PackageEntry>& entries);
// Entries with default modes.
void write_package_files(const std::filesystem::path& path,
                         const std::vector<std::pair<std::string, std::string>>& files);
// Rewrites the uncompressed size of entry `index` in its local and central headers.
void set_declared_size(const std::filesystem::path& path, std::size_t index, std::uint32_t size);

// "---\nname: <name>\ndescription: <description>\n<extra>---\nbody\n".
std::string skill_md_text(const std::string& name, const std::string& description = "About it",
                          const std::string& extra_front_matter = "");

// Writes `relative path -> text` files below `dir`, creating folders.
void write_tree(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& files);
// Every entry below `dir` as "path" for files and "path/" for folders, "/"-separated, sorted;
// a link as "path@".
std::vector<std::string> tree_listing(const std::filesystem::path& dir);
// The files below `dir` with their contents, sorted by path.
std::vector<std::pair<std::string, std::string>> tree_files(const std::filesystem::path& dir);

}  // namespace halvet::testing
