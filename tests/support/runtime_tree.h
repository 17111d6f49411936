#pragma once
// Building runtime folder trees in tests: files of given bytes or sparse lengths, an
// entry's own last-write time, a folder's sorted names, and scoped file-system faults.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "infra/files.h"
#include "infra/time.h"

namespace halvet::testing {

inline constexpr std::uint64_t kMiB = 1ULL << 20;
inline constexpr std::uint64_t kGiB = 1ULL << 30;

inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file of `size` bytes that takes no disk space.
inline void put_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  put_file(path, "");
  std::filesystem::resize_file(path, size);
}

// Sets the entry's own last-write time (a link itself, not its target).
inline void set_mtime(const std::filesystem::path& path, SystemTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                              {.tv_sec = ns / 1000000000, .tv_nsec = ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The names in a folder, sorted; none for a missing folder.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Installs a file fault injector until the end of the scope.
class ScopedFileFaults {
 public:
  explicit ScopedFileFaults(FileFaultInjector injector) : previous_(set_file_fault_injector(std::move(injector))) {}
  ~ScopedFileFaults() { set_file_fault_injector(std::move(previous_)); }
  ScopedFileFaults(const ScopedFileFaults&) = delete;
  ScopedFileFaults& operator=(const ScopedFileFaults&) = delete;

 private:
  FileFaultInjector previous_;
};

}  // namespace halvet::testing
