#pragma once
// Helpers for tests that start MCP servers over pipes: the C++ fixture server
// (support/fixtures/mcp_stdio_fixture.cpp, flags listed there), its record file, the real
// npm peers of tests/mcp, and waits for processes to be gone. Header-only: the fixture's
// path is a compile definition of the test binaries.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvet::testing {

inline std::string mcp_fixture_path() { return HALVET_MCP_STDIO_FIXTURE; }

// tests/mcp/node_modules of the source tree (npm ci by scripts/install-deps.sh).
inline std::filesystem::path mcp_peer_dir() { return std::filesystem::path(HALVET_SOURCE_DIR) / "tests" / "mcp"; }
inline std::filesystem::path mcp_peer_bin(std::string_view name) {
  return mcp_peer_dir() / "node_modules" / ".bin" / std::string(name);
}

inline std::vector<std::string> mcp_record_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits (up to `limit`, a generous margin) until a line of the record starts with `prefix`.
inline bool wait_for_record(const std::filesystem::path& path, std::string_view prefix,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    for (const std::string& line : mcp_record_lines(path)) {
      if (line.starts_with(prefix)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// True once `pid` names no live process (gone, or a zombie waiting for init to reap it).
inline bool process_is_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

inline bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_is_gone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace halvet::testing
