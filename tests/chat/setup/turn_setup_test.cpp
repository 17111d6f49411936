// Turn setup against fake neighbours and a fake model server: the routing lines, the
// mission step with its timeout and stop, memory recall with its lines and events, the
// system prompts and the prompt profile.
#include "chat/setup/turn_setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat/mission/mission_calls.h"
#include "chat/setup/memory_recall.h"
#include "chat/setup/prompt_inputs.h"
#include "chat/setup/runtime_signals.h"
#include "infra/text.h"
#include "infra/time.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/scoped_env.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace halvet::testing;
namespace fs = std::filesystem;

// Wraps the text as a chat completion with a single choice. Callers pass JSON as a string, since
// the mission router reads its decision from the message content.
json completion_with(std::string_view content) {
  return json{{"choices", json::array({json{{"message", json{{"content", content}}}}})}};
}

// Runs prepare_turn on members that a test edits first. The neighbours start with their defaults
// and a test replaces just those it needs; the runtime is shared by successive runs, so a mission
// stored by one is there for the next.
class TurnSetupTest : public IsolatedHomeTest {
 protected:
  TurnSetupTest() : IsolatedHomeTest({.log_profile = "debug"}) {
    runtime_.session_id = "sess-1";
    runtime_.folder = home_.path() / "session";
    fs::create_directories(runtime_.folder);
  }

  void use_server(const FakeModelServer& server) {
    // One role config serves chat, memory and embedding, so the router call and the embedding call
    // reach the same fake and take their replies from its script.
    const LlmRoleConfig role{LlmProvider::openai, "m-1", server.url("/v1"), "k-1", LlmRoute::custom_endpoint};
    config_.chat = config_.memory = config_.embedding = role;
  }

  // Built anew for every run from the current members, with pointers to runtime_ and config_.
  // Changes to messages_ or the token budget therefore take effect on the next run.
  TurnSetupRequest request() {
    TurnSetupRequest r;
    r.request_id = "req-1";
    r.session_id = "sess-1";
    r.messages = messages_;
    r.runtime = &runtime_;
    r.config = &config_;
    r.client.connect_timeout = 2s;
    r.client.total_timeout = 60s;
    return r;
  }

  Result<PreparedTurn> run(std::stop_token stop = {}) { return prepare_turn(neighbours_, request(), stop); }

  std::vector<std::string> log_lines(std::string_view needle) const { return lines_with(home_.log_text(), needle); }

  TurnSetupNeighbours neighbours_;
  LiveSessionRuntime runtime_;
  LlmConfig config_;
  std::vector<ChatMessageInput> messages_;
};

// The part of a log line after its level and time stamp.
std::string line_tail(const std::string& line, std::string_view from) {
  // If the marker is missing the whole line is returned, so a failed comparison shows what was
  // logged.
  const std::size_t at = line.find(from);
  return at == std::string::npos ? line : line.substr(at);
}

TEST_F(TurnSetupTest, RoutingLinesAndTheSeededFirstTurn) {
  messages_ = {{"user", "Compare US1234567B2 with EP7654321A1", {}}};
  // Two patent numbers and one URL make the total of 3 in the routing line; the flags left unset
  // appear there as false.
  neighbours_.decide_document_scope = [](std::span<const ChatMessageInput>) {
    DocumentScope r;
    r.task_kind = "compare";
    r.patent_numbers = {"US1234567B2", "EP7654321A1"};
    r.urls = {"https://example.com"};
    r.patent_paper_intent = true;
    r.key_resolver_warnings = {"w1", "w2"};
    return r;
  };
  // Takes the objective from the messages it is given, so the check on runtime_.mission also shows
  // that the user's text reached the seeding step and that its result was stored.
  neighbours_.seed_session_mission = [](std::span<const LlmMessage> messages) {
    SessionMission m;
    m.objective_raw = std::get<LlmTextPart>(messages.front().parts.front().value).text;
    return std::optional<SessionMission>(m);
  };
  neighbours_.detect_turn_task_strategy = [](std::span<const ChatMessageInput>) {
    return std::optional<TurnTaskStrategy>(TurnTaskStrategy{.signals = {"sig_a", "sig_b"}});
  };
  const auto turn = run();
  ASSERT_TRUE(turn) << turn.error();
  // Seeding and changing are separate flags: a mission created on the first turn does not count as
  // changed.
  EXPECT_TRUE(turn->mission_seeded);
  EXPECT_FALSE(turn->mission_changed);
  ASSERT_TRUE(runtime_.mission);
  EXPECT_EQ(runtime_.mission->objective_raw, "Compare US1234567B2 with EP7654321A1");

  // Four lines in a fixed order: the scope, its warnings, the strategy and the runtime signals.
  // The blank after the request id keeps an id such as req-10 from matching.
  const auto routing = log_lines("[routing] request=req-1 ");
  ASSERT_EQ(routing.size(), 4u);
  EXPECT_EQ(line_tail(routing[0], "[routing]"),
            "[routing] request=req-1 mode=DISCOVERY task_kind=compare keys(total=3, patent_numbers=2, paper_ids=0, "
            "urls=1) explicit_expand=false patent_stats_intent=false patent_paper_intent=true public_web_intent=false "
            "follow_up_reference_intent=false explicit_web_search=false");
  // Warnings are joined with blanks around the bar, while the structural signals in the next line
  // are joined without them.
  EXPECT_EQ(line_tail(routing[1], "[routing]"), "[routing] request=req-1 key_resolver_warnings=w1 | w2");
  EXPECT_EQ(line_tail(routing[2], "[routing]"),
            "[routing] request=req-1 decision_source=session_default confidence=0.00 structural_signals=sig_a|sig_b "
            "effective_phase_graph=define>explore>synthesize>evaluate>decide>report effective_evidence_mode=balanced");
  // The expected text uses the same formatter, so this checks that the turn's own signals are
  // logged and not how they are spelled.
  EXPECT_EQ(line_tail(routing[3], "[routing]"),
            "[routing] request=req-1 runtime_signals=" + format_turn_runtime_signals(*turn->runtime_signals) +
                " artifact_reuse_priority=false");
  EXPECT_EQ(turn->runtime_signals->comparison_pressure, SignalLevel::high);
  // The turn's task kind is a slug of the user's message and not the scope's "compare".
  EXPECT_EQ(turn->task_kind, "compare_us1234567b2_with_ep7654321a1");
  EXPECT_TRUE(turn->complex_planning);
  EXPECT_TRUE(turn->first_turn);
  EXPECT_EQ(turn->continuity.user_turn_count, 1u);
  EXPECT_TRUE(turn->continuity.has_problem_focus);
  EXPECT_TRUE(home_.log_events("session.mission.route").empty());
  EXPECT_TRUE(home_.log_events("memory.inject").empty());  // memory is not ready by default
  EXPECT_FALSE(turn->memory_overlay);
}

// A message of blanks is dropped before counting, which leaves no messages, no latest user text
// and nothing from which to seed a mission. It still counts as a first turn.
TEST_F(TurnSetupTest, NoWarningsLineWithoutWarningsAndABlankOnlyMessage) {
  messages_ = {{"user", "   ", {}}};
  const auto turn = run();
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_TRUE(log_lines("key_resolver_warnings").empty());
  EXPECT_TRUE(turn->messages.empty());
  EXPECT_EQ(turn->continuity.user_turn_count, 0u);
  EXPECT_TRUE(turn->first_turn);
  EXPECT_TRUE(turn->early_session);
  EXPECT_FALSE(turn->latest_user_text);
  EXPECT_EQ(turn->task_kind, "general");
  EXPECT_FALSE(turn->mission_seeded);
}

// The two runs differ in the token budget alone, and equal budgets show that 32,000 is raised to
// 64,000. The recent dialogue lane then gets 20,480 tokens, which is 32 % of it.
TEST_F(TurnSetupTest, AnAssistantMessageEndsTheFirstTurnAndSmallWindowsCountAs64000) {
  messages_ = {{"assistant", "hello", {}}, {"user", "go on", {}}};
  config_.input_token_budget = 32000;
  const auto small = run();
  config_.input_token_budget = 64000;
  const auto regular = run();
  ASSERT_TRUE(small && regular);
  EXPECT_FALSE(small->first_turn);
  EXPECT_EQ(small->budgets, regular->budgets);
  EXPECT_EQ(small->budgets.lane_budget_tokens.recent_dialogue, 20480u);
}

TEST_F(TurnSetupTest, WorkingContextThresholds) {
  // 2,560 is 4 % of 64,000. The same share of 2,000,000 would be 80,000, so the second value shows
  // that the threshold does not keep growing in proportion.
  EXPECT_EQ(working_context_rich_threshold(64000), 2560u);
  EXPECT_EQ(working_context_rich_threshold(2000000), 64000u);
  const fs::path root = home_.path() / "mounted";
  fs::create_directories(root);
  runtime_.folder_mounts = {SessionFolderMount{"m1", "Docs", root.string()}};
  messages_ = {{"user", "read the notes", {}}};
  // One character below the threshold and exactly on it: reaching 2,560 already counts as rich.
  // The rules text of the mounted folder supplies those characters.
  for (const auto& [chars, rich] : {std::pair{2559u, false}, std::pair{2560u, true}}) {
    // The init capture gives the lambda its own copy of the count.
    neighbours_.folder_rules_text = [chars = chars](const fs::path&) {
      return std::optional<std::string>(std::string(chars, 'r'));
    };
    const auto turn = run();
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->working_context_rich, rich) << chars;
    EXPECT_NE(turn->system_prompt.find("### Docs [@folder:m1]"), std::string::npos);
  }
}

TEST_F(TurnSetupTest, BothPromptsComeFromOneContext) {
  // The expected prompts are built after the run, so the date and weekday need a fixed clock;
  // otherwise a run over midnight could compare two different days.
  ScopedFakeClock clock(from_epoch_ms(1'766'052'000'000));
  messages_ = {{"user", "hello", {}}};
  neighbours_.global_rules_text = [] { return std::optional<std::string>("  be brief  "); };
  const auto turn = run();
  ASSERT_TRUE(turn);
  TurnPromptInputs inputs;
  inputs.runtime = &runtime_;
  // Passed with its blanks, as the neighbour returns it. The search for "be brief" followed
  // directly by a line break shows that the builder trims it.
  inputs.global_rules = "  be brief  ";
  inputs.date = format_local(now(), "%Y-%m-%d");
  inputs.weekday = format_local(now(), "%A");
  const TurnSystemPrompts expected = build_turn_system_prompts(inputs);
  EXPECT_EQ(turn->system_prompt, expected.system_prompt);
  EXPECT_EQ(turn->minimal_system_prompt, expected.minimal_system_prompt);
  EXPECT_NE(turn->system_prompt, turn->minimal_system_prompt);
  EXPECT_NE(turn->system_prompt.find("be brief\n"), std::string::npos);
}

// ---- Mission routing -------------------------------------------------------------------------

class MissionRoutingTest : public TurnSetupTest {
 protected:
  // A stored mission and an earlier exchange make this a later turn, so setup asks the router
  // instead of seeding.
  MissionRoutingTest() {
    SessionMission mission;
    mission.objective_raw = "map anode patents";
    runtime_.mission = mission;
    messages_ = {{"user", "map anode patents", {}}, {"assistant", "ok", {}}, {"user", "now focus on silicon", {}}};
  }
};

// Refined and reset count as a change; kept and needs_confirmation do not, although they are
// logged as routes too.
TEST_F(MissionRoutingTest, EachOutcomeSetsMissionChanged) {
  FakeModelServer server({json_script(200, completion_with(R"({"relation":"Refine","confidence":0.8})"))});
  use_server(server);
  struct Case {
    MissionOutcome outcome;
    bool changed;
  };
  const Case cases[] = {{MissionOutcome::kept, false},
                        {MissionOutcome::refined, true},
                        {MissionOutcome::reset, true},
                        {MissionOutcome::needs_confirmation, false}};
  for (const Case& c : cases) {
    // Stands in for the step that applies the decision, so the outcome is set by the case. Its
    // checks show what setup passes on: the latest user message alone and the relation already
    // parsed from "Refine".
    neighbours_.detect_task_switch = [&](SessionMission&, std::string_view text, const MissionRouterDecision& d,
                                    std::int64_t) {
      EXPECT_EQ(text, "now focus on silicon");
      EXPECT_EQ(d.relation, MissionRelation::refine);
      return c.outcome;
    };
    const auto turn = run();
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->mission_changed, c.changed);
    EXPECT_FALSE(turn->mission_seeded);
  }
  const auto events = home_.log_events("session.mission.route");
  ASSERT_EQ(events.size(), 4u);
  // Index 1 belongs to the second case, the refined one.
  EXPECT_EQ(events[1], (json{{"request_id", "req-1"}, {"relation", "Refine"}, {"confidence", 0.8},
                             {"outcome", "refined"}}));
}

// A slow router must not fail the turn. The held decision would switch the mission, so the
// untouched objective and the applied flag show that it was never used.
TEST_F(MissionRoutingTest, ARouterPastItsCapTimesOutAndLeavesTheMission) {
  StreamScript held = json_script(200, completion_with(R"({"relation":"ExplicitSwitch","confidence":1})"));
  held.head_delay = 20s;
  FakeModelServer server({held});
  use_server(server);
  bool applied = false;
  neighbours_.detect_task_switch = [&](SessionMission&, std::string_view, const MissionRouterDecision&, std::int64_t) {
    applied = true;
    return MissionOutcome::reset;
  };
  // run() builds its own request, so the shorter deadline needs a direct call. It lies far below
  // the 20 s hold and the 60 s client timeout, which makes it the limit that fires; the log line
  // shows it as 1s.
  TurnSetupRequest r = request();
  r.mission_router_deadline = 1000ms;
  const auto turn = prepare_turn(neighbours_, r, {});
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_FALSE(applied);
  EXPECT_FALSE(turn->mission_changed);
  EXPECT_EQ(runtime_.mission->objective_raw, "map anode patents");
  EXPECT_EQ(log_lines("[session-mission] Mission router timed out for request req-1 after 1s").size(), 1u);
  const auto events = home_.log_events("session.mission.router_failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json{{"request_id", "req-1"}, {"reason", "timeout"}}));
}

// A refused router call leaves the turn usable, as a timeout does. The reason in the event is cut.
TEST_F(MissionRoutingTest, ARouterErrorIsLoggedAndCut) {
  FakeModelServer server({json_script(400, openai_error_body(std::string(300, 'e'), "invalid_request_error"))});
  use_server(server);
  const auto turn = run();
  ASSERT_TRUE(turn) << turn.error();
  const auto events = home_.log_events("session.mission.router_failed");
  ASSERT_EQ(events.size(), 1u);
  const std::string reason = events[0].at("reason");
  EXPECT_TRUE(reason.ends_with("...[truncated]")) << reason;
  // 160 characters are kept and the marker "...[truncated]" adds 14, so the reason has 174.
  EXPECT_EQ(reason.size(), 160u + 14u);
  EXPECT_EQ(log_lines("[session-mission] Mission router failed for request req-1: ").size(), 1u);
}

// Unlike a timeout or a router error, a stop ends setup itself with the cancellation error, and it
// is not reported as a router failure.
TEST_F(MissionRoutingTest, AStopDuringTheRouterEndsSetupWithoutAFailureEvent) {
  StreamScript held = json_script(200, completion_with("{}"));
  held.head_delay = 20s;
  FakeModelServer server({held});
  use_server(server);
  std::stop_source stop;
  // Set by the canceller once the request has arrived, so the one second below is measured from
  // the stop and not from the start of the run.
  std::atomic<std::chrono::steady_clock::time_point> stopped_at{};
  std::jthread canceller([&] {
    if (!server.peer().wait_request(0, 10s)) return;
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  const auto turn = run(stop.get_token());
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error(), "E_REQUEST_CANCELLED");
  ASSERT_NE(stopped_at.load(), std::chrono::steady_clock::time_point{});
  EXPECT_LT(returned_at - stopped_at.load(), 1s);
  EXPECT_TRUE(home_.log_events("session.mission.router_failed").empty());
}

// The default neighbours: the first turn seeds the mission without a router request, the
// second refines it, the third replaces it on the user's explicit words.
TEST_F(TurnSetupTest, SeedThenRefineThenSwitchWithTheDefaultNeighbours) {
  // The replies are consumed in order, starting with the second run, because the first run sends
  // no request.
  FakeModelServer server(
      {json_script(200, completion_with(R"({"relation":"refine","confidence":0.6,"constraints_delta":["EP only"]})")),
       json_script(200, completion_with(R"({"relation":"explicit_switch","confidence":0.9,)"
                                        R"("evidence_quote":"write the CN summary","objective_candidate":null})"))});
  use_server(server);
  messages_ = {{"user", "map anode patents", {}}};
  auto turn = run();
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_TRUE(turn->mission_seeded);
  EXPECT_TRUE(server.requests().empty());
  ASSERT_TRUE(runtime_.mission);
  EXPECT_EQ(runtime_.mission->objective_raw, "map anode patents");
  EXPECT_EQ(runtime_.mission->source, MissionSource::first_user);

  // The conversation grows between the runs, and the stored mission carries over in runtime_.
  messages_.push_back({"assistant", "ok", {}});
  messages_.push_back({"user", "only EP patents please", {}});
  turn = run();
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_TRUE(turn->mission_changed);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].body.find("You are mission_router"), std::string::npos);
  // The router's constraints_delta is added to the mission and the revision rises to 1, while the
  // reset below raises it to 2 instead of starting over.
  EXPECT_EQ(runtime_.mission->constraints, (std::vector<std::string>{"EP only"}));
  EXPECT_EQ(runtime_.mission->revision, 1u);

  // The quote in the scripted decision occurs word for word in this message. The decision offers
  // no objective, so the whole user text becomes the new one.
  messages_.push_back({"assistant", "ok", {}});
  messages_.push_back({"user", "Forget that, write the CN summary instead", {}});
  turn = run();
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_TRUE(turn->mission_changed);
  EXPECT_EQ(runtime_.mission->objective_raw, "Forget that, write the CN summary instead");
  EXPECT_EQ(runtime_.mission->revision, 2u);
  EXPECT_EQ(runtime_.mission->source, MissionSource::user_reset);
  // A reset discards "EP only", which belonged to the old objective.
  EXPECT_TRUE(runtime_.mission->constraints.empty());
  const auto routes = home_.log_events("session.mission.route");
  // Seeding writes no route event, so three runs leave two. The model's "explicit_switch" is
  // logged as "ExplicitSwitch".
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0]["outcome"], "refined");
  EXPECT_EQ(routes[1]["outcome"], "reset");
  EXPECT_EQ(routes[1]["relation"], "ExplicitSwitch");
}

TEST_F(MissionRoutingTest, RecentUserTextsKeepTheLastSixOldestFirst) {
  std::vector<LlmMessage> messages;
  for (int i = 1; i <= 10; ++i) messages.push_back(make_text_message("user", " t" + std::to_string(i) + " "));
  // Of ten texts the first four are dropped, and the blanks around each one are trimmed.
  EXPECT_EQ(recent_user_texts(messages), (std::vector<std::string>{"t5", "t6", "t7", "t8", "t9", "t10"}));
}

// ---- Memory recall ---------------------------------------------------------------------------

RecalledFragment recalled_fragment(std::string id, std::string title, std::string updated_at, std::string user,
                                   std::string assistant) {
  RecalledFragment fragment;
  fragment.session_id = std::move(id);
  fragment.title = std::move(title);
  fragment.updated_at = std::move(updated_at);
  fragment.user_text = std::move(user);
  fragment.assistant_text = std::move(assistant);
  return fragment;
}

// An in-memory store whose behaviour is set through its fields. The lambdas keep a pointer to this
// object, so it must outlive the store, and fields changed later take effect at the next call.
struct FakeMemory {
  std::vector<RecalledFragment> fragments;
  std::optional<std::string> recall_error;
  std::uint64_t block_padding = 0;  // characters added to the rendered block
  std::vector<std::uint64_t> session_limits;

  MemoryRecallStore store() {
    MemoryRecallStore s;
    // Enabled and ready together let the recall go ahead; the other tests here keep the default
    // store, which is not ready.
    s.status = [] {
      SemanticMemoryStatus status;
      status.enabled = true;
      status.setup_state = "ready";
      return Result<SemanticMemoryStatus>(status);
    };
    s.fts_match_query = [](std::string_view query, std::optional<std::string_view>) {
      return MemoryRecallQuery{std::string(query), "", std::nullopt};
    };
    s.recall = [this](const MemoryRecallQuery&, const std::vector<float>& vector, std::string_view, std::uint64_t limit)
        -> Result<std::optional<std::vector<RecalledFragment>>> {
      // The values must be those of the scripted embedding reply. 0.5 and 0.25 are exact in
      // binary, so float equality holds.
      EXPECT_EQ(vector, (std::vector<float>{0.5f, 0.25f}));
      // Recorded before the early returns, so the limit is kept for failed and empty recalls as
      // well.
      session_limits.push_back(limit);
      if (recall_error) return fail(*recall_error);
      // An empty optional stands for nothing recalled, which is kept apart from an error.
      if (fragments.empty()) return std::optional<std::vector<RecalledFragment>>{};
      return std::optional(fragments);
    };
    s.sanitize_text = [](std::string_view text) { return std::string(trim(text)); };
    // One fixed minute for any input, so the expected block does not depend on the zone.
    s.format_local_minute = [](std::string_view) { return std::string("2026-01-02 03:04"); };
    s.render_block = [this](const std::vector<std::string>& lines, std::uint64_t) {
      std::string text = "<long_term_memory>\n";
      for (const std::string& line : lines) text += line + "\n";
      // The padding lies inside the tags and makes the block longer without adding a fragment.
      text += std::string(block_padding, 'x');
      text += "</long_term_memory>";
      return std::optional(LongTermMemoryBlock{text, lines.size()});
    };
    return s;
  }
};

class MemoryRecallTest : public TurnSetupTest {
 protected:
  // The scripted reply is an embedding, not a completion. The one user message starts the session,
  // so the mission is seeded without a router call that would take this reply.
  MemoryRecallTest()
      : server_({json_script(200, openai_embeddings_body(json::array({json::array({0.5, 0.25})})))}) {
    use_server(server_);
    messages_ = {{"user", "what did we find about anodes", {}}};
    // A new store is made at each opening, over the same memory_.
    neighbours_.open_memory_store = [this] { return std::optional(memory_.store()); };
  }
  FakeMemory memory_;
  FakeModelServer server_;
};

TEST_F(MemoryRecallTest, RecalledOverlayWithItsLineAndEvent) {
  // The first fragment has no title and is shown by its session id, and its image link becomes
  // [image]. The second holds a path into an old session, which becomes @past_session_path. The
  // third is left out, so two fragments from the one session s-1 are counted.
  memory_.fragments = {
      recalled_fragment("s-1", "", "2026-01-01T00:00:00Z", "anodes?", "Silicon ![fig](a.png) works"),
      recalled_fragment("s-1", "Old", "2026-01-01T00:00:00Z", "more", "C:\\x\\SESSIONS\\session-42\\out.txt"),
      recalled_fragment("s-2", "Other", "2026-01-01T00:00:00Z", "", "dropped: no user text")};
  const auto turn = run();
  ASSERT_TRUE(turn) << turn.error();
  ASSERT_TRUE(turn->memory_overlay);
  const std::string block = std::get<LlmTextPart>(turn->memory_overlay->message.parts.front().value).text;
  EXPECT_EQ(block,
            "<long_term_memory>\n"
            "Session s-1 | 2026-01-02 03:04 | User: anodes? | Assistant: Silicon [image] works\n"
            "Session Old | 2026-01-02 03:04 | User: more | Assistant: @past_session_path\n"
            "</long_term_memory>");
  EXPECT_EQ(turn->memory_overlay->selected_fragments, 2u);
  EXPECT_EQ(turn->memory_overlay->selected_sessions, 1u);
  ASSERT_TRUE(turn->memory_summary);
  EXPECT_EQ(turn->memory_summary->scope_key, "what did we find about anodes");
  // max(3, top-k 8) bounded by the overlay's session count: 4 at a 64,000 window, fewer when
  // another test of this process has already read MEMORY_CONTEXT_MAX_CHARS (read once).
  EXPECT_EQ(memory_.session_limits,
            (std::vector<std::uint64_t>{std::min<std::uint64_t>(8, memory_recall_limits(64'000).max_sessions)}));
  const auto events = home_.log_events("memory.inject");
  ASSERT_EQ(events.size(), 1u);
  // injected_chars is taken from the overlay itself, so the event must agree with what is added to
  // the turn.
  EXPECT_EQ(events[0], (json{{"status", "recalled"},
                             {"scope", "what did we find about anodes"},
                             {"scope_key", "what did we find about anodes"},
                             {"scope_hint", "what did we find about anodes"},
                             {"sessions", 1},
                             {"fragments", 2},
                             {"injected_chars", turn->memory_overlay->injected_chars}}));
  EXPECT_EQ(log_lines("[memory] Recalled long-term memory (scope_key=what did we find about anodes scope_hint=what "
                      "did we find about anodes selected_sessions=1 selected_fragments=2 injected_chars=")
                .size(),
            1u);
}

// A failed recall costs the turn its memory and nothing else. The event cuts the error after 120
// characters, while the log line keeps the full 300.
TEST_F(MemoryRecallTest, ARecallErrorIsCutTo120) {
  memory_.recall_error = std::string(300, 'q');
  const auto turn = run();
  ASSERT_TRUE(turn);
  EXPECT_FALSE(turn->memory_overlay);
  const auto events = home_.log_events("memory.inject");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json{{"status", "recall_failed"}, {"error_code", std::string(120, 'q') + "...[truncated]"}}));
  EXPECT_EQ(log_lines("[memory] Failed to recall long-term memory: " + std::string(300, 'q')).size(), 1u);
}

// The padding alone fills the 2,800 characters, and the tags and the one line push the block past
// them. The overlay and its summary are then both absent, and the turn itself succeeds.
TEST_F(MemoryRecallTest, AnOverlayOverBudgetIsDroppedNotCut) {
  memory_.fragments = {recalled_fragment("s-1", "T", "2026-01-01T00:00:00Z", "u", "a")};
  memory_.block_padding = 2800;  // beyond the 2,800 characters of w = 64,000
  const auto turn = run();
  ASSERT_TRUE(turn);
  EXPECT_FALSE(turn->memory_overlay);
  EXPECT_FALSE(turn->memory_summary);
  const auto events = home_.log_events("memory.inject");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("status"), "overlay_over_budget");
  EXPECT_EQ(log_lines("dropping recall for this turn").size(), 1u);
}

// With no fragments the store reports nothing recalled. That is the normal state of a new memory,
// so neither an event nor a log line is written.
TEST_F(MemoryRecallTest, AnEmptyMemoryIsSilent) {
  const auto turn = run();
  ASSERT_TRUE(turn);
  EXPECT_FALSE(turn->memory_overlay);
  EXPECT_TRUE(home_.log_events("memory.inject").empty());
  EXPECT_TRUE(log_lines("[memory]").empty());
}

TEST_F(MemoryRecallTest, MemoryHeavyNeedsAThirdOfTheBudget) {
  // B = 2800 at w = 64,000: heavy from max(600, 933) characters.
  memory_.fragments = {recalled_fragment("s-1", "T", "2026-01-01T00:00:00Z", "u", "a")};
  // The tags and the single line take 92 characters, so this block has 992 and passes 933, a third
  // of 2,800. Without padding, the 92 stay well below it.
  memory_.block_padding = 900;
  const auto heavy = run();
  ASSERT_TRUE(heavy && heavy->memory_overlay);
  EXPECT_TRUE(heavy->memory_heavy) << heavy->memory_overlay->injected_chars;
  memory_.block_padding = 0;
  const auto light = run();
  ASSERT_TRUE(light && light->memory_overlay);
  EXPECT_FALSE(light->memory_heavy);
}

TEST_F(MemoryRecallTest, AStopDuringTheEmbeddingEndsSetupWithoutAFailureEvent) {
  StreamScript held = json_script(200, openai_embeddings_body(json::array({json::array({0.5, 0.25})})));
  held.head_delay = 20s;
  FakeModelServer slow({held});
  // Points the roles away from the fixture's server, whose reply would come at once.
  use_server(slow);
  // Gives the recall something to find: had setup gone on after the stop, it would have left an
  // inject event.
  memory_.fragments = {recalled_fragment("s-1", "T", "2026-01-01T00:00:00Z", "u", "a")};
  std::stop_source stop;
  std::atomic<std::chrono::steady_clock::time_point> stopped_at{};
  std::jthread canceller([&] {
    // The embedding request must have arrived before the stop, so that the stop interrupts the
    // wait for its reply.
    if (!slow.peer().wait_request(0, 10s)) return;
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  const auto turn = run(stop.get_token());
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error(), "E_REQUEST_CANCELLED");
  ASSERT_NE(stopped_at.load(), std::chrono::steady_clock::time_point{});
  EXPECT_LT(returned_at - stopped_at.load(), 1s);
  EXPECT_TRUE(home_.log_events("memory.inject").empty());
}

TEST(MemorySkipRule, ByStrengthReuseAndContinuity) {
  struct Case {
    SignalLevel strength;
    bool reuse;
    SignalLevel deep_read;
    TurnContinuity continuity;
    std::optional<std::string> expected;
  };
  // Five user turns, skill context, no problem focus, tool history and no key paths. The second
  // record differs in the tool history alone.
  const TurnContinuity busy{5, true, false, true, false};
  const TurnContinuity busy_without_history{5, true, false, false, false};
  // High strength skips recall even on turn one. Medium also needs enough turns, skill context and
  // tool history: two turns are too few, and key paths do not replace the skill context. Low skips
  // when an artifact can be reused and the deep-read pressure is medium. The reason returned is
  // the name of the strength.
  const Case cases[] = {
      {SignalLevel::high, false, SignalLevel::low, {1}, "high"},
      {SignalLevel::medium, false, SignalLevel::low, busy, "medium"},
      {SignalLevel::medium, false, SignalLevel::low, busy_without_history, std::nullopt},
      {SignalLevel::medium, false, SignalLevel::low, {2, true, false, true, false}, std::nullopt},
      {SignalLevel::medium, false, SignalLevel::low, {5, false, false, true, true}, std::nullopt},
      {SignalLevel::low, true, SignalLevel::low, busy, std::nullopt},
      {SignalLevel::low, true, SignalLevel::medium, busy, "low"},
  };
  for (const Case& c : cases) {
    TurnRuntimeSignals signals;
    signals.continuation_strength = c.strength;
    signals.artifact_reuse_ready = c.reuse;
    signals.deep_read_pressure = c.deep_read;
    EXPECT_EQ(memory_recall_skip_reason(signals, c.continuity), c.expected);
  }
}

TEST(RecallScopeHint, PartsInOrder) {
  LiveSessionRuntime runtime;
  // The active skill is trimmed and comes first. The loaded skills appear in alphabetical order,
  // three by name and the rest as a count, so five give "+2 more". The underscore of the task kind
  // becomes a blank.
  runtime.active_skill = " P ";
  runtime.loaded_skills = {"b", "a", "c", "d", "e"};
  EXPECT_EQ(build_recall_scope_hint(runtime, "prior_art"),
            "P | related_skills_for_recall: a, b, c, +2 more | prior art");
  LiveSessionRuntime three;
  // Exactly three skills fit without a count, and the kind "general" adds nothing.
  three.loaded_skills = {"a", "b", "c"};
  EXPECT_EQ(build_recall_scope_hint(three, "general"), "related_skills_for_recall: a, b, c");
  // With no part to show, the result is an empty optional and not an empty string.
  EXPECT_EQ(build_recall_scope_hint(LiveSessionRuntime{}, "general"), std::nullopt);
}

TEST(ToolSummaryFilter, KeepsOnlyUsefulLines) {
  struct Case {
    std::string_view line;
    bool kept;
  };
  // A bare "files" or "user" is kept, but not with more text after it. "skills " counts as bare,
  // since its last blank is ignored. "ask username" is dropped and "ask use" kept, so the word is
  // also looked for inside the line, as is a home directory path.
  const Case cases[] = {{"", false},          {"files read x", false}, {"files", true},
                        {"skills x", false},   {"skills ", true},       {"user", true},
                        {"user x", false},     {"ask username", false}, {"ask use", true},
                        {"read /Users/bo/a", false}, {"  searched patents  ", true}};
  for (const Case& c : cases) EXPECT_EQ(keep_tool_summary_line(c.line), c.kept) << c.line;
}

}  // namespace
}  // namespace halvet
