// The progress pack: budgets, the previous request's recovery entries, the history view,
// task breadcrumbs, key refs, mission and settled items, and the measured JSON form.
#include "chat/progress_pack/progress_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "chat/progress_pack/ledger_lines.h"
#include "infra/text.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes a small turn index into a temporary session folder, renders the progress pack from it and
// checks what was chosen. Two budgets shape the result: one for the previous request's recovery
// entries, the other for the breadcrumbs made of key files and tool steps. The current request,
// references already visible and read-back steps are each filtered in their own way, and a request
// that was recovered does not appear again in the history. Index records run from oldest to
// newest, so their order in each test decides which request counts as the previous one.
struct PackSession {
  testing::TempDir dir;
  LiveSessionRuntime runtime;
  // The folder has to exist before save() writes the index into it.
  PackSession() {
    runtime.session_id = "s";
    runtime.folder = dir.path() / "session";
    fs::create_directories(runtime.folder);
  }
  // A failed ASSERT_TRUE only returns from this method, so the calling test goes on with whatever
  // is on disk. Saving again under the same name replaces the index, which lets one test render
  // several histories.
  void save(const TurnContextIndex& index) const {
    ASSERT_TRUE(save_turn_context_index(runtime.folder / "turn_context_index.json", index));
  }
};

// The call id comes from the step alone, so records of different requests can share one. The
// status is fixed at completed, which keeps the failure suffix out of the expected texts.
ToolContinuityRecord pack_record(std::string request, std::uint32_t step, std::string tool, json input, json digest,
                                 std::vector<std::string> key_refs = {}) {
  ToolContinuityRecord r;
  r.request_id = std::move(request);
  r.step = step;
  r.tool_call_id = "call-" + std::to_string(step);
  r.tool_name = std::move(tool);
  r.status = "completed";
  r.input = std::move(input);
  r.result_digest = std::move(digest);
  r.key_refs = std::move(key_refs);
  return r;
}

// Loading the index and recovery are both switched on, and tests turn off what would blur their
// result. The current request defaults to req-B, so records under that name stand for work still
// going on.
ProgressPackInputs pack_inputs(std::string current = "req-B") {
  ProgressPackInputs in;
  in.load_index = true;
  in.include_recent_tool_recovery = true;
  in.current_request_id = std::move(current);
  return in;
}

TEST(ProgressPack, Budgets) {
  struct Case {
    std::uint64_t w, recovery_floor, continuity_floor;
    ProgressPackBudgets expected;
  };
  // Continuity follows 48 thousandths of the first column: 64000 gives 3072 and 200000 gives 9600.
  // A floor can raise a budget, as 5000 does for recovery, but a floor of 600 does not lower 3072.
  // The caps of 24000 and 28000 win even over floors of 99999. The largest 64-bit value must also
  // land on the caps, because a multiplication that wrapped around would give a small budget
  // instead.
  const Case cases[] = {
      {64000, 2200, 2600, {2800, 3072}},
      {200000, 2200, 2600, {8000, 9600}},
      {64000, 5000, 600, {5000, 3072}},
      {10'000'000, 2200, 2600, {24000, 28000}},
      {64000, 99999, 99999, {24000, 28000}},
      {~0ull, 0, 0, {24000, 28000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_pack_budgets(c.w, c.recovery_floor, c.continuity_floor), c.expected) << c.w;
  }
}

TEST(ProgressPack, NothingToShowGivesNoSnapshot) {
  PackSession s;
  // No index has been saved yet, so a missing file counts as nothing to show.
  EXPECT_FALSE(render_progress_pack(s.runtime, pack_inputs()));

  // A mission's next actions alone never make a snapshot; its completed items do.
  s.runtime.mission = SessionMission{};
  s.runtime.mission->progress.next_action = "go on";
  EXPECT_FALSE(render_progress_pack(s.runtime, pack_inputs()));

  ProgressPackInputs in = pack_inputs();
  s.runtime.mission.reset();
  // A recovery artifact passed in by the caller is enough for a snapshot by itself; the other
  // parts then stay empty.
  in.recovery_artifact_entries = {{"@session/a.csv", "file", std::nullopt, "reread", std::nullopt, std::nullopt}};
  std::optional<SessionContinuitySnapshot> only = render_progress_pack(s.runtime, in);
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->recent_tool_recovery.request_id);
  EXPECT_TRUE(only->task_breadcrumbs.empty());
  EXPECT_TRUE(only->key_refs.empty());
  EXPECT_EQ(only->recovery_artifacts.size(), 1u);
}

TEST(ProgressPack, RecoveryEntriesOfThePreviousRequest) {
  PackSession s;
  TurnContextIndex index;
  // The padded " req-A " belongs to the same request as the plain one. Its read-back step gives no
  // entry of its own, so two entries are expected from three records. The req-B step is the
  // current request's and is left out.
  index.records = {
      pack_record("req-A", 1, "files", {{"action", "cat"}, {"path", "a.md"}}, {{"display_ref", "@session/a.md"}}),
      pack_record("req-A", 4, "exec", {{"action", "start"}, {"command", "npm run dev"}},
                  {{"process_id", "p-9"}, {"status", "running"}, {"stdin_open", true}}),
      pack_record(" req-A ", 5, "tool_result_read", json::object(), json::object()),
      pack_record("req-B", 1, "files", {{"action", "ls"}}, json::object()),
  };
  s.save(index);
  std::optional<SessionContinuitySnapshot> pack = render_progress_pack(s.runtime, pack_inputs());
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->recent_tool_recovery.request_id, "req-A");
  ASSERT_EQ(pack->recent_tool_recovery.entries.size(), 2u);
  EXPECT_EQ(pack->recent_tool_recovery.entries[0],
            "- step=1 files cat \"a.md\" input={\"action\":\"cat\",\"path\":\"a.md\"} path_ref=@session/a.md");
  // The entry repeats process id, status and open stdin after the compacted input, although the
  // ledger part already shows them. The ledger part may be cut when a line is long, and these are
  // what is needed to reach the running process again.
  EXPECT_EQ(pack->recent_tool_recovery.entries[1],
            "- step=4 exec start command=npm run dev process=p-9 status=running stdin_open=true "
            "input={\"action\":\"start\",\"command\":\"npm run dev\"} process_id=p-9 process_status=running "
            "stdin_open=true");

  // A record that touches a visible ref is left out; when all do, there are no entries.
  ProgressPackInputs visible = pack_inputs();
  // The padding must not prevent the match. The reference equals the display_ref of step 1, which
  // drops out and leaves the exec step.
  visible.visible_refs = {" @session/a.md "};
  pack = render_progress_pack(s.runtime, visible);
  ASSERT_EQ(pack->recent_tool_recovery.entries.size(), 1u);
  EXPECT_TRUE(pack->recent_tool_recovery.entries[0].starts_with("- step=4 exec"));
}

TEST(ProgressPack, RecoveryEntryDetails) {
  struct Case {
    const char* name;
    ToolContinuityRecord record;
    const char* entry;
  };
  // An entry is the tool's ledger line, then the compacted input, then the details for picking the
  // work up again. A tool without a ledger line falls back to its step and name, as ask does. Null
  // input shows as a dash and empty input as {}. A stdin flag that is not a boolean is ignored.
  // Only the name of the form mcp_..__ gets the trailing path_ref; plain mcp_get does not. The old
  // results_ndjson path is trimmed and labelled legacy_path.
  const Case cases[] = {
      {"ask step, null input", pack_record("r", 2, "ask", nullptr, json::object()), "- step=2 ask input=-"},
      {"empty input", pack_record("r", 2, "custom", json::object(), json::object()),
       "- step=2 custom status=completed input={}"},
      {"images, remaining 0", pack_record("r", 3, "images", {{"action", "next"}}, {{"remaining_count", 0}, {"continuation_state_id", "c1"}}),
       "- step=3 images next remaining=0 continuation=c1 input={\"action\":\"next\"} remaining_count=0 "
       "continuation_state_id=c1"},
      {"exec stdin not a flag", pack_record("r", 1, "exec", {{"command", "ls"}}, {{"stdin_open", "yes"}}),
       "- step=1 exec ? command=ls input={\"command\":\"ls\"}"},
      {"mcp alias with a ref", pack_record("r", 1, "MCP_srv__get", json::object(), {{"display_ref", "@session/m.json"}}),
       "- step=1 get path_ref=@session/m.json input={} path_ref=@session/m.json"},
      {"mcp_ without __", pack_record("r", 1, "mcp_get", json::object(), {{"display_ref", "@session/m.json"}}),
       "- step=1 mcp_get path_ref=@session/m.json input={}"},
      {"document search, legacy path", pack_record("r", 1, "search", {{"query", "q"}},
                                                   {{"matched_total", 9}, {"doc_identities", json::array()},
                                                    {"result_files", {{"results_ndjson", " out/r.ndjson "}}}}),
       "- step=1 document_search query=\"q\" matched_total=9 returned_count=0 input={\"query\":\"q\"} "
       "legacy_path=out/r.ndjson"},
  };
  for (const Case& c : cases) EXPECT_EQ(recovery_entry_text(c.record), c.entry) << c.name;

  // The input goes through the same compaction as in the ledger tests: 500 characters under an
  // ordinary key exceed 180, so a count and an excerpt take their place.
  ToolContinuityRecord big = pack_record("r", 1, "custom", {{"k", std::string(500, 'v')}}, json::object());
  const std::string entry = recovery_entry_text(big);
  EXPECT_NE(entry.find("input={\"k_chars\":500,\"k_excerpt\":\""), std::string::npos);
}

// Control characters are written as six-character escapes, so these steps measure far
// longer than they read.
std::string escaped_heavy(std::size_t n) { return std::string(n, '\x01'); }

TEST(ProgressPack, RecoveryStopsAtTheFirstEntryThatDoesNotFit) {
  PackSession s;
  TurnContextIndex index;
  // Steps 2 and 3 are built to be large, since 100 control characters count as 600 once escaped.
  // Either one fits the recovery budget alone, but not both, while step 1 is small enough to tempt
  // a walk that skips instead of stopping.
  index.records = {
      pack_record("req-A", 1, "files", {{"action", "cat"}, {"path", "tiny.md"}}, json::object()),
      pack_record("req-A", 2, "files", {{"action", "cat"}, {"path", escaped_heavy(100)}},
                  {{"content_kind", escaped_heavy(24)}, {"display_ref", "@" + escaped_heavy(99)}}),
      pack_record("req-A", 3, "files", {{"action", "cat"}, {"path", escaped_heavy(100)}},
                  {{"content_kind", escaped_heavy(24)}, {"display_ref", "@" + escaped_heavy(99)}}),
      pack_record("req-Z", 1, "custom", {{"query", "other"}}, json::object()),
      pack_record("req-B", 1, "custom", {{"query", "now"}}, json::object()),
  };
  s.save(index);
  ProgressPackInputs in = pack_inputs();
  in.tool_recovery_emphasis = true;
  // req-Z is the previous request: the newest that is neither current nor blank.
  std::optional<SessionContinuitySnapshot> pack = render_progress_pack(s.runtime, in);
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->recent_tool_recovery.request_id, "req-Z");
  // Recovered, so req-Z leaves the history view; the current request is never in it.
  EXPECT_EQ(std::find(pack->task_breadcrumbs.begin(), pack->task_breadcrumbs.end(), "step=1 custom query=\"other\""),
            pack->task_breadcrumbs.end());

  // This removes the req-Z record, so the newest record before the current request now belongs to
  // req-A.
  index.records.erase(index.records.begin() + 3);
  s.save(index);
  pack = render_progress_pack(s.runtime, in);
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->recent_tool_recovery.request_id, "req-A");
  // The newest entry fits the 2800 characters, the next does not, and the walk stops
  // there: the small oldest step would fit but is not tried.
  ASSERT_EQ(pack->recent_tool_recovery.entries.size(), 1u);
  EXPECT_TRUE(pack->recent_tool_recovery.entries[0].starts_with("- step=3 files cat"));
  // The budget is measured on the whole section in its JSON form, request id and brackets
  // included, and not on the sum of the entry texts.
  const std::string one = recovery_section_text(std::string("req-A"), pack->recent_tool_recovery.entries);
  EXPECT_LE(scalar_count(one), 2800u);
  // The older heavy step is put in front of the chosen one, as the section would list them;
  // together they exceed 2800, which shows that the second was dropped for its size.
  EXPECT_GT(scalar_count(recovery_section_text(std::string("req-A"), {recovery_entry_text(index.records[1]),
                                                                      pack->recent_tool_recovery.entries[0]})),
            2800u);

  // Without entries (every record is visible) the previous request stays in the history.
  in.visible_refs = {"tiny.md", "@" + escaped_heavy(99)};
  pack = render_progress_pack(s.runtime, in);
  ASSERT_TRUE(pack);
  EXPECT_TRUE(pack->recent_tool_recovery.entries.empty());
  EXPECT_FALSE(pack->recent_tool_recovery.request_id);
  EXPECT_TRUE(pack->task_breadcrumbs[0].starts_with("step=1 files cat"));
}

TEST(ProgressPack, BreadcrumbsSkipWhatDoesNotFitAndTakeOlderItems) {
  PackSession s;
  TurnContextIndex index;
  // Step 2 measures about 600 characters once escaped. The twenty newer steps take up most of the
  // continuity budget first, so step 2 no longer fits, while the short step 1 still does.
  index.records = {
      pack_record("req-A", 1, "custom", {{"query", "first"}}, json::object(), {"ref-1"}),
      pack_record("req-A", 2, "custom", {{"query", escaped_heavy(100)}}, json::object()),
  };
  // Each query uses a different letter, from a to t, so no two lines are equal and none can be
  // dropped as a repeat.
  for (int i = 0; i < 20; ++i) {
    index.records.push_back(pack_record("req-A", 3 + i, "custom", {{"query", std::string(100, 'a' + i)}}, json::object()));
  }
  s.save(index);
  ProgressPackInputs in = pack_inputs("req-C");
  // Recovery is switched off so that req-A stays in the history and its steps can fill the
  // breadcrumbs.
  in.include_recent_tool_recovery = false;
  std::optional<SessionContinuitySnapshot> pack = render_progress_pack(s.runtime, in);
  ASSERT_TRUE(pack);
  const std::vector<std::string>& crumbs = pack->task_breadcrumbs;
  // One reference, step 1 and steps 3 to 22 make 1 + 1 + 20 = 22 crumbs. Step 2 is passed over
  // without ending the walk, unlike in the recovery list.
  ASSERT_EQ(crumbs.size(), 22u);
  EXPECT_EQ(crumbs[0], "ref-1");  // task continuity: key local files first
  EXPECT_EQ(crumbs[1], "step=1 custom query=\"first\"");
  EXPECT_TRUE(crumbs[2].starts_with("step=3 custom"));
  EXPECT_TRUE(crumbs.back().starts_with("step=22 custom"));
  // The flat crumb list has lost its section titles, but the budget counts them, so the sections
  // are rebuilt before measuring.
  const std::vector<ProgressSection> kept{{"Key local files:", {"ref-1"}},
                                          {"Recent tool trajectory:", {crumbs.begin() + 1, crumbs.end()}}};
  EXPECT_LE(scalar_count(progress_document_text("task_continuity", kept)), 3072u);

  // With tool recovery emphasis the trajectory comes first and has the first claim.
  in.tool_recovery_emphasis = true;
  pack = render_progress_pack(s.runtime, in);
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->emphasis, "tool_recovery");
  EXPECT_EQ(pack->task_breadcrumbs.front(), "step=1 custom query=\"first\"");
  // The sections swap places, so the key file that led the list before now closes it.
  EXPECT_EQ(pack->task_breadcrumbs.back(), "ref-1");
}

TEST(ProgressPack, HistoryViewAndKeyRefs) {
  PackSession s;
  TurnContextIndex index;
  // Three kinds of step are mixed here: an earlier one, one of the current request and a
  // read-back. Each brings references of its own, so the two result lists show which kinds each
  // list leaves out. The long reference also contains a line feed, which tells cleaned text from
  // raw text.
  index.records = {
      pack_record("req-A", 1, "files", {{"path", "old.md"}}, json::object(), {"shared.md", std::string(300, 'L') + "\nx"}),
      pack_record("req-B", 1, "files", {{"path", "cur.md"}}, json::object(), {"shared.md", "only-current.md"}),
      pack_record("req-A", 2, "tool_result_read", json::object(), {{"display_ref", "@session/readback.json"}},
                  {"readback-only.json"}),
  };
  // The index names only-current.md and readback-only.json as well, so leaving out a record is not
  // enough: its references have to be removed from this list too. The blank entry must disappear.
  index.key_refs = {"shared.md", "only-current.md", "index-only.md", "readback-only.json", "  "};
  s.save(index);
  ProgressPackInputs in = pack_inputs();
  in.include_recent_tool_recovery = false;
  in.visible_refs = {"visible.md"};
  std::optional<SessionContinuitySnapshot> pack = render_progress_pack(s.runtime, in);
  ASSERT_TRUE(pack);
  // The current request leaves the history view, and so do the refs only it brought in.
  const std::vector<std::string> expected_crumbs{
      std::string(220, 'L') + "...", "shared.md", "index-only.md", "step=1 files ? \"old.md\""};
  EXPECT_EQ(pack->task_breadcrumbs, expected_crumbs);
  // Key refs: the whole index, read-back refs left out unless another step lists them.
  EXPECT_EQ(pack->key_refs, (std::vector<std::string>{"index-only.md", "old.md", std::string(300, 'L') + "\nx",
                                                     "cur.md", "shared.md", "only-current.md"}));

  // Visible references are matched after trimming, so the padded cur.md drops out as well.
  in.visible_refs = {"index-only.md", " cur.md "};
  pack = render_progress_pack(s.runtime, in);
  EXPECT_EQ(std::find(pack->key_refs.begin(), pack->key_refs.end(), "index-only.md"), pack->key_refs.end());
  EXPECT_EQ(std::find(pack->key_refs.begin(), pack->key_refs.end(), "cur.md"), pack->key_refs.end());
}

TEST(ProgressPack, KeyRefsKeepTheTwelveNewest) {
  PackSession s;
  TurnContextIndex index;
  // The fourteen references run from k0 to k13, and the record then mentions k3 again, which moves
  // it to the end. Of k0, k1, k2, k4 to k13 and k3, the two oldest are dropped, so k2 leads and k3
  // closes the twelve.
  for (int i = 0; i < 14; ++i) index.key_refs.push_back("k" + std::to_string(i));
  index.records = {pack_record("req-A", 1, "custom", json::object(), json::object(), {"k3"})};
  s.save(index);
  std::optional<SessionContinuitySnapshot> pack = render_progress_pack(s.runtime, pack_inputs());
  ASSERT_TRUE(pack);
  ASSERT_EQ(pack->key_refs.size(), 12u);
  EXPECT_EQ(pack->key_refs.front(), "k2");
  EXPECT_EQ(pack->key_refs.back(), "k3");
}

TEST(ProgressPack, MissionAndSettledItems) {
  PackSession s;
  ProgressPackInputs in = pack_inputs();
  // Without the index, everything in the pack must come from the recap and the session's mission.
  in.load_index = false;
  in.mission_recap = MissionSnapshot{"write it", "now", "ignored", "ignored", 3};
  std::optional<SessionContinuitySnapshot> pack = render_progress_pack(s.runtime, in);
  ASSERT_TRUE(pack);
  // The recap's status and focus are never taken over; with no mission in the session there is
  // nothing to fill them, so they come out blank.
  EXPECT_EQ(pack->mission, (MissionSnapshot{"write it", "now", "", "", 3}));
  EXPECT_FALSE(pack->settled);

  SessionMission m;
  // Blank entries are mixed into each list that should drop them, and padding is added to see
  // which lists trim their texts.
  m.constraints = {" short ", " "};
  m.progress.status = "in_progress";
  m.progress.current_focus = "intro";
  m.progress.next_action = " draft ";
  m.progress.pending_items = {"", "review"};
  m.progress.blockers = {" ", "no data"};
  m.progress.completed_items = {" outline "};
  s.runtime.mission = m;
  pack = render_progress_pack(s.runtime, in);
  ASSERT_TRUE(pack);
  // Objective, intent and revision still come from the recap, while status and focus now come from
  // the mission's progress.
  EXPECT_EQ(pack->mission, (MissionSnapshot{"write it", "now", "in_progress", "intro", 3}));
  // The next action comes before the pending items and keeps its padding, whereas the settled
  // texts below are trimmed.
  EXPECT_EQ(pack->next_actions, (std::vector<std::string>{" draft ", "review"}));
  EXPECT_EQ(pack->blockers, std::vector<std::string>{"no data"});
  ASSERT_TRUE(pack->settled);
  EXPECT_EQ(pack->settled->confirmed_decisions, std::vector<std::string>{"outline"});
  EXPECT_EQ(pack->settled->durable_constraints, std::vector<std::string>{"short"});
}

TEST(ProgressPack, MeasuredFormsMatchTheJsonWriter) {
  // The loop covers the control characters 0x01 to 0x1F, so short escapes such as the one for a
  // line feed and the six-character ones are both compared with the writer's output. Quote,
  // backslash, slash, accented letter, emoji and 0x7F follow, because an escape too many or too
  // few would make the measured length drift from the real one.
  std::string every_control;
  for (char c = 1; c < 0x20; ++c) every_control.push_back(c);
  const std::string text = every_control + "\"\\/ é 😀 \x7f";
  // Member order is the declared one; the string escapes are the writer's own.
  EXPECT_EQ(recovery_section_text(std::nullopt, {text}), "{\"entries\":[" + json(text).dump() + "]}");
  // Without a request id the member is left out, as in the check above, but an empty entry list is
  // still written and counted.
  EXPECT_EQ(recovery_section_text(std::string("r"), {}), R"({"request_id":"r","entries":[]})");
  EXPECT_EQ(progress_document_text("e", {{"T", {text}}}),
            "{\"mode\":\"progress_v1\",\"emphasis\":\"e\",\"sections\":[{\"title\":\"T\",\"items\":[" +
                json(text).dump() + "]}]}");
}

}  // namespace
}  // namespace halvet
