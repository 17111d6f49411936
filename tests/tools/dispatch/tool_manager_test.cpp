/*
 * Checks which tool definitions assemble_tool_definitions() offers to the model and what it logs
 * about them, using real folders and files under a temporary HOME. Tests build a ToolManager,
 * plant TOOL.md folders or an MCP registry file, assemble, and compare two separate views: the
 * names offered, which come from the definitions, and the logged entries, which are keys tagged
 * with their source. Those views differ whenever a folder and the name inside its TOOL.md differ.
 * The MCP registry can be written only after a manager exists, because the manager supplies its
 * path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/environment.h"
#include "infra/logger.h"
#include "platform/shell/app.h"
#include "support/command_harness.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "tools/dispatch/tool_manager.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

// Fourteen names in byte order. Several tests index into an assembled list by position, counting
// on mcp at index 4 and office at 5, so a new name sorting before either moves those indexes as
// well as the totals of 14, 15 and 16 below.
const std::vector<std::string> kBuiltInSorted = {"ask",    "exec",   "files",   "images",    "mcp",
                                                 "office", "python", "report",  "runtime",   "scheduler",
                                                 "skills", "stat",   "user",    "web_fetch"};

// The text goes to disk unchecked, so tests can plant malformed files too. Binary mode keeps
// carriage returns and a leading byte order mark exactly as given.
void write_tool_md(const fs::path& folder, const std::string& text) {
  fs::create_directories(folder);
  std::ofstream(folder / "TOOL.md", std::ios::binary) << text;
}

// A valid TOOL.md in `tools_dir`/`folder` naming the tool `name`.
void plant_tool(const fs::path& tools_dir, const std::string& folder, const std::string& name,
                const std::string& description = "custom") {
  // Name and description are pasted into the YAML unquoted, so pass plain words: a value
  // containing a colon and a space would make the front matter invalid.
  write_tool_md(tools_dir / folder, "---\nname: " + name + "\ndescription: " + description +
                                        "\ninput_schema:\n  type: object\n---\nBody.\n");
}

// Order and duplicates are kept, so comparing the result also checks the sorting and catches a
// tool offered twice.
std::vector<std::string> names_of(const std::vector<ToolDefinition>& tools) {
  std::vector<std::string> names;
  for (const ToolDefinition& tool : tools) names.push_back(tool.name);
  return names;
}

// The built-in names with some removed and others added, sorted by bytes.
std::vector<std::string> builtins_with(std::vector<std::string> added, const std::vector<std::string>& removed = {}) {
  // `added` is taken by value and grows into the result. Nothing is deduplicated: adding "files"
  // without removing it gives 15 names with "files" twice, which is what a test expects when two
  // definitions share a name.
  for (const std::string& name : kBuiltInSorted) {
    if (std::find(removed.begin(), removed.end(), name) == removed.end()) added.push_back(name);
  }
  // std::string compares by unsigned byte value, so "Zed" (Z is 0x5A) comes before "ask" (a is
  // 0x61).
  std::sort(added.begin(), added.end());
  return added;
}

// The discovery entries expected: every built-in tool but the replaced ones, plus `added`.
std::multiset<std::string> entries_with(const std::vector<std::string>& added,
                                        const std::vector<std::string>& replaced = {}) {
  // These are keys, meaning folder names or MCP aliases, and not the names offered. Replacing
  // "files" by "files(bundled)" leaves 13 built-in entries plus one, so 14. A multiset ignores the
  // order of the logged list but still notices a repeated entry.
  std::multiset<std::string> out(added.begin(), added.end());
  for (const std::string& name : kBuiltInSorted) {
    if (std::find(replaced.begin(), replaced.end(), name) == replaced.end()) out.insert(name + "(built-in)");
  }
  return out;
}

// The number stated in the log line and the list after it are held apart, so that a test can check
// one against the other.
struct Discovery {
  std::size_t count = 0;
  std::multiset<std::string> entries;
};

// A private HOME (the MCP registry path and the log live below it) and the support log
// profile, which keeps INFO lines.
class ToolManagerTest : public ::testing::Test {
 protected:
  // Runs once the members below have set HOME and the log profile; TearDown runs before they are
  // destroyed. Both resets therefore happen while the private home is in force.
  void SetUp() override { reset_log_state_for_tests(); }
  void TearDown() override { reset_log_state_for_tests(); }

  fs::path data_dir() const { return home_.path() / "share" / "halvet"; }
  fs::path resource_dir() const { return home_.path() / "resources"; }
  // ToolManager receives the parent folders and appends "tools" itself, so these two paths are the
  // expected results, not its input.
  fs::path user_tools() const { return data_dir() / "tools"; }
  fs::path bundled_tools() const { return resource_dir() / "tools"; }
  ToolFolders both() const { return ToolFolders{data_dir(), resource_dir()}; }

  // Reads the whole log again on each call, so lines from earlier assemblies in the same test are
  // included. Text ending in a newline gives no empty last line: "a\nb\n" yields "a" and "b".
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::string text = slurp(home_.path() / "Documents" / "Halvet" / "logs" / "support.log");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // A last line without a newline is still returned, and the step past `end` then finishes the
      // loop.
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // The tag keeps out lines from other parts, such as the [mcp-state] message of a broken
  // registry, so the counts taken here cover only the tool manager's own lines.
  std::vector<std::string> tool_lines() const {
    std::vector<std::string> out;
    for (const std::string& line : log_lines()) {
      if (line.find("[INFO] [tool] ") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // The latest "[tool] Discovered" line, its list read as the JSON array it is written as.
  Discovery last_discovery() const {
    // Each matching line overwrites the one before, so the last one wins. With no such line the
    // result is a count of 0 and no entries.
    Discovery out;
    const std::string marker = "[INFO] [tool] Discovered ";
    for (const std::string& line : log_lines()) {
      const std::size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      const std::size_t count_end = line.find(" tools: ", at);
      EXPECT_NE(count_end, std::string::npos) << line;
      if (count_end == std::string::npos) continue;
      // Takes the digits between the marker and " tools: ", for instance 14 in "Discovered 14
      // tools: [". The 8 added to `count_end` below is the length of " tools: ", which leaves the
      // parser at the opening bracket.
      out.count = std::stoul(line.substr(at + marker.size(), count_end - at - marker.size()));
      // Without this the multiset would pile up the entries of all the assemblies logged so far.
      out.entries.clear();
      for (const Json& entry : Json::parse(line.substr(count_end + 8))) out.entries.insert(entry.get<std::string>());
    }
    return out;
  }

  // Must stay the first member: `home_env_` reads its path while being built, and reverse
  // destruction ends the HOME override before the folder object goes.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv profile_env_{"HALVET_LOG_PROFILE", "support"};
};

TEST_F(ToolManagerTest, WithoutToolFoldersTheFourteenBuiltInToolsComeSorted) {
  // The first pass gives the manager no folders, the second gives it both paths with no tools in
  // them.
  for (const bool folders : {false, true}) {
    SCOPED_TRACE(folders ? "empty folders" : "no folders");
    const ToolManager manager(folders ? both() : ToolFolders{});
    const std::vector<ToolDefinition> tools = assemble_tool_definitions(manager);
    EXPECT_EQ(names_of(tools), kBuiltInSorted);
    const Discovery discovery = last_discovery();
    EXPECT_EQ(discovery.count, 14u);
    EXPECT_EQ(discovery.entries, entries_with({}));
  }
  const std::vector<std::string> lines = tool_lines();
  // Two lines per pass, one from the constructor and one from the assembly, so indexes 0 and 2 are
  // the constructor's. On the second pass the bundled folder counts as present though nothing has
  // created it: the flag reports a path, not a folder on disk.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with("[tool] ToolManager initialized (user_dir_present=false, bundled_dir_present=false)"));
  EXPECT_TRUE(lines[2].ends_with("[tool] ToolManager initialized (user_dir_present=true, bundled_dir_present=true)"));
  EXPECT_TRUE(lines[3].find("[tool] Discovered 14 tools: [\"") != std::string::npos) << lines[3];
}

TEST_F(ToolManagerTest, ToolFoldersJoinByFolderNameAndLaterSourcesWin) {
  // `names` is the exact ordered list offered, `entries` the logged keys with their sources.
  // `check` may be null when those two already say enough.
  struct Case {
    const char* label;
    std::function<void(const fs::path& user, const fs::path& bundled)> plant;
    std::vector<std::string> names;
    std::multiset<std::string> entries;
    std::function<void(const std::vector<ToolDefinition>&)> check;
  };
  // Returns each description found under the name, so a check also shows how many definitions
  // carry it.
  auto description_of = [](const std::vector<ToolDefinition>& tools, const std::string& name) {
    std::vector<std::string> out;
    for (const ToolDefinition& tool : tools) {
      if (tool.name == name) out.push_back(tool.description);
    }
    return out;
  };
  const std::vector<Case> cases = {
      {"a user folder replaces a bundled one of the same name",
       [](const fs::path& user, const fs::path& bundled) {
         plant_tool(bundled, "weather", "weather", "bundled weather");
         plant_tool(user, "weather", "weather", "user weather");
         plant_tool(bundled, "clock", "clock", "bundled clock");
       },
       builtins_with({"clock", "weather"}), entries_with({"clock(bundled)", "weather(user)"}),
       [&](const std::vector<ToolDefinition>& tools) {
         // A list of exactly one proves that the bundled definition was dropped and not merely
         // placed after the user's.
         EXPECT_EQ(description_of(tools, "weather"), std::vector<std::string>{"user weather"});
       }},
      {"a files folder replaces the built-in files tool, whatever its TOOL.md names",
       [](const fs::path&, const fs::path& bundled) { plant_tool(bundled, "files", "files_v2"); },
       builtins_with({"files_v2"}, {"files"}), entries_with({"files(bundled)"}, {"files"}), nullptr},
      {"a front-matter name is offered, the folder name logged",
       [](const fs::path& user, const fs::path&) { plant_tool(user, "fm_folder", "alpha_tool"); },
       builtins_with({"alpha_tool"}), entries_with({"fm_folder(user)"}), nullptr},
      {"two keys whose definitions share a name are both offered",
       [](const fs::path& user, const fs::path&) { plant_tool(user, "other", "files", "my files"); },
       builtins_with({"files"}), entries_with({"other(user)"}),
       [&](const std::vector<ToolDefinition>& tools) {
         // Replacement goes by key. The folder key "other" does not collide with the built-in key
         // "files", so both definitions stay although both are named "files". The test counts
         // instead of indexing, leaving the order of equal names open.
         const auto descriptions = description_of(tools, "files");
         ASSERT_EQ(descriptions.size(), 2u);
         EXPECT_EQ(std::count(descriptions.begin(), descriptions.end(), "my files"), 1);
       }},
      {"broken TOOL.md files, plain files and folders without TOOL.md add nothing",
       [](const fs::path& user, const fs::path& bundled) {
         // Each entry fails for one reason: no opening fence, no schema, invalid YAML, a byte
         // order mark before the fence, no TOOL.md, a plain file in place of a folder, and a
         // TOOL.md directly in the tools folder. The valid "fine" shows that the bad ones do not
         // stop the scan.
         write_tool_md(user / "no_front_matter", "name: x\ndescription: d\ninput_schema: {}\n");
         write_tool_md(user / "no_schema", "---\nname: y\ndescription: d\n---\n");
         write_tool_md(bundled / "bad_yaml", "---\nname: [\n---\n");
         write_tool_md(bundled / "bom", "\xEF\xBB\xBF---\nname: z\ndescription: d\ninput_schema: {}\n---\n");
         fs::create_directories(user / "empty_folder");
         std::ofstream(user / "plain.txt") << "---\nname: p\ndescription: d\ninput_schema: {}\n---\n";
         std::ofstream(user / "TOOL.md") << "---\nname: q\ndescription: d\ninput_schema: {}\n---\n";
         plant_tool(user, "fine", "fine");
       },
       builtins_with({"fine"}), entries_with({"fine(user)"}), nullptr},
      {"carriage returns and closing lines of four hyphens or with a word",
       [](const fs::path& user, const fs::path& bundled) {
         // The front matter has no exact "---" closing line in either file; "----" and "--- end"
         // must end it just as well.
         write_tool_md(user / "crlf", "---\r\nname: crlf_tool\r\ndescription: d\r\ninput_schema: {}\r\n----\r\n");
         write_tool_md(bundled / "word", "---\nname: word_tool\ndescription: d\ninput_schema: {}\n--- end\n");
       },
       builtins_with({"crlf_tool", "word_tool"}), entries_with({"crlf(user)", "word(bundled)"}), nullptr},
      {"a link to a folder counts; a name that is not UTF-8 does not",
       [this](const fs::path& user, const fs::path&) {
         // The real folder sits outside both tools folders and is called "real", while the logged
         // key is the link's own name, "linked".
         plant_tool(home_.path() / "elsewhere", "real", "linked_tool");
         fs::create_directories(user);
         fs::create_directory_symlink(home_.path() / "elsewhere" / "real", user / "linked");
         // The byte 0xFF cannot occur in UTF-8. The TOOL.md inside is valid, so the folder's name
         // alone keeps this tool out.
         plant_tool(user, "bad\xFF", "latin_tool");
       },
       builtins_with({"linked_tool"}), entries_with({"linked(user)"}), nullptr},
      {"names sort by bytes: upper case first, MCP-like names between mcp and office",
       [](const fs::path& user, const fs::path&) {
         plant_tool(user, "zed", "Zed");
         plant_tool(user, "alias", "mcp_srv__read");
       },
       builtins_with({"Zed", "mcp_srv__read"}), entries_with({"zed(user)", "alias(user)"}),
       [](const std::vector<ToolDefinition>& tools) {
         // "Zed" takes index 0 and pushes the built-in names up by one, so mcp moves from 4 to 5.
         // The alias follows it at 6, since a prefix sorts before a longer string, and office
         // lands at 7.
         EXPECT_EQ(tools.front().name, "Zed");
         EXPECT_EQ(tools[5].name, "mcp");
         EXPECT_EQ(tools[6].name, "mcp_srv__read");
         EXPECT_EQ(tools[7].name, "office");
       }},
      {"the YAML schema's keys come out in byte order",
       [](const fs::path& user, const fs::path&) {
         write_tool_md(user / "fetch",
                       "---\nname: fetch\ndescription: d\ninput_schema:\n  type: object\n  properties:\n"
                       "    url: {type: string}\n    depth: {type: integer}\n---\n");
       },
       builtins_with({"fetch"}), entries_with({"fetch(user)"}),
       [](const std::vector<ToolDefinition>& tools) {
         for (const ToolDefinition& tool : tools) {
           if (tool.name != "fetch") continue;
           // Both levels are reordered: the file has type before properties and url before depth.
           EXPECT_EQ(to_json_text(*tool.input_schema),
                     R"({"properties":{"depth":{"type":"integer"},"url":{"type":"string"}},"type":"object"})");
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one HOME, so folders planted by the previous case must go. The log is not
    // cleared, which is why the checks below use the latest discovery and a difference in line
    // counts.
    fs::remove_all(user_tools());
    fs::remove_all(bundled_tools());
    const ToolManager manager(both());
    // Planting comes after the manager is built, so a case passes only if the folders are read at
    // assembly. The constructor has also made the user tools folder again by now.
    c.plant(user_tools(), bundled_tools());
    // Counted after construction, so the constructor's own line stays out of the difference.
    const std::size_t lines_before = tool_lines().size();
    const std::vector<ToolDefinition> tools = assemble_tool_definitions(manager);
    EXPECT_EQ(names_of(tools), c.names);
    const Discovery discovery = last_discovery();
    EXPECT_EQ(discovery.count, c.entries.size());
    EXPECT_EQ(discovery.entries, c.entries);
    if (c.check) c.check(tools);
    // One line per assembly: skipped folders are never logged.
    EXPECT_EQ(tool_lines().size(), lines_before + 1);
  }
}

TEST_F(ToolManagerTest, FoldersAreReadAgainAtEveryAssembly) {
  // A single manager serves the three assemblies, so a list cached from an earlier one would show
  // up as a missing or leftover "late_tool".
  const ToolManager manager(both());
  EXPECT_EQ(names_of(assemble_tool_definitions(manager)), kBuiltInSorted);
  plant_tool(user_tools(), "late", "late_tool");
  EXPECT_EQ(names_of(assemble_tool_definitions(manager)), builtins_with({"late_tool"}));
  fs::remove_all(user_tools() / "late");
  EXPECT_EQ(names_of(assemble_tool_definitions(manager)), kBuiltInSorted);
}

TEST_F(ToolManagerTest, TheUserFolderIsCreatedTheBundledOneNever) {
  const ToolManager manager(both());
  EXPECT_EQ(manager.user_dir, user_tools());
  EXPECT_TRUE(fs::is_directory(user_tools()));
  EXPECT_EQ(manager.app_dir, bundled_tools());
  EXPECT_FALSE(fs::exists(bundled_tools()));
  EXPECT_FALSE(fs::exists(resource_dir()));
  // Only the side effects matter here: looking for bundled tools in a missing folder must not
  // create it.
  assemble_tool_definitions(manager);
  EXPECT_FALSE(fs::exists(resource_dir()));
  // The registry lives under HOME/Documents, apart from the data folder, so it does not depend on
  // the folders passed in.
  EXPECT_EQ(manager.mcp_state_file, home_.path() / "Documents" / "Halvet" / "mcp" / ".state" / "servers.json");
}

TEST_F(ToolManagerTest, WithoutAUserFolderBundledToolsAreStillOffered) {
  plant_tool(bundled_tools(), "bundled_one", "bundled_one");
  // No data folder at all, and one whose tools folder cannot be made (a file stands there).
  std::ofstream(home_.path() / "blocker") << "x";
  // The second data folder is really a regular file, so "tools" cannot be created below it. Both
  // cases must end with `user_dir` empty and not with a path that does not work.
  for (const ToolFolders& folders : {ToolFolders{std::nullopt, resource_dir()},
                                     ToolFolders{home_.path() / "blocker", resource_dir()}}) {
    const ToolManager manager(folders);
    EXPECT_FALSE(manager.user_dir.has_value());
    EXPECT_EQ(names_of(assemble_tool_definitions(manager)), builtins_with({"bundled_one"}));
    const std::vector<std::string> lines = tool_lines();
    ASSERT_GE(lines.size(), 2u);
    // The last line is the assembly's discovery, so the constructor's line is the one before it.
    EXPECT_TRUE(lines[lines.size() - 2].ends_with(
        "[tool] ToolManager initialized (user_dir_present=false, bundled_dir_present=true)"))
        << lines[lines.size() - 2];
  }
}

TEST_F(ToolManagerTest, TheShellGivesItsDataAndResourceFolders) {
  // Both variables are set before the harness exists, so the application sees them whenever it
  // reads its folders.
  ScopedEnv xdg("XDG_DATA_HOME", (home_.path() / "xdg").string());
  ScopedEnv resources("HALVET_RESOURCE_DIR", resource_dir().string());
  testing::CommandHarness harness([](shell::CommandInvocation) { return false; });
  const fs::path data = home_.path() / "xdg" / harness.app().info().identifier;
  const ToolFolders folders = tool_folders_of(harness.app());
  EXPECT_EQ(folders.app_data_dir, data);
  EXPECT_EQ(folders.resource_dir, resource_dir());
  // Building from the application must lead to the same folders as tool_folders_of() followed by
  // the "tools" suffix.
  const ToolManager manager(harness.app());
  EXPECT_EQ(manager.user_dir, data / "tools");
  EXPECT_TRUE(fs::is_directory(data / "tools"));
  EXPECT_EQ(manager.app_dir, bundled_tools());
}

// A registry with the server `name` offering `tools` (alias suffixes), enabled or not.
std::string mcp_server_json(const std::string& name, bool enabled, const std::vector<std::string>& tools) {
  // Returns one `"name": {...}` member and not a whole document; callers join several with ", "
  // and write_registry() adds the outer object. Server "docs" with tool "search" gets the alias
  // "mcp_docs__search". Names are pasted unescaped, so they must need no JSON escaping.
  std::string snapshots;
  for (const std::string& tool : tools) {
    if (!snapshots.empty()) snapshots += ", ";
    snapshots += R"({"alias_name": "mcp_)" + name + "__" + tool + R"(", "original_name": ")" + tool +
                 R"(", "description": "MCP )" + tool +
                 R"(", "input_schema": {"type": "object", "properties": {"target_image_base64": {"type": "string"}}}})";
  }
  return "\"" + name + R"(": {"name": ")" + name + R"(", "enabled": )" + (enabled ? "true" : "false") +
         R"(, "transport": {"kind": "streamable_http", "url": "https://mcp.test/)" + name +
         R"("}, "tool_snapshots": [)" + snapshots + "]}";
}

void write_registry(const ToolManager& manager, const std::string& servers) {
  // A failed ASSERT leaves only this helper, and the calling test carries on.
  ASSERT_TRUE(manager.mcp_state_file.has_value());
  // Replaces the whole registry, so pass every server that should remain. The stream creates the
  // file but not its folder, which has to exist from the manager's construction.
  std::ofstream(*manager.mcp_state_file, std::ios::binary) << R"({"servers": {)" + servers + "}}";
}

TEST_F(ToolManagerTest, EnabledMcpServersOfferTheirToolsUnderTheirAliases) {
  const ToolManager manager(both());
  write_registry(manager, mcp_server_json("docs", true, {"search", "Read"}) + ", " +
                              mcp_server_json("later", false, {"run"}));
  const std::vector<ToolDefinition> tools = assemble_tool_definitions(manager);
  // "Read" precedes "search" because upper case sorts first, and the disabled server "later"
  // contributes nothing.
  EXPECT_EQ(names_of(tools), builtins_with({"mcp_docs__Read", "mcp_docs__search"}));
  // Aliases sort between mcp and office.
  EXPECT_EQ(tools[4].name, "mcp");
  EXPECT_EQ(tools[5].name, "mcp_docs__Read");
  EXPECT_EQ(tools[6].name, "mcp_docs__search");
  EXPECT_EQ(tools[7].name, "office");
  EXPECT_EQ(tools[6].description, "MCP search");
  // The snapshot declares target_image_base64, but the model is offered target_image_ref in its
  // place, still a string. A definition passed through unchanged would fail here.
  const Json& properties = tools[6].input_schema->at("properties");
  EXPECT_FALSE(properties.contains("target_image_base64"));
  ASSERT_TRUE(properties.contains("target_image_ref"));
  EXPECT_EQ(properties["target_image_ref"]["type"], "string");
  const Discovery discovery = last_discovery();
  // Fourteen built-in tools plus the two aliases of the enabled server.
  EXPECT_EQ(discovery.count, 16u);
  EXPECT_EQ(discovery.entries, entries_with({"mcp_docs__Read(mcp)", "mcp_docs__search(mcp)"}));

  // Enabling the other server shows its tools at the next assembly.
  write_registry(manager, mcp_server_json("docs", true, {"search", "Read"}) + ", " +
                              mcp_server_json("later", true, {"run"}));
  // The same manager picks up the change, so the registry, like the folders, is read at assembly.
  EXPECT_EQ(names_of(assemble_tool_definitions(manager)),
            builtins_with({"mcp_docs__Read", "mcp_docs__search", "mcp_later__run"}));
}

TEST_F(ToolManagerTest, AnMcpAliasReplacesAToolFolderOfThatName) {
  const ToolManager manager(both());
  // The folder's name equals the alias while its TOOL.md names another tool. The collision is on
  // the key, so "folder_search" must vanish from the offer along with its description.
  plant_tool(user_tools(), "mcp_docs__search", "folder_search", "from a folder");
  plant_tool(bundled_tools(), "keep", "keep");
  write_registry(manager, mcp_server_json("docs", true, {"search"}));
  const std::vector<ToolDefinition> tools = assemble_tool_definitions(manager);
  EXPECT_EQ(names_of(tools), builtins_with({"keep", "mcp_docs__search"}));
  const Discovery discovery = last_discovery();
  EXPECT_EQ(discovery.entries, entries_with({"keep(bundled)", "mcp_docs__search(mcp)"}));
  for (const ToolDefinition& tool : tools) {
    if (tool.name == "mcp_docs__search") { EXPECT_EQ(tool.description, "MCP search"); }
  }
}

TEST_F(ToolManagerTest, ABrokenRegistryOffersNoMcpToolsAndSaysWhy) {
  const ToolManager manager(both());
  plant_tool(user_tools(), "mine", "mine");
  // write_registry() appends two closing braces, which close the server and the server map. The
  // outermost object stays open and the file does not parse.
  write_registry(manager, R"("s": {"name": "s")");  // cut short
  EXPECT_EQ(names_of(assemble_tool_definitions(manager)), builtins_with({"mine"}));
  EXPECT_EQ(last_discovery().count, 15u);
  std::vector<std::string> registry_lines;
  // Searches the full log because this message carries the [mcp-state] tag, which tool_lines()
  // filters out. The match stops before the parser's own reason, so its wording may change freely.
  for (const std::string& line : log_lines()) {
    if (line.find("[INFO] [mcp-state] Failed to read MCP state store: Failed to parse MCP state '" +
                  manager.mcp_state_file->string() + "': ") != std::string::npos) {
      registry_lines.push_back(line);
    }
  }
  // One assembly gives exactly one message; building the manager, done before the file was
  // written, adds none.
  EXPECT_EQ(registry_lines.size(), 1u);
}

TEST_F(ToolManagerTest, AnUnusableRegistryFolderLeavesTheRegistryPathAbsent) {
  // HOME/Documents is a file: the registry's state folder cannot be made.
  std::ofstream(home_.path() / "Documents") << "x";
  // Construction must succeed with the path left empty, and assembly must then go on without MCP
  // tools. The log's folder is below Documents as well, so this test checks no log lines.
  const ToolManager manager(both());
  EXPECT_FALSE(manager.mcp_state_file.has_value());
  EXPECT_EQ(names_of(assemble_tool_definitions(manager)), kBuiltInSorted);
}

}  // namespace
}  // namespace halvet
