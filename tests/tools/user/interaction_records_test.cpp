// The question, approval and attachment records the front end exchanges with a turn: the
// keys they leave out when unset, and what their readers accept.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "chat/requests/pending_interactions.h"
#include "infra/tool_result/tool_result_records.h"

namespace halvet {
namespace {

using nlohmann::json;

// Returns the text that write_text puts into an empty string. A failed write is recorded as a test
// failure, but the text is still returned and compared.
std::string attachment_text(const ToolResultAttachment& attachment) {
  std::string out;
  EXPECT_TRUE(attachment.write_text(out));
  return out;
}

// Writers are compared as whole strings, so the key order and the difference between an absent key
// and a null one are part of what is checked. An ask without choices writes options as null, while
// an approval without a remember option has no such key at all.
TEST(InteractionRecords, UnsetFieldsAreLeftOutOrNullAndReadersAcceptTheirForms) {
  PendingApproval approval;
  approval.request_id = "r1";
  approval.tool_call_id = "c1";
  approval.approval_id = "a1";
  approval.tool_name = "scheduler";
  approval.question = "Create it?";
  approval.proposal = json{{"action", "scheduler.create_one_time"}};
  PendingApproval remembered = approval;
  // The last member is the unset family, which must vanish from the written option, leaving key
  // and scope.
  remembered.remember_option = ApprovalRememberOption{"approval.session.x", "session", std::nullopt};
  ToolResultAttachment bare;
  // previewable is not set here, yet it is written as false, so its default has to be false.
  bare.artifact_key = "k1";
  bare.kind = ToolResultAttachmentKind::image;

  // Writers: the text each record writes.
  const struct {
    const char* name;
    std::string written;
    std::string expected;
  } writes[] = {
      {"ask without choices", to_json_text(PendingAsk{"r1", "c1", "Which?", std::nullopt, std::nullopt}.to_json()),
       R"({"request_id":"r1","tool_call_id":"c1","question":"Which?","options":null})"},
      // The approval id is ours: an answer must name it, so it settles only the approval shown.
      {"approval without remember option", to_json_text(approval.to_json()),
       R"({"request_id":"r1","tool_call_id":"c1","approval_id":"a1","tool_name":"scheduler","question":"Create it?",)"
       R"("proposal":{"action":"scheduler.create_one_time"}})"},
      {"remember option without family", to_json_text(remembered.to_json()["remember_option"]),
       R"({"key":"approval.session.x","scope":"session"})"},
      {"attachment with key, kind and previewable", attachment_text(bare),
       R"({"artifactKey":"k1","kind":"image","previewable":false})"},
      {"attachment as a value", bare.serialize().value().dump(),
       R"({"artifactKey":"k1","kind":"image","previewable":false})"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(w.written, w.expected);
  }

  // Readers.
  const auto attachment = [](const json& kind) {
    // The kind is passed as JSON because the reader takes more than a plain string: an object with
    // the variant as its one key and null as the value is accepted too.
    return ToolResultAttachment::from_json(json{{"artifactKey", "k"}, {"kind", kind}});
  };
  // Variant names are matched by exact case, so "Image" is refused although image is a known kind.
  EXPECT_FALSE(attachment("Image"));
  EXPECT_NE(attachment("Image").error().find("unknown variant"), std::string::npos) << attachment("Image").error();
  ASSERT_TRUE(attachment(json{{"file", nullptr}}));
  EXPECT_EQ(attachment(json{{"file", nullptr}})->kind, ToolResultAttachmentKind::file);
  // A missing previewable reads as false, matching what the writer puts out for an attachment that
  // never set it.
  EXPECT_FALSE(attachment(json{{"file", nullptr}})->previewable);

  // The inner braces hold two strings rather than key and value pairs, so the JSON library builds
  // an array from them. The choices come back in the order given, not sorted.
  const auto many = AskResult::from_json(json{{"kind", "selected_many"}, {"value", {"2025-03-14", "2025-03-12"}}});
  ASSERT_TRUE(many) << many.error();
  const AskAnswer chosen = ask_answer_of(*many);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(chosen));
  EXPECT_EQ(std::get<std::vector<std::string>>(chosen), (std::vector<std::string>{"2025-03-14", "2025-03-12"}));
  // A cancelled result carries no value key, and the reader must not ask for one.
  const auto dismissed = AskResult::from_json(json{{"kind", "cancelled"}});
  ASSERT_TRUE(dismissed) << dismissed.error();
  EXPECT_TRUE(std::holds_alternative<AskCancelled>(ask_answer_of(*dismissed)));
  const auto unknown = AskResult::from_json(json{{"kind", "Selected"}, {"value", "x"}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("unknown variant"), std::string::npos) << unknown.error();
}

}  // namespace
}  // namespace halvet
