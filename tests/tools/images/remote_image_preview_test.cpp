/*
 * Exercises fetch_remote_image_preview against an HTTP peer on the loopback address. Each test
 * that needs the network registers routes, starts the peer, fetches one of its URLs and checks
 * either the preview's fields or the exact wording of the error. Since loopback counts as a
 * private address, those fetches pass only with the options that list 127.0.0.1. The peer's
 * request log shows whether a refusal came before or after contact.
 */
#include "tools/images/remote_image_preview.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <string>
#include <vector>

#include "infra/crypto.h"
#include "support/http_peer.h"

namespace halvet {
namespace {

using testing::HttpPeer;
using testing::PeerRequest;
using testing::PeerResponse;

// The PNG writer may deliver its output in pieces, so each call appends to the string passed as
// context.
void append_preview_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<char*>(data), static_cast<std::size_t>(size));
}

std::string small_png() {
  // 4 by 3 pixels with 3 channels make 36 bytes, so the stride passed below is 4 * 3 = 12 bytes
  // per row.
  const std::vector<unsigned char> pixels(4 * 3 * 3, 0x7f);
  std::string png;
  // An ASSERT macro would not compile here, because it returns void from a function that returns a
  // string.
  EXPECT_NE(stbi_write_png_to_func(append_preview_bytes, &png, 4, 3, 3, pixels.data(), 12), 0);
  return png;
}

// The loopback peer stands for an outside site; only these tests allow its address.
RemoteImagePreviewOptions loopback_allowed() {
  RemoteImagePreviewOptions options;
  options.private_address_allowed_hosts = {"127.0.0.1"};
  return options;
}

TEST(RemoteImagePreview, APictureComesBackAsADataUrlOfTheTypeItsBytesName) {
  const std::string png = small_png();
  HttpPeer peer;
  // The header claims text: the bytes decide.
  peer.route("GET", "/dot", HttpPeer::text(200, png, "text/plain"));
  peer.start();
  const Result<ImagePreview> preview = fetch_remote_image_preview(peer.url("/dot"), loopback_allowed());
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->mime_type, "image/png");
  // The size is that of the raw picture, not of the longer base64 text.
  EXPECT_EQ(preview->size_bytes, png.size());
  EXPECT_EQ(preview->data_url, "data:image/png;base64," + base64_encode(png));
  EXPECT_EQ(peer.request_count(), 1u);
}

TEST(RemoteImagePreview, PrivateAddressesAreRefusedBeforeAnyRequest) {
  HttpPeer peer;
  peer.route("GET", "/dot.png", HttpPeer::text(200, small_png(), "image/png"));
  // Allowed itself, it redirects to a name of the same loopback address that is not.
  peer.route("GET", "/hop", HttpPeer::redirect(302, peer.host_url("localhost", "/dot.png")));
  peer.start();

  const Result<ImagePreview> direct = fetch_remote_image_preview(peer.url("/dot.png"), RemoteImagePreviewOptions{});
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().starts_with("Failed to fetch image '" + peer.url("/dot.png") + "': ")) << direct.error();
  EXPECT_NE(direct.error().find("127.0.0.1"), std::string::npos) << direct.error();
  // A count of zero proves the refusal came before contact, not from a failed reply.
  EXPECT_EQ(peer.request_count(), 0u);

  const Result<ImagePreview> hop = fetch_remote_image_preview(peer.url("/hop"), loopback_allowed());
  ASSERT_FALSE(hop);
  EXPECT_NE(hop.error().find("localhost"), std::string::npos) << hop.error();
  const std::vector<PeerRequest> seen = peer.requests();
  // Just /hop was requested: the redirect was answered, but its target was checked again and never
  // reached.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/hop");
}

TEST(RemoteImagePreview, WhatIsNoDecodablePictureGivesItsReason) {
  const std::string png = small_png();
  struct Case {
    std::string path;
    PeerResponse response;
    std::string error_tail;  // after "...'<url>': " or "...: <url>: "
  };
  // /cut keeps a valid PNG signature but loses half its data; its empty tail leaves the decoder's
  // wording unchecked. /big is one byte over 20 * 1024 * 1024.
  const std::vector<Case> cases = {
      {"/svg", {200, {}, "image/png", "<svg xmlns='http://www.w3.org/2000/svg'><image href='http://10.0.0.1/x'/></svg>", {}},
       "not a PNG, JPEG, GIF or WebP picture"},
      {"/html", {200, {}, "image/jpeg", "<html><img src=x onerror=alert(1)></html>", {}},
       "not a PNG, JPEG, GIF or WebP picture"},
      {"/cut", {200, {}, "image/png", png.substr(0, png.size() / 2), {}}, ""},
      {"/gone", {404, {}, "image/png", "missing", {}}, "HTTP 404 Not Found"},
      {"/big", {200, {}, "image/png", std::string(20u * 1024 * 1024 + 1, '\0'), {}}, "larger than 20 MiB"},
  };
  HttpPeer peer;
  for (const Case& c : cases)
    peer.route("GET", c.path, [response = c.response](const PeerRequest&, PeerResponse& out) { out = response; });
  peer.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = peer.url(c.path);
    const Result<ImagePreview> preview = fetch_remote_image_preview(url, loopback_allowed());
    ASSERT_FALSE(preview);
    // Status and size failures count as fetch errors and are matched whole; the others arrive
    // intact but fail as pictures, under a different prefix.
    if (c.path == "/gone" || c.path == "/big") {
      EXPECT_EQ(preview.error(), "Failed to fetch image '" + url + "': " + c.error_tail);
    } else {
      EXPECT_TRUE(preview.error().starts_with("Not a supported image: " + url + ": ")) << preview.error();
      if (!c.error_tail.empty()) {
        EXPECT_TRUE(preview.error().ends_with(c.error_tail)) << preview.error();
      }
    }
  }
}

TEST(RemoteImagePreview, OnlyWebAddressesAreFetched) {
  // Loopback is allowed here too, so the scheme alone causes the refusal.
  for (const std::string url : {"file:///etc/passwd", "ftp://files.example/a.png", "@session/a.png", "data:image/png;base64,AA=="}) {
    const Result<ImagePreview> preview = fetch_remote_image_preview(url, loopback_allowed());
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error(), "URL must be HTTP or HTTPS: " + url);
  }
}

}  // namespace
}  // namespace halvet
