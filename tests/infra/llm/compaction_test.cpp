/*
 * Checks how a prompt's message list is brought under a token budget: the trigger, the protected
 * tail, pinned messages, the shrinking of a single message, and then the two stages that use them.
 * compact_context_to_budget runs first and returns a ContextCompaction;
 * fit_history_blocks_to_budget then takes that same record together with the tool list and updates
 * its messages, totals and status in place. Small builders make the input, and
 * expect_figures_consistent recomputes a record's figures after either stage. The last tests push
 * long histories, oversized questions and a generated session through both stages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "infra/llm/compaction.h"
#include "infra/llm/messages.h"
#include "infra/llm/token_estimate.h"
#include "infra/llm/tool_result_fit.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using nlohmann::json;

// One text part in the user role. Tests put a history or memory tag in the text to get a pinned
// block, or blank text to get a message that does not count as a question.
LlmMessage user(std::string text) { return make_text_message("user", std::move(text)); }
LlmMessage assistant(std::string text) { return make_text_message("assistant", std::move(text)); }
// The id ties a call to its result, so both builders must be given the same one for the two
// messages to form an exchange.
LlmMessage call(const std::string& id, json input = json::object()) {
  return make_llm_message("assistant", {LlmContentPart::tool_use(id, "files", std::move(input))});
}
// Tool results travel in the user role, so the tail walk and the search for the question cannot go
// by role alone; they have to look at the parts.
LlmMessage result(const std::string& id, json content) {
  return make_llm_message("user", {LlmContentPart::tool_result(id, std::move(content))});
}

// Independent sum for the before and after figures of a record. The tool list is left out because
// it is counted separately as tool_schema. A message costs 8 tokens plus its characters divided by
// 4, rounded up, so "a1" makes 9.
std::uint64_t prompt_estimate(std::string_view system, const std::vector<LlmMessage>& messages) {
  return estimate_text_tokens(system) + estimate_messages_tokens(messages);
}

// at() throws on a missing part, which fails the test at that point, and the marker string turns a
// part of another kind into a readable mismatch.
std::string text_of(const LlmMessage& m, std::size_t part = 0) {
  if (const auto* t = m.parts.at(part).get<LlmTextPart>()) return t->text;
  if (const auto* r = m.parts.at(part).get<LlmReasoningPart>()) return r->text;
  return "<not text>";
}

// Compares role, part order and part contents, so a change deep inside a JSON payload counts just
// as much as a missing message.
bool same_messages(const std::vector<LlmMessage>& a, const std::vector<LlmMessage>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].role != b[i].role || a[i].parts.size() != b[i].parts.size()) return false;
    for (std::size_t k = 0; k < a[i].parts.size(); ++k) {
      const auto& x = a[i].parts[k];
      const auto& y = b[i].parts[k];
      // Has to come before the content checks: once both hold the same kind, the lookup in y for
      // the kind found in x cannot be null, and the lines below dereference it unchecked. A new
      // part kind needs its own branch here, since an equal index alone would count as a match.
      if (x.value.index() != y.value.index()) return false;
      if (const auto* t = x.get<LlmTextPart>(); t && t->text != y.get<LlmTextPart>()->text) return false;
      if (const auto* r = x.get<LlmReasoningPart>(); r && r->text != y.get<LlmReasoningPart>()->text) return false;
      if (const auto* u = x.get<LlmToolUsePart>()) {
        const auto* v = y.get<LlmToolUsePart>();
        if (u->id != v->id || u->name != v->name || u->input != v->input) return false;
      }
      if (const auto* r = x.get<LlmToolResultPart>()) {
        const auto* s = y.get<LlmToolResultPart>();
        if (r->tool_use_id != s->tool_use_id || r->content != s->content || r->is_error != s->is_error) return false;
      }
      if (const auto* c = x.get<LlmContextPart>()) {
        const auto* d = y.get<LlmContextPart>();
        if (c->label != d->label || c->payload != d->payload) return false;
      }
    }
  }
  return true;
}

// Every figure of a record against a recomputation from its messages.
void expect_figures_consistent(const ContextCompaction& c, std::string_view system,
                               const std::vector<LlmMessage>& input, std::uint64_t tool_schema) {
  EXPECT_EQ(c.before, prompt_estimate(system, input));
  EXPECT_EQ(c.after, prompt_estimate(system, c.messages));
  EXPECT_EQ(c.tool_schema, tool_schema);
  // The totals are the message figures plus the schema. Callers pass 0 for the schema after the
  // first stage, and the estimate of the dumped tool list after the fit.
  EXPECT_EQ(c.total_before, c.before + tool_schema);
  EXPECT_EQ(c.total_after, c.after + tool_schema);
  // Holds only if messages are neither merged nor added: whatever is missing from the output must
  // have been counted as dropped.
  EXPECT_EQ(c.dropped_oldest + c.messages.size(), input.size());
}

// A private log folder with every line kept.
class CompactionLogTest : public testing::IsolatedHomeTest {
 protected:
  CompactionLogTest() : IsolatedHomeTest({.log_profile = "debug"}) {}
  std::string log() const { return home_.log_text(); }
};

// Percentages below 75 are raised to 75 and those above 100 lowered to 100, so of 12000 both 0 and
// 50 give 9000, 76 gives 9120 and 150 gives the whole budget.
TEST(CompactionTest, TriggerClampsThePercent) {
  struct Case {
    std::uint64_t budget;
    std::uint32_t pct;
    std::uint64_t trigger;
  };
  // UINT64_MAX times 75 does not fit in 64 bits, so the expected value is worked out in 128 bits.
  // A plain 64-bit product would wrap and yield a far smaller trigger.
  const std::vector<Case> cases = {
      {12000, 90, 10800}, {12000, 0, 9000},    {12000, 50, 9000},
      {12000, 75, 9000},  {12000, 76, 9120},   {12000, 150, 12000},
      {12000, 100, 12000}, {UINT64_MAX, 100, UINT64_MAX},
      {UINT64_MAX, 75, static_cast<std::uint64_t>((static_cast<unsigned __int128>(UINT64_MAX) * 75) / 100)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compaction_trigger(c.budget, c.pct), c.trigger) << c.budget << " " << c.pct;
    // The record has to carry the same clamped figure, even when there are no messages at all.
    EXPECT_EQ(compact_context_to_budget("", {}, c.budget, false, c.pct).trigger, c.trigger);
  }
}

// Budget 12000 at 90 %: an estimate of 10799 is left alone without a log line; 10800
// triggers, and since it already sits at the trigger nothing has to change.
TEST_F(CompactionLogTest, TriggerIsReachedAtEquality) {
  // Builds a list with exactly the wanted estimate. For 10799 the first text gets 10799 - 8 - 27 =
  // 10764 tokens, and at four characters a token that is 43056 characters with nothing to round.
  const auto session = [](std::uint64_t estimate) {
    // 3 short messages of 9 tokens each, the first one padded to the wanted total.
    const std::uint64_t first_text_tokens = estimate - 8 - 27;
    return std::vector<LlmMessage>{user(std::string(first_text_tokens * 4, 'a')), assistant("a1"), user("q2"),
                                   assistant("a2")};
  };
  const auto below = session(10799);
  ASSERT_EQ(prompt_estimate("", below), 10799u);
  const auto none = compact_context_to_budget("", below, 12000, false, 90);
  EXPECT_FALSE(none.autocompact_triggered);
  EXPECT_EQ(none.autocompact_status, "none");
  EXPECT_EQ(none.after, 10799u);
  EXPECT_TRUE(same_messages(none.messages, below));
  // Must be checked before the second compaction, which writes its line to the same log.
  EXPECT_EQ(log().find("context_compaction"), std::string::npos);

  const auto at = session(10800);
  const auto triggered = compact_context_to_budget("", at, 12000, true, 90);
  EXPECT_TRUE(triggered.autocompact_triggered);
  // Reaching the trigger sets the flag but not the status, so the two have to be read separately;
  // "none" goes with an unchanged list here.
  EXPECT_EQ(triggered.autocompact_status, "none");
  EXPECT_EQ(triggered.after, 10800u);
  EXPECT_TRUE(same_messages(triggered.messages, at));
  expect_figures_consistent(triggered, "", at, 0);
  // Matched as a substring, so what comes before it on the line is free, but the names, order and
  // spelling of the fields are fixed.
  EXPECT_NE(log().find("[INFO] [llm] context_compaction retry_mode=true trigger=10800 budget=12000 "
                       "before_est_tokens=10800 after_est_tokens=10800 dropped_oldest=0 kept_messages=4"),
            std::string::npos)
      << log();
}

// Walking back from the end, the tail grows until it holds both an assistant message and a user
// message with visible text, in either order. For q1, a1, q2, a2, q3 that is a2 and q3, so 2. If
// the walk never finds both, the whole list is protected. A list ending in three tool exchanges
// gets a tail of just those 6 messages, and the question before them stays outside.
TEST(CompactionTest, ProtectedTail) {
  struct Case {
    const char* name;
    std::vector<LlmMessage> messages;
    std::size_t tail;
  };
  // The escaped bytes in the blank case are an ideographic space, U+3000, so blank has to mean
  // Unicode white space and not only ASCII.
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"single message", {user("q")}, 1},
      {"three trailing exchanges, not the question before them",
       {user("old"), assistant("a"), user("q"), call("t1"), result("t1", "r"), call("t2"), result("t2", "r"),
        call("t3"), result("t3", "r")},
       6},
      {"answer followed by a question", {user("q1"), assistant("a1"), user("q2"), assistant("a2"), user("q3")}, 2},
      {"question followed by an answer", {user("q1"), assistant("a1"), user("q2"), assistant("a2")}, 2},
      {"blank user text does not stop the walk", {user("q1"), assistant("a1"), user(" \t\xe3\x80\x80")}, 3},
      {"two questions then an answer before them", {assistant("a0"), user("q1"), user("q2")}, 3},
      {"only user questions: the whole list", {user("q1"), user("q2"), user("q3")}, 3},
      {"a results message without text does not stop the walk",
       {user("q0"), call("t1"), result("t1", "r"), assistant("a")}, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(protected_tail_length(c.messages), c.tail) << c.name;
}

// A tag pins a message when it appears in a text part of a user message; it need not open the
// text, and a closing tag is not required. The negative cases mark the limits: another role,
// another letter case, a tag in reasoning, or a context part with a different label.
TEST(CompactionTest, PinnedMessages) {
  struct Case {
    const char* name;
    LlmMessage message;
    bool pinned;
  };
  const std::vector<Case> cases = {
      {"history tail", user("x <history_tail>...</history_tail>"), true},
      {"context pack", user("<ucmf_context_pack>"), true},
      {"long-term memory", user("<long_term_memory>facts</long_term_memory>"), true},
      {"registry part", make_llm_message("user", {LlmContentPart::context("registry_v1", json::object())}), true},
      {"other context part", make_llm_message("user", {LlmContentPart::context("progress_v1", json::object())}),
       false},
      {"assistant with a history block", assistant("<history_tail>"), false},
      {"tag case matters", user("<HISTORY_TAIL>"), false},
      {"plain text", user("hello"), false},
      {"tag in reasoning only", make_llm_message("user", {LlmContentPart::reasoning("<long_term_memory>")}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pinned_context_message(c.message), c.pinned) << c.name;
}

// The second argument is a ratio, numerator then denominator. Applied to the message's text
// characters and rounded up, it gives one limit for its text and reasoning parts; the dots come on
// top of that limit.
TEST(CompactionTest, ShrinkMessage) {
  // 0.55 of a 10-character text keeps ceil(5.5) = 6 characters plus "...".
  EXPECT_EQ(text_of(shrink_message(user("0123456789"), {55, 100})), "012345...");
  // With a ratio of one the limit equals the length, so no dots are added.
  EXPECT_EQ(text_of(shrink_message(user("0123456789"), {1, 1})), "0123456789");

  // Ratio 0: every non-empty text and reasoning part becomes "..."; tool uses and context
  // parts stay as they are.
  const LlmMessage mixed = make_llm_message(
      "assistant", {LlmContentPart::text("hello"), LlmContentPart::text(""), LlmContentPart::reasoning("why"),
                    LlmContentPart::tool_use("t1", "files", json{{"path", "a.txt"}}),
                    LlmContentPart::context("progress_v1", json{{"step", 2}})});
  // Parts are cut in place. The empty text keeps its slot and gets no dots, so the indexes used
  // below stay valid.
  const LlmMessage zero = shrink_message(mixed, {0, 1});
  EXPECT_EQ(zero.role, "assistant");
  ASSERT_EQ(zero.parts.size(), 5u);
  EXPECT_EQ(text_of(zero, 0), "...");
  EXPECT_EQ(text_of(zero, 1), "");
  EXPECT_EQ(text_of(zero, 2), "...");
  EXPECT_EQ(zero.parts[3].get<LlmToolUsePart>()->input, (json{{"path", "a.txt"}}));
  EXPECT_EQ(zero.parts[4].get<LlmContextPart>()->payload, (json{{"step", 2}}));

  // The tool-use characters count towards the text limit without being cut, so a short
  // text beside a large input stays whole at moderate ratios.
  const LlmMessage with_input = make_llm_message(
      "assistant", {LlmContentPart::text("short text"), LlmContentPart::tool_use("t1", "files", json{{"content", std::string(400, 'x')}})});
  EXPECT_EQ(text_of(shrink_message(with_input, {1, 4})), "short text");

  // The limit is per message but applies to each text part separately.
  const LlmMessage two = make_llm_message("user", {LlmContentPart::text("aaaaaaaaaa"), LlmContentPart::text("bbbbbbbbbb")});
  // The two parts add up to 20 characters, so half gives a limit of 10, which is exactly the
  // length of each part. Nothing is cut although the ratio asks for half.
  const LlmMessage half = shrink_message(two, {1, 2});
  EXPECT_EQ(text_of(half, 0), "aaaaaaaaaa");
  EXPECT_EQ(text_of(half, 1), "bbbbbbbbbb");

  // Characters, not bytes.
  EXPECT_EQ(text_of(shrink_message(user("\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe4\xb8\xad"), {1, 2})),
            "\xe4\xb8\xad\xe6\x96\x87...");
}

// Tool results and context payloads share a character total of their own, but only the result is
// cut. The payload still raises the limit: from the result alone it would be 10, with the
// payload's 104 characters it is 21.
TEST(CompactionTest, ShrinkMessageFitsToolResultsToThePayloadLimit) {
  const json content = std::string(100, 'r');
  const json payload = {{"k", std::string(96, 'p')}};  // 104 characters of compact JSON
  const LlmMessage m = make_llm_message(
      "user", {LlmContentPart::tool_result("t1", content, true), LlmContentPart::context("registry_v1", payload)});
  const LlmMessage shrunk = shrink_message(m, {1, 10});  // P = 204, limit ceil(20.4) = 21
  const auto* r = shrunk.parts[0].get<LlmToolResultPart>();
  ASSERT_NE(r, nullptr);
  // The id has to survive the cut because it links the result to its call, and a shortened error
  // must still be marked as one.
  EXPECT_EQ(r->tool_use_id, "t1");
  EXPECT_EQ(r->is_error, true);
  // Compared with the fitting function's own output and not with a fixed text, so only the limit
  // of 21 is tied down here, not the way a result is abbreviated.
  EXPECT_EQ(r->content, fit_tool_result_to_budget(content, 21));
  EXPECT_LT(json_value_text(r->content).size(), 100u);
  EXPECT_EQ(shrunk.parts[1].get<LlmContextPart>()->payload, payload);
}

TEST(CompactionTest, HistoryBlocksGoThroughTheRenderer) {
  const std::string block = "<history_tail>" + std::string(40, 'h') + "</history_tail>";  // 69 characters
  // Default: cut like any other text.
  EXPECT_EQ(text_of(shrink_message(user(block), {1, 2})), truncate_chars(block, 35));

  // Declared outside the inner scope because the fake fills it by reference and it is read after
  // the fake is gone.
  std::vector<std::pair<std::string, std::size_t>> calls;
  {
    ScopedContextPackRenderer fake([&](std::string_view text, std::size_t max_chars) {
      calls.emplace_back(std::string(text), max_chars);
      return std::string("<history_tail>rendered</history_tail>");
    });
    // The block's 69 characters and the 31 plain ones add up to 100; a quarter of that becomes the
    // limit for both parts.
    const LlmMessage shrunk = shrink_message(
        make_llm_message("user", {LlmContentPart::text(block), LlmContentPart::text(std::string(31, 'p'))}), {1, 4});
    EXPECT_EQ(text_of(shrunk, 0), "<history_tail>rendered</history_tail>");
    EXPECT_EQ(text_of(shrunk, 1), std::string(25, 'p') + "...");  // T = 100, limit 25
  }
  // One call only: the plain text part was truncated without going through the renderer.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, block);
  EXPECT_EQ(calls[0].second, 25u);
  // The previous renderer is back once the fake goes out of scope.
  EXPECT_EQ(render_context_pack(block, 10), truncate_chars(block, 10));
}

TEST(CompactionTest, DropLoopKeepsToolExchangesTogether) {
  const std::string big(4000, 'x');
  // Dropping a large call takes its small result along, although the call alone would
  // have been enough to fit.
  const std::vector<LlmMessage> pair = {call("t1", json{{"path", big}}), result("t1", "ok"), assistant("a"),
                                        user("q"), assistant("answer")};
  // The trigger is 900, and the call's path alone is 1000 tokens, so the first stage has to drop
  // something.
  const auto c = compact_context_to_budget("sys", pair, 1000, false, 90);
  EXPECT_TRUE(c.autocompact_triggered);
  EXPECT_EQ(c.dropped_oldest, 2u);
  // The short "a" stays although it is outside the tail, because dropping stops as soon as the
  // estimate is within the trigger.
  ASSERT_EQ(c.messages.size(), 3u);
  EXPECT_EQ(text_of(c.messages[1]), "q");
  EXPECT_EQ(text_of(c.messages[2]), "answer");
  EXPECT_FALSE(c.fallback_used);
  expect_figures_consistent(c, "sys", pair, 0);
  EXPECT_LE(c.after, c.trigger);

  // A result whose call is gone is dropped alone.
  const std::vector<LlmMessage> orphan = {result("t0", big), assistant("a"), user("q"), assistant("answer")};
  const auto o = compact_context_to_budget("sys", orphan, 1000, false, 90);
  EXPECT_EQ(o.dropped_oldest, 1u);
  ASSERT_EQ(o.messages.size(), 3u);
  EXPECT_EQ(o.messages[0].role, "assistant");
  expect_figures_consistent(o, "sys", orphan, 0);
}

// The oldest candidate's results sit in the protected tail: nothing is dropped and the
// rounds shrink the tool result instead.
TEST(CompactionTest, ExchangeReachingIntoTheTailIsNotDropped) {
  // The added text makes this results message count as a user message with text, so the tail walk
  // stops here and the call stays outside. The drop loop may not split the exchange, so it has to
  // leave the call alone too.
  LlmMessage results = result("t1", std::string(8000, 'r'));
  results.parts.push_back(LlmContentPart::text("and a follow-up question"));
  const std::vector<LlmMessage> input = {call("t1"), results, assistant("answer")};
  ASSERT_EQ(protected_tail_length(input), 2u);
  const auto c = compact_context_to_budget("", input, 1000, false, 90);
  EXPECT_EQ(c.dropped_oldest, 0u);
  ASSERT_EQ(c.messages.size(), 3u);
  EXPECT_TRUE(is_tool_exchange_pair(c.messages[0], c.messages[1]));
  // Marks that the shrinking rounds ran, which is the only way left to reduce this prompt.
  EXPECT_TRUE(c.fallback_used);
  EXPECT_LT(c.after, c.before);
  expect_figures_consistent(c, "", input, 0);
}

// Each of the four long messages takes at least 750 tokens, more than the whole trigger of 600, so
// all four must go. They lie between pinned ones, so the loop has to step over a pinned message
// instead of stopping there, and the survivors must keep their order.
TEST(CompactionTest, PinnedMessagesSurviveTheDropLoop) {
  const std::string big(3000, 'o');
  const std::vector<LlmMessage> input = {
      user("<long_term_memory>likes tea</long_term_memory>"),
      user("old question " + big),
      make_llm_message("user", {LlmContentPart::context("registry_v1", json{{"tools", {"files"}}})}),
      assistant("old answer " + big),
      user("<history_tail>turn 1</history_tail>"),
      call("t1", json{{"q", big}}),
      result("t1", big),
      user("new question"),
      assistant("new answer"),
  };
  const auto c = compact_context_to_budget("", input, 600, false, 100);
  ASSERT_EQ(c.messages.size(), 5u);
  EXPECT_EQ(c.dropped_oldest, 4u);
  EXPECT_EQ(text_of(c.messages[0]), "<long_term_memory>likes tea</long_term_memory>");
  EXPECT_EQ(c.messages[1].parts[0].get<LlmContextPart>()->label, "registry_v1");
  EXPECT_EQ(text_of(c.messages[2]), "<history_tail>turn 1</history_tail>");
  EXPECT_EQ(text_of(c.messages[3]), "new question");
  EXPECT_FALSE(c.fallback_used);
  expect_figures_consistent(c, "", input, 0);
}

// With everything before the tail pinned, the rounds run; they cut a long-term memory
// block but spare the history block and the registry part.
TEST(CompactionTest, RoundsSpareHistoryAndRegistryOnly) {
  const std::string memory = "<long_term_memory>" + std::string(4000, 'm') + "</long_term_memory>";
  const std::string history = "<history_tail>" + std::string(400, 'h') + "</history_tail>";
  const json registry = {{"tools", std::string(400, 'r')}};
  const std::vector<LlmMessage> input = {
      user(memory), user(history), make_llm_message("user", {LlmContentPart::context("registry_v1", registry)}),
      assistant("answer"), user("question")};
  // The memory block takes about 1000 tokens, twice the trigger of 500. Pins and the two-message
  // tail leave nothing to drop, and being pinned guards a message against dropping but not, by
  // itself, against being cut.
  const auto c = compact_context_to_budget("", input, 500, false, 100);
  EXPECT_EQ(c.dropped_oldest, 0u);
  ASSERT_EQ(c.messages.size(), 5u);
  EXPECT_TRUE(c.fallback_used);
  EXPECT_LT(text_of(c.messages[0]).size(), memory.size());
  EXPECT_EQ(text_of(c.messages[1]), history);
  EXPECT_EQ(c.messages[2].parts[0].get<LlmContextPart>()->payload, registry);
  expect_figures_consistent(c, "", input, 0);
}

TEST(CompactionTest, OlderPlainMessagesShrinkInProportion) {
  // Two older plain messages of 1000 characters each and a protected exchange at the end.
  const std::vector<LlmMessage> input = {user(std::string(1000, 'a')), assistant(std::string(1000, 'b')),
                                         user("q"), assistant("a")};
  // Estimate 4 * 8 + 250 + 250 + 1 + 1 = 534; trigger 400; excess 134 of m = 516.
  const auto c = compact_context_to_budget("", input, 400, false, 100);
  // The worked numbers below hold only for this estimate, so a change in the estimator stops the
  // test here and not at a puzzling text mismatch.
  ASSERT_EQ(c.before, 534u);
  // ratio 382/516 of 1000 characters: ceil(740.3) = 741 characters plus "...", 194 tokens
  // a message; 406 is still above 400, so the oldest one is dropped after the shrink.
  EXPECT_EQ(c.dropped_oldest, 1u);
  // What is left is 194 + 9 + 9 = 212 tokens. The shrink comes before the drop, so the survivor
  // stays cut even though uncut it would also have fitted, at 258 + 18 = 276.
  ASSERT_EQ(c.messages.size(), 3u);
  EXPECT_EQ(text_of(c.messages[0]), std::string(741, 'b') + "...");
  EXPECT_EQ(text_of(c.messages[1]), "q");
  expect_figures_consistent(c, "", input, 0);
  EXPECT_LE(c.after, 400u);
}

TEST(CompactionTest, FitWithToolSchema) {
  const std::vector<LlmMessage> small = {user(std::string(400, 'a')), assistant(std::string(400, 'b')),
                                         user("q"), assistant("a")};  // 234 tokens
  // The brackets, key and quotes take 10 characters, so chars must be at least 10; a smaller value
  // would wrap in the unsigned subtraction.
  const auto tools_of = [](std::size_t chars) {  // compact JSON of chars characters
    return json::array({json{{"n", std::string(chars - 10, 'x')}}});
  };
  struct Case {
    const char* name;
    std::uint64_t budget;
    std::size_t tool_chars;
    bool triggered;
    std::string status;
    bool shrunk;
    bool over_budget;
  };
  // In the second case the 234 tokens exceed the trigger of 225. The first stage gets down to 123,
  // and with 100 for the schema that makes 223, so the fit has nothing left to do. In the third,
  // 234 + 300 is over the budget of 400, so the messages must shrink to 100, yet the flag stays
  // false. In the last, 234 + 400 stays over budget and the messages are left as they are.
  const std::vector<Case> cases = {
      {"messages and tools fit", 1000, 40, false, "none", false, false},
      // Compaction drops down to 123 tokens; target 225 - 100 leaves room for them.
      {"compacted messages fit beside the schema", 300, 400, true, "success", true, false},
      // Trigger 300 is not above the schema of 300, so the target is 400 - 300.
      {"a schema of at least the trigger targets budget minus schema", 400, 1200, false, "none", true, false},
      {"a schema of at least the budget leaves target 0", 400, 1600, false, "none", false, true},
  };
  for (const auto& c : cases) {
    // Every case needs a fresh record, since the fit rewrites it in place.
    ContextCompaction record = compact_context_to_budget("", small, c.budget, false, 75);
    const json tools = tools_of(c.tool_chars);
    fit_history_blocks_to_budget(record, tools, "");
    EXPECT_EQ(record.autocompact_triggered, c.triggered) << c.name;
    EXPECT_EQ(record.autocompact_status, c.status) << c.name;
    EXPECT_EQ(record.after < record.before, c.shrunk) << c.name;
    EXPECT_EQ(record.total_prompt_over_budget, c.over_budget) << c.name;
    expect_figures_consistent(record, "", small, estimate_text_tokens(tools.dump()));
  }

  // Triggered by the messages alone and then handed a schema as large as the budget:
  // nothing more is shrunk and the status is "failed".
  const std::vector<LlmMessage> large = {user(std::string(4000, 'a')), assistant("a"), user("q"), assistant("b")};
  ContextCompaction triggered = compact_context_to_budget("", large, 600, false, 75);
  ASSERT_TRUE(triggered.autocompact_triggered);
  // Copied between the two stages so that the comparison below concerns the fit alone. The schema
  // of 2400 / 4 = 600 tokens uses up the whole budget and leaves a target of 0.
  const auto before_fit = triggered.messages;
  fit_history_blocks_to_budget(triggered, tools_of(2400), "");
  EXPECT_EQ(triggered.autocompact_status, "failed");
  EXPECT_TRUE(triggered.total_prompt_over_budget);
  EXPECT_TRUE(same_messages(triggered.messages, before_fit));
}

TEST(CompactionTest, FitStatuses) {
  // Triggered with nothing to send: an "after" of 0 is a failure.
  ContextCompaction empty = compact_context_to_budget("", {}, 0, false, 90);
  // Budget 0 gives trigger 0, and an estimate of 0 reaches it because the comparison is inclusive.
  EXPECT_TRUE(empty.autocompact_triggered);
  fit_history_blocks_to_budget(empty, json::array(), "");
  EXPECT_EQ(empty.autocompact_status, "failed");

  // A tool list that cannot be written counts 0 tokens.
  ContextCompaction plain = compact_context_to_budget("", {user("hi")}, 1000, false, 90);
  // The byte 0xff is not valid UTF-8, so dumping this list throws. The fit has to absorb that and
  // carry on with a schema of 0.
  fit_history_blocks_to_budget(plain, json::array({std::string("bad \xff utf-8")}), "");
  EXPECT_EQ(plain.tool_schema, 0u);
  EXPECT_EQ(plain.autocompact_status, "none");

  // Only the rounds can bring this down (all in the tail): "fallback".
  const std::vector<LlmMessage> tail_only = {assistant(std::string(2000, 'a')), user(std::string(2000, 'q'))};
  ContextCompaction rounds = compact_context_to_budget("", tail_only, 400, false, 100);
  fit_history_blocks_to_budget(rounds, json::array(), "");
  EXPECT_TRUE(rounds.fallback_used);
  EXPECT_EQ(rounds.autocompact_status, "fallback");
  EXPECT_LE(rounds.total_after, 400u);
  // An empty array still dumps to two characters, which round up to 1 token. The expected schema
  // is therefore 1, and the messages may take only 399 of the 400.
  expect_figures_consistent(rounds, "", tail_only, 1);

  // Beside a large schema the history block is rebuilt for ceil(2029 x 300 / 534) = 1140
  // characters; a renderer that keeps within that budget makes it fit.
  const std::string history = "<history_tail>" + std::string(2000, 'h') + "</history_tail>";
  const std::vector<LlmMessage> with_history = {user(history), user("q"), assistant("a")};
  std::vector<std::size_t> budgets;
  // Records the limit it is given and uses about half of it. For 1140 that is 570 letters plus 29
  // tag characters, 599 in all: 150 tokens, 158 as a message and 176 with the two short ones.
  ScopedContextPackRenderer renderer([&](std::string_view, std::size_t max_chars) {
    budgets.push_back(max_chars);
    return "<history_tail>" + std::string(max_chars / 2, 'h') + "</history_tail>";
  });
  // The trigger is 9000 and the messages alone are 516 + 9 + 9 = 534, so this stage does nothing.
  // The schema of 34800 / 4 = 8700 lifts the total to 9234, so it is the fit that sets the flag,
  // with 9000 - 8700 = 300 left for the messages.
  ContextCompaction fitted = compact_context_to_budget("", with_history, 10000, false, 90);
  ASSERT_FALSE(fitted.autocompact_triggered);
  fit_history_blocks_to_budget(fitted, json::array({json{{"d", std::string(34790, 'x')}}}), "");
  EXPECT_EQ(fitted.tool_schema, 8700u);
  EXPECT_TRUE(fitted.autocompact_triggered);
  // A single entry shows that the first rebuild was enough and the block was not rendered again.
  EXPECT_EQ(budgets, std::vector<std::size_t>{1140});
  EXPECT_EQ(fitted.autocompact_status, "success");
  EXPECT_FALSE(fitted.fallback_used);
  EXPECT_EQ(text_of(fitted.messages[0]), "<history_tail>" + std::string(570, 'h') + "</history_tail>");
  EXPECT_LE(fitted.after, 300u);
}

// The question of the step (the latest user message with a text the user wrote) goes out
// whole from every stage, whatever else has to give way: older turns, a memory block after
// it, its own earlier tool exchanges, and a budget below the system prompt and tools.
TEST(CompactionTest, TheQuestionSurvivesEveryStage) {
  const std::string question =
      "Say hello for the bar check. Then list what you would need from me to compare two patent families, "
      "and keep the answer short.";
  // Also in the user role and placed after the question, so taking the last user message for the
  // question would pick this one. It has no text part, which is what tells them apart.
  const LlmMessage transcript =
      make_llm_message("user", {LlmContentPart::context("transcript_v1", json{{"retained_message_count", 1}})});
  // System prompt and tools together exceed 15000 tokens. At a budget of 12000 no cut in the
  // messages can make the request fit, so those cases must end as "failed" with the question still
  // whole.
  const std::string system(28000, 's');                          // 7000 tokens
  const json tools = json::array({json{{"d", std::string(33560, 't')}}});  // 8392 tokens
  // One turn is 763 + 1513 = 2276 tokens, so nine turns come to 20484.
  const auto history = [](int turns) {
    std::vector<LlmMessage> out;
    for (int i = 0; i < turns; ++i) {
      out.push_back(user("Earlier question " + std::to_string(i) + " " + std::string(3000, 'q')));
      out.push_back(assistant("Earlier answer " + std::to_string(i) + " " + std::string(6000, 'a')));
    }
    return out;
  };
  const auto with = [](std::vector<LlmMessage> list, std::vector<LlmMessage> more) {
    for (auto& m : more) list.push_back(std::move(m));
    return list;
  };
  // A question made of two text parts: the attachment list belongs to it and has to survive along
  // with the first part.
  LlmMessage two_parts = user(question);
  two_parts.parts.push_back(LlmContentPart::text("Attached file handles:\n1. notes.txt -> @upload:notes_txt_1_0a1b2c3d"));

  struct Case {
    const char* name;
    std::vector<LlmMessage> messages;
    std::size_t question_at;  // in the input
    std::uint64_t budget;
    std::optional<std::string> status;  // none: whatever the rounds reach, the rest gave way
    bool over_budget;
  };
  // The tenth turn at 36000 needs the second stage. The trigger is 32400, while system prompt and
  // messages come to about 27500 and pass the first stage unchanged; only the tools push the total
  // over, so the older turns give way in the fit.
  const std::vector<Case> cases = {
      // Before: the rounds cut the question to its first two letters.
      {"first turn, budget below the system prompt and tools", {user(question), transcript}, 0, 12000, "failed",
       true},
      {"first turn at the default budget", {user(question), transcript}, 0, 64000, "none", false},
      {"tenth turn: older turns give way", with(history(9), {user(question), transcript}), 18, 36000, {}, false},
      {"tenth turn below the fixed parts", with(history(9), {user(question), transcript}), 18, 12000, "failed", true},
      {"a memory block after the question is not the question",
       with(history(2), {user(question), user("<long_term_memory>" + std::string(20000, 'm') + "</long_term_memory>"),
                         transcript}),
       4, 20000, {}, false},
      {"the question before its own tool exchanges is never dropped",
       with(history(6), {two_parts, call("t1", json{{"path", "@session/"}}), result("t1", std::string(8000, 'r')),
                         call("t2"), result("t2", std::string(8000, 'r'))}),
       12, 30000, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LlmMessage& asked = c.messages.at(c.question_at);
    ContextCompaction record = compact_context_to_budget(system, c.messages, c.budget, false, 90);
    fit_history_blocks_to_budget(record, tools, system);
    expect_figures_consistent(record, system, c.messages, estimate_text_tokens(tools.dump()));
    if (c.status) {
      EXPECT_EQ(record.autocompact_status, *c.status);
    } else {
      // Without a fixed status the case still has to prove that something gave way, or an
      // untouched prompt would pass.
      EXPECT_TRUE(record.autocompact_triggered);
      EXPECT_LT(record.after, record.before);
    }
    EXPECT_EQ(record.total_prompt_over_budget, c.over_budget);
    // Compares the role and every part, so a shortened question, or one that lost its second part,
    // is not found.
    const auto kept = std::find_if(record.messages.begin(), record.messages.end(),
                                   [&](const LlmMessage& m) { return same_messages({m}, {asked}); });
    EXPECT_NE(kept, record.messages.end()) << "the question is not in the request whole";
  }
}

// A question above half the budget is cut alone to the longest head that fits in half the
// budget; the rest of the prompt is fitted as before and the request fits.
TEST(CompactionTest, AQuestionAboveHalfTheBudgetIsCutToHalf) {
  const json tools = json::array({json{{"d", std::string(33560, 't')}}});
  const std::string system(28000, 's');
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t budget;
  };
  std::string mixed;
  // The loop yields 13334 three-byte characters and 26666 pairs of letters: 66666 characters in
  // 93334 bytes. Counting or cutting by bytes would give a different head.
  for (int i = 0; i < 40000; ++i) mixed += (i % 3 == 0) ? "\xe4\xb8\xad" : "ab";
  const std::vector<Case> cases = {
      {"400 KB of ASCII at the default budget", std::string(400 * 1024, 'x'), 64000},
      {"400 KB at 12000", std::string(400 * 1024, 'x'), 12000},
      {"mixed scripts count by characters", mixed, 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LlmMessage> input = {assistant("earlier answer"), user(c.text),
                                           make_llm_message("user", {LlmContentPart::context("transcript_v1", json::object())})};
    ContextCompaction record = compact_context_to_budget(system, input, c.budget, false, 90);
    fit_history_blocks_to_budget(record, tools, system);
    expect_figures_consistent(record, system, input, estimate_text_tokens(tools.dump()));
    ASSERT_EQ(record.messages.size(), 3u);
    const std::string sent = text_of(record.messages[1]);
    // Stops the case here on failure, because the subtraction on the next line needs at least
    // three characters.
    ASSERT_TRUE(sent.ends_with("...")) << sent.size();
    const std::string head = sent.substr(0, sent.size() - 3);
    EXPECT_TRUE(c.text.starts_with(head));
    // For the ASCII text at 64000, half is 32000 tokens. Less 8 for the message that leaves 31992
    // x 4 = 127968 characters, three of them dots, so the head has 127965.
    EXPECT_LE(estimate_message_tokens(record.messages[1]), c.budget / 2);
    // The longest such head: one character more would not fit.
    const std::size_t chars = scalar_count(head);
    // truncate_chars appends the dots as well, so both sides are measured alike. One more
    // character in the ASCII case makes 127969, which rounds up to 31993 tokens and 32001 with the
    // message.
    EXPECT_GT(estimate_message_tokens(user(truncate_chars(c.text, chars + 1))), c.budget / 2);
    // The 30000 case checks only the cut itself; its status is left open.
    if (c.budget == 64000) {
      EXPECT_EQ(record.autocompact_status, "success");
      EXPECT_LE(record.total_after, c.budget);
    } else if (c.budget == 12000) {
      EXPECT_EQ(record.autocompact_status, "failed");
      EXPECT_TRUE(record.total_prompt_over_budget);
    }
  }
  // At exactly half the budget it goes out whole.
  const std::string half(4 * (1000 - 8), 'h');
  // The question counts 992 + 8 = 1000 tokens, exactly half of 2000, so the limit is inclusive.
  // The answer's 2008 tokens have to give way instead.
  ContextCompaction record = compact_context_to_budget("", {user(half), assistant(std::string(8000, 'a'))}, 2000,
                                                       false, 90);
  EXPECT_TRUE(record.autocompact_triggered);
  EXPECT_EQ(text_of(record.messages[0]), half);
}

// A generated long session: whatever the budget, the figures match a recomputation, the
// caller's list is untouched, every kept tool call is followed by its results (and the
// reverse), every pinned message is kept, and success or fallback mean the prompt fits.
TEST(CompactionTest, GeneratedSessionInvariants) {
  // The standard fixes the output of mt19937 for a given seed, and the values are reduced with a
  // plain modulo instead of a library distribution, so the session is the same on every platform.
  std::mt19937 rng(20261217);
  const auto words = [&](std::size_t n) {
    // Characters of two, three and four bytes are mixed in, so code that counts or cuts by bytes
    // would show up in the figures.
    static const std::vector<std::string> vocabulary = {"alpha", "beta", "\xe4\xb8\xad\xe6\x96\x87", "gamma", "delta",
                                                        "\xc3\xa9t\xc3\xa9", "files", "\xf0\x9f\x98\x80"};
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += vocabulary[rng() % vocabulary.size()] + " ";
    return out;
  };
  std::vector<LlmMessage> input;
  input.push_back(user("<long_term_memory>" + words(50) + "</long_term_memory>"));
  input.push_back(make_llm_message("user", {LlmContentPart::context("registry_v1", json{{"tools", words(20)}})}));
  int call_id = 0;
  while (input.size() < 1000) {
    // A pass adds two or four messages, so the list could jump from 298 to 302 and miss this size.
    // Changing the seed or the draws can lose the history block; the check for three pinned
    // messages below catches that.
    if (input.size() == 300) input.push_back(user("<history_tail>" + words(400) + "</history_tail>"));
    input.push_back(user(words(5 + rng() % 60)));
    if (rng() % 3 == 0) {
      const std::string id = "call_" + std::to_string(call_id++);
      LlmMessage use = call(id, json{{"path", words(3)}, {"content", words(rng() % 40)}});
      // Puts reasoning in front so that the tool use is not the first part, and pairing has to
      // look further into the message.
      use.parts.insert(use.parts.begin(), LlmContentPart::reasoning(words(10)));
      input.push_back(std::move(use));
      input.push_back(result(id, json{{"rows", words(10 + rng() % 200)}, {"ok", true}}));
    }
    input.push_back(assistant(words(5 + rng() % 80)));
  }
  // Taken before the first compaction. The same input feeds all 15 runs below, so a change made by
  // one of them would spoil the rest.
  const std::vector<LlmMessage> pristine = clone_messages(input);
  const std::string system = "You are helpful. " + words(30);
  const json tools = json::array({json{{"name", "files"}, {"description", words(40)}}});

  std::size_t pinned_in_input = 0;
  for (const auto& m : input) pinned_in_input += is_pinned_context_message(m) ? 1 : 0;
  ASSERT_EQ(pinned_in_input, 3u);

  // The budgets run from less than the pinned messages need up to one the session never reaches. A
  // percentage of 0 runs as 75 because of the clamp.
  for (std::uint64_t budget : {100ull, 2000ull, 12000ull, 40000ull, 10000000ull}) {
    for (std::uint32_t pct : {0u, 90u, 100u}) {
      ContextCompaction c = compact_context_to_budget(system, input, budget, false, pct);
      // The schema is 0 at this point because the tool list is counted only by the fit; the same
      // check is repeated after it with the real figure.
      expect_figures_consistent(c, system, input, 0);
      // The drop loop never removes a pinned message; only the rounds may cut one down.
      if (!c.fallback_used) {
        std::size_t pinned = 0;
        for (const auto& m : c.messages) pinned += is_pinned_context_message(m) ? 1 : 0;
        EXPECT_EQ(pinned, pinned_in_input) << budget << " " << pct;
      }
      // From 12000 up, dropping old messages is enough for the first stage, so the rounds must not
      // start.
      if (budget >= 12000) {
        EXPECT_FALSE(c.fallback_used) << budget;
      }
      fit_history_blocks_to_budget(c, tools, system);
      const std::uint64_t schema = estimate_text_tokens(tools.dump());
      expect_figures_consistent(c, system, input, schema);
      EXPECT_EQ(c.total_prompt_over_budget, c.total_after > budget);
      ASSERT_TRUE(same_messages(input, pristine));

      std::size_t registry = 0;
      for (std::size_t i = 0; i < c.messages.size(); ++i) {
        const auto& m = c.messages[i];
        // In this session only the registry message consists of a single context part, so it can
        // be counted without reading its label. Unlike the pinned count above, this one is checked
        // even when the rounds ran.
        registry += (m.parts.size() == 1 && m.parts[0].is<LlmContextPart>()) ? 1 : 0;
        if (m.has_tool_use()) {
          // Must abort and not merely report, since the next line reads the following message; the
          // check for a preceding message works the same way.
          ASSERT_LT(i + 1, c.messages.size());
          EXPECT_TRUE(is_tool_exchange_pair(m, c.messages[i + 1])) << "call without results at " << i;
        }
        if (m.has_tool_result()) {
          ASSERT_GT(i, 0u);
          EXPECT_TRUE(is_tool_exchange_pair(c.messages[i - 1], m)) << "results without call at " << i;
        }
      }
      EXPECT_EQ(registry, 1u);

      if (c.autocompact_status == "success" || c.autocompact_status == "fallback") {
        EXPECT_LE(c.total_after, budget);
        // The trigger is the target only while the schema is smaller than it. With a larger schema
        // the fit aims at the budget, so just the wider bound above applies.
        if (c.trigger > schema) {
          EXPECT_LE(c.total_after, c.trigger);
        }
        // Neither status may be reported for a prompt that was left as it was.
        EXPECT_LT(c.after, c.before);
      }
      if (budget == 12000) {
        EXPECT_TRUE(c.autocompact_triggered);
        EXPECT_GT(c.dropped_oldest, 0u);
      }
      // Even at 75 percent the trigger is 7500000, far above this session, so both stages must
      // leave it alone.
      if (budget == 10000000) {
        EXPECT_EQ(c.autocompact_status, "none");
      }
    }
  }
}

}  // namespace
}  // namespace halvet
