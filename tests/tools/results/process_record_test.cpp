/*
 * Pins how a process entry is compacted into a short record: usable fields are copied or
 * shortened, and an entry that yields none gives no record. One table drives
 * compact_exec_process_record and compares the complete outcome.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/process_record.h"

namespace halvet {
namespace {

TEST(ExecProcessRecord, CompactRecordTable) {
  struct Case {
    const char* name;
    Json entry;
    // Empty when no record is expected at all, which differs from an empty object.
    std::optional<Json> expected;
  };
  // In the full row stdin_open is text, not a boolean, and finished_at_ms is null, so both vanish.
  // The blank stdout_preview gives way to stdout, cut from 300 to 280 letters plus dots. Of four
  // env_keys only A and B count.
  const std::vector<Case> cases = {
      {"not an object", Json("p1"), std::nullopt},
      {"nothing usable", Json::parse(R"({"process_id": " ", "pid": null, "env_keys": [" "], "other": 1})"),
       std::nullopt},
      {"every field",
       Json{{"process_id", " p1 "}, {"status", "running"}, {"command", "npm"}, {"args", {"run", "dev server"}},
            {"cwd_ref", "@session"}, {"registry_scope", "session"}, {"background", true}, {"stdin_open", "yes"},
            {"orphaned", false}, {"pid", 42}, {"started_at_ms", 1}, {"finished_at_ms", nullptr}, {"exit_code", "0"},
            {"bytes_written", 7}, {"env_keys", {"A", " ", 3, "B"}}, {"message", std::string(250, 'm')},
            {"stdout_preview", " "}, {"stdout", std::string(300, 'o')}, {"stderr_preview", "err"}},
       Json{{"process_id", "p1"}, {"status", "running"}, {"command_preview", "npm run \"dev server\""},
            {"cwd_ref", "@session"}, {"registry_scope", "session"}, {"background", true}, {"orphaned", false},
            {"pid", 42}, {"started_at_ms", 1}, {"exit_code", "0"}, {"bytes_written", 7}, {"env_keys_count", 2},
            {"message", std::string(240, 'm') + "..."}, {"stdout_preview", std::string(280, 'o') + "..."},
            {"stderr_preview", "err"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_exec_process_record(c.entry), c.expected) << c.name;
}

}  // namespace
}  // namespace halvet
