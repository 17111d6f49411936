// Reading the chat request, its execution and flow contexts, and the user's ask answer:
// what each accepted form yields and the exact reader texts of what is refused.
#include <gtest/gtest.h>

#include <string>

#include "chat/requests/chat_request_inputs.h"
#include "chat/requests/pending_interactions.h"
#include "infra/json_records.h"

namespace halvet {
namespace {

// Feeds JSON text to parse_json_as and checks either the value that comes out or the whole error
// text. The chat request table looks only at acceptance and errors, and a separate test then
// checks the values of one accepted request field by field. Ask answers are small enough to have
// both checks in one table. The last two tests leave parsing: one picks the text of the newest
// user message, the other compares the JSON text written for pending asks, approvals and running
// requests. The tests share no state, so their order does not matter.
struct RequestReaderCase {
  std::string json;
  std::string error;  // empty: accepted
};

// Turns both outcomes into one string, so a single comparison serves accepted and refused rows.
// The parsed value is dropped: an accepted row such as `max_steps` 0 proves that the text is read,
// not which value is kept.
std::string chat_request_error(const std::string& text) {
  auto read = parse_json_as<ChatRequest>(text);
  return read ? std::string() : read.error();
}

// Error texts are compared whole, so quoting, wording and the order of the listed variants all
// count. Null is not the same as absent for every field: `permission_mode` may be left out but not
// be null, while `max_steps` and `execution_context` accept null.
TEST(ChatRequestReader, RefusesExactlyWhatTheRecordsForbid) {
  // In the sequence form the tag comes first and is not counted: `["scheduled_run","t"]` has
  // length 1 of 2, and "create" with ten nulls after "skill_flow" has length 11 of 10. A package
  // issue has no tag, so `["k",null,"f"]` counts as 3 of 6. Unknown keys are ignored, but a
  // repeated known key is refused even when both values are equal. The number 4294967296 is 2^32,
  // one more than a u32 holds.
  const RequestReaderCase cases[] = {
      {R"({"messages":[]})", ""},
      {R"({})", "missing field `messages`"},
      {R"({"messages":null})", "invalid type: null, expected a sequence"},
      {R"({"messages":[{"role":"user","content":"x","attachments":null}]})", "invalid type: null, expected a sequence"},
      {R"({"messages":[{"role":"user"}]})", "missing field `content`"},
      {R"({"messages":[],"permission_mode":null})", "invalid type: null, expected variant identifier"},
      {R"({"messages":[],"permission_mode":"Full_Access"})",
       "unknown variant `Full_Access`, expected one of `default_permissions`, `auto_review`, `full_access`"},
      {R"({"messages":[],"permission_mode":"auto-review"})",
       "unknown variant `auto-review`, expected one of `default_permissions`, `auto_review`, `full_access`"},
      {R"({"messages":[],"max_steps":0})", ""},
      {R"({"messages":[],"max_steps":null})", ""},
      {R"({"messages":[],"max_steps":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"messages":[],"max_steps":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"messages":[],"max_steps":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"messages":[{"role":"u","content":"c","attachments":[{"name":"a","path":"/p","size":-1}]}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"messages":[],"request_id":"a","request_id":"b"})", "duplicate field `request_id`"},
      {R"({"messages":[],"requestId":5})", ""},
      // execution context
      {R"({"messages":[],"execution_context":null})", ""},
      {R"({"messages":[],"execution_context":{"kind":"scheduled_run","task_id":"t","run_id":"r","x":1}})", ""},
      {R"({"messages":[],"execution_context":["scheduled_run","t","r"]})", ""},
      {R"({"messages":[],"execution_context":{"task_id":"t","run_id":"r"}})", "missing field `kind`"},
      {R"({"messages":[],"execution_context":{"kind":"Scheduled_Run","task_id":"t","run_id":"r"}})",
       "unknown variant `Scheduled_Run`, expected `scheduled_run`"},
      {R"({"messages":[],"execution_context":{"kind":"scheduled_run"}})", "missing field `task_id`"},
      {R"({"messages":[],"execution_context":{"kind":"scheduled_run","task_id":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"messages":[],"execution_context":{"kind":5,"task_id":"t","run_id":"r"}})",
       "invalid type: integer `5`, expected variant identifier"},
      {R"({"messages":[],"execution_context":{"kind":"scheduled_run","kind":"scheduled_run","task_id":"t","run_id":"r"}})",
       "duplicate field `kind`"},
      {R"({"messages":[],"execution_context":"scheduled_run"})",
       "invalid type: string \"scheduled_run\", expected internally tagged enum ChatExecutionContext"},
      {R"({"messages":[],"execution_context":["scheduled_run","t"]})",
       "invalid length 1, expected struct ScheduledRunExecutionContext with 2 elements"},
      {R"({"messages":[],"execution_context":["scheduled_run","t","r","x"]})",
       "invalid length 3, expected 2 elements in sequence"},
      // flow expectation
      {R"({"messages":[],"flow_expectation":{"mode":"repair_package"}})", ""},
      {R"({"messages":[],"flow_expectation":{"mode":"repair"}})", "unknown variant `repair`, expected `repair_package`"},
      {R"({"messages":[],"flow_expectation":{"source":"x"}})", "missing field `mode`"},
      // flow context
      {R"({"messages":[],"flow_context":{"mode":"repair_package","kind":"skill_flow","package_issue":null}})", ""},
      {R"({"messages":[],"flow_context":{"kind":"skill_flow","mode":{"update":null}}})", ""},
      {R"({"messages":[],"flow_context":{"kind":"Skill_Flow","mode":"create"}})",
       "unknown variant `Skill_Flow`, expected `skill_flow`"},
      {R"({"messages":[],"flow_context":{"mode":"create"}})", "missing field `kind`"},
      {R"({"messages":[],"flow_context":{"kind":"skill_flow"}})", "missing field `mode`"},
      {R"({"messages":[],"flow_context":{"kind":"skill_flow","mode":null}})",
       "invalid type: null, expected string or map"},
      {R"({"messages":[],"flow_context":{"kind":"skill_flow","mode":"repair"}})",
       "unknown variant `repair`, expected one of `create`, `update`, `repair_package`"},
      {R"({"messages":[],"flow_context":{"kind":"skill_flow","mode":{"a":null,"b":null}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"messages":[],"flow_context":{"kind":"skill_flow","mode":"create","package_name":"a","package_name":"a"}})",
       "duplicate field `package_name`"},
      {R"({"messages":[],"flow_context":{"kind":"skill_flow","mode":"create","error_message":3}})",
       "invalid type: integer `3`, expected a string"},
      {R"({"messages":[],"flow_context":{"kind":"skill_flow","mode":"create","package_issue":{"kind":"k","hint":"h"}}})",
       "missing field `failing_path`"},
      {R"({"messages":[],"flow_context":{"kind":"skill_flow","mode":"create","package_issue":{"failing_path":"f","hint":"h"}}})",
       "missing field `kind`"},
      {R"({"messages":[],"flow_context":{"kind":"skill_flow","mode":"create","package_issue":7}})",
       "invalid type: integer `7`, expected struct SkillPackageIssue"},
      {R"({"messages":[],"flow_context":["skill_flow"]})",
       "invalid length 0, expected struct SkillFlowContext with 10 elements"},
      {R"({"messages":[],"flow_context":["skill_flow","create",null,null,null,null,null,null,null,null,null,null]})",
       "invalid length 11, expected 10 elements in sequence"},
      {R"({"messages":[],"flow_context":["skill_flow","create",null,null,null,null,null,null,null,["k",null,"f"]]})",
       "invalid length 3, expected struct SkillPackageIssue with 6 elements"},
      {R"({"messages":[],"flow_context":true})", "invalid type: boolean `true`, expected internally tagged enum ChatFlowContext"},
  };
  // All rows are compared on this one line, so the JSON is added to the message to show which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(chat_request_error(c.json), c.error) << c.json;
}

// An accepted request must come through without defaults or clean-up: empty strings stay empty,
// and the path `~/a` is not expanded.
TEST(ChatRequestReader, KeepsTheValuesAsSent) {
  // The input mixes both forms, a sequence for the execution context and objects for the flow
  // parts, and adds the unknown keys `mime_type` and `extra`. The line breaks inside the raw
  // string fall between JSON tokens, where they are plain whitespace.
  auto r = parse_json_as<ChatRequest>(
      R"({"request_id":"","messages":[{"role":"user","content":"hi","attachments":[{"name":"n","path":"~/a","mime_type":"x"}]}],
          "permission_mode":"full_access","execution_context":["scheduled_run","t","r"],
          "flow_context":{"kind":"skill_flow","mode":"repair_package","package_path":"","package_issue":{"kind":"k","failing_path":"f","hint":"h","reason":null,"extra":1}},
          "flow_expectation":{"mode":"repair_package"}})");
  // Stops the test here on a refusal, because the lines below dereference the result.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->request_id, "");
  // A key that was not sent gives an empty optional, unlike `request_id`, which was sent as "" and
  // holds an empty string.
  EXPECT_FALSE(r->session_id);
  EXPECT_EQ(r->permission_mode, PermissionMode::full_access);
  // Has to be an assertion that ends the test, since the next line indexes the first message.
  ASSERT_EQ(r->messages.size(), 1u);
  // The last two members stay unset, which shows that the unknown `mime_type` was not stored in
  // either of them.
  EXPECT_EQ(r->messages[0].attachments[0], (ChatAttachmentInput{"n", "~/a", std::nullopt, std::nullopt}));
  // After the tag, the sequence is read by position: "t" becomes the task id and "r" the run id.
  EXPECT_EQ(r->execution_context, ChatExecutionContext(ScheduledRunExecutionContext{"t", "r"}));
  // std::get throws if the variant holds another type, so a wrongly chosen context fails the test
  // here.
  const auto& flow = std::get<SkillFlowContext>(*r->flow_context);
  EXPECT_EQ(flow.package_path, "");
  // An explicit null and a missing key read alike: `reason` was sent as null, the other two unset
  // members were not sent at all.
  EXPECT_EQ(flow.package_issue, (SkillPackageIssue{"k", std::nullopt, "f", std::nullopt, "h", std::nullopt}));
  // A default-built expectation already stands for `repair_package`, so it equals the one that was
  // read.
  EXPECT_EQ(r->flow_expectation, ChatFlowExpectation{});
}

// Covers the object and the sequence form of an answer. The tag "cancelled" reads as AskDismissed,
// and its `value` is not looked at: even the number 5 is accepted there.
TEST(AskResultReader, ReadsTheFourAnswersAndRefusesTheRest) {
  struct AskCase {
    std::string json;
    // Decides what the row expects: with a value the text must be read as exactly that answer,
    // without one it must be refused with `error`.
    std::optional<AskResult> result;
    std::string error;
  };
  // An empty list and an empty free text are valid answers, so neither is taken for a dismissal.
  // The tag is again left out of the length, which makes `["selected"]` length 0 and
  // `["selected","a","b"]` length 2.
  const AskCase cases[] = {
      {R"({"kind":"selected","value":"a"})", AskResult{AskSelected{"a"}}, ""},
      {R"({"kind":"selected_many","value":["a","b"]})", AskResult{AskSelectedMany{{"a", "b"}}}, ""},
      {R"({"kind":"selected_many","value":[]})", AskResult{AskSelectedMany{}}, ""},
      {R"({"kind":"free_text","value":""})", AskResult{AskFreeText{""}}, ""},
      {R"({"kind":"cancelled","value":5})", AskResult{AskDismissed{}}, ""},
      {R"(["free_text","typed"])", AskResult{AskFreeText{"typed"}}, ""},
      {R"(["selected"])", std::nullopt, "invalid length 0, expected struct variant AskResult::Selected with 1 element"},
      {R"(["selected","a","b"])", std::nullopt, "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"selected","value":["a"]})", std::nullopt, "invalid type: sequence, expected a string"},
      {R"({"kind":"selected_many","value":"a"})", std::nullopt, "invalid type: string \"a\", expected a sequence"},
      {R"({"kind":"FreeText","value":"a"})", std::nullopt,
       "unknown variant `FreeText`, expected one of `selected`, `selected_many`, `free_text`, `cancelled`"},
      {R"({"value":"a"})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"free_text"})", std::nullopt, "missing field `value`"},
      {R"({"kind":"free_text","value":"a","value":"a"})", std::nullopt, "duplicate field `value`"},
      {R"("free_text")", std::nullopt, "invalid type: string \"free_text\", expected internally tagged enum AskResult"},
  };
  for (const auto& c : cases) {
    auto read = parse_json_as<AskResult>(c.json);
    if (c.result) {
      // Ends the test on a refusal and prints the reader's text, since the value is dereferenced
      // next.
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_EQ(*read, *c.result) << c.json;
    } else {
      // The text must have been refused before there is an error to compare.
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
}

// The newest user message alone decides. Its role is matched without regard to case or outer
// spaces, and its text is trimmed.
TEST(LatestUserMessageText, TakesTheNewestUserMessageOnly) {
  // Longer than the 1600 characters that are kept, so the result is cut and gets three dots, 1603
  // characters in total.
  const std::string long_text(2000, 'x');
  struct LatestCase {
    std::vector<ChatMessageInput> messages;
    std::optional<std::string> text;
  };
  // In the second row the blank newer message yields nothing; the search does not go back to
  // "first". In the first row the later assistant reply is passed over.
  const LatestCase cases[] = {
      {{{"user", "  word  ", {}}, {"assistant", "reply", {}}}, "word"},
      {{{"user", "first", {}}, {"user", "   ", {}}}, std::nullopt},
      {{{" USER ", "caps", {}}}, "caps"},
      {{{"assistant", "only", {}}}, std::nullopt},
      {{{"user", long_text, {}}}, std::string(1600, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(latest_user_message_text(c.messages), c.text);
}

// Compares the written text and not parsed objects, because comparing JSON objects would not show
// the order of their keys.
TEST(PendingInteractionRecords, WriteTheirKeysInOrder) {
  PendingAsk ask{"r", "c", "q?", std::nullopt, std::nullopt};
  // The two unset members are written differently: missing `options` become null, while a missing
  // `kind` leaves no key.
  EXPECT_EQ(to_json_text(ask.to_json()), R"({"request_id":"r","tool_call_id":"c","question":"q?","options":null})");
  ask.options = std::vector<AskOption>{{"a", "A"}};
  ask.kind = "general";
  EXPECT_EQ(to_json_text(ask.to_json()),
            R"({"request_id":"r","tool_call_id":"c","question":"q?","options":[{"id":"a","label":"A"}],"kind":"general"})");
  // The proposal is built with "b" before "a" but is written as `{"a":2,"b":1}`. Its keys come out
  // sorted, while the record's own keys keep their fixed order.
  PendingApproval approval{"r", "c", "id1", "exec", "Run?", Json{{"b", 1}, {"a", 2}}, local_code_execution_grant()};
  EXPECT_EQ(to_json_text(approval.to_json()),
            R"({"request_id":"r","tool_call_id":"c","approval_id":"id1","tool_name":"exec","question":"Run?",)"
            R"("proposal":{"a":2,"b":1},"remember_option":{"key":"approval.session.local_code_execution",)"
            R"("scope":"session","family":"local_code_execution"}})");
  // Both unset members at the end leave no key behind, unlike the `options` of an ask.
  RunningRequestInfo info{"r", "s", 5, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_text(info.to_json()), R"({"request_id":"r","session_id":"s","started_at":5})");
}

}  // namespace
}  // namespace halvet
