// The context settings: name precedence, parsing, floors and the one-time read.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "infra/context_settings.h"
#include "support/scoped_env.h"

namespace halvet {
namespace {

// The first name present in the snapshot decides, even if its value is then refused: "abc" under
// the first name gives the default 2200, not the 3000 under the fallback name. A later name counts
// only when the earlier ones are absent or not UTF-8.
TEST(ContextSettings, CountSettingsFromSnapshot) {
  struct Row {
    const char* name;
    EnvironmentSnapshot env;
    // A pointer to the reader lets one table cover several settings. The readers take the snapshot
    // as an argument, so these rows leave the process environment alone.
    std::uint64_t (*read)(const EnvironmentSnapshot&);
    std::uint64_t expected;
  };
  // A number below its floor gives the default and is not raised to the floor: 499 reads as 2200,
  // while 500 is accepted as it is. Blanks around the number and one leading plus are allowed.
  // 18446744073709551616 is 2^64, one more than 64 bits hold, so it falls back to 32000 instead of
  // wrapping to 0.
  const Row rows[] = {
      {"recovery default", {}, read_tool_recovery_max_chars, 2200},
      {"recovery fallback name", {{"TOOL_LEDGER_MAX_CHARS", "3000"}}, read_tool_recovery_max_chars, 3000},
      {"first name present but invalid",
       {{"TURN_TOOL_RECOVERY_MAX_CHARS", "abc"}, {"TOOL_LEDGER_MAX_CHARS", "3000"}},
       read_tool_recovery_max_chars,
       2200},
      {"first name not UTF-8 counts as absent",
       {{"TURN_TOOL_RECOVERY_MAX_CHARS", "\xff"}, {"TOOL_LEDGER_MAX_CHARS", "3000"}},
       read_tool_recovery_max_chars,
       3000},
      {"below floor", {{"TURN_TOOL_RECOVERY_MAX_CHARS", "499"}}, read_tool_recovery_max_chars, 2200},
      {"at floor", {{"TURN_TOOL_RECOVERY_MAX_CHARS", "500"}}, read_tool_recovery_max_chars, 500},
      {"blanks and plus", {{"TURN_TOOL_RECOVERY_MAX_CHARS", "  +750 "}}, read_tool_recovery_max_chars, 750},
      {"minus", {{"TURN_TOOL_RECOVERY_MAX_CHARS", "-750"}}, read_tool_recovery_max_chars, 2200},
      {"blank inside", {{"TURN_TOOL_RECOVERY_MAX_CHARS", "7 50"}}, read_tool_recovery_max_chars, 2200},
      {"lone plus", {{"TURN_TOOL_RECOVERY_MAX_CHARS", "+"}}, read_tool_recovery_max_chars, 2200},
      {"continuity first wins",
       {{"TURN_CONTEXT_PACK_MAX_CHARS", "5000"}, {"SESSION_CONTINUITY_MAX_CHARS", "9000"}},
       read_continuity_max_chars,
       5000},
      {"continuity third name", {{"ROLLING_SUMMARY_MARKDOWN_MAX_CHARS", "9000"}}, read_continuity_max_chars, 9000},
      {"continuity below floor", {{"TURN_CONTEXT_PACK_MAX_CHARS", "599"}}, read_continuity_max_chars, 2600},
      {"raw default", {}, read_tool_result_raw_context_max_chars, 32000},
      {"raw below floor", {{"TOOL_RESULT_RAW_CONTEXT_MAX_CHARS", "1199"}}, read_tool_result_raw_context_max_chars,
       32000},
      {"raw at floor", {{"TOOL_RESULT_RAW_CONTEXT_MAX_CHARS", "1200"}}, read_tool_result_raw_context_max_chars, 1200},
      {"raw beyond 64 bits",
       {{"TOOL_RESULT_RAW_CONTEXT_MAX_CHARS", "18446744073709551616"}},
       read_tool_result_raw_context_max_chars,
       32000},
      {"raw at 64-bit maximum",
       {{"TOOL_RESULT_RAW_CONTEXT_MAX_CHARS", "18446744073709551615"}},
       read_tool_result_raw_context_max_chars,
       UINT64_MAX},
  };
  for (const Row& row : rows) EXPECT_EQ(row.read(row.env), row.expected) << row.name;
}

// This setting has no default number, so a missing value and one below the floor both read as
// nullopt; callers must handle that case.
TEST(ContextSettings, MemoryBudgetIsOptional) {
  EXPECT_EQ(read_memory_context_max_chars({}), std::nullopt);
  EXPECT_EQ(read_memory_context_max_chars({{"MEMORY_CONTEXT_MAX_CHARS", "499"}}), std::nullopt);
  EXPECT_EQ(read_memory_context_max_chars({{"MEMORY_CONTEXT_MAX_CHARS", "100000"}}), 100000u);
}

TEST(ContextSettings, InjectModes) {
  struct Row {
    const char* name;
    EnvironmentSnapshot env;
    InjectMode (*read)(const EnvironmentSnapshot&);
    InjectMode expected;
  };
  // Words are matched without regard to case or outer blanks, and an unlisted word such as "yes"
  // means automatic. An empty value still counts as present, so it hides the "on" under the
  // fallback name.
  const Row rows[] = {
      {"unset", {}, read_tool_recovery_inject_mode, InjectMode::automatic},
      {"always with blanks", {{"TURN_TOOL_RECOVERY_INJECT_MODE", "  ALWAYS "}}, read_tool_recovery_inject_mode,
       InjectMode::on},
      {"Disabled", {{"TURN_TOOL_RECOVERY_INJECT_MODE", "Disabled"}}, read_tool_recovery_inject_mode,
       InjectMode::off},
      {"unlisted word", {{"TURN_TOOL_RECOVERY_INJECT_MODE", "yes"}}, read_tool_recovery_inject_mode,
       InjectMode::automatic},
      {"empty first beats fallback",
       {{"TURN_TOOL_RECOVERY_INJECT_MODE", ""}, {"TOOL_LEDGER_INJECT_MODE", "on"}},
       read_tool_recovery_inject_mode,
       InjectMode::automatic},
      {"fallback when first undefined", {{"TOOL_LEDGER_INJECT_MODE", "true"}}, read_tool_recovery_inject_mode,
       InjectMode::on},
      {"second of three before third",
       {{"SESSION_CONTINUITY_INJECT_MODE", "off"}, {"ROLLING_SUMMARY_INJECT_MODE", "on"}},
       read_continuity_inject_mode,
       InjectMode::off},
      {"third alone", {{"ROLLING_SUMMARY_INJECT_MODE", "never"}}, read_continuity_inject_mode, InjectMode::off},
  };
  for (const Row& row : rows) EXPECT_EQ(row.read(row.env), row.expected) << row.name;
  // The printed name differs from the enumerator, since auto is a C++ keyword and cannot name one.
  EXPECT_EQ(inject_mode_name(InjectMode::automatic), "auto");
  EXPECT_EQ(parse_inject_mode(std::nullopt, std::nullopt), InjectMode::automatic);
}

TEST(ContextSettings, AccessorKeepsItsFirstValue) {
  ScopedEnv first("TURN_CONTEXT_PACK_MAX_CHARS", "7000");
  // The accessor may have been called earlier in this process, so the test takes whatever value it
  // gives and does not expect 7000.
  const std::uint64_t seen = continuity_max_chars();
  // The new value must differ from the one seen, or the check below would pass even if the
  // accessor read the environment again. If 7000 was seen, 8000 is set; otherwise 7000 stands.
  ScopedEnv changed("TURN_CONTEXT_PACK_MAX_CHARS", seen == 7000 ? "8000" : "7000");
  EXPECT_EQ(continuity_max_chars(), seen);
}

}  // namespace
}  // namespace halvet
