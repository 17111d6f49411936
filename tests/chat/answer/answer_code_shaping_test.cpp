// The whole shaping of a final answer keeps the model's code byte for byte, under every form
// of sources list (a heading makes each answer substantive, so the model's list is read and
// its labels remapped), while the prose around it loses unknown markers without blanks left
// before punctuation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/answer/final_response.h"
#include "infra/text.h"

namespace halvet {
namespace {

const std::string kFence =
    "```python\ndef main():\n    rows = [1, 2]\n\n\n    print(rows[1])  # second x[S1]\nmain()\n```";
const std::string kInline = "Call `print()` with `rows[1]  # [S2]` first.";

EvidenceCard page_card() {
  EvidenceCard card;
  card.id = "S1";
  card.source_type = "web";
  card.source_id = "url:http://h.example/page";
  card.source_title = "Lighthouse Facts";
  card.url_or_path = "http://h.example/page";
  card.canonical_url = "http://h.example/page";
  card.locator = "page";
  card.evidence_kind = "web_page";
  card.claim = "The lighthouse is 42 metres tall.";
  return card;
}

TEST(AnswerCodeShaping, CodeComesBackAsWrittenUnderEveryList) {
  struct Row {
    const char* name;
    std::string sources;  // the answer's own list, after the body
    bool registered;      // the page is a registered source
    std::string prose;    // the body's last line as shaped
  };
  const Row rows[] = {
      {"no list", "", false, "It prints 2."},
      {"no list, registered", "", true, "It prints 2 [S1]."},
      {"numbered labels", "\n\nSources:\n- [1] Foo - http://h.example/page", true, "It prints 2 [S1]."},
      {"source labels", "\n\nSources:\n- [S1] Foo - http://h.example/page", true, "It prints 2 [S1]."},
      {"plain lines", "\n\nSources:\n[S1] Foo - http://h.example/page", true, "It prints 2 [S1]."},
      // The model's own list names a source of its own, as a bulleted one does.
      {"plain lines, nothing registered", "\n\nSources:\n[S1] Foo - http://h.example/page", false,
       "It prints 2 [S1].\n\n---\n\n## Sources\n\n- [S1] source url:http://h.example/page"},
  };
  for (const Row& row : rows) {
    const bool numbered = contains_text(row.sources, "[1]");
    const std::string answer =
        concat("## Result\n\nRun it:\n\n", kFence, "\n\n", kInline, "\n\nIt prints 2 ", numbered ? "[1]" : "[S1]", ".", row.sources);
    const std::vector<EvidenceCard> sources = row.registered ? std::vector<EvidenceCard>{page_card()}
                                                             : std::vector<EvidenceCard>{};
    FinalResponseInput input;
    input.request_id = "r-1";
    input.session_id = "s-1";
    input.answer = answer;
    input.reply_language = "en";
    input.request_sources = &sources;
    const Result<ShapedFinalResponse> shaped = shape_final_response(input);
    ASSERT_TRUE(shaped) << row.name;
    const std::string& out = shaped->answer;
    EXPECT_TRUE(out.starts_with(concat("## Result\n\nRun it:\n\n", kFence, "\n\n", kInline, "\n\n", row.prose))) << row.name << "\n"
                                                                                                  << out;
    EXPECT_FALSE(contains_text(out, " .")) << row.name;
    EXPECT_FALSE(contains_text(out, " ,")) << row.name;
  }
}

TEST(AnswerCodeShaping, RemovedMarkersLeaveNoBlankBeforePunctuation) {
  const std::string answer = "It is 4 [S1]; it was 3 [S2], (see [S1]) and so on [S1]!\n\n`x [S2] ,` stays.";
  FinalResponseInput input;
  input.answer = answer;
  input.reply_language = "en";
  const Result<ShapedFinalResponse> shaped = shape_final_response(input);
  ASSERT_TRUE(shaped);
  EXPECT_TRUE(shaped->answer.starts_with("It is 4; it was 3, (see) and so on!\n\n`x [S2] ,` stays.")) << shaped->answer;
}

}  // namespace
}  // namespace halvet
