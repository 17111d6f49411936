#include "tools/approval/tool_auto_review_policy.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "infra/llm/llm_config.h"
#include "infra/text.h"
#include "support/fake_model_server.h"
#include "support/scoped_env.h"
#include "support/stop_after.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using namespace halvet::testing;

AutoReviewVerdict verdict_of(AutoReviewDecision decision, std::string reason = "r") {
  return AutoReviewVerdict{"low", std::move(reason), "label", decision};
}

// ---- Plan, payload and redaction ------------------------------------------------------

TEST(AutoReviewPlan, Variants) {
  const AutoReviewInput input{"exec", "Run it?", Json{{"a", 1}}, std::nullopt};
  EXPECT_TRUE(std::holds_alternative<AutoReviewSkip>(build_auto_review_request(PermissionMode::default_permissions, false, input)));
  EXPECT_TRUE(std::holds_alternative<AutoReviewSkip>(build_auto_review_request(PermissionMode::auto_review, true, input)));
  EXPECT_TRUE(std::holds_alternative<AutoReviewSkip>(build_auto_review_request(PermissionMode::full_access, true, input)));
  EXPECT_TRUE(std::holds_alternative<AutoReviewFullAccess>(build_auto_review_request(PermissionMode::full_access, false, input)));
  EXPECT_TRUE(std::holds_alternative<AutoReviewRequest>(build_auto_review_request(PermissionMode::auto_review, false, input)));
}

TEST(AutoReviewPlan, SystemPromptAndPayload) {
  EXPECT_EQ(kAutoReviewSystemPrompt.size(), 2607u);
  EXPECT_EQ(std::count(kAutoReviewSystemPrompt.begin(), kAutoReviewSystemPrompt.end(), '\n'), 16);
  EXPECT_TRUE(kAutoReviewSystemPrompt.starts_with("You are Halvet Desktop's local action permission reviewer.\n"));
  EXPECT_TRUE(kAutoReviewSystemPrompt.ends_with("or off-scope targets."));

  auto payload_of = [](std::optional<std::string> context, std::string question = "Q?") {
    const AutoReviewInput input{"exec", std::move(question), Json{{"z", "line\nbreak"}, {"a", true}}, std::move(context)};
    auto plan = build_auto_review_request(PermissionMode::auto_review, false, input);
    const auto& request = std::get<AutoReviewRequest>(plan);
    EXPECT_EQ(request.system_prompt, kAutoReviewSystemPrompt);
    return request.payload;
  };
  EXPECT_EQ(payload_of("  list my files  "),
            R"({"proposal":{"a":true,"z":"line\nbreak"},"question":"Q?","tool_name":"exec","user_context":"list my files"})");
  for (std::optional<std::string> context : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    EXPECT_EQ(Json::parse(payload_of(context))["user_context"], "No user request context was available.");
  }
  const Json long_one = Json::parse(payload_of(std::string(1300, 'c'), std::string(500, 'q')));
  EXPECT_EQ(long_one["user_context"], std::string(1200, 'c') + "...");
  EXPECT_EQ(long_one["question"], std::string(400, 'q') + "...");
}

TEST(AutoReviewPlan, Redaction) {
  const Json proposal = {
      {"Authorization", {{"nested", 1}}},
      {"max_tokens", 5},
      {"headers", {{"X-Cookie-Id", "v"}, {"Accept", "json"}}},
      {"note", "uses Bearer abc"},
      {"mention", "the token is fine"},
      {"query", "a?TOKEN=1"},
      {"long", std::string(1300, 'x')},
      {"args", {"--password", "p", "kept", "--token", "--password", "third", " --token ", "v", "after", "-U"}},
      {"flags_nested", {"--api-key", {{"k", "--secret"}}, "x"}},
      {"count", 3},
      {"ok", nullptr},
  };
  const Json r = redact_review_value(proposal);
  EXPECT_EQ(r["Authorization"], "[REDACTED_SECRET]");
  EXPECT_EQ(r["max_tokens"], "[REDACTED_SECRET]");
  EXPECT_EQ(r["headers"]["X-Cookie-Id"], "[REDACTED_SECRET]");
  EXPECT_EQ(r["headers"]["Accept"], "json");
  EXPECT_EQ(r["note"], "[REDACTED_SECRET]");
  EXPECT_EQ(r["mention"], "the token is fine");
  EXPECT_EQ(r["query"], "[REDACTED_SECRET]");
  EXPECT_EQ(r["long"], std::string(1200, 'x') + "...");
  EXPECT_EQ(r["args"], Json::parse(R"(["[REDACTED_SECRET]","[REDACTED_SECRET]","kept","[REDACTED_SECRET]",
      "[REDACTED_SECRET]","third"," --token ","[REDACTED_SECRET]","after","[REDACTED_SECRET]"])"));
  // A value after a flag that is not a text is redacted by the rules, not replaced whole.
  EXPECT_EQ(r["flags_nested"], Json::parse(R"(["[REDACTED_SECRET]",{"k":"[REDACTED_SECRET]"},"x"])"));
  EXPECT_EQ(r["count"], 3);
  EXPECT_TRUE(r["ok"].is_null());

  for (std::string_view flag : {"-u", "--USER", " --token ", "--apikey", "--secret", "--api-key", "--password"}) {
    EXPECT_TRUE(is_secret_flag(flag)) << flag;
  }
  EXPECT_FALSE(is_secret_flag("--tokens"));
}

// ---- Verdicts --------------------------------------------------------------------------

TEST(AutoReviewVerdictParse, Decisions) {
  const struct {
    std::string text;
    std::optional<AutoReviewDecision> decision;
    std::string error;
  } rows[] = {
      {R"({"decision":"NEEDS-CONFIRMATION"})", AutoReviewDecision::ask, ""},
      {R"({"decision":"  approved "})", AutoReviewDecision::allow, ""},
      {R"({"decision":"Block"})", AutoReviewDecision::deny, ""},
      {R"({"decision":"manual-review"})", AutoReviewDecision::ask, ""},
      {R"({"decision":"reject"})", AutoReviewDecision::deny, ""},
      {R"({"decision":" maybe "})", std::nullopt, "Unsupported tool auto-review decision:  maybe "},
      {R"({"decision":""})", std::nullopt, "Unsupported tool auto-review decision: "},
      {R"({"decision":1})", std::nullopt, "Tool auto-review response missing decision"},
      {R"({"risk_level":"low"})", std::nullopt, "Tool auto-review response missing decision"},
      {R"(["allow"])", std::nullopt, "Tool auto-review response must be a JSON object"},
      {"no json here", std::nullopt, "Tool auto-review response response is not valid JSON: no json here"},
      {"```json\n{\"decision\":\"allow\"}\n```", AutoReviewDecision::allow, ""},
  };
  for (const auto& row : rows) {
    auto verdict = parse_auto_review_verdict(row.text);
    if (row.decision) {
      ASSERT_TRUE(verdict) << row.text << ": " << verdict.error();
      EXPECT_EQ(verdict->decision, *row.decision) << row.text;
    } else {
      ASSERT_FALSE(verdict) << row.text;
      EXPECT_EQ(verdict.error(), row.error);
    }
  }
}

TEST(AutoReviewVerdictParse, Fields) {
  auto v = parse_auto_review_verdict(R"({"decision":"allow","risk_level":"Critical","reason":"","audit_label":5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (AutoReviewVerdict{"medium", "No reason provided.", "Auto-reviewed action", AutoReviewDecision::allow}));
  const Json long_one{{"decision", "ask"}, {"risk_level", " HIGH "}, {"reason", "  " + std::string(300, 'r')},
                      {"audit_label", std::string(90, 'a') + " "}, {"extra", 1}};
  v = parse_auto_review_verdict(long_one.dump());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->risk_level, "high");
  EXPECT_EQ(v->reason, std::string(240, 'r') + "...");
  EXPECT_EQ(v->audit_label, std::string(80, 'a') + "...");
}

// ---- The model call ------------------------------------------------------------------

StreamScript openai_answer(const std::string& text) {
  return json_script(200, Json{{"choices", Json::array({Json{{"message", Json{{"content", text}}}}})}});
}

class AutoReviewCall : public ::testing::Test {
 protected:
  ~AutoReviewCall() override { set_llm_config_sources({}); }
  // The user's own endpoint: every role is OpenAI-compatible there.
  void use_endpoint(const std::string& base) {
    set_llm_config_sources(LlmConfigSources{
        {}, [base] { return std::optional<LlmUserEndpoint>(LlmUserEndpoint{base, "chat-m", "mm-m", "emb-m", "key-1"}); }});
  }
  // The region gateway with the memory role on `provider`.
  void use_gateway(const std::string& base) {
    set_llm_config_sources(LlmConfigSources{[base] {
                                              LlmServiceValues values;
                                              values.llm_base_url = base;
                                              values.builtin_api_key = "gw-key";
                                              return values;
                                            },
                                            {}});
  }
  Result<AutoReviewVerdict> review(std::stop_token stop = {}) {
    http::Options client;
    client.connect_timeout = 5s;
    client.total_timeout = 60s;
    return run_llm_auto_review("req-7", client, AutoReviewRequest{"SYS", R"({"p":1})"}, stop);
  }
  ScopedEnv provider_{"LLM_PROVIDER", std::nullopt};
  ScopedEnv memory_model_{"LLM_MEMORY_MODEL", "mem-1"};
  ScopedEnv memory_provider_{"LLM_MEMORY_PROVIDER", std::nullopt};
};

TEST_F(AutoReviewCall, OpenAiCompatible) {
  FakeModelServer server({openai_answer(R"(Here: {"decision":"deny","risk_level":"high","reason":"wipes disk"})")});
  use_endpoint(server.url("/v1//"));
  auto verdict = review();
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_EQ(verdict->decision, AutoReviewDecision::deny);
  EXPECT_EQ(verdict->reason, "wipes disk");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);  // one attempt
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("x-result-id"), "req-7");
  const Json body = requests[0].json();
  EXPECT_EQ(body["max_tokens"], 500);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["model"], "chat-m");
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"system","content":"SYS"},{"role":"user","content":"{\"p\":1}"}])"));
}

TEST_F(AutoReviewCall, AnthropicAndGemini) {
  {
    ScopedEnv provider("LLM_MEMORY_PROVIDER", "anthropic");
    FakeModelServer server({json_script(200, anthropic_message(ModelReply{}.text("```json\n{\"decision\":\"allow\"}\n```")))});
    use_gateway(server.url("/r//"));
    auto verdict = review();
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_EQ(verdict->decision, AutoReviewDecision::allow);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/r/desktop/llm/v1/messages");
    EXPECT_EQ(requests[0].json()["max_tokens"], 500);
    EXPECT_EQ(requests[0].json()["model"], "mem-1");
    EXPECT_FALSE(requests[0].json().contains("temperature"));
  }
  {
    ScopedEnv provider("LLM_MEMORY_PROVIDER", "gemini");
    FakeModelServer server({json_script(200, gemini_response(ModelReply{}.text(R"({"decision":"ask"})")))});
    use_gateway(server.url("/g"));
    auto verdict = review();
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_EQ(verdict->decision, AutoReviewDecision::ask);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].path.find("mem-1"), std::string::npos) << requests[0].path;
    EXPECT_EQ(requests[0].header("x-result-id"), "req-7");
    EXPECT_EQ(requests[0].json()["generationConfig"]["maxOutputTokens"], 500);
  }
}

TEST_F(AutoReviewCall, Failures) {
  {
    FakeModelServer server({whole_reply(503, "busy")});
    use_endpoint(server.url("/v1"));
    auto verdict = review();
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), "Tool auto-review API error 503 Service Unavailable: busy");
    EXPECT_EQ(server.requests().size(), 1u);  // no retry
  }
  {
    FakeModelServer server({openai_answer("   ")});
    use_endpoint(server.url("/v1"));
    EXPECT_EQ(review().error(), "Tool auto-review returned empty content");
  }
  {
    ScopedEnv provider("LLM_MEMORY_PROVIDER", "gemini");
    FakeModelServer server({whole_reply(500, "down")});
    use_gateway(server.url("/g"));
    EXPECT_EQ(review().error(), "Tool auto-review API error 500 Internal Server Error: down");
  }
  {
    ScopedEnv keys[] = {{"LLM_MEMORY_API_KEY", std::nullopt}, {"LLM_OPENAI_API_KEY", std::nullopt},
                        {"LLM_ANTHROPIC_API_KEY", std::nullopt}, {"LLM_API_KEY", std::nullopt},
                        {"OPENAI_API_KEY", std::nullopt},      {"ANTHROPIC_API_KEY", std::nullopt},
                        {"LLM_CHAT_API_KEY", std::nullopt},    {"GEMINI_API_KEY", std::nullopt},
                        {"LLM_GEMINI_API_KEY", std::nullopt}};
    set_llm_config_sources({});
    auto verdict = review();
    ASSERT_FALSE(verdict);
    EXPECT_TRUE(verdict.error().starts_with("Tool auto-review unavailable: Missing")) << verdict.error();
  }
}

TEST_F(AutoReviewCall, StopEndsTheReview) {
  StreamScript slow = openai_answer(R"({"decision":"allow"})");
  slow.head_delay = 60s;
  FakeModelServer server({slow});
  use_endpoint(server.url("/v1"));
  std::stop_source stop;
  StopAfter stopper(stop, [&] { server.peer().wait_request(0, 30s); });
  auto verdict = review(stop.get_token());
  const auto ended = StopAfter::Clock::now();
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), "E_REQUEST_CANCELLED");
  EXPECT_LT(ended - stopper.requested_at(), 10s);  // within a second, with a tenfold margin
}

TEST_F(AutoReviewCall, ApprovalWaitStep) {
  const AutoReviewInput input{"skills", "Install skill?", Json{{"action", "install"}, {"risk_level", "medium"}},
                              std::string("install the pdf skill")};
  http::Options client;
  client.total_timeout = 60s;
  FakeModelServer server({openai_answer(R"({"decision":"allow","reason":"asked for","audit_label":"Install"})"),
                          whole_reply(500, "down")});
  use_endpoint(server.url("/v1"));

  const auto allowed = review_for_approval_wait(PermissionMode::auto_review, "req-1", client, "install", input);
  ASSERT_TRUE(std::holds_alternative<AutoReviewApproved>(allowed));
  EXPECT_EQ(std::get<AutoReviewApproved>(allowed).source, "auto_review");
  EXPECT_EQ(std::get<AutoReviewApproved>(allowed).proposal["auto_review"]["audit_label"], "Install");
  const Json payload = Json::parse(server.requests().at(0).json()["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(payload["user_context"], "install the pdf skill");
  EXPECT_EQ(payload["tool_name"], "skills");

  const auto failed = review_for_approval_wait(PermissionMode::auto_review, "req-1", client, "install", input);
  ASSERT_TRUE(std::holds_alternative<AutoReviewNeedsUser>(failed));
  EXPECT_EQ(std::get<AutoReviewNeedsUser>(failed).proposal["auto_review"]["reason"],
            "Tool auto-review API error 500 Internal Server Error: down");

  // Without auto review nothing is sent: the question stays with the user, or full access
  // approves it.
  EXPECT_TRUE(std::holds_alternative<AutoReviewNeedsUser>(
      review_for_approval_wait(PermissionMode::default_permissions, "req-1", client, "install", input)));
  const auto full = review_for_approval_wait(PermissionMode::full_access, "req-1", client, "install", input);
  ASSERT_TRUE(std::holds_alternative<AutoReviewApproved>(full));
  EXPECT_EQ(std::get<AutoReviewApproved>(full).source, "full_access");
  EXPECT_EQ(server.requests().size(), 2u);
}

// ---- Resolution --------------------------------------------------------------------

Json clean_report() {
  Json report = {{"analysis_status", "complete"}, {"truncated", false}, {"file_mutation", false},
                 {"risk_facts", Json::array()}, {"language", "python"}, {"write_scope", "none"}};
  for (const char* key : {"network_access", "env_access", "sensitive_file_access", "package_install",
                          "privilege_escalation", "process_spawn", "dynamic_code", "obfuscation", "persistence",
                          "permission_change", "destructive_operation"}) {
    report[key] = false;
  }
  return report;
}

Json patched(Json base, const Json& patch) {
  base.update(patch);
  return base;
}

Json script_proposal(Json report, bool trusted = true) {
  return Json{{"operation_class", " Script_Exec "}, {"script_location_trusted", trusted}, {"script_inspection", std::move(report)}};
}

TEST(AutoReviewResolution, ScriptPredicates) {
  const struct {
    std::string name;
    Json proposal;
    bool trusted, guardrail, requires_review;
  } rows[] = {
      {"clean", script_proposal(clean_report()), true, true, false},
      {"writes in the workspace",
       script_proposal(patched(clean_report(), Json{{"file_mutation", true}, {"write_scope", "workspace"}})), true,
       false, false},
      {"workspace scope without a write", script_proposal(patched(clean_report(), Json{{"write_scope", "workspace"}})),
       true, false, false},
      {"writes outside",
       script_proposal(patched(clean_report(), Json{{"file_mutation", true}, {"write_scope", "outside"}})), false,
       false, false},
      {"write-free but outside", script_proposal(patched(clean_report(), Json{{"write_scope", "outside"}})), false,
       false, false},
      {"no write scope",
       [] {
         Json r = clean_report();
         r.erase("write_scope");
         return script_proposal(r);
       }(),
       false, false, false},
      {"shell script", script_proposal(patched(clean_report(), Json{{"language", "shell"}})), false, false, false},
      {"untrusted", script_proposal(clean_report(), false), false, false, false},
      {"missing env_access",
       [] {
         Json r = clean_report();
         r.erase("env_access");
         return script_proposal(r);
       }(),
       false, false, true},
      {"truncated status", script_proposal(patched(clean_report(), Json{{"analysis_status", "truncated"}})), false, false, true},
      {"status in capitals", script_proposal(patched(clean_report(), Json{{"analysis_status", "Complete"}})), false, false, true},
      {"blank status", script_proposal(patched(clean_report(), Json{{"analysis_status", "  "}})), true, true, false},
      {"truncated flag", script_proposal(patched(clean_report(), Json{{"truncated", true}})), false, false, true},
      {"flag as text", script_proposal(patched(clean_report(), Json{{"network_access", "true"}})), false, false, true},
      {"network", script_proposal(patched(clean_report(), Json{{"network_access", true}})), false, false, true},
      {"unavailable false",
       patched(script_proposal(clean_report()), Json{{"script_inspection_unavailable", false}}), false, false, true},
      {"no report", Json{{"operation_class", "script_exec"}, {"script_location_trusted", true}}, false, false, true},
      {"not a script", Json{{"operation_class", "local_repeatable_process"}}, false, false, false},
      {"prose fact",
       script_proposal(patched(clean_report(), Json{{"risk_facts", Json::parse(
           R"([{"execution_context":"NOT_EXECUTED","category":"destructive_operation"}])")}})),
       true, true, false},
      {"high fact",
       script_proposal(patched(clean_report(), Json{{"risk_facts", Json::parse(
           R"([{"execution_context":"shell_script","category":"destructive_operation"}])")}})),
       false, false, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_trusted_low_risk_script(row.proposal), row.trusted) << row.name;
    EXPECT_EQ(deterministic_script_guardrail(row.proposal).has_value(), row.guardrail) << row.name;
    EXPECT_EQ(script_requires_user_review(row.proposal), row.requires_review) << row.name;
  }

  const struct {
    const char* fact;
    bool high;
  } facts[] = {
      {R"({"execution_context":"NOT_EXECUTED","category":"destructive_operation"})", false},
      {R"({"execution_context":"shell_script","category":"destructive_operation"})", true},
      {R"({"kind":"Text_Literal","category":"network_access"})", false},
      {R"({"category":"  Network_Access "})", true},
      {R"({"category":"file_mutation","risk_level":"medium"})", false},
      {R"({"category":"file_mutation","risk_level":"High"})", true},
      {R"({"category":"file_mutation","risk_level":" high"})", false},
      {R"({"execution_context":" not_executed","category":"persistence"})", true},
      {R"("not an object")", false},
  };
  for (const auto& row : facts) EXPECT_EQ(is_high_risk_fact(Json::parse(row.fact)), row.high) << row.fact;
}

TEST(AutoReviewResolution, Outcomes) {
  const Json plain{{"operation_class", "local_repeatable_process"}, {"risk_level", "high"}, {"risk_reason", "why"}};
  const Json risky_script = script_proposal(patched(clean_report(), Json{{"process_spawn", true}}));
  const Json clean_script = script_proposal(clean_report());
  const AutoReviewVerdict allow = verdict_of(AutoReviewDecision::allow);
  const AutoReviewVerdict ask = verdict_of(AutoReviewDecision::ask);
  const AutoReviewVerdict deny = verdict_of(AutoReviewDecision::deny, "too risky");
  using Review = std::optional<Result<AutoReviewVerdict>>;
  const struct {
    std::string name;
    Review review;
    Json proposal;
    std::optional<std::string> rule_source;
    bool rule_allows;
    std::string kind;    // approved, needs_user, denied
    std::string source;  // for approved
  } rows[] = {
      {"full access rule", Review(deny), risky_script, "full_access", true, "approved", "full_access"},
      {"allowlist rule, risky script", Review(), risky_script, "inspect_allowlist", true, "needs_user", ""},
      {"allowlist rule", Review(), plain, "inspect_allowlist", true, "approved", "inspect_allowlist"},
      {"rule without source", Review(), plain, std::nullopt, true, "approved", "deterministic_guardrail"},
      {"guardrail beats deny", Review(deny), clean_script, std::nullopt, false, "approved", "script_inspection"},
      {"no review", Review(), plain, std::nullopt, false, "needs_user", ""},
      {"failed review", Review(fail("boom")), plain, std::nullopt, false, "needs_user", ""},
      {"deny", Review(deny), plain, std::nullopt, false, "denied", ""},
      {"allow", Review(allow), plain, std::nullopt, false, "approved", "auto_review"},
      {"allow risky script", Review(allow), risky_script, std::nullopt, false, "needs_user", ""},
      {"ask", Review(ask), plain, std::nullopt, false, "needs_user", ""},
  };
  for (const auto& row : rows) {
    const AutoReviewOutcome outcome = resolve_auto_review_outcome(
        AutoReviewResolutionInput{row.review, "run", row.proposal, row.rule_source, row.rule_allows});
    if (row.kind == "approved") {
      ASSERT_TRUE(std::holds_alternative<AutoReviewApproved>(outcome)) << row.name;
      EXPECT_EQ(std::get<AutoReviewApproved>(outcome).source, row.source) << row.name;
    } else if (row.kind == "needs_user") {
      EXPECT_TRUE(std::holds_alternative<AutoReviewNeedsUser>(outcome)) << row.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<AutoReviewDenied>(outcome)) << row.name;
    }
  }
}

TEST(AutoReviewResolution, AuditKeys) {
  const Json plain{{"operation_class", "x"}, {"risk_level", "high"}, {"risk_reason", "why"}};
  const auto approved = std::get<AutoReviewApproved>(resolve_auto_review_outcome(
      AutoReviewResolutionInput{AutoReviewVerdict{"low", "fine", "List files", AutoReviewDecision::allow}, "run", plain}));
  EXPECT_EQ(approved.proposal, (Json{{"operation_class", "x"},
                                     {"risk_level", "high"},
                                     {"risk_reason", "why"},
                                     {"guardrail_review", {{"risk_level", "high"}, {"risk_reason", "why"}}},
                                     {"effective_approval_source", "auto_review"},
                                     {"auto_review", {{"decision", "allow"}, {"risk_level", "low"}, {"reason", "fine"},
                                                      {"audit_label", "List files"}}}}));

  const Json only_reason{{"risk_reason", "why"}};
  EXPECT_EQ(with_auto_review_audit(only_reason, verdict_of(AutoReviewDecision::ask))["guardrail_review"],
            (Json{{"risk_level", "unknown"}, {"risk_reason", "why"}}));
  EXPECT_FALSE(with_auto_review_audit(Json{{"a", 1}}, verdict_of(AutoReviewDecision::ask)).contains("guardrail_review"));
  EXPECT_EQ(with_auto_review_audit(Json("text"), verdict_of(AutoReviewDecision::ask)), Json("text"));

  const auto guarded = deterministic_script_guardrail(script_proposal(clean_report()));
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->first, "script_inspection");
  EXPECT_EQ(guarded->second["effective_approval_source"], "auto_review");
  EXPECT_EQ(guarded->second["auto_review"],
            (Json{{"decision", "allow"}, {"risk_level", "low"},
                  {"reason", "Static script inspection found no concrete high-risk behavior."},
                  {"audit_label", "Low-risk local script"}}));

  const auto failed = std::get<AutoReviewNeedsUser>(resolve_auto_review_outcome(
      AutoReviewResolutionInput{Result<AutoReviewVerdict>(fail("  " + std::string(500, 'e') + " ")), "run", plain}));
  EXPECT_EQ(failed.proposal["auto_review"], (Json{{"decision", "ask"}, {"status", "error"}, {"risk_level", "unknown"},
                                                  {"reason", std::string(240, 'e') + "..."},
                                                  {"audit_label", "Auto review unavailable"}}));
  EXPECT_FALSE(failed.proposal.contains("effective_approval_source"));
  const auto failed_text = std::get<AutoReviewNeedsUser>(resolve_auto_review_outcome(
      AutoReviewResolutionInput{Result<AutoReviewVerdict>(fail("x")), "run", Json("text")}));
  EXPECT_EQ(failed_text.proposal, Json("text"));

  const auto denied = std::get<AutoReviewDenied>(resolve_auto_review_outcome(AutoReviewResolutionInput{
      AutoReviewVerdict{"high", "wipes disk", "Delete", AutoReviewDecision::deny}, "run", plain}));
  EXPECT_EQ(denied.result, (Json{{"success", false},
                                 {"status", "auto_review_denied"},
                                 {"action", "run"},
                                 {"proposal", plain},
                                 {"message", "wipes disk"},
                                 {"auto_review", {{"decision", "deny"}, {"risk_level", "high"}, {"reason", "wipes disk"},
                                                  {"audit_label", "Delete"}}}}));
}

}  // namespace
}  // namespace halvet
