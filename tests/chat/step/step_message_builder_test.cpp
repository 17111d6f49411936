// The step's message list: the places of the five layers around the history tail, the
// old context pack left out, and the payload fit (first fit, reserve increases, the
// working set dropped once, at most six planning iterations).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "chat/step/step_messages.h"
#include "chat/skill_resources/skill_runtime_context.h"
#include "chat/progress_pack/turn_context_index.h"
#include "infra/llm/token_estimate.h"
#include "infra/text.h"
#include "support/test_support.h"

namespace halvet {
namespace {

// "label" of a layer message, "role: text" of any other.
std::string message_name(const LlmMessage& m) {
  // A message is named after its first part alone, which is enough here since each message the
  // tests put in the history is built with a single part.
  if (const auto* c = m.parts.at(0).get<LlmContextPart>()) return c->label;
  if (const auto* t = m.parts.at(0).get<LlmTextPart>()) return m.role + ": " + t->text;
  // A tool call and a tool result get the same text and differ by role only: "assistant: (tool)"
  // for the call, "user: (tool)" for its result.
  return m.role + ": (tool)";
}

// Keeps the order of the messages, so comparing the whole list checks both that a layer is present
// and that it stands in its place.
std::vector<std::string> step_message_names(const StepMessages& step) {
  std::vector<std::string> out;
  for (const LlmMessage& m : step.messages) out.push_back(message_name(m));
  return out;
}

// Enough of a mission to bring in the progress_v1 layer; a session left at its defaults gets no
// such layer.
SessionMission test_mission() {
  SessionMission mission;
  mission.objective_raw = "map the battery filings";
  mission.progress.status = "in_progress";
  mission.progress.next_action = "read the second batch";
  return mission;
}

// Owns all that a build points at. A test changes the fields first and then builds, and may build
// again after further changes.
struct StepFixture {
  std::vector<LlmMessage> history;
  LiveSessionRuntime session;
  PreparedTurn setup;
  std::vector<ToolDefinition> tools;
  std::optional<StepSkillSelection> skills;  // none: selected from the session

  // The two prompts differ in their text, so a test can tell from system_prompt which one was
  // chosen. One tool is listed so that its definition has a share in the token estimate.
  StepFixture() {
    setup.system_prompt = "You are the full assistant.";
    setup.minimal_system_prompt = "You are brief.";
    tools = {ToolDefinition{"files", "Reads and writes files", Json{{"type", "object"}}}};
  }

  // The input holds plain pointers to the fixture's members, so it is filled and used within this
  // one call. The method is const: two builds with different budgets start from the same history
  // and session. The defaults are a budget of 64000 tokens and step 2 of 20.
  StepMessages build(std::uint64_t budget = 64000, std::uint32_t step = 2) const {
    StepMessagesInput input;
    input.conversation = &history;
    input.session = &session;
    input.setup = &setup;
    input.request_id = "R1";
    input.step = step;
    input.step_limit = 20;
    input.tool_definitions = &tools;
    input.token_budget = budget;
    // Points into the optional when a test has set it. Null is what leaves the selection to the
    // session.
    input.skill_selection = skills ? &*skills : nullptr;
    return build_step_messages(input);
  }

  // The 40 is a free number, not the length of the text, which is 53 characters. A test that reads
  // 40 back therefore knows the size came from the overlay and was not measured anew.
  void add_memory() {
    MemoryOverlay memory;
    memory.message = make_text_message("user", "<long_term_memory>\nprefers tables\n</long_term_memory>");
    memory.injected_chars = 40;
    setup.memory_overlay = std::move(memory);
  }
};

// Each input set here accounts for one layer: the skills for registry_v1, the evicted span for
// transcript_summary_v1, the mission for progress_v1, the memory for working_set_v1. transcript_v1
// needs no input. Two layers go before the history and three after it.
TEST(StepMessageBuilder, LayerOrderWithAllFiveLayers) {
  StepFixture f;
  f.history = {make_text_message("user", "<history_tail>\nold pack\n</history_tail>"),
               make_text_message("user", "first question"), make_text_message("assistant", "first answer"),
               make_text_message("user", "second question")};
  f.session.mission = test_mission();
  f.session.history_summary.evicted_span_summaries = {"the user asked about cells"};
  f.skills = StepSkillSelection{Json{{"mode", "skill_runtime_state"}}, {}, {}};
  f.add_memory();

  const StepMessages step = f.build();
  EXPECT_EQ(step_message_names(step),
            (std::vector<std::string>{"registry_v1", "transcript_summary_v1", "user: first question",
                                      "assistant: first answer", "user: second question", "transcript_v1",
                                      "progress_v1", "working_set_v1"}));
  EXPECT_TRUE(step.injected);
  EXPECT_GT(step.chars, 0u);
  EXPECT_EQ(step.system_prompt, "You are the full assistant.");
  EXPECT_EQ(step.mode, "full");
  EXPECT_EQ(step.context_pressure, "relaxed");
  EXPECT_EQ(step.policy_reasons, (std::vector<std::string>{"default_full"}));
  // All four history messages count as retained, although the list above shows three: the tagged
  // old pack is counted but not sent.
  EXPECT_EQ(step.context.retained_message_count, 4u);
  // The recalled memory rides in the working set, not as a text part of its own.
  EXPECT_FALSE(step.memory_injected);
  EXPECT_EQ(step.memory_injected_chars, 0u);
}

// Numbered lines of `bytes` bytes in all: "line 00001 ..." each ending in a line feed.
std::string numbered_lines(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 1; out.size() < bytes; ++i) out += concat("line ", i, " of the skill's long instructions\n");
  return out;
}

// The SKILL.md text a step's registry layer carries for `name`, or none.
const OrderedJson* registry_entry(const StepMessages& step, std::string_view name) {
  // The result points into `step`, so the step must outlive it; callers keep the step in a named
  // variable for that reason.
  for (const LlmMessage& m : step.messages)
    if (const auto* c = m.parts.at(0).get<LlmContextPart>(); c && c->label == "registry_v1")
      for (const OrderedJson& entry : c->payload.at("skill_content_registry").at("entries"))
        if (entry.value("name", "") == name) return &entry;
  // Reached when there is no registry layer or no entry of that name. Callers assert on the
  // pointer before they read through it.
  return nullptr;
}

// A loaded skill's 400 KB SKILL.md: at the default budget its text is cut at a line end to
// the share of the budget, with a closing line naming what was left out; a small one beside
// it stays whole; a budget with room keeps both whole.
TEST(StepMessageBuilder, LoadedSkillDocsAreFittedToTheirShareOfTheBudget) {
  StepFixture f;
  f.history = {make_text_message("user", "question")};
  // At about four characters a token this is some 100000 tokens, more than the whole 64000 budget,
  // so the text cannot stay whole there.
  const std::string big = numbered_lines(400000);
  const std::string small = "# small\nUse the small skill.\n";
  f.skills = [&] {
    OrderedJson entries = OrderedJson::array();
    // The pairs hold pointers to the two texts, so the long one is copied just once, into its
    // entry.
    for (const auto& [name, text] : {std::pair{"big", &big}, std::pair{"small", &small}})
      entries.push_back(OrderedJson{{"name", name}, {"restore_ref", concat("@skillfs:", name, "/SKILL.md")},
                                    {"content_chars", text->size()}, {"content", *text}});
    // This nesting is the one registry_entry walks: skill_content_registry, then entries, then the
    // entry by name.
    OrderedJson block{{"mode", "registry_v1"}, {"skill_content_registry", {{"entries", std::move(entries)}}}};
    return std::optional<StepSkillSelection>(StepSkillSelection{std::move(block), {}, {}});
  }();

  const StepMessages step = f.build(64000);
  const OrderedJson* cut = registry_entry(step, "big");
  const OrderedJson* whole = registry_entry(step, "small");
  ASSERT_TRUE(cut && whole);
  const std::string& text = cut->at("content").get_ref<const std::string&>();
  // Both documents draw on one byte budget, so their sizes are added. The next check bounds the
  // cut from below: a text cut to almost nothing would meet the upper limit too.
  EXPECT_LE(text.size() + small.size(), skill_docs_byte_budget(64000));
  EXPECT_GT(text.size(), skill_docs_byte_budget(64000) / 2);
  const std::size_t note = text.rfind("[SKILL.md cut to fit the context: ");
  ASSERT_NE(note, std::string::npos) << text.substr(text.size() - 300);
  // What stands before the closing note must be an unchanged beginning of the original and must
  // stop at the end of a line.
  const std::string kept = text.substr(0, note);
  EXPECT_TRUE(big.starts_with(kept));
  EXPECT_TRUE(kept.ends_with("long instructions\n"));
  // Each line ends in one line feed, so counting line feeds counts lines.
  const std::size_t kept_lines = static_cast<std::size_t>(std::ranges::count(kept, '\n'));
  const std::size_t all_lines = static_cast<std::size_t>(std::ranges::count(big, '\n'));
  // The offset equals the number of lines kept, so reading on from there starts at the first line
  // left out. With 1000 of 9000 lines kept, the note would say 8000 of its 9000 and offset 1000.
  EXPECT_EQ(text.substr(note), concat("[SKILL.md cut to fit the context: ", all_lines - kept_lines, " of its ", all_lines,
                                      " lines were left out. Read them from @skillfs:big/SKILL.md (files head, offset ",
                                      kept_lines, ").]\n"));
  // The default of false makes a missing flag a failed check instead of an exception.
  EXPECT_EQ(cut->value("content_truncated", false), true);
  EXPECT_EQ(whole->at("content"), small);
  EXPECT_FALSE(whole->contains("content_truncated"));

  // The same fixture is built again with more room. The flag has to be absent, not false, when
  // nothing was cut.
  const StepMessages roomy = f.build(1000000);
  ASSERT_TRUE(registry_entry(roomy, "big"));
  EXPECT_EQ(registry_entry(roomy, "big")->at("content"), big);
  EXPECT_FALSE(registry_entry(roomy, "big")->contains("content_truncated"));
}

TEST(StepMessageBuilder, EmptyHistoryAndDefaults) {
  StepFixture f;
  const StepMessages step = f.build();
  // No spans, no mission, no sources: the skill block (present with no skill loaded) and the
  // transcript layer.
  EXPECT_EQ(step_message_names(step), (std::vector<std::string>{"registry_v1", "transcript_v1"}));
  // The two layers that are present even in an empty session do not count as injected context.
  EXPECT_FALSE(step.injected);
  EXPECT_EQ(step.recovery_records, 0u);
  // Iterations count from one: the first plan fitted, so no payload fit took place and the
  // estimates before and after it are equal.
  EXPECT_EQ(step.planner_iterations, 1u);
  EXPECT_FALSE(step.payload_fit_applied);
  EXPECT_EQ(step.est_tokens_before_payload_fit, step.est_tokens_before_send);
  // With no history the first and last messages are the two layers, so their sum is the whole
  // reserve.
  EXPECT_EQ(step.runtime_reserved_tokens,
            estimate_message_tokens(step.messages.front()) + estimate_message_tokens(step.messages.back()));
  // The estimate covers all three things that are sent: the system prompt, the messages and the
  // JSON text of the tool definitions.
  EXPECT_EQ(step.est_tokens_before_send,
            estimate_text_tokens(step.system_prompt) + estimate_messages_tokens(step.messages) +
                estimate_text_tokens(tool_definitions_json_text(f.tools)));

  // A history text that begins with the memory tag is reported with the overlay's size.
  f.history = {make_text_message("user", "<long_term_memory>\nx\n</long_term_memory>\nand the question")};
  f.add_memory();
  const StepMessages remembered = f.build();
  EXPECT_TRUE(remembered.memory_injected);
  EXPECT_EQ(remembered.memory_injected_chars, 40u);
}

TEST(StepMessageBuilder, OverBudgetWithoutWorkingSet) {
  StepFixture f;
  f.setup.system_prompt = std::string(400000, 'a');  // 100000 tokens alone
  // The brief prompt is made just as long, so switching to it cannot bring the step under the
  // budget.
  f.setup.minimal_system_prompt = f.setup.system_prompt;
  f.history = {make_text_message("user", "question")};
  const StepMessages step = f.build();
  // There is no working set to drop, so the planning ends after three rounds and the step is
  // returned although it is still too large.
  EXPECT_EQ(step.planner_iterations, 3u);
  EXPECT_TRUE(step.payload_fit_applied);
  EXPECT_TRUE(step.dropped_runtime_layers.empty());
  EXPECT_GT(step.est_tokens_before_send, 64000u);
  // The reserve has grown by at least the overrun: a first plan of 100100 tokens would need 36100
  // or more. The unsigned subtraction cannot wrap, since the prompt alone is above 64000.
  EXPECT_GE(step.runtime_reserved_tokens, step.est_tokens_before_payload_fit - 64000);
}

TEST(StepMessageBuilder, WorkingSetDroppedOnceThenReturnedOverBudget) {
  StepFixture f;
  f.setup.system_prompt = std::string(400000, 'a');
  f.setup.minimal_system_prompt = f.setup.system_prompt;
  f.history = {make_text_message("user", "question")};
  // The memory is what gives this step a working set, the one difference from the test before.
  f.add_memory();
  const StepMessages step = f.build();
  // Twice the three rounds of the case without a working set, and the most that planning allows.
  EXPECT_EQ(step.planner_iterations, 6u);
  EXPECT_EQ(step.dropped_runtime_layers, (std::vector<std::string>{"working_set_v1"}));
  EXPECT_TRUE(step.payload_fit_applied);
  for (const std::string& name : step_message_names(step)) EXPECT_NE(name, "working_set_v1");
}

TEST(StepMessageBuilder, LongHistoryFitsByItsProjection) {
  StepFixture f;
  // 600 messages of more than 1200 characters come to over 720000, about 180000 tokens and nearly
  // three times the budget. Shortening the history is enough to fit, as no single message is
  // large.
  for (int i = 0; i < 300; ++i) {
    f.history.push_back(make_text_message("user", "question " + std::to_string(i) + " " + std::string(1200, 'q')));
    f.history.push_back(make_text_message("assistant", "answer " + std::to_string(i) + " " + std::string(1200, 'r')));
  }
  f.session.history_summary.evicted_span_summaries = {std::string(20000, 's')};
  f.add_memory();
  const StepMessages step = f.build();
  EXPECT_LE(step.est_tokens_before_send, 64000u);
  // The fit is reached within three rounds, and the working set is still there at the end.
  EXPECT_LE(step.planner_iterations, 3u);
  EXPECT_LT(step.context.retained_message_count, f.history.size());
  EXPECT_GT(step.context.dropped_non_scaffold_message_count, 0u);
  EXPECT_EQ(step.payload_fit_applied, step.planner_iterations > 1);
  EXPECT_TRUE(step.dropped_runtime_layers.empty());
  // The layers are still in their places around the shorter tail.
  const std::vector<std::string> names = step_message_names(step);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "registry_v1");
  EXPECT_EQ(names[1], "transcript_summary_v1");
  EXPECT_EQ(names.back(), "working_set_v1");
}

TEST(StepMessageBuilder, LostToolPairsBringInTheSessionsRecovery) {
  testing::TempDir dir;
  StepFixture f;
  f.session.folder = dir.path() / "session";
  std::filesystem::create_directories(f.session.folder);
  ToolContinuityRecord earlier;
  // The record belongs to R0 while the build runs as R1, so what is recovered comes from an
  // earlier request of the session.
  earlier.request_id = "R0";
  earlier.step = 1;
  earlier.tool_call_id = "c0";
  earlier.tool_name = "files";
  earlier.status = "completed";
  earlier.input = Json{{"action", "cat"}, {"path", "notes.md"}};
  ASSERT_TRUE(record_turn_context_step(f.session, earlier));
  // Tool exchanges far larger than the budget: the older ones cannot all stay.
  for (int i = 0; i < 12; ++i) {
    // The id ties the call to its result. A result has 40000 characters, about 10000 tokens, so
    // twelve of them need some 120000 against a budget of 64000.
    const std::string id = "call_" + std::to_string(i);
    f.history.push_back(make_text_message("user", "read part " + std::to_string(i)));
    f.history.push_back(make_llm_message("assistant", {LlmContentPart::tool_use(id, "files", Json{{"action", "cat"}})}));
    f.history.push_back(
        make_llm_message("user", {LlmContentPart::tool_result(id, Json(std::string(40000, 'a' + i % 26)))}));
  }
  const StepMessages step = f.build(64000, 2);
  EXPECT_GT(step.context.lost_tool_pair_count, 0u);
  EXPECT_TRUE(step.decision_should_inject);
  EXPECT_TRUE(step.emphasis);
  EXPECT_TRUE(step.injected);
  // One is the number of records stored above; the exchanges in the history were never recorded
  // and add none. The step must stay within the budget with the recovered record in it.
  EXPECT_EQ(step.recovery_records, 1u);
  EXPECT_LE(step.est_tokens_before_send, 64000u);
}

}  // namespace
}  // namespace halvet
