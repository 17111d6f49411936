#include "runtime/local_files/local_path_resolution.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/local_files/path_handle_resolver.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

fs::path touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// Own HOME (so the app data root and "~" stay inside it) and a workspace folder.
class LocalPaths : public testing::IsolatedHomeTest {
 protected:
  fs::path home = fs::canonical(home_.path());
  fs::path ws = home / "ws";
  fs::path app_root = home / "Documents" / "Halvet";

  void SetUp() override { fs::create_directories(ws); }

  LiveSessionRuntime session_at(const fs::path& folder) {
    LiveSessionRuntime s;
    s.session_id = "s1";
    s.folder = folder;
    return s;
  }
  Result<fs::path> resolve(std::string path, std::optional<std::string> base_dir = std::nullopt,
                           const LiveSessionRuntime* session = nullptr) {
    LocalPathRequest r;
    r.path = std::move(path);
    r.base_dir = std::move(base_dir);
    r.session = session;
    return resolve_local_path(r);
  }
  std::string not_found_checked(const std::string& path) const {
    return "File not found: " + path + " (checked " + app_root.string() + " and other locations)";
  }
};

TEST_F(LocalPaths, SessionHandleJoinsOntoWorkspaceOrSearchesBySuffix) {
  touch(ws / "output" / "a.png");
  EXPECT_EQ(resolve("@session/output/a.png", ws.string()).value(), ws / "output" / "a.png");
  // Upper-case root, blanks around: the same file.
  EXPECT_EQ(resolve("  @Session/output/a.png ", ws.string()).value(), ws / "output" / "a.png");
  // A session whose folder holds it: found without base_dir.
  const auto session = session_at(ws);
  EXPECT_EQ(resolve("@session/output/a.png", std::nullopt, &session).value(), ws / "output" / "a.png");
  // No suffix: the workspace itself.
  EXPECT_EQ(resolve("@session", ws.string()).value(), ws);

  // Missing where the text says: the one file under the workspace ending in output/b.png.
  touch(ws / "run1" / "output" / "b.png");
  EXPECT_EQ(resolve("@session/output/b.png", ws.string()).value(), ws / "run1" / "output" / "b.png");
  touch(ws / "deep" / "run2" / "output" / "b.png");
  EXPECT_EQ(resolve("@session/output/b.png", ws.string()).error(), "File not found: @session/output/b.png");

  // One suffix component: no search, although a single match exists.
  touch(ws / "sub" / "c.png");
  EXPECT_EQ(resolve("@session/c.png", ws.string()).error(), "File not found: @session/c.png");
  // The suffix search uses base_dir only, never the session folder.
  touch(ws / "r" / "out" / "d.md");
  EXPECT_EQ(resolve("@session/out/d.md", std::nullopt, &session).error(),
            "Session handle '@session/out/d.md' requires a session workspace");
}

TEST_F(LocalPaths, HandleErrors) {
  struct Case {
    std::string path;
    std::optional<std::string> base_dir;
    std::string error;
  };
  const Case cases[] = {
      {"@skillfs:x/y.md", std::nullopt, "Unsupported local preview handle: @skillfs:x (session context required)"},
      {"@session/x", std::nullopt, "Session handle '@session/x' requires a session workspace"},
      {"@session/x", "   ", "Session handle '@session/x' requires a session workspace"},
      {"@session/x", "rel/dir", "Session workspace must be an absolute path, got 'rel/dir'"},
      {"@session/../x", ws.string(), "PATH_HANDLE_SCOPE_VIOLATION: handle suffix '../x' cannot use '..'"},
      {"@/a", ws.string(), "PATH_HANDLE_REQUIRED: invalid handle '@/a'"},
      {"@session/x", ws.string(), "File not found: @session/x"},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.path, c.base_dir);
    ASSERT_FALSE(r) << c.path << " -> " << r->string();
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
}

TEST_F(LocalPaths, SessionHandleTableDecidesOtherRoots) {
  auto session = session_at(ws);
  const fs::path skill = touch(home / "skills" / "rep" / "docs" / "a.md").parent_path().parent_path();
  session.path_handles["@skillfs:rep"] = PathHandleEntry{skill, PathHandleKind::skill, true, false, false};
  session.path_handles["@hidden"] = PathHandleEntry{skill, PathHandleKind::skill, false, false, false};

  EXPECT_EQ(resolve("@skillfs:rep/docs/a.md", std::nullopt, &session).value(), skill / "docs" / "a.md");

  struct Case {
    std::string path;
    std::string code;
  };
  for (const Case& c : {Case{"@skillfs:nope/a.md", "PATH_HANDLE_NOT_FOUND"},
                        Case{"@hidden/docs/a.md", "PATH_HANDLE_INTENT_MISMATCH"}}) {
    auto r = resolve(c.path, ws.string(), &session);
    ASSERT_FALSE(r) << c.path;
    const auto object = nlohmann::json::parse(r.error());
    EXPECT_EQ(object.at("error"), c.code);
    EXPECT_EQ(object.at("requested_intent"), "read");
    EXPECT_EQ(object.at("requested_handle"), c.path.substr(0, c.path.find('/')));
  }
}

TEST_F(LocalPaths, ResolverErrorsPassExceptForSessionRoot) {
  // The session's own workspace reaches out through a link, so the resolver refuses
  // "@session/docs/..."; the front end's workspace still serves the session root.
  fs::create_directories(home / "elsewhere");
  fs::create_directories(home / "ws2");
  fs::create_directory_symlink(home / "elsewhere", home / "ws2" / "docs");
  const auto session = session_at(home / "ws2");
  touch(ws / "docs" / "a.md");
  auto kept = resolve("@session/docs/a.md", ws.string(), &session);
  auto passed = resolve("@folder:m/a.md", ws.string(), &session);
  EXPECT_EQ(kept.value(), ws / "docs" / "a.md");
  ASSERT_FALSE(passed);
  EXPECT_EQ(nlohmann::json::parse(passed.error()).at("error"), "PATH_HANDLE_NOT_FOUND");
}

TEST_F(LocalPaths, HandleSuffixThroughLinkOutOfWorkspaceIsRefused) {
  touch(home / "secret.txt");
  fs::create_directory_symlink(home, ws / "out");
  const std::string violation = "PATH_HANDLE_SCOPE_VIOLATION: handle suffix 'out/secret.txt' resolves outside its root";
  EXPECT_EQ(resolve("@session/out/secret.txt", ws.string()).error(), violation);
  const auto session = session_at(ws);
  EXPECT_EQ(resolve("@session/out/secret.txt", std::nullopt, &session).error(), violation);
  // Missing behind the link: still outside.
  EXPECT_EQ(resolve("@session/out/missing.txt", ws.string()).error(),
            "PATH_HANDLE_SCOPE_VIOLATION: handle suffix 'out/missing.txt' resolves outside its root");
  // A link that stays inside the workspace is fine.
  touch(ws / "real" / "in.txt");
  fs::create_directory_symlink(ws / "real", ws / "alias");
  EXPECT_EQ(resolve("@session/alias/in.txt", ws.string()).value(), ws / "alias" / "in.txt");
  // Absolute paths keep their wide reach.
  EXPECT_EQ(resolve((ws / "out" / "secret.txt").string()).value(), ws / "out" / "secret.txt");
}

TEST_F(LocalPaths, RelativePathsUnderSearchRoots) {
  const fs::path other = home / "other";
  touch(ws / "report.md", "one");
  touch(other / "report.md", "two");
  LocalPathRequest r;
  r.path = "report.md";
  r.base_dir = ws.string();
  r.base_dirs = {other.string()};
  EXPECT_EQ(resolve_local_path(r).error(), "Relative path 'report.md' is ambiguous across multiple local roots");

  // One folder in two spellings: one file, returned canonical.
  r.base_dirs = {(home / "." / "ws").string(), "  "};
  EXPECT_EQ(resolve_local_path(r).value(), ws / "report.md");

  // A related file's folder joins the roots, also when that file itself is missing.
  r = {};
  r.path = "report.md";
  r.base_refs = {"", (other / "missing.txt").string()};
  EXPECT_EQ(resolve_local_path(r).value(), other / "report.md");
  // A relative ref is looked up under base_dir/base_dirs; its folder then joins the roots.
  touch(other / "sub" / "d3q-only.md");
  r.path = "d3q-only.md";
  r.base_dir = other.string();
  r.base_refs = {"sub/ref.txt"};
  EXPECT_EQ(resolve_local_path(r).error(), not_found_checked("d3q-only.md"));
  touch(other / "sub" / "ref.txt");
  EXPECT_EQ(resolve_local_path(r).value(), other / "sub" / "d3q-only.md");
  // A ref failing as a handle fails the whole resolution.
  r.base_refs = {"@skillfs:x/y"};
  EXPECT_EQ(resolve_local_path(r).error(), "Unsupported local preview handle: @skillfs:x (session context required)");
}

TEST_F(LocalPaths, HomeRelativeAndFixedFolders) {
  EXPECT_EQ(resolve("~/notes.txt").error(), not_found_checked("~/notes.txt"));
  touch(home / "notes.txt");
  EXPECT_EQ(resolve("~/notes.txt").value(), home / "notes.txt");

  // The app data root, then the shell's workspaces folder.
  const std::string unique = "d3-fixed-" + std::to_string(::getpid());
  touch(app_root / unique / "a.txt");
  EXPECT_EQ(resolve(unique + "/a.txt").value(), app_root / unique / "a.txt");
  LocalPathRequest r;
  r.path = unique + "/b.txt";
  r.app_data_dir = home / "share" / "com.halvet.desktop";
  touch(*r.app_data_dir / "workspaces" / unique / "b.txt");
  EXPECT_EQ(resolve_local_path(r).value(), *r.app_data_dir / "workspaces" / unique / "b.txt");
}

TEST_F(LocalPaths, ImageSearchInSessionWorkspace) {
  touch(ws / "tool_results" / "t1" / "charts" / "fig.png");
  touch(ws / "sub" / "d3q-fig.png");
  EXPECT_EQ(resolve("charts/fig.png", ws.string()).value(), ws / "tool_results" / "t1" / "charts" / "fig.png");
  const auto session = session_at(ws);
  EXPECT_EQ(resolve("charts/fig.png", std::nullopt, &session).value(),
            ws / "tool_results" / "t1" / "charts" / "fig.png");
  // A bare file name is not searched for.
  EXPECT_EQ(resolve("d3q-fig.png", ws.string()).error(), not_found_checked("d3q-fig.png"));
  // Not an image: no search either.
  touch(ws / "t2" / "d3q" / "data.csv");
  EXPECT_EQ(resolve("d3q/data.csv", ws.string()).error(), not_found_checked("d3q/data.csv"));
  EXPECT_EQ(resolve("charts/../fig.png", ws.string()).error(),
            "PATH_HANDLE_SCOPE_VIOLATION: handle suffix 'charts/../fig.png' cannot use '..'");
}

TEST_F(LocalPaths, SuffixSearchTakesRegularFilesOnlyAndNeverFollowsLinks) {
  const fs::path root = home / "tree";
  touch(root / "a" / "Out" / "x.txt");
  touch(home / "elsewhere" / "out" / "x.txt");
  fs::create_directory_symlink(home / "elsewhere", root / "link_dir");
  fs::create_directories(root / "b" / "out");
  fs::create_symlink(root / "a" / "Out" / "x.txt", root / "b" / "out" / "x.txt");
  EXPECT_EQ(find_unique_file_by_suffix(root, "out/x.txt"), std::nullopt);  // case-sensitive; links skipped
  EXPECT_EQ(find_unique_file_by_suffix(root, "Out/x.txt"), root / "a" / "Out" / "x.txt");
  EXPECT_EQ(find_unique_file_by_suffix(root, "x.txt"), root / "a" / "Out" / "x.txt");
  EXPECT_EQ(find_unique_file_by_suffix(root, "a/Out/x.txt/more"), std::nullopt);
  EXPECT_EQ(find_unique_file_by_suffix(root, "tree/a/Out/x.txt"), std::nullopt);  // above the root
  EXPECT_EQ(find_unique_file_by_suffix(home / "missing", "x.txt"), std::nullopt);
  // The root itself may be a link.
  fs::create_directory_symlink(root / "a", home / "root_link");
  EXPECT_EQ(find_unique_file_by_suffix(home / "root_link", "Out/x.txt"), home / "root_link" / "Out" / "x.txt");
}

// /tmp is shared: a file there counts only when the user owns it and every folder on the
// way, and no link is crossed.
class SharedTmp : public LocalPaths {
 protected:
  std::string name = "halvet-d3-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  fs::path dir = fs::path("/tmp") / name;
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(SharedTmp, FallbackTakesOnlyOwnFilesWithoutLinks) {
  touch(dir / "own.txt");
  EXPECT_EQ(resolve(name + "/own.txt").value(), dir / "own.txt");
  fs::create_symlink(dir / "own.txt", dir / "link.txt");
  EXPECT_EQ(resolve(name + "/link.txt").error(), not_found_checked(name + "/link.txt"));
  EXPECT_FALSE(owned_under_shared_tmp(name + "/../" + name + "/own.txt"));
  EXPECT_TRUE(owned_under_shared_tmp(name + "/own.txt"));
  if (::geteuid() == 0) {
    // Root can hand the folder to another user, as another user's planted folder would be.
    touch(dir / "sub" / "planted.txt");
    ASSERT_EQ(::chown((dir / "sub").c_str(), 65534, 65534), 0);
    EXPECT_EQ(resolve(name + "/sub/planted.txt").error(), not_found_checked(name + "/sub/planted.txt"));
  }
}

}  // namespace
}  // namespace halvet
