/*
 * Checks that image references in an export's blocks are turned into bytes, both over HTTP from a
 * local peer and from the session folder, and that a reference which cannot be resolved simply
 * keeps no data. The helpers encode small pictures in memory, the fixture puts one of them on disk
 * as charts/q1.png, and the tests either resolve a single reference or run the preparation over
 * whole blocks. The preparation fills the blocks it is given, so the assertions read the same
 * vector afterwards.
 */
#include "export/export_assets.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "export/export_docx.h"
#include "infra/files.h"
#include "support/http_peer.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The encoder may hand over one image in several pieces, so each call adds to the string behind
// context instead of replacing it.
void append_stb_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<char*>(data), static_cast<std::size_t>(size));
}

std::string asset_png(int width, int height) {
  // Three bytes per pixel without row padding, hence the stride of width * 3 below: a 4 by 3
  // picture takes 36 bytes in rows of 12.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * 3), 90);
  std::string png;
  stbi_write_png_to_func(append_stb_bytes, &png, width, height, 3, pixels.data(), width * 3);
  return png;
}

std::string asset_jpeg(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * 3), 160);
  std::string jpeg;
  stbi_write_jpg_to_func(append_stb_bytes, &jpeg, width, height, 3, pixels.data(), 80);
  return jpeg;
}

ExportBlock image_block(std::string url) { return ExportBlock{ExportImage{"", std::move(url), std::nullopt}}; }

// Throws on a wrong index or on a block that is not an image, so a quote has to be unpacked by
// hand.
const ExportImage& image_at(const std::vector<ExportBlock>& blocks, std::size_t i) {
  return std::get<ExportImage>(blocks.at(i).value);
}

class ExportAssetsTest : public ::testing::Test {
 protected:
  ExportAssetsTest() {
    // The peer is reached on loopback, which counts as a private address; without this entry its
    // pictures would be refused before a request is sent.
    options_.private_address_allowed_hosts = {"127.0.0.1"};
    options_.total_timeout = 1500ms;  // shortened from 20 s; the stall route never answers
  }
  void SetUp() override {
    ASSERT_TRUE(create_dir_all(dir_.path() / "charts"));
    // LocalReferences encodes the same 4 by 3 picture again and compares it byte for byte, so a
    // new size here must be used there too.
    ASSERT_TRUE(write_file_replace(dir_.path() / "charts" / "q1.png", asset_png(4, 3)));
  }

  testing::TempDir dir_;
  ExportAssetOptions options_;
};

TEST_F(ExportAssetsTest, RemoteImagesFetchOnceAndFailuresLeaveNoData) {
  testing::HttpPeer peer;
  const std::string png = asset_png(6, 4);
  // The routes cover two real pictures, an error status, an answer that never comes, a 40 MiB body
  // and a page in place of a picture.
  peer.route("GET", "/a.png", testing::HttpPeer::text(200, png, "image/png"))
      .route("GET", "/b.jpg", testing::HttpPeer::text(200, asset_jpeg(5, 5), "image/jpeg"))
      .route("GET", "/missing.png", testing::HttpPeer::text(404, "no"))
      .route("GET", "/stall.png", peer.hang())
      .route("GET", "/big.png", testing::HttpPeer::text(200, std::string(40u << 20, 'x'), "image/png"))
      .route("GET", "/page.png", testing::HttpPeer::text(200, "<html><body>hi</body></html>", "text/html"));
  peer.start();

  std::vector<ExportBlock> blocks = {image_block(peer.url("/a.png")),
                                     ExportBlock{ExportQuote{{image_block(" " + peer.url("/a.png") + " ")}}},
                                     image_block(peer.url("/b.jpg")),
                                     image_block(peer.url("/missing.png")),
                                     image_block(peer.url("/stall.png")),
                                     image_block(peer.url("/big.png")),
                                     image_block(peer.url("/page.png"))};
  // The quoted copy is written with blanks: collected trimmed, so fetched once.
  EXPECT_EQ(collect_export_image_refs(blocks).size(), 6u);
  const auto started = std::chrono::steady_clock::now();
  // Success here does not mean that each picture was found: three of the references fail and the
  // call still succeeds.
  ASSERT_TRUE(prepare_export_assets(blocks, dir_.path(), options_));
  // All at once: the stall costs one time limit, not one per reference.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10 * options_.total_timeout);

  std::size_t a_requests = 0;
  for (const testing::PeerRequest& request : peer.requests()) a_requests += request.path == "/a.png";
  EXPECT_EQ(a_requests, 1u);
  EXPECT_EQ(image_at(blocks, 0).data, png);
  EXPECT_TRUE(image_at(blocks, 2).data.has_value());
  for (std::size_t i : {3u, 4u, 5u}) EXPECT_FALSE(image_at(blocks, i).data.has_value()) << i;
  // HTML served as 200 gives bytes; the writer finds no picture in them.
  EXPECT_TRUE(image_at(blocks, 6).data.has_value());

  ExportDocument document{"Pictures", blocks};
  Result<std::string> docx = render_docx_bytes(document);
  ASSERT_TRUE(docx);
  // Two pictures (a and b) embedded; the others read as placeholder lines.
  EXPECT_NE(docx->find("word/media/image2.png"), std::string::npos);
  // Entry names in a ZIP are not compressed, so a plain search finds them. Picture a stands in the
  // document twice, yet there is no third name, so both uses share one part.
  EXPECT_EQ(docx->find("word/media/image3.png"), std::string::npos);
}

TEST_F(ExportAssetsTest, PrivateAddressesNeedTheUsersAllowance) {
  testing::HttpPeer peer;
  peer.route("GET", "/a.png", testing::HttpPeer::text(200, asset_png(2, 2), "image/png"));
  peer.start();
  ExportAssetOptions strict = options_;
  strict.private_address_allowed_hosts.clear();
  EXPECT_FALSE(resolve_export_asset(peer.url("/a.png"), dir_.path(), strict).has_value());
  EXPECT_FALSE(resolve_export_asset(peer.host_url("localhost", "/a.png"), dir_.path(), strict).has_value());
  // Nothing reached the peer, so the refusal comes before any request. The last check shows that
  // the same address works once its host is on the list.
  EXPECT_EQ(peer.request_count(), 0u);
  EXPECT_TRUE(resolve_export_asset(peer.url("/a.png"), dir_.path(), options_).has_value());
}

TEST_F(ExportAssetsTest, LocalReferences) {
  const std::string q1 = asset_png(4, 3);
  const fs::path fifo = dir_.path() / "pipe.png";
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain read
  // would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string reference;
    bool has_bytes;
  };
  // The first five are spellings of one file. Among the rest, "@session" alone names the folder
  // itself, and the last file URL carries a host name.
  const std::vector<Case> cases = {
      {"@session/charts/q1.png", true},
      {"charts/q1.png", true},
      {"charts\\q1.png", true},
      {(dir_.path() / "charts" / "q1.png").string(), true},
      {"file://" + (dir_.path() / "charts" / "q1.png").string(), true},
      {"@session", false},
      {"charts/none.png", false},
      {"/dev/zero", false},
      {fifo.string(), false},
      {"C:\\Users\\u\\p.png", false},
      {"data:image/png;base64,iVBORw0KGgo=", false},
      {"ftp://example.com/p.png", false},
      {"file://server/share/p.png", false},
  };
  const auto started = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    const std::optional<std::string> bytes = resolve_export_asset(c.reference, dir_.path(), options_);
    EXPECT_EQ(bytes.has_value(), c.has_bytes) << c.reference;
    if (bytes) {
      EXPECT_EQ(*bytes, q1) << c.reference;
    }
  }
  // Devices and FIFOs are refused without being read or waited on.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // The size limit is inclusive: a file exactly as long as the limit is read whole, while a limit
  // one byte lower gives nothing rather than a cut picture.
  EXPECT_FALSE(read_asset_file(dir_.path() / "charts" / "q1.png", q1.size() - 1).has_value());
  EXPECT_EQ(read_asset_file(dir_.path() / "charts" / "q1.png", q1.size()), q1);
}

TEST_F(ExportAssetsTest, AppliedByAddressAsWritten) {
  std::vector<ExportBlock> blocks = {image_block("charts/q1.png"),
                                     ExportBlock{ExportQuote{{image_block("charts/q1.png")}}},
                                     image_block("@session/charts/q1.png"), image_block("missing.png")};
  ASSERT_TRUE(prepare_export_assets(blocks, dir_.path(), options_));
  EXPECT_TRUE(image_at(blocks, 0).data.has_value());
  // The copy inside the quote is filled as well, so the preparation also walks nested blocks.
  EXPECT_TRUE(std::get<ExportImage>(std::get<ExportQuote>(blocks[1].value).blocks[0].value).data.has_value());
  EXPECT_TRUE(image_at(blocks, 2).data.has_value());
  EXPECT_FALSE(image_at(blocks, 3).data.has_value());

  // Nothing to fetch needs no valid client settings; something to fetch does.
  ExportAssetOptions broken = options_;
  broken.max_parallel = 0;
  std::vector<ExportBlock> text_only = {ExportBlock{ExportParagraph{"words"}}};
  EXPECT_TRUE(prepare_export_assets(text_only, dir_.path(), broken));
  // These blocks hold local references only, so the client settings are checked even when no
  // request would go out.
  EXPECT_FALSE(prepare_export_assets(blocks, dir_.path(), broken));
}

}  // namespace
}  // namespace halvet
