/*
 * Exercises reading, previewing, opening and revealing local files named by a request. The tests
 * put real files into a workspace under the isolated home, mostly build requests with at(), which
 * gives that workspace as base_dir, and compare values and exact error texts. SetUp installs a
 * launcher that records its target in opened instead of starting a program. TearDown hands over
 * nullptr in its place, because that lambda points into the fixture.
 */
#include "runtime/local_files/file_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "infra/crypto.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

class FileActions : public testing::IsolatedHomeTest {
 protected:
  // Canonical, so that a link in the path of the home cannot make the expected paths differ from
  // resolved ones.
  fs::path ws = fs::canonical(home_.path()) / "ws";
  std::vector<std::string> opened;

  void SetUp() override {
    fs::create_directories(ws);
    set_default_app_launcher([this](const std::string& target) -> Status {
      opened.push_back(target);
      return ok();
    });
  }
  void TearDown() override { set_default_app_launcher(nullptr); }

  // The name may contain folders, which are created first. Binary mode keeps line ends and invalid
  // bytes exactly as given.
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = ws / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // The session stays unset, so base_dir is the only folder such a request offers.
  LocalPathRequest at(std::string path) {
    LocalPathRequest r;
    r.path = std::move(path);
    r.base_dir = ws.string();
    return r;
  }
};

TEST_F(FileActions, TextReadLimitsAndEncoding) {
  // The limit itself is allowed: 5242880 bytes are read, while the next file with 5242881 is
  // refused.
  write("exact.txt", std::string(kTextPreviewMaxBytes, 'a'));
  write("over.txt", std::string(kTextPreviewMaxBytes + 1, 'a'));
  write("bom.md", "\xEF\xBB\xBFhi");
  // 0xC3 opens a two-byte UTF-8 sequence, but '(' is not a continuation byte, so the text is
  // invalid.
  write("bad.txt", "ok\xC3(");
  fs::create_directories(ws / "folder");

  EXPECT_EQ(read_session_file_content(at("exact.txt")).value().size(), kTextPreviewMaxBytes);
  // The byte order mark stays in the returned text; it is not stripped.
  EXPECT_EQ(read_session_file_content(at("bom.md")).value(), "\xEF\xBB\xBFhi");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"over.txt", "File too large for preview (5242881 bytes > 5242880 bytes)"},
      {"bad.txt", "Failed to read file: stream did not contain valid UTF-8"},
      {"folder", "Failed to read file: not a regular file"},
      {"@session/nope/x.txt", "File not found: @session/nope/x.txt"},
  };
  for (const auto& c : cases) {
    auto r = read_session_file_content(at(c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(FileActions, DevicesAndFifosFailWithoutBlocking) {
  // Opening a fifo for reading normally waits for a writer, and /dev/zero never ends, so the
  // reader must find out the file type without waiting or reading to the end.
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_session_file_content(at("/dev/zero")).error(), "Failed to read file: not a regular file");
  EXPECT_EQ(read_session_file_content(at("pipe")).error(), "Failed to read file: not a regular file");
  // For images the location decides here: /dev/zero lies outside the workspace, so the error names
  // that and not the file type.
  EXPECT_EQ(read_local_image_preview_data(at("/dev/zero")).error(), "Image is outside the session: /dev/zero");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // a blocked read never returns
}

TEST_F(FileActions, ImagePreview) {
  // Just the PNG signature is real and the rest is no image data, so a passing preview shows that
  // the picture is not decoded.
  const std::string bytes = "\x89PNG\r\n\x1a\nrest";
  const fs::path png = write("a.PNG", bytes);
  auto preview = read_local_image_preview_data(at("a.PNG"));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->mime_type, "image/png");
  EXPECT_EQ(preview->data_url, "data:image/png;base64," + base64_encode(bytes));
  EXPECT_EQ(preview->size_bytes, bytes.size());

  const fs::path tiff = write("a.tiff", "II*");
  // A folder with an image name gives the same error as a file without bytes.
  fs::create_directories(ws / "dir.png");
  const fs::path empty = write("empty.tiff", "");
  const fs::path big = write("big.png", "");
  // Growing the empty file fills it with zero bytes, which reaches 20971521 without building a
  // string of that size.
  fs::resize_file(big, kImagePreviewMaxBytes + 1);
  const fs::path limit = write("limit.svg", "");
  // Exactly 20971520 bytes still pass. The content is all zeros, so the SVG type can only come
  // from the file name.
  fs::resize_file(limit, kImagePreviewMaxBytes);
  EXPECT_EQ(read_local_image_preview_data(at("limit.svg")).value().size_bytes, kImagePreviewMaxBytes);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"a.tiff", "Unsupported image type: " + tiff.string()},
      {"empty.tiff", "Image is empty: " + empty.string()},  // before the type
      {"dir.png", "Image is empty: " + (ws / "dir.png").string()},
      {"big.png", "Image too large for preview (20971521 bytes > 20971520 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = read_local_image_preview_data(at(c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
}

// A picture named by answer text is shown only from the folder the page shows, the
// session's folder or a folder mounted into it.
TEST_F(FileActions, ImagePreviewsStayInsideTheSession) {
  const std::string bytes = "\x89PNG\r\n\x1a\nrest";
  const fs::path outside = fs::canonical(home_.path()) / "outside";
  const fs::path mounted = fs::canonical(home_.path()) / "mounted";
  fs::create_directories(outside);
  fs::create_directories(mounted);
  std::ofstream(outside / "secret.png", std::ios::binary) << bytes;
  std::ofstream(mounted / "shared.png", std::ios::binary) << bytes;
  write("inside.png", bytes);
  // The link itself lies in the workspace and only its target is outside, so refusing it takes a
  // check of the resolved path.
  fs::create_symlink(outside / "secret.png", ws / "link.png");

  LiveSessionRuntime session;
  session.folder = ws;
  session.folder_mounts.push_back(SessionFolderMount{"shared", "shared", mounted.string(), true, 0});
  // Unlike at(), this sets no base_dir, so the session alone decides which folders count as
  // inside.
  const auto request = [&](std::string path, bool with_session) {
    LocalPathRequest r;
    r.path = std::move(path);
    if (with_session) r.session = &session;
    return r;
  };
  EXPECT_TRUE(read_local_image_preview_data(request((ws / "inside.png").string(), true)));
  EXPECT_TRUE(read_local_image_preview_data(request((mounted / "shared.png").string(), true)));
  EXPECT_TRUE(read_local_image_preview_data(at("inside.png")));
  // Three ways to reach the same outside file: directly, through the link, and by climbing out of
  // the workspace with "..".
  for (const fs::path& refused : {outside / "secret.png", ws / "link.png", ws / ".." / "outside" / "secret.png"}) {
    SCOPED_TRACE(refused.string());
    auto r = read_local_image_preview_data(request(refused.string(), true));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Image is outside the session: ")) << r.error();
  }
  EXPECT_FALSE(read_local_image_preview_data(request((mounted / "shared.png").string(), false)))
      << "no session, no folder: nothing is inside";
}

TEST_F(FileActions, OpenerGetsOneAbsolutePathPerCall) {
  const fs::path rd = write("R&D.docx", "x");
  // Names with an ampersand or a leading dash must arrive unchanged. As part of an absolute path,
  // "-x" cannot be taken for an option.
  const fs::path dash = write("-x", "x");
  const fs::path nested = write("docs/notes.md", "x");
  ASSERT_TRUE(open_session_file_in_default_app(at("R&D.docx")));
  ASSERT_TRUE(open_session_file_in_default_app(at("-x")));
  ASSERT_TRUE(reveal_in_file_manager(at("docs/notes.md")));
  ASSERT_TRUE(reveal_in_file_manager(at("docs")));
  // Revealing hands over a folder: docs/notes.md gives its parent and docs gives itself, hence the
  // same path twice.
  EXPECT_EQ(opened, (std::vector<std::string>{rd.string(), dash.string(), nested.parent_path().string(),
                                              nested.parent_path().string()}));

  // A relative path given directly is made absolute first.
  opened.clear();
  ASSERT_TRUE(open_with_default_app("rel/file.txt"));
  ASSERT_EQ(opened.size(), 1u);
  // The test never creates rel/file.txt, so the path is joined onto the current folder without
  // requiring the file to exist.
  EXPECT_EQ(opened[0], (fs::current_path() / "rel/file.txt").string());

  // Resolver failures become "File not found: <path as given>", and nothing is opened.
  opened.clear();
  // The handle begins with a blank, and the error keeps it, which is why two spaces follow the
  // colon in the expected texts.
  LocalPathRequest handle;
  handle.path = " @skillfs:x/y.md";
  EXPECT_EQ(open_session_file_in_default_app(handle).error(), "File not found:  @skillfs:x/y.md");
  EXPECT_EQ(reveal_in_file_manager(handle).error(), "File not found:  @skillfs:x/y.md");
  EXPECT_TRUE(opened.empty());
}

TEST_F(FileActions, LauncherFailurePassesThrough) {
  // Takes the place of the recording launcher from SetUp. Its error has to come back word for
  // word, without a prefix.
  set_default_app_launcher([](const std::string&) -> Status { return fail("cannot start xdg-open"); });
  write("a.txt", "x");
  EXPECT_EQ(open_session_file_in_default_app(at("a.txt")).error(), "cannot start xdg-open");
}

TEST(SessionImageAssets, SortedByRefInByteOrder) {
  LiveSessionRuntime session;
  for (const char* ref : {"b", "a", "B", "ab"}) session.image_assets[ref].image_ref = ref;
  std::vector<std::string> refs;
  for (const auto& asset : sorted_session_image_assets(session)) refs.push_back(asset.image_ref);
  // Upper-case letters have lower byte values, so "B" (0x42) comes before "a" (0x61), and "a"
  // comes before "ab" because it is a prefix of it.
  EXPECT_EQ(refs, (std::vector<std::string>{"B", "a", "ab", "b"}));
}

}  // namespace
}  // namespace halvet
