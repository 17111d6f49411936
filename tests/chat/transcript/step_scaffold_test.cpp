// The scaffold messages of a step, their order around the history, and the envelope
// readers and list helpers of the step-message builder.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "chat/transcript/step_scaffold.h"

namespace halvet {
namespace {

// The kind picks the label through scaffold_label and the tag goes into the payload, so two
// entries of one kind can still be told apart. With the default empty tag the entry is named by
// its label alone.
ScaffoldMessage scaffold_entry(ScaffoldKind kind, const std::string& tag = "") {
  return {make_llm_message("user", {LlmContentPart::context(std::string(scaffold_label(kind)), Json{{"tag", tag}})}),
          kind};
}

// "label" or "label/tag" of a scaffold message, the text of any other.
std::string scaffold_message_name(const LlmMessage& m) {
  // The typed get gives null when the first part is of another type, which is what sends plain
  // text messages to the last line.
  if (const auto* c = m.parts.at(0).get<LlmContextPart>()) {
    // The payload may be something other than an object: one message in MessageOrder carries a
    // bare string. The member lookup needs an object, so such a payload counts as having no tag.
    const std::string tag = c->payload.is_object() ? c->payload.value("tag", "") : "";
    return tag.empty() ? c->label : c->label + "/" + tag;
  }
  // A message whose first part is not a context part must begin with a text part here, since the
  // pointer is used unchecked.
  return m.parts.at(0).get<LlmTextPart>()->text;
}

TEST(StepScaffold, Goldens) {
  const auto region = build_transcript_region(TailProjectionReport{.tail_projection_mode = "standard"});
  ASSERT_TRUE(region);
  EXPECT_EQ(region->role, "user");
  const auto* part = region->parts.at(0).get<LlmContextPart>();
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->label, "transcript_v1");
  // Comparing the text rather than the parsed value also pins the order of the members and the
  // zero defaults of the counters the report left unset.
  EXPECT_EQ(to_json_text(part->payload),
            R"({"schema_version":"transcript_v1","plane":"raw_transcript_region","tail_projection_mode":"standard",)"
            R"("retained_message_count":0,"retained_tool_pair_count":0,"lost_tool_pair_count":0,"compacted_chars":0})");
  // The byte 0xFF never occurs in valid UTF-8, so the region cannot be written as JSON and the
  // result is empty.
  EXPECT_FALSE(build_transcript_region(TailProjectionReport{.tail_projection_mode = "bad \xff"}));

  auto meta = serialize_step_context_meta(StepContextMeta{});
  ASSERT_TRUE(meta);
  EXPECT_EQ(to_json_text(*meta), R"({"schema_version":"working_set_v1"})");
  StepContextMeta full;
  // Coverage is left unset, so the golden text below has a search object with readiness alone;
  // unset members are left out, not written as null.
  full.search = StepSearchMeta{.readiness = Json{{"r", 1}}, .coverage = std::nullopt};
  full.memory_recall = "tea";
  full.citation_anchors = Json{{"mode", "citation_anchor_registry_v1"}};
  meta = serialize_step_context_meta(full);
  ASSERT_TRUE(meta);
  EXPECT_EQ(to_json_text(*meta),
            R"({"schema_version":"working_set_v1","search":{"readiness":{"r":1}},"memory_recall":"tea",)"
            R"("citation_anchors":{"mode":"citation_anchor_registry_v1"}})");
  // One field that cannot be encoded fails the whole serialisation; the field is not dropped by
  // itself.
  full.memory_recall = "bad \xff";
  EXPECT_FALSE(serialize_step_context_meta(full));
}

TEST(StepScaffold, MessageOrder) {
  using K = ScaffoldKind;
  const std::vector<ScaffoldMessage> entries = {scaffold_entry(K::working_set), scaffold_entry(K::registry),
                                                scaffold_entry(K::transcript_summary)};
  // The three entries keep their places 0 to 2, then the transcript lands at 3 and the progress at
  // 4. Without the two optional layers the size stays 3.
  const auto scaffold = map_history_entries(entries, scaffold_entry(K::transcript), scaffold_entry(K::progress));
  ASSERT_EQ(scaffold.size(), 5u);
  EXPECT_EQ(scaffold[3].kind, K::transcript);
  EXPECT_EQ(scaffold[4].kind, K::progress);
  EXPECT_EQ(map_history_entries(entries, std::nullopt, std::nullopt).size(), 3u);

  // The <history_tail> mark drops a message when it stands in a user's text. The same mark inside
  // a context payload or an assistant's text does not.
  const std::vector<LlmMessage> messages = {
      make_text_message("user", "one"),
      make_text_message("user", "pack <history_tail> a"),
      make_llm_message("user", {LlmContentPart::context("progress_v1", Json("<history_tail>"))}),
      make_text_message("assistant", "two <history_tail>"),
  };
  std::vector<std::string> names;
  for (const LlmMessage& m : extract_context_pack_message(messages, scaffold)) names.push_back(scaffold_message_name(m));
  // The working set was listed first but ends last: registry and summary go before the history,
  // then transcript, progress and working set follow it.
  EXPECT_EQ(names, (std::vector<std::string>{"registry_v1", "transcript_summary_v1", "one", "progress_v1",
                                             "two <history_tail>", "transcript_v1", "progress_v1", "working_set_v1"}));

  // Entries of one kind keep their order.
  const std::vector<ScaffoldMessage> twice = {scaffold_entry(K::working_set, "a"), scaffold_entry(K::progress, "b"),
                                              scaffold_entry(K::working_set, "c")};
  names.clear();
  for (const LlmMessage& m : extract_context_pack_message({}, twice)) names.push_back(scaffold_message_name(m));
  // "b" was given second and comes out first, because progress ranks ahead of the working set; "a"
  // and "c" share a kind and stay in input order.
  EXPECT_EQ(names, (std::vector<std::string>{"progress_v1/b", "working_set_v1/a", "working_set_v1/c"}));
}

TEST(StepScaffold, EnvelopeReaders) {
  // A member of result_summary wins over one at the top level, so 2 is read here. In the next line
  // the summary is a text, and the top-level 1 is used.
  EXPECT_EQ(*envelope_field(Json{{"count", 1}, {"result_summary", {{"count", 2}}}}, "count"), 2);
  EXPECT_EQ(*envelope_field(Json{{"count", 1}, {"result_summary", "text"}}, "count"), 1);
  // raw_payload is consulted before derived: 3 wins over 4.
  EXPECT_EQ(*envelope_field(Json{{"raw_payload", {{"count", 3}}}, {"derived", {{"count", 4}}}}, "count"), 3);
  EXPECT_EQ(*envelope_field(Json{{"derived", {{"count", 4}}}}, "count"), 4);
  // A member that is present but null is found and returned as null, unlike a value that is no
  // object, which gives a null pointer.
  EXPECT_TRUE(envelope_field(Json{{"count", nullptr}}, "count")->is_null());
  EXPECT_EQ(envelope_field(Json::array({1}), "count"), nullptr);

  struct Row {
    Json value;
    std::optional<std::uint64_t> expected;
  };
  // Texts are trimmed and may carry a plus sign. The largest 64-bit value, 18446744073709551615,
  // is accepted; one more is refused instead of wrapping to 0.
  const Row rows[] = {
      {7, 7},
      {" 7 ", 7},
      {"+7", 7},
      {-7, std::nullopt},
      {7.5, std::nullopt},
      {"-7", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {true, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(envelope_field_u64(Json{{"n", row.value}}, "n"), row.expected) << row.value;

  const std::vector<std::string_view> keys = {"query", "semantic_query"};
  // The blank "query" is passed over, and for "semantic_query" the summary's "b" is taken before
  // the top-level "c".
  EXPECT_EQ(result_summary_string(
                Json{{"query", " "}, {"semantic_query", "c"}, {"result_summary", {{"semantic_query", "b"}}}}, keys),
            "b");
  EXPECT_EQ(result_summary_string(Json{{"query", " a "}, {"result_summary", {{"query", ""}}}}, keys), "a");
  EXPECT_EQ(result_summary_string(Json{{"query", 5}}, keys), std::nullopt);
}

TEST(StepScaffold, AttachToolInput) {
  const std::map<std::string, Json, std::less<>> inputs = {{"c1", Json{{"q", "x"}}}};
  // A tool_input that is present but null counts as attached, so the known input of c1 does not
  // replace it.
  const Json with_null = {{"tool_input", nullptr}, {"tool_call_id", "c1"}};
  EXPECT_EQ(attach_tool_input(with_null, inputs), with_null);
  // The id is trimmed for the lookup alone; the record keeps its spaces.
  EXPECT_EQ(attach_tool_input(Json{{"tool_call_id", " c1 "}}, inputs),
            (Json{{"tool_call_id", " c1 "}, {"tool_input", {{"q", "x"}}}}));
  EXPECT_EQ(attach_tool_input(Json{{"tool_call_id", "c2"}}, inputs), (Json{{"tool_call_id", "c2"}}));
  EXPECT_EQ(attach_tool_input(Json{{"tool_call_id", "c1"}}, {}), (Json{{"tool_call_id", "c1"}}));
}

TEST(StepScaffold, ExtendUniqueByKey) {
  EvidenceCard s1{.id = "S1"};
  // This id reduces to the key S1 once brackets, spaces, case and the leading zero are gone, so
  // the card is a repeat of s1.
  EvidenceCard s01{.id = " [s01] "};
  EvidenceCard plain_a{.id = "card-7"};
  EvidenceCard plain_b{.id = "card-7"};
  EvidenceCard empty_a;
  EvidenceCard empty_b;
  EvidenceCard s2{.id = "S2"};
  std::vector<const EvidenceCard*> list;
  std::set<std::string, std::less<>> seen;
  extend_unique_by_key(list, seen, {&s1, &plain_a, &empty_a});
  // The set is carried over from the first call, so S1 is already taken. Ids that yield no such
  // key, "card-7" and the empty one, are neither recorded nor compared, and both copies stay.
  extend_unique_by_key(list, seen, {&s01, &plain_b, &empty_b, &s2});
  EXPECT_EQ(list, (std::vector<const EvidenceCard*>{&s1, &plain_a, &empty_a, &plain_b, &empty_b, &s2}));
  EXPECT_EQ(seen, (std::set<std::string, std::less<>>{"S1", "S2"}));
}

}  // namespace
}  // namespace halvet
