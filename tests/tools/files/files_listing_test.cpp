/*
 * Exercises the ls, tree and find actions on small folder trees built in the session folder. The
 * find helper sends one request, and found wraps it to return paths relative to the session
 * folder, so expected lists stay short. The tests cover entry details and errors, the text layout
 * of a tree, and how patterns, depth and sorting decide what find returns. One test installs a
 * process-wide fault injector and has to put the previous one back.
 */
#include "tools/files/files_listing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "tools/files/files_session_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

class FilesListing : public testing::FilesSessionTest {
 protected:
  // The extra keys are taken by value and the three fixed keys are set afterwards, so they win
  // over the same keys in extra.
  Json find(const std::string& ref, const std::string& pattern, Json extra = Json::object()) {
    extra["action"] = "find";
    extra["path_ref"] = ref;
    extra["pattern"] = pattern;
    return call_ok(extra);
  }
  // The matches relative to the session folder.
  std::vector<std::string> found(const std::string& pattern, bool recursive, std::optional<int> max_depth = {}) {
    Json extra = {{"recursive", recursive}};
    // Without a depth the key is left out of the request, so the action's own default applies.
    if (max_depth) extra["max_depth"] = *max_depth;
    const Json r = find("@session", pattern, extra);
    std::vector<std::string> out;
    for (const Json& m : r["matches"]) out.push_back(fs::path(m.get<std::string>()).lexically_relative(root()).string());
    EXPECT_EQ(r["count"], out.size());
    return out;
  }
};

TEST_F(FilesListing, LsEntriesFilesAndFailures) {
  fs::create_directories(root() / "empty");
  EXPECT_EQ(call_ok(Json{{"action", "ls"}, {"path_ref", "@session/empty"}}),
            (Json{{"path", (root() / "empty").string()}, {"count", 0}, {"entries", Json::array()}}));
  put("dir/.hidden", "12");
  fs::create_directories(root() / "dir/sub");
  const Json listing = call_ok(Json{{"action", "ls"}, {"path_ref", "@session/dir"}});
  ASSERT_EQ(listing["count"], 2);
  // Entries are looked up by name so that the test does not depend on the order ls returns them
  // in.
  std::map<std::string, Json> by_name;
  for (const Json& e : listing["entries"]) by_name[e["name"]] = e;
  EXPECT_EQ(by_name[".hidden"]["type"], "file");
  EXPECT_EQ(by_name[".hidden"]["size"], 2);
  EXPECT_EQ(by_name["sub"]["type"], "dir");
  EXPECT_EQ(by_name["sub"]["size"], 0);
  // The time differs from run to run, so just the length of its text is checked.
  EXPECT_EQ(by_name["sub"]["modified"].get<std::string>().size(), 19u);

  // Listing a file gives one entry for the file itself, and path names the file and not its
  // folder.
  const Json file = call_ok(Json{{"action", "ls"}, {"path_ref", "@session/dir/.hidden"}});
  EXPECT_EQ(file["count"], 1);
  EXPECT_EQ(file["path"], (root() / "dir/.hidden").string());
  EXPECT_EQ(file["entries"][0]["name"], ".hidden");

  // The pattern "[" is malformed, yet find reports the missing path, so the path is checked before
  // the pattern.
  for (const char* action : {"ls", "tree", "find"}) {
    EXPECT_EQ(call_err(Json{{"action", action}, {"path_ref", "@session/none"}, {"pattern", "["}}),
              "Path not found: " + (root() / "none").string());
  }
  // Makes reading a folder fail with EIO, while a return of 0 lets other file steps go ahead.
  auto previous = set_file_fault_injector([](FileFault point, const fs::path&) {
    return point == FileFault::read_dir ? EIO : 0;
  });
  EXPECT_EQ(call_err(Json{{"action", "ls"}, {"path_ref", "@session/dir"}}), "Input/output error (os error 5)");
  // tree skips what it cannot read: the folder's own line stays.
  EXPECT_EQ(call_ok(Json{{"action", "tree"}, {"path_ref", "@session/dir"}}),
            (Json{{"tree", (root() / "dir").string()}, {"count", 0}}));
  // The injector is shared state; left in place, it would make folder reads fail in later tests
  // too.
  set_file_fault_injector(std::move(previous));
}

TEST_F(FilesListing, TreeLinesAndDepth) {
  put("a/b/c.txt");
  put("top.txt");
  fs::create_directory_symlink(root() / "a", root() / "alink");
  const Json one = call_ok(Json{{"action", "tree"}, {"path_ref", "@session"}, {"max_depth", 1}});
  std::vector<std::string> lines;
  std::string text = one["tree"];
  for (std::size_t pos = 0;;) {
    const std::size_t nl = text.find('\n', pos);
    // On the last line nl is npos, and substr cuts the huge length to what is left of the text.
    lines.push_back(text.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], root().string());
  std::sort(lines.begin() + 1, lines.end());
  // At depth 1 the folder is named but not entered. A link to a folder has no trailing slash and
  // is not followed.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"  a/", "  alink", "  top.txt"}));
  // The root's own line is not counted, so four lines give a count of 3.
  EXPECT_EQ(one["count"], 3);
  const Json full = call_ok(Json{{"action", "tree"}, {"path_ref", "@session/a"}});
  // Each level adds two spaces, and the text does not end with a line feed.
  EXPECT_EQ(full["tree"], (root() / "a").string() + "\n  b/\n    c.txt");
  EXPECT_EQ(call_ok(Json{{"action", "tree"}, {"path_ref", "@session"}, {"max_depth", 0}})["count"], 0);
  EXPECT_EQ(call_ok(Json{{"action", "tree"}, {"path_ref", "@session/top.txt"}})["count"], 0);
}

TEST_F(FilesListing, FindMatchingRules) {
  put(".hidden.txt");
  // These rules would hide the .txt files and the ignored folder, but find does not apply them.
  put(".gitignore", "*.txt\nignored/\n");
  put("ignored/in.txt");
  put("Notes.TXT");
  put("docs/readme.md");
  put("docs/deep/x.md");
  put("src/a.py");
  put("src/lib/b.py");
  put("data.json");

  // A pattern without a slash matches at any depth, and case matters, so Notes.TXT is absent.
  EXPECT_EQ(found("*.txt", true), (std::vector<std::string>{".hidden.txt", "ignored/in.txt"}));
  EXPECT_EQ(found("*.TXT", true), (std::vector<std::string>{"Notes.TXT"}));
  EXPECT_EQ(found("*.txt", false), (std::vector<std::string>{".hidden.txt"}));
  EXPECT_EQ(found("x.md", true), (std::vector<std::string>{"docs/deep/x.md"}));
  EXPECT_EQ(found("docs/*", true), (std::vector<std::string>{"docs/deep", "docs/deep/x.md", "docs/readme.md"}));
  // A double star can stand for no folder at all, which is why src/a.py is found.
  EXPECT_EQ(found("src/**/*.py", true), (std::vector<std::string>{"src/a.py", "src/lib/b.py"}));
  EXPECT_EQ(found("*.{py,json}", true), (std::vector<std::string>{"data.json", "src/a.py", "src/lib/b.py"}));
  EXPECT_EQ(found("docs", true), (std::vector<std::string>{"docs"}));  // folders match too
  // docs/readme.md is at depth 2 and docs/deep/x.md at depth 3, so the limit keeps just the first.
  EXPECT_EQ(found("*.md", true, 2), (std::vector<std::string>{"docs/readme.md"}));
  // At depth 0 nothing below the folder is tested, and the folder itself is no match either.
  EXPECT_TRUE(found("*", true, 0).empty());
  EXPECT_TRUE(found("*", false, 0).empty());
  // Patterns are matched against the path relative to the base, so an absolute one finds nothing.
  EXPECT_TRUE(found(root().string() + "/*.py", true).empty());

  // A file path tests itself alone, even at depth 0.
  const Json self = find("@session/data.json", "*.json", {{"max_depth", 0}});
  EXPECT_EQ(self["matches"], Json::array({(root() / "data.json").string()}));
  EXPECT_EQ(self["max_depth"], 0);
  EXPECT_EQ(self["recursive"], false);
  EXPECT_EQ(self["base"], (root() / "data.json").string());

  const Json defaults = find("@session", "*.py");
  EXPECT_EQ(defaults["max_depth"], 10);
  EXPECT_EQ(defaults["recursive"], false);
  EXPECT_EQ(call_err(Json{{"action", "find"}, {"path_ref", "@session"}, {"pattern", "[a"}}),
            "Invalid find pattern '[a': error parsing glob '[a': unclosed character class; missing ']'");
}

TEST_F(FilesListing, FindMatchesAreByteSortedAndUnique) {
  // In byte order these are B, _, a, b and then the accented name, whose first byte 0xC3 is above
  // the ASCII range. An order by locale or without case would differ.
  for (const char* name : {"b.txt", "B.txt", "a.txt", "_.txt", "\xc3\xa9.txt"}) put(name);
  const Json r = find("@session", "*.txt", {{"recursive", true}});
  std::vector<std::string> matches = r["matches"];
  std::vector<std::string> sorted = matches;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(matches, sorted);
  EXPECT_EQ(matches.size(), 5u);
  EXPECT_EQ(fs::path(matches.back()).filename().string(), "\xc3\xa9.txt");
}

}  // namespace
}  // namespace halvet
