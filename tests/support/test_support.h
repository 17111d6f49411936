#pragma once
// Shared test fixtures: private temporary folders and environment isolation.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <string>

namespace halvet::testing {

// A fresh folder under the system temp folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// How far the peak resident set of this process rose above its size at the start while
// `run` ran, in KiB (the peak is reset first, so earlier tests do not hide the growth).
std::int64_t peak_rss_growth_kib(const std::function<void()>& run);

// Reads a whole file (empty when missing).
std::string slurp(const std::filesystem::path& path);

}  // namespace halvet::testing
