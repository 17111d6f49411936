// Evidence cards in their JSON form and the request's evidence log written byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "chat/evidence/evidence_card.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Pins the JSON form of an evidence card and the log file built from it, where key order, number
// form and line ends all count. Cards come from bare_card, go through evidence_card_json or
// write_evidence_cards, and the log is read back whole with file_text. Expected log lines reuse
// evidence_card_json, so the log tests rely on the form fixed by the first test. Each log test
// works in its own temporary session directory.
std::string file_text(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Leaves the optional members unset, so the JSON of a bare card has ten keys. The claim holds
// quotes and a non-ASCII letter to show that quotes are escaped while the letter stays as it is.
EvidenceCard bare_card(std::string id, float confidence) {
  EvidenceCard card;
  card.id = std::move(id);
  card.claim = "Claim \"quoted\" ü";
  card.source_type = "patent";
  card.source_id = "patent:p1";
  card.source_title = "Title";
  card.url_or_path = "https://example.com/p1";
  card.locator = "search_result";
  card.snippet_hash = "sha256:00";
  card.retrieved_at = "2026-12-29T10:00:00+00:00";
  card.confidence = confidence;
  return card;
}

TEST(EvidenceCardJson, MembersInNameOrderAndConfidenceForms) {
  // The confidence is a float widened to double before printing, so 0.45F appears as
  // 0.44999998807907104 and not as 0.45.
  EXPECT_EQ(evidence_card_json(bare_card("S1", 0.45F)).dump(),
            R"({"claim":"Claim \"quoted\" ü","confidence":0.44999998807907104,"id":"S1","locator":"search_result",)"
            R"("retrieved_at":"2026-12-29T10:00:00+00:00","snippet_hash":"sha256:00","source_id":"patent:p1",)"
            R"("source_title":"Title","source_type":"patent","url_or_path":"https://example.com/p1"})");
  // Zero keeps its decimal point, and NaN and infinity become null because JSON has no number for
  // them.
  const std::pair<float, const char*> forms[] = {{0.0F, "0.0"},
                                                 {0.84F, "0.8399999737739563"},
                                                 {std::numeric_limits<float>::quiet_NaN(), "null"},
                                                 {std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& [value, text] : forms)
    EXPECT_EQ(evidence_card_json(bare_card("S1", value))["confidence"].dump(), text) << text;

  EvidenceCard full = bare_card("S2", 0.9F);
  full.citation_unit_id = "cu_0001";
  full.patent_id = "p1";
  // The two empty optionals must vanish from the nested object instead of showing up as null.
  full.citation_support = CitationSupport{"support", "claims", std::nullopt, std::nullopt};
  full.artifact_ref = "a1";
  const Json json = evidence_card_json(full);
  EXPECT_EQ(json["citation_support"].dump(), R"({"claim":"support","locator":"claims"})");
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"artifact_ref", "citation_support", "citation_unit_id", "claim",
                                            "confidence", "id", "locator", "patent_id", "retrieved_at",
                                            "snippet_hash", "source_id", "source_title", "source_type",
                                            "url_or_path"}));
}

TEST(EvidenceLog, WritesOneLinePerCardAndReplacesTheLog) {
  testing::TempDir session;
  const std::vector<EvidenceCard> two{bare_card("S1", 0.84F), bare_card("S2", 0.0F)};
  ASSERT_TRUE(write_evidence_cards(session.path(), "req 1/ü", 4, two));
  // The request id "req 1/ü" becomes the single directory name req_1; its slash must not open a
  // further directory level.
  const fs::path log = session.path() / "source_index" / "req_1" / "evidence_cards.jsonl";
  const std::string expected = "{\"card\":" + evidence_card_json(two[0]).dump() + ",\"step\":4}\n" +
                               "{\"card\":" + evidence_card_json(two[1]).dump() + ",\"step\":4}\n";
  EXPECT_EQ(file_text(log), expected);

  // Same request, later step: the log then holds only the S3 line, so a write replaces the earlier
  // content and does not append.
  ASSERT_TRUE(write_evidence_cards(session.path(), "req 1/ü", 5, {bare_card("S3", 0.5F)}));
  EXPECT_EQ(file_text(log), "{\"card\":" + evidence_card_json(bare_card("S3", 0.5F)).dump() + ",\"step\":5}\n");
}

TEST(EvidenceLog, EmptyListTouchesNothingAndFailuresAreNamed) {
  testing::TempDir session;
  // An empty list counts as success and returns without creating even the parent directory.
  ASSERT_TRUE(write_evidence_cards(session.path(), "r", 1, {}));
  EXPECT_FALSE(fs::exists(session.path() / "source_index"));

  // A regular file now occupies the name of the needed directory, so creating the directory fails.
  // The temporary stream closes at the end of the statement, before the write is tried.
  std::ofstream(session.path() / "source_index") << "a file";
  Status blocked = write_evidence_cards(session.path(), "r", 1, {bare_card("S1", 1.0F)});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create evidence dir: ")) << blocked.error();

  // The blocking file has to go first. A directory at the log's own path then lets directory
  // creation succeed and makes only the opening of the file fail, which reaches the second error
  // text.
  fs::remove(session.path() / "source_index");
  fs::create_directories(session.path() / "source_index" / "r" / "evidence_cards.jsonl");
  Status unopened = write_evidence_cards(session.path(), "r", 1, {bare_card("S1", 1.0F)});
  ASSERT_FALSE(unopened);
  EXPECT_TRUE(unopened.error().starts_with("Failed to open evidence index: ")) << unopened.error();
}

}  // namespace
}  // namespace halvet
