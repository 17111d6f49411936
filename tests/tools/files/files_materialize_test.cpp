/*
 * Checks that the files tool's materialize action writes a stored tool result, or the part a JSON
 * pointer selects from it, into a session file. A test first stores a result as an artifact, then
 * passes the returned ref to materialize and looks at the reply, the bytes on disk or the saved
 * runtime state. Both steps act on the fixture's rt_, so the artifact has to exist before its ref
 * is used. The failure cases share one target path, which must still be absent at the end.
 */
#include "tools/files/files_materialize.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/results/artifact_store.h"
#include "tools/files/files_session_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

class FilesMaterialize : public testing::FilesSessionTest {
 protected:
  // The request and call ids are fixed, so step_ is raised before each use to tell the artifacts
  // of one test apart. A failed store is reported here and yields an empty ref.
  std::string store(const Json& result, const std::string& tool = "exec", const std::string& provider = "builtin") {
    auto stored = persist_tool_result_artifact(rt_, "req", ++step_, "call", tool, provider, result, false, {});
    EXPECT_TRUE(stored) << (stored ? "" : stored.error());
    return stored ? stored->artifact_ref : std::string();
  }
  // Takes extra by value so the two fixed keys can be added to the caller's arguments. The Result
  // is returned unchecked because the failure test needs the error.
  Result<Json> materialize(const std::string& target, Json extra) {
    extra["action"] = "materialize";
    extra["path_ref"] = "@session/" + target;
    return call(extra);
  }
  std::uint32_t step_ = 0;
};

TEST_F(FilesMaterialize, PayloadsSourcesAndResult) {
  const std::string ref = store(Json{{"zeta", 1}, {"alpha", {{"text", "hello"}, {"n", 42}}}});
  // The blanks around the ref are trimmed: the reply below carries the bare ref.
  auto whole = materialize("out/all.json", {{"artifact_ref", " " + ref + " "}});
  ASSERT_TRUE(whole) << whole.error();
  const std::string written = testing::slurp(root() / "out/all.json");
  // Keys are written in sorted order although zeta was inserted first, with two spaces of indent
  // and one final newline, which bytes_written counts too.
  EXPECT_EQ(written, "{\n  \"alpha\": {\n    \"n\": 42,\n    \"text\": \"hello\"\n  },\n  \"zeta\": 1\n}\n");
  // Comparing the whole object also catches a key that is added or dropped, not just a changed
  // value.
  EXPECT_EQ(*whole, (Json{{"artifact_ref", ref},
                          {"atomic", true},
                          {"bytes_written", written.size()},
                          {"chunk_size_bytes", 1200},
                          {"chunked", false},
                          {"chunks_written", 1},
                          {"content_kind", "json"},
                          {"json_pointer_applied", nullptr},
                          {"output_paths", Json::array({(root() / "out/all.json").string()})},
                          {"path", (root() / "out/all.json").string()},
                          {"source", "wire_result"},
                          {"success", true}}));

  // A selected string is written raw, without quotes or a final newline, so hello gives 5 bytes.
  // Pointer and source are trimmed as well.
  auto text = materialize("t.txt", {{"artifact_ref", ref}, {"json_pointer", " /alpha/text "}, {"source", " wire_result "}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(testing::slurp(root() / "t.txt"), "hello");
  EXPECT_EQ((*text)["content_kind"], "text");
  EXPECT_EQ((*text)["bytes_written"], 5);
  EXPECT_EQ((*text)["json_pointer_applied"], "/alpha/text");
  // Other JSON values are serialized and do get the newline: 42 becomes 3 bytes.
  auto number = materialize("n.json", {{"artifact_ref", ref}, {"json_pointer", "/alpha/n"}});
  ASSERT_TRUE(number);
  EXPECT_EQ(testing::slurp(root() / "n.json"), "42\n");
  EXPECT_EQ((*number)["bytes_written"], 3);

  // Without a source, an artifact holding a primary payload is read from it.
  const std::string mcp = store(Json{{"structuredContent", {{"rows", {1, 2}}}}}, "mcp_s__t", "mcp");
  // The pointer is resolved inside structuredContent; against the wire result the same rows would
  // be at /structuredContent/rows.
  auto primary = materialize("rows.json", {{"artifact_ref", mcp}, {"json_pointer", "/rows"}});
  ASSERT_TRUE(primary) << primary.error();
  EXPECT_EQ((*primary)["source"], "primary_payload");
  EXPECT_EQ(testing::slurp(root() / "rows.json"), "[\n  1,\n  2\n]\n");

  // The three lengths sit around the 1200-byte chunk size: exactly 1200 is still one chunk, 1201
  // rounds up to two, and an empty string counts as one chunk, not zero.
  const std::string big = store(Json{{"s", std::string(1201, 'b')}, {"e", ""}, {"x", std::string(1200, 'c')}});
  const struct {
    const char* pointer;
    int bytes;
    bool chunked;
    int chunks;
  } sizes[] = {{"/e", 0, false, 1}, {"/x", 1200, false, 1}, {"/s", 1201, true, 2}};
  for (const auto& s : sizes) {
    auto r = materialize("sized.txt", {{"artifact_ref", big}, {"json_pointer", s.pointer}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["bytes_written"], s.bytes);
    EXPECT_EQ((*r)["chunked"], s.chunked);
    EXPECT_EQ((*r)["chunks_written"], s.chunks);
  }
}

TEST_F(FilesMaterialize, FailuresTouchNothing) {
  const std::string ref = store(Json{{"a", 1}});
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "artifact_ref required for materialize"},
      {{{"artifact_ref", "  "}}, "artifact_ref required for materialize"},
      {{{"artifact_ref", ref}, {"source", " WIRE_RESULT "}},
       "files materialize source must be 'wire_result' or 'primary_payload', got 'WIRE_RESULT'"},
      {{{"artifact_ref", "tr_missing"}}, "files materialize failed to load artifact: "},
      {{{"artifact_ref", "../x"}}, "files materialize failed to load artifact: "},
      {{{"artifact_ref", ref}, {"json_pointer", "/nope"}}, "files materialize failed: JSON_POINTER_NOT_FOUND"},
  };
  // Errors are compared by prefix because the load failures go on with a detail after the colon.
  for (const auto& c : cases) {
    auto r = materialize("never.txt", c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // One check after the loop covers the whole table, since each case names the same target.
  EXPECT_FALSE(fs::exists(root() / "never.txt"));
}

TEST_F(FilesMaterialize, ScriptsGetToolMaterializedProvenance) {
  const std::string ref = store(Json{{"code", "print('x')\n"}});
  // The upper-case extension still counts as Python, so a record is expected.
  ASSERT_TRUE(materialize("gen.PY", {{"artifact_ref", ref}, {"json_pointer", "/code"}}));
  const Json state = saved_runtime();
  // Must stop the test on failure: indexing a const Json array past its end is undefined.
  ASSERT_EQ(state["script_provenance"].size(), 1u);
  const Json& record = state["script_provenance"][0];
  EXPECT_EQ(record["path"], (root() / "gen.PY").string());
  EXPECT_EQ(record["kind"], "tool_materialized");
  EXPECT_EQ(record["derived_from"], "artifact:" + ref);
  EXPECT_EQ(record["source_handle_kind"], "tool_output");
  EXPECT_EQ(record["has_untrusted_origin"], true);
  // A .pyw target is written but not tracked, so the record count stays at one.
  ASSERT_TRUE(materialize("gen.pyw", {{"artifact_ref", ref}, {"json_pointer", "/code"}}));
  EXPECT_EQ(saved_runtime()["script_provenance"].size(), 1u);
}

}  // namespace
}  // namespace halvet
