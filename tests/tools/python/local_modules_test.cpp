// The modules a script can import from its folder: which names count, what the walk skips,
// when it cannot vouch for the set, and how a change since the scan is told.
#include "tools/python/local_modules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Opening the stream truncates, so a second call replaces the whole file. Calling it again with
// the default text restores the original bytes, which ChangesSinceTheScan uses to undo an edit.
void put_module_file(const fs::path& path, const std::string& text = "x = 1\n") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The result is sorted so that expectations don't depend on the order of the scan.
// lexically_relative works on the text of the paths alone, so root must be spelled the same way as
// the scanned paths.
std::vector<std::string> module_relative_names(const std::vector<fs::path>& paths, const fs::path& root) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Extra dotted parts are accepted before .so, as in the cpython tag, but a.b.py is refused as
// source. A hyphen or a leading digit rules a name out, while the UTF-8 bytes of a non-ASCII
// letter do not.
TEST(LocalModules, ModuleNames) {
  const struct {
    const char* name;
    bool source;
    bool compiled;
  } cases[] = {
      {"json.py", true, false},          {"_private.py", true, false},
      {"1st.py", false, false},          {"my-mod.py", false, false},
      {"a.b.py", false, false},          {".py", false, false},
      {"m\xc3\xa9.py", true, false},     {"fast.so", false, true},
      {"fast.cpython-311-x86_64-linux-gnu.so", false, true},
      {"old.pyc", false, true},          {"notes.txt", false, false},
      {"my-lib.so", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_python_source_module_name(c.name), c.source);
    EXPECT_EQ(is_python_compiled_module_name(c.name), c.compiled);
  }
}

TEST(LocalModules, WalkFindsPackagesAndSkipsWhatCannotBeImported) {
  testing::TempDir dir;
  // The temporary folder may itself be reached through a link, so it is resolved first and the
  // paths compared below share one spelling.
  const fs::path root = fs::canonical(dir.path());
  put_module_file(root / "main.py");
  put_module_file(root / "util.py");
  put_module_file(root / "pkg" / "__init__.py");
  put_module_file(root / "pkg" / "deep" / "mod.py");  // a namespace package below a package
  put_module_file(root / "ns" / "inner.py");          // a namespace package
  put_module_file(root / "not-a-package" / "hidden.py");
  put_module_file(root / ".git" / "hooks.py");
  put_module_file(root / "__pycache__" / "util.cpython-311.pyc");
  put_module_file(root / "pkg" / "speed.abi3.so");
  put_module_file(root / "README.md");
  // gone.py is never created. A link to nothing must neither appear as a source nor mark the set
  // incomplete.
  fs::create_symlink(root / "gone.py", root / "dangling.py");
  const LocalModules found = scan_local_modules(root, root / "main.py", nullptr);
  std::vector<fs::path> sources;
  for (const LocalModule& m : found.sources) {
    sources.push_back(m.path);
    // A SHA-256 digest is 32 bytes, which makes 64 hex digits.
    EXPECT_EQ(m.sha256.size(), 64u) << m.path;
  }
  // main.py is missing from the list because it was passed as the script. Folders need no
  // __init__.py to be walked, but their names must be importable, hence no
  // not-a-package/hidden.py.
  EXPECT_EQ(module_relative_names(sources, root),
            (std::vector<std::string>{"ns/inner.py", "pkg/__init__.py", "pkg/deep/mod.py", "util.py"}));
  EXPECT_EQ(module_relative_names(found.compiled, root), (std::vector<std::string>{"pkg/speed.abi3.so"}));
  EXPECT_FALSE(found.incomplete);
}

TEST(LocalModules, LinksAndTheBoundMakeTheSetIncomplete) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  put_module_file(root / "main.py");
  put_module_file(root / "elsewhere" / "lib" / "x.py");
  fs::create_directories(root / "w");
  fs::create_symlink(root / "elsewhere" / "lib", root / "w" / "lib");
  fs::create_symlink(root / "elsewhere" / "lib" / "x.py", root / "w" / "linked.py");
  // The scanned folder holds nothing but two links, and both lead to the same x.py outside it. One
  // source is expected, not two.
  const LocalModules linked = scan_local_modules(root / "w", root / "main.py", nullptr);
  EXPECT_TRUE(linked.incomplete);
  ASSERT_EQ(linked.sources.size(), 1u);
  EXPECT_EQ(linked.sources[0].path, root / "elsewhere" / "lib" / "x.py");  // the file it names

  fs::create_directories(root / "many");
  // The loop writes one file more than the limit. They are .txt files, so the bound has to count
  // the entries walked and not the modules found.
  for (std::size_t i = 0; i <= kLocalModuleWalkLimit; ++i) put_module_file(root / "many" / ("f" + std::to_string(i) + ".txt"), "");
  EXPECT_TRUE(scan_local_modules(root / "many", root / "main.py", nullptr).incomplete);
}

TEST(LocalModules, ChangesSinceTheScan) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  put_module_file(root / "main.py");
  put_module_file(root / "util.py");
  // This one scan is the baseline for each check below, so a change has to be undone before the
  // next can be tested alone.
  const LocalModules before = scan_local_modules(root, root / "main.py", nullptr);
  EXPECT_EQ(local_modules_changed(before, root, root / "main.py"), std::nullopt);
  put_module_file(root / "main.py", "edited\n");  // the script itself is checked elsewhere
  EXPECT_EQ(local_modules_changed(before, root, root / "main.py"), std::nullopt);
  // The new text is as long as the old, 6 bytes, so a comparison of sizes would miss it.
  put_module_file(root / "util.py", "x = 2\n");
  EXPECT_EQ(local_modules_changed(before, root, root / "main.py"), (root / "util.py").string());
  // Restoring the bytes leaves extra.py as the sole difference for the next check.
  put_module_file(root / "util.py");
  put_module_file(root / "extra.py");
  EXPECT_TRUE(local_modules_changed(before, root, root / "main.py"));
  fs::remove(root / "extra.py");
  // The content is plain text, not a shared library: the name alone makes it count as a compiled
  // module.
  put_module_file(root / "fast.so");
  EXPECT_TRUE(local_modules_changed(before, root, root / "main.py"));
}

}  // namespace
}  // namespace halvet
