/*
 * Takes the session runtime record through its life: JSON text is parsed into a
 * SessionRuntimeState, normalised, serialised, saved in a session folder and read back. The parse
 * and normalise suites work in memory, while the SessionRuntimeFile tests use real files below an
 * isolated HOME. read_session_runtime_file returns the error text, whereas load_session_runtime
 * reduces a failure to a read_failed flag and a log line. That flag is handed to the next save,
 * which then keeps the broken file as a copy. full_state supplies the round-trip record and must
 * stay in normalised form, because saving normalises.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/logger.h"
#include "runtime/session/session_runtime_state.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// Every test gets its own HOME, so log lines and "~" never reach the real one.
class SessionRuntimeFile : public testing::IsolatedHomeTest {
 protected:
  // The base class is built before this member, so home_ is ready here. The folder itself is not
  // created: write_raw makes it, and a save has to cope with it being absent.
  fs::path folder_ = home_.path() / "sessions" / "s1";

  fs::path file() const { return folder_ / kSessionRuntimeFileName; }
  // Bypasses the serialiser so that a test can store any bytes, broken JSON included. The stream
  // is a temporary, so it is flushed and closed before the function returns and the next read sees
  // the whole text.
  void write_raw(const std::string& text) {
    fs::create_directories(folder_);
    std::ofstream(file(), std::ios::binary) << text;
  }
  // The file lands directly in HOME, outside the session folder, so it does not disturb tests that
  // list that folder. Persisted handles need such an existing target to survive normalising.
  fs::path touch(const std::string& name) {
    fs::path p = home_.path() / name;
    std::ofstream(p) << "x";
    return p;
  }
  // Every file below HOME except the session folder, concatenated.
  std::string logs() const {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
      // Leaving out the session folder's own files matters: otherwise a search of the log could be
      // satisfied by the test's input instead of a logged line. The check looks at the direct
      // parent, so files in a deeper subfolder would be included.
      if (e.is_regular_file() && e.path().parent_path() != folder_) out += slurp(e.path());
    }
    return out;
  }
};

TEST(SessionRuntimeParse, EmptyObjectGivesEveryDefault) {
  Result<SessionRuntimeState> s = parse_session_runtime_state("{}");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, SessionRuntimeState{});
  // The comparison above would still pass if a default changed, since both sides would change
  // together. The literal values from here on pin the defaults themselves.
  EXPECT_EQ(s->schema_version, 3u);
  EXPECT_FALSE(s->active_skill);
  EXPECT_FALSE(s->mission);
  EXPECT_EQ(s->active_context_policy, default_context_policy());
  EXPECT_EQ(s->active_context_policy.lane_budget_tokens.mission_recap, 6000u);
  EXPECT_EQ(s->active_context_policy.phase_graph.size(), 6u);
  EXPECT_FALSE(s->context_checkpoint.current_epoch_id);
  EXPECT_TRUE(s->history_summary.evicted_span_summaries.empty());
  EXPECT_EQ(s->history_summary.summarized_message_count, 0u);
}

TEST(SessionRuntimeParse, ReadFailures) {
  // A complete, valid handle entry, so that a row using it can fail for nothing but the object
  // around it.
  const std::string entry = R"({"resolved_path":"/tmp","kind":"upload","readable":true,"writable":false,"expires_with_turn":false})";
  // Bare members without braces, so that rows can append to them. The required preview_source is
  // left out on purpose, and each row adds it, breaks it or omits it.
  const std::string asset_min =
      R"("image_ref":"@image:a","source_type":"local","original_source":"/a.png")";
  // The rows fix how strict the reader is. Null is accepted for mission and active_skill, which
  // are optional, but refused for lists and nested records. A version must be written as an
  // integer, so 3.0 and 1e1 fail although their values are whole, and 4294967296 fails because it
  // is one above the 32-bit maximum. Repeated unknown keys are skipped at any depth, while a
  // repeated known key fails, and an alias counts as the same field as its key.
  const struct {
    const char* name;
    // The last row gives the record as an array, which is read by position: in [0, ["a"]] the 0 is
    // schema_version and ["a"] is loaded_skills, and the fields after them take their defaults.
    std::string text;
    // Holds a fragment, not the whole message, because positions and surrounding text differ from
    // row to row.
    std::string error_part;  // empty: the read must succeed
  } cases[] = {
      {"schema 0 reads as 0", R"({"schema_version":0})", ""},
      {"schema 7", R"({"schema_version":7})", ""},
      {"schema -1", R"({"schema_version":-1})", "invalid value: integer `-1`"},
      {"schema 3.0", R"({"schema_version":3.0})", "invalid type: floating point"},
      {"schema 1e1", R"({"schema_version":1e1})", "invalid type: floating point"},
      {"schema string", R"({"schema_version":"3"})", "invalid type: string"},
      {"schema too big", R"({"schema_version":4294967296})", "invalid value"},
      {"schema null", R"({"schema_version":null})", "invalid type: null"},
      {"mission null", R"({"mission":null,"active_skill":null})", ""},
      {"loaded_skills null", R"({"loaded_skills":null})", "invalid type: null"},
      {"policy null", R"({"active_context_policy":null})", "invalid type: null"},
      {"checkpoint null", R"({"context_checkpoint":null})", "invalid type: null"},
      {"history null", R"({"history_summary":null})", "invalid type: null"},
      {"top level not a record", R"("x")", "expected struct SessionRuntimeState"},
      {"camelCase key skipped", R"({"loadedSkills":5})", ""},
      {"unknown key repeated is skipped", R"({"x":{"deep":[1,{"a":2}]},"y":1})", ""},
      {"unknown key given twice", R"({"x":1,"loaded_skills":["a"],"x":{"y":[1,{"z":1,"z":2}]}})", ""},
      {"nested record field twice", R"({"folder_mounts":[{"mount_id":"a","label":"A","root_path":"/a","root_path":"/b"}]})",
       "duplicate field `root_path`"},
      {"nested unknown key twice", R"({"context_checkpoint":{"x":1,"x":2,"current_epoch_id":"e"}})", ""},
      {"known key twice", R"({"loaded_skills":[],"loaded_skills":[]})", "duplicate field `loaded_skills`"},
      {"alias and key", R"({"skill_resource_states":[],"skill_reference_states":[]})",
       "duplicate field `skill_resource_states`"},
      {"handle without entry", R"({"persisted_path_handles":[{"handle":"@upload:a"}]})", "missing field `entry`"},
      {"handle with extra member", R"({"persisted_path_handles":[{"handle":"@a","entry":)" + entry + R"(,"x":1}]})", ""},
      {"handle kind folder", R"({"persisted_path_handles":[{"handle":"@a","entry":{"resolved_path":"/","kind":"folder","readable":true,"writable":true,"expires_with_turn":false}}]})",
       "unknown variant `folder`, expected one of `session`, `skill_workspace`, `skill`, `script_dir`, `upload`, `mounted_folder`, `persistent_file`, `tool_output`"},
      {"followup without name", R"({"official_skill_source_followup_contexts":[{"asset_labels":[]}]})",
       "missing field `skill_name`"},
      {"followup name only", R"({"official_skill_source_followup_contexts":[{"skill_name":"s"}]})", ""},
      {"provenance without kind", R"({"script_provenance":[{"path":"/a.py","content_sha256":"h","updated_at":1}]})",
       "missing field `kind`"},
      {"provenance unknown kind", R"({"script_provenance":[{"path":"/a.py","kind":"x","content_sha256":"h","updated_at":1}]})",
       "unknown variant `x`"},
      {"provenance without updated_at", R"({"script_provenance":[{"path":"/a.py","kind":"unknown","content_sha256":"h"}]})",
       "missing field `updated_at`"},
      {"resource status unknown", R"({"skill_resource_states":[{"skill_name":"s","resource_id":"r","status":"gone","updated_at":1}]})",
       "unknown variant `gone`"},
      {"mount without root", R"({"folder_mounts":[{"mount_id":"a","label":"A"}]})", "missing field `root_path`"},
      {"asset without preview", R"({"image_assets":[{)" + asset_min + R"(}]})", "missing field `preview_source`"},
      {"asset preview without path", R"({"image_assets":[{)" + asset_min + R"(,"preview_source":{"source_type":"local"}}]})",
       "missing field `path_or_url`"},
      {"asset transport null", R"({"image_assets":[{)" + asset_min +
                                   R"(,"preferred_transport":null,"preview_source":{"source_type":"local","path_or_url":"/a"}}]})",
       "invalid type: null"},
      {"continuation without id", R"({"image_analysis_continuations":[{"next_index":1}]})",
       "missing field `continuation_state_id`"},
      {"mission without source", R"({"mission":{"objective_raw":"o","revision":1,"created_at_ms":1,"updated_at_ms":1}})",
       "missing field `source`"},
      {"trailing value", "{} {}", "parse error"},
      {"trailing blanks", "{} \n\t\r ", ""},
      {"byte order mark", "\xEF\xBB\xBF{}", "byte order mark"},
      {"array form", R"([0, ["a"]])", ""},
  };
  for (const auto& c : cases) {
    Result<SessionRuntimeState> s = parse_session_runtime_state(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << (s ? "" : s.error());
    } else {
      // Unlike the EXPECT in the other branch, this ends the whole test when it fails, because the
      // next line needs an error to look into. Rows after the failing one are then not tried.
      ASSERT_FALSE(s) << c.name;
      EXPECT_NE(s.error().find(c.error_part), std::string::npos) << c.name << ": " << s.error();
    }
  }
}

TEST(SessionRuntimeParse, ErrorsCarryLineAndColumn) {
  Result<SessionRuntimeState> missing =
      parse_session_runtime_state("{\n  \"persisted_path_handles\": [{\"handle\": \"@a\"}]\n}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `entry` at line 3 column 1");

  Result<SessionRuntimeState> duplicate =
      parse_session_runtime_state("{\n  \"active_skill\": null,\n  \"active_skill\": \"s\"\n}");
  ASSERT_FALSE(duplicate);
  // Column 17 is the colon after the second key: two spaces and the 14 characters of the quoted
  // "active_skill" fill columns 1 to 16. A duplicate is thus reported before its value is read.
  EXPECT_EQ(duplicate.error(), "duplicate field `active_skill` at line 3 column 17");

  Result<SessionRuntimeState> alias =
      parse_session_runtime_state("{\"skill_reference_states\": [],\n\"skill_reference_states\": []}");
  ASSERT_FALSE(alias);
  // The text uses the old spelling both times, yet the message names the current field. The quoted
  // alias is 24 characters long, so its colon stands in column 25.
  EXPECT_EQ(alias.error(), "duplicate field `skill_resource_states` at line 2 column 25");

  Result<SessionRuntimeState> syntax = parse_session_runtime_state("{\n  \"a\": tru\n}");
  ASSERT_FALSE(syntax);
  // Just the fixed beginning is compared, which leaves the exact wording and position of a syntax
  // error open.
  EXPECT_NE(syntax.error().find("parse error at line "), std::string::npos) << syntax.error();
}

TEST(SessionRuntimeParse, NestingLimitIs127) {
  auto nested = [](int depth) {  // the record's object plus depth - 1 arrays under an unknown key
    // nested(3) gives {"x":[[]]}, one object plus two arrays. The depth must be at least 1, since
    // a negative count would convert to a huge string length.
    return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // Both sides of the limit are tried: 127 levels pass and 128 fail. The arrays sit under an
  // unknown key, so the limit holds even for values that the reader skips.
  EXPECT_TRUE(parse_session_runtime_state(nested(127)));
  Result<SessionRuntimeState> deep = parse_session_runtime_state(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("nesting deeper than 127"), std::string::npos) << deep.error();
}

TEST(SessionRuntimeParse, AliasFillsResourceStates) {
  Result<SessionRuntimeState> s = parse_session_runtime_state(
      R"({"skill_reference_states":[{"skill_name":"s","resource_id":"r","status":"materialized","content_sha256":"h","updated_at":4}]})");
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->skill_resource_states.size(), 1u);
  EXPECT_EQ(s->skill_resource_states[0].status, SkillResourceStatus::materialized);
  // The alias is accepted on reading alone. Writing uses the current name, so a file with the old
  // key is converted by its next save.
  EXPECT_NE(serialize_session_runtime_state(*s).find("\"skill_resource_states\""), std::string::npos);
  EXPECT_EQ(serialize_session_runtime_state(*s).find("skill_reference_states"), std::string::npos);
}

TEST(SessionRuntimeParse, NestedRecordDefaults) {
  // Each nested record gives its required fields and leaves out most of the others, so the checks
  // below show that gaps are filled inside nested records too, not just at the top level. The
  // mission's "extra" member is unknown and is skipped.
  Result<SessionRuntimeState> s = parse_session_runtime_state(R"({
    "mission": {"objective_raw":"o","source":"user_pinned","revision":2,"created_at_ms":5,"updated_at_ms":6,"extra":{}},
    "active_context_policy": {"retrieval_topk":3,"lane_budget_tokens":[100,200]},
    "folder_mounts": [{"mount_id":"d","label":"D","root_path":"/d"}],
    "image_assets": [{"image_ref":"@image:a","source_type":"LOCAL","original_source":"/a.png",
                      "preview_source":{"source_type":"local","path_or_url":"/a.png"},"provenance":"typed"}],
    "history_summary": {"summarized_message_count":12}
  })");
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->mission);
  EXPECT_EQ(s->mission->progress, default_mission_progress());
  EXPECT_EQ(s->mission->source, MissionSource::user_pinned);
  EXPECT_EQ(s->mission->progress_revision, 0u);
  EXPECT_EQ(s->active_context_policy.retrieval_topk, 3u);
  EXPECT_EQ(s->active_context_policy.evidence_mode, "balanced");
  // Lane budgets given as an array are assigned by position: 100 goes to mission_recap and 200 to
  // task_state. Lanes past the end of the array, such as tool_envelopes, keep their defaults.
  EXPECT_EQ(s->active_context_policy.lane_budget_tokens.mission_recap, 100u);
  EXPECT_EQ(s->active_context_policy.lane_budget_tokens.task_state, 200u);
  EXPECT_EQ(s->active_context_policy.lane_budget_tokens.tool_envelopes, 1200u);
  // A mount that says nothing about writing is writable, so a read-only mount must state false
  // explicitly.
  EXPECT_TRUE(s->folder_mounts[0].writable);
  EXPECT_EQ(s->folder_mounts[0].selected_at, 0u);
  const SessionImageAsset& a = s->image_assets[0];
  // An asset's source_type is plain text and is kept as written, upper case included. The kind of
  // a path handle, by contrast, must match one of a fixed list of names.
  EXPECT_EQ(a.source_type, "LOCAL");
  EXPECT_EQ(a.origin_kind, "");
  EXPECT_EQ(a.preferred_transport, "direct");
  EXPECT_FALSE(a.preview_source.mime);
  // Provenance is free-form JSON: a bare string is kept here, and full_state stores an object in
  // the same field.
  EXPECT_EQ(a.provenance, Json("typed"));
  EXPECT_EQ(s->history_summary.summarized_message_count, 12u);
}

TEST(SessionRuntimeNormalize, SkillsFollowupsCheckpointAssets) {
  SessionRuntimeState s;
  // Names are trimmed, blanks dropped, duplicates merged and the rest sorted. " b" and "b" become
  // one entry, and "a" moves in front of it.
  s.loaded_skills = {" b", "a", "b", ""};
  s.active_skill = "  a ";
  // Contexts whose trimmed skill names match are merged, so "s" and " s " become one. A backslash
  // in a label turns into a slash, which makes the first two labels the same "x/y". Skill "t" has
  // nothing but blank labels and disappears altogether.
  s.official_skill_source_followup_contexts = {{"s", {" x\\y ", "x/y", " "}}, {" s ", {"z"}}, {"t", {" ", ""}}};
  s.context_checkpoint.current_epoch_id = "   ";
  SessionImageAsset blank;
  blank.image_ref = "  ";
  // Pairs with the blank asset above: the reference is trimmed only to decide whether it is blank.
  // One with content keeps its padding, unlike skill names and handles, which are stored trimmed.
  SessionImageAsset padded;
  padded.image_ref = " @image:p ";
  s.image_assets = {blank, padded};
  ImageAnalysisContinuationState cont_blank;
  cont_blank.continuation_state_id = " ";
  s.image_analysis_continuations = {cont_blank};

  SessionRuntimeState n = normalize_session_runtime_state(s);
  EXPECT_EQ(n.loaded_skills, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n.active_skill, "a");
  ASSERT_EQ(n.official_skill_source_followup_contexts.size(), 1u);
  EXPECT_EQ(n.official_skill_source_followup_contexts[0].skill_name, "s");
  EXPECT_EQ(n.official_skill_source_followup_contexts[0].asset_labels, (std::vector<std::string>{"x/y", "z"}));
  // A blank epoch id becomes absent instead of an empty string, and an absent id leaves its key
  // out of the JSON.
  EXPECT_FALSE(n.context_checkpoint.current_epoch_id);
  EXPECT_EQ(serialize_session_runtime_state(n).find("\"current_epoch_id\""), std::string::npos);
  ASSERT_EQ(n.image_assets.size(), 1u);
  EXPECT_EQ(n.image_assets[0].image_ref, " @image:p ");
  EXPECT_TRUE(n.image_analysis_continuations.empty());

  // The active skill must be one of the loaded skills after trimming. "  a " matched "a" above,
  // but "c" is not loaded and is cleared.
  s.active_skill = "c";
  EXPECT_FALSE(normalize_session_runtime_state(s).active_skill);
  // Normalising raises 0 to 3 but leaves a higher number such as 7 alone. The change to 3 for
  // higher numbers happens on saving, as SaveNormalisesAndWritesSchema3 shows with 9.
  s.schema_version = 0;
  EXPECT_EQ(normalize_session_runtime_state(s).schema_version, 3u);
  s.schema_version = 7;
  EXPECT_EQ(normalize_session_runtime_state(s).schema_version, 7u);
}

TEST(SessionRuntimeNormalize, SkillResourceStates) {
  // The status is fixed because no row here depends on it. The rules concern the names, the hash
  // and the time.
  auto state = [](std::string skill, std::string res, std::optional<std::string> hash, std::uint64_t at) {
    return SkillResourceState{std::move(skill), std::move(res), SkillResourceStatus::read, std::move(hash), at};
  };
  // Rows are matched by trimmed skill and resource. The greater time wins wherever it stands in
  // the list, and on equal times the later entry does: at time 5, "b" replaces "a". An entry
  // without a usable hash is dropped even when it has no rival, and a kept hash is trimmed.
  const struct {
    const char* name;
    std::vector<SkillResourceState> in;
    std::vector<SkillResourceState> out;
  } cases[] = {
      {"newer kept", {state("s", "r", "h7", 7), state("s", "r", "h3", 3)}, {state("s", "r", "h7", 7)}},
      {"later wins a tie", {state("s", "r", "a", 5), state(" s", "r ", "b", 5)}, {state("s", "r", "b", 5)}},
      {"no or blank hash dropped", {state("s", "r", std::nullopt, 1), state("s", "q", " ", 1)}, {}},
      {"blank names dropped", {state(" ", "r", "h", 1), state("s", "", "h", 1)}, {}},
      {"sorted by skill then resource",
       {state("b", "a", "h", 1), state("a", "z", " h ", 1), state("a", "b", "h", 1)},
       {state("a", "b", "h", 1), state("a", "z", "h", 1), state("b", "a", "h", 1)}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_skill_resource_states(c.in), c.out) << c.name;
}

TEST_F(SessionRuntimeFile, PersistedHandlesAreCheckedOnNormalize) {
  // The file has to exist, so that the rows pointing to it are dropped for the rule named beside
  // them and not for a missing target.
  const fs::path live = touch("out.txt");
  auto record = [&](std::string handle, fs::path path, PathHandleKind kind, bool expires,
                    std::optional<PathHandleMetadata> meta) {
    return PersistedPathHandleRecord{std::move(handle), {std::move(path), kind, true, false, expires}, std::move(meta)};
  };
  PathHandleMetadata mime_only;
  mime_only.mime_type = "text/plain";
  SessionRuntimeState s;
  // A bare {} in the last position makes an absent optional, the same as std::nullopt. The row for
  // "  @upload:x " passes a PathHandleMetadata{} instead, which is present but empty, and that is
  // the case the last check is about.
  s.persisted_path_handles = {
      record("upload:x", live, PathHandleKind::upload, false, std::nullopt),                 // no "@"
      record("@gone", home_.path() / "missing", PathHandleKind::tool_output, false, {}),     // file deleted
      record("@rel", "out.txt", PathHandleKind::tool_output, false, {}),                     // relative
      record("@exp", live, PathHandleKind::upload, true, {}),                                // expires
      record("@sess", live, PathHandleKind::session, false, {}),                             // not persisted kind
      record("  @upload:x ", live, PathHandleKind::upload, false, PathHandleMetadata{}),     // kept, trimmed
      record("@b", live, PathHandleKind::persistent_file, false, mime_only),
      record("@b", live, PathHandleKind::tool_output, false, std::nullopt),                  // later one wins
  };
  SessionRuntimeState n = normalize_session_runtime_state(s);
  // Of the eight records five break a rule, and the two "@b" records collapse into one. "@b" comes
  // out ahead of "@upload:x" although it was listed after it, so the output does not follow input
  // order.
  ASSERT_EQ(n.persisted_path_handles.size(), 2u);
  EXPECT_EQ(n.persisted_path_handles[0].handle, "@b");
  EXPECT_EQ(n.persisted_path_handles[0].entry.kind, PathHandleKind::tool_output);
  EXPECT_EQ(n.persisted_path_handles[1].handle, "@upload:x");
  EXPECT_FALSE(n.persisted_path_handles[1].metadata);  // empty metadata became absent
}

TEST_F(SessionRuntimeFile, EmptyStateFileForm) {
  ASSERT_TRUE(save_session_runtime_file(folder_, SessionRuntimeState{}));
  const std::string text = slurp(file());
  const std::string expected_start = "{\n  \"schema_version\": 3,\n  \"loaded_skills\": [],\n  \"active_context_policy\": {\n";
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
  // The file ends at the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  // An empty checkpoint is written as {} because its one absent id is left out, whereas an empty
  // history summary still spells out its list and its count.
  EXPECT_NE(text.find("\"context_checkpoint\": {},\n  \"history_summary\": {\n    \"evicted_span_summaries\": [],\n    "
                      "\"summarized_message_count\": 0\n  }\n}"),
            std::string::npos)
      << text;
  // An absent active skill or mission has no key at all. This differs from fields such as
  // derived_from, which are written as null.
  EXPECT_EQ(text.find("active_skill"), std::string::npos);
  EXPECT_EQ(text.find("\"mission\""), std::string::npos);
  // ordered_json keeps keys in the order of the text. The plain nlohmann::json type sorts them,
  // which would hide a change in the written order.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "loaded_skills", "active_context_policy",
                                            "official_skill_source_followup_contexts", "script_provenance",
                                            "skill_resource_states", "persisted_path_handles", "folder_mounts",
                                            "image_assets", "image_analysis_continuations", "context_checkpoint",
                                            "history_summary"}));
  std::vector<std::string> policy_keys;
  for (const auto& [k, v] : doc["active_context_policy"].items()) policy_keys.push_back(k);
  EXPECT_EQ(policy_keys, (std::vector<std::string>{"phase_graph", "evidence_mode", "search_metrics_visibility",
                                                   "retrieval_topk", "dialogue_horizon_turns", "lane_budget_tokens"}));
}

// A record with every member filled, already in normalised form.
SessionRuntimeState full_state(const fs::path& existing_file, const fs::path& mount_root) {
  SessionRuntimeState s;
  // Sorted, unpadded and free of duplicates, as normalising would leave it. Any value that
  // normalising changes would make the round trip compare unequal.
  s.loaded_skills = {"docx", "pdf"};
  // Must name an entry of loaded_skills, or saving would clear it.
  s.active_skill = "pdf";
  SessionMission m;
  m.objective_raw = "write the report";
  m.constraints = {"short"};
  m.progress.status = "in_progress";
  m.progress.completed_items = {"outline"};
  m.progress.based_on_turn_id = "t1";
  m.progress.mission_revision = 2;
  m.progress.updated_at_ms = 9;
  m.progress_revision = 4;
  m.progress_update_seq = 5;
  m.source = MissionSource::user_reset;
  m.revision = 2;
  m.created_at_ms = 1;
  m.updated_at_ms = 2;
  s.mission = m;
  s.active_context_policy.evidence_mode = "strict";
  s.active_context_policy.lane_budget_tokens.phase_state = 7;
  s.official_skill_source_followup_contexts = {{"pdf", {"a/b", "c"}}};
  // The first script leaves its two optional fields absent and the second fills them, so the round
  // trip covers both the null and the set form.
  s.script_provenance = {{"/w/a.py", ScriptProvenanceKind::agent_authored, "abc", 3, std::nullopt, std::nullopt, false},
                         {"/w/b.py", ScriptProvenanceKind::user_uploaded, "def", 4, "/w/a.py",
                          PathHandleKind::upload, true}};
  s.skill_resource_states = {{"pdf", "pdf:ref:x.md", SkillResourceStatus::read, "h", 8}};
  PathHandleMetadata meta;
  meta.mime_type = "text/plain";
  meta.registered_at_ms = 11;
  // The handle starts with "@", its kind may be persisted, it does not expire, and its path must
  // exist when the record is saved. Failing any of these, the handle would be dropped.
  s.persisted_path_handles = {{"@tool:out", {existing_file, PathHandleKind::tool_output, true, false, false}, meta}};
  s.folder_mounts = {{"docs", "Docs", mount_root.string(), false, 12}};
  SessionImageAsset a;
  a.image_ref = "@image:1";
  a.source_type = "remote";
  a.original_source = "https://x/y.png";
  a.origin_kind = "user_remote";
  a.image_ordinal = 2;
  a.preview_source = {"remote", "https://x/y.png", "image/png"};
  a.provenance = Json::parse(R"({"from":["fetch",1]})");
  s.image_assets = {a};
  ImageAnalysisContinuationState c;
  c.continuation_state_id = "0b6c0f3e-0000-4000-8000-000000000000";
  c.image_urls = {"u1", "u2"};
  c.image_ordinals = {0, 1};
  c.next_index = 1;
  c.updated_at = "2026-01-01T00:00:00+00:00";
  s.image_analysis_continuations = {c};
  s.context_checkpoint.current_epoch_id = "ctx-r-step1";
  s.history_summary = {{"first", "second"}, 40};
  return s;
}

TEST_F(SessionRuntimeFile, SaveThenReadRoundTripsAndIsStable) {
  const SessionRuntimeState state = full_state(touch("out.txt"), home_.path());
  ASSERT_TRUE(save_session_runtime_file(folder_, state));
  const std::string first = slurp(file());
  EXPECT_NE(first.back(), '\n');
  Result<SessionRuntimeState> back = read_session_runtime_file(file());
  ASSERT_TRUE(back) << back.error();
  // Equality of the whole record shows two things at once: no field is lost in the file, and
  // normalising on save leaves a normalised record alone.
  EXPECT_EQ(*back, state);
  ASSERT_TRUE(save_session_runtime_file(folder_, *back));
  // Saving what was just read has to give identical bytes. Since a save compares bytes to decide
  // whether to write, unstable output would cause needless rewrites.
  EXPECT_EQ(slurp(file()), first);
  // Absent optionals are written as null where the record says so.
  EXPECT_NE(first.find("\"derived_from\": null"), std::string::npos);
  EXPECT_NE(first.find("\"source_provider\": null"), std::string::npos);
  EXPECT_NE(first.find("\"content_kind\": null"), std::string::npos);
  EXPECT_NE(first.find("\"based_on_turn_id\": \"t1\""), std::string::npos);
}

TEST_F(SessionRuntimeFile, UnchangedSaveKeepsTheFileAndAnyOtherBytesAreReplaced) {
  // Equal contents cannot show whether a file was rewritten, but its inode can: a file swapped in
  // while the old one exists has a different number.
  const auto inode = [&] {
    struct stat st{};
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // lambda that returns one.
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return st.st_ino;
  };
  SessionRuntimeState state;
  state.loaded_skills = {"pdf"};
  ASSERT_TRUE(save_session_runtime_file(folder_, state));
  const std::string saved = slurp(file());
  const auto first = inode();
  ASSERT_TRUE(save_session_runtime_file(folder_, state));
  EXPECT_EQ(inode(), first);
  EXPECT_EQ(slurp(file()), saved);

  // What is compared is the file's bytes, not a memory of the last save.
  write_raw(saved + " ");
  // The extra blank leaves the JSON valid and the record equal, so a comparison of parsed values
  // would find nothing to do. The save still has to restore the exact bytes.
  ASSERT_TRUE(save_session_runtime_file(folder_, state));
  EXPECT_EQ(slurp(file()), saved);

  state.loaded_skills.push_back("xlsx");
  ASSERT_TRUE(save_session_runtime_file(folder_, state));
  EXPECT_NE(slurp(file()).find("\"xlsx\""), std::string::npos);
}

TEST_F(SessionRuntimeFile, SaveNormalisesAndWritesSchema3) {
  SessionRuntimeState s;
  s.schema_version = 9;
  s.loaded_skills = {" b", "a", "b"};
  // This name is not among the loaded skills, so it has to be gone after the save.
  s.active_skill = "zzz";
  ASSERT_TRUE(save_session_runtime_file(folder_, s));
  Result<SessionRuntimeState> back = read_session_runtime_file(file());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->schema_version, 3u);
  EXPECT_EQ(back->loaded_skills, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(back->active_skill);
}

TEST_F(SessionRuntimeFile, LoadingMissingAndBrokenFiles) {
  // A missing file gives no state but does not count as a failed read. The distinction matters
  // because read_failed makes the next save set the existing file aside.
  EXPECT_FALSE(read_session_runtime(folder_));
  EXPECT_FALSE(load_session_runtime(folder_).read_failed);

  reset_log_state_for_tests();
  // The failure is logged at INFO, so the profile is raised to debug for this one load, with a
  // reset of the log state before and after.
  ASSERT_TRUE(set_log_profile_override(LogProfile::debug, std::nullopt));
  // Valid JSON that lacks a required field, so the error comes from reading the record and not
  // from the JSON syntax.
  write_raw(R"({"script_provenance":[{"path":"/a.py","content_sha256":"h","updated_at":1}]})");
  SessionRuntimeLoad load = load_session_runtime(folder_);
  reset_log_state_for_tests();
  EXPECT_FALSE(load.state);
  EXPECT_TRUE(load.read_failed);
  // The log redacts user paths, so only the fixed parts of the line are checked.
  const std::string log = logs();
  EXPECT_NE(log.find("[INFO] [session] Failed to parse session runtime "), std::string::npos) << log;
  EXPECT_NE(log.find("; ignoring: Failed to parse "), std::string::npos) << log;
  EXPECT_NE(log.find(": missing field `kind` at line 1 column "), std::string::npos) << log;

  // The byte 0xff cannot occur in UTF-8. Such a file fails as unreadable before parsing, so the
  // message must not claim a parse failure.
  write_raw("{\"loaded_skills\":[\"\xff\"]}");
  Result<SessionRuntimeState> bad_utf8 = read_session_runtime_file(file());
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().find("Failed to parse"), std::string::npos) << bad_utf8.error();  // a read error
}

TEST_F(SessionRuntimeFile, RepeatedUnknownKeyKeepsTheDataAndTheMounts) {
  const fs::path root = home_.path() / "project";
  fs::create_directories(root);
  // "written_by" appears twice, first as text and then as an object. The reader does not know the
  // key, so neither the repetition nor the change of type may cost the user the data around it.
  write_raw(R"({
  "loaded_skills": ["pdf"],
  "written_by": "an older build",
  "folder_mounts": [{"mount_id": "project", "label": "Project", "root_path": ")" +
            root.string() + R"(", "writable": false, "selected_at": 7}],
  "written_by": {"again": true}
})");
  SessionRuntimeLoad load = load_session_runtime(folder_);
  EXPECT_FALSE(load.read_failed);
  ASSERT_TRUE(load.state);
  EXPECT_EQ(load.state->loaded_skills, (std::vector<std::string>{"pdf"}));
  ASSERT_EQ(load.state->folder_mounts.size(), 1u);
  // The values false and 7 differ from the defaults true and 0, so a mount rebuilt from defaults
  // would not pass.
  EXPECT_EQ(load.state->folder_mounts[0],
            (SessionFolderMount{.mount_id = "project", .label = "Project", .root_path = root.string(),
                                .writable = false, .selected_at = 7}));

  // A key the record reads, given twice, still rejects the whole file.
  write_raw(R"({"loaded_skills": ["pdf"], "folder_mounts": [], "folder_mounts": []})");
  Result<SessionRuntimeState> twice = read_session_runtime_file(file());
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find(": duplicate field `folder_mounts` at line 1 column "), std::string::npos)
      << twice.error();
  // No part of the record is salvaged: the valid "pdf" entry is lost along with the repeated key.
  EXPECT_FALSE(load_session_runtime(folder_).state);
}

TEST_F(SessionRuntimeFile, FirstSaveAfterFailedReadKeepsBadCopy) {
  const std::string broken = "{ not json";
  write_raw(broken);
  SessionRuntimeLoad load = load_session_runtime(folder_);
  ASSERT_TRUE(load.read_failed);
  // The flag belongs to the caller and works in both directions: true asks the save to set the
  // broken file aside, and the save turns it to false once that is done.
  bool replace = load.read_failed;
  ASSERT_TRUE(save_session_runtime_file(folder_, SessionRuntimeState{}, {.replace_failed_file = &replace}));
  EXPECT_FALSE(replace);
  EXPECT_EQ(slurp(folder_ / kSessionRuntimeBadFileName), broken);
  ASSERT_TRUE(read_session_runtime(folder_));
  // Later saves leave the copy alone.
  SessionRuntimeState next;
  // The state has to differ from the stored one, or the save would find equal bytes and write
  // nothing. With the flag now false, the good file must not be copied over the broken one.
  next.loaded_skills = {"x"};
  ASSERT_TRUE(save_session_runtime_file(folder_, next, {.replace_failed_file = &replace}));
  EXPECT_EQ(slurp(folder_ / kSessionRuntimeBadFileName), broken);
}

TEST_F(SessionRuntimeFile, FailedWriteLeavesPreviousFile) {
  ASSERT_TRUE(save_session_runtime_file(folder_, SessionRuntimeState{}));
  const std::string before = slurp(file());
  SessionRuntimeState big;
  // 200 summaries of 100 characters make at least 20000 bytes, far beyond the 4096 allowed below,
  // so the write cannot finish.
  big.history_summary.evicted_span_summaries.assign(200, std::string(100, 'x'));

  // The file size limit makes the temporary file's write fail part-way.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going past the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write returns an error that the save can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Just the soft limit is lowered. The hard limit stays as it was, so the old value can be put
  // back without special rights.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked after the limit and the signal handler are restored, so a
  // failing check cannot leave the limit in force for later tests.
  Status saved = save_session_runtime_file(folder_, big);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(saved);
  EXPECT_EQ(slurp(file()), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename().string());
  // The one remaining name proves that the partly written temporary file was removed as well.
  EXPECT_EQ(names, (std::vector<std::string>{std::string(kSessionRuntimeFileName)}));
}

TEST_F(SessionRuntimeFile, NamesText) {
  // No file gives no text, and neither does a list of blank names at the end. Callers therefore
  // need not handle an empty string for these cases.
  EXPECT_FALSE(session_runtime_names_text(folder_));
  write_raw(R"({"loaded_skills":[" b","a","b",""]})");
  EXPECT_EQ(session_runtime_names_text(folder_), "a, b");
  write_raw(R"({"loaded_skills":[" "]})");
  EXPECT_FALSE(session_runtime_names_text(folder_));
}

}  // namespace
}  // namespace halvet
