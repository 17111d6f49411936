/*
 * Runs whole tool payloads through the publishing pass, which checks explicit `path_handles`
 * entries, looks for paths under known keys, registers the accepted files on the runtime and
 * writes the resulting list and warnings back into the payload. The tests share a runtime whose
 * folder is a session directory in a private home, and the pass changes both the payload and that
 * runtime. Several tests therefore run a second pass on purpose, to see what a changed runtime or
 * stop token does to the same payload.
 */
#include "chat/tool_calls/tool_payloads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/app_paths.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A session folder inside a private home; files made on demand.
class PayloadPass : public testing::IsolatedHomeTest {
 protected:
  // The "support" profile writes INFO lines.
  PayloadPass() : IsolatedHomeTest({.log_profile = "support"}) {}
  fs::path home = home_.path();  // as "~" expands
  // Built from `home`, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path ws = home / "session";
  LiveSessionRuntime runtime;

  // Without this folder on the runtime, files under `ws` would not lie in a session folder and the
  // pass would refuse them.
  void SetUp() override {
    fs::create_directories(ws);
    runtime.folder = ws;
  }
  // Creates missing parent folders first, as an output stream cannot. Returns the path as text,
  // ready for a payload or a comparison.
  std::string touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p.string();
  }
  // The exact object expected in the published list. `field` names the payload key a path was
  // found under, so it is given for found paths and left out for explicit entries; the comparison
  // fails on an extra key as well as on a missing one.
  static json entry(const std::string& handle, const std::string& path, std::optional<std::string> field = {}) {
    json e = {{"handle", handle}, {"kind", "tool_output"}, {"path", path}, {"readable", true}, {"writable", false}};
    if (field) e["field"] = *field;
    return e;
  }
};

TEST_F(PayloadPass, NonObjectPayloadsAreLeftAlone) {
  // The array holds a real session file, so the zero comes from the payload's type and not from a
  // lack of publishable paths.
  for (json payload : {json::array({touch(ws / "a.txt")}), json("text")}) {
    const json before = payload;
    EXPECT_EQ(publish_tool_output_handles(payload, "c", "files", runtime), 0u);
    EXPECT_EQ(payload, before);
  }
  EXPECT_TRUE(runtime.path_handles.empty());
}

TEST_F(PayloadPass, FoundPathsGetGeneratedHandles) {
  const std::string a = touch(ws / "a.md");
  touch(home / "notes.txt");
  // The value needs trimming and `~` expansion before it names the file. `notes.txt` exists too,
  // but nothing in the payload mentions it, so the count stays at 1.
  json payload = {{"file_path", " ~/session/a.md "}, {"status", "ok"}};
  EXPECT_EQ(publish_tool_output_handles(payload, "call 1", "files", runtime), 1u);
  // The space in the id `call 1` becomes an underscore in the handle, while the log line checked
  // below keeps the id as given.
  EXPECT_EQ(payload.at("path_handles"), json::array({entry("@tool:call_1:file_path", a, "file_path")}));
  const auto& registered = runtime.path_handles.at("@tool:call_1:file_path");
  EXPECT_EQ(registered, (PathHandleEntry{a, PathHandleKind::tool_output, true, false, false}));
  EXPECT_FALSE(payload.contains("warnings"));
  EXPECT_NE(home_.log_text().find("[path-handle] Registered 1 tool output handle(s) for tool=files id=call 1"),
            std::string::npos);
}

TEST_F(PayloadPass, KeyTableOrderAndSuffixes) {
  const std::string p1 = touch(ws / "one.txt");
  const std::string p2 = touch(ws / "two.txt");
  const std::string p3 = touch(ws / "three.txt");
  fs::create_directories(ws / "wsdir");
  // The JSON object sorts its keys, so neither the order written here nor the sorted one gives the
  // expected names: `workspace` comes first and `results` last by the pass's own key order. The
  // relative path, the number and the `@session/` reference yield no handle.
  json payload = {
      {"output_paths", json::array({"rel/a.txt", 5, p3})},
      {"results", json::array({1, json{{"path", p2}}})},
      {"result_files", json{{"b", p2}, {"a b", p1}, {"a.b", p2}}},
      {"workspace", (ws / "wsdir").string()},
      {"path", "@session/one.txt"},
      {"preview", json{{"package_path", p3}}},
  };
  // With an empty call id, the handles carry `item` in its place.
  publish_tool_output_handles(payload, "", "python", runtime);
  std::vector<std::string> names;
  for (const auto& e : payload.at("path_handles")) names.push_back(e.at("handle"));
  // Positions count from 1 and include skipped elements: `p3` is third in its list, hence
  // `output_paths_3`, and the object at index 1 of `results` gives `row2`. The keys `a b` and
  // `a.b` both reduce to `a_b`, so the later one gets `_2`.
  EXPECT_EQ(names, (std::vector<std::string>{"@tool:item:workspace", "@tool:item:preview_package_path",
                                             "@tool:item:result_files_a_b", "@tool:item:result_files_a_b_2",
                                             "@tool:item:result_files_b", "@tool:item:output_paths_3",
                                             "@tool:item:row2_path"}));
  // Pins down which file owns the plain name: `a b` sorts before `a.b`, so `p1` has it and `p2`
  // has the suffixed one. `p2` is also published under other fields, since each field makes its
  // own handle.
  EXPECT_EQ(payload.at("path_handles")[2].at("path"), p1);
  EXPECT_EQ(payload.at("path_handles")[3].at("path"), p2);
}

TEST_F(PayloadPass, OneCallPublishesAtMostItsShareOfHandles) {
  json paths = json::array();
  // The number of files must stay above `kHandlesPerCall`, or nothing would be omitted and the
  // checks on the remainder would fail.
  for (int i = 0; i < 5000; ++i) paths.push_back(touch(ws / "out" / ("f" + std::to_string(i) + ".txt")));
  json payload = {{"output_paths", paths}};
  // The limit has to show in three places alike: the returned count, the payload's list and the
  // runtime's map. The rest is only counted, in `path_handles_omitted` and in the last warning.
  EXPECT_EQ(publish_tool_output_handles(payload, "c", "python", runtime), kHandlesPerCall);
  EXPECT_EQ(payload.at("path_handles").size(), kHandlesPerCall);
  EXPECT_EQ(runtime.path_handles.size(), kHandlesPerCall);
  EXPECT_EQ(payload.at("path_handles_omitted"), 5000 - kHandlesPerCall);
  ASSERT_TRUE(payload.at("warnings").is_array());
  EXPECT_EQ(payload.at("warnings").back(),
            std::to_string(5000 - kHandlesPerCall) +
                " more output path(s) got no handle; list their folder with files to reach them.");
  // The first paths are the ones given handles.
  EXPECT_EQ(payload.at("path_handles")[0].at("path"), paths[0]);
}

// A stop requested before or while the paths are checked: nothing is registered or listed,
// the explicit entries stay as they came.
TEST_F(PayloadPass, AStoppedPassPublishesNothing) {
  json paths = json::array();
  for (int i = 0; i < 20; ++i) paths.push_back(touch(ws / "out" / ("f" + std::to_string(i) + ".txt")));
  // An explicit entry that would pass every check, so its absence from the runtime can only come
  // from the stop.
  const json given = json::array({entry("@tool:mine", touch(ws / "mine.txt"))});
  std::stop_source stopped;
  stopped.request_stop();
  json payload = {{"output_paths", paths}, {"path_handles", given}};
  EXPECT_EQ(publish_tool_output_handles(payload, "c", "python", runtime, stopped.get_token()), 0u);
  EXPECT_TRUE(runtime.path_handles.empty());
  EXPECT_EQ(payload.at("path_handles"), given);
  EXPECT_FALSE(payload.contains("path_handles_omitted"));

  // The same payload with a stop that is never requested publishes every path.
  std::stop_source running;
  // Twenty found paths and the one explicit entry make 21. Reusing the payload works because the
  // stopped pass left its list as given.
  EXPECT_EQ(publish_tool_output_handles(payload, "c", "python", runtime, running.get_token()), 21u);
}

TEST_F(PayloadPass, ExplicitEntriesAreCheckedAndRefusalsWarnedOnce) {
  const std::string good = touch(ws / "out.csv");
  const std::string outside = touch(home / "elsewhere" / "secret.txt");
  const json missing_path = {{"handle", "@tool:x"}};
  // One accepted entry, four refused for different reasons, and two `@session/` elements that the
  // pass does not own and hands through untouched. The accepted one comes back in standard form:
  // handle trimmed, `extra` gone, the missing keys filled in.
  json payload = {
      {"path_handles", json::array({json{{"handle", " @tool:good "}, {"path", good}, {"extra", 1}},
                                    missing_path,
                                    json{{"handle", "@tool:rel"}, {"path", "rel.txt"}},
                                    json{{"handle", "@tool:gone"}, {"path", (ws / "gone.txt").string()}},
                                    json{{"handle", "@tool:out"}, {"path", outside}},
                                    "@session/kept.md",
                                    json{{"handle", "@session/x"}}})},
      {"warnings", "not a list"},
      // The same bad entry in the MCP primary payload taken from the text content.
      {"content", json::array({json{{"type", "text"},
                                    {"text", json{{"path_handles", json::array({missing_path})}}.dump()}}})},
  };
  // The count covers registered tool handles only, so it is 1 although the list below holds three
  // elements.
  EXPECT_EQ(publish_tool_output_handles(payload, "c1", "mcp_s__t", runtime), 1u);
  EXPECT_EQ(payload.at("path_handles"),
            json::array({entry("@tool:good", good), "@session/kept.md", json{{"handle", "@session/x"}}}));
  // The text under `warnings` is replaced by a list, and messages follow the order of the entries.
  // The entry without a path appears twice, once in the text content, but its message is listed
  // once.
  EXPECT_EQ(payload.at("warnings"),
            json::array({"dropped explicit path_handle `@tool:x` because `path_handles[].path` is missing",
                         "dropped explicit path_handle `@tool:rel` because the target path is not absolute: rel.txt",
                         "dropped explicit path_handle `@tool:gone` because the target does not exist: " +
                             (ws / "gone.txt").string(),
                         "dropped explicit path_handle `@tool:out` because the target is outside the session's "
                         "folders: " + outside}));
  EXPECT_TRUE(runtime.path_handles.contains("@tool:good"));
  EXPECT_FALSE(runtime.path_handles.contains("@tool:out"));
}

TEST_F(PayloadPass, FoundPathsOutsideTheSessionFoldersAreNotPublished) {
  const std::string outside = touch(home / "elsewhere" / "secret.txt");
  // The link sits inside the session folder but leads out of it, so its path looks acceptable as
  // written. Refusing it shows that the resolved target is what counts.
  fs::create_directory_symlink(home / "elsewhere", ws / "link");
  json payload = {{"file_path", outside}, {"saved_to", (ws / "link" / "secret.txt").string()}};
  EXPECT_EQ(publish_tool_output_handles(payload, "c", "t", runtime), 0u);
  EXPECT_FALSE(payload.contains("path_handles"));
  // A mounted folder is one of the session's folders.
  runtime.path_handles["@folder:m"] =
      PathHandleEntry{home / "elsewhere", PathHandleKind::mounted_folder, true, false, false};
  // Both values now resolve into the mounted folder, the direct path and the one through the link.
  // They name the same file but stand under different fields, so two handles result.
  EXPECT_EQ(publish_tool_output_handles(payload, "c", "t", runtime), 2u);
}

// The managed runtime's folder is a publishing root without any start-up wiring; its
// neighbours in the application's folder are not.
TEST_F(PayloadPass, ToolOutputsUnderTheManagedRuntimeArePublished) {
  const Result<fs::path> managed = runtime_root();
  // Stops the test here on failure, because the next lines dereference the result.
  ASSERT_TRUE(managed) << managed.error();
  const std::string inside = touch(*managed / "cache" / "made.txt");
  // A sibling of the managed folder, to show that the accepted root is that folder itself and not
  // its parent.
  const std::string beside = touch(managed->parent_path() / "not-runtime" / "other.txt");
  // The predicate is asked directly first; the pass below must then reach the same verdict on both
  // files.
  EXPECT_TRUE(is_publishable_tool_output(runtime, inside));
  EXPECT_FALSE(is_publishable_tool_output(runtime, beside));
  json payload = {{"file_path", inside}, {"saved_to", beside}};
  EXPECT_EQ(publish_tool_output_handles(payload, "c", "python", runtime), 1u);
  ASSERT_TRUE(payload.contains("path_handles"));
  EXPECT_EQ(payload["path_handles"][0]["path"], fs::canonical(inside).string());
}

TEST_F(PayloadPass, PrimaryPayloadPathsAndNameClashes) {
  const std::string a = touch(ws / "a.txt");
  const std::string b = touch(ws / "b.txt");
  // `structuredContent` is searched as well as the outer object, and the outer one comes first.
  // The same field name with two different files gives the plain name to `a` and `_2` to `b`.
  json payload = {{"file_path", a}, {"structuredContent", json{{"file_path", b}}}};
  EXPECT_EQ(publish_tool_output_handles(payload, "c", "t", runtime), 2u);
  EXPECT_EQ(payload.at("path_handles")[0].at("handle"), "@tool:c:file_path");
  EXPECT_EQ(payload.at("path_handles")[1].at("handle"), "@tool:c:file_path_2");

  // The same path under the same field in both: one handle.
  json same = {{"file_path", a}, {"structuredContent", json{{"file_path", a}}}};
  EXPECT_EQ(publish_tool_output_handles(same, "d", "t", runtime), 1u);

  // A generated name taken by an explicit handle of the same call: no handle for the path.
  json taken = {{"file_path", b}, {"path_handles", json::array({json{{"handle", "@tool:e:file_path"}, {"path", a}}})}};
  EXPECT_EQ(publish_tool_output_handles(taken, "e", "t", runtime), 1u);
  EXPECT_EQ(taken.at("path_handles"), json::array({entry("@tool:e:file_path", a)}));
  EXPECT_EQ(runtime.path_handles.at("@tool:e:file_path").resolved_path, a);
}

TEST_F(PayloadPass, MergeAndWarningHelpers) {
  json payload = {{"path_handles", "x"}};
  // A `path_handles` that is not a list is replaced by one. Handles are compared after trimming,
  // so the padded copy is dropped and the first kept; the plain 3 has no handle to compare and
  // stays.
  merge_payload_path_handles(payload, {json{{"handle", "@tool:a"}}, json{{"handle", " @tool:a "}}, json(3)});
  EXPECT_EQ(payload.at("path_handles"), json::array({json{{"handle", "@tool:a"}}, 3}));
  json no_change = {{"n", 1}};
  // Merging nothing must not create an empty `path_handles` key.
  merge_payload_path_handles(no_change, {});
  EXPECT_EQ(no_change, json({{"n", 1}}));
  push_payload_warning(payload, "w1");
  // Adding a warning does not look for duplicates; that is left to `dedupe_texts_keep_first`,
  // which keeps first occurrences in order.
  push_payload_warning(payload, "w1");
  EXPECT_EQ(payload.at("warnings"), json::array({"w1", "w1"}));
  EXPECT_EQ(dedupe_texts_keep_first({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
  json broker = {{"path_handles", json::array({"x"})}};
  // Replaces the earlier list instead of merging with it, so the old `x` cannot be taken for a
  // usable handle.
  mark_no_published_handles(broker);
  EXPECT_EQ(broker, (json{{"path_handles", json::array()},
                          {"files_followup_allowed", false},
                          {"read_guide", json::array({"No file handles were published for this tool result. Do not "
                                                      "call files unless path_handles contains a handle."})}}));
}

}  // namespace
}  // namespace halvet
