/*
 * Linux test helpers: a self-deleting folder with a random name, a peak-memory measure read from
 * /proc/self, and a whole-file reader.
 */
#include "support/test_support.h"

#include <fstream>
#include <random>
#include <sstream>

namespace halvet::testing {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("halvet-test-" + std::to_string(rd()));
    std::error_code ec;
    // An existing name yields false rather than an error, so the loop draws another number and
    // never adopts a folder it did not make.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// A "VmRSS:" or "VmHWM:" figure of /proc/self/status in KiB, -1 when absent.
std::int64_t proc_status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // std::stoll skips the blanks after the key and stops at the unit.
    if (line.starts_with(key)) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

}  // namespace

std::int64_t peak_rss_growth_kib(const std::function<void()>& run) {
  // Writing "5" resets the peak (VmHWM) to the current resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
  // The stream above closes at the end of its statement, so the reset has taken effect before this
  // reading.
  const std::int64_t before = proc_status_kib("VmRSS:");
  run();
  return proc_status_kib("VmHWM:") - before;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace halvet::testing
