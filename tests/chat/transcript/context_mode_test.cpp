// The full or minimal prompt choice under each pressure.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "chat/transcript/context_mode.h"

namespace halvet {
namespace {

TEST(ContextMode, Decisions) {
  using P = ContextPressure;
  struct Row {
    const char* name;
    ContextModeSignals signals;
    bool minimal;
    int full_score;
    int minimal_score;
    std::vector<std::string_view> reasons;
  };
  // Filled by position, so the eight flags and then the pressure must follow the order of the
  // struct's fields.
  ContextModeSignals all{true, true, true, true, true, true, true, true, P::relaxed};
  // Under tight pressure the sides are scored. Minimal starts at 3 and gains 2 each for tool and
  // memory load; a first turn gives full 4 and an early session 5. So early with tools is 5
  // against 5, and a tie goes to full. Relaxed and critical skip the scoring and report 255
  // against 0 for the fixed choice.
  const Row rows[] = {
      {"tight, tool heavy", {.tool_heavy = true, .context_pressure = P::tight}, true, 0, 5,
       {"context_pressure_tight", "tool_heavy"}},
      {"tight, first turn and tool heavy", {.first_turn = true, .tool_heavy = true, .context_pressure = P::tight},
       true, 4, 5, {"context_pressure_tight", "tool_heavy"}},
      {"tight, early, tool and memory heavy",
       {.early_session = true, .tool_heavy = true, .memory_heavy = true, .context_pressure = P::tight}, true, 5, 7,
       {"context_pressure_tight", "tool_heavy", "memory_heavy"}},
      {"tight, first turn added",
       {.first_turn = true, .early_session = true, .tool_heavy = true, .memory_heavy = true,
        .context_pressure = P::tight},
       false, 9, 7, {"first_turn", "early_session"}},
      {"tight tie", {.early_session = true, .tool_heavy = true, .context_pressure = P::tight}, false, 5, 5,
       {"early_session"}},
      {"tight, nothing set", {.context_pressure = P::tight}, true, 0, 3, {"context_pressure_tight"}},
      {"tight, full without its own flags",
       {.complex_planning = true, .deep_read_pressure_high = true, .working_context_rich = true,
        .context_pressure = P::tight},
       false, 6, 3, {"complex_planning", "deep_read_pressure_high", "working_context_rich"}},
      {"relaxed, every flag", all, false, 255, 0,
       {"first_turn", "early_session", "complex_planning", "verification_risk_high", "deep_read_pressure_high",
        "working_context_rich"}},
      {"relaxed, nothing set", {}, false, 255, 0, {"default_full"}},
      {"critical, nothing set", {.context_pressure = P::critical}, true, 0, 255, {"context_pressure_critical"}},
      {"critical, both heavy", {.tool_heavy = true, .memory_heavy = true, .context_pressure = P::critical}, true, 0,
       255, {"context_pressure_critical", "memory_heavy", "tool_heavy"}},
  };
  for (const Row& row : rows) {
    // Relaxed pressure must choose full even with both heavy flags set, and critical must choose
    // minimal with nothing set.
    const ContextModeDecision d = choose_context_mode(row.signals);
    EXPECT_EQ(d.minimal, row.minimal) << row.name;
    EXPECT_EQ(d.full_score, row.full_score) << row.name;
    EXPECT_EQ(d.minimal_score, row.minimal_score) << row.name;
    // Compares order as well as content. Only the winning side's reasons are listed, and critical
    // puts `memory_heavy` before `tool_heavy` while tight does the opposite.
    EXPECT_EQ(d.reasons, row.reasons) << row.name;
  }
}

}  // namespace
}  // namespace halvet
