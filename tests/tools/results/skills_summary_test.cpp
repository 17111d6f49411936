/*
 * Checks how the arguments and the result of a skills call become a small JSON summary. The
 * action, taken from the arguments or else from the result, picks the form: list, load, or a
 * common form for the other actions. The table tests compare whole summaries, so an added, missing
 * or differently capped key fails a case. Larger inputs are built in loops to go past the caps on
 * lists and previews.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/skills_summary.h"

namespace halvet::summary {
namespace {

Json skills_json(const char* text) { return Json::parse(text); }

// The first argument is the call's arguments, the second its result. The action is trimmed, so "
// list " gets the list form, recognised here by its conflicts key.
TEST(SkillsSummary, DispatchByAction) {
  EXPECT_EQ(summarize_skills_result(skills_json(R"({"action": " list "})"), Json::object())["action"], "list");
  EXPECT_TRUE(summarize_skills_result(skills_json(R"({"action": " list "})"), Json::object()).contains("conflicts"));
  // Matching is case-sensitive: "List" is reported as the action but does not get the list form.
  const Json capital = summarize_skills_result(skills_json(R"({"action": "List"})"), Json::object());
  EXPECT_EQ(capital["action"], "List");
  EXPECT_FALSE(capital.contains("conflicts"));
  // With no action in the arguments, the result's own "load" decides; has_content marks the load
  // form. With none in either, the action is the empty string.
  const Json load = summarize_skills_result(Json::object(), skills_json(R"({"action": "load"})"));
  EXPECT_TRUE(load.contains("has_content"));
  EXPECT_EQ(summarize_skills_result(Json::object(), Json::object())["action"], "");
}

TEST(SkillsSummary, ListTable) {
  struct Case {
    const char* name;
    const char* result;
    const char* expected;
  };
  // In the first case total and skills_count are 3 because the bare string is counted, though only
  // the two objects are listed. The source is counted without regard to case and the status
  // without its outer spaces, while the listed texts stay as given. One non-null reported count
  // (total 5) stops the computing: user_count stays out although a user skill is present. Warnings
  // come out sorted and without duplicates, so w2, w1, w2 counts as 2.
  const std::vector<Case> cases = {
      {"computed counts",
       R"({"skills": [{"name": "a", "source": "Official", "status": "active", "path": "/x"},
                      {"name": "b", "source": "user", "status": " disabled ", "loaded": null}, "bare"]})",
       R"({"action": "list", "summary": {"total": 3, "official_count": 1, "user_count": 1, "active_count": 1,
                                          "disabled_count": 1},
           "skills_count": 3, "skills": [{"name": "a", "source": "Official", "status": "active"},
                                         {"name": "b", "source": "user", "status": " disabled "}],
           "conflict_count": 0, "conflicts": [], "error": null, "warning_count": 0, "warnings": []})"},
      {"reported counts win", R"({"summary": {"total": 5, "user_count": null}, "skills": [{"source": "user"}],
                                  "warnings": ["w2", "w1", "w2"], "error": " failed "})",
       R"({"action": "list", "summary": {"total": 5}, "skills_count": 1, "skills": [{"source": "user"}],
           "conflict_count": 0, "conflicts": [], "error": "failed", "warning_count": 2, "warnings": ["w1", "w2"]})"},
      {"null counts are computed", R"({"summary": {"total": null}})",
       R"({"action": "list", "summary": {"total": 0, "official_count": 0, "user_count": 0, "active_count": 0,
                                          "disabled_count": 0},
           "skills_count": 0, "skills": [], "conflict_count": 0, "conflicts": [], "error": null,
           "warning_count": 0, "warnings": []})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summarize_skills_result(skills_json(R"({"action": "list"})"), skills_json(c.result)),
              skills_json(c.expected))
        << c.name;
  }

  Json conflicts = Json::array();
  for (int i = 0; i < 30; ++i) conflicts.push_back(Json{{"name", "s" + std::to_string(i)}, {"reason", "dup"}});
  Json skills = Json::array();
  for (int i = 0; i < 30; ++i) skills.push_back(Json{{"name", "k" + std::to_string(i)}});
  const Json capped =
      summarize_skills_result(skills_json(R"({"action": "list"})"), Json{{"conflicts", conflicts}, {"skills", skills}});
  // The counts are taken before the caps of 20 conflicts and 24 skills apply, so a reader can tell
  // that 10 conflicts and 6 skills were left out.
  EXPECT_EQ(capped["conflict_count"], 30);
  EXPECT_EQ(capped["conflicts"].size(), 20u);
  EXPECT_EQ(capped["skills_count"], 30);
  EXPECT_EQ(capped["skills"].size(), 24u);
}

TEST(SkillsSummary, LoadTable) {
  // Longer than the 1400 characters a content preview may hold, so the preview must be cut and end
  // in "...".
  const std::string long_content(2000, 'c');
  struct Case {
    const char* name;
    Json result;
    Json expected;
  };
  // A context_policy of null still sets has_context_policy, since the key is present; blank
  // content gives has_content false and no content_preview. session_context_policy_updated needs a
  // real boolean, so "yes" reads as false. Without a success member, an error makes success false
  // and its absence makes it true.
  const std::vector<Case> cases = {
      {"blank content, null policy", skills_json(R"({"content": "  ", "context_policy": null, "skill": " pdf "})"),
       skills_json(R"({"action": "load", "success": true, "has_content": false, "already_loaded": false,
                       "session_context_policy_updated": false, "has_context_policy": true, "skill": "pdf",
                       "warning_count": 0, "warnings": []})")},
      {"long content, explicit flags",
       Json{{"content", long_content}, {"success", false}, {"already_loaded", true},
            {"session_context_policy_updated", "yes"}, {"message", " m "}},
       Json{{"action", "load"}, {"success", false}, {"has_content", true},
            {"content_preview", std::string(1400, 'c') + "..."}, {"already_loaded", true},
            {"session_context_policy_updated", false}, {"has_context_policy", false}, {"message", "m"},
            {"warning_count", 0}, {"warnings", Json::array()}}},
      {"error without success", skills_json(R"({"error": "E_LOAD: missing"})"),
       skills_json(R"({"action": "load", "success": false, "has_content": false, "already_loaded": false,
                       "session_context_policy_updated": false, "has_context_policy": false,
                       "error": "E_LOAD: missing", "warning_count": 0, "warnings": []})")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summarize_skills_result(skills_json(R"({"action": "load"})"), c.result), c.expected) << c.name;
  }
}

TEST(SkillsSummary, OtherActionsTable) {
  Json many_paths = Json::array();
  for (int i = 0; i < 35; ++i) many_paths.push_back("p" + std::to_string(i));
  // The first two arguments are blank and get dropped, which leaves 28 to count. The cap of 12
  // applies after that, so a2 to a13 are shown, elements 2 to 13 of this array.
  Json script_args = Json::array();
  for (int i = 0; i < 30; ++i) script_args.push_back(i < 2 ? " " : "a" + std::to_string(i));
  // 26 objects followed by the numbers 26 to 29. skills_count is 30, so entries that are not
  // objects count too, and the 24 listed are all objects.
  Json delete_skills = Json::array();
  for (int i = 0; i < 30; ++i) delete_skills.push_back(i < 26 ? Json{{"name", "n" + std::to_string(i)}} : Json(i));

  struct Case {
    const char* name;
    const char* action;
    Json result;
    Json expected;  // the keys checked; others must be absent when listed as null
  };
  // Members that carry nothing are left out, not written as null or empty: the blank path, the
  // empty changed_paths, the validation with only a blank message, the null duration_ms. Counts
  // given as 2.0 or "2" are dropped while the integer 3 stays. In the script run the argument with
  // a space is quoted in command_preview, a blank stdout_preview gives way to stdout, and the 300
  // characters of stderr are cut to 280 plus "...".
  const std::vector<Case> cases = {
      {"no success, an error", "create", skills_json(R"({"error": "E: x"})"),
       skills_json(R"({"action": "create", "success": false, "error": "E: x", "warning_count": 0, "warnings": []})")},
      {"neither success nor error", "create", Json::object(),
       skills_json(R"({"action": "create", "success": true, "warning_count": 0, "warnings": []})")},
      {"texts, counts, validation and file summary", "update",
       skills_json(R"({"skill": " s ", "path": " ", "message": "done", "refreshed_sessions": 2.0,
                       "unloaded_sessions": 3, "changed_paths": [],
                       "validation": {"message": " "}, "file_summary": {"file_count": 4, "has_manifest": true,
                                                                         "script_count": "2"}})"),
       skills_json(R"({"action": "update", "success": true, "warning_count": 0, "warnings": [], "skill": "s",
                       "message": "done", "unloaded_sessions": 3,
                       "file_summary": {"file_count": 4, "has_manifest": true}})")},
      {"validation ok only", "update", skills_json(R"({"validation": {"ok": true}, "refreshed_sessions": "2"})"),
       skills_json(R"({"action": "update", "success": true, "warning_count": 0, "warnings": [],
                       "validation": {"ok": true}})")},
      {"changed paths capped with their count", "export", Json{{"changed_paths", many_paths}},
       Json{{"action", "export"}, {"success", true}, {"warning_count", 0}, {"warnings", Json::array()},
            {"changed_paths_count", 35}, {"changed_paths", Json(std::vector<Json>(many_paths.begin(),
                                                                                  many_paths.begin() + 20))}}},
      {"delete with a skills list", "delete", Json{{"skills", delete_skills}, {"summary", {{"total", 30}}}},
       Json{{"action", "delete"}, {"success", true}, {"warning_count", 0}, {"warnings", Json::array()},
            {"summary", {{"total", 30}}}, {"skills_count", 30},
            {"skills", Json(std::vector<Json>(delete_skills.begin(), delete_skills.begin() + 24))}}},
      {"script run", "run_script",
       Json{{"script_id", "main"}, {"command", "python"}, {"args", {"run.py", "a b"}}, {"exit_code", 0},
            {"duration_ms", nullptr}, {"script_args", script_args}, {"stdout_preview", " "}, {"stdout", "ok"},
            {"stderr", std::string(300, 'e')}},
       Json{{"action", "run_script"}, {"success", true}, {"warning_count", 0}, {"warnings", Json::array()},
            {"script_id", "main"}, {"command_preview", "python run.py \"a b\""}, {"exit_code", 0},
            {"script_args_count", 28},
            {"script_args", Json(std::vector<Json>(script_args.begin() + 2, script_args.begin() + 14))},
            {"stdout_preview", "ok"}, {"stderr_preview", std::string(280, 'e') + "..."}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summarize_skills_result(Json{{"action", c.action}}, c.result), c.expected) << c.name;
  }
}

// create and update hand the author their structure check and the guidance: whole up to
// 6,000 characters, cut and marked beyond; other actions carry neither.
TEST(SkillsSummary, AuthoringResultsReachTheAuthor) {
  // Exactly at the limit, so it must pass unmarked; the next string is four characters over and
  // loses just its "tail".
  const std::string exact(6000, 'g');
  const std::string longer = std::string(6000, 'g') + "tail";
  const Json structure = Json{{"pass", false},
                              {"summary", "1 error"},
                              {"errors", Json::array({Json{{"code", "E1"}, {"message", "no name"}}})},
                              {"warnings", Json::array()}};
  struct Case {
    const char* action;
    std::string guidance;
    bool carried;
    std::string shown;
    bool cut;
  };
  const Case cases[] = {
      {"create", exact, true, exact, false},
      {"update", longer, true, exact + "...[truncated]", true},
      {"delete", exact, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const Json got = summarize_skills_result(Json{{"action", c.action}},
                                             Json{{"authoring_guidance", c.guidance}, {"structure_validation", structure}});
    // The at() calls below throw on a missing key, so an action that carries neither member has to
    // leave the loop body here.
    if (!c.carried) {
      EXPECT_FALSE(got.contains("authoring_guidance"));
      EXPECT_FALSE(got.contains("structure_validation"));
      continue;
    }
    EXPECT_EQ(got.at("authoring_guidance"), c.shown);
    EXPECT_EQ(got.at("authoring_guidance_truncated"), c.cut);
    EXPECT_EQ(got.at("structure_validation"), structure);
  }
}

}  // namespace
}  // namespace halvet::summary
