/*
 * Pins which texts count as path references, how the least one is picked from several lists, and
 * how path handles and skill resource states turn into plain rows. The tests build small sessions,
 * tables and maps in memory and compare complete results. Nothing on disk is set up for them.
 */
#include "tools/results/path_references.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "infra/tool_result/result_digest.h"

namespace halvet {
namespace {

TEST(PathReferences, PathReferenceTextTable) {
  // A bare handle such as @session names a root and is no reference, while the same handle with a
  // path below it is. A plain word needs a slash to count.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"@session", std::nullopt},       {" @session/a.txt ", "@session/a.txt"}, {"@tool:x", "@tool:x"},
      {"word", std::nullopt},           {"  ", std::nullopt},                   {"@cwd", std::nullopt},
      {"@skill", std::nullopt},         {"a/b", "a/b"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(path_reference_text(text), expected) << text;
}

TEST(PathReferences, LeastPathReference) {
  LiveSessionRuntime session;
  session.folder = "/s/sess";
  const std::vector<std::string> none;
  EXPECT_EQ(least_path_reference(session, none, std::vector<std::string>{"b/x", "a/y"}, none), "a/y");
  // Paths inside the session folder are rewritten before comparing: /s/sess/m/k.md becomes
  // @session/m/k.md, which sorts before @session/z.md and @tool:q. The path /elsewhere/a.md is
  // passed over; as a slash sorts before @, it would otherwise win.
  EXPECT_EQ(least_path_reference(session, std::vector<std::string>{"/s/sess/z.md", "/elsewhere/a.md"},
                                 std::vector<std::string>{"@tool:q", "@session"}, std::vector<std::string>{"/s/sess/m/k.md"}),
            "@session/m/k.md");
  EXPECT_EQ(least_path_reference(session, none, std::vector<std::string>{"@cwd", "x"}, none), std::nullopt);
}

TEST(PathReferences, HandleRootRows) {
  PathHandleTable table;
  table.path_handles["@session"] = PathHandleEntry{"/s/sess", PathHandleKind::session};
  table.path_handles["@folder:m1"] = PathHandleEntry{"/m/one", PathHandleKind::mounted_folder};
  table.path_handles["@skillws:pdf"] = PathHandleEntry{"/w/pdf", PathHandleKind::skill_workspace, true, true, true};
  // The bare @skillws handle and the upload below have no row in the expected list, so both must
  // be filtered out.
  table.path_handles["@skillws"] = PathHandleEntry{"/w", PathHandleKind::skill_workspace};
  table.path_handles["@skillfs:pdf"] = PathHandleEntry{"/k/pdf", PathHandleKind::skill};
  table.path_handles["@upload:1"] = PathHandleEntry{"/u/1", PathHandleKind::upload};
  auto rows = handle_root_rows(table, false);
  // Sorting by handle makes the comparison independent of the order in which the table yields its
  // entries.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.handle < b.handle; });
  EXPECT_EQ(rows, (std::vector<HandleRootRow>{
                      {"@folder:m1", "mounted_folder", "durable_path", "/m/one"},
                      {"@session", "session", "durable_path", "/s/sess"},
                      {"@skillfs:pdf", "skill", "durable_path", "/k/pdf"},
                      {"@skillws:pdf", "skill_workspace", "hot_handle", "/w/pdf"},
                  }));
  // With the flag set, the rows must not carry the real folder path.
  for (const auto& row : handle_root_rows(table, true)) EXPECT_EQ(row.path, std::nullopt) << row.handle;
}

TEST(PathReferences, SkillResourceStateRows) {
  std::unordered_map<std::string, SkillResourceState> states;
  // The map key "a" does not show up in the row, which is built from the entry's own fields alone.
  states["a"] = SkillResourceState{"pdf", "ref/a.md", SkillResourceStatus::materialized, "abc", 42};
  EXPECT_EQ(skill_resource_state_rows(states),
            (std::vector<SkillResourceStateRow>{{"pdf", "ref/a.md", "materialized", "abc", 42}}));
}

}  // namespace
}  // namespace halvet
