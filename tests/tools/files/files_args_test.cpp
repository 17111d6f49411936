/*
 * Checks how JSON tool arguments become typed records and which exact error text comes back when
 * they don't. Each table row or call parses a JSON literal, hands it to a parser and compares the
 * returned fields or the whole error string, so any change of wording in a parser shows up here.
 * The general parser takes an object or a positional array; the append, finish, abort and begin
 * parsers are given objects with their own required fields. The last test covers the action name
 * extracted for logging, which falls back to a fixed word instead of failing.
 */
#include "tools/files/files_args.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

// Returns the error of a parse that must fail. If the parse succeeds, the check records a failure
// with the dumped value and the empty string returned makes the caller's comparison fail too,
// without reading an error that isn't there.
std::string fs_args_error(const Json& value) {
  auto r = parse_fs_args(value);
  EXPECT_FALSE(r) << value.dump();
  return r ? std::string() : r.error();
}

TEST(ParseFsArgs, FailureTemplatesAndKeyOrder) {
  // Rows pair an input with its full error. Numbers are judged by JSON type, not by value: 20.0
  // and 1e3 are floating point and refused as a type, while -5 is an integer and refused as a
  // value. In the last row the array has the right length, so the null at index 1, the place of
  // path_ref, is what fails.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({})", "missing field `action`"},
      {R"({"action":"ls"})", "missing field `path_ref`"},
      {R"({"Action":"ls","path_ref":"@session"})", "missing field `action`"},
      {R"({"action":"ls","path_ref ":"@session"})", "missing field `path_ref`"},
      {R"({"action":null,"path_ref":"@session"})", "invalid type: null, expected a string"},
      // The first offending key in byte order decides; a bad type beats a missing field.
      {R"({"action":1,"path_ref":2})", "invalid type: integer `1`, expected a string"},
      {R"({"path_ref":"@s","lines":"20"})", "invalid type: string \"20\", expected usize"},
      {R"({"action":"head","path_ref":"@s","lines":20.0})", "invalid type: floating point `20.0`, expected usize"},
      {R"({"action":"head","path_ref":"@s","lines":10.0})", "invalid type: floating point `10.0`, expected usize"},
      {R"({"action":"head","path_ref":"@s","lines":1e3})", "invalid type: floating point `1000.0`, expected usize"},
      {R"({"action":"head","path_ref":"@s","lines":true})", "invalid type: boolean `true`, expected usize"},
      {R"({"action":"head","path_ref":"@s","lines":-5})", "invalid value: integer `-5`, expected usize"},
      {R"({"action":"rm","path_ref":"@s","recursive":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"action":"rm","path_ref":"@s","recursive":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"action":"cp","path_ref":"@s","dest_ref":[1]})", "invalid type: sequence, expected a string"},
      {R"({"action":"cp","content":{},"path_ref":"@s"})", "invalid type: map, expected a string"},
      {R"("ls")", "invalid type: string \"ls\", expected struct FsArgs"},
      {R"(null)", "invalid type: null, expected struct FsArgs"},
      {R"(["ls","@s"])", "invalid length 2, expected struct FsArgs with 17 elements"},
      {R"([])", "invalid length 0, expected struct FsArgs with 17 elements"},
      {R"(["ls",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs_args_error(Json::parse(c.json)), c.error) << c.json;
}

TEST(ParseFsArgs, ObjectAndPositionalFormsReadAlike) {
  const Json object = Json::parse(R"({"action":"grep","path_ref":"@session/a","pattern":"x","lines":0,
      "offset":18446744073709551615,"recursive":false,"dest_ref":null,"unknown":{"deep":[1]},"max_matches":3})");
  Json array = Json::array({"grep", "@session/a", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "x", 0,
                            18446744073709551615ULL, nullptr, false, nullptr, nullptr, nullptr, 3});
  for (const Json& value : {object, array}) {
    auto r = parse_fs_args(value);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->action, "grep");
    EXPECT_EQ(r->path_ref, "@session/a");
    EXPECT_EQ(r->pattern, "x");
    EXPECT_EQ(r->lines, 0u);
    EXPECT_EQ(r->offset, 18446744073709551615ULL);
    EXPECT_EQ(r->recursive, false);
    EXPECT_FALSE(r->dest_ref);
    EXPECT_EQ(r->max_matches, 3u);
    EXPECT_FALSE(r->end_offset);
  }
  // One element more makes 18. An array that is too long has its own wording, different from the
  // one for arrays that are too short.
  array.push_back(nullptr);
  EXPECT_EQ(fs_args_error(array), "invalid length 18, expected fewer elements in array");
  // An empty path_ref counts as present; the parser refuses a missing key, not an empty string.
  auto empty_path = parse_fs_args(Json::parse(R"({"action":"ls","path_ref":""})"));
  ASSERT_TRUE(empty_path);
  EXPECT_EQ(empty_path->path_ref, "");
}

TEST(ParseTransactionalArgs, RecordsAndTheirFailures) {
  // append: with and without write_id, null included.
  auto append = parse_append_write_args(Json::parse(R"({"action":"append","write_id":"fw_1","content":"","sequence":0})"));
  ASSERT_TRUE(append) << append.error();
  EXPECT_EQ(append->sequence, 0u);
  // A null write_id is a wrong type, not a missing field. The number is reported as u64 here,
  // where the general parser says usize.
  const struct {
    const char* json;
    const char* error;
  } append_cases[] = {
      {R"({"write_id":null,"content":"a","sequence":1})", "invalid type: null, expected a string"},
      {R"({"write_id":"w","sequence":1})", "missing field `content`"},
      {R"({"content":"a","sequence":1})", "missing field `write_id`"},
      {R"({"write_id":"w","content":"a"})", "missing field `sequence`"},
      {R"({"write_id":"w","content":"a","sequence":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"write_id":"w","content":"a","sequence":"1"})", "invalid type: string \"1\", expected u64"},
  };
  for (const auto& c : append_cases) {
    auto r = parse_append_write_args(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }

  // Null is accepted for this optional field and reads as absent, unlike null in a required one.
  auto finish = parse_finish_write_args(Json::parse(R"({"write_id":"w","expected_sha256":null})"));
  ASSERT_TRUE(finish);
  EXPECT_FALSE(finish->expected_sha256);
  EXPECT_EQ(parse_abort_write_args(Json::parse(R"({"path_ref":"x"})")).error(), "missing field `write_id`");

  // A string in lines would fail the general parser, but this record takes no notice of that key.
  auto begin = parse_begin_write_args(
      Json::parse(R"({"path_ref":"@session/a","lines":"ignored","input_artifact_refs":["tr_1","tr_2"]})"));
  ASSERT_TRUE(begin) << begin.error();
  EXPECT_EQ(begin->lineage.input_artifact_refs, Json::parse(R"(["tr_1","tr_2"])"));
  // A bad lineage value is reported only once path_ref was found present.
  EXPECT_EQ(parse_begin_write_args(Json::parse(R"({"lineage_confidence":1})")).error(), "missing field `path_ref`");
  EXPECT_EQ(parse_begin_write_args(Json::parse(R"({"lineage_confidence":1,"path_ref":"@s"})")).error(),
            "invalid type: integer `1`, expected a string");
}

TEST(FilesLogAction, StringActionOrUnknown) {
  // The action comes back as it was sent, with its capital and trailing space kept.
  EXPECT_EQ(files_log_action(Json::parse(R"({"action":"Cat "})")), "Cat ");
  EXPECT_EQ(files_log_action(Json::parse(R"({"action":5})")), "unknown");
  // A positional array is not searched for its action, although the general parser would take
  // index 0 as one.
  EXPECT_EQ(files_log_action(Json::parse(R"(["ls","@s"])")), "unknown");
}

}  // namespace
}  // namespace halvet
