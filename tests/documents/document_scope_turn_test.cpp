// The document scope of a turn: keys of the text and its attachments, warnings, intents and
// the follow-up look-back.
#include <gtest/gtest.h>

#include <fstream>

#include "documents/document_scope.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Takes the text and attachments by value so that callers can pass literals and braced lists;
// leaving out the attachments gives a plain text message.
ChatMessageInput user_says(std::string text, std::vector<ChatAttachmentInput> attachments = {}) {
  return ChatMessageInput{.role = "user", .content = std::move(text), .attachments = std::move(attachments)};
}

ChatAttachmentInput attached(const fs::path& path, std::optional<std::string> mime = std::nullopt) {
  return ChatAttachmentInput{.name = path.filename().string(), .path = path.string(), .mime_type = std::move(mime)};
}

TEST(DocumentScopeTurn, AttachmentSizeLimitAndWarnings) {
  testing::IsolatedHome home;
  const fs::path at_limit = home.path() / "at.txt";
  const fs::path over = home.path() / "over.txt";
  {
    // Replacing 11 bytes with the 11 characters of the key keeps the size at exactly
    // kScopeAttachmentMaxBytes; an insert would push the file over the limit.
    std::string text(kScopeAttachmentMaxBytes, ' ');
    text.replace(0, 11, "US1234567B2");
    std::ofstream(at_limit, std::ios::binary) << text;
    // One more space makes 10485761 bytes, the smallest size that is refused.
    std::ofstream(over, std::ios::binary) << text << ' ';
  }
  // scan.PNG is never created and still gives no warning. The three warnings come from over.txt,
  // the "~" path and the empty path, in the order of this list.
  const ChatAttachmentInput attachments[] = {attached(at_limit), attached(over), attached(home.path() / "scan.PNG"),
                                             ChatAttachmentInput{.path = "~/notes/a.pdf"},
                                             ChatAttachmentInput{.path = ""}};
  const DocumentScope scope = resolve_message_scope("", attachments);
  EXPECT_EQ(scope.patent_numbers, std::vector<std::string>{"US1234567B2"});
  ASSERT_EQ(scope.key_resolver_warnings.size(), 3u);
  EXPECT_EQ(scope.key_resolver_warnings[0], "attachment_parse_warning " + over.string() +
                                                ": attachment_too_large: 10485761 bytes (limit=10485760) path=" +
                                                over.string());
  // The label repeats the path as it was given, while the message shows it with "~" expanded to
  // the isolated home.
  EXPECT_EQ(scope.key_resolver_warnings[1], "attachment_parse_warning ~/notes/a.pdf: attachment_not_found: " +
                                                (home.path() / "notes/a.pdf").string());
  EXPECT_EQ(scope.key_resolver_warnings[2], "attachment_parse_warning : attachment_not_found: ");
  EXPECT_TRUE(scope.patent_paper_intent);
  EXPECT_EQ(scope.task_kind, "single");
}

TEST(DocumentScopeTurn, FollowUpLookBack) {
  testing::IsolatedHome home;
  const fs::path pdf = home.path() / "a.pdf";
  std::ofstream(pdf) << "not really";
  const fs::path png = home.path() / "a.png";
  std::ofstream(png) << "png";
  const auto turn = [](std::vector<ChatMessageInput> messages) { return decide_document_scope(messages); };

  // The last message has no key of its own, so the look-back passes the assistant reply and takes
  // the key from the earlier user message.
  const DocumentScope merged = turn({user_says("look at CN112345678A please"), {"assistant", "ok", {}}, user_says("继续")});
  EXPECT_EQ(merged.patent_numbers, std::vector<std::string>{"CN112345678A"});
  EXPECT_TRUE(merged.patent_paper_intent);
  EXPECT_TRUE(merged.patent_stats_intent);
  EXPECT_TRUE(merged.follow_up_reference_intent);
  EXPECT_EQ(merged.task_kind, "single");

  // A PDF on the follow-up itself stops the look-back, even though it yields no key; the PNG in
  // the next check does not.
  EXPECT_TRUE(turn({user_says("CN112345678A"), user_says("继续", {attached(pdf)})}).patent_numbers.empty());
  EXPECT_EQ(turn({user_says("CN112345678A"), user_says("继续", {attached(png)})}).patent_numbers.size(), 1u);
  EXPECT_TRUE(turn({user_says("CN112345678A"), user_says("继续 google it")}).patent_numbers.empty());

  // Only four earlier user messages are examined.
  std::vector<ChatMessageInput> far = {user_says("CN112345678A")};
  // Four greetings use up the look-back, which leaves the key in the fifth message back. Erasing
  // one greeting below moves it to fourth, where it is found.
  for (int i = 0; i < 4; ++i) far.push_back(user_says("hello"));
  far.push_back(user_says("继续"));
  EXPECT_TRUE(turn(far).patent_numbers.empty());
  far.erase(far.begin() + 1);
  EXPECT_EQ(turn(far).patent_numbers.size(), 1u);

  // "User" is not a user message; no user message gives an empty scope.
  EXPECT_EQ(turn({{"User", "compare US1234567B2", {}}}), resolve_message_scope("", {}));
  EXPECT_EQ(turn({user_says("compare vs. the rest")}).task_kind, "compare");
}

TEST(DocumentScopeTurn, ShortFollowUpBound) {
  // "继续" is two characters but six bytes in UTF-8, so this is 40 characters in 44 bytes: the bound
  // counts characters, and 41 fails.
  const std::string forty = "继续" + std::string(38, 'x');
  EXPECT_TRUE(is_follow_up_message(forty));
  EXPECT_FALSE(is_follow_up_message(forty + "x"));
  // Longer than forty characters and still a follow-up: the bound does not apply to this wording,
  // and outer spaces do no harm.
  EXPECT_TRUE(is_follow_up_message("  see this patent and a long explanation that goes well beyond forty chars "));
  EXPECT_FALSE(is_follow_up_message("   "));
}

}  // namespace
}  // namespace halvet
