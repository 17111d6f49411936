/*
 * Checks the row that a bundle's summary contributes to the prompt view, including which keys are
 * left out when a fact is unknown and what happens when the preview cannot be serialized.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/prompt_view_row.h"

namespace halvet::summary {
namespace {

TEST(PromptViewRow, RowOfABundle) {
  const GenericMcpBundleBlueprint bundle = write_mcp_followup_bundle(
      "mcp_s__t", Json::parse(R"({"structuredContent": {"results": [{"t": 1}], "count": 1, "has_more": true}})"));
  EXPECT_EQ(serialize_prompt_view_row(bundle),
            Json::parse(R"({"primary_payload_kind": "structured", "returned_count": 1, "total_count": 1,
                            "has_more": true, "files_followup_allowed": false, "path_handles_count": 0,
                            "semantic_preview": {"count": 1, "has_more": true,
                                                 "results": [{"type": "object", "count": 1}]}})"));

  // A bare string has no counts and no has_more, so those keys are absent, not null.
  const GenericMcpBundleBlueprint bare = write_mcp_followup_bundle("mcp_s__t", Json("plain"));
  EXPECT_EQ(serialize_prompt_view_row(bare),
            Json::parse(R"({"primary_payload_kind": "text", "files_followup_allowed": false,
                            "path_handles_count": 0, "semantic_preview": "plain"})"));

  GenericMcpBundleSummary broken;
  // The byte 0xFF never occurs in valid UTF-8, so this preview cannot be written as JSON text; the
  // result must be empty instead of an exception.
  broken.semantic_preview = Json(std::string("\xff"));
  EXPECT_EQ(serialize_prompt_view_row(broken), std::nullopt);
}

}  // namespace
}  // namespace halvet::summary
