/*
 * Runs the app's path helpers against real folders in a temporary home and compares both the
 * returned paths and what ends up on disk. One table of folder helpers is walked twice, first to
 * see the folders created and then to see errors come back when a file blocks the root. Further
 * tests cover the layout for a workspace folder, whose id is a slug plus a hash, and for a named
 * skill, whose id is the name with a prefix. Error texts are compared exactly, so their wording is
 * held fixed too.
 */
#include <gtest/gtest.h>

#include "infra/crypto.h"
#include "infra/files.h"
#include "runtime/app_paths.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A temporary HOME; root() is where the app data root lands.
class AppPathsTest : public testing::IsolatedHomeTest {
 protected:
  fs::path root() const { return home_.path() / "Documents" / "Halvet"; }
};

using Helper = Result<fs::path> (*)();
struct FolderCase {
  const char* name;
  Helper helper;
  const char* below_root;
};

// A row added here is checked for creation and for error handling at once. Row order does not
// matter, because the creation test clears the tree before each row. The runtime_bin_dir row
// spells out its target folder, so the table holds only for a build with that target.
const FolderCase kFolders[] = {
    {"sessions_dir", sessions_dir, "sessions"},
    {"skills_dir", skills_dir, "skills"},
    {"hub_skills_dir", hub_skills_dir, ".skills"},
    {"hub_skills_state_dir", hub_skills_state_dir, ".skills/.state"},
    {"app_workspaces_dir", app_workspaces_dir, "workspaces"},
    {"long_term_memory_dir", long_term_memory_dir, "memory/long_term"},
    {"skill_exports_dir", skill_exports_dir, "exports/skills"},
    {"mcp_dir", mcp_dir, "mcp"},
    {"runtime_root", runtime_root, "runtime"},
    {"runtime_bin_root", runtime_bin_root, "runtime/bin"},
    {"runtime_bin_dir", runtime_bin_dir, "runtime/bin/x86_64-unknown-linux-gnu"},
    {"runtime_cache_dir", runtime_cache_dir, "runtime/cache"},
    {"uv_cache_dir", uv_cache_dir, "runtime/cache/uv"},
    {"python_cache_dir", python_cache_dir, "runtime/cache/python"},
    {"managed_python_dir", managed_python_dir, "runtime/python"},
    {"runtime_workspaces_dir", runtime_workspaces_dir, "runtime/workspaces"},
    {"shared_envs_dir", shared_envs_dir, "runtime/shared-envs"},
    {"shared_env_locks_dir", shared_env_locks_dir, "runtime/shared-envs/locks"},
    {"shared_env_workspace_dir", shared_env_workspace_dir, "runtime/shared-envs/workspace"},
    {"shared_env_quarantine_dir", shared_env_quarantine_dir, "runtime/shared-envs/quarantine"},
    {"system_python_dir", system_python_dir, "runtime/system-python"},
};

TEST_F(AppPathsTest, EveryFolderHelperRecreatesItsFolderOnEachCall) {
  for (const auto& c : kFolders) {
    SCOPED_TRACE(c.name);
    // Nothing is cached: each call rebuilds the chain from an empty home.
    fs::remove_all(home_.path() / "Documents");
    const auto dir = c.helper();
    ASSERT_TRUE(dir) << dir.error();
    // For uv_cache_dir this means five levels made from nothing: Documents, Halvet, runtime, cache
    // and uv.
    EXPECT_EQ(*dir, root() / c.below_root);
    EXPECT_TRUE(fs::is_directory(*dir));
  }
}

TEST_F(AppPathsTest, ToolPathsCreateTheirFolderButNotTheFile) {
  const auto dir = root() / "runtime" / "bin" / "x86_64-unknown-linux-gnu";
  EXPECT_EQ(runtime_uv_path(), dir / "uv");
  EXPECT_EQ(runtime_uvx_path(), dir / "uvx");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(AppPathsTest, ErrorsPassThroughTheChainUnchanged) {
  // A file where the root should be: every helper reports the root's error.
  ASSERT_TRUE(write_file_atomic(home_.path() / "Documents", "x"));
  for (const auto& c : kFolders) {
    SCOPED_TRACE(c.name);
    const auto dir = c.helper();
    ASSERT_FALSE(dir);
    // Documents is a file, so making Halvet beneath it fails with error 20. Further down, a file
    // holds the very name of the wanted folder, which gives error 17 instead.
    EXPECT_EQ(dir.error(), "Not a directory (os error 20)");
  }
  EXPECT_EQ(runtime_uv_path().error(), "Not a directory (os error 20)");
  EXPECT_EQ(runtime_paths().error(), "Not a directory (os error 20)");
  EXPECT_EQ(workspace_runtime_layout(home_.path() / "ws").error(), "Not a directory (os error 20)");
  EXPECT_EQ(skill_runtime_layout("pdf").error(), "Not a directory (os error 20)");
  // The app root is checked before the workspace folder is created, so the failed call above
  // leaves no stray ws folder.
  EXPECT_FALSE(fs::exists(home_.path() / "ws"));

  // A file in the middle of the chain: the helpers below it fail, the others work.
  fs::remove(home_.path() / "Documents");
  ASSERT_TRUE(create_dir_all(root() / "runtime"));
  ASSERT_TRUE(write_file_atomic(root() / "runtime" / "cache", "x"));
  EXPECT_EQ(uv_cache_dir().error(), "File exists (os error 17)");
  EXPECT_TRUE(managed_python_dir());
  // runtime_paths stops at its first failure and keeps the folders already made, so the order bin,
  // cache, workspaces matters here.
  EXPECT_EQ(runtime_paths().error(), "File exists (os error 17)");
  EXPECT_TRUE(fs::is_directory(root() / "runtime" / "bin"));  // made before the failing step
  EXPECT_FALSE(fs::exists(root() / "runtime" / "workspaces"));  // after it: never reached
}

TEST_F(AppPathsTest, RuntimePathsBuildsTheTreeWithoutTargetOrIsolated) {
  ASSERT_TRUE(runtime_paths());
  for (const char* dir : {"bin", "cache/uv", "cache/python", "python", "workspaces", "shared-envs/locks",
                          "shared-envs/workspace", "shared-envs/quarantine", "system-python"}) {
    EXPECT_TRUE(fs::is_directory(root() / "runtime" / dir)) << dir;
  }
  // This target folder is made on demand by runtime_bin_dir, and isolated by skill_runtime_layout,
  // so the general setup leaves both out.
  EXPECT_FALSE(fs::exists(root() / "runtime" / "bin" / "x86_64-unknown-linux-gnu"));
  EXPECT_FALSE(fs::exists(root() / "runtime" / "isolated"));
}

TEST_F(AppPathsTest, LegacyHubSkillsFolderMovesOnlyWhenNewOneIsAbsent) {
  ASSERT_TRUE(create_dir_all(root() / "hub_skills" / "pdf"));
  // Asking for the state folder shows that the move comes first. If .skills/.state were made
  // before it, .skills would already exist and the legacy pdf folder would stay behind.
  EXPECT_EQ(hub_skills_state_dir(), root() / ".skills" / ".state");
  EXPECT_TRUE(fs::is_directory(root() / ".skills" / "pdf"));
  EXPECT_FALSE(fs::exists(root() / "hub_skills"));

  // Both present: ".skills" is used and the legacy folder stays untouched.
  ASSERT_TRUE(create_dir_all(root() / "hub_skills" / "old"));
  EXPECT_EQ(hub_skills_dir(), root() / ".skills");
  EXPECT_TRUE(fs::is_directory(root() / "hub_skills" / "old"));
  EXPECT_FALSE(fs::exists(root() / ".skills" / "old"));
}

TEST_F(AppPathsTest, FailedHubSkillsMoveReportsBothPathsAndCreatesNothing) {
  // A dangling link named ".skills" has no readable metadata, and a folder cannot be
  // renamed over it.
  ASSERT_TRUE(create_dir_all(root() / "hub_skills"));
  fs::create_symlink(home_.path() / "missing", root() / ".skills");
  const auto dir = hub_skills_state_dir();
  ASSERT_FALSE(dir);
  // Error 20 comes from the rename, which refuses to put a directory over something that is not
  // one and does not follow the link.
  EXPECT_EQ(dir.error(), "Failed to migrate hub skills dir from " + (root() / "hub_skills").string() + " to " +
                             (root() / ".skills").string() + ": Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_directory(root() / "hub_skills"));
  // Creating .state through the link would have made its target, so its absence shows that the
  // call stopped at the failed move.
  EXPECT_FALSE(fs::exists(home_.path() / "missing"));
}

TEST_F(AppPathsTest, WorkspaceIdIsSlugOfFolderNameAndHashOfCanonicalPath) {
  // The slug lower-cases ASCII letters, keeps digits, turns each run of other characters into one
  // hyphen and trims hyphens at the ends, so --A.b__C-- becomes a-b-c. An empty slug becomes
  // workspace. A name that is not UTF-8 is dropped whole, so the last row does not give bad-name.
  // The split literal in the second row keeps the letter e from being read as part of the hex
  // escape.
  const struct {
    std::string folder;
    std::string slug;
  } cases[] = {
      {"My Project", "my-project"},
      {"Donn\xc3\xa9" "es 2024", "donn-es-2024"},
      {"___", "workspace"},
      {"--A.b__C--", "a-b-c"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "workspace"},
      {"bad\xff" "name", "workspace"},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = home_.path() / "work" / c.folder;
    const auto layout = workspace_runtime_layout(folder);
    ASSERT_TRUE(layout) << layout.error();
    // Must come after the layout call, which creates the folder: fs::canonical throws for a
    // missing path. The hash covers the lossy text of the path, and 12 of its 64 hex digits go
    // into the id.
    const std::string canonical = path_to_string_lossy(fs::canonical(folder));
    EXPECT_EQ(layout->workspace_id, c.slug + "-" + sha256_hex(canonical).substr(0, 12));
  }
}

TEST_F(AppPathsTest, WorkspaceLayoutCreatesRootAndFillsEveryPath) {
  const fs::path folder = home_.path() / "not" / "yet" / "there";
  const auto layout = workspace_runtime_layout(folder);
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_TRUE(fs::is_directory(folder));
  const fs::path state = root() / "runtime" / "workspaces" / layout->workspace_id;
  EXPECT_EQ(layout->workspace_path, fs::canonical(folder));
  EXPECT_EQ(layout->state_root, state);
  EXPECT_EQ(layout->locks_dir, state / "locks");
  EXPECT_EQ(layout->active_path, state / "active.json");
  EXPECT_EQ(layout->manifest_path, state / "manifest.json");
  EXPECT_EQ(layout->requirements_in_path, state / "locks" / "requirements.in");
  EXPECT_EQ(layout->requirements_txt_path, state / "locks" / "requirements.txt");
  EXPECT_TRUE(fs::is_directory(state / "envs"));
  EXPECT_TRUE(fs::is_directory(state / "locks"));
  EXPECT_FALSE(fs::exists(layout->active_path));
}

TEST_F(AppPathsTest, SpellingsOfOneFolderShareAnIdAndNamesakesDoNot) {
  const fs::path folder = home_.path() / "a" / "proj";
  ASSERT_TRUE(create_dir_all(folder));
  fs::create_directory_symlink(folder, home_.path() / "link");
  const auto base = workspace_runtime_layout(folder);
  ASSERT_TRUE(base) << base.error();
  // The dotted spelling climbs to the home and comes back down to a/proj. The id must follow the
  // canonical path, or one project would get separate state for each spelling.
  for (const fs::path& spelling : {fs::path(folder.string() + "/"), home_.path() / "a" / "." / ".." / "a" / "proj",
                                   home_.path() / "link"}) {
    SCOPED_TRACE(spelling.string());
    const auto other = workspace_runtime_layout(spelling);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->workspace_id, base->workspace_id);
    EXPECT_EQ(other->workspace_path, fs::canonical(folder));
  }
  const auto namesake = workspace_runtime_layout(home_.path() / "b" / "proj");
  ASSERT_TRUE(namesake);
  EXPECT_TRUE(namesake->workspace_id.starts_with("proj-"));
  EXPECT_NE(namesake->workspace_id, base->workspace_id);
}

TEST_F(AppPathsTest, WorkspaceRootErrors) {
  // The root has no folder name, so the slug falls back to workspace while the hash is still taken
  // of the path.
  EXPECT_EQ(workspace_runtime_layout("/").value().workspace_id, "workspace-" + sha256_hex12("/"));

  // The call above already built the runtime tree. Without this removal, the directory check below
  // would pass whatever the empty path did.
  fs::remove_all(home_.path() / "Documents");
  EXPECT_EQ(workspace_runtime_layout("").error(), "WORKSPACE_ROOT_REQUIRED");
  EXPECT_TRUE(fs::is_directory(root() / "runtime" / "workspaces"));  // checked after the folder exists

  ASSERT_TRUE(write_file_atomic(home_.path() / "file", "x"));
  EXPECT_EQ(workspace_runtime_layout(home_.path() / "file").error(), "File exists (os error 17)");
}

TEST_F(AppPathsTest, SkillLayoutNamesAndErrors) {
  const auto layout = skill_runtime_layout(" \tpdf-tools\xe2\x80\x83");  // ends in an em space
  ASSERT_TRUE(layout) << layout.error();
  const fs::path folder = root() / "runtime" / "isolated" / "skill-pdf-tools";
  EXPECT_EQ(layout->workspace_id, "skill-pdf-tools");
  EXPECT_EQ(layout->skill_name, "pdf-tools");
  // For a skill the workspace path and the state root are one folder, and no envs folder is made,
  // unlike the layout for a workspace.
  EXPECT_EQ(layout->workspace_path, folder);
  EXPECT_EQ(layout->state_root, folder);
  EXPECT_EQ(layout->locks_dir, folder / "locks");
  EXPECT_EQ(layout->active_path, folder / "active.json");
  EXPECT_EQ(layout->manifest_path, folder / "manifest.json");
  EXPECT_EQ(layout->requirements_in_path, folder / "locks" / "requirements.in");
  EXPECT_EQ(layout->requirements_txt_path, folder / "locks" / "requirements.txt");
  EXPECT_TRUE(fs::is_directory(folder / "locks"));
  EXPECT_FALSE(fs::exists(folder / "envs"));
  EXPECT_TRUE(skill_runtime_layout("a_1-b"));

  // The character check runs on the trimmed name but the message quotes the name as given, so '
  // pdf tools ' fails for its inner space and keeps the outer ones in the error. Upper case is
  // refused, not lowered. Refusing ../x keeps a name from leading out of the isolated folder.
  const struct {
    std::string name;
    std::string error;
  } bad[] = {
      {"", "SKILL_RUNTIME_NAME_REQUIRED"},
      {" \t\n", "SKILL_RUNTIME_NAME_REQUIRED"},
      {"PdfTools", "SKILL_RUNTIME_NAME_INVALID: 'PdfTools' contains unsupported characters"},
      {" pdf tools ", "SKILL_RUNTIME_NAME_INVALID: ' pdf tools ' contains unsupported characters"},
      {"../x", "SKILL_RUNTIME_NAME_INVALID: '../x' contains unsupported characters"},
      {"caf\xc3\xa9", "SKILL_RUNTIME_NAME_INVALID: 'caf\xc3\xa9' contains unsupported characters"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skill_runtime_layout(c.name).error(), c.error);
  }
}

TEST(AppPathsText, HashAndLossyPathsAndExistence) {
  EXPECT_EQ(sha256_hex12("abc"), "ba7816bf8f01");
  EXPECT_EQ(sha256_hex12(""), "e3b0c44298fc");
  EXPECT_EQ(path_to_string_lossy(fs::path("/a/caf\xc3\xa9")), "/a/caf\xc3\xa9");
  // The byte ff cannot occur in UTF-8 and is replaced by U+FFFD, whose encoding is ef bf bd.
  EXPECT_EQ(path_to_string_lossy(fs::path("/a/b\xff")), "/a/b\xef\xbf\xbd");

  TempDir dir;
  EXPECT_TRUE(path_exists(dir.path()));
  EXPECT_FALSE(path_exists(dir.path() / "missing"));
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  // The check follows links, so a link whose target is missing counts as absent.
  EXPECT_FALSE(path_exists(dir.path() / "dangling"));
}

}  // namespace
}  // namespace halvet
