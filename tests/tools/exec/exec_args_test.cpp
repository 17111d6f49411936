#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/exec/exec_args.h"

namespace halvet {
namespace {

using nlohmann::json;

TEST(ExecArgsTest, ReadingRefusesWhatDoesNotFitAndNamesTheFirstKeyInOrder) {
  struct Case {
    const char* name;
    json value;
    const char* needle;  // a part of the reader's message; empty: the reading succeeds
  };
  const Case cases[] = {
      {"minimal", {{"action", "run"}}, ""},
      {"unknown keys ignored", {{"action", "run"}, {"cwd", 5}, {"Command", true}}, ""},
      {"nulls are absent", {{"action", "run"}, {"args", nullptr}, {"env", nullptr}, {"background", nullptr}}, ""},
      {"array", json::array({1}), "struct ExecToolArgs"},
      {"string", "run", "struct ExecToolArgs"},
      {"missing action", json::object(), "missing field `action`"},
      {"null action", {{"action", nullptr}}, "null"},
      {"timeout as string", {{"action", "run"}, {"timeout_sec", "30"}}, "string"},
      {"timeout fraction", {{"action", "run"}, {"timeout_sec", 30.0}}, "floating point"},
      {"timeout negative", {{"action", "run"}, {"timeout_sec", -1}}, "-1"},
      {"args holds a number", {{"action", "run"}, {"args", json::array({"a", 1})}}, "integer"},
      {"args as one string", {{"action", "run"}, {"args", "a b"}}, "string"},
      {"env value number", {{"action", "run"}, {"env", {{"A", 1}}}}, "integer"},
      {"env as array", {{"action", "run"}, {"env", json::array()}}, "sequence"},
      {"background as string", {{"action", "run"}, {"background", "true"}}, "string"},
      {"list with numeric process_id", {{"action", "list"}, {"process_id", 7}}, "integer"},
      {"lineage confidence number", {{"action", "run"}, {"lineage_confidence", 3}}, "integer"},
      // args sorts before timeout_sec: its problem is the one reported.
      {"first key wins", {{"action", "run"}, {"timeout_sec", -1}, {"args", 7}}, "integer `7`"},
      // A missing action is named only when every present field was well formed.
      {"bad field before missing action", {{"args", 7}}, "integer `7`"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_exec_tool_args(c.value);
    if (std::string(c.needle).empty()) {
      EXPECT_TRUE(parsed) << c.name << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_NE(parsed.error().find(c.needle), std::string::npos) << c.name << ": " << parsed.error();
    }
  }
}

TEST(ExecArgsTest, KeepsValuesAsGivenAndLineageAnyJson) {
  auto parsed = parse_exec_tool_args({{"action", "Run"},
                                      {"command", "  ls "},
                                      {"args", json::array({" a ", ""})},
                                      {"env", json::object()},
                                      {"timeout_sec", 30},
                                      {"derived_from", {{"x", 1}}}});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->action, "Run");
  EXPECT_EQ(parsed->command, "  ls ");
  EXPECT_EQ(parsed->args, (std::vector<std::string>{" a ", ""}));
  EXPECT_EQ(parsed->timeout_sec, 30u);
  ASSERT_TRUE(parsed->env);
  EXPECT_TRUE(parsed->env->empty());
  EXPECT_EQ(parsed->lineage.derived_from, json({{"x", 1}}));
}

TEST(ExecArgsTest, RequiredTextOfEachAction) {
  struct Case {
    const char* action;
    std::optional<std::string> value;
    const char* expected;  // the trimmed text or the message
    bool ok;
  };
  const Case cases[] = {
      {"run", "  ls  ", "ls", true},
      {"run", "   ", "EXEC_ARGS_INVALID: run requires non-empty command", false},
      {"run", std::nullopt, "EXEC_ARGS_INVALID: run requires non-empty command", false},
      {"status", "\t", "EXEC_ARGS_INVALID: status requires process_id", false},
      {"write", std::nullopt, "EXEC_ARGS_INVALID: write requires process_id", false},
      {"stop", "", "EXEC_ARGS_INVALID: stop requires process_id", false},
      {"stop", " exec-1 ", "exec-1", true},
      {"list", std::nullopt, "", true},
  };
  for (const Case& c : cases) {
    auto text = exec_required_text(c.action, c.value);
    ASSERT_EQ(text.has_value(), c.ok) << c.action;
    EXPECT_EQ(c.ok ? *text : text.error(), c.expected) << c.action;
  }
}

TEST(ExecArgsTest, StdinPayloadTable) {
  struct Case {
    std::optional<std::string> text;
    bool newline;
    bool close;
    std::optional<std::string> payload;
    bool ok;
  };
  const Case cases[] = {
      {"abc", false, false, "abc", true},     {"abc", true, true, "abc\n", true},
      {"", true, false, "\n", true},          {std::nullopt, true, false, "\n", true},
      {std::nullopt, false, true, std::nullopt, true}, {"  ", false, false, "  ", true},
      {std::nullopt, false, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto payload = build_stdin_payload(c.text, c.newline, c.close);
    ASSERT_EQ(payload.has_value(), c.ok) << c.text.value_or("<none>");
    if (c.ok) EXPECT_EQ(*payload, c.payload);
    else
      EXPECT_EQ(payload.error(),
                "EXEC_ARGS_INVALID: write requires non-empty stdin_text, append_newline=true, or close_stdin=true");
  }
}

TEST(ExecArgsTest, EffectiveTimeoutIsClamped) {
  EXPECT_EQ(effective_exec_timeout(std::nullopt), 120u);
  EXPECT_EQ(effective_exec_timeout(0), 1u);
  EXPECT_EQ(effective_exec_timeout(30), 30u);
  EXPECT_EQ(effective_exec_timeout(5000), 1800u);
  EXPECT_EQ(effective_exec_timeout(86400), 1800u);
}

}  // namespace
}  // namespace halvet
