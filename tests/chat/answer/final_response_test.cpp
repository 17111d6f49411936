// The final answer's passes in their order, through scripted evidence services: the
// traceability appendix only where allowed, the unsourced notice only without any
// source, warnings in order, images resolved, and filtered versus empty answers.
#include "chat/answer/final_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/answer/answer_notices.h"
#include "chat/answer/empty_answer.h"
#include "support/isolated_home.h"
#include "infra/text.h"
#include "support/log_events.h"

namespace halvet {
namespace {

// Has the decision wording, a score column and a table but no sources, so the notice is added
// unless a test supplies a source.
const std::string kDecision = "We recommend B.\n\n| option | score |\n|---|---|\n| B | 5 |";

EvidenceCard evidence_card(std::string id) {
  EvidenceCard c;
  c.id = std::move(id);
  return c;
}

// Bundles an input with the objects it points to. The input holds the addresses of this object's
// own members, so a test can fill them after construction and run() still sees the changes. A
// copied Shaping would keep pointing at the members of the first one, which is why the tests pass
// pointers to it.
struct Shaping {
  FinalResponseInput input;
  std::vector<std::string> produced;
  TurnEvidenceState evidence;
  AnswerEvidenceServices services;
  explicit Shaping(std::string_view answer) {
    input.request_id = "r-1";
    input.session_id = "s-1";
    input.step = 3;
    input.answer = answer;
    input.reply_language = "en";
    input.output_paths = &produced;
    input.evidence = &evidence;
    input.passes_for_tests = &services;
  }
  Result<ShapedFinalResponse> run() { return shape_final_response(input); }
};

TEST(FinalResponse, TraceabilityOnlyWhenAllowed) {
  for (const bool allowed : {false, true}) {
    Shaping s("The search supports it.");
    // One metric unit makes the scripted check below answer true in both rounds, so
    // appendix_visibility alone decides whether the section appears.
    s.evidence.lookup.metric_units.push_back(ArtifactMetricUnit{});
    s.services.answer_needs_traceability = [](const std::vector<ArtifactMetricUnit>& runs, std::string_view) {
      return !runs.empty();
    };
    s.services.append_search_traceability = [](const std::vector<ArtifactMetricUnit>&, bool) {
      return std::optional<std::string>("## Search Traceability\n- 1 run");
    };
    s.input.appendix_visibility = allowed;
    auto shaped = s.run();
    ASSERT_TRUE(shaped);
    EXPECT_EQ(shaped->answer,
              allowed ? "The search supports it.\n\n## Search Traceability\n- 1 run" : "The search supports it.");
  }
}

TEST(FinalResponse, UnsourcedNoticeOnlyWithoutAnySource) {
  // No registry entry, captured card or metric unit exists here, which is the one combination that
  // brings the notice.
  Shaping bare(kDecision);
  auto shaped = bare.run();
  ASSERT_TRUE(shaped);
  EXPECT_TRUE(shaped->answer.ends_with(std::string(unsourced_decision_notice_for("en")) + "\n"));
  EXPECT_TRUE(shaped->answer.starts_with(kDecision + "\n\n## Verification\n\n- "));

  // This and the next two each supply a single kind of source: a registry entry, a captured card,
  // or a search run without any card. One kind is enough to hold the notice back.
  Shaping registered(kDecision);
  registered.services.build_answer_source_registry = [](const SourceList&, const TurnEvidenceState*) {
    return SourceList{evidence_card("S1")};
  };
  Shaping captured(kDecision);
  captured.evidence.lookup.cards.push_back(evidence_card("S1"));
  Shaping searched(kDecision);
  searched.evidence.lookup.metric_units.push_back(ArtifactMetricUnit{});
  for (Shaping* s : {&registered, &captured, &searched}) {
    auto out = s->run();
    ASSERT_TRUE(out);
    // Full equality also shows that no sources list is added for a source the answer does not
    // cite.
    EXPECT_EQ(out->answer, kDecision);
  }
}

TEST(FinalResponse, PassesRunInOrderAndWarningsKeepTheirOrder) {
  // One text exercises several clean-ups: the heading lacks its space, the memory block must
  // vanish with its content, and the run of line feeds must shrink to one blank line.
  Shaping s("Answer [S1]\n#Heading\n<long_term_memory>secret</long_term_memory>\n\n\n\nend");
  std::vector<std::string> calls;
  // Returns two cards while the next pass keeps one, so the sizes recorded later tell which list
  // was handed on: "markers:1" and "attach:1" mean the cited sources, not the registry.
  s.services.build_answer_source_registry = [&](const SourceList&, const TurnEvidenceState*) {
    calls.push_back("registry");
    return SourceList{evidence_card("S1"), evidence_card("S2")};
  };
  s.services.collect_cited_sources = [&](std::string_view, const SourceList& registry) {
    calls.push_back("collect");
    return SourceList{registry.front()};
  };
  s.services.check_citation_markers = [&](std::string text, const SourceList& sources) {
    calls.push_back("markers:" + std::to_string(sources.size()));
    return text;
  };
  // The number is the count of cells changed and the list holds the patents left unresolved; each
  // feeds its own log line.
  s.services.rewrite_patent_table_links = [&](std::string text, const SourceList&) {
    calls.push_back("table");
    return PatentRewrite{std::move(text), 1, {"US1", "US2"}};
  };
  // US9 is unresolved here but reaches only the log, unlike the two patents from the table pass,
  // which also become contract warnings.
  s.services.rewrite_patent_markdown_links = [&](std::string text, const SourceList&) {
    calls.push_back("links");
    return PatentRewrite{std::move(text), 0, {"US9"}};
  };
  // With nothing changed and nothing unresolved, this pass must leave no log line, as the last
  // check confirms.
  s.services.reconcile_patent_citations = [&](std::string text, const SourceList&) {
    calls.push_back("reconcile");
    return PatentRewrite{std::move(text), 0, {}};
  };
  // Writes the risk and the mixed flag into the recorded call, so the order check also proves that
  // the runtime signals arrived.
  s.services.verify_answer_evidence = [&](std::string text, const AnswerVerificationInput& in) {
    calls.push_back("verify:" + std::string(in.verification_risk) + (in.mixed_evidence ? ":mixed" : ""));
    EXPECT_EQ(text.find("secret"), std::string::npos);  // internal blocks are gone by now
    // The empty second member means no source was verified, and the third adds one issue for the
    // warnings.
    return AnswerVerification{std::move(text), {}, {{"missing_source_markers", "x"}}};
  };
  s.services.strip_model_traceability_section = [&](std::string text) {
    calls.push_back("strip");
    return text;
  };
  s.services.attach_cited_sources = [&](std::string_view text, const SourceList& sources) {
    calls.push_back("attach:" + std::to_string(sources.size()));
    EXPECT_NE(text.find("# Heading"), std::string::npos);  // heading spacing ran first
    return sources;
  };
  TurnRuntimeSignals signals;
  signals.verification_risk = SignalLevel::high;
  signals.mixed_evidence = true;
  s.input.runtime_signals = signals;
  // Created before the run so that the citation lines land in this log.
  testing::IsolatedHome home({.log_profile = "debug"});
  auto shaped = s.run();
  ASSERT_TRUE(shaped);
  // Patent passes come before verification and the sources are attached last. Moving a pass
  // changes this sequence even where the final text would stay the same.
  EXPECT_EQ(calls, (std::vector<std::string>{"registry", "collect", "markers:1", "table", "links", "reconcile",
                                             "verify:high:mixed", "strip", "attach:1"}));
  EXPECT_EQ(shaped->answer, "Answer [S1]\n# Heading\n\nend");
  // Warnings follow the order of the passes: the table pass gives US1 and US2, then verification
  // adds its own.
  EXPECT_EQ(shaped->contract_warnings,
            (std::vector<VerificationIssue>{{"patent_metadata_unresolved", "US1"},
                                                  {"patent_metadata_unresolved", "US2"},
                                                  {"missing_source_markers", "x"}}));
  ASSERT_EQ(shaped->cited_sources.size(), 1u);  // no verified source: the working list
  const std::string log = home.log_text();
  EXPECT_EQ(testing::lines_with(log, "[citation] Patent metadata table link rewrite updated 1 cell(s)").size(), 1u);
  EXPECT_EQ(testing::lines_with(log, "[citation] Patent metadata table link rewrite unresolved 2 patent(s)").size(), 1u);
  EXPECT_EQ(testing::lines_with(log, "[citation] Patent markdown link rewrite unresolved 1 patent(s)").size(), 1u);
  EXPECT_TRUE(testing::lines_with(log, "reconcile").empty());
}

TEST(FinalResponse, ImagesResolvedWithASessionAndListedWithout) {
  LiveSessionRuntime session;
  SessionImageAsset asset;
  asset.image_ref = "@image:abc";
  session.image_assets["@image:abc"] = asset;
  Shaping s("Here: ![x](abc)");
  // The answer never mentions this file, so it is listed in both runs; only the inline link
  // depends on the session.
  s.produced = {"/w/plot.png"};
  s.input.session = &session;
  auto with_session = s.run();
  ASSERT_TRUE(with_session);
  EXPECT_EQ(with_session->answer, "Here: ![x](@image:abc)\n\n## Generated Images\n\n![plot](/w/plot.png)");
  // The same input is shaped a second time, which works only as long as a run leaves it unchanged.
  s.input.session = nullptr;
  auto without = s.run();
  ASSERT_TRUE(without);
  EXPECT_EQ(without->answer, "Here: ![x](abc)\n\n## Generated Images\n\n![plot](/w/plot.png)");
}

TEST(FinalResponse, ContentFilterGivesTheRefusalAndOtherEmptyAnswersTheError) {
  testing::IsolatedHome home({.log_profile = "debug"});
  // Three blanks count as an empty answer, yet the raw length of 3 is still logged. With this
  // finish reason the run succeeds and the refusal becomes the answer.
  Shaping filtered("   ");
  filtered.input.finish_reason = "content_filter";
  auto refused = filtered.run();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->answer, content_filter_refusal_text("en"));
  auto events = home.log_events("chat.content_filtered");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["raw_response_chars"], 3);
  EXPECT_EQ(events[0]["final_response_chars"], 0);
  EXPECT_EQ(events[0]["status"], "provider_content_filter");

  Shaping other("  \n   \n\n ");  // spaces and line breaks only
  // The capital letter keeps this from matching "content_filter", so the run fails with the
  // ordinary empty-answer error and the log repeats the reason as given.
  other.input.finish_reason = "Content_filter";
  auto empty = other.run();
  ASSERT_FALSE(empty);
  // The "returned something" wording is used because nine raw characters arrived, even though all
  // of them were blank.
  EXPECT_EQ(empty.error(), std::string(kEmptyAnswerMarker) + " " + std::string(empty_answer_text("en", true)));
  events = home.log_events("chat.empty_response");
  // A single event also shows that the filtered run above did not log itself as an empty response.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["raw_response_chars"], 9);
  EXPECT_EQ(events[0]["provider_finish_reason"], "Content_filter");
  // The event stores the error cut to 160 characters, while the text log line below carries it in
  // full.
  EXPECT_EQ(events[0]["error_code"], truncate_with_marker(empty.error(), 160));
  EXPECT_EQ(testing::lines_with(home.log_text(), "[chat] empty final response request=r-1 step=3 "
                                                 "provider_finish_reason=Content_filter raw_response_chars=9 "
                                                 "final_response_chars=0 error=" + empty.error())
                .size(),
            1u);

  Shaping nothing("");
  EmptyResponseReport report;
  report.request_id = "r-1";
  report.step = 3;
  // With a report attached, the error text comes from the report in the reply language instead of
  // the general message. The input keeps only the address, so the report has to outlive the run.
  nothing.input.empty_response = &report;
  nothing.input.reply_language = "ja";
  auto diagnosed = nothing.run();
  ASSERT_FALSE(diagnosed);
  EXPECT_EQ(diagnosed.error(), empty_response_user_text(report, "ja"));
  // Takes the last event because this log still holds the one from the previous run; a finish
  // reason that was never set is written as "none".
  EXPECT_EQ(home.log_events("chat.empty_response").back()["provider_finish_reason"], "none");

  // A produced image the blank answer does not show becomes the whole answer.
  Shaping image_only(" ");
  // Shows that emptiness is judged after the images are added: the blank answer would fail alone,
  // but the listed image turns it into a success.
  image_only.produced = {"/w/out.png"};
  auto listed = image_only.run();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->answer, "## Generated Images\n\n![out](/w/out.png)");
}

}  // namespace
}  // namespace halvet
