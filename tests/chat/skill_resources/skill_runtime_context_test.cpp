// The skill context of one step, its snapshot and the "registry_v1" block.
#include "chat/skill_resources/skill_runtime_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/step/step_messages.h"
#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/text.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

PathHandleEntry handle_of(fs::path path, PathHandleKind kind, bool readable = true, bool expires = false) {
  return PathHandleEntry{std::move(path), kind, readable, false, expires};
}

class SkillRuntimeContextTest : public testing::IsolatedHomeTest {
 protected:
  SkillRuntimeContextTest() {
    demo_ = home_.path() / "skills" / "demo";
    write("SKILL.md", "# Demo\nRead this first: references/guide.md\n");
    write("references/guide.md", "guide text");
    runtime_.loaded_skills = {"demo"};
    runtime_.path_handles["@skillfs:demo"] = handle_of(demo_, PathHandleKind::skill);
    runtime_.path_handles["@skillws:demo"] = handle_of(home_.path() / "ws" / "demo", PathHandleKind::skill_workspace);
  }
  void write(const std::string& relative, std::string_view text) {
    fs::create_directories((demo_ / relative).parent_path());
    ASSERT_TRUE(write_file_atomic(demo_ / relative, text));
  }
  std::string block_text(const std::vector<LlmMessage>& messages = {}) {
    const SkillRuntimeContext context = select_turn_skills(runtime_, messages, "req-1");
    Result<OrderedJson> block = serialize_skill_runtime_state(snapshot_skill_runtime_context(context));
    EXPECT_TRUE(block) << (block ? "" : block.error());
    return block ? to_json_text(*block) : "";
  }
  fs::path demo_;
  LiveSessionRuntime runtime_;
};

TEST_F(SkillRuntimeContextTest, TwoLoadedSkillsOneUnresolvedGiveTheFixedBlock) {
  runtime_.loaded_skills.insert("ghost");
  runtime_.path_handles["@session"] = handle_of(home_.path() / "session", PathHandleKind::session);
  fs::create_directories(home_.path() / "work");
  runtime_.folder_mounts.push_back({"w1", "Work", "~/work", true, 0});
  runtime_.folder_mounts.push_back({"gone", "Gone", "~/missing", false, 0});
  const std::string md = "# Demo\nRead this first: references/guide.md\n";
  const std::string md_hash = sha256_hex(md);
  const std::string guide_hash = sha256_hex("guide text");
  const std::string expected =
      R"({"mode":"registry_v1","current_epoch_id":null,)"
      R"("skill_graph":{"loaded":[)"
      R"({"name":"demo","source":"session","source_root_ref":"@skillfs:demo","source_state":"available",)"
      R"("workspace":{"state":"available","ref":"@skillws:demo"}},)"
      R"({"name":"ghost","source":"session","source_root_ref":"@skillfs:ghost","source_state":"unresolved",)"
      R"("workspace":{"state":"unresolved"}}]},)"
      R"("loaded_skill_records":{"entries":[)"
      R"({"name":"demo","source_root_ref":"@skillfs:demo","restore_ref":"@skillfs:demo/SKILL.md",)"
      R"("source_state":"available","content_state":"source_readable","content_sha256":")" +
      md_hash + R"(","content_chars":44,"resource_count":2},)"
      R"({"name":"ghost","source_root_ref":"@skillfs:ghost","restore_ref":"@skillfs:ghost/SKILL.md",)"
      R"("source_state":"unresolved","content_state":"unresolved","content_sha256":"","content_chars":0,)"
      R"("resource_count":0}]},)"
      R"("turn_skill_selection":{"selected":[{"name":"demo"}]},)"
      R"("step_skill_projection":{"projected_skill_docs":[)"
      R"({"name":"demo","projection":"skill_doc_full_text","reason":"loaded_skill_record"},)"
      R"({"name":"ghost","projection":"skill_doc_full_text","reason":"loaded_skill_record"}],)"
      R"("omitted_loaded_skills":[]},)"
      R"("context_policy":{"retrieval_topk":8,"dialogue_horizon_turns":8,"evidence_mode":"balanced",)"
      R"("search_metrics_visibility":"internal_only"},)"
      R"("working_folders":[{"mount_id":"gone","label":"Gone","writable":false},)"
      R"({"mount_id":"w1","label":"Work","writable":true}],)"
      R"("handle_roots":[{"handle":"@folder:w1","kind":"mounted_folder","recoverability":"durable_path"},)"
      R"({"handle":"@session","kind":"session","recoverability":"durable_path"},)"
      R"({"handle":"@skillfs:demo","kind":"skill","recoverability":"durable_path"},)"
      R"({"handle":"@skillws:demo","kind":"skill_workspace","recoverability":"durable_path"}],)"
      R"("skill_content_registry":{"entries":[)"
      R"({"name":"demo","source_root_ref":"@skillfs:demo","restore_ref":"@skillfs:demo/SKILL.md",)"
      R"("projection":"skill_doc_full_text","projection_reason":"loaded_skill_record","resources":[)"
      R"({"resource_id":"demo:skill_md:SKILL.md","kind":"skill_md","relative_path":"SKILL.md",)"
      R"("path_ref":"@skillfs:demo/SKILL.md","content_sha256":")" +
      md_hash + R"(","size_bytes":44,"mime":"text/markdown",)"
      R"("actions":{"read_resource":{"tool":"skills","action":"read_resource","resource_id":"demo:skill_md:SKILL.md","name":"demo"}}},)"
      R"({"resource_id":"demo:reference:guide.md","kind":"reference","relative_path":"references/guide.md",)"
      R"("path_ref":"@skillfs:demo/references/guide.md","content_sha256":")" +
      guide_hash + R"(","size_bytes":10,"mime":"text/markdown",)"
      R"("actions":{"read_resource":{"tool":"skills","action":"read_resource","resource_id":"demo:reference:guide.md","name":"demo"}},)"
      R"("use_policy":{"requirement":"required","enforce_before":["pre_step"],)"
      R"("source":"skill_md","source_line":2}}],)"
      R"("content_state":"source_readable","content_sha256":")" +
      md_hash + R"(","content_chars":44,"content":"# Demo\nRead this first: references/guide.md\n"},)"
      R"({"name":"ghost","source_root_ref":"@skillfs:ghost","restore_ref":"@skillfs:ghost/SKILL.md",)"
      R"("projection":"unresolved","projection_reason":"skill_doc_unavailable","content_state":"unresolved",)"
      R"("content_sha256":"","content_chars":0}]}})";
  const std::vector<LlmMessage> messages = {make_llm_message("user", {LlmContentPart::text("use @skill:demo")})};
  const std::string first = block_text(messages);
  EXPECT_EQ(first, expected);
  EXPECT_EQ(block_text(messages), first);  // same state, same bytes
  EXPECT_FALSE(contains_text(first, home_.path().string()));
  // The step's block, built from a context it gives up, and the text writer agree.
  const StepSkillSelection step = select_step_skill_selection(runtime_, messages, "req-1");
  ASSERT_TRUE(step.registry);
  EXPECT_EQ(to_json_text(*step.registry), expected);
  const Result<std::string> text =
      skill_runtime_state_text(snapshot_skill_runtime_context(select_turn_skills(runtime_, messages, "req-1")));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, expected);
}

TEST_F(SkillRuntimeContextTest, SkillDocumentsDegradeWithoutFailing) {
  const struct {
    std::string name;
    bool handle;
    std::string held;
    std::string md;  // written to the folder when not empty
    std::string content_state;
    std::uint64_t chars;
    std::string source_state;
  } cases[] = {
      {"held", false, "held text", "", "loaded", 9, "unresolved"},
      {"wide", true, "", "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", "source_readable", 3, "available"},
      {"badutf", true, "", "ok \xFF\xFE", "unresolved", 0, "available"},
      {"nomd", true, "", "", "unresolved", 0, "available"},
  };
  for (const auto& c : cases) {
    LiveSessionRuntime runtime;
    runtime.loaded_skills = {c.name};
    const fs::path dir = home_.path() / "cases" / c.name;
    fs::create_directories(dir);
    if (!c.md.empty()) {
      ASSERT_TRUE(write_file_atomic(dir / "SKILL.md", c.md));
    }
    if (c.handle) runtime.path_handles[concat("@skillfs:", c.name)] = handle_of(dir, PathHandleKind::skill);
    if (!c.held.empty()) runtime.loaded_skill_records[c.name].skill_md_text = c.held;
    const SkillRuntimeContext context = select_turn_skills(runtime, {}, "req-1");
    ASSERT_EQ(context.skill_content_registry.size(), 1u);
    const SkillContentRegistryEntry& entry = context.skill_content_registry[0];
    const SkillDocRecord& record = context.loaded_skill_records[0];
    EXPECT_EQ(entry.doc.content_state, c.content_state) << c.name;
    EXPECT_EQ(entry.doc.content_chars, c.chars) << c.name;
    EXPECT_EQ(record.content_state, c.content_state) << c.name;
    EXPECT_EQ(record.source_state, c.source_state) << c.name;
    const bool has = c.content_state != "unresolved";
    EXPECT_EQ(entry.projection, has ? "skill_doc_full_text" : "unresolved") << c.name;
    EXPECT_EQ(entry.projection_reason, has ? "loaded_skill_record" : "skill_doc_unavailable") << c.name;
    EXPECT_EQ(entry.doc.content_sha256.empty(), !has) << c.name;
    const OrderedJson block = *serialize_skill_runtime_state(snapshot_skill_runtime_context(context));
    const OrderedJson& written = block["skill_content_registry"]["entries"][0];
    EXPECT_EQ(written.contains("content"), has) << c.name;
    EXPECT_EQ(written.contains("resources"), c.handle && c.name != "nomd") << c.name;
    if (!c.handle) {
      EXPECT_EQ(record.resource_count, 0u);
    }
  }
}

TEST_F(SkillRuntimeContextTest, GraphNodesNameRefsTrimmedAndListScripts) {
  write("scripts/build.py", "print(1)\n");
  runtime_.loaded_skills = {" demo "};
  runtime_.path_handles.erase("@skillws:demo");
  const std::vector<SkillGraphNode> nodes = build_skill_graph_nodes({" demo "}, runtime_);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].name, " demo ");
  EXPECT_EQ(nodes[0].source_root_ref, "@skillfs:demo");
  EXPECT_EQ(nodes[0].workspace_state, "unresolved");
  EXPECT_EQ(nodes[0].workspace_ref, "@skillws:demo");
  ASSERT_EQ(nodes[0].runnable_scripts.size(), 1u);
  EXPECT_EQ(nodes[0].runnable_scripts[0].script_ref, "@skillfs:demo/scripts/build.py");
  EXPECT_EQ(nodes[0].runnable_scripts[0].runner, "python");
  EXPECT_EQ(nodes[0].runnable_scripts[0].default_cwd_ref, "@skillws:demo");
}

TEST_F(SkillRuntimeContextTest, ReadResourcesGetFullTextRecordsOnlyWhileUnchanged) {
  const std::string guide = "demo:reference:guide.md";
  const auto records_for = [&](const ReadResourceIdSet& read) {
    SkillSnapshotsForCall snapshots(runtime_);
    return build_skill_content_registry_entry(runtime_, "demo", read, snapshots).resource_content_records;
  };
  EXPECT_TRUE(records_for({}).empty());
  std::vector<SkillResourceContentRecord> records = records_for({guide});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].content, "guide text");
  EXPECT_EQ(records[0].content_sha256, sha256_hex("guide text"));

  // The session's held text wins while its hash matches the file's.
  runtime_.skill_content_entries[guide] = {"held guide", sha256_hex("guide text"), 10};
  EXPECT_EQ(records_for({guide}).at(0).content, "held guide");
  runtime_.skill_content_entries[guide].content_sha256 = sha256_hex("other");
  EXPECT_EQ(records_for({guide}).at(0).content, "guide text");

  // A file that changes between the snapshot and the read is skipped.
  SkillSnapshotsForCall snapshots(runtime_);
  const std::vector<SkillResourceDescriptor> descriptors = *snapshots.get("demo");
  write("references/guide.md", "edited");
  runtime_.skill_content_entries.clear();
  EXPECT_TRUE(collect_skill_projection_records(descriptors, {guide}, runtime_, demo_).empty());
}

TEST_F(SkillRuntimeContextTest, HandleEntriesRankCutAndHint) {
  LiveSessionRuntime runtime;
  for (int i = 0; i < 30; ++i) {
    const std::string handle = concat("@tool:out", std::to_string(100 + i));
    runtime.path_handles[handle] = handle_of("/x/out.txt", PathHandleKind::tool_output);
    runtime.path_handle_metadata[handle].registered_at_ms = 1000 + i;
  }
  RuntimeHandleEntries entries = collect_runtime_handle_entries(runtime);
  ASSERT_EQ(entries.entries.size(), 24u);
  EXPECT_EQ(entries.left_out, 6u);
  EXPECT_EQ(entries.entries.front().handle, "@tool:out129");
  EXPECT_EQ(entries.entries.back().handle, "@tool:out106");

  runtime = {};
  runtime.path_handles["@up:b"] = handle_of("/x/b", PathHandleKind::upload, true, true);
  runtime.path_handle_metadata["@up:b"].registered_at_ms = 5;
  runtime.path_handles["@tool:z"] = handle_of("/x/z", PathHandleKind::tool_output);
  runtime.path_handle_metadata["@tool:z"].registered_at_ms = 5;
  runtime.path_handles["@tool:a"] = handle_of("/x/a", PathHandleKind::tool_output);
  runtime.path_handle_metadata["@tool:a"].registered_at_ms = 5;
  runtime.path_handles["@up:nometa"] = handle_of("/x/n", PathHandleKind::upload);
  runtime.path_handles["@skillfs:demo"] = handle_of("/x/s", PathHandleKind::skill);
  runtime.path_handles["@session"] = handle_of("/x", PathHandleKind::session);
  runtime.image_assets["img-1"].image_ref = "@image:up";
  runtime.image_assets["img-1"].origin_kind = "upload";
  runtime.image_assets["img-2"].image_ref = "@image:gen";
  runtime.image_assets["img-2"].origin_kind = "generated";
  runtime.image_assets["img-2"].provenance = Json{{"model", "m"}};
  entries = collect_runtime_handle_entries(runtime);
  std::vector<std::string> order;
  for (const RecoveryArtifactEntry& e : entries.entries) {
    order.push_back(e.handle);
    EXPECT_FALSE(e.path) << e.handle;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"@tool:a", "@tool:z", "@up:b", "@image:gen", "@image:up", "@up:nometa"}));
  EXPECT_EQ(entries.entries[2].recoverability, "hot_handle");
  EXPECT_EQ(entries.entries[3].kind, "generated_image");
  EXPECT_EQ(entries.entries[3].provenance, (Json{{"model", "m"}}));
  EXPECT_EQ(entries.entries[4].recoverability, "durable_path");

  const struct {
    std::string handle;
    std::string path;
    PathHandleKind kind;
    bool readable;
    std::optional<std::string> hint;
  } hints[] = {
      {" @tool:RESULT_FILES_Results_NDJSON ", "/x/a.bin", PathHandleKind::tool_output, true, "search_results_ndjson"},
      {"@tool:RESULT_FILES_Results_NDJSON", "/x/a.bin", PathHandleKind::tool_output, false, std::nullopt},
      {"@up:x", "/x/results.ndjson", PathHandleKind::upload, true, std::nullopt},
      {"@tool:plain", "C:\\out\\Search_Trace.JSON", PathHandleKind::tool_output, true, "search_trace_json"},
      {"@tool:plain", "/x/results.ndjson", PathHandleKind::tool_output, true, "search_results_ndjson"},
      {"@tool:plain", "/x/notes.txt", PathHandleKind::tool_output, true, std::nullopt},
  };
  for (const auto& h : hints) {
    const std::optional<RecoveryStructuredDataSource> hint =
        structured_data_source_hint(h.handle, handle_of(h.path, h.kind, h.readable));
    EXPECT_EQ(hint ? std::optional<std::string>(hint->kind) : std::nullopt, h.hint) << h.handle << " " << h.path;
  }
}

TEST_F(SkillRuntimeContextTest, ListsAreSortedAndSelectionIsWrittenByName) {
  runtime_.loaded_skills = {"a", "ab", "beta"};
  runtime_.skill_resource_states["b::b:reference:x.md"] = {"b", "b:reference:x.md", SkillResourceStatus::read, {}, 9};
  runtime_.skill_resource_states["a::a:reference:y.md"] = {"a", "a:reference:y.md", SkillResourceStatus::read, {}, 3};
  runtime_.skill_resource_states["a::a:reference:x.md"] = {"a", "a:reference:x.md",
                                                           SkillResourceStatus::materialized, "h", 5};
  SkillRuntimeContext context = select_turn_skills(
      runtime_, {make_llm_message("user", {LlmContentPart::text("@skill:beta with ab and a")})}, "req-1");
  ASSERT_EQ(context.selection.size(), 3u);
  EXPECT_EQ(context.selection[0].name, "beta");  // score order in the context
  const SkillRuntimeStateSnapshot snapshot = snapshot_skill_runtime_context(context);
  EXPECT_EQ(snapshot.selected, (std::vector<std::string>{"a", "ab", "beta"}));
  std::vector<std::string> states;
  for (const SkillResourceState& s : context.resource_states) states.push_back(s.resource_id);
  EXPECT_EQ(states, (std::vector<std::string>{"a:reference:x.md", "a:reference:y.md", "b:reference:x.md"}));
  EXPECT_TRUE(context.omitted_loaded_skills.empty());
  EXPECT_EQ(context.projected_skill_docs.size(), 3u);

  // The step seam hands the block and both lists on.
  const StepSkillSelection step = select_step_skill_selection(runtime_, {}, "req-1");
  ASSERT_TRUE(step.registry);
  EXPECT_EQ((*step.registry)["mode"], "registry_v1");
  EXPECT_EQ(step.resource_states.size(), 3u);

  // A name that is not UTF-8 cannot be written: no block.
  runtime_.loaded_skills = {"bad\xFF"};
  EXPECT_FALSE(select_step_skill_selection(runtime_, {}, "req-1").registry);
}

TEST_F(SkillRuntimeContextTest, TokenEstimateSplitsTheBlockFromItsTexts) {
  runtime_.loaded_skill_records["demo"].skill_md_text = "12345";  // held: 5 characters, 2 tokens
  const std::vector<LlmMessage> messages = {
      make_llm_message("assistant", {LlmContentPart::tool_use("t1", "skills",
                                                              Json{{"action", "read_resource"},
                                                                   {"resource_id", "demo:reference:guide.md"}})}),
      make_llm_message("user", {LlmContentPart::tool_result("t1", Json{{"ok", true}})})};
  const SkillRuntimeContext context = select_turn_skills(runtime_, messages, "req-1");
  const SkillRuntimeStateTokens tokens = estimate_skill_runtime_state_tokens(context);
  EXPECT_EQ(tokens.skill_docs, 2u);
  EXPECT_EQ(tokens.resource_contents, 3u);  // "guide text"
  SkillRuntimeStateSnapshot without = snapshot_skill_runtime_context(context);
  without.skill_content_registry[0].doc.content.reset();
  const std::uint64_t chars = scalar_count(*skill_runtime_state_text(without));
  EXPECT_EQ(tokens.block, (chars + 3) / 4);
  EXPECT_EQ(tokens.total, tokens.block + 5);
}

TEST(SkillRuntimeContextEmpty, NoLoadedSkillsStillFillsPolicyAndEpoch) {
  LiveSessionRuntime runtime;
  runtime.context_checkpoint = SessionContextCheckpointState{"ctx-req-step1"};
  const OrderedJson block =
      *serialize_skill_runtime_state(snapshot_skill_runtime_context(select_turn_skills(runtime, {}, "r")));
  EXPECT_EQ(to_json_text(block),
            R"({"mode":"registry_v1","current_epoch_id":"ctx-req-step1","skill_graph":{"loaded":[]},)"
            R"("loaded_skill_records":{"entries":[]},"turn_skill_selection":{"selected":[]},)"
            R"("step_skill_projection":{"projected_skill_docs":[],"omitted_loaded_skills":[]},)"
            R"("context_policy":{"retrieval_topk":8,"dialogue_horizon_turns":8,"evidence_mode":"balanced",)"
            R"("search_metrics_visibility":"internal_only"},"working_folders":[],"handle_roots":[],)"
            R"("skill_content_registry":{"entries":[]}})");
}

}  // namespace
}  // namespace halvet

namespace halvet {
namespace {

OrderedJson block_of_docs(const std::vector<std::pair<std::string, std::string>>& docs) {
  OrderedJson entries = OrderedJson::array();
  for (const auto& [name, text] : docs)
    entries.push_back(OrderedJson{{"name", name}, {"restore_ref", skill_restore_ref(name)}, {"content", text}});
  return OrderedJson{{"skill_content_registry", {{"entries", std::move(entries)}}}};
}

const std::string& doc_text(const OrderedJson& block, std::size_t i) {
  return block.at("skill_content_registry").at("entries").at(i).at("content").get_ref<const std::string&>();
}

// The budget is shared: what a short text leaves goes to the longer ones, the texts together
// stay within it, and a text without line ends is cut at a character boundary.
TEST(SkillDocsFit, TextsShareTheBudgetAndCutsKeepCharactersWhole) {
  const std::string lines = [] {
    std::string out;
    while (out.size() < 20000) out += "a line of instructions\n";
    return out;
  }();
  std::string one_line;
  while (one_line.size() < 20000) one_line += "\xc3\xa9t\xc3\xa9 ";  // "été ", two 2-byte characters
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> docs;
    std::uint64_t budget;
    std::vector<bool> cut;
  };
  const std::vector<Row> rows = {
      {"all fit", {{"a", "# a\n"}, {"b", lines}}, 100000, {false, false}},
      {"the short one leaves its share to the long ones",
       {{"a", lines}, {"b", "# b\n"}, {"c", lines}},
       12000,
       {true, false, true}},
      {"one line of two-byte characters", {{"a", one_line}}, 5001, {true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    OrderedJson block = block_of_docs(row.docs);
    fit_skill_docs_in_block(block, row.budget);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < row.docs.size(); ++i) {
      const std::string& text = doc_text(block, i);
      total += text.size();
      EXPECT_TRUE(is_valid_utf8(text));
      const OrderedJson& entry = block.at("skill_content_registry").at("entries").at(i);
      EXPECT_EQ(entry.value("content_truncated", false), row.cut[i]) << i;
      if (!row.cut[i]) {
        EXPECT_EQ(text, row.docs[i].second);
        continue;
      }
      const std::size_t note = text.rfind("\n[SKILL.md cut to fit the context: ");
      ASSERT_NE(note, std::string::npos);
      EXPECT_TRUE(row.docs[i].second.starts_with(text.substr(0, note))) << i;
      // Two long texts under a budget of 12000 with a 4-byte one: nearly half each.
      if (row.docs.size() == 3) {
        EXPECT_GT(text.size(), 5000u);
      }
    }
    EXPECT_LE(total, row.budget);
  }
}

}  // namespace
}  // namespace halvet
