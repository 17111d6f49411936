/*
 * Checks how calls to tools such as office, skills and user are turned into a runtime state object
 * with a status, a kind, a one-line summary and a reduced copy of the result. The summary and kind
 * functions are first tested alone through tables. The builder is then tested as a whole, for
 * successes, for failures and for a tool name that cannot be written as JSON. Calls go through one
 * helper with a fixed call id, and the golden objects depend on that id.
 */
#include "tools/results/tool_state_result.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

Json st_json(const char* text) { return Json::parse(text); }

// The id "c1" is fixed here and comes back as tool_call_id in the expected objects below, so
// changing it breaks them. The arguments must be valid JSON, or the parse throws.
LlmToolCall state_call(const char* name, const char* arguments) { return {"c1", name, st_json(arguments)}; }

TEST(ToolStateResult, SummaryTable) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* result;
    std::string summary;
  };
  // The rows show what a sentence falls back on. A final ref is trimmed, and one that is not a
  // text drops the " at ..." part. "Final_Ready" is not "final_ready", so the planning sentence is
  // used. An artifact type absent from the result is taken from the arguments, as with xlsx. A
  // skills member that is not an array counts as 0 entries. The skills action is lowercased, a
  // message is trimmed, and mcp_x__Report is shown as "report".
  const Case cases[] = {
      {"office", "{}", R"({"status": "final_ready", "final": {"ref": " @session/f.docx "}, "artifact_type": "docx", "skill": "S"})",
       "Final docx artifact ready via S at @session/f.docx."},
      {"office", "{}", R"({"status": "final_ready", "final": {"ref": 3}, "artifact_type": "docx", "skill": "S"})",
       "Final docx artifact ready via S."},
      {"office", "{}", R"({"status": "Final_Ready", "workspace_ref": "w"})", "Planned office workspace via Office skill at w."},
      {"office", R"({"artifact_type": "xlsx"})", R"({"status": "qa_succeeded"})", "QA completed for xlsx artifact via Office skill."},
      {"office", "{}", R"({"status": "runtime_ready", "workspace_ref": "w"})", "Open-source Office runtime ready for office via Office skill."},
      {"office", "{}", R"({"status": "builder_succeeded", "workspace_ref": "w"})", "Built office artifact via Office skill at w."},
      {"skills", R"({"action": "list"})", R"({"skills": [1, 2, 3]})", "Loaded 3 skill entries."},
      {"skills", R"({"action": "list"})", R"({"skills": {}})", "Loaded 0 skill entries."},
      {"skills", R"({"action": "DISABLE"})", R"({"selection_error": true})", "Skills disable state updated."},
      {"skills", "{}", R"({"selection_error": true})", "skills state updated."},
      {"skills", "{}", R"({"selection_error": true, "message": " pick one "})", "pick one"},
      {"user", "{}", R"({"name": "Ann"})", "User name available: Ann"},
      {"user", "{}", "{}", "User preferences updated."},
      {"mcp_x__Report", "{}", "{}", "report state updated."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_state_summary(state_call(c.tool, c.arguments), st_json(c.result)), c.summary) << c.result;
  }
  // Long texts are cut before the dots are added: 300 letters become 220 plus "...", 223
  // characters in all.
  const std::string long_message(300, 'm');
  EXPECT_EQ(runtime_state_summary(state_call("user", "{}"), Json{{"message", long_message}}),
            std::string(220, 'm') + "...");
  // A name has its own shorter limit of 160, counted without the words in front of it.
  EXPECT_EQ(runtime_state_summary(state_call("user", "{}"), Json{{"name", std::string(200, 'n')}}),
            "User name available: " + std::string(160, 'n') + "...");
}

TEST(ToolStateResult, KindTable) {
  // For office the action comes from the arguments. A number there gives office_state even though
  // the result names an action, and a blank text is still a text, so it trims to nothing and
  // leaves "office_". For skills the result's action is used when the arguments have none, and
  // case does not matter: "Enable" gives skills_enable. The actions plan_workspace and list have
  // kinds of their own that do not repeat the action's name.
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"office", R"({"action": "plan_workspace"})", "{}", "office_artifact_workspace"},
      {"office", R"({"action": " build "})", "{}", "office_build"},
      {"office", R"({"action": "  "})", "{}", "office_"},
      {"office", R"({"action": 3})", R"({"action": "build"})", "office_state"},
      {"skills", "{}", "{}", "skills_state"},
      {"skills", R"({"action": "LIST"})", "{}", "skills_catalog"},
      {"skills", "{}", R"({"action": "Enable"})", "skills_enable"},
      {"user", "{}", "{}", "user_preferences"},
      {"mcp_a__Thing", "{}", "{}", "thing_state"},
  };
  for (const auto& [tool, args, result, kind] : cases) {
    EXPECT_EQ(runtime_state_kind(state_call(tool, args), st_json(result)), kind) << tool << args;
  }
}

TEST(ToolStateResult, GoldenStates) {
  const LiveSessionRuntime session;
  // The office state has a fixed set of keys: those absent from the result are written as null,
  // and "extra", which is not among them, is dropped. The status "planned" reads as "ok" on the
  // outside and stays as it was inside the state.
  EXPECT_EQ(build_tool_state_result(session, "", 1, state_call("office", R"({"action": "plan_workspace"})"),
                                    st_json(R"({"status": "planned", "workspace_ref": "@session/w", "extra": 1})"),
                                    std::nullopt),
            st_json(R"({"mode": "tool_runtime_state_v1", "schema_version": 1, "request_id": "", "tool_name": "office",
                        "tool_call_id": "c1", "result_category": "state_result", "status": "ok",
                        "state_kind": "office_artifact_workspace",
                        "state_summary": "Planned office workspace via Office skill at @session/w.",
                        "state": {"status": "planned", "artifact_type": null, "skill": null,
                                  "workspace_ref": "@session/w", "dirs": null, "builder": null, "runtime": null,
                                  "python": null, "build": null, "qa": null, "final": null, "qa_gates": null,
                                  "error_code": null}})"));
  // "partial" passes through as the outer status and is not repeated in the user state, which
  // holds just name and message.
  EXPECT_EQ(build_tool_state_result(session, "r", 1, state_call("user", "{}"),
                                    st_json(R"({"name": "Ann", "status": "partial"})"), std::nullopt),
            st_json(R"({"mode": "tool_runtime_state_v1", "schema_version": 1, "request_id": "r", "tool_name": "user",
                        "tool_call_id": "c1", "result_category": "state_result", "status": "partial",
                        "state_kind": "user_preferences", "state_summary": "User name available: Ann",
                        "state": {"name": "Ann", "message": null}})"));
  // A skills result that says "failed" becomes "error" outside, but its summary and state keep
  // their usual form with no error members. The list of skills is reduced to a count and a type,
  // so the entries themselves do not reach the state.
  EXPECT_EQ(build_tool_state_result(session, "r", 1, state_call("skills", R"({"action": "list"})"),
                                    st_json(R"({"skills": [{"name": "a"}], "status": "failed"})"), std::nullopt),
            st_json(R"({"mode": "tool_runtime_state_v1", "schema_version": 1, "request_id": "r", "tool_name": "skills",
                        "tool_call_id": "c1", "result_category": "state_result", "status": "error",
                        "state_kind": "skills_catalog", "state_summary": "Loaded 1 skill entries.",
                        "state": {"skills": [{"count": 1, "type": "object"}], "status": "failed"}})"));
}

// A failed office or user call reads as one: status, summary and the state name the error,
// its message and its repair hint; a stored failure counts as well as an error member.
TEST(ToolStateResult, FailedCallsCarryTheirError) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* result;
    bool stored_failed;
    // These are Json values, so nullptr in the table stands for a JSON null and a quoted text for
    // a JSON string. The {"code":7} row therefore expects the error object flattened to text, not
    // an object.
    Json error, message, hint;
    std::string summary;
  };
  // The summary takes the error text first, then the message, then a general "call failed"
  // sentence. The hint may come from repair_hint or from hint. In the fourth row the result has no
  // error member, so the stored status alone makes it a failure. In the last row the error is
  // blank: it still marks the call as failed, but the state gives null for it.
  const Case cases[] = {
      {"office", R"({"action": "check_runtime"})",
       R"({"error": "OFFICE_OSS_PYTHON_MISSING: no python", "error_code": "OFFICE_OSS_PYTHON_MISSING",
           "message": "The office runtime has no python.", "repair_hint": "Install python3."})",
       false, "OFFICE_OSS_PYTHON_MISSING: no python", "The office runtime has no python.", "Install python3.",
       "OFFICE_OSS_PYTHON_MISSING: no python"},
      {"user", "{}", R"({"error": "Invalid user arguments: missing field `mode`", "hint": "Pass mode."})", false,
       "Invalid user arguments: missing field `mode`", nullptr, "Pass mode.",
       "Invalid user arguments: missing field `mode`"},
      {"user", R"({"mode": "delete"})", R"({"error": {"code": 7}})", false, R"({"code":7})", nullptr, nullptr,
       R"({"code":7})"},
      {"office", "{}", R"({"message": "  it broke  "})", true, nullptr, "it broke", nullptr, "it broke"},
      {"user", "{}", R"({"error": "   "})", false, nullptr, nullptr, nullptr, "user call failed."},
  };
  const LiveSessionRuntime session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    std::optional<StoredToolResultArtifact> stored;
    // The optional stays empty unless the row asks for a stored failure, so the other rows must be
    // recognised from the result alone.
    if (c.stored_failed) {
      stored.emplace();
      stored->manifest.status = "failed";
    }
    const Json got = build_tool_state_result(session, "r", 1, state_call(c.tool, c.arguments), st_json(c.result), stored);
    EXPECT_EQ(got.at("status"), "error");
    EXPECT_EQ(got.at("state_summary"), c.summary);
    EXPECT_EQ(got.at("state").at("error"), c.error);
    EXPECT_EQ(got.at("state").at("message"), c.message);
    EXPECT_EQ(got.at("state").at("hint"), c.hint);
  }
  // A success keeps its state as it was: no error members are added.
  const Json ok = build_tool_state_result(session, "r", 1, state_call("user", "{}"), st_json(R"({"name": "Ann"})"),
                                          std::nullopt);
  EXPECT_EQ(ok.at("status"), "ok");
  EXPECT_FALSE(ok.at("state").contains("error")) << ok.dump();
}

TEST(ToolStateResult, FallbackMatchesItsTable) {
  // A tool name that is not UTF-8 cannot be written: the fallback object stands in.
  const LlmToolCall bad{"c1", "user\xff", Json()};
  const Json got = build_tool_state_result(LiveSessionRuntime{}, "r", 1, bad, st_json(R"({"name": "A"})"), std::nullopt);
  // First the builder is compared with the fallback helper, to show that it takes that path with
  // the same request id, call and result.
  EXPECT_EQ(to_json_text(got), to_json_text(fallback_state_result_object("r", bad, st_json(R"({"name": "A"})"))));
  // The same object is then spelled out by hand, so a change inside the helper cannot slip through
  // by altering both sides at once. The state is the raw result, not the reduced user state, and
  // state_kind is the tool name with "_state" added, bad byte included.
  EXPECT_EQ(to_json_text(got), to_json_text(Json({{"mode", "tool_runtime_state_v1"},
                       {"schema_version", 1},
                       {"request_id", "r"},
                       {"tool_name", "user\xff"},
                       {"tool_call_id", "c1"},
                       {"result_category", "state_result"},
                       {"status", "error"},
                       {"state_kind", "user\xff_state"},
                       {"state_summary", "tool_runtime_state_serialize_failed"},
                       {"state", st_json(R"({"name": "A"})")}})));
}

}  // namespace
}  // namespace halvet
