/*
 * Exercises how a tool result is stored as a folder of JSON files under the session's tool_results
 * directory and how those files are read back. Fixture tests persist a result into a temporary
 * session, then compare the bytes on disk with the returned manifest; later steps rewrite units or
 * refs through that same manifest. The ref built from request id, item number and call id names
 * the folder, so storing the same call again lands on the same files. Several tests plant links,
 * pipes or hostile names to pin down that reads and writes stay inside that folder. The plain TEST
 * cases cover the ref and read-profile rules, which need no session.
 */
#include "tools/results/artifact_store.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test its own temporary session folder, so refs that repeat from test to test do not
// collide.
class ArtifactStore : public ::testing::Test {
 protected:
  testing::TempDir dir;
  LiveSessionRuntime session;
  // The canonical path has no symlinks in it, which keeps the absolute paths that tests build from
  // session.folder comparable with resolved ones.
  void SetUp() override { session.folder = fs::canonical(dir.path()); }

  // The ids are fixed, so repeated calls within one test write to the same folder,
  // tr_req_1_3_call_9. Tests that need a clean start must empty it themselves.
  PersistedToolResultArtifact persist(const json& result, bool failed = false,
                                      const ToolResultArtifactInputs& inputs = {}) {
    auto r = persist_tool_result_artifact(session, "req/1", 3, "call:9", "files", "builtin", result, failed, inputs);
    // The streamed error() is evaluated only when the check fails, so a success is not asked for
    // its error. The check is non-fatal: the caller goes on with an empty record.
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : PersistedToolResultArtifact{};
  }
  // Joins the ref unchecked, unlike artifact_folder, so that tests can look at a place
  // independently of the code under test.
  fs::path folder(const std::string& ref) { return session.folder / "tool_results" / ref; }
};

TEST(ArtifactRef, SlugsRequestAndCallIds) {
  // The slash and the colon both become underscores: req/1, 3 and call:9 give tr_ + req_1 + _3_ +
  // call_9.
  EXPECT_EQ(make_tool_result_artifact_ref("req/1", 3, "call:9"), "tr_req_1_3_call_9");
  // A space maps to the same underscore as a slash, so distinct ids can share a ref: "req 1" gives
  // the same one as "req/1" above.
  EXPECT_EQ(make_tool_result_artifact_ref("req 1", 3, "call/9"), "tr_req_1_3_call_9");
  // An empty id becomes the word item, which keeps the ref from having an empty part.
  EXPECT_EQ(make_tool_result_artifact_ref("", 3, "call/9"), "tr_item_3_call_9");
  // An id made up of replaced characters also falls back to item rather than to a run of
  // underscores.
  EXPECT_EQ(make_tool_result_artifact_ref("///", 0, ""), "tr_item_0_item");
}

TEST(ArtifactRef, FolderRefusesRefsThatNameNoSingleFolder) {
  const fs::path s = "/s";
  EXPECT_EQ(artifact_folder(s, "tr_a").value(), fs::path("/s/tool_results/tr_a"));
  // The explicit length 3 keeps the NUL inside the string; without it the constructor would stop
  // at the NUL and yield "a", which is an acceptable ref.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("a\\b"), std::string("a\0b", 3), std::string("../x")}) {
    auto r = artifact_folder(s, bad);
    ASSERT_FALSE(r) << bad;
    // A refused ref reports the same text as a folder that does not exist, so callers see one
    // error for both.
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  }
}

TEST_F(ArtifactStore, BuiltinResultWithoutPayloadMembers) {
  // The keys are given out of order on purpose of the check below: the JSON object sorts them, so
  // "a" comes first in the stored text.
  const auto a = persist(json{{"b", 1}, {"a", "x"}});
  EXPECT_EQ(a.artifact_ref, "tr_req_1_3_call_9");
  const fs::path f = folder(a.artifact_ref);
  const std::string wire = testing::slurp(f / "wire_result.json");
  EXPECT_EQ(wire, "{\n  \"a\": \"x\",\n  \"b\": 1\n}");
  // The byte count in the manifest is that of the indented text as written, not of a compact dump.
  EXPECT_EQ(a.manifest.wire_result_bytes, fs::file_size(f / "wire_result.json"));
  // Without a payload member no payload file is created, whereas the two unit files are written
  // even when they hold empty arrays.
  EXPECT_FALSE(fs::exists(f / "primary_payload.json"));
  EXPECT_EQ(testing::slurp(f / "citation_units.json"), "[]");
  EXPECT_EQ(testing::slurp(f / "metric_units.json"), "[]");
  const auto& m = a.manifest;
  EXPECT_EQ(m.schema_version, 6u);
  EXPECT_EQ(m.status, "completed");
  EXPECT_EQ(m.primary_payload_kind, McpPrimaryPayloadKind::none);
  EXPECT_FALSE(m.primary_payload_present);
  EXPECT_FALSE(m.primary_payload_path);
  // With no primary payload the reader is sent to the wire result, and the shape and quality that
  // follow describe that value.
  EXPECT_EQ(m.preferred_read_source, ToolResultRawSource::wire_result);
  EXPECT_EQ(m.raw_shape, ToolResultRawShape::structured_json);
  EXPECT_EQ(m.preferred_read_quality, ToolResultSourceQuality::exact_structured);
  EXPECT_TRUE(m.json_pointer_supported);
  EXPECT_EQ(m.preferred_read_mode, ToolResultReadMode::json_pointer);
  EXPECT_EQ(m.primary_payload_source_chars, 0u);
  // The time is written in UTC with a numeric offset; a trailing Z would fail here.
  EXPECT_TRUE(m.created_at.ends_with("+00:00")) << m.created_at;
  // The file must match to_text() byte for byte, and reading it back must give an equal manifest,
  // so no field may be lost in either direction.
  EXPECT_EQ(testing::slurp(f / "manifest.json"), m.to_text());
  EXPECT_EQ(read_artifact_manifest(session, a.artifact_ref).value(), m);
}

TEST_F(ArtifactStore, PrimaryPayloadProfiles) {
  struct Case {
    json result;
    // Empty when the result has no payload member; then no primary_payload.json may exist.
    std::optional<json> primary;
    McpPrimaryPayloadKind kind;
    ToolResultRawShape shape;
    ToolResultSourceQuality quality;
    ToolResultReadMode mode;
    std::optional<std::string> failure;
    // Counts the trimmed text parts without the newline that joins them: "hello" and "world" give
    // 5 + 5 = 10, although the joined payload has 11 characters. It stays 0 for payloads that do
    // not come from text.
    std::uint64_t chars;
  };
  // The second case has both structuredContent and content, and the structured one wins. The last
  // two differ by one extra member: a lone text_preview is read as text, while a second member
  // makes the shape mixed and turns pointer reads on.
  const Case cases[] = {
      {json::parse(R"({"content":[{"type":"text","text":" hello "},{"type":"text","text":" world "}]})"),
       json("hello\nworld"), McpPrimaryPayloadKind::text, ToolResultRawShape::text_blob,
       ToolResultSourceQuality::exact_text, ToolResultReadMode::char_excerpt, "non_container_text", 10},
      {json::parse(R"({"structuredContent":{"rows":[1]},"content":[{"text":"x"}]})"), json::parse(R"({"rows":[1]})"),
       McpPrimaryPayloadKind::structured, ToolResultRawShape::structured_json,
       ToolResultSourceQuality::exact_structured, ToolResultReadMode::json_pointer, std::nullopt, 0},
      {json::parse(R"({"text_preview":"abc"})"), std::nullopt, McpPrimaryPayloadKind::none,
       ToolResultRawShape::text_blob, ToolResultSourceQuality::exact_text, ToolResultReadMode::char_excerpt,
       std::nullopt, 0},
      {json::parse(R"({"text_preview":"abc","n":1})"), std::nullopt, McpPrimaryPayloadKind::none,
       ToolResultRawShape::mixed, ToolResultSourceQuality::exact_structured, ToolResultReadMode::json_pointer,
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto a = persist(c.result);
    const auto& m = a.manifest;
    SCOPED_TRACE(c.result.dump());
    // The record carries no copy: the payload is on disk (checked below) and in the result.
    EXPECT_FALSE(a.primary_payload);
    EXPECT_EQ(m.primary_payload_present, c.primary.has_value());
    // Checked in both directions, so a payload file left behind by an earlier case would show up
    // here as a failure.
    EXPECT_EQ(fs::exists(folder(a.artifact_ref) / "primary_payload.json"), c.primary.has_value());
    // The rows without a payload skip the source check; the first test covers the wire_result
    // choice.
    if (c.primary) {
      EXPECT_EQ(json::parse(testing::slurp(folder(a.artifact_ref) / "primary_payload.json")), *c.primary);
      EXPECT_EQ(m.preferred_read_source, ToolResultRawSource::primary_payload);
    }
    EXPECT_EQ(m.primary_payload_kind, c.kind);
    EXPECT_EQ(m.raw_shape, c.shape);
    EXPECT_EQ(m.preferred_read_quality, c.quality);
    EXPECT_EQ(m.preferred_read_mode, c.mode);
    EXPECT_EQ(m.primary_payload_parse_failure, c.failure);
    EXPECT_EQ(m.primary_payload_source_chars, c.chars);
    // Every case persists under the same ref: start each from an empty folder.
    fs::remove_all(folder(a.artifact_ref));
  }
}

// The manifest and tool_result_status use different words for the same outcome: failed goes with
// error, completed with ok, and partial is shared.
TEST_F(ArtifactStore, StatusWordsFollowOneRule) {
  struct Case {
    json payload;
    // The caller's failure flag outranks the payload: with it set, a payload that says partial is
    // still reported as failed.
    bool failed;
    std::string manifest;
    std::string status;
  };
  // The status text is trimmed and compared without regard to case, so " Partial " counts as
  // partial. Anything that is not a string member named status, such as the number 3, a missing
  // member or the bare string "failed", leaves the result completed.
  const Case cases[] = {
      {json{{"status", "partial"}}, true, "failed", "error"},
      {json{{"status", " Partial "}}, false, "partial", "partial"},
      {json{{"status", "ERROR"}}, false, "failed", "error"},
      {json{{"status", "Failed"}}, false, "failed", "error"},
      {json{{"status", "success"}}, false, "completed", "ok"},
      {json{{"status", 3}}, false, "completed", "ok"},
      {json::object(), false, "completed", "ok"},
      {json("failed"), false, "completed", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_result_status(c.payload, c.failed), c.status) << c.payload.dump();
    EXPECT_EQ(persist(c.payload, c.failed).manifest.status, c.manifest) << c.payload.dump();
  }
}

TEST_F(ArtifactStore, DisplayRefFollowsReferenceOrdering) {
  ToolResultArtifactInputs inputs;
  // Bare roots and a word without a handle prefix do not point at a readable file, so none of the
  // three becomes the display ref.
  inputs.path_handles = {"@session", "@cwd", "notes"};
  EXPECT_FALSE(persist(json::object(), false, inputs).manifest.display_ref);
  inputs.path_handles.push_back("@session/report.md");
  EXPECT_EQ(persist(json::object(), false, inputs).manifest.display_ref, "@session/report.md");
  inputs.path_handles.push_back("@tool:tr_1/results.ndjson");
  // The tool handle to an ndjson file wins although it was added last, so the choice goes by rank
  // and not by position.
  EXPECT_EQ(persist(json::object(), false, inputs).manifest.display_ref, "@tool:tr_1/results.ndjson");
  // Output paths inside the session folder become session handles; outside ones are dropped.
  ToolResultArtifactInputs paths;
  // The second path is ndjson but lies outside the session, so it is dropped before ranking and
  // the csv file is chosen.
  paths.output_paths = {(session.folder / "out" / "a.csv").string(), "/elsewhere/b.ndjson"};
  EXPECT_EQ(persist(json::object(), false, paths).manifest.display_ref, "@session/out/a.csv");
  // Handle paths from the payload's own path_handles.
  const json payload = {{"path_handles", json::array({json{{"path", " " + (session.folder / "r.md").string()}}})}};
  // The path in the payload starts with a space; it has to be trimmed before it can be recognised
  // as lying inside the session folder.
  EXPECT_EQ(persist(payload).manifest.display_ref, "@session/r.md");
}

TEST_F(ArtifactStore, FileNamedToolResultsStopsEverything) {
  // The temporary stream closes at the end of this statement, so the byte is on disk before the
  // store runs.
  std::ofstream(session.folder / "tool_results") << "x";
  // Called directly because the persist helper would record the expected failure as a test
  // failure.
  auto r = persist_tool_result_artifact(session, "r", 1, "c", "files", "builtin", json::object(), false, {});
  ASSERT_FALSE(r);
  // The store must neither replace the file with a directory nor touch its content.
  EXPECT_TRUE(fs::is_regular_file(session.folder / "tool_results"));
  EXPECT_EQ(testing::slurp(session.folder / "tool_results"), "x");
}

TEST_F(ArtifactStore, UnitsAndFollowupRefsRewriteTheManifest) {
  const auto a = persist(json{{"x", 1}});
  const fs::path f = folder(a.artifact_ref);

  // Units can be added only to an artifact that already exists: an unknown ref is an error and
  // must not create a folder as a side effect.
  auto missing = write_artifact_units(session, "tr_none", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(folder("tr_none")));

  auto same = write_artifact_units(session, a.artifact_ref, {}, {});
  ASSERT_TRUE(same) << same.error();
  // Writing the same empty lists again changes nothing in the manifest, created_at included, so a
  // rewrite does not count as a new store.
  EXPECT_EQ(*same, a.manifest);
  EXPECT_EQ(testing::slurp(f / "citation_units.json"), "[]");
  EXPECT_EQ(testing::slurp(f / "manifest.json"), a.manifest.to_text());

  ASSERT_TRUE(write_artifact_units(session, a.artifact_ref, {json{{"id", "c1"}}}, {json{{"m", 2}}}));
  EXPECT_EQ(testing::slurp(f / "citation_units.json"), "[\n  {\n    \"id\": \"c1\"\n  }\n]");
  EXPECT_EQ(testing::slurp(f / "metric_units.json"), "[\n  {\n    \"m\": 2\n  }\n]");

  // The fields are filled by position: the manifest, summary and rows paths, then two further
  // refs, the last of which is the continuation.
  FollowupBundleRefs refs{"bundle/manifest.json", "bundle/summary.md", "bundle/rows.ndjson", "rows", "cont"};
  auto updated = update_artifact_manifest_refs(session, a.artifact_ref, refs);
  ASSERT_TRUE(updated) << updated.error();
  // The recovery entry is not passed in; it is taken from the bundle manifest ref.
  EXPECT_EQ(updated->recovery_entry_ref, "bundle/manifest.json");
  EXPECT_EQ(updated->followup_bundle_manifest_ref, "bundle/manifest.json");
  EXPECT_EQ(updated->followup_bundle_continuation_ref, "cont");
  // The update replaces the whole set of refs rather than merging it, so a ref left empty now
  // clears the one stored by the earlier call.
  refs.continuation_ref.reset();
  updated = update_artifact_manifest_refs(session, a.artifact_ref, refs);
  ASSERT_TRUE(updated);
  EXPECT_FALSE(updated->followup_bundle_continuation_ref);
  EXPECT_EQ(read_artifact_manifest(session, a.artifact_ref).value(), *updated);
  // Fields outside the follow-up refs must survive the rewrite.
  EXPECT_EQ(updated->display_ref, a.manifest.display_ref);

  // An edited manifest cannot steer unit writes out of the folder.
  auto edited = *updated;
  // The artifact folder is two levels below the session, so this path would resolve to escape.json
  // in the session folder, which is where the test looks for it.
  edited.citation_units_path = "../../escape.json";
  ASSERT_TRUE(write_artifact_manifest(f, edited));
  // The call must fail even though both lists are empty, since an empty list would still be
  // written as "[]".
  EXPECT_FALSE(write_artifact_units(session, a.artifact_ref, {}, {}));
  EXPECT_FALSE(fs::exists(session.folder / "escape.json"));
}

TEST_F(ArtifactStore, StoredFilesAreReadOnlyInsideTheirFolder) {
  const auto a = persist(json{{"x", 1}});
  const fs::path f = folder(a.artifact_ref);
  // A secret outside tool_results, and things inside the folder that lead to it.
  const fs::path secret = session.folder / "secret.txt";
  std::ofstream(secret) << "\"top secret\"";
  fs::create_directory(f / "sub");
  std::ofstream(f / "sub" / "x.json") << "1";
  // The link's name is harmless and sits in the folder, so a check of the name alone would let it
  // pass; the resolved target has to be examined.
  fs::create_symlink(secret, f / "out_link.json");
  fs::create_symlink("wire_result.json", f / "in_link.json");
  // Here the ref is well formed but the folder itself is a link leading outside, so the check has
  // to resolve the folder as well as the file.
  fs::create_symlink("/etc", session.folder / "tool_results" / "tr_linked_folder");
  // An ordinary open of a pipe for reading waits until a writer appears, so a read that did not
  // test the file type first could hang instead of failing.
  ASSERT_EQ(::mkfifo((f / "pipe.json").c_str(), 0600), 0);

  struct Case {
    std::string ref;
    std::string name;
    std::string outcome;  // the text read, or the error
  };
  // Names that are refused get this message, while bad refs and absent files get the system's
  // not-found text.
  const std::string outside = " is not a file inside the artifact folder";
  // Being below the folder is not enough: sub/x.json is a regular file but sits one level too
  // deep. The ref ".." would reach the real secret.txt from tool_results, so its not-found error
  // comes from the ref check and not from a missing file.
  const Case cases[] = {
      {a.artifact_ref, "wire_result.json", "{\n  \"x\": 1\n}"},
      {a.artifact_ref, "in_link.json", "{\n  \"x\": 1\n}"},
      {a.artifact_ref, "out_link.json", "stored file path 'out_link.json'" + outside},
      {a.artifact_ref, "/etc/passwd", "stored file path '/etc/passwd'" + outside},
      {a.artifact_ref, "../../secret.txt", "stored file path '../../secret.txt'" + outside},
      {a.artifact_ref, "sub/x.json", "stored file path 'sub/x.json'" + outside},
      {a.artifact_ref, "sub", "stored file path 'sub'" + outside},
      {a.artifact_ref, "pipe.json", "stored file path 'pipe.json'" + outside},
      {a.artifact_ref, "", "stored file path ''" + outside},
      {a.artifact_ref, "missing.json", "No such file or directory (os error 2)"},
      {"tr_linked_folder", "passwd", "stored file path 'passwd'" + outside},
      {"..", "secret.txt", "No such file or directory (os error 2)"},
      {"../x", "secret.txt", "No such file or directory (os error 2)"},
      {"/etc", "passwd", "No such file or directory (os error 2)"},
      {".", "manifest.json", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = read_artifact_file_text(session.folder, c.ref, c.name);
    // Text and error are both strings, so one expected value covers either outcome.
    EXPECT_EQ(r ? *r : r.error(), c.outcome) << c.ref << " / " << c.name;
  }

  // The manifest passes the same gate.
  fs::remove(f / "manifest.json");
  // Done after the table because it destroys the manifest of the artifact used there.
  fs::create_symlink(secret, f / "manifest.json");
  auto m = read_artifact_manifest(session, a.artifact_ref);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "stored file path 'manifest.json'" + outside);
}

TEST_F(ArtifactStore, RewritesStayInTheFolderAndNeverWriteThroughALink) {
  const auto a = persist(json{{"x", 1}});
  const fs::path f = folder(a.artifact_ref);
  // A second store of the same call replaces each file, leaving no temporary behind.
  const auto b = persist(json{{"y", 2}});
  EXPECT_EQ(testing::slurp(f / "wire_result.json"), "{\n  \"y\": 2\n}");
  // Directory iteration has no fixed order; the set makes the comparison independent of it.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(f)) names.insert(e.path().filename().string());
  // Equality, not inclusion, is what exposes a leftover temporary file.
  EXPECT_EQ(names, (std::set<std::string>{"citation_units.json", "manifest.json", "metric_units.json",
                                          "wire_result.json"}));

  // A link planted under a file's name is replaced by the file; what it named keeps its bytes.
  const fs::path secret = session.folder / "secret.txt";
  std::ofstream(secret) << "kept";
  // The name must be free first, since creating a symlink fails when the entry exists.
  fs::remove(f / "citation_units.json");
  fs::create_symlink(secret, f / "citation_units.json");
  EXPECT_TRUE(write_artifact_units(session, b.artifact_ref, {json{{"id", "c1"}}}, {}));
  fs::remove(f / "wire_result.json");
  fs::create_symlink(secret, f / "wire_result.json");
  // This store rewrites every file under the same ref, so it meets the link at wire_result.json.
  // Opening that name for writing would follow the link and overwrite the secret.
  auto r = persist_tool_result_artifact(session, "req/1", 3, "call:9", "files", "builtin", json{{"z", 3}}, false, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testing::slurp(secret), "kept");
  // is_symlink looks at the entry itself without following it, so these checks show that the link
  // was replaced.
  EXPECT_FALSE(fs::is_symlink(f / "citation_units.json"));
  EXPECT_FALSE(fs::is_symlink(f / "wire_result.json"));
  EXPECT_EQ(testing::slurp(f / "wire_result.json"), "{\n  \"z\": 3\n}");
}

// A rewrite that fails part way (here the file-size limit stands in for a full disk) leaves
// every file of the previous store whole: the manifest still parses and names the old call.
TEST_F(ArtifactStore, AFailedRewriteLeavesThePreviousFilesReadable) {
  const auto a = persist(json{{"x", 1}});
  const fs::path f = folder(a.artifact_ref);
  const std::string manifest_before = testing::slurp(f / "manifest.json");
  const std::string wire_before = testing::slurp(f / "wire_result.json");
  // Confirms that the old manifest parses to begin with, so that the same check at the end has
  // meaning.
  ASSERT_TRUE(parse_artifact_manifest(manifest_before));

  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, whose default action ends the process. It has to be
  // ignored before the limit is lowered, so that the write returns an error instead.
  const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise it again
  // afterwards.
  small.rlim_cur = 8;  // every file of a store is longer
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit applies to the whole process, so it is restored right after this call and before any
  // assertion can leave the test early.
  auto r = persist_tool_result_artifact(session, "req/1", 3, "call:9", "files", "builtin",
                                        json{{"long", std::string(4096, 'y')}}, false, {});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  // The old bytes survive only if new content is written elsewhere and moved into place once
  // complete; truncating the file in place would lose them.
  EXPECT_EQ(testing::slurp(f / "wire_result.json"), wire_before);
  EXPECT_EQ(testing::slurp(f / "manifest.json"), manifest_before);
  EXPECT_TRUE(parse_artifact_manifest(testing::slurp(f / "manifest.json")));
}

// The expected read mode is derived from the pointer column: json_pointer where pointers are
// supported, char_excerpt otherwise.
TEST(SourceProfile, ReadProfileTable) {
  struct Case {
    const char* name;
    // Tells whether the value is a stored primary payload or the raw wire result. It decides
    // whether the kind or the value's own shape sets the quality.
    bool primary;
    json value;
    McpPrimaryPayloadKind kind;
    ToolResultRawShape shape;
    ToolResultSourceQuality quality;
    bool pointer;
  };
  using K = McpPrimaryPayloadKind;
  using S = ToolResultRawShape;
  using Q = ToolResultSourceQuality;
  // For raw values the shape decides everything. For primary payloads the shape still describes
  // the value, but quality and pointer support follow the kind: an object stored as text has a
  // structured shape, yet is exact_text without pointers.
  const Case cases[] = {
      {"lone text_preview, raw", false, json{{"text_preview", "t"}}, K::none, S::text_blob, Q::exact_text, false},
      {"text_preview and more, raw", false, json{{"text_preview", "t"}, {"n", 1}}, K::none, S::mixed,
       Q::exact_structured, true},
      {"text_preview not a string", false, json{{"text_preview", 1}}, K::none, S::structured_json,
       Q::exact_structured, true},
      {"string, raw", false, json("s"), K::none, S::text_blob, Q::exact_text, false},
      {"structured primary", true, json{{"rows", json::array()}}, K::structured, S::structured_json,
       Q::exact_structured, true},
      {"text primary object", true, json::object(), K::text, S::structured_json, Q::exact_text, false},
      {"text_preview primary", true, json{{"text_preview", "t"}, {"n", 1}}, K::text_preview, S::mixed,
       Q::derived_summary, false},
      {"none primary", true, json::array(), K::none, S::structured_json, Q::unknown, false},
  };
  for (const auto& c : cases) {
    const ToolResultReadProfile p = read_profile_of(c.primary, c.value, c.kind);
    EXPECT_EQ(p.raw_shape, c.shape) << c.name;
    EXPECT_EQ(p.source_quality, c.quality) << c.name;
    EXPECT_EQ(p.json_pointer_supported, c.pointer) << c.name;
    EXPECT_EQ(p.read_mode, c.pointer ? ToolResultReadMode::json_pointer : ToolResultReadMode::char_excerpt) << c.name;
    EXPECT_EQ(p.uses_primary, c.primary) << c.name;
    EXPECT_EQ(p.value, c.value) << c.name;
  }
  // A primary payload of kind none is read as text or structured by its shape.
  EXPECT_EQ(prepared_primary_payload_kind(K::none, json("s")), K::text);
  // A lone text_preview counts as text; one more member makes the value structured.
  EXPECT_EQ(prepared_primary_payload_kind(K::none, json{{"text_preview", "t"}}), K::text);
  EXPECT_EQ(prepared_primary_payload_kind(K::none, json{{"text_preview", "t"}, {"n", 1}}), K::structured);
  // A kind other than none is kept as it is, even for a bare string.
  EXPECT_EQ(prepared_primary_payload_kind(K::text_preview, json("s")), K::text_preview);
}

TEST_F(ArtifactStore, UnitRecordsAreWrittenByTheirWriters) {
  const auto a = persist(json{{"x", 1}});
  ArtifactMetricUnit metric;
  metric.artifact_ref = a.artifact_ref;
  metric.metric_unit_id = "m1";
  metric.metrics = json{{"returned", 3}};
  metric.read_target.artifact_ref = a.artifact_ref;
  // Takes typed records, where write_artifact_units takes ready JSON; both end up in the same two
  // files.
  auto written = write_artifact_unit_records(session, a.artifact_ref, {}, {metric});
  ASSERT_TRUE(written) << written.error();
  const fs::path f = folder(a.artifact_ref);
  EXPECT_EQ(testing::slurp(f / "citation_units.json"), "[]");
  // The file must equal the unit writer's own output, so its member order is kept and not
  // re-sorted by a pass through a JSON object.
  EXPECT_EQ(testing::slurp(f / "metric_units.json"), write_metric_units({metric}).value());
  EXPECT_EQ(read_metric_units(testing::slurp(f / "metric_units.json")).value(), std::vector<ArtifactMetricUnit>{metric});
}

TEST(SourceProfile, RulesWithoutAStore) {
  // Profiles a value directly with no folder involved; the first argument says whether a primary
  // payload is present.
  const auto text = profile_tool_result_source(true, json("t"), McpPrimaryPayloadKind::text);
  EXPECT_EQ(text.preferred_read_source, ToolResultRawSource::primary_payload);
  EXPECT_FALSE(text.json_pointer_supported);
  // A stored text payload that is an object still gets no pointer support.
  const auto obj_text = profile_tool_result_source(true, json::object(), McpPrimaryPayloadKind::text);
  EXPECT_FALSE(obj_text.json_pointer_supported);
  EXPECT_EQ(obj_text.preferred_read_quality, ToolResultSourceQuality::exact_text);
  // Without a primary payload the kind is none, so the string itself makes this a text blob.
  const auto raw_string = profile_tool_result_source(false, json("t"), McpPrimaryPayloadKind::none);
  EXPECT_EQ(raw_string.raw_shape, ToolResultRawShape::text_blob);
  EXPECT_EQ(raw_string.preferred_read_quality, ToolResultSourceQuality::exact_text);
}

}  // namespace
}  // namespace halvet
