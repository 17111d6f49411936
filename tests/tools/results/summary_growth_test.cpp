// The summary a result carries to the model stays small beside the result: for large
// results of the tools that return the most, the message built with the summary in the
// result is at most 8 KiB longer than the one built without it.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/results/summary_values.h"
#include "tools/results/tool_result_forms.h"
#include "tools/results/tool_result_summary.h"

namespace halvet {
namespace {

// The result as the turn hands it on: its own summary keys kept, the computed ones added.
Json with_summary(const LlmToolCall& call, Json result) {
  Json digest = summary::summarize_tool_result(call.name, call.arguments, result);
  auto own = result.find("result_summary");
  if (own != result.end() && own->is_object()) {
    summary::merge_json_object(*own, std::move(digest));
  } else {
    result["result_summary"] = std::move(digest);
  }
  return result;
}

TEST(SummaryGrowth, TheSummaryAddsAtMostEightKilobytesToTheMessage) {
  const std::string five_mib(5u << 20, 'x');
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "line " + std::to_string(i) + " of a long file\n";
  const std::string guidance(20000, 'g');
  struct Case {
    const char* label;
    LlmToolCall call;
    Json result;
  };
  const Case cases[] = {
      {"python run with 5 MiB of output",
       {"c1", "python", Json{{"action", "run"}, {"script", "print('x' * 5242880)"}}},
       Json{{"success", true}, {"exit_code", 0}, {"stdout", five_mib}, {"duration_ms", 10}}},
      {"files cat of a 5 MiB file",
       {"c2", "files", Json{{"action", "cat"}, {"path_ref", "@session/big.txt"}}},
       Json{{"content", five_mib}, {"lines", 1}, {"truncated", false}, {"path", "/tmp/big.txt"}}},
      {"files read of many lines",
       {"c3", "files", Json{{"action", "head"}, {"path_ref", "@session/long.txt"}}},
       Json{{"content", lines}, {"lines", 20000}, {"range", "1-20000"}}},
      {"web_fetch of a 5 MiB page",
       {"c4", "web_fetch", Json{{"url", "https://example.com/big"}}},
       Json{{"url", "https://example.com/big"}, {"title", "Big"}, {"content", five_mib}, {"content_type", "text/html"}}},
      {"skills create with long guidance",
       {"c5", "skills", Json{{"action", "create"}, {"name", "weekly-report"}}},
       Json{{"action", "create"},
            {"success", true},
            {"skill", "weekly-report"},
            {"validation", {{"ok", true}, {"warnings", Json::array({"w1", "w2"})}}},
            {"structure_validation", {{"ok", true}}},
            {"changed_paths", Json::array({"SKILL.md", "scripts/run.py"})},
            {"authoring_guidance", guidance}}},
  };
  const LiveSessionRuntime session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bare = build_tool_result_envelope(session, "r", 1, c.call, c.result, std::nullopt).dump();
    const std::string summarised =
        build_tool_result_envelope(session, "r", 1, c.call, with_summary(c.call, c.result), std::nullopt).dump();
    std::cout << "summary growth, " << c.label << ": " << static_cast<long long>(summarised.size() - bare.size())
              << " bytes\n";
    EXPECT_LE(summarised.size(), bare.size() + 8192) << summarised.size() << " against " << bare.size();
    // The summary reached the message at all.
    EXPECT_NE(summarised.find("result_summary"), std::string::npos);
  }
}

}  // namespace
}  // namespace halvet
