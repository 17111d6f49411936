#pragma once
// A session folder with a live record for files tool tests: "@session/..." resolves into
// root(), and call() runs the tool's entry on the record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/session/live_session.h"
#include "support/test_support.h"
#include "tools/files/files_tool.h"

namespace halvet::testing {

class FilesSessionTest : public ::testing::Test {
 protected:
  FilesSessionTest() {
    root_ = std::filesystem::canonical(dir_.path()) / "session";
    std::filesystem::create_directories(root_);
    rt_.session_id = "s1";
    rt_.folder = root_;
  }

  const std::filesystem::path& root() const { return root_; }

  Result<Json> call(const Json& args) { return execute_files_tool(rt_, args); }
  Json call_ok(const Json& args) {
    auto r = call(args);
    EXPECT_TRUE(r) << args.dump() << " -> " << (r ? std::string() : r.error());
    return r ? *r : Json();
  }
  std::string call_err(const Json& args) {
    auto r = call(args);
    EXPECT_FALSE(r) << args.dump() << " -> " << (r ? r->dump() : std::string());
    return r ? std::string() : r.error();
  }

  // Writes a file below the session folder (or anywhere for an absolute path).
  std::filesystem::path put(const std::filesystem::path& rel, std::string_view bytes = "x") {
    const std::filesystem::path p = rel.is_absolute() ? rel : root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // Registers a handle of `kind` naming `path`.
  void add_handle(const std::string& name, const std::filesystem::path& path, PathHandleKind kind,
                  bool writable = false) {
    rt_.path_handles[name] = PathHandleEntry{.resolved_path = path, .kind = kind, .readable = true, .writable = writable};
  }

  // The session's saved runtime file, or null when none was written.
  Json saved_runtime() const {
    const std::string text = slurp(root_ / "session.runtime.json");
    return text.empty() ? Json() : Json::parse(text);
  }

  TempDir dir_;
  std::filesystem::path root_;
  LiveSessionRuntime rt_;
};

}  // namespace halvet::testing
