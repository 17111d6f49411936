#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/isolated_home.h"
#include "tools/tool_skill_authoring/capability_traces.h"

namespace halvet {
namespace {

using nlohmann::json;

class CapabilityTracesTest : public testing::IsolatedHomeTest {
 protected:
  CapabilityTracesTest() : IsolatedHomeTest({.log_profile = "support"}) {}
};

TEST_F(CapabilityTracesTest, KeepsTheNewest200AndWritesTheWholeList) {
  LiveSessionRuntime runtime;
  runtime.folder = home_.path() / "session";
  std::filesystem::create_directories(runtime.folder);
  for (int i = 1; i <= 201; ++i)
    persist_capability_traces(new_capability_trace_context("skill-creator", " create ", "req", i), runtime,
                              i % 2 ? CapabilityTraceStatus::executed : CapabilityTraceStatus::skipped,
                              i == 201 ? std::optional<std::string>("skill=`x`") : std::nullopt);
  const std::string text = testing::slurp(runtime.folder / kCapabilityTracesFileName);
  const nlohmann::ordered_json file = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(file.size(), 200u);
  EXPECT_EQ(file.front()["step"], 2);
  EXPECT_EQ(file.front()["status"], "skipped");
  EXPECT_EQ(file.back().dump(),
            R"({"name":"skill-creator","action":" create ","request_id":"req","step":201,"status":"executed",)"
            R"("detail":"skill=`x`"})");
  EXPECT_EQ(text.substr(0, 15), "[\n  {\n    \"name");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(runtime.capability_traces.size(), 200u);
}

TEST_F(CapabilityTracesTest, AFailedWriteIsLoggedAndTheTraceKept) {
  LiveSessionRuntime runtime;
  runtime.folder = home_.path() / "missing" / "session";
  persist_capability_traces(new_capability_trace_context("skill-creator", "update", "req", 1), runtime,
                            CapabilityTraceStatus::failed, std::string());
  EXPECT_EQ(runtime.capability_traces.size(), 1u);
  EXPECT_NE(home_.log_text().find("[skill-authoring] Failed to persist internal capability traces: "),
            std::string::npos);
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
