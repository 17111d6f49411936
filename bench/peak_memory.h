#pragma once
// The process's resident size from /proc/self/status, for benchmarks that print their peak.
#include <fstream>
#include <string>
#include <string_view>

namespace halvet::bench {

// A "VmRSS:" or "VmHWM:" figure of /proc/self/status in KiB.
inline long proc_status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return 0;
}

// Resets the peak resident size to the current one (so that earlier benchmarks of the
// process do not hide this one's growth) and returns the current size in KiB.
inline long reset_peak_rss_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return proc_status_kib("VmRSS:");
}

inline long peak_rss_kib() { return proc_status_kib("VmHWM:"); }

}  // namespace halvet::bench
