// The four answer passes over a long patent answer, the link scan over hostile text and the
// registration of many patent cards.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "chat/evidence/answer_verification.h"
#include "chat/evidence/patent_links.h"
#include "chat/evidence/patent_passes.h"
#include "chat/evidence/source_registry.h"

namespace {

using halvet::EvidenceCard;

// Cards and answer text both take their numbers from here, which is what makes them match. Index 7
// gives CN112000007A; adding to a large base keeps the width constant.
std::string patent_number(std::size_t i) { return "CN" + std::to_string(112000000 + i) + "A"; }

// 200 cards: 120 patents (fetched and searched records), 80 web pages.
std::vector<EvidenceCard> bench_cards() {
  std::vector<EvidenceCard> cards;
  for (std::size_t i = 0; i < 200; ++i) {
    EvidenceCard card;
    // Ids start at 1 while the index starts at 0, so card i is S(i+1): patents are S1 to S120 and
    // web pages S121 to S200. The markers in bench_answer depend on this offset.
    card.id = "S" + std::to_string(i + 1);
    card.retrieved_at = "2026-01-01T00:00:00+00:00";
    card.claim = "Claim of source " + std::to_string(i);
    if (i < 120) {
      card.source_type = "patent";
      card.patent_number = patent_number(i);
      card.source_id = "pn:" + *card.patent_number;
      card.source_title = "Battery patent " + std::to_string(i);
      card.url_or_path = "https://viewer.example/p/" + *card.patent_number;
      // Odd indexes are fetched excerpts located in the claims and even ones are search records,
      // 60 of each.
      card.evidence_kind = i % 2 ? "fetch_excerpt" : "search_record";
      card.locator = i % 2 ? "claims" : "search_result";
    } else {
      card.source_type = "web";
      card.source_id = "url:" + std::to_string(i);
      card.source_title = "Web page " + std::to_string(i);
      card.url_or_path = "https://example.com/" + std::to_string(i);
      card.locator = "document";
      // The 80 web pages share seven artifact refs, tr_0 to tr_6, so several cards point to the
      // same artifact.
      card.artifact_ref = "tr_" + std::to_string(i % 7);
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

// About 64 KiB: a 40-row patent table, linked patents, lines citing patents and web pages
// (300 markers in all, some unknown), and a model source list.
std::string bench_answer() {
  std::string answer = "## Battery patents report\n\n| # | 专利号 | Title |\n|---|---|---|\n";
  // Each table row cites the card of its own patent: row 0 holds CN112000000A with [S1].
  for (std::size_t i = 0; i < 40; ++i)
    answer += "| " + std::to_string(i) + " | " + patent_number(i) + " [S" + std::to_string(i + 1) + "] | Cell " +
              std::to_string(i) + " |\n";
  answer += "\n";
  // The table has already used 40 markers. Three lines of the loop add 1, 2 and 2, so 48 rounds of
  // three, 144 lines, reach 280 exactly; the 20 source lines bring the total to 300.
  std::size_t markers = 40;
  std::size_t line = 0;
  while (markers < 280) {
    // Cycles through 40 to 119, the patents that do not appear in the table.
    const std::size_t p = 40 + line % 80;
    if (line % 3 == 0) {
      // The marker is deliberately one off: CN112000040A belongs to S41 but is tagged [S42], and
      // the link target matches no card. This gives the passes a wrong citation and a wrong URL to
      // deal with.
      answer += "- [" + patent_number(p) + " [S" + std::to_string(p + 2) + "]](https://made.up/x) improves the " +
                "electrode coating and the separator of the cell considerably over earlier designs.\n";
    } else {
      answer += patent_number(p) + " describes a cooling plate with channels for the pack [S" +
                std::to_string(121 + line % 80) + "] and a sealing frame [S" + std::to_string(p + 1) +
                "], compared with the earlier art in the field of lithium cells.\n";
      ++markers;
    }
    ++markers;
    ++line;
  }
  while (answer.size() < 62 * 1024)
    answer += "Further discussion of the market and the trade-offs of the designs, without figures or sources.\n";
  answer += "\n## Sources\n";
  // The URLs are those of the first 20 web cards, but S999 is an id that no card has.
  for (std::size_t i = 0; i < 20; ++i)
    answer += "- [" + std::to_string(i + 1) + "] web https://example.com/" + std::to_string(120 + i) + " [S999]\n";
  return answer;
}

// The passes form a chain in which each takes over the text of the one before, so a later pass
// works on links and markers already rewritten. The answer itself stays unchanged, and every
// iteration starts from the same input.
void BM_FourAnswerPassesOver64KiB(benchmark::State& state) {
  const std::vector<EvidenceCard> cards = bench_cards();
  const std::string answer = bench_answer();
  const std::vector<std::string> receipts;
  for (auto _ : state) {
    halvet::PatentRewrite table = halvet::rewrite_patent_table_links(answer, cards);
    halvet::PatentRewrite links = halvet::rewrite_patent_markdown_links(std::move(table.text), cards);
    halvet::PatentRewrite lines = halvet::reconcile_patent_citations(std::move(links.text), cards);
    benchmark::DoNotOptimize(halvet::verify_answer_evidence(
        std::move(lines.text), {receipts, false, cards, "balanced", "medium", false, "en"}));
  }
  // Counts the input bytes, not the length of the text after the passes.
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_FourAnswerPassesOver64KiB)->Unit(benchmark::kMillisecond);

void BM_FindMarkdownLinksOverUnclosedBrackets(benchmark::State& state) {
  // The text repeats an opening bracket and an opening parenthesis and closes none of them, so
  // each position looks like the start of a link that has no end.
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0)) * 1024) text += "[(";
  for (auto _ : state) benchmark::DoNotOptimize(halvet::find_markdown_links(text));
}
// The sizes are in KiB and double each time. A linear scan should roughly double its time with
// them, while a quadratic one would take about four times as long.
BENCHMARK(BM_FindMarkdownLinksOverUnclosedBrackets)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

// The differing moduli create overlaps of two kinds. Cards 400 to 449 repeat an earlier patent id
// under a new number. Cards 450 to 499 repeat both, but from different cards: card 450 has the id
// of card 50 and the number of card 0.
void BM_Register500PatentCards(benchmark::State& state) {
  std::vector<EvidenceCard> cards;
  for (std::size_t i = 0; i < 500; ++i) {
    EvidenceCard card;
    card.id = "S" + std::to_string(i + 1);
    card.source_type = "patent";
    card.patent_id = "pid" + std::to_string(i % 400);
    card.patent_number = patent_number(i % 450);
    card.source_id = "patent:pid" + std::to_string(i % 400);
    card.url_or_path = "https://viewer.example/x?patentId=pid" + std::to_string(i % 400);
    card.evidence_kind = "search_record";
    card.locator = "search_result";
    cards.push_back(std::move(card));
  }
  for (auto _ : state) {
    // Starts empty in each iteration; otherwise later iterations would only meet sources that are
    // already registered.
    halvet::AnswerSourceRegistry registry;
    for (const EvidenceCard& card : cards) halvet::register_source_entry(registry, card);
    benchmark::DoNotOptimize(registry.entries.size());
  }
}
BENCHMARK(BM_Register500PatentCards)->Unit(benchmark::kMillisecond);

}  // namespace
