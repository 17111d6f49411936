#pragma once
// An HTTP/1.x request head read from bytes as they arrive, on the same parser as the shell's
// server (its headers stay in that server's unit). For listeners that do their own socket
// work: they read, feed the bytes here and ask whether the head is complete.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace halvet::shell {

class RequestHeadReader {
 public:
  enum class Progress { need_more, complete, failed };

  // Refuses a head (request line, fields and the blank line) longer than `header_limit`.
  explicit RequestHeadReader(std::size_t header_limit);
  ~RequestHeadReader();
  RequestHeadReader(RequestHeadReader&&) noexcept;
  RequestHeadReader& operator=(RequestHeadReader&&) noexcept;

  // Takes the next bytes from the peer. Once complete or failed, further bytes are only kept
  // (received()), never parsed.
  Progress feed(std::string_view bytes);
  // The peer closed its side: a head still incomplete fails.
  Progress finish();

  // After `complete`: the method as sent and the request target.
  const std::string& method() const;
  const std::string& target() const;
  // After `failed`: why, in the parser's words.
  const std::string& error() const;
  // Every byte fed so far.
  const std::string& received() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvet::shell
