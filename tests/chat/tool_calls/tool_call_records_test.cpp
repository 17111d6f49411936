/*
 * Checks the records that stand in for a tool result when a call is rejected or fails. A malformed
 * call carries its marker inside its own arguments: the reason is read first and decides whether
 * the call is malformed at all, then the other marker fields are read, and both go into the record
 * and a log line. Calls with empty arguments get a smaller record. The last test turns error texts
 * from the dispatcher into records with an error, a code and a hint.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/tool_calls/tool_call_records.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

class ToolCallRecordsTest : public testing::IsolatedHomeTest {
 protected:
  ToolCallRecordsTest() : IsolatedHomeTest({.log_profile = "debug"}) {}
};

TEST_F(ToolCallRecordsTest, MarkerWithOnlyTheFlagGivesTheDefaultsAndLogsThem) {
  const LlmToolCall call{"call_1", "files", Json{{"__malformed_tool_call", true}}};
  const auto reason = malformed_reason(call.arguments);
  ASSERT_TRUE(reason);
  // The optional reason must be tested before it is dereferenced, since an empty one means that
  // the call is not malformed.
  const Json record = malformed_call_record(call, *reason, read_malformed_marker(call.arguments));
  EXPECT_EQ(to_json_text(record),
            R"({"category":"invalid_arguments","error":"Tool call rejected - malformed arguments",)"
            R"("hint":"Retry with valid JSON arguments for this tool call.","reason":"invalid_tool_arguments",)"
            R"("repaired":false,"retryable":true})");
  EXPECT_NE(home_.log_text().find("[chat] Rejecting malformed tool call 'files' (id=call_1) provider=unknown "
                                  "tool_name=files reason=invalid_tool_arguments raw_arguments_len=0 repaired=false "
                                  "strict_fallback_used=false"),
            std::string::npos);
}

TEST_F(ToolCallRecordsTest, MarkerFieldsAndTheirFallbacks) {
  // The two empty strings check that a present but empty text is kept rather than replaced by its
  // default. "__retryable" is a text here, not a boolean, so it is ignored and the default of true
  // stays.
  const Json marker{{"__malformed_tool_call", true},
                    {"__reason", ""},
                    {"__category", ""},
                    {"__retryable", "false"},
                    {"__repaired", true},
                    {"__provider", "acme"},
                    {"__strict_fallback_used", false},
                    {"__tool_name", "FILES"},
                    {"__action_hint", "WrItE"},
                    {"__path_hint", "out.html"},
                    {"raw_arguments_len", 4096}};
  // The call's name differs from the marker's "__tool_name", so the record and the log show which
  // one wins: FILES, from the marker.
  const LlmToolCall call{"c", "files_alias", marker};
  const Json record = malformed_call_record(call, *malformed_reason(marker), read_malformed_marker(marker));
  EXPECT_EQ(record["reason"], "");
  EXPECT_EQ(record["category"], "");
  EXPECT_EQ(record["retryable"], true);
  EXPECT_EQ(record["repaired"], true);
  EXPECT_EQ(record["provider"], "acme");
  EXPECT_EQ(record["strict_fallback_used"], false);
  EXPECT_EQ(record["tool_name"], "FILES");
  EXPECT_EQ(record["action_hint"], "WrItE");
  EXPECT_EQ(record["path_hint"], "out.html");
  EXPECT_EQ(record["raw_arguments_len"], 4096);
  // "FILES" and "WrItE" still select the long hint for file writes, as case is ignored in that
  // choice, though the record repeats both exactly as given.
  EXPECT_TRUE(record["hint"].get<std::string>().starts_with("Retry with valid JSON arguments. For large files"));
  EXPECT_NE(home_.log_text().find("provider=acme tool_name=FILES reason= raw_arguments_len=4096 repaired=true "
                                  "strict_fallback_used=false"),
            std::string::npos);

  // A negative number, a fraction and a text are all refused as a length. The field then stays
  // unset and is left out of the record, not reported as 0.
  for (const Json& length : {Json(-1), Json(2.5), Json("9")}) {
    Json odd = marker;
    odd["raw_arguments_len"] = length;
    EXPECT_FALSE(read_malformed_marker(odd).raw_arguments_len) << length.dump();
    EXPECT_FALSE(malformed_call_record(call, "r", read_malformed_marker(odd)).contains("raw_arguments_len"));
  }
}

TEST(MalformedMarker, OnlyTheBooleanTrueFlagMarksACall) {
  // With the flag set, a reason that is not a text falls back to the default, as the 3 does. The
  // flag must be the boolean itself, so "true" and 1 do not count, and a marker inside an array is
  // not looked for.
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {Json{{"__malformed_tool_call", true}, {"__reason", "cut off"}}, "cut off"},
      {Json{{"__malformed_tool_call", true}, {"__reason", 3}}, "invalid_tool_arguments"},
      {Json{{"__malformed_tool_call", false}}, std::nullopt},
      {Json{{"__malformed_tool_call", "true"}}, std::nullopt},
      {Json{{"__malformed_tool_call", 1}}, std::nullopt},
      {Json::array({Json{{"__malformed_tool_call", true}}}), std::nullopt},
  };
  for (const auto& [arguments, reason] : cases) EXPECT_EQ(malformed_reason(arguments), reason) << arguments.dump();
  // Arguments that are no object are read as a marker with nothing set instead of raising an
  // error.
  EXPECT_EQ(read_malformed_marker(Json("x")), MalformedToolCallMarker{});
  EXPECT_EQ(malformed_category_or_default(std::nullopt), "invalid_arguments");
}

TEST(MalformedMarker, RetryHintTable) {
  const std::string plain = "Retry with valid JSON arguments for this tool call.";
  // The long hint needs the files tool together with append or write. Case does not matter, but
  // the name is not trimmed, so " files" gets the plain hint, as do begin_write and a missing
  // action.
  const std::vector<std::tuple<std::string, std::optional<std::string>, bool>> cases = {
      {"files", "append", true}, {"FILES", "Write", true}, {"files", "begin_write", false},
      {"files", std::nullopt, false}, {"exec", "write", false}, {" files", "write", false},
  };
  for (const auto& [tool, action, transactional] : cases) {
    const std::string hint = malformed_retry_hint(tool, action);
    EXPECT_EQ(hint != plain, transactional) << tool << " " << action.value_or("-");
    if (transactional) {
      EXPECT_NE(hint.find("files.materialize with artifact_ref"), std::string::npos);
    }
  }
}

TEST_F(ToolCallRecordsTest, EmptyArgumentsRecordLogsAWarningWordAtInfo) {
  // The whole record is compared, so it holds the error alone, without the reason, hint or retry
  // fields of a malformed call.
  EXPECT_EQ(empty_arguments_record(LlmToolCall{"c", "exec", Json::object()}),
            (Json{{"error", "Tool call rejected - empty or missing arguments"}}));
  EXPECT_NE(home_.log_text().find("[chat] WARNING: Rejecting malformed tool call 'exec' with empty input"),
            std::string::npos);
}

TEST(ToolErrorRecord, FromDispatcherErrorTexts) {
  // A prefix counts as a code only in the form of GOOD_CODE: Bad_code and NOCODE are dropped. A
  // text error_code inside the object beats the prefix, but a 5 does not. A text error is kept as
  // it is; otherwise the first usable text fills it, trimmed, so " disk full " gives "disk full"
  // while reason keeps its spaces. Failing that, the code is used, and then the general message. A
  // suggestion is also copied to hint. Input without a JSON object, such as "GOOD_CODE: [1,2]",
  // becomes the error unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"FILES_NOT_FOUND: no such file", R"({"error":"FILES_NOT_FOUND: no such file"})"},
      {R"(WRITE_FAILED: {"reason":" disk full "})", R"({"error":"disk full","error_code":"WRITE_FAILED","reason":" disk full "})"},
      {R"({"error_code":"X_Y","suggestion":" try again "})",
       R"({"error":"try again","error_code":"X_Y","hint":"try again","suggestion":" try again "})"},
      {"Bad_code: {}", R"({"error":"Tool execution failed"})"},
      {"NOCODE: {}", R"({"error":"Tool execution failed"})"},
      {"GOOD_CODE: {}", R"({"error":"GOOD_CODE","error_code":"GOOD_CODE"})"},
      {R"(GOOD_CODE: {"error_code":5})", R"({"error":"GOOD_CODE","error_code":"GOOD_CODE"})"},
      {R"(GOOD_CODE: {"error":" kept ","error_code":"OWN_CODE"})", R"({"error":" kept ","error_code":"OWN_CODE"})"},
      {R"(GOOD_CODE: {"error":{"x":1},"message":"m"})", R"({"error":"m","error_code":"GOOD_CODE","message":"m"})"},
      {R"(GOOD_CODE: {"hint":"h","reason":"  "})", R"({"error":"h","error_code":"GOOD_CODE","hint":"h","reason":"  "})"},
      {"GOOD_CODE: [1,2]", R"({"error":"GOOD_CODE: [1,2]"})"},
      {"  \n ", R"({"error":"  \n "})"},
      {R"(  {"error":"plain"}  )", R"({"error":"plain"})"},
  };
  for (const auto& [text, record] : cases) EXPECT_EQ(to_json_text(tool_error_record(text)), record) << text;
}

}  // namespace
}  // namespace halvet
