/*
 * Checks the gatekeeping for files shared through the hub: HTML pages from a session folder, skill
 * packages from the exports folder, and packages staged for import. The fixture sets up a
 * temporary hub home with one session, and the tests place good and bad files around it. Each bad
 * input has to come back with its own error code, so the expected codes also pin down which check
 * runs first. The last test covers how the request records are read from JSON, as objects and as
 * arrays.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hub/hub_shared_resources.h"
#include "hub/hub_test_support.h"
#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/json_records.h"
#include "runtime/app_paths.h"
#include "runtime/session/session_folders.h"
#include "support/zip_writer.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Makes a file of an exact size by seeking to the last byte and writing only that one, so files at
// the size limits are quick to create. The size must be at least 1, since the seek goes to size -
// 1.
void put_bytes(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.seekp(static_cast<std::streamoff>(size) - 1);
  out.put('x');
}

class SharedResourcesTest : public ::testing::Test {
 protected:
  SharedResourcesTest() {
    // The folder name has to match the session_id used in the requests below.
    session_ = *sessions_dir() / "s-1";
    fs::create_directories(session_);
    std::ofstream(session_ / "meta.json") << "{}";
    exports_ = *skill_exports_dir();
  }
  Result<fs::path> html(std::string file_path, std::optional<std::string> base_dir = std::nullopt) {
    PrepareSharedResourceUploadFileRequest request;
    request.session_id = "s-1";
    request.file_path = std::move(file_path);
    request.base_dir = std::move(base_dir);
    return prepare_session_file_upload(request);
  }

  // Declared first so that the temporary home is in place before the constructor asks for the
  // sessions and exports folders.
  testing::HubHome hub_;
  fs::path session_;
  fs::path exports_;
};

TEST_F(SharedResourcesTest, SessionFilesAreFoundInsideTheSessionOnly) {
  testing::TempDir outside;
  put_bytes(session_ / "page.html", 10);
  // A second page.html, so that the same relative path exists under two base folders.
  put_bytes(session_ / "sub" / "page.html", 10);
  put_bytes(session_ / "notes.txt", 10);
  put_bytes(outside.path() / "x.html", 10);
  // The link lies inside the session but points out of it. It must be refused for being a link,
  // even though its own path looks fine.
  fs::create_symlink(outside.path() / "x.html", session_ / "link.html");
  struct Case {
    std::string path;
    std::optional<std::string> base_dir;
    std::string expected;  // empty: success
  };
  // "@session/" stands for the session folder, and climbing out of it is refused. A plain relative
  // path is tried against the session and against base_dir: with "sub" two different files match,
  // so the answer is ambiguous; with the session folder itself as base both candidates are the
  // same file, and it succeeds.
  const std::vector<Case> cases = {
      {"@session/page.html", std::nullopt, ""},
      {"@session/../x.html", std::nullopt, "SHARED_RESOURCE_UNSAFE_RELATIVE_PATH"},
      {"@session/", std::nullopt, "SHARED_RESOURCE_UNSAFE_RELATIVE_PATH"},
      {"@session", std::nullopt, "SHARED_RESOURCE_FILE_PATH_REQUIRED"},
      {"page.html", "sub", "SHARED_RESOURCE_RELATIVE_PATH_AMBIGUOUS: page.html"},
      {"page.html", session_.string(), ""},
      {"link.html", std::nullopt, "SHARED_RESOURCE_FILE_SYMLINK_NOT_ALLOWED"},
      {"notes.txt", std::nullopt, "SHARED_RESOURCE_FILE_TYPE_UNSUPPORTED"},
      {(outside.path() / "x.html").string(), std::nullopt, "SHARED_RESOURCE_FILE_OUTSIDE_SESSION"},
      {"missing.html", std::nullopt, "SHARED_RESOURCE_FILE_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<fs::path> got = html(c.path, c.base_dir);
    if (c.expected.empty()) {
      ASSERT_TRUE(got) << got.error();
      // The result is a resolved path, so the expected one is resolved too; the temporary folder
      // may itself lie behind a link.
      EXPECT_EQ(*got, fs::canonical(session_ / "page.html"));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.expected);
    }
  }
}

TEST_F(SharedResourcesTest, SizeLimitsAtTheLimitAndOneByteOver) {
  put_bytes(session_ / "full.html", kSharedHtmlMaxBytes);
  // The .htm ending is accepted as HTML, so size is the only thing wrong with this file.
  put_bytes(session_ / "over.htm", kSharedHtmlMaxBytes + 1);
  PrepareSharedResourceUploadFileRequest request;
  request.session_id = "s-1";
  request.file_path = "full.html";
  Result<SharedResourceUploadPayload> full = prepare_shared_resource_upload(request);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->file_size, kSharedHtmlMaxBytes);
  EXPECT_EQ(full->content_type, "text/html");
  request.file_path = "over.htm";
  EXPECT_EQ(prepare_shared_resource_upload(request).error(), "SHARED_RESOURCE_FILE_TOO_LARGE");
  // The file is still too large, but the share type is what gets reported, so that check comes
  // before the size check.
  request.share_type = "zip";
  EXPECT_EQ(prepare_shared_resource_upload(request).error(), "SHARED_RESOURCE_SHARE_TYPE_UNSUPPORTED");
}

TEST_F(SharedResourcesTest, SkillPackagesMustLieInTheExportsFolderAndHoldSkillMd) {
  testing::TempDir outside;
  // SKILL.md may lie in a subfolder of the package.
  testing::write_zip(exports_ / "good.zip", {{"deep/SKILL.md", "x"}});
  testing::write_zip(exports_ / "bare.zip", {{"README.md", "x"}});
  // This package does hold SKILL.md, so the climbing entry is the only reason left to refuse it.
  testing::write_zip(exports_ / "climb.skill", {{"../x", "x"}, {"SKILL.md", "x"}});
  testing::write_zip(outside.path() / "out.zip", {{"SKILL.md", "x"}});
  // Not an archive at all. It is still reported as too large, which shows that the size is checked
  // before the content is read.
  put_bytes(exports_ / "big.zip", kSharedPackageMaxBytes + 1);
  fs::create_symlink(outside.path() / "out.zip", exports_ / "link.zip");
  // The path must be absolute: "good.zip" is refused even though a file of that name lies in the
  // exports folder. The link leads to a valid package outside and is refused as a link.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(exports_ / "good.zip").string(), ""},
      {"good.zip", "SHARED_RESOURCE_SKILL_PACKAGE_OUTSIDE_EXPORTS"},
      {(outside.path() / "out.zip").string(), "SHARED_RESOURCE_SKILL_PACKAGE_OUTSIDE_EXPORTS"},
      {(exports_ / "link.zip").string(), "SHARED_RESOURCE_FILE_SYMLINK_NOT_ALLOWED"},
      {(exports_ / "big.zip").string(), "SHARED_RESOURCE_FILE_TOO_LARGE"},
      {(exports_ / "bare.zip").string(), "SHARED_RESOURCE_SKILL_PACKAGE_SKILL_MD_REQUIRED"},
      {(exports_ / "climb.skill").string(), "SHARED_RESOURCE_SKILL_PACKAGE_PATH_FORBIDDEN"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    Result<fs::path> got = prepare_skill_package_upload(path);
    if (expected.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), expected);
    }
  }
}

TEST_F(SharedResourcesTest, StagingChecksItsInputInOrderAndWritesNothingOnFailure) {
  testing::TempDir scratch;
  testing::write_zip(scratch.path() / "p.zip", {{"SKILL.md", "x"}});
  const std::string package = base64_encode(*read_file_bytes(scratch.path() / "p.zip"));
  // "ab" encodes to "YWI="; dropping the last character leaves valid letters without padding,
  // which the decoder must refuse.
  std::string unpadded = base64_encode("ab");
  unpadded.pop_back();
  const auto request = [](std::string code, std::string name, std::string type, std::string data) {
    return StageSharedSkillPackageRequest{std::move(code), std::move(name), std::move(type), std::move(data)};
  };
  // Each request has one fault and is otherwise in order, so its code names the check that caught
  // it. The codes ending in a colon are followed by details from the decoder or the archive
  // reader.
  const std::vector<std::pair<StageSharedSkillPackageRequest, std::string>> cases = {
      {request("  ", "a.zip", "application/zip", package), "SHARED_SKILL_IMPORT_SHARE_CODE_REQUIRED"},
      {request("!!", "a.zip", "application/zip", package), "SHARED_SKILL_IMPORT_SHARE_CODE_INVALID"},
      {request("c", "a.zip", "text/html", package), "SHARED_SKILL_IMPORT_CONTENT_TYPE_UNSUPPORTED"},
      {request("c", "dir/", "application/zip", package), "SHARED_SKILL_IMPORT_FILENAME_INVALID"},
      {request("c", "a.txt", "application/zip", package), "SHARED_SKILL_IMPORT_FILE_TYPE_UNSUPPORTED"},
      {request("c", "a.zip", "application/zip", unpadded), "SHARED_SKILL_IMPORT_BASE64_INVALID: "},
      {request("c", "a.zip", "application/zip", ""), "SHARED_SKILL_IMPORT_FILE_EMPTY"},
      {request("c", "a.zip", "application/zip", base64_encode("not a zip")), "SHARED_RESOURCE_SKILL_PACKAGE_ZIP_INVALID: "},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(expected);
    Result<StagedSharedSkillPackage> got = stage_skill_package_import(input);
    ASSERT_FALSE(got);
    // Compares only the start, so the wording of those details may change.
    EXPECT_TRUE(got.error().starts_with(expected)) << got.error();
  }
  const fs::path imports = hub_.home.cache_dir() / "skill-imports";
  // The folder may not have been created yet, and is_empty would throw in that case, so existence
  // is tested first.
  EXPECT_TRUE(!fs::exists(imports) || fs::is_empty(imports));

  // Two identical requests must get paths of their own, so that one import cannot overwrite the
  // other. They also show that the generic content type and the .skill ending are accepted.
  Result<StagedSharedSkillPackage> first = stage_skill_package_import(request("c", "a.skill", "application/octet-stream", package));
  Result<StagedSharedSkillPackage> second = stage_skill_package_import(request("c", "a.skill", "application/octet-stream", package));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->path, second->path);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(imports)) names.push_back(e.path().filename());
  EXPECT_EQ(names.size(), 2u);  // no temporary file left
}

TEST(SharedResourceRecords, ObjectAndArrayForms) {
  const auto read = [](const char* text) { return parse_json_as<PrepareSharedResourceUploadFileRequest>(text); };
  // Unknown keys are ignored, and a missing share_type becomes "html".
  Result<PrepareSharedResourceUploadFileRequest> minimal = read(R"({"file_path":"a.html","session_id":"s","other":1})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->share_type, "html");
  EXPECT_FALSE(minimal->base_dir);
  EXPECT_FALSE(read(R"({"session_id":"s"})"));
  // Null is not the same as missing: share_type may be left out but not be null, while the
  // optional base_dir and base_dirs accept null.
  EXPECT_FALSE(read(R"({"file_path":"a","share_type":null})"));
  EXPECT_TRUE(read(R"({"file_path":"a","base_dir":null,"base_dirs":null})"));
  // In array form the fields go by position and optional ones at the end may be left out. The path
  // comes third and is required, so two items are too few.
  EXPECT_TRUE(read(R"(["skill","","/x.zip"])"));
  EXPECT_FALSE(read(R"(["skill",""])"));
  EXPECT_FALSE(parse_json_as<StageSharedSkillPackageRequest>(R"({"share_code":"c","filename":"f","content_type":"t"})"));
  // Empty data passes here because the record only needs the field to be present; it is staging
  // that refuses it, as SHARED_SKILL_IMPORT_FILE_EMPTY.
  EXPECT_TRUE(parse_json_as<StageSharedSkillPackageRequest>(R"(["c","f","t",""])"));
}

}  // namespace
}  // namespace halvet
