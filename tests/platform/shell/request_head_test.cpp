// The request-head reader on the server's parser: heads in pieces, the size limit to the
// byte, and what it refuses.
#include "platform/shell/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvet::shell {
namespace {

using Progress = RequestHeadReader::Progress;

TEST(RequestHeadReader, ReadsHeadsInPiecesAndRefusesBrokenOnes) {
  struct Case {
    std::vector<std::string> pieces;
    // Calls finish() after the last piece, which turns a head still waiting for more into a failed
    // one: the two rows with the same unfinished bytes differ in this alone.
    bool peer_closes;
    Progress ends;
    std::string method;
    std::string target;
  };
  // The second row cuts inside the method and inside both line ends, so the reader has to carry
  // its state from feed to feed. The row with a body completes at the blank line, and its target
  // shows that a leading slash is not required.
  const Case cases[] = {
      {{"GET /auth/callback?a=1 HTTP/1.1\r\nHost: x\r\n\r\n"}, false, Progress::complete, "GET", "/auth/callback?a=1"},
      {{"GE", "T /a HTTP/1.0\r", "\n\r", "\n"}, false, Progress::complete, "GET", "/a"},
      {{"get http://h/p HTTP/1.1\r\n\r\n"}, false, Progress::complete, "get", "http://h/p"},
      {{"POST nowhere HTTP/1.1\r\n\r\nbody after the head"}, false, Progress::complete, "POST", "nowhere"},
      {{"GET /x HTTP/1.1\r\nHost: x\r\n"}, false, Progress::need_more, "", ""},
      {{"GET /x HTTP/1.1\r\nHost: x\r\n"}, true, Progress::failed, "", ""},
      {{}, true, Progress::failed, "", ""},
      {{"GET /x\r\n\r\n"}, false, Progress::failed, "", ""},
      {{"GET /x FTP/1.1\r\n\r\n"}, false, Progress::failed, "", ""},
      {{"GET /x HTTP/1.1\r\nBad Field: x\r\n\r\n"}, false, Progress::failed, "", ""},
      {{"G(T /x HTTP/1.1\r\n\r\n"}, false, Progress::failed, "", ""},
  };
  for (const Case& c : cases) {
    RequestHeadReader reader(16384);
    Progress progress = Progress::need_more;
    std::string sent;
    for (const std::string& piece : c.pieces) {
      progress = reader.feed(piece);
      sent += piece;
    }
    if (c.peer_closes) progress = reader.finish();
    const std::string label = sent.substr(0, 40);
    EXPECT_EQ(progress, c.ends) << label;
    // Holds for refused heads and for bytes after the head too: received() gives back all that was
    // fed.
    EXPECT_EQ(reader.received(), sent) << label;
    if (c.ends == Progress::complete) {
      EXPECT_EQ(reader.method(), c.method) << label;
      EXPECT_EQ(reader.target(), c.target) << label;
    }
    if (c.ends == Progress::failed) {
      EXPECT_FALSE(reader.error().empty()) << label;
    }
  }
}

TEST(RequestHeadReader, TheLimitCountsTheWholeHead) {
  const auto head_of = [](std::size_t bytes) {
    // The start is 24 bytes and the end 4, so a head of 16384 needs 16356 bytes of padding. A size
    // under 28 would wrap around, as the subtraction is unsigned.
    const std::string start = "GET /x HTTP/1.1\r\nX-Pad: ";
    return start + std::string(bytes - start.size() - 4, 'p') + "\r\n\r\n";
  };
  // In pieces of 1024 the 16384-byte head ends exactly with the 16th piece, and the longer one has
  // a single byte left over. 20000 hands over the whole head at once, so an oversized head is
  // refused even when its end is already there.
  for (const std::size_t piece : {std::size_t{1024}, std::size_t{20000}}) {
    for (const auto& [bytes, ends] : {std::pair{16384u, Progress::complete}, std::pair{16385u, Progress::failed}}) {
      const std::string head = head_of(bytes);
      ASSERT_EQ(head.size(), bytes);
      RequestHeadReader reader(16384);
      Progress progress = Progress::need_more;
      for (std::size_t at = 0; at < head.size() && progress == Progress::need_more; at += piece) {
        progress = reader.feed(std::string_view(head).substr(at, piece));
      }
      EXPECT_EQ(progress, ends) << bytes << " bytes in pieces of " << piece;
    }
  }
  // An endless head fails once it passes the limit, without waiting for its end.
  RequestHeadReader reader(16384);
  // The 20 bytes before the value make 16404 in all, with no blank line among them.
  EXPECT_EQ(reader.feed("GET /x HTTP/1.1\r\nX: " + std::string(16384, 'a')), Progress::failed);
  // Bytes after the end are kept, never parsed.
  RequestHeadReader done(16384);
  ASSERT_EQ(done.feed("GET / HTTP/1.1\r\n\r\n"), Progress::complete);
  EXPECT_EQ(done.feed("\xff garbage"), Progress::complete);
  EXPECT_EQ(done.received(), "GET / HTTP/1.1\r\n\r\n\xff garbage");
}

}  // namespace
}  // namespace halvet::shell
