/*
 * Drives a blocking loopback TCP socket so a test can put exact bytes on the wire and cut answers
 * back out of the stream. Received bytes gather in pending_, which outlives a single call, so what
 * arrives behind one response serves the next read. read_response and read_until each fix one
 * deadline and loop over fill, which does one poll and one recv per call. wait_closed reads the
 * socket directly and leaves pending_ alone. A descriptor of -1 marks a connection that failed,
 * was closed or was moved from, and the loops check for it.
 */
#include "support/raw_http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

namespace halvet::testing {

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // With Nagle's algorithm off, small request pieces go out at once instead of waiting for an
  // acknowledgement.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() { close(); }

// Leaving -1 behind keeps the moved-from object's destructor from closing the descriptor that now
// belongs here.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL turns a write to a gone peer into an error return; SIGPIPE would end the test
    // process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

bool RawConnection::send_zeros(std::size_t count) {
  const std::string zeros(1 << 20, '\0');
  while (count > 0) {
    const std::size_t n = std::min(count, zeros.size());
    if (!send(std::string_view(zeros.data(), n))) return false;
    count -= n;
  }
  return true;
}

// Reads what is there into pending_; false at the end of the stream or the deadline.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // poll takes a negative timeout as "wait forever", so a passed deadline must return here. The
  // cast truncates, so less than one millisecond counts as passed.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  if (ready <= 0) return false;
  char buf[16384];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string RawConnection::read_response(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::size_t head_end = pending_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // Interim answers (100 Continue) are whole responses of their own.
      std::size_t length = 0;
      std::string head = pending_.substr(0, head_end);
      // Header names are case-insensitive; lowering a copy leaves the returned bytes as they came.
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      // The leading line break ties the match to the start of a header line. The pattern is 17
      // characters long, hence the offset below. Without the header, length stays 0 and the
      // response ends with its head.
      if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        std::size_t pos = at + 17;
        while (pos < head.size() && head[pos] == ' ') ++pos;
        std::from_chars(head.data() + pos, head.data() + head.size(), length);
      }
      // With the blank line found at 40 and a length of 5, the response is 40 + 4 + 5 = 49 bytes;
      // later bytes stay in pending_.
      const std::size_t total = head_end + 4 + length;
      if (pending_.size() >= total) {
        std::string out = pending_.substr(0, total);
        pending_.erase(0, total);
        return out;
      }
    }
    if (!fill(deadline)) return std::exchange(pending_, std::string());
  }
}

std::string RawConnection::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending_.find(marker) == std::string::npos) {
    if (!fill(deadline)) break;
  }
  // Hands over everything received, including bytes behind the marker, so the next read starts
  // empty.
  return std::exchange(pending_, std::string());
}

bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return true;
}

int status_of(std::string_view response) {
  if (!response.starts_with("HTTP/1.")) return 0;
  int status = 0;
  if (response.size() < 12) return 0;
  // "HTTP/1.1 " takes 9 characters, so the code sits at 9 to 11; text that is no number leaves
  // status at 0.
  std::from_chars(response.data() + 9, response.data() + 12, status);
  return status;
}

std::string body_of(std::string_view response) {
  const std::size_t head_end = response.find("\r\n\r\n");
  return head_end == std::string_view::npos ? std::string() : std::string(response.substr(head_end + 4));
}

}  // namespace halvet::testing
