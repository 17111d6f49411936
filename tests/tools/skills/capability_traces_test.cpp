#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/isolated_home.h"
#include "tools/skills/capability_traces.h"

namespace halvet {
namespace {

using nlohmann::json;

// The log lines at level INFO that report a failed trace write.
std::size_t count_trace_failures(const std::string& log) {
  std::size_t count = 0;
  std::size_t begin = 0;
  while (begin < log.size()) {
    std::size_t end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + begin, end - begin);
    if (line.find("INFO") != std::string_view::npos &&
        line.find("[skill-authoring] Failed to persist internal capability traces: ") != std::string_view::npos)
      ++count;
    begin = end + 1;
  }
  return count;
}

class CapabilityTracesTest : public testing::IsolatedHomeTest {
 protected:
  CapabilityTracesTest() : IsolatedHomeTest({.log_profile = "support"}) {}
};

TEST_F(CapabilityTracesTest, KeepsTheNewest200AndWritesTheWholeList) {
  LiveSessionRuntime runtime;
  runtime.folder = home_.path() / "session";
  std::filesystem::create_directories(runtime.folder);
  for (int i = 1; i <= 250; ++i)
    persist_capability_traces(new_capability_trace_context("skill-creator", " create ", "req", i), runtime,
                              i % 2 ? CapabilityTraceStatus::executed : CapabilityTraceStatus::skipped,
                              i == 250 ? std::optional<std::string>("skill=`x`") : std::nullopt);
  const std::string text = testing::slurp(runtime.folder / kCapabilityTracesFileName);
  const nlohmann::ordered_json file = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(file.size(), 200u);
  EXPECT_EQ(file.front()["step"], 51);
  EXPECT_EQ(file.front()["status"], "executed");
  EXPECT_EQ(file.back().dump(),
            R"({"name":"skill-creator","action":" create ","request_id":"req","step":250,"status":"skipped",)"
            R"("detail":"skill=`x`"})");
  EXPECT_EQ(text.substr(0, 15), "[\n  {\n    \"name");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(runtime.capability_traces.size(), 200u);
}

TEST_F(CapabilityTracesTest, AFailedWriteIsLoggedAndTheTraceKept) {
  // A missing session folder, and a folder where the file should be.
  const std::filesystem::path blocked = home_.path() / "blocked";
  std::filesystem::create_directories(blocked / kCapabilityTracesFileName);
  for (const std::filesystem::path& folder : {home_.path() / "missing" / "session", blocked}) {
    LiveSessionRuntime runtime;
    runtime.folder = folder;
    const std::size_t logged = count_trace_failures(home_.log_text());
    for (int i = 1; i <= 2; ++i)
      persist_capability_traces(new_capability_trace_context("skill-creator", "update", "req", i), runtime,
                                CapabilityTraceStatus::failed, std::string());
    EXPECT_EQ(runtime.capability_traces.size(), 2u);
    EXPECT_EQ(count_trace_failures(home_.log_text()), logged + 2) << folder;
  }
}

TEST(CapabilityTraceEntryTest, StatusNamesAndNullDetail) {
  const std::vector<std::pair<CapabilityTraceStatus, std::string>> names = {
      {CapabilityTraceStatus::rewrote, "rewrote"},
      {CapabilityTraceStatus::executed, "executed"},
      {CapabilityTraceStatus::failed, "failed"},
      {CapabilityTraceStatus::skipped, "skipped"}};
  for (const auto& [status, name] : names) {
    const CapabilityTraceEntry entry{"n", "a", "r", 3, status, std::nullopt};
    EXPECT_EQ(to_json_text(entry.to_json()),
              R"({"name":"n","action":"a","request_id":"r","step":3,"status":")" + name + R"(","detail":null})");
  }
}

}  // namespace
}  // namespace halvet
