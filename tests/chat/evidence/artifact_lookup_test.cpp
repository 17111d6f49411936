// The request's artifact lookup, and citation units read back from stored artifacts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chat/evidence/artifact_lookup.h"
#include "chat/evidence/citation_units.h"
#include "infra/crypto.h"
#include "support/test_support.h"
#include "tools/results/artifact_store.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// These tests check how citation units become labelled cards and how units are read back from
// disk. The helper builds a citation-ready unit whose title, link and claim follow from its ids,
// and the tests then alter the field they are about. The labelling test sends several results
// through one lookup, so its later expectations depend on what the earlier calls left there. The
// loader test must store an artifact and write its unit records before it damages the files.
ArtifactCitationUnit unit(std::string ref, std::string id, std::string source_id, std::string kind = "search_record") {
  ArtifactCitationUnit u;
  u.artifact_ref = std::move(ref);
  u.unit_id = std::move(id);
  u.source_id = std::move(source_id);
  u.source_title = "Title " + u.source_id;
  u.canonical_url_or_path = "https://example.com/" + u.source_id;
  u.locator = "search_result";
  u.claim_preview = "claim of " + u.unit_id;
  u.citation_ready = true;
  u.evidence_kind = std::move(kind);
  return u;
}

TEST(ArtifactLookup, LabelsOneCardPerSource) {
  ArtifactLookup lookup;
  // A result that brings only metric units is recorded but opens no card.
  record_tool_result_sources(lookup, "r1", 1, {}, {ArtifactMetricUnit{}});
  EXPECT_TRUE(lookup.cards.empty());
  EXPECT_EQ(lookup.metric_units.size(), 1u);

  ArtifactCitationUnit not_ready = unit("a1", "cu_0001", "patent:x");
  not_ready.citation_ready = false;
  ArtifactCitationUnit no_link = unit("a1", "cu_0002", "patent:y");
  no_link.canonical_url_or_path = "  ";
  ArtifactCitationUnit untitled = unit("a1", "cu_0003", "patent:z");
  untitled.source_title = " ";
  // The first two units give no card, one for not being ready and one for its blank link. Unit
  // cu_0004 opens S1 and cu_0003 opens S2. Unit cu_0005 names the source of S1 in another case, so
  // it adds no card and does not replace the files snippet.
  record_tool_result_sources(lookup, "r1", 1,
                             {not_ready, no_link, unit("a1", "cu_0004", "Patent:A", "files_snippet"), untitled,
                              unit("a1", "cu_0005", "patent:a")},
                             {});
  ASSERT_EQ(lookup.cards.size(), 2u);
  EXPECT_EQ(lookup.cards[0].id, "S1");
  EXPECT_EQ(lookup.cards[0].citation_unit_id, "cu_0004");  // a files snippet gives way only to another
  EXPECT_EQ(lookup.cards[1].id, "S2");
  EXPECT_EQ(lookup.cards[1].source_title, "Untitled source");

  // A second files snippet for the source replaces the card's content, while the label S1 stays
  // with the source.
  record_tool_result_sources(lookup, "r2", 3, {unit("a1", "cu_0006", "PATENT:a", "files_snippet")}, {});
  EXPECT_EQ(lookup.cards[0].id, "S1");
  EXPECT_EQ(lookup.cards[0].citation_unit_id, "cu_0006");
  record_tool_result_sources(lookup, "r3", 5, {unit("a1", "cu_0005", "patent:a")}, {});
  // Five units, then one, then one make seven: units without a card and the repeated cu_0005 are
  // kept too. The step and request maps are keyed by artifact and unit, so they hold the latest
  // values, 5 and r3.
  EXPECT_EQ(lookup.citation_units.size(), 7u);
  EXPECT_EQ(lookup.unit_steps.at("artifact:a1|unit:cu_0005"), 5u);
  EXPECT_EQ(lookup.unit_requests.at("artifact:a1|unit:cu_0005"), "r3");
  EXPECT_EQ(lookup.cards.size(), 2u);
}

TEST(CitationUnits, KeysSummariesAndCards) {
  // Both parts are trimmed. A blank artifact ref leaves the bare unit id, while a blank unit id
  // still keeps the artifact prefix.
  EXPECT_EQ(label_with_artifact_ref(" cu_1 ", std::string_view(" a ")), "artifact:a|unit:cu_1");
  EXPECT_EQ(label_with_artifact_ref(" cu_1 ", std::string_view("  ")), "cu_1");
  EXPECT_EQ(label_with_artifact_ref("  ", std::string_view("a")), "artifact:a|unit:");
  // Each of the three arguments is enough on its own to mark a tool summary, whatever its case or
  // leading blanks.
  EXPECT_TRUE(is_tool_summary_text(" Metric:x", "", ""));
  EXPECT_TRUE(is_tool_summary_text("", " FULL_OUTPUT ", ""));
  EXPECT_TRUE(is_tool_summary_text("", "", " Search summary: 3 rows"));
  EXPECT_FALSE(is_tool_summary_text("patent:x", "claims", "text"));

  const ArtifactCitationUnit u = unit("a1", "cu_0001", "patent:x");
  const EvidenceCard card = card_from_citation_unit(u);
  // The card has no label yet; the lookup gives it one when it registers the source.
  EXPECT_EQ(card.id, "");
  EXPECT_EQ(card.citation_unit_id, "cu_0001");
  // The hash covers the artifact, unit, source and locator but not the claim text.
  EXPECT_EQ(card.snippet_hash, "sha256:" + sha256_hex("a1|cu_0001|patent:x|search_result"));
  EXPECT_EQ(card.url_or_path, u.canonical_url_or_path);
  EXPECT_EQ(card.artifact_ref, "a1");

  EvidenceCard web;
  web.source_type = "WEB";
  web.evidence_kind = "other";
  web.locator = "search_summary";
  // The index counts from zero and the id from one, padded to four digits, so 11 gives cu_0012.
  EXPECT_EQ(make_citation_unit("s", "a", 11, web).unit_id, "cu_0012");
  EXPECT_EQ(make_citation_unit("s", "a", 11, web).unit_kind, ArtifactCitationUnitKind::web_result);
  EXPECT_FALSE(make_citation_unit("s", "a", 0, web).citation_ready);
}

// Units written by the artifact store load back whole; a broken file or a manifest that
// names a file outside the artifact leaves the artifact out.
TEST(CitationUnits, LoadersReadWholeOrNothing) {
  testing::TempDir home;
  LiveSessionRuntime session;
  session.session_id = "s";
  session.folder = home.path() / "s";
  fs::create_directories(session.folder);
  // This call creates the artifact folder and returns the ref under which the unit records are
  // written next.
  auto stored = persist_tool_result_artifact(session, "r1", 1, "call-1", "search", "builtin", Json{{"ok", true}},
                                             false, {});
  ASSERT_TRUE(stored) << stored.error();
  const std::string ref = stored->artifact_ref;
  ArtifactMetricUnit metric;
  metric.artifact_ref = ref;
  metric.metrics = Json{{"returned_count", 1}};
  ASSERT_TRUE(write_artifact_unit_records(session, ref, {unit(ref, "cu_0001", "patent:x")}, {metric}));
  auto units = load_artifact_citation_units(session, ref);
  ASSERT_TRUE(units) << units.error();
  EXPECT_EQ(*units, std::vector<ArtifactCitationUnit>{unit(ref, "cu_0001", "patent:x")});
  auto metrics = load_artifact_metric_units(session, ref);
  ASSERT_TRUE(metrics) << metrics.error();
  EXPECT_EQ(metrics->size(), 1u);

  const fs::path folder = session.folder / "tool_results" / ref;
  // These are an empty file, a null, an object instead of an array, text after a valid array, and
  // a record with fields missing. Each fails the whole load instead of giving a shorter list.
  for (const char* broken : {"", "null", "{}", "[] x", "[{\"artifact_ref\":\"a\"}]"}) {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // loader reads them.
    std::ofstream(folder / "citation_units.json") << broken;
    EXPECT_FALSE(load_artifact_citation_units(session, ref)) << broken;
  }
  // From the artifact folder, ../../outside.json leads to this file. It holds a valid empty array,
  // so the load below can fail only because the path is refused.
  std::ofstream(session.folder / "outside.json") << "[]";
  Json manifest = Json::parse(std::ifstream(folder / "manifest.json"));
  for (const char* path : {"../../outside.json", "..", "", "/etc/passwd", "a\\b"}) {
    manifest["metric_units_path"] = path;
    std::ofstream(folder / "manifest.json") << manifest.dump();
    EXPECT_FALSE(load_artifact_metric_units(session, ref)) << path;
  }
  EXPECT_FALSE(load_artifact_citation_units(session, "missing"));
}

}  // namespace
}  // namespace halvet
