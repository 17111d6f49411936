#pragma once
// A plain TCP connection to 127.0.0.1:<port> for tests that send exact request bytes and
// read exact answers.
#include <chrono>
#include <string>
#include <string_view>

namespace halvet::testing {

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Writes every byte; false once the peer has gone.
  bool send(std::string_view bytes);
  // Writes `count` zero bytes in large pieces; false once the peer has gone.
  bool send_zeros(std::size_t count);
  // Reads until one whole response (head and Content-Length body) has arrived; returns it,
  // or what arrived before the end of the stream or the timeout.
  std::string read_response(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until `marker` has arrived, the stream ends or the timeout passes.
  std::string read_until(std::string_view marker, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the peer has closed the connection (reads and drops what still arrives).
  bool wait_closed(std::chrono::milliseconds timeout);
  void close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

// The status code of a raw response ("HTTP/1.1 401 ..." -> 401), 0 when there is none.
int status_of(std::string_view response);
// The body behind the head of a raw response.
std::string body_of(std::string_view response);

}  // namespace halvet::testing
