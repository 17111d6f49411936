/*
 * Checks the bundle that write_followup_bundle leaves on disk for a tool call: a primary file with
 * the output, a summary, a manifest that points to both, and a state file when an image analysis
 * can go on. The tests write through a temporary session, then read the files back and compare
 * them with the returned refs, often byte by byte. They also cover colliding ids, failing writes
 * and how attach_followup_bundle_refs copies the refs into an envelope. The kind of bundle follows
 * from the call's action and tool name and the shape of the output.
 */
#include "tools/results/followup_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/json.h"
#include "support/runtime_tree.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

Json fb_json(const char* text) { return Json::parse(text); }

// The follow_up member every manifest ends with (or carries before its assets).
const std::string kFollowUpOpen =
    "  \"follow_up\": {\n"
    "    \"mode\": \"files_first\",\n"
    "    \"hint\": \"Read manifest.json first, then follow primary_ref for precise recovery.\"\n";
// The opening part stops before its closing brace so that a manifest with assets can go on after
// follow_up. It has to be defined first, since this string is built from it at start-up.
const std::string kFollowUpEnd = kFollowUpOpen + "  }\n}";

// A missing file comes back as a marker text with its path, so a comparison fails with a readable
// message instead of dereferencing an empty optional.
std::string fb_read(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  return bytes ? *bytes : "<missing " + path.string() + ">";
}

// A session with its own temporary folder and "@session" as its one path handle. Tests that need
// an untouched tree create a new rig for each case.
struct BundleRig {
  testing::TempDir dir;
  LiveSessionRuntime s;

  BundleRig() {
    // canonical needs a path that exists, so it resolves the temporary folder first, and the
    // session folder is appended and created afterwards.
    s.folder = fs::canonical(dir.path()) / "session";
    fs::create_directories(s.folder);
    // Refs are built from this root: a file below the session folder is named "@session/" plus its
    // relative path.
    s.path_handles["@session"] = PathHandleEntry{s.folder, PathHandleKind::session, true, true, false};
  }

  Result<FollowupBundleRefs> write(const std::string& request, std::uint32_t step, LlmToolCall call, const Json& output,
                                   const Json& envelope) {
    return write_followup_bundle(s, request, step, call, output, envelope);
  }
  // Takes folder names as they are on disk, not raw ids: the request "req 1" lies under req_1 and
  // the call "call.1" under call_1.
  fs::path bundle(const std::string& request_slug, const std::string& call_slug) const {
    return s.folder / "tool_bundles" / request_slug / call_slug;
  }
};

TEST(FollowupBundle, GenericGoldenManifestAndSummary) {
  BundleRig rig;
  // The two levels disagree on purpose. The nested total "12" is text and gives way to the
  // top-level 5, returned comes from result_summary, and the top-level capabilities hide the
  // nested "x". Trimming, dropping blanks and non-texts, and removing repeats leaves a and b.
  const Json envelope = fb_json(R"({"status": "ok", "action": "list", "total_count": 5,
      "available_capabilities": [" a ", "a", "b", "", 3, "a"],
      "result_summary": {"returned_count": 2, "total_count": "12", "available_capabilities": ["x"]}})");
  const auto refs = rig.write("req 1", 3, {"call.1", "files", Json::object()},
                              fb_json(R"({"results": [{"a": 1}, {"b": "x"}]})"), envelope);
  ASSERT_TRUE(refs.has_value()) << refs.error();
  const std::string base = "@session/tool_bundles/req_1/call_1/";
  EXPECT_EQ(refs->manifest_ref, base + "manifest.json");
  EXPECT_EQ(refs->summary_ref, base + "summary.md");
  EXPECT_EQ(refs->primary_ref, base + "primary/results.ndjson");
  EXPECT_EQ(refs->primary_kind, "rows_ndjson");
  EXPECT_FALSE(refs->continuation_ref.has_value());

  const fs::path folder = rig.bundle("req_1", "call_1");
  // Rows are compact JSON, one to a line, with no line break after the last.
  EXPECT_EQ(fb_read(folder / "primary/results.ndjson"), "{\"a\":1}\n{\"b\":\"x\"}");
  // The comparison is on text, not on parsed JSON, because member order and indentation are part
  // of what is checked. The ids appear here unchanged, while the refs carry their folder forms.
  EXPECT_EQ(fb_read(folder / "manifest.json"),
            "{\n"
            "  \"bundle_version\": \"v1\",\n"
            "  \"tool_name\": \"files\",\n"
            "  \"tool_call_id\": \"call.1\",\n"
            "  \"request_id\": \"req 1\",\n"
            "  \"step\": 3,\n"
            "  \"status\": \"ok\",\n"
            "  \"primary_kind\": \"rows_ndjson\",\n"
            "  \"primary_ref\": \"@session/tool_bundles/req_1/call_1/primary/results.ndjson\",\n"
            "  \"summary_ref\": \"@session/tool_bundles/req_1/call_1/summary.md\",\n"
            "  \"counts\": {\n"
            "    \"returned\": 2,\n"
            "    \"total\": 5\n"
            "  },\n"
            "  \"capabilities\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n" +
                kFollowUpEnd);
  EXPECT_EQ(fb_read(folder / "summary.md"),
            "- tool: files\n- tool_call_id: call.1\n- request_id: req 1\n- step: 3\n- status: ok\n- action: list\n"
            "- returned_count: 2\n- total_count: 5\n"
            "- primary_ref: @session/tool_bundles/req_1/call_1/primary/results.ndjson");
}

TEST(FollowupBundle, GenericPrimaryFiles) {
  // Rows must be objects inside a known member: numbers in results make the search move on to
  // items, and a bare top-level array is stored as ordinary JSON. An empty results array still
  // counts as rows and gives an empty file. Text output is written as it is, without JSON quotes.
  const struct {
    const char* name;
    const char* output;
    const char* path;
    const char* kind;
    const char* bytes;
  } cases[] = {
      {"empty results", R"({"results": []})", "primary/results.ndjson", "rows_ndjson", ""},
      {"rows under /data/docs", R"({"data": {"docs": [{"id": 1}]}})", "primary/results.ndjson", "rows_ndjson",
       R"({"id":1})"},
      {"numbers in results, objects in items", R"({"results": [1, 2], "items": [{"id": 2}]})",
       "primary/results.ndjson", "rows_ndjson", R"({"id":2})"},
      {"top-level array", R"([{"id": 1}])", "primary/result.json", "json_object", "[\n  {\n    \"id\": 1\n  }\n]"},
      {"text", R"("plain \"text\"")", "primary/result.md", "text", "plain \"text\""},
      {"null", "null", "primary/result.json", "json_object", "null"},
  };
  for (const auto& c : cases) {
    // Every case uses the same ids, so a new rig keeps files of an earlier case from being read by
    // mistake.
    BundleRig rig;
    const auto refs = rig.write("r", 1, {"c", "files", Json::object()}, fb_json(c.output), Json::object());
    ASSERT_TRUE(refs.has_value()) << c.name << ": " << refs.error();
    EXPECT_EQ(refs->primary_kind, c.kind) << c.name;
    EXPECT_EQ(refs->primary_ref, std::string("@session/tool_bundles/r/c/") + c.path) << c.name;
    EXPECT_EQ(fb_read(rig.bundle("r", "c") / c.path), c.bytes) << c.name;
    // No counts and no status in the envelope: an empty counts object, no count or status
    // lines, and the manifest says "completed".
    const Json manifest = fb_json(fb_read(rig.bundle("r", "c") / "manifest.json").c_str());
    EXPECT_EQ(manifest.at("counts"), Json::object()) << c.name;
    EXPECT_EQ(manifest.at("status"), "completed") << c.name;
    EXPECT_FALSE(manifest.contains("capabilities")) << c.name;
    EXPECT_FALSE(manifest.contains("assets")) << c.name;
    EXPECT_EQ(fb_read(rig.bundle("r", "c") / "summary.md"),
              std::string("- tool: files\n- tool_call_id: c\n- request_id: r\n- step: 1\n- primary_ref: "
                          "@session/tool_bundles/r/c/") +
                  c.path)
        << c.name;
  }
}

TEST(FollowupBundle, EnvelopeReadingRules) {
  // The lookup order differs by field. Status is taken from result_summary first and skips blanks;
  // capabilities come from the envelope first, and a value of the wrong type there still blocks
  // the nested list. Counts must be whole non-negative JSON numbers, so -1 and 2.5 are passed over
  // and images_analyzed supplies the total of 4.
  const struct {
    const char* name;
    const char* envelope;
    const char* status;
    std::optional<Json> capabilities;
    Json counts;
  } cases[] = {
      {"a capabilities text hides result_summary's array",
       R"({"available_capabilities": "files_readable", "result_summary": {"available_capabilities": ["a"]}})",
       "completed", std::nullopt, Json::object()},
      {"result_summary's capabilities when the envelope has none",
       R"({"result_summary": {"available_capabilities": ["a", " b ", "a"]}})", "completed", fb_json(R"(["a", "b"])"),
       Json::object()},
      {"blank statuses", R"({"status": "  ", "result_summary": {"status": " "}})", "completed", std::nullopt,
       Json::object()},
      {"result_summary's status first", R"({"status": "failed", "result_summary": {"status": " partial "}})",
       "partial", std::nullopt, Json::object()},
      {"a text count is no count",
       R"({"total_count": 7, "remaining_count": 1, "result_summary": {"total_count": "12", "ready_count": 2}})",
       "completed", std::nullopt, fb_json(R"({"returned": 2, "total": 7, "remaining": 1})")},
      {"negative and fractional counts", R"({"total_count": -1, "total": 2.5, "images_analyzed": 4})", "completed",
       std::nullopt, fb_json(R"({"total": 4})")},
  };
  for (const auto& c : cases) {
    BundleRig rig;
    const auto refs = rig.write("r", 1, {"c", "files", Json::object()}, Json::object(), fb_json(c.envelope));
    ASSERT_TRUE(refs.has_value()) << c.name << ": " << refs.error();
    const Json manifest = fb_json(fb_read(rig.bundle("r", "c") / "manifest.json").c_str());
    EXPECT_EQ(manifest.at("status"), c.status) << c.name;
    // An empty optional means that the manifest must not have the member at all, which is not the
    // same as an empty list.
    EXPECT_EQ(manifest.contains("capabilities"), c.capabilities.has_value()) << c.name;
    if (c.capabilities) {
      EXPECT_EQ(manifest.at("capabilities"), *c.capabilities) << c.name;
    }
    EXPECT_EQ(manifest.at("counts"), c.counts) << c.name;
    const std::string summary = fb_read(rig.bundle("r", "c") / "summary.md");
    // The summary has a status line only when the envelope gave a status. "completed" can stand
    // for "none given" here because no case supplies that word itself.
    EXPECT_EQ(summary.find("- status: ") != std::string::npos, std::string(c.status) != "completed") << c.name;
  }
}

TEST(FollowupBundle, CallIdsThatCollideShareAFolder) {
  BundleRig rig;
  // "call:1" and "call.1" both turn into the folder call_1, which makes the second write land on
  // the first.
  ASSERT_TRUE(rig.write("r", 1, {"call:1", "files", Json::object()}, fb_json(R"({"results": [{"a": 1}]})"),
                        fb_json(R"({"status": "first"})")));
  // This output is text, so its primary file is result.md and does not overwrite the rows file of
  // the first call.
  const auto second = rig.write("r", 2, {"call.1", "files", Json::object()}, Json("later"), Json::object());
  ASSERT_TRUE(second.has_value()) << second.error();
  const fs::path folder = rig.bundle("r", "call_1");
  // The later bundle replaces what it writes again and leaves the earlier primary in place.
  EXPECT_EQ(fb_read(folder / "primary/results.ndjson"), "{\"a\":1}");
  EXPECT_EQ(fb_read(folder / "primary/result.md"), "later");
  const Json manifest = fb_json(fb_read(folder / "manifest.json").c_str());
  EXPECT_EQ(manifest.at("tool_call_id"), "call.1");
  EXPECT_EQ(manifest.at("status"), "completed");
  // The status "first" belonged to the earlier call, so finding it would mean that the old summary
  // had survived or been appended to.
  EXPECT_EQ(fb_read(folder / "summary.md").find("first"), std::string::npos);

  // An id with no usable character falls back to "item", so the path never has an empty part.
  const auto bare = rig.write("::", 1, {"::", "files", Json::object()}, Json::object(), Json::object());
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(bare->manifest_ref, "@session/tool_bundles/item/item/manifest.json");
  EXPECT_TRUE(fs::is_regular_file(rig.bundle("item", "item") / "manifest.json"));
}

TEST(FollowupBundle, McpGoldenManifestAndKinds) {
  BundleRig rig;
  // The payload is an object that contains rows next to other members, so it is kept whole as
  // json_object instead of being split into rows. Its total supplies the count, and has_more adds
  // "continuable" after the envelope's own capabilities.
  const Json output = fb_json(R"({"structuredContent": {"results": [{"id": 1}], "total": 9, "has_more": true}})");
  const auto refs = rig.write("r", 2, {"m1", "mcp_docs__search", fb_json(R"({"q": "x"})")}, output,
                              fb_json(R"({"status": "ok", "available_capabilities": ["files_readable", "x"]})"));
  ASSERT_TRUE(refs.has_value()) << refs.error();
  const fs::path folder = rig.bundle("r", "m1");
  EXPECT_EQ(fb_read(folder / "manifest.json"),
            "{\n"
            "  \"bundle_version\": \"v1\",\n"
            "  \"tool_name\": \"mcp_docs__search\",\n"
            "  \"tool_call_id\": \"m1\",\n"
            "  \"request_id\": \"r\",\n"
            "  \"step\": 2,\n"
            "  \"status\": \"ok\",\n"
            "  \"primary_kind\": \"json_object\",\n"
            "  \"primary_ref\": \"@session/tool_bundles/r/m1/primary/result.json\",\n"
            "  \"summary_ref\": \"@session/tool_bundles/r/m1/summary.md\",\n"
            "  \"counts\": {\n"
            "    \"total\": 9\n"
            "  },\n"
            "  \"capabilities\": [\n"
            "    \"files_readable\",\n"
            "    \"x\",\n"
            "    \"continuable\"\n"
            "  ],\n" +
                kFollowUpEnd);
  // The blueprint's own summary and primary file, as the blueprint formatted them.
  EXPECT_EQ(fb_read(folder / "summary.md").rfind("- tool: mcp_docs__search\n- primary_payload_kind: structured\n", 0),
            0u);
  // The file holds the content of structuredContent without that wrapper, with its keys sorted.
  EXPECT_EQ(fb_read(folder / "primary/result.json"),
            "{\n  \"has_more\": true,\n  \"results\": [\n    {\n      \"id\": 1\n    }\n  ],\n  \"total\": 9\n}");

  // The payload's shape decides the kind: an array of objects becomes rows, text content becomes
  // text_json, a bare number becomes a preview, and null becomes json_object. files_readable is
  // there although the envelope is empty. A next_cursor makes the result continuable, a has_more
  // of false does not.
  const struct {
    const char* output;
    const char* kind;
    Json capabilities;
  } kinds[] = {
      {R"({"structuredContent": [{"id": 1}, {"id": 2}]})", "rows_ndjson",
       fb_json(R"(["files_readable", "structured_rows_readable"])")},
      {R"({"content": [{"type": "text", "text": "hello"}]})", "text_json", fb_json(R"(["files_readable"])")},
      {R"({"structuredContent": 4, "next_cursor": "n"})", "text_preview_json",
       fb_json(R"(["files_readable", "continuable"])")},
      {R"({"structuredContent": null, "has_more": false})", "json_object", fb_json(R"(["files_readable"])")},
  };
  for (const auto& k : kinds) {
    // All the kinds are written to the same folder, so each manifest has to be read before the
    // next write replaces it.
    const auto written = rig.write("k", 1, {"c", "mcp_s__t", Json::object()}, fb_json(k.output), Json::object());
    ASSERT_TRUE(written.has_value()) << k.output << ": " << written.error();
    EXPECT_EQ(written->primary_kind, k.kind) << k.output;
    const Json manifest = fb_json(fb_read(rig.bundle("k", "c") / "manifest.json").c_str());
    EXPECT_EQ(manifest.at("capabilities"), k.capabilities) << k.output;
  }
}

TEST(FollowupBundle, ImageAnalysisGoldenManifest) {
  BundleRig rig;
  // The counts come from the output itself: images_analyzed gives returned 3, total_in_scope gives
  // total 5, and remaining_count gives 2.
  const Json output = fb_json(R"({"status": "ok", "images_analyzed": 3, "analysis": "Two cats.",
      "continuation_state_id": "cont-1", "remaining_count": 2, "batch_index": 1, "batch_count": 3,
      "total_in_scope": 5})");
  // The action decides, not the tool's name.
  const auto refs = rig.write("r", 4, {"i1", "mcp_x__images", fb_json(R"({"action": " Analyze "})")}, output,
                              fb_json(R"({"status": "ok", "available_capabilities": ["ignored"]})"));
  ASSERT_TRUE(refs.has_value()) << refs.error();
  // The output can be continued, so a state file is written and its ref appears in the returned
  // refs, in the manifest and among the assets.
  EXPECT_EQ(refs->continuation_ref, "@session/tool_bundles/r/i1/state/continuation.json");
  const fs::path folder = rig.bundle("r", "i1");
  EXPECT_EQ(fb_read(folder / "manifest.json"),
            "{\n"
            "  \"bundle_version\": \"v1\",\n"
            "  \"tool_name\": \"mcp_x__images\",\n"
            "  \"tool_call_id\": \"i1\",\n"
            "  \"request_id\": \"r\",\n"
            "  \"step\": 4,\n"
            "  \"status\": \"ok\",\n"
            "  \"primary_kind\": \"analysis_markdown\",\n"
            "  \"primary_ref\": \"@session/tool_bundles/r/i1/primary/analysis.md\",\n"
            "  \"summary_ref\": \"@session/tool_bundles/r/i1/summary.md\",\n"
            "  \"continuation_ref\": \"@session/tool_bundles/r/i1/state/continuation.json\",\n"
            "  \"counts\": {\n"
            "    \"returned\": 3,\n"
            "    \"total\": 5,\n"
            "    \"remaining\": 2\n"
            "  },\n"
            "  \"capabilities\": [\n"
            "    \"files_readable\",\n"
            "    \"image_analysis_done\",\n"
            "    \"image_analysis_continuable\"\n"
            "  ],\n" +
                kFollowUpOpen +
                "  },\n"
            "  \"assets\": [\n"
            "    {\n"
            "      \"kind\": \"state_json\",\n"
            "      \"path_ref\": \"@session/tool_bundles/r/i1/state/continuation.json\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Unlike the plain text primary file, this one gains a heading and a final line break.
  EXPECT_EQ(fb_read(folder / "primary/analysis.md"), "# Image Analysis\n\nTwo cats.\n");
  // The summary names the tool images.analyze, whereas the manifest keeps the name used in the
  // call.
  EXPECT_EQ(fb_read(folder / "summary.md").rfind("- tool: images.analyze\n- status: ok\n", 0), 0u);
  EXPECT_EQ(fb_json(fb_read(folder / "state/continuation.json").c_str()).size(), 10u);

  // The kind follows from the extension, which is matched by case, so ".JSON" falls to the general
  // "sidecar".
  EXPECT_EQ(bundle_asset_kind("state/a.json"), "state_json");
  EXPECT_EQ(bundle_asset_kind("state/a.ndjson"), "state_ndjson");
  EXPECT_EQ(bundle_asset_kind("state/a.md"), "state_markdown");
  EXPECT_EQ(bundle_asset_kind("state/a.JSON"), "sidecar");
}

TEST(FollowupBundle, FailuresStopAndLeaveNoManifest) {
  {
    // No session folder: no root can name the bundle, and nothing is written.
    LiveSessionRuntime none;
    const auto refs = write_followup_bundle(none, "r", 1, {"c", "files", Json::object()}, Json::object(), Json::object());
    ASSERT_FALSE(refs.has_value());
    EXPECT_EQ(refs.error(), "failed to build session path handle for tool_bundles/r/c/manifest.json");
    // The path is relative, so this looks in the working directory, where a bundle written without
    // a root would end up.
    EXPECT_FALSE(fs::exists("tool_bundles/r/c"));
  }
  {
    BundleRig rig;
    // A plain file now sits where the bundle needs a folder. The temporary stream closes at the
    // end of the statement, so the file exists before the write starts.
    std::ofstream(rig.s.folder / "tool_bundles") << "x";
    const auto refs = rig.write("r", 1, {"c", "files", Json::object()}, Json::object(), Json::object());
    ASSERT_FALSE(refs.has_value());
    EXPECT_EQ(refs.error(), os_error_text(ENOTDIR));
  }
  {
    // A fifo planted at summary.md and a link at the primary file are replaced by the
    // bundle's own files, never opened or followed.
    BundleRig rig;
    const fs::path folder = rig.bundle("r", "c");
    fs::create_directories(folder / "primary");
    // Opening a fifo normally blocks until the other end is opened too, so a writer that opened
    // this path directly could hang the test.
    ASSERT_EQ(::mkfifo((folder / "summary.md").c_str(), 0600), 0);
    // The link's target does not exist yet. Writing through the link would create victim.md, which
    // is what the check below looks for.
    fs::create_symlink(rig.s.folder / "victim.md", folder / "primary/result.md");
    const auto refs = rig.write("r", 1, {"c", "files", Json::object()}, Json("text"), Json::object());
    ASSERT_TRUE(refs.has_value()) << refs.error();
    EXPECT_FALSE(fs::exists(rig.s.folder / "victim.md"));
    EXPECT_FALSE(fs::is_symlink(folder / "primary/result.md"));
    EXPECT_EQ(fb_read(folder / "primary/result.md"), "text");
    EXPECT_TRUE(fs::is_regular_file(folder / "summary.md"));
    EXPECT_TRUE(fs::is_regular_file(folder / "manifest.json"));
  }
  // A full disk at any of the bundle's writes: the call fails and leaves no folder, so no
  // empty or partial file is ever read back.
  for (int failing = 1; failing <= 3; ++failing) {
    BundleRig rig;
    int writes = 0;
    // The counter moves only on renames, because && skips the increment for other fault points.
    // With failing at 2, the first rename passes and the second and any later one report ENOSPC.
    testing::ScopedFileFaults faults([&](FileFault point, const fs::path&) {
      // Each file is finished by its rename into place: the seam of a write that cannot end.
      return point == FileFault::rename && ++writes >= failing ? ENOSPC : 0;
    });
    const auto refs = rig.write("r", 1, {"c", "files", Json::object()}, Json("text"), Json::object());
    ASSERT_FALSE(refs.has_value()) << failing;
    EXPECT_EQ(refs.error(), os_error_text(ENOSPC)) << failing;
    // Files that were already in place before the failure have to go as well, so the whole call
    // folder is checked and not just the manifest.
    EXPECT_FALSE(fs::exists(rig.bundle("r", "c"))) << failing;
    // Confirms that the run got as far as the chosen rename, so the error came from the planned
    // fault and not from an earlier step.
    EXPECT_GE(writes, failing);
  }
}

TEST(FollowupBundle, AttachRefs) {
  // The initialisers follow the order of the fields: manifest, summary, primary, kind, and last
  // the continuation, which is empty here.
  const FollowupBundleRefs refs{"@session/b/manifest.json", "@session/b/summary.md", "@session/b/primary/result.json",
                                "json_object", std::nullopt};
  FollowupBundleRefs continued = refs;
  continued.continuation_ref = "@session/b/state/continuation.json";
  // recovery_entry_ref repeats the manifest's ref, so five members carry only four different
  // values.
  const Json five = fb_json(R"({"followup_bundle_manifest_ref": "@session/b/manifest.json",
      "followup_bundle_primary_ref": "@session/b/primary/result.json",
      "followup_bundle_summary_ref": "@session/b/summary.md", "followup_bundle_primary_kind": "json_object",
      "recovery_entry_ref": "@session/b/manifest.json"})");
  Json six = five;
  six["followup_bundle_continuation_ref"] = "@session/b/state/continuation.json";

  // refs points at the two locals above, which outlive the table. Each expected value that needs
  // editing is built by a lambda called on the spot, so five and six stay unchanged for the other
  // rows.
  const struct {
    const char* name;
    Json envelope;
    const FollowupBundleRefs* refs;
    Json expected;
  } cases[] = {
      {"array unchanged", fb_json("[1]"), &refs, fb_json("[1]")},
      {"text unchanged", Json("t"), &refs, Json("t")},
      {"missing result_summary gets the five", Json::object(), &refs, [&] {
         Json e = five;
         e["result_summary"] = five;
         return e;
       }()},
      {"and the six with a continuation", Json::object(), &continued, [&] {
         Json e = six;
         e["result_summary"] = six;
         return e;
       }()},
      {"a text result_summary is kept", fb_json(R"({"result_summary": "s"})"), &refs, [&] {
         Json e = five;
         // Text cannot take members, so the refs are added at the top level only and the text is
         // left alone.
         e["result_summary"] = "s";
         return e;
       }()},
      {"an existing nested ref stays, the top-level one and recovery are replaced",
       fb_json(R"({"followup_bundle_primary_ref": "old", "recovery_entry_ref": "old",
                   "result_summary": {"followup_bundle_primary_ref": "nested", "recovery_entry_ref": "old",
                                      "followup_bundle_continuation_ref": "kept"}})"),
       &refs, [&] {
         Json e = five;
         // Inside result_summary, refs that already exist win, but recovery_entry_ref is replaced
         // even there. The nested continuation ref stays although the attached refs have none.
         e["result_summary"] = five;
         e["result_summary"]["followup_bundle_primary_ref"] = "nested";
         e["result_summary"]["followup_bundle_continuation_ref"] = "kept";
         return e;
       }()},
  };
  for (const auto& c : cases) {
    // The refs are attached in place, so the call works on a copy and the table row stays as it
    // was.
    Json envelope = c.envelope;
    attach_followup_bundle_refs(envelope, *c.refs);
    EXPECT_EQ(envelope, c.expected) << c.name << ": " << envelope.dump();
  }
}

}  // namespace
}  // namespace halvet
