/*
 * Checks the progress previews built from tool arguments that may still be arriving. The field
 * scanner and the action checks are tested first, then tool_argument_preview and
 * skill_call_preview, which turn a call into a small JSON object. The emitting functions come
 * last: they add timing and heartbeat fields and send the object as an event, recorded here by a
 * RecordingEmitter. File content must not appear in these events; only its size is given.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "infra/llm/stream/tool_call_assembly.h"
#include "infra/llm/stream/tool_previews.h"
#include "infra/time.h"
#include "support/recording_emitter.h"

namespace halvet {
namespace {

using nlohmann::json;
using testing::RecordingEmitter;

// A value is returned only once its closing quote has arrived, so an open string, a number or a
// bare key all give nullopt. The word path as a value, or as the start of path_ref, is not taken
// for the key. Of two equal keys the first wins, unlike in the lenient argument reader, where the
// later one does.
TEST(ToolPreviewsTest, PartialStringField) {
  struct Case {
    std::string text, key;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {R"({"path" : "a.md"})", "path", "a.md"},
      {"{\"path\"\r\n:\t\"a\\\"b\"", "path", "a\\\"b"},  // escapes kept raw
      {R"({"path":"a\\)", "path", std::nullopt},        // escaped backslash, then still open
      {R"({"path":"a\\"})", "path", "a\\\\"},
      {R"({"path":"open)", "path", std::nullopt},
      {R"({"path":5,"x":"path"})", "path", std::nullopt},
      {R"({"path" )", "path", std::nullopt},
      {R"({"path":)", "path", std::nullopt},
      {R"({"path_ref":"r"})", "path", std::nullopt},
      {R"({"a":"1","a":"2"})", "a", "1"},
      {R"({"x":"y"})", "path", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(partial_json_string_field(c.text, c.key), c.value) << c.text;
}

// Both checks trim the word, but only the write/append check ignores letter case: "APPEND" is
// accepted there, while "Create" is not a skill mutation.
TEST(ToolPreviewsTest, ActionWords) {
  for (const char* yes : {"write", " Write ", "APPEND", "append\n"}) EXPECT_TRUE(is_write_or_append_action(yes)) << yes;
  for (const char* no : {"read", "writes", "", "wr ite"}) EXPECT_FALSE(is_write_or_append_action(no)) << no;
  EXPECT_EQ(parse_create_or_update(" create "), SkillMutationKind::create);
  EXPECT_EQ(parse_create_or_update("update"), SkillMutationKind::update);
  EXPECT_EQ(parse_create_or_update("Create"), std::nullopt);
  EXPECT_EQ(parse_create_or_update("install"), std::nullopt);
}

// Whether the arguments can already be read as a whole decides the shape. Readable or repairable
// ones give the complete form; otherwise the closed fields found so far are used, and without a
// known action nothing is shown.
TEST(ToolPreviewsTest, PreviewOfArgumentsSoFar) {
  // Ends right after the content key's colon, so each row that appends to it chooses how the
  // content value begins.
  const std::string head = R"({"action":"write","path":"notes/a.md","write_id":"w1","sequence":2,"content":)";
  struct Case {
    std::string tool, text;
    std::optional<json> preview;
  };
  // What remains when content is not a string: the row that appends 5 expects exactly this,
  // without counts. When the value has not started yet, both counts are expected as 0.
  const json partial_base = {{"action", "write"}, {"path", "notes/a.md"}, {"write_id", "w1"}, {"sequence", 2},
                             {"content_redacted", true}, {"content_generating", true}};
  // The base is taken by value, so update() changes a copy and partial_base stays the same for the
  // other rows.
  auto with = [](json base, json extra) {
    base.update(extra);
    return base;
  };
  const std::vector<Case> cases = {
      {"files", head + R"("ab\ncd)", with(partial_base, {{"content_chars", 5}, {"content_bytes_estimate", 6}})},
      {"Files", head, with(partial_base, {{"content_chars", 0}, {"content_bytes_estimate", 0}})},
      {"files", head + " \n", with(partial_base, {{"content_chars", 0}, {"content_bytes_estimate", 0}})},
      {"files", head + R"("\u00e9x)", with(partial_base, {{"content_chars", 6}, {"content_bytes_estimate", 7}})},
      {"files", head + "\"é\\", with(partial_base, {{"content_chars", 2}, {"content_bytes_estimate", 3}})},
      {"files", head + "5", partial_base},
      {"files", R"({"action":"Append","path_ref":"@s/x","path":"x","sequence":1)",
       json{{"action", "Append"}, {"path_ref", "@s/x"}, {"content_redacted", true}, {"content_generating", true},
            {"sequence", 1}}},
      {"files", R"({"action":"write","path":"p","sequence":1234567890123456789012345,"content":"a)",
       json{{"action", "write"}, {"path", "p"}, {"content_redacted", true}, {"content_generating", true},
            {"content_chars", 1}, {"content_bytes_estimate", 1}}},
      // Complete and repaired arguments take the complete shape, without content_generating.
      {"files", R"({"action":"write","path":"p","content":"abc"})",
       json{{"action", "write"}, {"path", "p"}, {"content_redacted", true}, {"content_chars", 3},
            {"content_bytes_estimate", 3}}},
      {"files", R"({"action":"write","path":"p","content":"abc",)",
       json{{"action", "write"}, {"path", "p"}, {"content_redacted", true}, {"content_chars", 3},
            {"content_bytes_estimate", 3}}},
      {"files", R"("{\"action\":\"read\",\"path\":\"x\"}")", json{{"action", "read"}, {"path", "x"}}},
      {"files", R"({"action":"read","path":"x)", std::nullopt},
      {"files", R"({"path":"x","content":"ab)", std::nullopt},
      {"skills", R"({"action":"create","fork_name":"my-fork)", json{{"action", "create"}, {"progress_origin", "mutation"}}},
      {"skills", R"({"action":"create","fork_name":"my-fork","description":"d)",
       json{{"action", "create"}, {"name", "my-fork"}, {"skill", "my-fork"}, {"progress_origin", "mutation"},
            {"mutation_key", "create:my-fork"}}},
      {"SKILLS", R"({"action":" update ","name":"","skill":" s ","x":"y)",
       json{{"action", "update"}, {"name", "s"}, {"skill", "s"}, {"progress_origin", "mutation"},
            {"mutation_key", "update:s"}}},
      {"skills", R"({"action":"update","target_name":"t","skill":"s","x":"y)",
       json{{"action", "update"}, {"name", "t"}, {"skill", "s"}, {"progress_origin", "mutation"},
            {"mutation_key", "update:s"}}},
      {"skills", R"({"action":"delete","name":"n","x":"y)", std::nullopt},
      {"skills", R"({"action":"update","skill":"s"})",
       json{{"action", "update"}, {"skill", "s"}, {"name", "s"}, {"progress_origin", "mutation"},
            {"mutation_key", "update:s"}}},
      {"other", R"({"action":"write","path":"p","content":"a)", std::nullopt},
      {"files", "", std::nullopt},
      {"files", "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.text);
    // JSON objects compare without regard to key order, and integers by value whether signed or
    // unsigned, so the literals need not match how the preview was built.
    EXPECT_EQ(tool_argument_preview(c.tool, c.text), c.preview);
  }
}

// One usable value fills both name and skill and is trimmed first. A blank one counts as none, and
// then name, skill and mutation_key are all left out rather than sent empty.
TEST(ToolPreviewsTest, SkillCallPreviewFallsBackBetweenCandidates) {
  EXPECT_EQ(skill_call_preview(" create ", std::nullopt, " n "),
            (json{{"action", "create"}, {"name", "n"}, {"skill", "n"}, {"progress_origin", "mutation"},
                  {"mutation_key", "create:n"}}));
  EXPECT_EQ(skill_call_preview("update", "  ", std::nullopt),
            (json{{"action", "update"}, {"progress_origin", "mutation"}}));
}

// Two file writes followed by entries a search from the newest end has to pass over: a read, a
// listed key without a call, and a call that has no name yet.
PendingStreamToolCalls three_calls() {
  PendingStreamToolCalls pending;
  auto add = [&](const std::string& id, const std::string& name, const std::string& args) {
    pending.calls[id] = PendingStreamToolCall{.id = id, .name = name, .arguments = args};
    pending.order.push_back(id);
  };
  add("c1", "files", R"({"action":"write","path":"old.md","content":"x)");
  add("c2", "Files", R"({"action":"append","path":"new.md","content":"secret text)");
  add("c3", "files", R"({"action":"read","path":"r.md"})");
  pending.order.push_back("missing");
  pending.calls["unnamed"] = PendingStreamToolCall{.id = "unnamed", .name = "", .arguments = "{}"};
  pending.order.push_back("unnamed");
  return pending;
}

// Of the two writes in progress only the later one, c2, is sent, with the tool name spelled as it
// was received.
TEST(ToolPreviewsTest, HeartbeatSendsOnlyTheNewestFileWrite) {
  RecordingEmitter rec;
  // Starting the clock 1.5 s in the past gives a known minimum for elapsed_ms without sleeping.
  const MonoTime started = mono_now() - std::chrono::milliseconds(1500);
  ASSERT_TRUE(emit_tool_call_previews(rec.emitter(), "req", 4, started, three_calls(), {}));
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].payload.find("secret"), std::string::npos);
  const json item = rec.events[0].json()["progress"];
  EXPECT_EQ(item["toolName"], "Files");
  EXPECT_EQ(item["toolCallId"], "c2");
  EXPECT_EQ(item["status"], "preparing");
  EXPECT_EQ(item["step"], 4);
  json args = item["args"];
  ASSERT_TRUE(args["elapsed_ms"].is_number_unsigned());
  EXPECT_GE(args["elapsed_ms"].get<std::uint64_t>(), 1500u);
  // The wide upper bound allows for a slow machine but still catches a wrong unit: 1500 ms given
  // in microseconds would be 1500000.
  EXPECT_LT(args["elapsed_ms"].get<std::uint64_t>(), 60000u);
  // The elapsed time differs from run to run, so it is removed before the exact comparison of the
  // other fields.
  args.erase("elapsed_ms");
  EXPECT_EQ(args, (json{{"action", "append"}, {"path", "new.md"}, {"content_redacted", true},
                        {"content_generating", true}, {"heartbeat", true}, {"content_chars", 11},
                        {"content_bytes_estimate", 11}}));

  // A later tick re-sends it with a larger elapsed time; it is not deduplicated.
  ASSERT_TRUE(emit_tool_call_previews(rec.emitter(), "req", 4, started - std::chrono::seconds(5), three_calls(), {}));
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_GE(rec.events[1].json()["progress"]["args"]["elapsed_ms"].get<std::uint64_t>(), 6500u);
}

// A read is not previewed, and neither is a write action of a tool other than files, so both sets
// send nothing and still succeed.
TEST(ToolPreviewsTest, HeartbeatWithoutWritesOrCancelled) {
  RecordingEmitter rec;
  PendingStreamToolCalls reads;
  reads.calls["a"] = PendingStreamToolCall{.id = "a", .name = "files", .arguments = R"({"action":"read")"};
  reads.calls["b"] = PendingStreamToolCall{.id = "b", .name = "exec", .arguments = R"({"action":"write")"};
  reads.order = {"a", "b"};
  EXPECT_TRUE(emit_tool_call_previews(rec.emitter(), "req", 1, mono_now(), reads, {}));
  EXPECT_TRUE(emit_tool_call_previews(rec.emitter(), "req", 1, mono_now(), PendingStreamToolCalls{}, {}));
  EXPECT_TRUE(rec.events.empty());

  // With a write waiting to be sent, a requested stop gives the cancelled error and no event goes
  // out.
  std::stop_source stop;
  stop.request_stop();
  auto st = emit_tool_call_previews(rec.emitter(), "req", 1, mono_now(), three_calls(), stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "E_REQUEST_CANCELLED");
  // Nothing to send is no error, even when cancelled.
  EXPECT_TRUE(emit_tool_call_previews(rec.emitter(), "req", 1, mono_now(), reads, stop.get_token()));
  EXPECT_TRUE(rec.events.empty());
}

// The arguments are complete, yet the sent form still carries content_generating and heartbeat,
// which the emitting step adds to the preview. The elapsed time is passed in here, so it can be
// compared exactly.
TEST(ToolPreviewsTest, SinglePreviewOfACompleteWrite) {
  RecordingEmitter rec;
  auto sent = emit_tool_call_preview(rec.emitter(), "req", 2, "c9", "files",
                                     R"({"action":"write","path":"p","content":"hello"})", 77, {});
  ASSERT_TRUE(sent);
  // The outer result tells whether sending failed, the inner bool whether there was anything to
  // send. The skills call below succeeds with false and leaves the event count at 1.
  EXPECT_TRUE(*sent);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].json()["progress"]["args"],
            (json{{"action", "write"}, {"path", "p"}, {"content_redacted", true}, {"content_chars", 5},
                  {"content_bytes_estimate", 5}, {"content_generating", true}, {"heartbeat", true},
                  {"elapsed_ms", 77}}));
  auto skills = emit_tool_call_preview(rec.emitter(), "req", 2, "c9", "skills", R"({"action":"write"})", 1, {});
  ASSERT_TRUE(skills);
  EXPECT_FALSE(*skills);
  EXPECT_EQ(rec.events.size(), 1u);
}

}  // namespace
}  // namespace halvet
