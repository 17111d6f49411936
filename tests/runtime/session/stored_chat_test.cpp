/*
 * Pins down the JSON contract of stored chat sessions, their usage digest and the sessions index:
 * which texts are accepted, which error each refusal carries, and the exact bytes written back.
 * The read rules are tables of a text and an error part, where an empty part means the read must
 * succeed. Parsing, normalising, serialising and sorting are first tested on in-memory values, and
 * a fixture with its own home folder then takes sessions through a real file. Sessions are linked
 * to the index by deriving a row from a session, and rows are sorted in a separate step from
 * parsing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json_records.h"
#include "runtime/session/stored_chat.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// The four mandatory fields without their braces, so a case can put more fields before or after
// them. Repeating one of the four in a case would trip the duplicate field check instead of the
// rule under test.
const std::string kRequired = R"("id":"s1","title":"T","createdAt":5,"updatedAt":7)";

// ---- Stored chat reading ----------------------------------------------------------------

TEST(StoredChatParse, ReadRules) {
  // Null is accepted only for selectedModelId and contextUsage; the fields with plain defaults may
  // be left out but not set to null. Unknown fields are skipped, even when repeated, so created_at
  // does not stand in for createdAt. A repeated known field is refused, and that error wins over
  // the bad null in the first starred. Times must be written as unsigned integers: 1e3 is refused
  // although its value is whole, and 18446744073709551616 is one past the 64-bit maximum. A record
  // may also be an array in field order, with 4 to 10 values.
  const struct {
    std::string text;
    std::string error;  // "" when the read succeeds; else a part of the error text
  } cases[] = {
      {"{}", "missing field `id`"},
      {R"({"title":"T","createdAt":1,"updatedAt":1})", "missing field `id`"},
      {R"({"id":"s","title":"T"})", "missing field `createdAt`"},
      {R"({"id":"s","title":"T","created_at":1,"updatedAt":1})", "missing field `createdAt`"},
      {R"({"id":null,"title":"T","createdAt":1,"updatedAt":1})", "invalid type: null"},
      {"{" + kRequired + R"(,"selectedModelId":null,"contextUsage":null})", ""},
      {"{" + kRequired + R"(,"messages":null})", "invalid type: null"},
      {"{" + kRequired + R"(,"progressByMessageId":null})", "invalid type: null"},
      {"{" + kRequired + R"(,"operationSnapshotsByMessageId":null})", "invalid type: null"},
      {"{" + kRequired + R"(,"starred":null})", "invalid type: null"},
      {"{" + kRequired + R"(,"progressByMessageId":{"m":{}}})", "invalid type: map"},
      {"{" + kRequired + R"(,"selectedModelId":5})", "invalid type: integer `5`"},
      {"{" + kRequired + R"(,"extra":{"deep":[[[{"a":[1,2,{"b":null}]}]]]}})", ""},
      {R"({"id":"s","title":"T","createdAt":-1,"updatedAt":1})", "invalid value"},
      {R"({"id":"s","title":"T","createdAt":1.5,"updatedAt":1})", "invalid type"},
      {R"({"id":"s","title":"T","createdAt":1e3,"updatedAt":1})", "invalid type"},
      {R"({"id":"s","title":"T","createdAt":"12","updatedAt":1})", "invalid type"},
      {R"({"id":"s","title":"T","createdAt":18446744073709551616,"updatedAt":1})", "expected"},
      {R"({"id":"s","id":"s","title":"T","createdAt":1,"updatedAt":1})", "duplicate field `id`"},
      {R"({"starred":null,)" + kRequired + R"(,"starred":true})", "duplicate field `starred`"},
      {R"({"note":1,)" + kRequired + R"(,"note":{"a":1,"a":2}})", ""},
      {"{" + kRequired + R"(,"messages":[{"role":"user","role":"assistant"}]})", ""},
      {"{" + kRequired + "} \n\t\r\n", ""},
      {"{" + kRequired + "} {}", "line 1"},
      {"{" + kRequired + "}x", "line 1"},
      {"\xEF\xBB\xBF{" + kRequired + "}", "line 1"},
      {R"(["s","T",1,2])", ""},
      {R"(["s","T",1])", "invalid length 3"},
      {R"(["s","T",1,2,null,[],{},{},null,false,1])", "invalid length 11"},
      {"\"x\"", "expected struct StoredChatSession"},
  };
  for (const auto& c : cases) {
    Result<StoredChatSession> r = parse_stored_chat_session(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << " -> " << r.error();
    } else {
      // ASSERT leaves the test on an unexpected success, so the error text below is only searched
      // after a failed read.
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
    }
  }
}

// Duplicate keys are refused among the record's own fields but accepted inside its maps and opaque
// values, where the last one wins.
TEST(StoredChatParse, RepeatedMessageIdKeepsTheLaterList) {
  Result<StoredChatSession> r = parse_stored_chat_session(
      "{" + kRequired +
      R"(,"progressByMessageId":{"m1":[1],"m2":[2],"m1":[3,{"k":1,"k":2}]},)"
      R"("operationSnapshotsByMessageId":{"":[],"":[null]},"messages":[{"id":"a","id":"b"}]})");
  ASSERT_TRUE(r) << r.error();
  using Lists = std::map<std::string, std::vector<Json>>;
  // The later list replaces the earlier one and is not appended to it: m1 is first [1], then
  // [3,{"k":1,"k":2}], and ends as [3,{"k":2}].
  EXPECT_EQ(r->progress_by_message_id, (Lists{{"m1", {3, Json{{"k", 2}}}}, {"m2", {2}}}));
  // An empty message id is an ordinary key, and the list kept under it holds one null rather than
  // being empty.
  EXPECT_EQ(r->operation_snapshots_by_message_id, (Lists{{"", {nullptr}}}));
  EXPECT_EQ(r->messages, (std::vector<Json>{Json{{"id", "b"}}}));
}

TEST(StoredChatParse, DefaultsAndOpaqueValuesKeptAsRead) {
  Result<StoredChatSession> r = parse_stored_chat_session(
      "{" + kRequired +
      R"(,"messages":[1,"two",null,{"k":[-3,1.25]}],"progressByMessageId":{"":[null],"m":[{"x":1}]},)"
      R"("contextUsage":{"used":18446744073709551615},"selectedModelId":"gpt"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "s1");
  EXPECT_EQ(r->created_at, 5u);
  EXPECT_EQ(r->updated_at, 7u);
  // Wrapping the vector in Json turns it into an array, so the mixed element types can be compared
  // with parsed text in one step.
  EXPECT_EQ(Json(r->messages), Json::parse(R"([1,"two",null,{"k":[-3,1.25]}])"));
  EXPECT_EQ(Json(r->progress_by_message_id), Json::parse(R"({"":[null],"m":[{"x":1}]})"));
  EXPECT_TRUE(r->operation_snapshots_by_message_id.empty());
  ASSERT_TRUE(r->context_usage);
  // This is the largest unsigned 64-bit value. A detour through a double would round it, so
  // equality shows that integers in opaque values keep full precision.
  EXPECT_EQ((*r->context_usage)["used"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(r->selected_model_id, "gpt");
  EXPECT_FALSE(r->starred);

  // With only the mandatory fields present, the optionals stay unset and the collections are
  // empty, so callers can tell an absent model id from an empty one.
  Result<StoredChatSession> bare = parse_stored_chat_session("{" + kRequired + "}");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->selected_model_id);
  EXPECT_FALSE(bare->context_usage);
  EXPECT_TRUE(bare->messages.empty());
  EXPECT_TRUE(bare->progress_by_message_id.empty());
}

TEST(StoredChatParse, NestingLimitIs127) {
  // The depth must be at least 2: a depth of 1 leaves messages without a value, and 0 turns the
  // repeat count into a huge unsigned number.
  auto nested = [](int depth) {  // the record's object plus depth - 1 arrays in its messages
    return "{" + kRequired + ",\"messages\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // The object counts as one level, so 127 means 126 arrays inside it and is the deepest accepted
  // text; one more array is refused.
  EXPECT_TRUE(parse_stored_chat_session(nested(127)));
  EXPECT_FALSE(parse_stored_chat_session(nested(128)));
}

TEST(StoredChatParse, SaveRequest) {
  // The request may be an object with a session field or an array whose first value is the
  // session. Errors from inside the session come through unchanged, as the missing updatedAt
  // shows.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"other":1,"session":{)" + kRequired + "}}", ""},
      {"[{" + kRequired + "}]", ""},
      {R"({"sessions":{}})", "missing field `session`"},
      {R"({"session":{"id":"s","title":"T","createdAt":1}})", "missing field `updatedAt`"},
      {"5", "invalid type"},
  };
  for (const auto& c : cases) {
    // This reader takes an already parsed value, so each case text must be valid JSON; Json::parse
    // would throw on anything else before the reader ran.
    Result<SaveChatSessionRequest> r = save_chat_session_request_from_value(Json::parse(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << " -> " << r.error();
      EXPECT_EQ(r->session.id, "s1");
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
    }
  }
}

// ---- Normalisation, titles, written form ------------------------------------------------

TEST(StoredChat, Normalisation) {
  // A blank title becomes "New Task", but a title with any visible text keeps its outer spaces. A
  // zero time borrows the other one, so 0 and 9 give 9 and 9, and 4 and 0 give 4 and 4. When both
  // are zero they become 1, so neither time is left at zero.
  const struct {
    std::string title;
    std::uint64_t created, updated;
    std::string want_title;
    std::uint64_t want_created, want_updated;
  } cases[] = {
      {"   ", 0, 0, "New Task", 1, 1},
      {"", 0, 9, "New Task", 9, 9},
      {" x ", 4, 0, " x ", 4, 4},
      {"t", 3, 8, "t", 3, 8},
  };
  for (const auto& c : cases) {
    StoredChatSession s;
    s.title = c.title;
    s.created_at = c.created;
    s.updated_at = c.updated;
    StoredChatSession n = normalize_stored_chat_session(s);
    EXPECT_EQ(n.title, c.want_title) << c.title;
    EXPECT_EQ(n.created_at, c.want_created) << c.created << "," << c.updated;
    EXPECT_EQ(n.updated_at, c.want_updated) << c.created << "," << c.updated;
  }
}

TEST(StoredChat, PlaceholderTitles) {
  // Outer whitespace is ignored but case is not: "New session" counts as a placeholder while "New
  // Session" does not. The whole title must match, so "New Chat 2" is a real title.
  const struct {
    std::string title;
    bool placeholder;
  } cases[] = {
      {"", true},          {"  \t", true},        {"New Chat", true},      {" New Task ", true},
      {"New session", true}, {"new chat", false}, {"New Session", false}, {"New Chat 2", false},
      {"Quarterly plan", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_placeholder_chat_title(c.title), c.placeholder) << c.title;
}

TEST(StoredChat, WrittenForm) {
  StoredChatSession s;
  s.id = "s1";
  s.title = "Grüße \"q\"";
  s.created_at = 1;
  s.updated_at = 2;
  s.messages = {Json::parse(R"({"role":"user","n":3})")};
  // The record's fields come in a fixed order, while keys inside a message come out sorted, so n
  // precedes role although it was read after it. Unset optionals are left out, but empty maps and
  // a false starred are written. Text outside ASCII stays as UTF-8 and is not escaped.
  EXPECT_EQ(serialize_stored_chat_session(s),
            "{\n  \"id\": \"s1\",\n  \"title\": \"Grüße \\\"q\\\"\",\n  \"createdAt\": 1,\n  \"updatedAt\": 2,\n"
            "  \"messages\": [\n    {\n      \"n\": 3,\n      \"role\": \"user\"\n    }\n  ],\n"
            "  \"progressByMessageId\": {},\n  \"operationSnapshotsByMessageId\": {},\n  \"starred\": false\n}");

  // Once set, the optionals appear at fixed places: selectedModelId before messages and
  // contextUsage before starred. This is the same order that the array form is read in.
  s.selected_model_id = "m";
  s.context_usage = Json::parse(R"({"ratio":0.5})");
  s.starred = true;
  EXPECT_EQ(stored_chat_session_compact_json(s),
            R"({"id":"s1","title":"Grüße \"q\"","createdAt":1,"updatedAt":2,"selectedModelId":"m",)"
            R"("messages":[{"n":3,"role":"user"}],"progressByMessageId":{},"operationSnapshotsByMessageId":{},)"
            R"("contextUsage":{"ratio":0.5},"starred":true})");
  // Written and read back, the record is unchanged.
  Result<StoredChatSession> back = parse_stored_chat_session(serialize_stored_chat_session(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

// ---- The file ---------------------------------------------------------------------------

class StoredChatFile : public testing::IsolatedHomeTest {
 protected:
  // The parent folder does not exist until write_raw creates it. The path builds on home_, which
  // the base class has already constructed when this member is initialised.
  fs::path file_ = home_.path() / "s" / "chat.session.json";

  // Replaces the whole file, so one test can call it repeatedly. The stream is a temporary that
  // closes at the end of its statement, which puts the text on disk before the next read.
  void write_raw(const std::string& text) {
    fs::create_directories(file_.parent_path());
    // Binary mode keeps the bytes exactly as given, which the invalid UTF-8 case depends on.
    std::ofstream(file_, std::ios::binary) << text;
  }
};

TEST_F(StoredChatFile, ReadNormalisesAndNextSaveWritesDefaults) {
  write_raw(R"({"id":"s1","title":"  ","createdAt":0,"updatedAt":0,"selectedModelId":null,"contextUsage":null,"x":1})");
  Result<StoredChatSession> r = read_stored_chat_session(file_);
  ASSERT_TRUE(r) << r.error();
  // Reading from a file also normalises, unlike parsing alone: the blank title and the two zero
  // times arrive already repaired.
  EXPECT_EQ(r->title, "New Task");
  EXPECT_EQ(r->created_at, 1u);
  EXPECT_EQ(r->updated_at, 1u);

  // Saving over the raw file is what makes the repairs permanent; the read result goes back
  // unchanged.
  ASSERT_TRUE(write_stored_chat_session(file_, *r));
  EXPECT_EQ(slurp(file_), serialize_stored_chat_session(*r));
  const Json written = Json::parse(slurp(file_));
  // Null optionals and the unknown field x are not carried over: the read leaves them unset or
  // drops them, so the next save loses them.
  EXPECT_FALSE(written.contains("selectedModelId"));
  EXPECT_FALSE(written.contains("contextUsage"));
  EXPECT_FALSE(written.contains("x"));
  EXPECT_EQ(written["messages"], Json::array());
  EXPECT_EQ(written["progressByMessageId"], Json::object());
  EXPECT_EQ(written["starred"], false);
  // Only the file itself is in the folder: the atomic write left no temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(StoredChatFile, ReadFailures) {
  // An empty file is a parse error like any other and does not yield a default session.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"id":"s","title":"T","createdAt":1,"updatedAt":-1})", "invalid value"},
      {R"({"title":"T","createdAt":1,"updatedAt":1})", "missing field `id`"},
      {"", "line"},
  };
  for (const auto& c : cases) {
    write_raw(c.text);
    Result<StoredChatSession> r = read_stored_chat_session(file_);
    ASSERT_FALSE(r) << c.text;
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // message begins with the prefix and the file's path.
    EXPECT_EQ(r.error().rfind("Failed to parse " + file_.string() + ": ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // The byte 0xFF never occurs in valid UTF-8. The encoding error is reported without the path
  // prefix, and ahead of the fields that this text also lacks.
  write_raw("{\"id\":\"\xff\"}");
  Result<StoredChatSession> bad_utf8 = read_stored_chat_session(file_);
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error(), "stream did not contain valid UTF-8");

  // Only the file goes and its folder stays, so the error is the system's own text for a missing
  // file.
  fs::remove(file_);
  Result<StoredChatSession> missing = read_stored_chat_session(file_);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

// ---- Usage digest -----------------------------------------------------------------------

TEST(SessionUsage, ReadRules) {
  // All fields have defaults here, so an empty object is a valid digest. Only source_events may be
  // null. The schema version is limited to 32 bits: 4294967296 is one past the largest value that
  // fits.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{}", ""},
      {R"({"source_events":null,"other":[1]})", ""},
      {R"({"schema_version":4294967296})", "invalid value"},
      {R"({"schema_version":null})", "invalid type: null"},
      {R"({"provider_tokens":{"input":-1}})", "invalid value"},
      {R"({"provider_tokens":{"output":2.5}})", "invalid type"},
      {R"({"provider_tokens":"x"})", "expected struct ProviderTokenUsageSummary"},
      {R"({"source_events":5})", "expected struct UsageEventsFingerprint"},
      {R"({"updated_at_ms":1,"updated_at_ms":2})", "duplicate field `updated_at_ms`"},
      {"7", "expected struct SessionUsageSummary"},
  };
  for (const auto& c : cases) {
    Result<SessionUsageSummary> r = parse_json_as<SessionUsageSummary>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << " -> " << r.error();
      // The accepted texts set nothing of their own, so the result must equal a default digest,
      // whose schema version is 4.
      EXPECT_EQ(*r, SessionUsageSummary{}) << c.text;
      EXPECT_EQ(r->schema_version, 4u);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
    }
  }
}

TEST(SessionUsage, WrittenFormRoundTrips) {
  SessionUsageSummary s;
  s.provider_tokens = {.observed = true, .input = 10, .output = 20, .cache_read_input = 3, .cache_creation_input = 4};
  s.updated_at_ms = 99;
  // With source_events unset, its key is left out rather than written as null.
  EXPECT_EQ(s.to_json().dump(),
            R"({"schema_version":4,"provider_tokens":{"observed":true,"input":10,"output":20,)"
            R"("cache_read_input":3,"cache_creation_input":4},"updated_at_ms":99})");
  // Set only after the check above, so that the round trip also covers the nested fingerprint.
  s.source_events = UsageEventsFingerprint{.bytes = 5, .modified_ms = 6};
  Result<SessionUsageSummary> back = parse_json_as<SessionUsageSummary>(s.to_json().dump());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

// ---- Sessions index rows ----------------------------------------------------------------

const std::string kRow = R"("id":"a","title":"T","createdAt":1,"updatedAt":2,"messageCount":3,"starred":false)";

TEST(SessionsIndexParse, ReadRules) {
  // One bad row fails the whole index: the second of three rows lacks messageCount, and the good
  // rows around it are not returned. Unlike in a stored session, starred is mandatory here. A row
  // may be an array of six values, with usage left off the end, but five are too few.
  const struct {
    std::string text;
    std::string error;  // "" when the read succeeds
  } cases[] = {
      {"[]", ""},
      {" [ ] \n", ""},
      {"{}", "invalid type: map"},
      {"null", "invalid type: null"},
      {"", "line"},
      {"[{" + kRow + R"(},{"id":"b","title":"T","createdAt":1,"updatedAt":2,"starred":true},{)" + kRow + "}]",
       "missing field `messageCount`"},
      {R"([{"id":"a","title":"T","createdAt":1,"updatedAt":2,"messageCount":3}])", "missing field `starred`"},
      {R"([{"title":"T","createdAt":1,"updatedAt":2,"messageCount":3}])", "missing field `id`"},
      {R"([{"id":"a","title":"T","createdAt":1,"updatedAt":2,"message_count":3,"starred":false}])",
       "missing field `messageCount`"},
      {"[{" + kRow + R"(,"usage":5}])", "expected struct SessionUsageSummary"},
      {"[{" + kRow + R"(,"usage":"x"}])", "expected struct SessionUsageSummary"},
      {R"([{"id":"a","title":"T","createdAt":1,"updatedAt":2,"messageCount":-1,"starred":false}])", "invalid value"},
      {R"([{"id":"a","title":"T","createdAt":1,"updatedAt":2,"messageCount":2.5,"starred":false}])", "invalid type"},
      {"[{" + kRow + R"(,"title":"U"}])", "duplicate field `title`"},
      {"[{" + kRow + R"(,"extra":{"x":[1]}}])", ""},
      {R"([["a","T",1,2,3,false]])", ""},
      {R"([["a","T",1,2,3]])", "invalid length 5"},
      {"[] []", "line 1"},
      {"\xEF\xBB\xBF[]", "line 1"},
  };
  for (const auto& c : cases) {
    Result<std::vector<SessionIndexEntry>> r = parse_sessions_index(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << " -> " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
    }
  }
}

// Parsing keeps the file's order: the update times 1, 9, 5 stay as they are, since sorting is a
// separate call.
TEST(SessionsIndexParse, UsageAndFileOrder) {
  Result<std::vector<SessionIndexEntry>> r = parse_sessions_index(
      R"([{"id":"old","title":"T","createdAt":1,"updatedAt":1,"messageCount":0,"starred":false,"usage":{}},)"
      R"({"id":"new","title":"T","createdAt":1,"updatedAt":9,"messageCount":0,"starred":true,"usage":null},)"
      R"({"id":"mid","title":"T","createdAt":1,"updatedAt":5,"messageCount":0,"starred":false}])");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].id, "old");
  // An empty usage object gives a digest filled with defaults, while null and an absent key both
  // leave usage unset.
  EXPECT_EQ((*r)[0].usage, SessionUsageSummary{});
  EXPECT_EQ((*r)[1].id, "new");
  EXPECT_FALSE((*r)[1].usage);
  EXPECT_FALSE((*r)[2].usage);
}

TEST(SessionsIndex, WrittenForm) {
  // An empty list is written on one line, without the indentation that rows get.
  EXPECT_EQ(serialize_sessions_index({}), "[]");
  SessionIndexEntry e{.id = "ü", .title = "T", .created_at = 1, .updated_at = 2, .message_count = 3, .starred = true};
  EXPECT_EQ(serialize_sessions_index({e}),
            "[\n  {\n    \"id\": \"ü\",\n    \"title\": \"T\",\n    \"createdAt\": 1,\n    \"updatedAt\": 2,\n"
            "    \"messageCount\": 3,\n    \"starred\": true\n  }\n]");
  e.usage = SessionUsageSummary{};
  e.usage->provider_tokens.input = 7;
  EXPECT_EQ(session_index_entry_compact_json(e),
            R"({"id":"ü","title":"T","createdAt":1,"updatedAt":2,"messageCount":3,"starred":true,)"
            R"("usage":{"schema_version":4,"provider_tokens":{"observed":false,"input":7,"output":0,)"
            R"("cache_read_input":0,"cache_creation_input":0},"updated_at_ms":0}})");
  // The same entry is passed twice: rows with equal ids are neither merged nor refused when read
  // back.
  Result<std::vector<SessionIndexEntry>> back = parse_sessions_index(serialize_sessions_index({e, e}));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (std::vector<SessionIndexEntry>{e, e}));
}

TEST(SessionsIndex, EntryOfStoredSession) {
  StoredChatSession s;
  s.id = "x";
  s.title = "Plan";
  s.created_at = 4;
  s.updated_at = 6;
  // Three messages of different kinds, the last one null: the row's message count is the length of
  // the list, whatever the values are. Usage stays unset, because a stored session carries no
  // digest.
  s.messages = {Json(1), Json("a"), Json()};
  s.starred = true;
  EXPECT_EQ(session_index_entry_of(s),
            (SessionIndexEntry{.id = "x", .title = "Plan", .created_at = 4, .updated_at = 6, .message_count = 3,
                               .starred = true}));
}

TEST(SessionsIndex, SortOrder) {
  auto row = [](std::string id, std::uint64_t created, std::uint64_t updated, std::string title = "") {
    return SessionIndexEntry{.id = std::move(id), .title = std::move(title), .created_at = created, .updated_at = updated};
  };
  // Joins id and title so that rows with the same id can still be told apart in the stability
  // case.
  auto ids = [](const std::vector<SessionIndexEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id + r.title);
    return out;
  };
  // Rows sort by latest update, then latest creation, then id in ascending byte order. In the
  // first case q leads with update 7; p and r tie at 5, and r comes next because it was created at
  // 2 rather than 1. Capital B (0x42) sorts before a (0x61), and a prefix before the longer id.
  // The largest 64-bit time must count as newest; a signed comparison would see it as -1 and put u
  // last.
  const struct {
    std::vector<SessionIndexEntry> rows;
    std::vector<std::string> want;
  } cases[] = {
      {{row("p", 1, 5), row("q", 1, 7), row("r", 2, 5)}, {"q", "r", "p"}},
      {{row("ab", 1, 1), row("a", 1, 1)}, {"a", "ab"}},
      {{row("a", 1, 1), row("B", 1, 1)}, {"B", "a"}},
      {{row("z", 0, 0), row("y", 1, 3)}, {"y", "z"}},
      {{row("\xc3\xa9", 1, 1), row("z", 1, 1)}, {"z", "\xc3\xa9"}},  // bytes compare unsigned
      {{row("s", 1, 1, "1"), row("s", 1, 1, "2"), row("s", 1, 1, "3")}, {"s1", "s2", "s3"}},  // stable
      {{row("u", 1, 18446744073709551615ull), row("v", 1, 1)}, {"u", "v"}},
  };
  // Each case is copied because the table is const and the sort reorders its rows in place.
  for (auto c : cases) {
    sort_session_index_entries(c.rows);
    EXPECT_EQ(ids(c.rows), c.want);
  }
}

}  // namespace
}  // namespace halvet
