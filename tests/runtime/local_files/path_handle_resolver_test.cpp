#include "runtime/local_files/path_handle_resolver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

TEST(PathHandleResolver, BuiltinResolvesRegisteredHandlesWithinTheirFolders) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "ws" / "sub");
  fs::create_directories(root / "skill");
  std::ofstream(root / "upload.txt") << "x";
  fs::create_directory_symlink(root, root / "skill" / "up");

  LiveSessionRuntime s;
  s.folder = root / "ws";
  s.path_handles["@upload:a"] = PathHandleEntry{root / "upload.txt", PathHandleKind::upload, true, false, false};
  s.path_handles["@skillfs:k"] = PathHandleEntry{root / "skill", PathHandleKind::skill, true, false, false};

  struct Case {
    std::string text;
    FsPathIntent intent;
    std::string path;   // expected on success
    std::string error;  // expected text, or the code of a JSON error object
  };
  const Case cases[] = {
      {"@SESSION/sub/new.md", FsPathIntent::write, (root / "ws" / "sub" / "new.md").string(), ""},
      {"@session", FsPathIntent::read, (root / "ws").string(), ""},
      {"@upload:a", FsPathIntent::read, (root / "upload.txt").string(), ""},
      {"@upload:a/x", FsPathIntent::read, "",
       "PATH_HANDLE_SCOPE_VIOLATION: handle '@upload:a' points to file and cannot take suffix 'x'"},
      {"@skillfs:k/docs/a.md", FsPathIntent::write, "", "PATH_HANDLE_INTENT_MISMATCH"},
      {"@skillfs:other/a.md", FsPathIntent::read, "", "PATH_HANDLE_NOT_FOUND"},
      {"@skillfs:k/up/upload.txt", FsPathIntent::read, "",
       "PATH_HANDLE_SCOPE_VIOLATION: resolved read path '" + (root / "skill" / "up" / "upload.txt").string() +
           "' escapes handle root '" + (root / "skill").string() + "' for '@skillfs:k'"},
      {"session/x", FsPathIntent::read, "",
       "PATH_HANDLE_REQUIRED: expected handle reference like '@session/...', got 'session/x'"},
  };
  for (const auto& c : cases) {
    auto r = resolve_path_handle(s, c.text, c.intent);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->string(), c.path);
    } else if (c.error.starts_with("PATH_HANDLE_") && c.error.find(':') == std::string::npos) {
      ASSERT_FALSE(r) << c.text;
      const auto object = nlohmann::json::parse(r.error());
      EXPECT_EQ(object.at("error"), c.error);
      EXPECT_EQ(object.at("error_code"), c.error);
      EXPECT_EQ(object.at("retryable"), false);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace halvet
