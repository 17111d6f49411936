#pragma once
// Shared test fixtures: private temporary folders and environment isolation.
#include <filesystem>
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

// Reads a whole file (empty when missing).
std::string slurp(const std::filesystem::path& path);

}  // namespace halvet::testing
