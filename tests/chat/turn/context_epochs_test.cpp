/*
 * Checks how a context epoch id is formed and when one is started on a session runtime. A request
 * id is reduced to a slug, joined with a step number, and stored in the runtime's checkpoint by
 * either trigger: loss in the step projection or a finished autocompact. Both triggers share that
 * stored id, so once it is set neither replaces it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "chat/turn/context_epochs.h"

namespace halvet {
namespace {

// Gives nullopt both when there is no checkpoint and when the checkpoint has no epoch id, so
// callers can compare it directly with a start function's result.
std::optional<std::string> stored_epoch(const LiveSessionRuntime& runtime) {
  return runtime.context_checkpoint ? runtime.context_checkpoint->current_epoch_id : std::nullopt;
}

TEST(ContextEpochsTest, RequestSlug) {
  // Letters are lowercased and each run of other bytes becomes one dash, trimmed at the ends;
  // "request" stands in when nothing is left. The cut at 64 comes before the last trim: 63 a's
  // plus "-bcd" is cut after the dash, which is then dropped, leaving 63. The split literal keeps
  // "b" out of the hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  ABC--def__9  ", "abc-def-9"},
      {"Req 42_A", "req-42-a"},
      {"?!.,;", "request"},
      {"", "request"},
      {"é-x", "x"},
      {"a\xC3\xA9" "b", "a-b"},
      {std::string(81, 'Q'), std::string(64, 'q')},
      {std::string(63, 'a') + "-bcd", std::string(63, 'a')},
      {"trailing!!", "trailing"},
  };
  for (const auto& [id, slug] : cases) {
    SCOPED_TRACE(id);
    const std::string got = epoch_request_slug(id);
    EXPECT_EQ(got, slug);
    EXPECT_LE(got.size(), 64u);
    // front and back need a non-empty slug, which the "request" fallback provides.
    EXPECT_NE(got.front(), '-');
    EXPECT_NE(got.back(), '-');
  }
  EXPECT_EQ(context_epoch_id("Req 42_A", 3), "ctx-req-42-a-step3");
  // Step numbers start at 1, so step 0 is raised to 1 while 3 above is kept.
  EXPECT_EQ(context_epoch_id("r", 0), "ctx-r-step1");
}

TEST(ContextEpochsTest, StepProjectionStartsAnEpochOnAnyLossOnce) {
  struct Case {
    const char* label;
    bool fit;
    std::uint64_t dropped, lost, compacted;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"nothing lost", false, 0, 0, 0, false},
      {"payload fit", true, 0, 0, 0, true},
      {"dropped message", false, 1, 0, 0, true},
      {"lost tool pair", false, 0, 2, 0, true},
      {"compacted pack", false, 0, 0, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh runtime per case is needed, since an epoch stored by one case would block the next.
    LiveSessionRuntime runtime;
    const auto id = start_context_epoch(runtime, "Req 1", 0, c.fit, c.dropped, c.lost, c.compacted);
    EXPECT_EQ(id.has_value(), c.starts);
    // Also covers the case without loss: both sides are nullopt, so nothing was stored.
    EXPECT_EQ(stored_epoch(runtime), id);
    if (c.starts) {
      EXPECT_EQ(*id, "ctx-req-1-step1");
    }
  }

  LiveSessionRuntime runtime;
  StepMessages step;
  step.context.lost_tool_pair_count = 1;
  EXPECT_EQ(start_context_epoch(runtime, "r", 2, step), std::optional<std::string>("ctx-r-step2"));
  // The same loss at a later step starts nothing because an epoch is already stored, and a
  // successful autocompact is refused likewise.
  EXPECT_EQ(start_context_epoch(runtime, "r", 5, step), std::nullopt);
  EXPECT_EQ(start_context_epoch_on_autocompact(runtime, "r", 6, true, "success"), std::nullopt);
  EXPECT_EQ(stored_epoch(runtime), std::optional<std::string>("ctx-r-step2"));
}

TEST(ContextEpochsTest, AutocompactStartsAnEpochOnlyOnSuccessOrFallback) {
  struct Case {
    bool triggered;
    const char* status;
    bool starts;
  };
  // The status is trimmed but matched case-sensitively, so " success " starts an epoch and
  // "Success" does not. A good status without the trigger flag is not enough.
  const std::vector<Case> cases = {
      {true, " success ", true}, {true, "fallback", true}, {true, "Success", false},
      {true, "failed", false},   {false, "success", false}, {true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LiveSessionRuntime runtime;
    const auto id = start_context_epoch_on_autocompact(runtime, "Run 7", 4, c.triggered, c.status);
    EXPECT_EQ(id.has_value(), c.starts);
    EXPECT_EQ(stored_epoch(runtime), id);
    if (c.starts) {
      EXPECT_EQ(*id, "ctx-run-7-step4");
    }
  }
}

}  // namespace
}  // namespace halvet
