// The source detail read back from the evidence log and the stored artifacts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chat/evidence/source_reference.h"
#include "infra/time.h"
#include "runtime/session/session_folders.h"
#include "support/isolated_home.h"
#include "support/test_support.h"
#include "tools/results/artifact_store.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Exercises how the detail behind a source label is found again after an answer was given. A card
// is looked up in the request's evidence log, or taken from the answer's own source list, or from
// a registry rebuilt out of stored artifacts, and then completed from the citation unit it
// matches. write_log() and logged() forge the log, while the artifacts go through the real store
// in a temporary folder. The artifacts must be stored before the look-up, which reads them from
// disk.
void write_log(const fs::path& index, const std::string& slug, const std::vector<std::string>& lines) {
  fs::create_directories(index / slug);
  std::ofstream out(index / slug / "evidence_cards.jsonl");
  for (const std::string& line : lines) out << line << "\n";
}

// The extra text lands inside the card object, so it must begin with a comma. It may repeat a key
// already written, and the tests count on the later value winning when the line is parsed.
std::string logged(const std::string& id, int step, const std::string& extra = "") {
  return R"({"card":{"id":")" + id + R"(","source_id":"patent:)" + id + R"(","claim":"c","locator":"claims")" + extra +
         R"(},"step":)" + std::to_string(step) + "}";
}

TEST(SourceReference, FindsTheLastLoggedCard) {
  testing::TempDir index;
  EXPECT_FALSE(find_logged_card(index.path(), "   ", "S1"));
  // The log is found under "req_1" although it is asked for as "req 1", and the entry "s01"
  // replaces the earlier S1 because labels are compared in normal form. Lines that do not parse
  // are passed over. The confidence "0.9" is a string and reads as 0, and the step 4294967296 is
  // one too large for 32 bits and is dropped. S3 shows that a card without the "card" wrapper is
  // accepted too.
  write_log(index.path(), "req_1",
            {logged("S1", 1), "not json", "", logged("s01", 3, R"(,"confidence":"0.9","patent_id":"   ","citation_unit_id":"")"),
             R"({"card":{"id":"S2"},"step":4294967296})", R"({"id":"S3","claim":" bare "})"});
  const std::optional<LoggedCard> last = find_logged_card(index.path(), "req 1", "S1");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->detail.step, 3u);
  EXPECT_EQ(last->detail.request_id, "req_1");
  EXPECT_EQ(last->detail.confidence, 0.0F);
  // A blank patent id counts as absent, while the empty citation unit id checked next is kept as
  // an empty string.
  EXPECT_EQ(last->detail.patent_id, std::nullopt);
  EXPECT_EQ(last->detail.citation_unit_id, "");
  EXPECT_EQ(find_logged_card(index.path(), "req 1", "S2")->detail.step, std::nullopt);
  const std::optional<LoggedCard> bare = find_logged_card(index.path(), "req 1", "S3");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->detail.claim, "bare");
  EXPECT_EQ(bare->detail.step, std::nullopt);
}

TEST(SourceReference, RelatedSourcesOfASummaryCard) {
  testing::TempDir index;
  // S2 is a summary at step 2. S4 shares that step and comes first, listed once though logged
  // twice; S5 and S1 are one step away on either side, and the later S5 goes ahead. S6 has the
  // same step but is left out, since its source_id is overridden with an "artifact:" one.
  write_log(index.path(), "r", {logged("S1", 1), logged("S4", 2), logged("S5", 3),
                                R"({"card":{"id":"S2","source_id":"metric:x","claim":"","locator":""},"step":2})",
                                logged("S6", 2, R"(,"source_id":"artifact:y")"), logged("S4", 2)});
  const std::optional<LoggedCard> summary = find_logged_card(index.path(), "r", "S2");
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->detail.is_intermediate);
  const SourceReferenceDetail related = attach_related_source_ids(summary->detail, summary->log_path);
  EXPECT_EQ(related.related_source_ids, (std::vector<std::string>{"S4", "S5", "S1"}));
  // S5 is an ordinary source, so nothing is attached and the JSON form leaves the key out
  // altogether.
  const SourceReferenceDetail plain = attach_related_source_ids(find_logged_card(index.path(), "r", "S5")->detail,
                                                                summary->log_path);
  EXPECT_TRUE(plain.related_source_ids.empty());
  EXPECT_FALSE(plain.to_json().contains("related_source_ids"));
}

TEST(SourceReference, JsonFormInDeclaredOrder) {
  SourceReferenceDetail detail;
  detail.id = "S1";
  // The float must print as 0.85; widened to double without rounding it would show as
  // 0.850000023841858.
  detail.confidence = 0.85F;
  detail.request_id = "r";
  detail.step = 2;
  EXPECT_EQ(to_json_text(detail.to_json()),
            R"({"id":"S1","claim":"","source_type":"","source_id":"","source_title":"","url_or_path":"","locator":"",)"
            R"("retrieved_at":"","confidence":0.85,"is_intermediate":false,"request_id":"r","step":2})");
  detail.confidence = 1.0F;
  // Whole values keep their decimal part, so the field stays a floating-point number for a reader
  // of the JSON.
  EXPECT_EQ(detail.to_json()["confidence"].dump(), "1.0");
  detail.confidence = 0.0F;
  EXPECT_EQ(detail.to_json()["confidence"].dump(), "0.0");
}

TEST(SourceReference, RequestsByTheirLatestArtifact) {
  auto artifact = [](std::string request, std::string created) {
    SessionArtifact a;
    a.manifest.request_id = std::move(request);
    a.manifest.created_at = std::move(created);
    return a;
  };
  // r1 leads through its newest artifact at 12:00, not its first at 10:00. r0 and r2 tie at 11:00
  // and are ordered by id, though r2 was given earlier.
  EXPECT_EQ(request_ids_by_recency({artifact("r1", "10:00"), artifact("r2", "11:00"), artifact("r1", "12:00"),
                                    artifact("r0", "11:00")}),
            (std::vector<std::string>{"r1", "r0", "r2"}));
}

// Artifacts listed in their order, the lookup rebuilt from them, and a logged card
// completed from the unit it matches.
TEST(SourceReference, ArtifactsReadBackAndCompleteADetail) {
  testing::TempDir home;
  LiveSessionRuntime session;
  session.session_id = "s";
  session.folder = home.path();
  auto store = [&](const std::string& request, std::uint32_t step, const std::string& call, const std::string& unit_id) {
    auto stored = persist_tool_result_artifact(session, request, step, call, "search", "builtin", Json::object(), false, {});
    EXPECT_TRUE(stored);
    ArtifactCitationUnit unit;
    unit.artifact_ref = "";
    unit.unit_id = unit_id;
    unit.source_type = "patent";
    unit.source_id = "Patent:P1";
    unit.source_title = "Title";
    unit.canonical_url_or_path = "https://example.com/p1";
    unit.locator = "claims";
    unit.claim_preview = "preview";
    unit.confidence = 0.7F;
    unit.citation_ready = true;
    // The unit is tied to its artifact through the read target, as its own artifact_ref was left
    // empty. The reference exists only once the artifact is stored, so persisting has to come
    // first.
    unit.read_target.artifact_ref = stored->artifact_ref;
    EXPECT_TRUE(write_artifact_unit_records(session, stored->artifact_ref, {unit}, {}));
    return stored->artifact_ref;
  };
  // The same unit id is stored at step 5 and then at step 2. The list must still begin with call-a
  // from step 2, and the lookup must hold step 5 for the unit.
  store("r1", 5, "call-b", "cu_0001");
  store("r1", 2, "call-a", "cu_0001");
  store("r2", 3, "call-c", "cu_0002");
  // A folder with a blank name and a plain file must both be skipped, so the list holds three
  // artifacts.
  fs::create_directories(home.path() / "tool_results" / "   ");
  std::ofstream(home.path() / "tool_results" / "file") << "x";
  const std::vector<SessionArtifact> artifacts = list_session_artifacts(session, std::nullopt);
  ASSERT_EQ(artifacts.size(), 3u);
  EXPECT_EQ(artifacts[0].manifest.tool_call_id, "call-a");
  EXPECT_EQ(list_session_artifacts(session, std::string_view(" r2 ")).size(), 1u);
  const ArtifactLookup lookup = build_artifact_lookup(artifacts);
  EXPECT_EQ(lookup.unit_steps.at("cu_0001"), 5u);
  EXPECT_EQ(request_ids_by_recency(artifacts).size(), 2u);

  SourceReferenceDetail logged;
  logged.id = "S1";
  // The unit was stored with "Patent:P1" and "claims"; the match has to get past the letter case
  // here and the blanks around the locator below.
  logged.source_id = "patent:p1";
  logged.locator = " claims ";
  // Zero stands for a missing confidence and is filled with the unit's 0.7. The 0.2 set at the end
  // of the test counts as given and is kept.
  logged.confidence = 0.0F;
  const SourceReferenceDetail resolved = resolve_detail_with_artifacts(logged, lookup);
  EXPECT_EQ(resolved.citation_unit_id, "cu_0001");
  EXPECT_EQ(resolved.claim, "");  // the claim is never replaced
  EXPECT_FLOAT_EQ(resolved.confidence, 0.7F);
  EXPECT_EQ(resolved.step, 5u);
  EXPECT_EQ(resolved.request_id, "r1");
  EXPECT_EQ(resolved.source_title, "Title");
  logged.confidence = 0.2F;
  EXPECT_FLOAT_EQ(resolve_detail_with_artifacts(logged, lookup).confidence, 0.2F);
}

// One session, two requests' artifacts, a logged card and an answer text: each road of the
// command's look-up answers from its own source.
class SourceReferenceRoadsTest : public testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    session_ = ensure_session_folder(sessions_, "s");
    const SystemTime start = now();
    // The fake clock puts r2 exactly one minute after r1. The case without a request id depends on
    // this order, and the real clock could give both artifacts the same time.
    ScopedFakeClock clock(start);
    store("r1", 2, "call-1", {unit("cu_0001", "a", "Alpha")});
    clock.set(start + std::chrono::minutes(1));
    store("r2", 4, "call-2", {unit("cu_0002", "b", "Beta"), unit("cu_0003", "a", "Alpha")});
    // A log is written for r1 alone, so a look-up in r2 has to go on to the answer text or the
    // artifacts.
    fs::create_directories(session_.folder / "source_index" / "r1");
    std::ofstream(session_.folder / "source_index" / "r1" / "evidence_cards.jsonl")
        << R"({"card":{"id":"S1","claim":"logged claim","source_id":"url:https://example.com/a",)"
        << R"("locator":"locator: claims"},"step":2})" << "\n";
  }

  // The page alone sets the source_id, so unit("cu_0001", "a", ...) and unit("cu_0003", "a", ...)
  // are one source held by two requests.
  static ArtifactCitationUnit unit(std::string id, std::string page, std::string title) {
    ArtifactCitationUnit u;
    u.unit_id = std::move(id);
    u.source_type = "web";
    u.source_id = "url:https://example.com/" + page;
    u.source_title = std::move(title);
    u.canonical_url_or_path = "https://example.com/" + page;
    u.locator = "locator: claims";
    u.claim_preview = "preview of " + page;
    u.confidence = 0.6F;
    u.citation_ready = true;
    return u;
  }

  // Takes the units by value because it writes the new artifact's reference into them before
  // saving. It returns nothing, as ASSERT_TRUE needs a void function.
  void store(const std::string& request, std::uint32_t step, const std::string& call,
             std::vector<ArtifactCitationUnit> units) {
    auto stored = persist_tool_result_artifact(session_, request, step, call, "search", "builtin", Json::object(),
                                               false, {});
    ASSERT_TRUE(stored) << stored.error();
    for (ArtifactCitationUnit& u : units) u.read_target.artifact_ref = stored->artifact_ref;
    ASSERT_TRUE(write_artifact_unit_records(session_, stored->artifact_ref, units, {}));
  }

  SessionTable sessions_;
  LiveSessionRuntime session_;
};

TEST_F(SourceReferenceRoadsTest, EachRoadAnswersFromItsOwnSource) {
  const std::string context =
      "Alpha is tall [S1].\n\nSources:\n- [S1] web Alpha, \"Alpha page\", https://example.com/a, locator: claims";
  // The order of the sources shows in the claim. For r1 the logged card wins although the answer
  // text is given as well. For r2 the Sources line supplies the claim, and its URL leads to
  // cu_0003, the unit for page a. With r2 alone S1 is the first unit of the rebuilt registry,
  // which is cu_0002 for page b.
  const struct {
    std::string road;
    std::optional<std::string> request_id;
    std::optional<std::string> context_text;
    std::string claim;  // where the detail came from
    std::string unit;
    std::string request;
    std::uint32_t step;
  } cases[] = {
      {"request id with a logged card", "r1", context, "logged claim", "cu_0001", "r1", 2},
      {"request id with the answer text", "r2", context,
       "web Alpha, \"Alpha page\", https://example.com/a, locator: claims", "cu_0003", "r2", 4},
      {"request id alone: its registry rebuilt", "r2", std::nullopt, "preview of b", "cu_0002", "r2", 4},
      // Without a request the newest request holding a unit of the source completes it.
      {"answer text alone", std::nullopt, context,
       "web Alpha, \"Alpha page\", https://example.com/a, locator: claims", "cu_0003", "r2", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    // The views point into the strings of the current case, which outlive the call below.
    const std::optional<std::string_view> request =
        c.request_id ? std::optional<std::string_view>(*c.request_id) : std::nullopt;
    const std::optional<std::string_view> text =
        c.context_text ? std::optional<std::string_view>(*c.context_text) : std::nullopt;
    // The label is passed as "[s01]" to show that it is normalised first; the detail has to come
    // back as S1.
    const std::optional<SourceReferenceDetail> detail = source_reference_detail(sessions_, "s", "[s01]", request, text);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->id, "S1");
    EXPECT_EQ(detail->claim, c.claim);
    EXPECT_EQ(detail->citation_unit_id, c.unit);
    EXPECT_EQ(detail->request_id, c.request);
    EXPECT_EQ(detail->step, c.step);
  }
  // The registry of r2 holds two units, so S9 names nothing, and text that is no label fails even
  // with an answer at hand.
  EXPECT_FALSE(source_reference_detail(sessions_, "s", "S9", std::string_view("r2"), std::nullopt));
  EXPECT_FALSE(source_reference_detail(sessions_, "s", "not a label", std::nullopt, context));
}

// Five ready units of one request, two merged into the first slot: each label the registry
// hands out answers its own source, and the label freed by the merge answers nothing.
TEST_F(SourceReferenceRoadsTest, EachLabelOfAMergedRegistryAnswersItsOwnSource) {
  // Starts from a web unit and overwrites the fields that identify it. The patent id and the
  // number stay optional because the merge depends on which of them a unit carries.
  auto patent = [](std::string id, std::string source_id, std::optional<std::string> patent_id,
                   std::optional<std::string> number) {
    ArtifactCitationUnit u = unit(std::move(id), "x", "Patent");
    u.source_type = "patent";
    u.source_id = std::move(source_id);
    u.canonical_url_or_path = "https://patents.example/x1";
    u.patent_id = std::move(patent_id);
    u.patent_number = std::move(number);
    return u;
  };
  // The first unit knows the patent id X1, the second just the number US1234567, so they start out
  // as S1 and S2. Gamma takes S3. The fourth unit carries both identities, which joins S1 and S2
  // in the first slot and uses up no label, so Epsilon gets S4.
  store("r3", 6, "call-3",
        {patent("cu_0011", "patent:x1", "X1", std::nullopt), patent("cu_0012", "pn:US1234567", std::nullopt, "US1234567"),
         unit("cu_0013", "c", "Gamma"), patent("cu_0014", "patent:x1", "X1", "US1234567"), unit("cu_0015", "e", "Epsilon")});
  const struct {
    const char* label;
    const char* source;
  } labels[] = {{"S1", "patent:x1"}, {"S3", "url:https://example.com/c"}, {"S4", "url:https://example.com/e"}};
  for (const auto& row : labels) {
    SCOPED_TRACE(row.label);
    const std::optional<SourceReferenceDetail> detail =
        source_reference_detail(sessions_, "s", row.label, std::string_view("r3"), std::nullopt);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->id, row.label);
    EXPECT_EQ(detail->source_id, row.source);
  }
  // After the merge S2 stays empty. Moving the later labels down would make S3 and S4 point to
  // other sources than the ones they were given for.
  EXPECT_FALSE(source_reference_detail(sessions_, "s", "S2", std::string_view("r3"), std::nullopt));
}

}  // namespace
}  // namespace halvet
