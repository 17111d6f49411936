// The follow-ups of an answered turn: the mission progress update against a loopback model
// (sequence order, revisions, restart, time limit) and the evicted-history summary (which
// span is due, what its transcript holds, how its result is stored).
#include "chat/answer/post_turn_followups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/mission/mission_calls.h"
#include "chat/mission/session_mission.h"
#include "infra/time.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace halvet::testing;

// Both the stored mission and most scripted curator replies use this number, so a result passes
// the revision check until a test moves the stored revision on to 4.
constexpr std::uint32_t kMissionRevision = 3;

// Puts the content at choices[0].message.content, the place where an OpenAI-style chat completion
// carries its text. Plain summaries and curator replies both go through it.
StreamScript summary_text_reply(const std::string& content) {
  return json_script(200, json{{"choices", json::array({json{{"message", json{{"content", content}}}}})}});
}

// The curator's answer is itself JSON, dumped to a string and carried as message text, so it is
// encoded twice. The focus names the reply, which lets a test tell from the stored mission which
// one was applied.
StreamScript progress_reply(std::uint32_t revision, const std::string& focus) {
  return summary_text_reply(json{{"status", "in_progress"},
                         {"completed_items", json::array({"a"})},
                         {"current_focus", focus},
                         {"pending_items", json::array()},
                         {"blockers", json::array()},
                         {"next_action", "n"},
                         {"evidence_refs", json::array()},
                         {"based_on_turn_id", "t"},
                         {"mission_revision", revision}}
                        .dump());
}

// A session "s1" with a mission in a shared table, its folder in a private home, and a
// model endpoint for the memory role.
class Followups : public ::testing::Test {
 protected:
  void SetUp() override {
    LiveSessionRuntime session;
    session.session_id = "s1";
    session.folder = home_.path() / "s1";
    std::filesystem::create_directories(session.folder);
    SessionMission mission;
    mission.objective_raw = "Write the report";
    mission.revision = kMissionRevision;
    session.mission = mission;
    table_->sessions.emplace("s1", session);
    shared_.sessions = table_;
    auto client = std::make_shared<http::Options>();
    client->connect_timeout = 5s;
    // Far longer than the 10 s head delay used below, so in the timeout tests the short deadline
    // set in shared_ ends the call and not this client limit.
    client->total_timeout = 60s;
    shared_.client = client;
  }
  LlmConfig config_for(const FakeModelServer& server) {
    LlmConfig config;
    config.memory = LlmRoleConfig{LlmProvider::openai, "mem-1", server.url("/v1"), "k", LlmRoute::custom_endpoint};
    config.chat = config.memory;
    return config;
  }
  // Copies the mission and shared_ as they stand at the call: a job built before a test edits the
  // table carries the older mission, and a changed deadline must be set before the job is built.
  // The table is read here without its mutex, so call this only while no detached task can be
  // writing to it.
  MissionProgressJob job(const FakeModelServer& server, std::uint64_t seq) {
    MissionProgressJob j;
    j.config = config_for(server);
    j.session_id = "s1";
    j.mission = *table_->sessions.at("s1").mission;
    j.user_text = "go on";
    j.answer = "done";
    j.request_id = "r-" + std::to_string(seq);
    j.update_seq = seq;
    j.shared = shared_;
    return j;
  }
  // Defined further down because it needs long_dialogue, which comes after the fixture.
  EvictedSpanJob span_job(const FakeModelServer& server, std::uint64_t span_end, std::string request_id);
  // Returns a copy made under the lock, so it can be compared after later changes. The session
  // must have a mission, and the caller must not already hold the table's mutex.
  SessionMission mission_now() {
    std::lock_guard lock(table_->mutex);
    return *table_->sessions.at("s1").mission;
  }
  // Waits, well beyond any real need, for the detached task's line.
  std::vector<json> wait_for(std::string_view event, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::vector<json> found;
    // The log is read before the clock is checked, so at least one read takes place. On timeout
    // the events found so far are returned, which is why callers assert the count before they
    // index.
    while ((found = home_.log_events(event)).size() < count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return found;
  }

  // Declared first, so it is built before the table and shared_ and destroyed after them; the
  // session's folder lies inside it.
  IsolatedHome home_{{.log_profile = "debug"}};
  // SetUp hands this same table to shared_, so what a job stores is what the tests read back.
  std::shared_ptr<SessionTable> table_ = std::make_shared<SessionTable>();
  PostTurnShared shared_;
};

TEST_F(Followups, LaterSequenceWinsAndAStaleResultIsDropped) {
  FakeModelServer server({progress_reply(kMissionRevision, "eight"), progress_reply(kMissionRevision, "seven"),
                          progress_reply(kMissionRevision, "old revision")});
  // The newer job finishes first. Both jobs and both replies carry revision 3, so only the
  // sequence numbers 8 and 7 can decide which result stays.
  run_mission_progress_update(job(server, 8));
  run_mission_progress_update(job(server, 7));
  auto events = home_.log_events("session.mission.progress");
  ASSERT_EQ(events.size(), 2u) << home_.log_text();
  EXPECT_EQ(events[0], (json{{"request_id", "r-8"}, {"status", "updated"}, {"progress_revision", 1}, {"update_seq", 8}}));
  // A late sequence shares its status with an outdated revision. The fields tell them apart:
  // current_revision equals the job's own 3, while the stored sequence 8 is above 7.
  EXPECT_EQ(events[1], (json{{"request_id", "r-7"},
                             {"status", "dropped_stale_revision"},
                             {"current_revision", kMissionRevision},
                             {"current_progress_update_seq", 8},
                             {"update_seq", 7}}));
  EXPECT_EQ(mission_now().progress.current_focus, "eight");
  EXPECT_EQ(mission_now().progress_update_seq, 8u);
  // Applying an update also writes the session's runtime file, not just the table in memory.
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "s1" / "session.runtime.json"));

  // The mission was refined while the curator worked: the answer names the old revision.
  {
    std::lock_guard lock(table_->mutex);
    table_->sessions.at("s1").mission->revision = kMissionRevision + 1;
  }
  // Sequence 9 is above the stored 8, so the order check alone would let it in. The job is built
  // after the change and carries revision 4 itself; only the reply still says 3, and that is
  // enough to drop it.
  run_mission_progress_update(job(server, 9));
  EXPECT_EQ(home_.log_events("session.mission.progress").back()["current_revision"], kMissionRevision + 1);
  EXPECT_EQ(mission_now().progress.current_focus, "eight");
}

TEST_F(Followups, ACurationStartedBeforeAnExplicitSwitchIsDropped) {
  FakeModelServer server({progress_reply(kMissionRevision, "for the old objective")});
  // Built before the switch, so its mission copy has revision 3 and the old objective.
  const MissionProgressJob before_switch = job(server, 3);
  MissionRouterDecision switch_to;
  switch_to.relation = MissionRelation::explicit_switch;
  switch_to.confidence = 0.9;
  switch_to.evidence_quote = "new task";
  {
    std::lock_guard lock(table_->mutex);
    SessionMission& mission = *table_->sessions.at("s1").mission;
    // The switch resets the mission and raises its revision from 3 to 4, which is what makes the
    // earlier job stale.
    ASSERT_EQ(apply_mission_route(mission, "new task: port the parser", switch_to, 5000), MissionOutcome::reset);
  }
  const SessionMission switched = mission_now();
  run_mission_progress_update(before_switch);
  const auto events = home_.log_events("session.mission.progress");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "dropped_stale_revision");
  EXPECT_EQ(events[0]["current_revision"], kMissionRevision + 1);
  // Comparing the whole mission, not just its progress, shows that the dropped result changed no
  // field. The reply said "in_progress", so "not_started" below can only come from the reset.
  EXPECT_EQ(mission_now(), switched);
  EXPECT_EQ(mission_now().progress.status, "not_started");
}

TEST_F(Followups, VanishedMissionAndFailedCurator) {
  FakeModelServer server({progress_reply(kMissionRevision, "x"), whole_reply(400, "bad"), whole_reply(400, "bad")});
  // The job must be built before the mission is removed, because job() dereferences the optional.
  const MissionProgressJob vanished = job(server, 1);
  {
    std::lock_guard lock(table_->mutex);
    table_->sessions.at("s1").mission.reset();
  }
  run_mission_progress_update(vanished);
  // The mission is still gone, yet the status is now "curator_failed": a failed model call is
  // reported as such before the missing mission counts.
  run_mission_progress_update(vanished);
  auto events = home_.log_events("session.mission.progress");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["status"], "dropped_no_current_mission");
  EXPECT_EQ(events[1]["status"], "curator_failed");
  EXPECT_FALSE(events[1]["reason"].get<std::string>().empty());
}

TEST_F(Followups, AfterARestartTheFirstUpdateAppliesOverTheStoredSequence) {
  {
    std::lock_guard lock(table_->mutex);
    // Stands for a sequence saved by an earlier process; a counter that began again at 1 would
    // lose against it and its updates would be dropped.
    table_->sessions.at("s1").mission->progress_update_seq = 57;
  }
  FakeModelServer server({progress_reply(kMissionRevision, "fresh")});
  // Seeding from the epoch time in milliseconds puts the first number far above 57, so no stored
  // value has to be read back.
  MissionProgressSequence restarted(now_epoch_ms_clamped());  // a new process's counter
  // The scheduled form does its work in a detached task, so the test has to wait for the log line,
  // unlike the run_ calls, whose event is there on return.
  schedule_mission_progress_update(shared_, "s1", std::string_view("  go on  "), "answer", config_for(server),
                                   mission_now(), "r-1", restarted);
  auto events = wait_for("session.mission.progress", 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "updated");
  EXPECT_GT(mission_now().progress_update_seq, 57u);
  EXPECT_EQ(mission_now().progress.current_focus, "fresh");
  // The curator was shown the trimmed user text.
  EXPECT_NE(server.requests().at(0).body.find("go on"), std::string::npos);
  EXPECT_EQ(server.requests().at(0).body.find("  go on  "), std::string::npos);

  // next() steps first and then returns, so a start of max - 1 gives max. The second call gives
  // max again: the counter stops there, since wrapping to 0 would make every later update look
  // stale.
  MissionProgressSequence near_end(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(near_end.next(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(near_end.next(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_GT(mission_progress_sequence().next(), 57u);
}

TEST_F(Followups, SkipsWithoutMissionOrUserTextAndTimeoutLeavesProgress) {
  StreamScript late = progress_reply(kMissionRevision, "late");
  late.head_delay = 10s;
  FakeModelServer server({late});
  // All three skips are logged by the calling thread, before any task starts, so the events are
  // read without waiting and the server sees no request. Whitespace alone counts as no user text,
  // just like an absent value.
  schedule_mission_progress_update(shared_, "s1", std::string_view("x"), "a", config_for(server), std::nullopt, "r-1");
  schedule_mission_progress_update(shared_, "s1", std::string_view(" \n "), "a", config_for(server), mission_now(),
                                   "r-2");
  schedule_mission_progress_update(shared_, "s1", std::nullopt, "a", config_for(server), mission_now(), "r-3");
  auto events = home_.log_events("session.mission.progress");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["status"], "skipped_no_mission");
  EXPECT_EQ(events[1]["status"], "skipped_no_user_text");
  EXPECT_EQ(events[2]["status"], "skipped_no_user_text");
  EXPECT_TRUE(server.requests().empty());

  // Set before job() copies shared_; otherwise the job would keep the former deadline.
  shared_.curator_deadline = 200ms;  // the server answers after 10 s
  const SessionMission before = mission_now();
  run_mission_progress_update(job(server, 5));
  events = home_.log_events("session.mission.progress");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3]["status"], "timeout");
  EXPECT_EQ(events[3]["update_seq"], 5);
  // A timeout logs the sequence it was given but does not store it: the whole mission,
  // progress_update_seq included, is as before.
  EXPECT_EQ(mission_now(), before);
}

// ---- Evicted-history summary ------------------------------------------------------------

std::vector<LlmMessage> long_dialogue(std::size_t count, std::size_t chars) {
  // Even indexes are the user's, odd ones the assistant's. Each text starts with "m" and its
  // index, so a test can look for "user: m6" to learn whether that message was sent.
  std::vector<LlmMessage> messages;
  for (std::size_t i = 0; i < count; ++i)
    messages.push_back(make_text_message(i % 2 ? "assistant" : "user", "m" + std::to_string(i) + std::string(chars, 'x')));
  return messages;
}

// The result borrows from the vector, which must outlive it and must not grow meanwhile.
std::vector<const LlmMessage*> pointers(const std::vector<LlmMessage>& messages) {
  std::vector<const LlmMessage*> out;
  for (const LlmMessage& m : messages) out.push_back(&m);
  return out;
}

// Takes the span end as given instead of working it out, so a test can run a span that the due
// check would not have chosen. An end of 7 with these three short messages is therefore fine.
EvictedSpanJob Followups::span_job(const FakeModelServer& server, std::uint64_t span_end, std::string request_id) {
  EvictedSpanJob job;
  job.messages = long_dialogue(3, 10);
  job.span_end = span_end;
  job.config = config_for(server);
  job.request_id = std::move(request_id);
  job.session_id = "s1";
  job.shared = shared_;
  return job;
}

TEST(EvictedSpan, DueOnlyPastTheKeptTailAndTheThreshold) {
  const LlmConfig config;  // budget 12000, 90 %: threshold 57600
  // 30 messages of about 2008 tokens make some 60240, just over the threshold of 57600.
  const auto big = long_dialogue(30, 8000);  // about 2008 tokens each
  // "covered" is the number of leading messages already summarised. In the span the end is
  // exclusive: {0, 6} means messages 0 to 5.
  struct Case {
    const char* name;
    std::vector<LlmMessage> messages;
    std::uint64_t covered;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
  };
  // 29 tiny messages and a last one of 240000 characters, about 60000 tokens. The size that counts
  // is that of the whole dialogue, but the span still holds only the oldest six, not the long
  // message that caused it.
  std::vector<LlmMessage> long_recent = long_dialogue(29, 10);
  long_recent.push_back(make_text_message("user", std::string(240000, 'y')));
  // The newest 24 messages are kept, so 30 leave 6 to summarise. 23 messages are within that tail
  // however long they are, and with 6 covered nothing remains before it. The 30 small ones have a
  // span to give but stay under the threshold.
  const std::vector<Case> cases{
      {"23 messages", long_dialogue(23, 100000), 0, std::nullopt},
      {"30 big, none covered", big, 0, std::pair<std::uint64_t, std::uint64_t>{0, 6}},
      {"30 big, 6 covered", big, 6, std::nullopt},
      {"30 small", long_dialogue(30, 100), 0, std::nullopt},
      {"one long recent message", long_recent, 0, std::pair<std::uint64_t, std::uint64_t>{0, 6}},
  };
  for (const Case& c : cases) {
    const auto span = evicted_span_due(pointers(c.messages), c.covered, config);
    // Must be an ASSERT: the line below dereferences the expected span, which is present only if
    // both sides agree.
    ASSERT_EQ(span.has_value(), c.span.has_value()) << c.name;
    if (span) { EXPECT_EQ(std::make_pair(span->start, span->end), *c.span) << c.name; }
  }
}

TEST(EvictedSpan, TranscriptSkipsPacksAndRecoveryNotes) {
  std::vector<LlmMessage> messages;
  messages.push_back(make_text_message("user", "<history_tail>\nold\n</history_tail>"));
  // Leading blanks do not hide the recovery prefix. The next message has the same prefix but comes
  // from the assistant, and is kept.
  messages.push_back(make_text_message("user", "  Internal runtime recovery: retry"));
  messages.push_back(make_text_message("assistant", "Internal runtime recovery: kept, not a user note"));
  // Each part gets its own line with the role. Text is trimmed, a tool call shows its name without
  // arguments, and the context part leaves no line.
  messages.push_back(make_llm_message(
      "assistant", {LlmContentPart::reasoning("think"), LlmContentPart::text(" answer  "),
                    LlmContentPart::tool_use("c1", "files", json{{"action", "read"}}),
                    LlmContentPart::context("progress_note", json{{"a", 1}})}));
  // An object result is written as JSON, a string result without quotes, and a blank string yields
  // no line at all.
  messages.push_back(make_llm_message("user", {LlmContentPart::tool_result("c1", json{{"ok", true}}),
                                               LlmContentPart::tool_result("c2", json("plain text")),
                                               LlmContentPart::tool_result("c3", json("  "))}));
  const std::vector<LlmMessage> kept = collect_summarizable_messages(messages);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(render_span_transcript(kept),
            "assistant: Internal runtime recovery: kept, not a user note\n"
            "assistant: think\nassistant: answer\nassistant: [tool_use files]\n"
            "tool-result: {\"ok\":true}\ntool-result: plain text");
}

TEST_F(Followups, SummaryIsScheduledStoredAndNeverMovesBack) {
  // 601 characters with a different first one, so the cut to the last 600 can be seen in the
  // request.
  const std::string prior = "a" + std::string(600, 'b');
  {
    std::lock_guard lock(table_->mutex);
    table_->sessions.at("s1").history_summary = HistorySummaryState{{"first", prior}, 0};
  }
  // Replies are used up in order by "r-1", "r-3" and "r-4". If "r-2" sent a request, it would take
  // the blank reply and the later statuses would shift.
  FakeModelServer server({summary_text_reply("Span summary."), summary_text_reply("   "), summary_text_reply("late")});
  const std::vector<LlmMessage> messages = long_dialogue(30, 8000);
  schedule_evicted_history_summary(shared_, "s1", messages, config_for(server), "en", "r-1");
  auto events = wait_for("session.history.evicted_span_summary", 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json{{"request_id", "r-1"}, {"status", "appended"}, {"span_start", 0}, {"span_end", 6}}));
  {
    std::lock_guard lock(table_->mutex);
    const HistorySummaryState& state = table_->sessions.at("s1").history_summary;
    EXPECT_EQ(state.summarized_message_count, 6u);
    EXPECT_EQ(state.evicted_span_summaries.back(), "Span summary.");
  }
  const std::string sent = json::parse(server.requests().at(0).body)["messages"][1]["content"];
  // The run of b directly follows the colon and line break, so the leading "a" is gone: an earlier
  // summary is shortened from its front.
  EXPECT_NE(sent.find(":\n" + std::string(600, 'b') + "\n\n"), std::string::npos);  // the 601st character dropped
  EXPECT_NE(sent.find("user: m0"), std::string::npos);
  EXPECT_EQ(sent.find("user: m6"), std::string::npos);  // the kept tail is not summarised

  // Now 6 are covered: 30 messages schedule nothing.
  schedule_evicted_history_summary(shared_, "s1", messages, config_for(server), "en", "r-2");
  // A blank summary, and one for a span the stored count has passed.
  EvictedSpanJob job = span_job(server, 7, "r-3");
  run_evicted_span_summary(job);
  // End 5 is below the stored 6. The reply has text, but storing it would move the count back, so
  // it is dropped.
  job.span_end = 5;
  job.request_id = "r-4";
  run_evicted_span_summary(job);
  events = home_.log_events("session.history.evicted_span_summary");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["status"], "summary_failed");  // the side call refuses a blank summary
  EXPECT_EQ(events[1]["reason"], "History summary returned empty content");
  EXPECT_EQ(events[2]["status"], "skipped_stale_or_empty");
  EXPECT_EQ(server.requests().size(), 3u);  // "r-2" asked nothing
  std::lock_guard lock(table_->mutex);
  EXPECT_EQ(table_->sessions.at("s1").history_summary.summarized_message_count, 6u);
}

TEST_F(Followups, SummaryTimeoutLeavesTheStateAlone) {
  StreamScript late = summary_text_reply("late");
  late.head_delay = 10s;
  FakeModelServer server({late});
  // Has to be set before span_job copies shared_.
  shared_.summary_deadline = 200ms;
  run_evicted_span_summary(span_job(server, 2, "r-1"));
  auto events = home_.log_events("session.history.evicted_span_summary");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json{{"request_id", "r-1"}, {"status", "summary_timeout"}}));
  std::lock_guard lock(table_->mutex);
  // Equal to a fresh state: no summary was added and the count stayed at 0, so the span can be
  // tried again later.
  EXPECT_EQ(table_->sessions.at("s1").history_summary, HistorySummaryState{});
}

}  // namespace
}  // namespace halvet
