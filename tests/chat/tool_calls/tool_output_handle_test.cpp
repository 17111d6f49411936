/*
 * Feeds single `path_handles` elements to the registering function and checks which of its three
 * outcomes comes back: not applicable, dropped with a message, or published. A published outcome
 * carries both the entry for the runtime and the JSON shown in the payload.
 */
#include "chat/tool_calls/tool_output_handle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ToolOutputHandle : public testing::IsolatedHomeTest {};

TEST_F(ToolOutputHandle, Outcomes) {
  // The expected entry is built from the canonical home, so links in the home's own path are
  // resolved before the comparison.
  const fs::path home = fs::canonical(home_.path());
  std::ofstream(home / "f.txt") << "x";
  // The prefix is matched with case, and a bare string does not count even when it starts with
  // `@tool:`.
  for (const json& element : {json("@tool:x"), json{{"path", "/x"}}, json{{"handle", "@session/a"}},
                              json{{"handle", "@Tool:x"}}, json{{"handle", "   "}}, json{{"handle", 3}}}) {
    EXPECT_TRUE(std::holds_alternative<ToolHandleNotApplicable>(register_tool_output_handle(element)))
        << element.dump();
  }
  // A blank path counts as missing. The relative `f.txt` is refused although that file exists in
  // the home.
  const std::pair<json, std::string> dropped[] = {
      {json{{"handle", "@tool:a"}}, "dropped explicit path_handle `@tool:a` because `path_handles[].path` is missing"},
      {json{{"handle", "@tool:a"}, {"path", "  "}},
       "dropped explicit path_handle `@tool:a` because `path_handles[].path` is missing"},
      {json{{"handle", "@tool:a"}, {"path", "f.txt"}},
       "dropped explicit path_handle `@tool:a` because the target path is not absolute: f.txt"},
      {json{{"handle", "@tool:a"}, {"path", (home / "nope").string()}},
       "dropped explicit path_handle `@tool:a` because the target does not exist: " + (home / "nope").string()},
  };
  for (const auto& [element, message] : dropped) {
    const auto outcome = register_tool_output_handle(element);
    ASSERT_TRUE(std::holds_alternative<ToolHandleDropped>(outcome)) << element.dump();
    EXPECT_EQ(std::get<ToolHandleDropped>(outcome).message, message);
  }
  // The handle is trimmed and `~` expanded, while the requested `writable` is overruled: both
  // results say false.
  const auto outcome =
      register_tool_output_handle(json{{"handle", " @tool:a "}, {"path", "~/f.txt"}, {"writable", true}});
  ASSERT_TRUE(std::holds_alternative<ToolHandlePublished>(outcome));
  const auto& published = std::get<ToolHandlePublished>(outcome);
  EXPECT_EQ(published.handle, "@tool:a");
  EXPECT_EQ(published.entry, (PathHandleEntry{home / "f.txt", PathHandleKind::tool_output, true, false, false}));
  EXPECT_EQ(published.json, (json{{"handle", "@tool:a"},
                                  {"kind", "tool_output"},
                                  {"path", (home / "f.txt").string()},
                                  {"readable", true},
                                  {"writable", false}}));
}

}  // namespace
}  // namespace halvet
