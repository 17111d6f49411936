#pragma once
// Reads the program's answers on a keep-alive loopback connection, one Content-Length
// response at a time (support/raw_http.h connects and writes). The head is parsed once;
// then only the body's length is awaited, so large answers arriving in many reads do not
// make the benchmark measure this reader.
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace halvet_bench {

struct LoopbackAnswer {
  int status = 0;
  std::size_t body_size = 0;
};

// Reads one whole response into `buffer` and drops it from there; what arrived beyond it
// stays for the next call. False when the connection ends first.
inline bool read_loopback_answer(int fd, std::string& buffer, LoopbackAnswer* answer = nullptr) {
  static thread_local char chunk[256 * 1024];
  std::size_t head_end = std::string::npos;
  std::size_t total = 0;
  while (true) {
    if (head_end == std::string::npos) {
      head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t cl = buffer.find("Content-Length: ");
        const std::size_t length = cl == std::string::npos || cl > head_end ? 0 : std::stoul(buffer.substr(cl + 16));
        if (answer) *answer = {std::atoi(buffer.c_str() + 9), length};
        total = head_end + 4 + length;
      }
    }
    if (head_end != std::string::npos && buffer.size() >= total) {
      buffer.erase(0, total);
      return true;
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace halvet_bench
