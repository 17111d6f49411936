// The mission router and progress curator: request texts against their fixtures, the
// lenient readers as tables, and the calls' deadline against a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/mission/mission_calls.h"
#include "support/fake_model_server.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace halvet::testing;

// Checks the two side calls of a mission, the router that classifies a new message and the curator
// that updates progress, from request text to parsed result. The text builders are compared with
// fixture files found through the source folder, so the working directory does not matter. The
// readers accept loose model output: odd fields fall back to defaults, while an empty reply or one
// that is not JSON is an error. The last tests send both calls to a loopback server that answers
// from a list of scripts in order, which shows when the second model is asked.
std::string mission_fixture(const std::string& name) {
  return slurp(std::filesystem::path(HALVET_SOURCE_DIR) / "tests" / "chat" / "mission" / "fixtures" / name);
}

// Shared by the fixture comparisons and the server tests, so changing a value that is sent means
// updating the fixtures as well. The two revisions differ, 2 and 3, so that mixing them up would
// show in the text.
SessionMission sample_mission() {
  SessionMission mission;
  mission.objective_raw = "Write the report";
  mission.constraints = {"Use English"};
  mission.progress.status = "in_progress";
  mission.progress.current_focus = "Draft";
  mission.progress.next_action = "Review";
  mission.progress.completed_items = {"Outline"};
  mission.progress.pending_items = {"Conclusion"};
  mission.progress.evidence_refs = {"not sent"};
  mission.progress.based_on_turn_id = "turn-0";
  mission.progress_revision = 2;
  mission.revision = 3;
  mission.source = MissionSource::user_reset;
  return mission;
}

TEST(MissionCallTexts, EqualTheirFixtures) {
  // The latest message is also the last of the recent ones, as in a real turn where it has already
  // been recorded.
  const std::vector<std::string> recent{"Write the report", "现在改成英文"};
  const MissionCallTexts router = build_mission_router_call(sample_mission(), "现在改成英文", recent);
  EXPECT_EQ(router.system_text, mission_fixture("router_system.txt"));
  EXPECT_EQ(router.user_text, mission_fixture("router_user.json"));

  // Both texts are padded with blanks, and the result is compared with the fixture character for
  // character.
  const MissionCallTexts progress = build_mission_progress_call(sample_mission(), " go on ", "  Done.  ");
  EXPECT_EQ(progress.system_text, mission_fixture("progress_system.txt"));
  EXPECT_EQ(progress.user_text, mission_fixture("progress_user.json"));

  const MissionCallTexts long_answer = build_mission_progress_call(sample_mission(), "x", std::string(20000, 'r'));
  // The 20000 letters are cut to the first 12000 plus three dots. The closing quote in the search
  // text proves that nothing follows the dots.
  EXPECT_NE(long_answer.user_text.find("\"latest_assistant_response\":\"" + std::string(12000, 'r') + "...\""),
            std::string::npos);
}

TEST(MissionRouterReader, NormalisationTable) {
  struct Row {
    std::string reply;
    // Matching ignores case and takes several words for one relation: "switch" and "reset" both
    // mean explicit_switch. An unknown word such as "new", or no relation at all, gives
    // continue_mission, which leaves the current mission in place.
    MissionRelation relation;
    // Numbers may arrive as text, so "0.35" is read as 0.35. A value above the range is clamped, 3
    // to 1, while "high" and "nan" become 0.
    double confidence;
    // Empty for a blank text and for the word "null", which models write in place of a real null.
    // Longer texts are cut to 1200 characters plus three dots.
    std::optional<std::string> candidate;
    // A bare string becomes a list of one. In the mixed list the number and "null" are dropped,
    // and " a " is trimmed and then recognised as a repeat of "a".
    std::vector<std::string> constraints;
  };
  // A code fence around the object is removed before parsing. A top-level array is valid JSON but
  // no object, so the relation inside it is ignored and the defaults apply.
  const Row rows[] = {
      {R"({"relation":"Refine","confidence":"0.35"})", MissionRelation::refine, 0.35, std::nullopt, {}},
      {R"({"relation":"side-task","confidence":3})", MissionRelation::side_task, 1, std::nullopt, {}},
      {R"({"relation":"switch","confidence":"high","objective_candidate":"null"})", MissionRelation::explicit_switch, 0,
       std::nullopt, {}},
      {R"({"relation":"unclear_switch","objective_candidate":"   "})", MissionRelation::ambiguous_switch, 0,
       std::nullopt, {}},
      {R"({"relation":"new","confidence":"nan","objective_candidate":" Port  it "})", MissionRelation::continue_mission,
       0, "Port it", {}},
      {R"({"constraints_delta":"only one"})", MissionRelation::continue_mission, 0, std::nullopt, {"only one"}},
      {R"({"constraints_delta":[1,"a"," a ","null","b"]})", MissionRelation::continue_mission, 0, std::nullopt,
       {"a", "b"}},
      {R"([{"relation":"refine"}])", MissionRelation::continue_mission, 0, std::nullopt, {}},
      {"```json\n{\"relation\":\"reset\",\"confidence\":0.9}\n```", MissionRelation::explicit_switch, 0.9,
       std::nullopt, {}},
      {R"({"objective_candidate":")" + std::string(1500, 'c') + R"("})", MissionRelation::continue_mission, 0,
       std::string(1200, 'c') + "...", {}},
  };
  for (const Row& row : rows) {
    auto decision = parse_mission_router_decision(row.reply);
    ASSERT_TRUE(decision) << row.reply << ": " << decision.error();
    EXPECT_EQ(decision->relation, row.relation) << row.reply;
    EXPECT_DOUBLE_EQ(decision->confidence, row.confidence) << row.reply;
    EXPECT_EQ(decision->objective_candidate, row.candidate) << row.reply;
    EXPECT_EQ(decision->constraints_delta, row.constraints) << row.reply;
  }
  // The quote is trimmed, and "null" in any case counts as missing, which for these plain strings
  // means empty.
  auto quoted = parse_mission_router_decision(R"({"evidence_quote":"  改成 ","reason":"NULL"})");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->evidence_quote, "改成");
  EXPECT_EQ(quoted->reason, "");
  auto broken = parse_mission_router_decision("not json");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Mission decision response response is not valid JSON: not json");
}

TEST(MissionProgressReader, NormalisationTable) {
  struct Row {
    std::string reply;
    // Synonyms are folded into the stored names, "done" to "complete" and "stuck" to "blocked". An
    // unknown word or a missing status becomes "in_progress".
    std::string status;
    // Whole numbers from 0 to 4294967295 are accepted, also as text with a plus sign. Whatever
    // else comes gives 0, including 2.0, "7a" and 4294967296, which is one past the largest value
    // and must not wrap or clamp.
    std::uint32_t revision;
    // The same strictness applies to the time: 1.7e12 has a whole value but is a floating-point
    // number in JSON, so it gives 0.
    std::uint64_t updated_at_ms;
  };
  const Row rows[] = {
      {R"({"status":"Done","mission_revision":7,"updated_at_ms":1700000000000})", "complete", 7, 1700000000000},
      {R"({"status":"stuck","mission_revision":"+7","updated_at_ms":"1700000000000"})", "blocked", 7, 1700000000000},
      {R"({"status":"new","mission_revision":-1,"updated_at_ms":1.7e12})", "not_started", 0, 0},
      {R"({"status":"paused","mission_revision":2.0})", "in_progress", 0, 0},
      {R"({"status":"WORKING","mission_revision":4294967296})", "in_progress", 0, 0},
      {R"({"mission_revision":"7a"})", "in_progress", 0, 0},
      {R"({"status":"pending","mission_revision":4294967295})", "not_started", 4294967295u, 0},
  };
  for (const Row& row : rows) {
    auto progress = parse_mission_progress(row.reply);
    ASSERT_TRUE(progress) << row.reply << ": " << progress.error();
    EXPECT_EQ(progress->status, row.status) << row.reply;
    EXPECT_EQ(progress->mission_revision, row.revision) << row.reply;
    EXPECT_EQ(progress->updated_at_ms, row.updated_at_ms) << row.reply;
  }

  // Twenty entries exceed the limit of 12 and the first exceeds the length limit of 240, so both
  // cuts are seen in one reply. The first entries are the ones kept.
  json evidence = json::array();
  for (int i = 0; i < 20; ++i) evidence.push_back("ref " + std::to_string(i));
  evidence[0] = std::string(300, 'e');
  const json full{{"completed_items", "Outline"},   {"current_focus", " Draft "}, {"pending_items", json::array({"x"})},
                  {"blockers", json::array({1})}, {"next_action", "null"},     {"evidence_refs", evidence},
                  {"based_on_turn_id", " t-9 "}};
  auto progress = parse_mission_progress(full.dump());
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->completed_items, (std::vector<std::string>{"Outline"}));
  EXPECT_EQ(progress->current_focus, "Draft");
  EXPECT_EQ(progress->pending_items, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(progress->blockers.empty());
  EXPECT_EQ(progress->next_action, "");
  ASSERT_EQ(progress->evidence_refs.size(), 12u);
  EXPECT_EQ(progress->evidence_refs[0], std::string(240, 'e') + "...");
  EXPECT_EQ(progress->based_on_turn_id, "t-9");

  auto array = parse_mission_progress("[1,2]");
  ASSERT_TRUE(array);
  MissionProgress defaults = default_mission_progress();
  // Set by hand because the reader fills in this status when the reply names none, whatever the
  // defaults hold.
  defaults.status = "in_progress";
  EXPECT_EQ(*array, defaults);
  // Once the fence is removed nothing is left, which is reported as an empty reply rather than as
  // invalid JSON.
  auto empty = parse_mission_progress("```\n\n```");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Mission progress response response is empty");
}

http::Options mission_client() {
  http::Options options;
  options.connect_timeout = 2s;
  // Far longer than the 5 s allowed in the deadline test, so this limit cannot be what ends the
  // call there.
  options.total_timeout = 30s;
  return options;
}

LlmConfig mission_config(LlmProvider provider, std::string base_url) {
  LlmConfig config;
  // Both roles share provider and address but name different models, so the model in a recorded
  // request tells which role was asked.
  config.memory = LlmRoleConfig{provider, "mem-1", base_url, "k-6", LlmRoute::custom_endpoint};
  config.chat = LlmRoleConfig{provider, "chat-1", base_url, "k-6", LlmRoute::custom_endpoint};
  return config;
}

TEST(MissionCalls, RouterDecisionAndGeminiEmptyReply) {
  // The decision is JSON inside a string of the reply's JSON, hence the doubled escaping: the
  // provider's envelope is parsed first and its content after that.
  FakeModelServer server({json_script(
      200, json::parse(R"({"choices":[{"message":{"content":"{\"relation\":\"refine\",\"confidence\":0.5}"}}]})"))});
  const std::vector<std::string> recent{"x"};
  auto outcome = call_mission_router(mission_config(LlmProvider::openai, server.url("/v1")), mission_client(), "r-1",
                                     sample_mission(), "x", recent, {});
  ASSERT_EQ(outcome.end, SideCallEnd::value) << outcome.error;
  EXPECT_EQ(outcome.value->relation, MissionRelation::refine);
  ASSERT_EQ(server.requests().size(), 1u);
  const MissionCallTexts texts = build_mission_router_call(sample_mission(), "x", recent);
  EXPECT_EQ(server.requests()[0].json().at("messages")[1].at("content"), texts.user_text);
  // The router's own output limit; the curator's is 700.
  EXPECT_EQ(server.requests()[0].json().at("max_tokens"), 500);

  FakeModelServer gemini({json_script(200, json::parse(R"({"candidates":[]})"))});
  auto empty = call_mission_router(mission_config(LlmProvider::gemini, gemini.url("/v1beta")), mission_client(),
                                   std::nullopt, sample_mission(), "x", recent, {});
  ASSERT_EQ(empty.end, SideCallEnd::error);
  EXPECT_EQ(empty.error, "Mission decision router returned empty content");
  // A successful but empty reply ends the call with an error. The chat model is not tried, as it
  // would be after a 400.
  EXPECT_EQ(gemini.requests().size(), 1u);

  FakeModelServer openai_empty({json_script(200, json::parse(R"({"choices":[]})"))});
  auto openai = call_mission_router(mission_config(LlmProvider::openai, openai_empty.url("/v1")), mission_client(),
                                    std::nullopt, sample_mission(), "x", recent, {});
  ASSERT_EQ(openai.end, SideCallEnd::error);
  // The wording differs from the Gemini message above, so the two texts cannot be swapped for one
  // shared constant.
  EXPECT_EQ(openai.error, "Mission router returned empty content");
}

TEST(MissionCalls, CuratorProgressUsesItsOwnLimit) {
  // The refusal of the first request sends the call on to the chat model, and the second script
  // answers in Anthropic's content format.
  FakeModelServer server({whole_reply(400, "no"), json_script(200, json::parse(
      R"({"content":[{"type":"text","text":"{\"status\":\"done\",\"mission_revision\":3}"}]})"))});
  auto outcome = call_mission_progress_curator(mission_config(LlmProvider::anthropic, server.url("/v1")),
                                               mission_client(), std::nullopt, sample_mission(), "go", "ok", {});
  ASSERT_EQ(outcome.end, SideCallEnd::value) << outcome.error;
  EXPECT_EQ(outcome.value->status, "complete");
  EXPECT_EQ(outcome.value->mission_revision, 3u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json().at("model"), "mem-1");
  EXPECT_EQ(requests[1].json().at("model"), "chat-1");
  EXPECT_EQ(requests[1].json().at("max_tokens"), 700);
}

TEST(MissionCalls, DeadlineWinsOverASlowFirstModel) {
  StreamScript slow = whole_reply(400, "late");
  // The reply is a 400, which would normally lead to the second model, but its head comes long
  // after the 300 ms deadline passed below.
  slow.head_delay = 10s;
  FakeModelServer server({slow, json_script(200, json::parse(R"({"choices":[{"message":{"content":"{}"}}]})"))});
  const std::vector<std::string> recent{"x"};
  const auto started = std::chrono::steady_clock::now();
  auto outcome = call_mission_router(mission_config(LlmProvider::openai, server.url("/v1")), mission_client(),
                                     std::nullopt, sample_mission(), "x", recent, {}, 300ms);
  EXPECT_EQ(outcome.end, SideCallEnd::timed_out);
  // Half the server's delay, so the call cannot have waited for the reply, with plenty of room for
  // a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Returning early is not enough: the client must also drop the connection instead of leaving the
  // request running in the background.
  EXPECT_TRUE(server.peer().wait_client_closed(0, 5s));
  EXPECT_EQ(server.requests().size(), 1u);  // the second model was never asked
}

}  // namespace
}  // namespace halvet
