/*
 * Checks pasted images from the JSON argument to the file on disk. The reader test covers the
 * accepted shapes and error texts; the fixture tests then call save_pasted_images_to_session
 * through save() and inspect both its result and the upload folder under a private home. A fixed
 * clock makes the time part of names predictable. Failures are compared as text, which is JSON
 * with a code and a message except where a workspace error passes through as it is.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "infra/crypto.h"
#include "infra/json_records.h"
#include "infra/time.h"
#include "runtime/session/live_session.h"
#include "runtime/session/pasted_images.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// Milliseconds since the epoch. The value reappears in generated display names and in stored file
// names.
constexpr std::int64_t kStamp = 1766000000123;

class PastedImages : public testing::IsolatedHomeTest {
 protected:
  ScopedFakeClock clock_{from_epoch_ms(kStamp)};
  SessionTable table_;

  // Spelled out by hand, not asked of the code under test, so a change of the storage location
  // makes these tests fail.
  fs::path root() const { return home_.path() / "Documents" / "Halvet"; }
  fs::path upload_dir(const std::string& folder = "s1") const {
    return root() / "sessions" / folder / "uploads" / "pasted";
  }
  std::vector<fs::path> uploads(const std::string& folder = "s1") const {
    std::vector<fs::path> out;
    std::error_code ec;
    // With an error code the iterator does not throw on a missing folder but equals the end
    // iterator, so a folder that was never made reads as empty. The refusal tests depend on that.
    for (const auto& e : fs::directory_iterator(upload_dir(folder), ec)) out.push_back(e.path());
    // Directory iteration has no defined order.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Passing std::nullopt as the id selects storage outside any session; leaving it out means
  // session "s1".
  Result<std::vector<SavedPastedImage>> save(const std::vector<PastedImageInput>& images,
                                             std::optional<std::string> id = "s1") {
    return save_pasted_images_to_session(table_, id, images);
  }
};

// The data goes in as the payload text itself, without encoding, so callers can also pass broken
// base64.
PastedImageInput png(std::string data, std::optional<std::string> name = std::nullopt) {
  return PastedImageInput{std::move(name), "image/png", std::move(data)};
}

// ---- Reading the `images` argument ----------------------------------------------------------

TEST(PastedImageReader, KeysAndShapes) {
  struct Case {
    const char* json;
    std::optional<PastedImageInput> expected;
    const char* error = "";
  };
  // A null name reads as no name, unknown keys such as "size" are ignored, and an array fills the
  // fields by position. Snake-case keys are not accepted as aliases: they leave mimeType missing.
  // Blank values pass here because the reader checks shape, not content.
  const Case cases[] = {
      {R"({"mimeType":"image/png","dataBase64":"AA=="})", PastedImageInput{std::nullopt, "image/png", "AA=="}},
      {R"({"name":null,"mimeType":"","dataBase64":" "})", PastedImageInput{std::nullopt, "", " "}},
      {R"({"name":"a.png","mimeType":"x","dataBase64":"y","size":3})", PastedImageInput{"a.png", "x", "y"}},
      {R"(["a.png","x","y"])", PastedImageInput{"a.png", "x", "y"}},
      {R"({"mime_type":"image/png","data_base64":"AA=="})", std::nullopt, "missing field `mimeType`"},
      {R"({"mimeType":"image/png"})", std::nullopt, "missing field `dataBase64`"},
      {R"({"mimeType":5,"dataBase64":"AA=="})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"("AA==")", std::nullopt, "invalid type: string \"AA==\", expected struct PastedImageInput"},
  };
  for (const Case& c : cases) {
    auto read = read_json<PastedImageInput>(nlohmann::json::parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
  // An empty list is valid to read; it is the saving step that refuses it, with EMPTY_IMAGES.
  auto empty = read_json<std::vector<PastedImageInput>>(nlohmann::json::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Null does not count as an empty list, and one bad element fails the whole list.
  EXPECT_FALSE(read_json<std::vector<PastedImageInput>>(nlohmann::json(nullptr)));
  EXPECT_FALSE(read_json<std::vector<PastedImageInput>>(nlohmann::json::parse(R"([{"mimeType":"x"}])")));
}

// ---- Storing ----------------------------------------------------------------------------------

TEST_F(PastedImages, TypesPayloadFormsAndDisplayNames) {
  // Contains CR, LF and bytes that are not UTF-8, so a text-mode or re-encoding write would change
  // it. The same bytes serve all the rows, which shows that the declared type, not the content,
  // picks the extension.
  const std::string bytes = "\x89PNG\r\n\x1a\n-image-bytes-\xff";
  const std::string b64 = base64_encode(bytes);
  std::string wrapped;
  // Breaks the base64 into lines of 8 characters ending in CR LF, to show that white space inside
  // a payload is dropped.
  for (std::size_t i = 0; i < b64.size(); i += 8) wrapped += b64.substr(i, 8) + "\r\n";

  struct Case {
    PastedImageInput input;
    const char* name;
    const char* extension;
    const char* mime;
  };
  const std::string stamp = std::to_string(kStamp);
  const Case cases[] = {
      {{std::nullopt, " IMAGE/JPG ", b64}, "", "jpg", "image/jpeg"},
      {{"  ", "image/jpeg", "  " + b64 + "\n"}, "", "jpg", "image/jpeg"},
      {{"C:\\Users\\me\\Desktop\\shot.png", "image/png", "data:image/jpeg;base64," + b64}, "shot.png", "png",
       "image/png"},
      {{"/x/y/", "image/webp", wrapped}, "/x/y/", "webp", "image/webp"},
      {{" a\tb\x7f" "c\xC2\x85.gif ", "Image/Gif", b64}, "a_b_c_.gif", "gif", "image/gif"},
      {{"pic.bmp", "image/bmp", b64.substr(0, 4) + "\xE2\x80\x83" + b64.substr(4) + "\xC2\xA0"}, "pic.bmp", "bmp",
       "image/bmp"},
  };
  std::vector<PastedImageInput> inputs;
  for (const Case& c : cases) inputs.push_back(c.input);
  // All rows go in one call, since the position within the request is part of the names checked
  // below.
  auto saved = save(inputs);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const SavedPastedImage& s = (*saved)[i];
    const std::string position = std::to_string(i + 1);
    // An empty name in the table stands for a generated one: the first row expects
    // "pasted-image-1766000000123-1.jpg", with positions counted from 1.
    const std::string expected_name =
        *c.name ? std::string(c.name) : "pasted-image-" + stamp + "-" + position + "." + c.extension;
    EXPECT_EQ(s.name, expected_name) << i;
    EXPECT_EQ(s.mime_type, c.mime) << i;
    EXPECT_EQ(s.size, bytes.size()) << i;
    const fs::path file(s.path);
    EXPECT_EQ(file.parent_path(), upload_dir()) << i;
    // The eight hex digits cannot be predicted, so only their shape is checked.
    EXPECT_TRUE(std::regex_match(file.filename().string(),
                                 std::regex("paste-" + stamp + "-" + position + "-[0-9a-f]{8}\\." + c.extension)))
        << file;
    EXPECT_EQ(slurp(file), bytes) << i;
  }
  EXPECT_EQ(uploads().size(), std::size(cases));

  const auto text = nlohmann::ordered_json::parse(serialize_saved_pasted_images(*saved));
  // Index 2 is the shot.png row. The ordered parse keeps the keys as they were written, so this
  // also fixes their order.
  EXPECT_EQ(text[2].dump(), R"({"name":"shot.png","path":")" + (*saved)[2].path + R"(","size":)" +
                                std::to_string(bytes.size()) + R"(,"mimeType":"image/png"})");
}

TEST_F(PastedImages, WithoutASessionTheAppDataRootHoldsThem) {
  auto saved = save({png("AAEC")}, std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(fs::path((*saved)[0].path).parent_path(), root() / "uploads" / "pasted");
  // "AAEC" is four base64 characters without padding, hence three bytes.
  EXPECT_EQ((*saved)[0].size, 3u);
}

TEST_F(PastedImages, RefusalsCarryTheirCodeAndWriteNothing) {
  const std::string ok = base64_encode("ok");
  struct Case {
    const char* name;
    std::vector<PastedImageInput> images;
    const char* code;
    std::string message;
  };
  // The base64 rules are strict. "AAE" lacks its padding, "AB==" has non-zero bits left over after
  // its single byte, and "-_-_" uses the URL alphabet. A payload that is well formed but has
  // nothing in it gets its own message under the same code.
  const std::vector<Case> cases = {
      {"none", {}, "EMPTY_IMAGES", "No pasted images were provided."},
      {"nine", std::vector<PastedImageInput>(9, png(ok)), "TOO_MANY_IMAGES",
       "Too many pasted images in one request (9 > 8)."},
      {"svg", {{std::nullopt, "image/svg+xml", ok}}, "UNSUPPORTED_MIME",
       "Unsupported pasted image MIME type: image/svg+xml"},
      {"blank type quoted as sent", {{std::nullopt, "  ", ok}}, "UNSUPPORTED_MIME",
       "Unsupported pasted image MIME type:   "},
      {"type checked before payload", {{std::nullopt, "image/tiff", "%%%"}}, "UNSUPPORTED_MIME",
       "Unsupported pasted image MIME type: image/tiff"},
      {"padding missing", {png("AAE")}, "INVALID_BASE64", "Invalid base64 payload: invalid base64"},
      {"trailing bits", {png("AB==")}, "INVALID_BASE64", "Invalid base64 payload: invalid base64"},
      {"url alphabet", {png("-_-_")}, "INVALID_BASE64", "Invalid base64 payload: invalid base64"},
      {"data URL without comma", {png("data:image/png;base64AAAA")}, "INVALID_BASE64",
       "Invalid base64 payload: invalid base64"},
      {"data URL with nothing after the comma", {png("data:image/png;base64,")}, "INVALID_BASE64",
       "Pasted image payload is empty"},
      {"only white space", {png(" \r\n\t ")}, "INVALID_BASE64", "Pasted image payload is empty"},
  };
  for (const Case& c : cases) {
    auto saved = save(c.images);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error(), pasted_image_error(c.code, c.message)) << c.name;
    // Parsing the text separately proves it is a JSON object with exactly these two keys, whatever
    // pasted_image_error does.
    EXPECT_EQ(nlohmann::json::parse(saved.error()), (nlohmann::json{{"code", c.code}, {"message", c.message}}))
        << c.name;
    EXPECT_TRUE(uploads().empty()) << c.name;
    // The number of images is checked before any folder is made. The rows share one home, so these
    // two must stay first in the table: a sessions folder left by another row would fail the
    // check.
    if (std::string_view(c.code) == "EMPTY_IMAGES" || std::string_view(c.code) == "TOO_MANY_IMAGES") {
      EXPECT_FALSE(fs::exists(root() / "sessions")) << c.name;
    }
  }
}

// Base64 of `count` bytes "x", built by repetition ("xxx" is "eHh4").
std::string base64_of_xs(std::size_t count) {
  const std::size_t groups = count / 3;
  // Starts from one group and doubles, so 5 groups grow as 1, 2, 4, 8 and are then cut to 20
  // characters. With no full group the text stays empty and the loop is never entered; doubling an
  // empty string would not end.
  std::string out = groups ? "eHh4" : "";
  while (out.size() / 4 < groups) out += out;
  out.resize(groups * 4);
  // Adds the last 0 to 2 bytes with their padding. For 7 bytes this gives two groups and the
  // encoding of one "x".
  return out + base64_encode(std::string(count % 3, 'x'));
}

TEST_F(PastedImages, SizeLimitIsInclusive) {
  // Compares the shortcut with the real encoder first, so that a failure below points to the limit
  // and not to the helper.
  ASSERT_EQ(base64_of_xs(7), base64_encode("xxxxxxx"));
  auto at_limit = save({png(base64_of_xs(kMaxPastedImageBytes))});
  ASSERT_TRUE(at_limit) << at_limit.error().substr(0, 200);
  EXPECT_EQ((*at_limit)[0].size, kMaxPastedImageBytes);
  EXPECT_EQ(fs::file_size((*at_limit)[0].path), kMaxPastedImageBytes);

  // One byte more than the limit is enough for a refusal, and the message reports the decoded
  // size, not the length of the base64 text.
  auto over = save({png(base64_of_xs(kMaxPastedImageBytes + 1))});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), pasted_image_error("IMAGE_TOO_LARGE_OR_EMPTY",
                                             "Pasted image exceeds size limit (20971521 bytes > 20971520 bytes)"));
  // Just the accepted image is on disk; the refused one left nothing.
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(PastedImages, EarlierImagesStayWhenALaterOneFails) {
  // The first two payloads decode to three bytes each and the third lacks padding. Images are
  // stored one after another with no rollback, so the caller gets an error although two files
  // remain.
  auto saved = save({png("AAAA"), png("AQID"), png("AQI")});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), pasted_image_error("INVALID_BASE64", "Invalid base64 payload: invalid base64"));
  const auto files = uploads();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(slurp(files[0]).size() + slurp(files[1]).size(), 6u);
}

TEST_F(PastedImages, FolderAndWriteFailures) {
  // A file where the uploads folder should be.
  const fs::path session = root() / "sessions" / "blocked";
  fs::create_directories(session);
  // A plain file in place of a parent folder makes creating "pasted" below it fail.
  std::ofstream(session / "uploads") << "file";
  auto blocked = save({png("AAAA")}, "blocked");
  ASSERT_FALSE(blocked);
  const auto error = nlohmann::json::parse(blocked.error());
  EXPECT_EQ(error["code"], "CREATE_UPLOAD_DIR_FAILED");
  // Only the part before the system's own error text is pinned.
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("Failed to create upload directory '" +
                                                               (session / "uploads" / "pasted").string() + "': "))
      << error;

  // The upload folder leads to /proc, where no file can be created: no image, no leftover.
  const fs::path unwritable = root() / "sessions" / "proc";
  fs::create_directories(unwritable / "uploads");
  // The link already leads to a directory, so preparing the folder succeeds and the failure moves
  // on to writing the file.
  fs::create_directory_symlink("/proc", unwritable / "uploads" / "pasted");
  auto failed = save({png("AAAA")}, "proc");
  ASSERT_FALSE(failed);
  const auto write_error = nlohmann::json::parse(failed.error());
  EXPECT_EQ(write_error["code"], "WRITE_FAILED");
  const std::string message = write_error["message"];
  // The message names the path through the session folder, not the /proc target behind the link.
  const std::string prefix =
      "Failed to write pasted image '" + (unwritable / "uploads" / "pasted").string() + "/paste-";
  EXPECT_TRUE(message.starts_with(prefix)) << message;
  EXPECT_NE(message.find(".png': "), std::string::npos) << message;
}

TEST_F(PastedImages, WorkspaceErrorsPassUnchanged) {
  const fs::path file_home = home_.path() / "not-a-folder";
  std::ofstream(file_home) << "x";
  // HOME now names a plain file, so no app data root can exist below it. The override lasts until
  // the end of the test.
  ScopedEnv home("HOME", file_home.string());
  auto saved = save({png("AAAA")}, std::nullopt);
  ASSERT_FALSE(saved);
  // The text arrives bare, without the JSON code and message that the image errors carry.
  EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace halvet
