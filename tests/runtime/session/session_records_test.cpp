/*
 * Pins the JSON forms and the clean-up rules of the records kept for a session. Most tests parse a
 * literal, compare the resulting fields or the error text, and then write the record back to check
 * key names, key order and how absent values appear. Tables of small cases cover the failures,
 * where a fragment of the message is enough to match. The remaining tests run lists through the
 * sorting, normalising and mount-adding functions and compare whole results, so order matters
 * there as much as content.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/json_records.h"
#include "infra/time.h"
#include "runtime/session/folder_mounts.h"
#include "runtime/session/image_assets.h"
#include "runtime/session/runtime_records.h"
#include "runtime/session/script_provenance.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

// Reads `text` as T; returns the error text, or "" on success.
template <class T>
std::string read_error(const std::string& text) {
  // Success and an empty error text look the same to the caller, so the tables can use an empty
  // string for a read that should succeed.
  Result<T> r = parse_json_as<T>(text);
  return r ? std::string() : r.error();
}

// OrderedJson iterates in insertion order, so comparing this list checks the order in which a
// writer emits its keys, not just which keys are there.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// The first seven progress fields without the outer braces. Each case adds the braces and the
// remaining fields, so its own part has to begin with a comma.
const std::string kProgress =
    R"("status":"in_progress","completed_items":[],"current_focus":"","pending_items":[],"blockers":[],"next_action":"","evidence_refs":[])";

// Unknown keys such as notes are skipped, and key names are case-sensitive. mission_revision is
// limited to 32 bits: 4294967295 is read and 4294967296 is refused, as are 3.0 and "3", since
// neither floats nor strings are converted. A repeated key is an error even if the value is the
// same. The record may also come as an array of its ten fields in order, where nine elements are
// too few.
TEST(MissionRecords, ProgressReader) {
  const struct {
    std::string text;
    std::string error;  // "" when the read succeeds
  } cases[] = {
      {"{" + kProgress + R"(,"mission_revision":4294967295,"updated_at_ms":0,"notes":{"a":[1]}})", ""},
      {"{" + kProgress + R"(,"based_on_turn_id":null,"mission_revision":1,"updated_at_ms":0})", ""},
      {"{}", "missing field `status`"},
      {R"({"Status":"x"})", "missing field `status`"},
      {"{" + kProgress + R"(,"mission_revision":1})", "missing field `updated_at_ms`"},
      {"{" + kProgress + R"(,"based_on_turn_id":5,"mission_revision":1,"updated_at_ms":0})", "invalid type: integer `5`"},
      {"{" + kProgress + R"(,"mission_revision":4294967296,"updated_at_ms":0})", "invalid value"},
      {"{" + kProgress + R"(,"mission_revision":3.0,"updated_at_ms":0})", "invalid type"},
      {"{" + kProgress + R"(,"mission_revision":"3","updated_at_ms":0})", "invalid type"},
      {"{" + kProgress + R"(,"mission_revision":1,"updated_at_ms":-1})", "invalid value"},
      {"{" + kProgress + R"(,"blockers":[],"mission_revision":1,"updated_at_ms":0})", "duplicate field `blockers`"},
      {R"({"status":"x","completed_items":null})", "invalid type: null"},
      {R"({"status":"x","completed_items":["a",1]})", "invalid type: integer `1`"},
      {R"(["s",[],"f",[],[],"n",[],null,1,2])", ""},
      {R"(["s",[],"f",[],[],"n",[],null,1])", "invalid length 9, expected struct MissionProgress with 10 elements"},
      {R"("x")", "expected struct MissionProgress"},
  };
  for (const auto& c : cases) {
    const std::string error = read_error<MissionProgress>(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.text;
    } else {
      // The expected text is searched for within the message, so wording around it may change
      // without breaking the case.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    }
  }
}

TEST(MissionRecords, MissionReaderAndWriter) {
  // The absent constraints, progress and counters take their defaults, and the unknown key x is
  // ignored.
  Result<SessionMission> m = parse_json_as<SessionMission>(
      R"({"objective_raw":"o","source":"first_user","revision":1,"created_at_ms":5,"updated_at_ms":6,"x":1})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->constraints.empty());
  EXPECT_EQ(m->progress, default_mission_progress());
  EXPECT_EQ(m->progress_update_seq, 0u);
  // All nine keys are written in this fixed order, including those the input left out.
  EXPECT_EQ(keys_of(m->to_json()),
            (std::vector<std::string>{"objective_raw", "constraints", "progress", "progress_revision",
                                      "progress_update_seq", "source", "revision", "created_at_ms", "updated_at_ms"}));
  EXPECT_EQ(keys_of(m->to_json()["progress"]),
            (std::vector<std::string>{"status", "completed_items", "current_focus", "pending_items", "blockers",
                                      "next_action", "evidence_refs", "based_on_turn_id", "mission_revision",
                                      "updated_at_ms"}));
  // An unset turn id is written as null, and the progress reader accepts that null again.
  EXPECT_TRUE(m->to_json()["progress"]["based_on_turn_id"].is_null());

  // Unlike the progress fields above, source has no default, and its value must be one of the
  // known names.
  EXPECT_NE(read_error<SessionMission>(R"({"objective_raw":"o","revision":1,"created_at_ms":5,"updated_at_ms":6})")
                .find("missing field `source`"),
            std::string::npos);
  EXPECT_NE(read_error<SessionMission>(
                R"({"objective_raw":"o","source":"pinned","revision":1,"created_at_ms":5,"updated_at_ms":6})")
                .find("unknown variant `pinned`"),
            std::string::npos);
  // Leaving constraints out is fine, but an explicit null is not: the default stands in for a
  // missing key, not for a null value.
  EXPECT_NE(read_error<SessionMission>(
                R"({"objective_raw":"o","source":"user_reset","revision":1,"created_at_ms":5,"updated_at_ms":6,"constraints":null})")
                .find("invalid type: null"),
            std::string::npos);
}

TEST(ContextPolicyRecord, ReaderCases) {
  // Starting from the default policy and changing one field shows that a partial object leaves the
  // rest at their defaults.
  Result<ContextPolicy> only_topk = parse_json_as<ContextPolicy>(R"({"retrieval_topk":3})");
  ASSERT_TRUE(only_topk);
  ContextPolicy expected = default_context_policy();
  expected.retrieval_topk = 3;
  EXPECT_EQ(*only_topk, expected);

  // Defaults also apply inside the nested budgets: task_state becomes 9, mission_recap keeps 6000,
  // and the unknown lane is skipped.
  Result<ContextPolicy> lanes = parse_json_as<ContextPolicy>(R"({"lane_budget_tokens":{"extra":1,"task_state":9}})");
  ASSERT_TRUE(lanes);
  EXPECT_EQ(lanes->lane_budget_tokens.task_state, 9u);
  EXPECT_EQ(lanes->lane_budget_tokens.mission_recap, 6000u);

  // Stored texts are kept as they are: normalising is the turn's business.
  Result<ContextPolicy> raw = parse_json_as<ContextPolicy>(R"({"evidence_mode":" Strict ","retrieval_topk":0})");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->evidence_mode, " Strict ");
  EXPECT_EQ(raw->retrieval_topk, 0u);

  // The array form may stop early. The two elements fill phase_graph and evidence_mode, and later
  // fields keep their defaults. Too many elements are refused, as the seven-element case below
  // shows.
  Result<ContextPolicy> positional = parse_json_as<ContextPolicy>(R"([["a"],"strict"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->phase_graph, std::vector<std::string>{"a"});
  EXPECT_EQ(positional->search_metrics_visibility, "internal_only");

  const struct {
    std::string text;
    std::string error;
  } failures[] = {
      {R"({"evidence_mode":"a","evidence_mode":"b"})", "duplicate field `evidence_mode`"},
      {R"({"retrieval_topk":-1})", "invalid value: integer `-1`"},
      {R"({"evidence_mode":null})", "invalid type: null"},
      {R"({"lane_budget_tokens":{"task_state":1.5}})", "invalid type: floating point"},
      {R"([[],"a","b",1,2,[],7])", "invalid length 7"},
  };
  for (const auto& c : failures) {
    EXPECT_NE(read_error<ContextPolicy>(c.text).find(c.error), std::string::npos) << c.text;
  }

  const OrderedJson written = default_context_policy().to_json();
  // The lanes must be written in this order, which is also the order in which the array form of
  // the budgets is read.
  EXPECT_EQ(keys_of(written["lane_budget_tokens"]),
            (std::vector<std::string>{"mission_recap", "task_state", "phase_state", "evidence_cards",
                                      "recent_dialogue", "tool_envelopes"}));
  EXPECT_EQ(written["phase_graph"].size(), 6u);
}

// Here the reader gets a JSON value that is already parsed instead of text, and it must apply the
// same rules: short arrays are filled up with defaults, while negative, fractional, overlong and
// non-container values are refused.
TEST(ContextPolicyRecord, LaneBudgetsFromAParsedValue) {
  Result<LaneBudgetTokens> two = read_json<LaneBudgetTokens>(nlohmann::json::array({100, 200}));
  ASSERT_TRUE(two);
  LaneBudgetTokens expected;
  expected.mission_recap = 100;
  expected.task_state = 200;
  EXPECT_EQ(*two, expected);
  // The nested braces around task_state build an object, because nlohmann::json takes a list of
  // string-first pairs as keys and values. The calls to array() avoid that guess.
  const struct {
    nlohmann::json value;
    std::string error;
  } failures[] = {
      {{{"task_state", -1}}, "invalid value: integer `-1`"},
      {{{"task_state", 1.5}}, "invalid type: floating point `1.5`"},
      {nlohmann::json::array({1, 2, 3, 4, 5, 6, 7}), "invalid length 7"},
      {"lanes", "invalid type: string"},
  };
  for (const auto& c : failures) {
    Result<LaneBudgetTokens> r = read_json<LaneBudgetTokens>(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

TEST(ContextPolicyRecord, SkillRuntimeStateKeys) {
  ContextPolicy policy = default_context_policy();
  policy.evidence_mode = "strict";
  // Each writer appends just its key and value to the string. The braces and the commas between
  // keys are the caller's job, so leaving out a push_back gives invalid JSON.
  std::string out = "{";
  write_turn_skill_selection_key(out, nlohmann::json::array({"pdf"}));
  out.push_back(',');
  write_step_skill_projection_key(out, nlohmann::json::array(), nlohmann::json::array({"docx"}));
  out.push_back(',');
  // The snapshot carries four of the policy's fields; the phase graph and the lane budgets do not
  // appear in the output.
  write_context_policy_key(out, ContextPolicySnapshot::of(policy));
  out.push_back(',');
  write_skill_content_registry_key(out, nlohmann::json::object());
  out.push_back('}');
  // The whole string is compared, so key order and the absence of spaces are part of the check.
  // The empty registry object still comes out wrapped in entries.
  EXPECT_EQ(out,
            R"({"turn_skill_selection":{"selected":["pdf"]},"step_skill_projection":{"projected_skill_docs":[],)"
            R"("omitted_loaded_skills":["docx"]},"context_policy":{"retrieval_topk":8,"dialogue_horizon_turns":8,)"
            R"("evidence_mode":"strict","search_metrics_visibility":"internal_only"},"skill_content_registry":{"entries":{}}})");
}

TEST(HistorySummaryRecord, ReadAndWrite) {
  // A missing list of summaries reads as empty while the count is kept.
  Result<HistorySummaryState> h = parse_json_as<HistorySummaryState>(R"({"summarized_message_count":12})");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->evicted_span_summaries.empty());
  EXPECT_EQ(h->summarized_message_count, 12u);
  const HistorySummaryState two{{"a", "b"}, 40};
  EXPECT_EQ(two.to_json().dump(), R"({"evicted_span_summaries":["a","b"],"summarized_message_count":40})");
}

// An absent hash drops its key altogether, whereas the other records here mostly write null. The
// reader takes the missing key as no hash, so the record survives the round trip.
TEST(SkillResourceStateRecord, HashLeftOutWhenAbsent) {
  SkillResourceState s{"s", "s:ref:a", SkillResourceStatus::materialized, std::nullopt, 3};
  EXPECT_EQ(s.to_json().dump(), R"({"skill_name":"s","resource_id":"s:ref:a","status":"materialized","updated_at":3})");
  Result<SkillResourceState> back = parse_json_as<SkillResourceState>(s.to_json().dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(SkillResourceStateRecord, Orderings) {
  // Builds a state in which only the skill, the id and the time vary, the three values that the
  // keys helper prints.
  auto st = [](std::string skill, std::string id, std::uint64_t at) {
    return SkillResourceState{std::move(skill), std::move(id), SkillResourceStatus::materialized, "h", at};
  };
  auto keys = [](const std::vector<SkillResourceState>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.skill_name + "/" + s.resource_id + "@" + std::to_string(s.updated_at));
    return out;
  };
  // Byte order (upper case first, prefix first), then the older record first for saving.
  std::vector<SkillResourceState> save{st("b", "x", 9), st("a", "r2", 1), st("B", "x", 1), st("a", "r", 7),
                                       st("a", "r", 3)};
  // Skill name comes first, then resource id, then time. B precedes a because upper-case letters
  // have lower byte values, and a/r@7 precedes a/r2@1 because the id is compared before the time.
  sort_skill_resource_states(save);
  EXPECT_EQ(keys(save), (std::vector<std::string>{"B/x@1", "a/r@3", "a/r@7", "a/r2@1", "b/x@9"}));
  // The normalised ordering ignores the time and keeps equal keys in their order.
  std::vector<SkillResourceState> norm{st("b", "x", 1), st("a", "r", 9), st("a", "r", 2)};
  // The two a/r records stay as 9 then 2, so the sort has to be stable; an unstable one could swap
  // them.
  sort_normalized_skill_resource_states(norm);
  EXPECT_EQ(keys(norm), (std::vector<std::string>{"a/r@9", "a/r@2", "b/x@1"}));
}

TEST(ContinuationRecord, OnlyIdRequired) {
  Result<ImageAnalysisContinuationState> c =
      parse_json_as<ImageAnalysisContinuationState>(R"({"continuation_state_id":"id"})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->image_urls.empty());
  EXPECT_EQ(c->next_index, 0u);
  EXPECT_FALSE(c->updated_at);
  // The writer gives all 16 keys even for a record read from its id alone, with unset ones such as
  // manifest_path as null.
  EXPECT_EQ(keys_of(c->to_json()).size(), 16u);
  EXPECT_TRUE(c->to_json()["manifest_path"].is_null());
  // Defaults cover missing keys only: a fractional ordinal or a negative index still fails the
  // read.
  EXPECT_FALSE(read_error<ImageAnalysisContinuationState>(R"({"continuation_state_id":"id","image_ordinals":[1.5]})").empty());
  EXPECT_FALSE(read_error<ImageAnalysisContinuationState>(R"({"continuation_state_id":"id","next_index":-1})").empty());
}

TEST(ScriptProvenance, Normalisation) {
  using K = ScriptProvenanceKind;
  // The source handle kind is left unset in each record built here, and the origin flag defaults
  // to false, so a case shows only what it is about.
  auto rec = [](std::string path, K kind, std::string hash, std::uint64_t at, bool untrusted = false,
                std::optional<std::string> derived = std::nullopt) {
    return SessionScriptProvenanceRecord{std::move(path), kind, std::move(hash), at, std::move(derived), std::nullopt,
                                         untrusted};
  };
  // One record is kept per trimmed path: the one with the highest time, or on equal times the one
  // later in the input, so y replaces x at time 5. A user_uploaded record gets its untrusted flag
  // set even if it came in as false, while agent_authored keeps the flag it had. Records with a
  // blank path or hash are dropped. The result is sorted by path in byte order, which puts /b/A.py
  // before /b/a.py and keeps them apart.
  const struct {
    const char* name;
    std::vector<SessionScriptProvenanceRecord> in;
    std::vector<SessionScriptProvenanceRecord> out;
  } cases[] = {
      {"newer wins in either order",
       {rec("/a.py", K::unknown, "h9", 9, true), rec("/a.py", K::unknown, "h5", 5, true)},
       {rec("/a.py", K::unknown, "h9", 9, true)}},
      {"older after newer loses", {rec("/a.py", K::agent_authored, "h5", 5), rec("/a.py", K::agent_authored, "h9", 9)},
       {rec("/a.py", K::agent_authored, "h9", 9)}},
      {"tie goes to the later", {rec("/a.py", K::agent_authored, "x", 5), rec(" /a.py ", K::agent_authored, "y", 5)},
       {rec("/a.py", K::agent_authored, "y", 5)}},
      {"untrusted kind forced", {rec("/u.py", K::user_uploaded, "h", 1, false)}, {rec("/u.py", K::user_uploaded, "h", 1, true)}},
      {"trusted kind keeps flag", {rec("/t.py", K::agent_authored, "h", 1, false)}, {rec("/t.py", K::agent_authored, "h", 1, false)}},
      {"blank derived_from becomes absent", {rec("/d.py", K::agent_authored, "h", 1, false, "  ")},
       {rec("/d.py", K::agent_authored, "h", 1, false, std::nullopt)}},
      {"blank hash or path dropped", {rec("/b.py", K::agent_authored, " ", 1), rec(" ", K::agent_authored, "h", 1)}, {}},
      {"case differs: two records, byte order",
       {rec("/b/A.py", K::agent_authored, "h", 1), rec("/b/a.py", K::agent_authored, "h", 1), rec("/b", K::agent_authored, "h", 1)},
       {rec("/b", K::agent_authored, "h", 1), rec("/b/A.py", K::agent_authored, "h", 1), rec("/b/a.py", K::agent_authored, "h", 1)}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_script_provenance(c.in), c.out) << c.name;
}

TEST(ScriptProvenance, JsonForm) {
  const SessionScriptProvenanceRecord r{"/a.py", ScriptProvenanceKind::tool_materialized, "h", 2, std::nullopt,
                                        PathHandleKind::tool_output, true};
  // An absent derived_from is written as null, so the object has all seven keys, and the array
  // form below needs a null to hold that place.
  EXPECT_EQ(r.to_json().dump(),
            R"({"path":"/a.py","kind":"tool_materialized","content_sha256":"h","updated_at":2,"derived_from":null,"source_handle_kind":"tool_output","has_untrusted_origin":true})");
  Result<SessionScriptProvenanceRecord> positional =
      parse_json_as<SessionScriptProvenanceRecord>(R"(["/a.py","tool_materialized","h",2,null,"tool_output",true])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(*positional, r);
  // The source kind is read with the names of PathHandleKind, and folder is not among them.
  EXPECT_NE(read_error<SessionScriptProvenanceRecord>(
                R"({"path":"/a.py","kind":"unknown","content_sha256":"h","updated_at":2,"source_handle_kind":"folder"})")
                .find("unknown variant `folder`"),
            std::string::npos);
}

TEST(ImageAssetRecord, ReaderAndWriter) {
  // These four fields are enough for a successful read. The fragment has no braces, so that each
  // case can append its own keys.
  const std::string base =
      R"("image_ref":"@image:a","source_type":"local","original_source":"/a.png","preview_source":{"source_type":"local","path_or_url":"/a.png"})";
  Result<SessionImageAsset> a = parse_json_as<SessionImageAsset>("{" + base + R"(,"origin_kind":"","previewable":true})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->preferred_transport, "direct");
  const OrderedJson out = a->to_json();
  // Most absent values are written as null, but provenance loses its key, which leaves 13 keys in
  // this output.
  EXPECT_TRUE(out["source_provider"].is_null());
  EXPECT_TRUE(out["preview_source"]["mime"].is_null());
  EXPECT_FALSE(out.contains("provenance"));
  EXPECT_EQ(keys_of(out).size(), 13u);

  Result<SessionImageAsset> with = parse_json_as<SessionImageAsset>(
      "{" + base + R"(,"image_ordinal":3,"provenance":{"b":[1,{"c":null}],"a":"x"}})");
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(with->image_ordinal, 3u);
  // Provenance is free-form JSON and keeps its nested values, including the inner null. Its keys
  // come out sorted, a before b, not in the order they were read.
  EXPECT_EQ(with->to_json()["provenance"].dump(), R"({"a":"x","b":[1,{"c":null}]})");
  // A null provenance counts as absent, whereas a null origin_kind is an error in the table below.
  Result<SessionImageAsset> null_prov = parse_json_as<SessionImageAsset>("{" + base + R"(,"provenance":null})");
  ASSERT_TRUE(null_prov);
  EXPECT_FALSE(null_prov->provenance);

  // The ordinal must be a non-negative integer literal, so 3.0 and "3" both fail, and a repeated
  // mime is refused even though both values agree.
  const struct {
    std::string text;
    std::string error;
  } failures[] = {
      {"{" + base + R"(,"image_ordinal":-1})", "invalid value"},
      {"{" + base + R"(,"image_ordinal":3.0})", "invalid type"},
      {"{" + base + R"(,"image_ordinal":"3"})", "invalid type"},
      {"{" + base + R"(,"origin_kind":null})", "invalid type: null"},
      {"{" + base + R"(,"mime":"a","mime":"a"})", "duplicate field `mime`"},
      {R"({"image_ref":"@image:a","source_type":"local","original_source":"/a.png"})", "missing field `preview_source`"},
      {"null", "invalid type: null"},
  };
  for (const auto& c : failures) {
    EXPECT_NE(read_error<SessionImageAsset>(c.text).find(c.error), std::string::npos) << c.text;
  }
}

// This reply uses camelCase keys, unlike the snake_case of the stored records, and is written
// without spaces.
TEST(ImagePreviewReply, CompactForm) {
  EXPECT_EQ(serialize_image_preview({"image/png", "data:image/png;base64,AA==", 1}),
            R"({"mimeType":"image/png","dataUrl":"data:image/png;base64,AA==","sizeBytes":1})");
}

TEST(FolderMounts, SlugsLabelsAndIds) {
  const struct {
    std::string in;
    std::string slug;
  } slugs[] = {{"My Project (v2)!", "my_project_v2"}, {"Données", "donn_es"}, {"日本語", ""},
               {"__a__b__", "a_b"},                  {"A1-B2", "a1_b2"},       {"", ""}};
  // ASCII letters are lower-cased and digits kept; a run of anything else becomes one underscore,
  // and underscores at the ends are removed. In "My Project (v2)!" the space and bracket together
  // give one underscore and the closing ")!" gives none. Accented and Japanese letters count as
  // anything else, so a name made only of them yields an empty slug.
  for (const auto& c : slugs) EXPECT_EQ(slugify_mount_id(c.in), c.slug) << c.in;

  // Each call also records the id it returns in the set, which is why the same name gets _2 the
  // second time. An empty slug falls back to folder and is numbered in the same way.
  std::set<std::string> taken;
  EXPECT_EQ(unique_mount_id(taken, "Data"), "data");
  EXPECT_EQ(unique_mount_id(taken, "data"), "data_2");
  EXPECT_EQ(unique_mount_id(taken, "日本"), "folder");
  EXPECT_EQ(unique_mount_id(taken, "日本"), "folder_2");

  EXPECT_EQ(folder_label_from_path("/home/u/Data"), "Data");
  EXPECT_EQ(folder_label_from_path("/home/u/Data/"), "Data");
  // The root has no last component, so the path itself serves as the label.
  EXPECT_EQ(folder_label_from_path("/"), "/");
}

TEST(FolderMounts, NormaliseAndAdd) {
  // The home directory is redirected so that "~/proj" expands to a path the test knows, and the
  // clock is pinned so that the time given to unstamped mounts is 777.
  testing::IsolatedHome home;
  ScopedFakeClock clock(from_epoch_ms(777));

  std::vector<SessionFolderMount> stored = {
      {"docs", "Docs", "/x/one", true, 5},
      {"docs", "Docs", "/x/two", false, 6},          // id taken: docs_2
      {"a", "A", "relative/path", true, 1},          // dropped
      {"b", "B", " /x/one ", true, 1},               // same root: dropped
      {"My Docs", "  ", "~/proj", true, 0},          // slugged id, label from path, stamped
      {"c", "C", "   ", true, 1},                    // blank root: dropped
  };
  // Input order is kept, and for a root listed twice the earlier mount wins. A time of 0 counts as
  // unset and is replaced by the clock, while the times 5 and 6 stay as they were.
  std::vector<SessionFolderMount> n = normalize_session_folder_mounts(stored);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0], (SessionFolderMount{"docs", "Docs", "/x/one", true, 5}));
  EXPECT_EQ(n[1], (SessionFolderMount{"docs_2", "Docs", "/x/two", false, 6}));
  EXPECT_EQ(n[2], (SessionFolderMount{"my_docs", "proj", (home.path() / "proj").string(), true, 777}));

  const std::vector<std::string> paths = {"/x/one", "/x/two", "/y/Data", "/z/Data", "/y/Data", "rel", "/q/日本"};
  // Seven paths give five mounts, in the order of the paths. The two roots already mounted return
  // their existing mounts with id and time unchanged, the second /y/Data adds nothing, and the
  // relative path is skipped.
  std::vector<SessionFolderMount> added = add_session_folder_mounts(n, paths);
  ASSERT_EQ(added.size(), 5u);
  EXPECT_EQ(added[0], n[0]);
  EXPECT_EQ(added[1], n[1]);
  EXPECT_EQ(added[2], (SessionFolderMount{"data", "Data", "/y/Data", true, 777}));
  // Both folders are labelled Data, so only the id tells them apart. The label keeps the folder's
  // own spelling, as the last mount shows, where the id had to fall back to folder.
  EXPECT_EQ(added[3], (SessionFolderMount{"data_2", "Data", "/z/Data", true, 777}));
  EXPECT_EQ(added[4], (SessionFolderMount{"folder", "日本", "/q/日本", true, 777}));
}

}  // namespace
}  // namespace halvet
