#include "tools/results/session_path_handle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

PathHandleEntry handle_root(const fs::path& root, PathHandleKind kind) { return {root, kind, true, true, false}; }

// A session with "@session", two nested mounts (one of them holding the session folder), an
// upload, a skill workspace, a skill and a tool output over the same places, and links that
// reach the session folder and the upload by another route.
struct HandleRig {
  testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  LiveSessionRuntime s;

  HandleRig() {
    s.folder = root / "mount" / "session";
    fs::create_directories(s.folder / "tool_bundles" / "r1" / "c1");
    fs::create_directories(root / "mount" / "inner");
    fs::create_directories(root / "uploads" / "u1");
    fs::create_directories(root / "skills" / "ws");
    s.path_handles["@session"] = handle_root(s.folder, PathHandleKind::session);
    s.path_handles["@folder:outer"] = handle_root(root / "mount", PathHandleKind::mounted_folder);
    s.path_handles["@folder:inner"] = handle_root(root / "mount" / "inner", PathHandleKind::mounted_folder);
    s.path_handles["@upload:u1"] = handle_root(root / "uploads" / "u1", PathHandleKind::upload);
    s.path_handles["@skillws:k"] = handle_root(root / "skills" / "ws", PathHandleKind::skill_workspace);
    s.path_handles["@skillfs:k"] = handle_root(root / "skills", PathHandleKind::skill);
    s.path_handles["@tool:out"] = handle_root(root / "uploads", PathHandleKind::tool_output);
    s.path_handles["@other"] = handle_root(root / "uploads", PathHandleKind::session);
    fs::create_directory_symlink(s.folder, root / "alias");
    // The upload registered through a link: files named by their real path are found only
    // after canonicalisation.
    fs::create_directory_symlink(root / "uploads" / "u1", root / "u1-link");
    s.path_handles["@upload:linked"] = handle_root(root / "u1-link", PathHandleKind::upload);
    std::ofstream(s.folder / "x.md") << "x";
    std::ofstream(root / "uploads" / "u1" / "f.pdf") << "x";
  }
};

TEST(SessionPathHandle, RootsAndPriorities) {
  HandleRig rig;
  const fs::path& root = rig.root;
  const struct {
    const char* name;
    fs::path path;
    std::optional<std::string> handle;
  } cases[] = {
      {"bundle file", rig.s.folder / "tool_bundles" / "r1" / "c1" / "manifest.json",
       "@session/tool_bundles/r1/c1/manifest.json"},
      {"the session folder itself", rig.s.folder, "@session"},
      {"session beats the mount holding it", rig.s.folder / "x.md", "@session/x.md"},
      {"outer of two nested mounts", root / "mount" / "inner" / "a.txt", "@folder:outer/inner/a.txt"},
      {"session reached through a link", root / "alias" / "x.md", "@session/x.md"},
      {"a file not yet written, through a link", root / "alias" / "new" / "n.md", "@session/new/n.md"},
      // Both upload entries hold it (one only after canonicalisation): same priority and
      // depth, so the label's bytes decide.
      {"upload also registered through a link", root / "uploads" / "u1" / "f.pdf", "@upload:linked/f.pdf"},
      {"skill workspace", root / "skills" / "ws" / "out" / "r.md", "@skillws:k/out/r.md"},
      {"a skill root is never a candidate", root / "skills" / "SKILL.md", std::nullopt},
      {"tool output and a session kind under another name are never roots", root / "uploads" / "z.txt", std::nullopt},
      {"outside every root", root / "elsewhere" / "x.md", std::nullopt},
      {"a handle text is no path", fs::path("@tool:abc/x"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_path_handle_for(rig.s, c.path.string()), c.handle) << c.name;
  }
}

TEST(SessionPathHandle, CanonicalisationOnlyWhenTheComponentsDiffer) {
  HandleRig rig;
  // A root that is a loop of links cannot be canonicalised: it gives no candidate, and the
  // lookup goes on with the other roots.
  fs::create_symlink(rig.root / "loop", rig.root / "loop");
  rig.s.path_handles["@folder:loop"] = handle_root(rig.root / "loop", PathHandleKind::mounted_folder);
  EXPECT_EQ(session_path_handle_for(rig.s, (rig.root / "uploads" / "u1" / "f.pdf").string()), "@upload:linked/f.pdf");
  EXPECT_EQ(session_path_handle_for(rig.s, (rig.root / "elsewhere").string()), std::nullopt);
  // Found as written, the loop's own name gives the handle without canonicalising anything.
  EXPECT_EQ(session_path_handle_for(rig.s, (rig.root / "loop" / "a").string()), "@folder:loop/a");

  EXPECT_EQ(relative_to_root(rig.root / "a" / "b", rig.root / "a"), fs::path("b"));
  EXPECT_EQ(relative_to_root(rig.root / "a", rig.root / "a"), fs::path());
  EXPECT_EQ(relative_to_root(rig.root / "ab", rig.root / "a"), std::nullopt);
  EXPECT_EQ(relative_to_root(rig.root / "alias" / "x.md", rig.s.folder), fs::path("x.md"));
}

TEST(SessionPathHandle, InvalidUtf8IsReplacedInTheHandle) {
  HandleRig rig;
  const std::string name = "bad\xff.md";
  EXPECT_EQ(session_path_handle_for(rig.s, (rig.s.folder / name).string()), "@session/bad\xEF\xBF\xBD.md");
}

}  // namespace
}  // namespace halvet
