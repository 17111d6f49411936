/*
 * Checks how JSON skill list and conflict entries are cut down to a fixed set of keys, with no
 * result when nothing usable remains.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "skills/skill_entries.h"

namespace halvet {
namespace {

TEST(SkillEntries, ListAndConflictEntries) {
  // A null value is dropped like an unlisted key, while kept values stay as they are: " pdf " is
  // not trimmed.
  EXPECT_EQ(summarize_skill_list_entry(Json::parse(
                R"({"name": " pdf ", "source": "official", "status": null, "loaded": false, "can_disable": true,
                    "can_delete": false, "can_export": true, "path": "/x"})")),
            Json::parse(R"({"name": " pdf ", "source": "official", "loaded": false, "can_disable": true,
                            "can_delete": false, "can_export": true})"));
  EXPECT_EQ(summarize_skill_list_entry(Json::parse(R"({"path": "/x", "name": null})")), std::nullopt);
  EXPECT_EQ(summarize_skill_list_entry(Json("pdf")), std::nullopt);

  // reason keeps its number type; values are not turned into text.
  EXPECT_EQ(summarize_skill_conflict_entry(Json::parse(
                R"({"name": "a", "winner_source": "user", "shadowed_source": "official", "reason": 3, "x": 1})")),
            Json::parse(R"({"name": "a", "winner_source": "user", "shadowed_source": "official", "reason": 3})"));
  // source belongs to list entries, not conflict entries, so nothing is left here.
  EXPECT_EQ(summarize_skill_conflict_entry(Json::parse(R"({"source": "user"})")), std::nullopt);
}

}  // namespace
}  // namespace halvet
