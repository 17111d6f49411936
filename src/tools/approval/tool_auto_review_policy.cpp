/*
 * Decides whether a proposed tool action may run without asking the user. review_for_approval_wait
 * turns the permission mode into a plan, asks the model when the plan is a request, and passes the
 * result to resolve_auto_review_outcome. That function weighs, in this order, an allowing rule,
 * the static script inspection and the model's verdict, and ends in approved, denied or needs the
 * user. The model sees a redacted proposal, and its allow does not stand alone: a script with an
 * incomplete or risky inspection still goes to the user. A failed review also ends with the user,
 * not with an approval.
 */
#include "tools/approval/tool_auto_review_policy.h"

#include <array>

#include "infra/llm/gemini_adapter/oneshot.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/llm_http/llm_http.h"
#include "infra/llm/side_calls/side_call.h"
#include "infra/robust_json.h"
#include "infra/text.h"

namespace halvet {

// The four keys and the decision words named here are what parse_auto_review_verdict reads, so
// change both together. The script rules are only instructions to the model;
// script_requires_user_review enforces the inspection part of them in code after an allow.
const std::string_view kAutoReviewSystemPrompt =
    "You are Halvet Desktop's local action permission reviewer.\n"
    "Judge whether one proposed local tool action is safe to run without asking the user in the current "
    "conversation.\n"
    "Review every action type on its merits, including read, write, network, shell, install, upload, delete, "
    "login, and local code execution.\n"
    "Return ONLY one JSON object with keys: decision, risk_level, reason, audit_label.\n"
    "decision must be one of allow, ask, deny.\n"
    "Optimize for product flow: avoid interrupting the user when the proposal is bounded, clearly tied to the "
    "user request, and the proposal evidence shows no concrete high-risk behavior.\n"
    "Use allow only when the action has no meaningful risk in this exact context.\n"
    "Use ask when concrete risk, ambiguity, account access, data mutation, credential exposure, or user intent "
    "uncertainty remains.\n"
    "Use deny only for clearly unsafe or policy-violating actions.\n"
    "risk_level must be low, medium, or high.\n"
    "low risk: exactly matches the user's request, is read-only or narrowly reversible, stays within the stated "
    "workspace/account/scope, and does not expose credentials or sensitive data.\n"
    "medium risk: plausible user intent exists, but the action mutates data, uses account/network access, runs "
    "local code, installs dependencies, or has incomplete context; prefer ask unless the concrete proposal is "
    "clearly harmless.\n"
    "high risk: destructive, credential-seeking, persistence/privilege-changing, broad data exfiltration, "
    "off-scope, or clearly unrelated to the user's request; deny clearly unsafe cases and ask only when "
    "legitimate intent is ambiguous.\n"
    "For script_exec proposals, script_inspection.analysis_status and script_inspection.risk_facts are "
    "deterministic scanner facts. Use them before interpreting free-text excerpts.\n"
    "Treat risk_facts with kind text_literal or execution_context not_executed as non-executed prose unless "
    "other concrete facts contradict them.\n"
    "Do not ask only because a script is user-managed when script_provenance is user_managed_skill_source, "
    "script_provenance_hash_matches is true, script_location_trusted is true, the action matches the user "
    "request, and script_inspection shows no concrete risk markers; use allow unless another concrete risk "
    "remains.\n"
    "Always use ask or deny when local code has a hash mismatch, missing provenance, unavailable, unknown, or "
    "truncated script inspection, concrete high-risk risk_facts, network access, credential or sensitive-file "
    "access, package installation, process spawning, dynamic code, obfuscation, persistence, permission "
    "changes, destructive operations, broad file mutation, broad data exfiltration, or off-scope targets.";

namespace {

constexpr std::string_view kReviewRedacted = "[REDACTED_SECRET]";
// Compared with lower-cased text as a whole, so entries must be lower case and "--token=abc" does
// not match here; the "token=" marker in redact_review_text catches that form.
constexpr std::array<std::string_view, 7> kReviewSecretFlags = {"-u",       "--user",    "--token",   "--apikey",
                                                          "--secret", "--api-key", "--password"};
constexpr std::string_view kReviewLabel = "Tool auto-review";

bool review_is_secret_flag_exact(std::string_view lower) {
  return std::find(kReviewSecretFlags.begin(), kReviewSecretFlags.end(), lower) != kReviewSecretFlags.end();
}

// Replaces the whole text, not just the secret part, once a marker occurs anywhere in it: "curl -H
// 'Cookie: a=b'" becomes the placeholder alone. The search runs before the cut to 1200 characters,
// so a marker beyond the cut still counts.
Json redact_review_text(const std::string& text) {
  const std::string lower = ascii_lower(text);
  for (std::string_view marker : {"authorization:", "cookie:", "bearer ", "token=", "secret=", "password="}) {
    if (contains_text(lower, marker)) return kReviewRedacted;
  }
  if (review_is_secret_flag_exact(lower)) return kReviewRedacted;
  return truncate_chars(text, 1200);
}

// Matches parts of a key, so it errs towards hiding: "max_tokens" contains "token" and loses its
// value as well.
bool review_is_secret_key(std::string_view key) {
  const std::string lower = ascii_lower(key);
  for (std::string_view part : {"token", "secret", "password", "api_key", "apikey", "authorization", "cookie"}) {
    if (contains_text(lower, part)) return true;
  }
  return false;
}

const Json* review_member(const Json& object, std::string_view key) { return json_member(object, key); }
// Only a real JSON true counts; a missing member, the text "true" or the number 1 does not.
bool review_is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }
// The pointer leads into the given object and must not outlive it. A missing member and one that
// is not a string both give null.
const std::string* review_text_member(const Json& object, std::string_view key) {
  const Json* value = review_member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Used in two ways: as names of boolean flags in an inspection report and as values of a fact's
// category. Adding a name also makes it a required flag in is_script_inspection_complete, so
// reports without it then send their scripts to the user.
constexpr std::array<std::string_view, 11> kReviewRiskCategories = {
    "network_access", "env_access",  "sensitive_file_access", "package_install", "privilege_escalation",
    "process_spawn",  "dynamic_code", "obfuscation",          "persistence",     "permission_change",
    "destructive_operation"};

Json review_verdict_object(const AutoReviewVerdict& verdict) {
  return Json{{"audit_label", verdict.audit_label},
              {"decision", auto_review_decision_name(verdict.decision)},
              {"reason", verdict.reason},
              {"risk_level", verdict.risk_level}};
}

// Treats a blank text like a missing one, so that the caller's default wording applies to both.
std::optional<std::string> review_non_blank_text(const Json& object, std::string_view key) {
  const std::string* text = review_text_member(object, key);
  if (!text || trim(*text).empty()) return std::nullopt;
  return std::string(trim(*text));
}

}  // namespace

std::string_view auto_review_decision_name(AutoReviewDecision decision) {
  switch (decision) {
    case AutoReviewDecision::allow: return "allow";
    case AutoReviewDecision::ask: return "ask";
    case AutoReviewDecision::deny: return "deny";
  }
  // Reached only by a value outside the enum, which then reads as the cautious choice.
  return "ask";
}

bool is_secret_flag(std::string_view text) { return review_is_secret_flag_exact(ascii_lower(trim(text))); }

// Walks the value recursively and returns a redacted copy with the same nesting, except where a
// secret key's value is replaced. Numbers, booleans and null come back unchanged unless they sit
// under such a key.
Json redact_review_value(const Json& value) {
  if (value.is_string()) return redact_review_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    // Carries the flag state from one argument to the next: in ["curl", "-u", "bob:pw"] the "-u"
    // sets it and the password element is then replaced whatever it contains. The "-u" itself is
    // replaced too, by redact_review_text.
    bool redact_next = false;
    for (const Json& element : value) {
      if (redact_next) {
        redact_next = false;
        out.push_back(element.is_string() ? Json(kReviewRedacted) : redact_review_value(element));
        continue;
      }
      // Tests the original element, since its redacted copy would no longer look like a flag.
      if (element.is_string()) redact_next = is_secret_flag(element.get_ref<const std::string&>());
      out.push_back(redact_review_value(element));
    }
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, entry] : value.items()) {
      // Under a secret key the whole value goes, even an object or array, without looking inside.
      out[key] = review_is_secret_key(key) ? Json(kReviewRedacted) : redact_review_value(entry);
    }
    return out;
  }
  return value;
}

// Chooses the plan: skip when the action is already allowed or the mode is default_permissions, a
// request for auto_review, and full access for what remains. A mode added to the enum would land
// in the full access branch unless it is handled before it.
AutoReviewPlan build_auto_review_request(PermissionMode mode, bool already_allowed, const AutoReviewInput& input) {
  if (already_allowed || mode == PermissionMode::default_permissions) return AutoReviewSkip{};
  if (mode != PermissionMode::auto_review) return AutoReviewFullAccess{};
  std::string_view context = input.user_context ? trim(*input.user_context) : std::string_view();
  // Missing and blank context both get this sentence, so the model is told that the context is
  // lacking.
  if (context.empty()) context = "No user request context was available.";
  const Json payload{{"proposal", redact_review_value(input.proposal)},
                     {"question", truncate_chars(input.question, 400)},
                     {"tool_name", input.tool_name},
                     {"user_context", truncate_chars(context, 1200)}};
  // With the replace handler, invalid UTF-8 in the proposal or the texts is substituted; the
  // default handler would throw.
  return AutoReviewRequest{std::string(kAutoReviewSystemPrompt),
                           payload.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// Strict about the decision and lenient about the rest: without a usable decision it fails, while
// the other three fields fall back to defaults. A failure is no verdict, so
// resolve_auto_review_outcome asks the user.
Result<AutoReviewVerdict> parse_auto_review_verdict(std::string_view text) {
  auto parsed = parse_robust_json(text);
  if (!parsed) return fail("Tool auto-review response " + parsed.error().message());
  const Json& value = *parsed;
  if (!value.is_object()) return fail("Tool auto-review response must be a JSON object");
  const std::string* decision_text = review_text_member(value, "decision");
  if (!decision_text) return fail("Tool auto-review response missing decision");
  std::string normal = ascii_lower(trim(*decision_text));
  // Lets spellings with a hyphen match the names below: " Needs-Confirmation " is trimmed,
  // lower-cased and becomes "needs_confirmation", which means ask.
  for (char& c : normal) {
    if (c == '-') c = '_';
  }
  AutoReviewVerdict verdict;
  if (normal == "allow" || normal == "approve" || normal == "approved") {
    verdict.decision = AutoReviewDecision::allow;
  } else if (normal == "ask" || normal == "confirm" || normal == "manual_review" || normal == "needs_confirmation") {
    verdict.decision = AutoReviewDecision::ask;
  } else if (normal == "deny" || normal == "block" || normal == "blocked" || normal == "reject") {
    verdict.decision = AutoReviewDecision::deny;
  } else {
    return fail("Unsupported tool auto-review decision: " + *decision_text);
  }
  const std::string* risk = review_text_member(value, "risk_level");
  const std::string risk_lower = risk ? ascii_lower(trim(*risk)) : std::string();
  // Anything except low and high, including a missing or unknown level, is recorded as medium.
  verdict.risk_level = risk_lower == "low" || risk_lower == "high" ? risk_lower : "medium";
  const auto reason = review_non_blank_text(value, "reason");
  verdict.reason = reason ? truncate_chars(*reason, 240) : "No reason provided.";
  const auto label = review_non_blank_text(value, "audit_label");
  verdict.audit_label = label ? truncate_chars(*label, 80) : "Auto-reviewed action";
  return verdict;
}

// Sends one request with the settings of the memory role and parses the answer. Gemini goes
// through its own call; the other providers share an endpoint, body and reply reader chosen by
// provider. Each failure comes back as an error text, which ends up in the audit of the proposal
// shown to the user.
Result<AutoReviewVerdict> run_llm_auto_review(std::string_view request_id, const http::Options& client,
                                              const AutoReviewRequest& request, std::stop_token stop) {
  // The configuration is built anew for every review, preferences included.
  auto config = load_llm_config_for_request(std::nullopt);
  if (!config) return fail("Tool auto-review unavailable: " + config.error());
  const LlmRoleConfig& memory = config->memory;
  constexpr std::uint32_t kMaxTokens = 500;
  std::optional<std::string> text;
  if (memory.provider == LlmProvider::gemini) {
    auto answer = gemini_complete(client, *config, LlmRole::memory, request.system_prompt, request.payload,
                                  kMaxTokens, kReviewLabel, request_id, stop);
    if (!answer) return fail(std::move(answer.error()));
    text = std::move(*answer);
  } else {
    const std::string url = oneshot_endpoint(memory.provider, memory.base_url);
    const Json body = oneshot_body(memory.provider, memory.model, request.system_prompt, request.payload, kMaxTokens);
    auto reply = post_llm_json(client, url, memory, body, request_id, stop);
    if (!reply) {
      // A cancelled request keeps its fixed text instead of being worded as an API error. The
      // resolution below does not single it out and asks the user as for other failures.
      if (is_request_cancelled(reply.error().status)) return fail(std::string(kRequestCancelled));
      return fail(llm_api_error_text("Tool auto-review", reply.error()));
    }
    text = oneshot_reply_text(memory.provider, *reply);
  }
  // Covers both a reply in which no text was found and one with only white space, before the
  // parser sees it.
  if (!text || trim(*text).empty()) return fail("Tool auto-review returned empty content");
  return parse_auto_review_verdict(trim(*text));
}

// ---- Resolution ------------------------------------------------------------------------

bool is_script_exec_proposal(const Json& proposal) {
  const std::string* op = review_text_member(proposal, "operation_class");
  return op && ascii_iequals(trim(*op), "script_exec");
}

// The two exemptions come first and win over everything after them: a text_literal fact with
// category "network_access" and risk_level "high" is still not high risk. Otherwise a listed
// category is enough at any level, and an unlisted one counts only with risk_level "high".
bool is_high_risk_fact(const Json& fact) {
  if (const std::string* context = review_text_member(fact, "execution_context"); context && ascii_iequals(*context, "not_executed")) {
    return false;
  }
  if (const std::string* kind = review_text_member(fact, "kind"); kind && ascii_iequals(*kind, "text_literal")) return false;
  if (const std::string* category = review_text_member(fact, "category")) {
    for (std::string_view name : kReviewRiskCategories) {
      if (ascii_iequals(trim(*category), name)) return true;
    }
  }
  const std::string* risk = review_text_member(fact, "risk_level");
  return risk && ascii_iequals(*risk, "high");
}

// A missing flag reads as not set here, so callers pair this with is_script_inspection_complete,
// which insists that each flag is present.
bool has_risk_category_flag(const Json& report) {
  for (std::string_view key : kReviewRiskCategories) {
    if (review_is_true(review_member(report, key))) return true;
  }
  return false;
}

bool has_high_risk_fact(const Json& report) {
  const Json* facts = review_member(report, "risk_facts");
  if (!facts || !facts->is_array()) return false;
  for (const Json& fact : *facts) {
    if (is_high_risk_fact(fact)) return true;
  }
  return false;
}

// Complete means that the scanner gave a definite answer: each risk flag, file_mutation and
// truncated must be present as booleans, whatever the risk flags say, and truncated must be false.
bool is_script_inspection_complete(const Json& proposal, const Json& report) {
  // The mere presence of this key is decisive, not its value.
  if (review_member(proposal, "script_inspection_unavailable")) return false;
  auto is_bool = [&](std::string_view key) {
    const Json* value = review_member(report, key);
    return value && value->is_boolean();
  };
  if (!is_bool("truncated") || !is_bool("file_mutation")) return false;
  for (std::string_view key : kReviewRiskCategories) {
    if (!is_bool(key)) return false;
  }
  // A missing or blank status is accepted, but any other text than "complete", in exactly that
  // spelling, makes the inspection incomplete.
  if (const std::string* status = review_text_member(report, "analysis_status");
      status && !trim(*status).empty() && trim(*status) != "complete") {
    return false;
  }
  // The dereference relies on the check above that truncated exists and is a boolean.
  return !review_member(report, "truncated")->get<bool>();
}

// Each condition must hold, and a missing field counts against the script. A write_scope of
// "workspace" still passes here; deterministic_script_guardrail narrows that to "none".
bool is_trusted_low_risk_script(const Json& proposal) {
  const Json* report = review_member(proposal, "script_inspection");
  if (!report || !report->is_object() || !is_script_exec_proposal(proposal)) return false;
  if (!review_is_true(review_member(proposal, "script_location_trusted"))) return false;
  // A shell script's lines run programs no rule has judged; a script whose writes cannot
  // be placed in the session is never low risk.
  const std::string* language = review_text_member(*report, "language");
  if (!language || ascii_iequals(trim(*language), "shell")) return false;
  const std::string* scope = review_text_member(*report, "write_scope");
  if (!scope || (*scope != "none" && *scope != "workspace")) return false;
  return is_script_inspection_complete(proposal, *report) && !has_risk_category_flag(*report) &&
         !has_high_risk_fact(*report);
}

// Approves a script on the inspection alone, and only if it neither changes files nor has a write
// scope. Returns the name of the approval source and the proposal with the audit added.
std::optional<std::pair<std::string, Json>> deterministic_script_guardrail(const Json& proposal) {
  if (!is_trusted_low_risk_script(proposal)) return std::nullopt;
  // The const operator[] needs the key to exist, which is_trusted_low_risk_script has just
  // established; keep that call first.
  if (review_is_true(review_member(proposal["script_inspection"], "file_mutation"))) return std::nullopt;
  const std::string* scope = review_text_member(proposal["script_inspection"], "write_scope");
  if (!scope || *scope != "none") return std::nullopt;
  // Filled by position as risk level, reason, audit label and decision. The first three are texts,
  // so a swap would compile unnoticed.
  const AutoReviewVerdict verdict{"low", "Static script inspection found no concrete high-risk behavior.",
                                  "Low-risk local script", AutoReviewDecision::allow};
  return std::pair{std::string("script_inspection"), with_auto_review_audit(proposal, verdict)};
}

// Not the opposite of is_trusted_low_risk_script: language, location and write scope are not
// looked at. A shell script with a complete inspection and no risk found is neither approved by
// the guardrail nor forced to the user here, so a rule or the model's verdict decides.
bool script_requires_user_review(const Json& proposal) {
  if (!is_script_exec_proposal(proposal)) return false;
  const Json* report = review_member(proposal, "script_inspection");
  if (!report || !report->is_object()) return true;
  return !is_script_inspection_complete(proposal, *report) || has_risk_category_flag(*report) ||
         has_high_risk_fact(*report);
}

Json with_auto_review_audit(const Json& proposal, const AutoReviewVerdict& verdict) {
  // Adding a key to an array or a plain value would throw, so such a proposal is returned without
  // an audit.
  if (!proposal.is_object()) return proposal;
  Json out = proposal;
  const Json* risk_level = review_member(proposal, "risk_level");
  const Json* risk_reason = review_member(proposal, "risk_reason");
  // Copies the proposal's own risk assessment beside the verdict so both can be compared. If only
  // one of the two fields exists, the other is filled with "unknown" or an empty text.
  if (risk_level || risk_reason) {
    out["guardrail_review"] = Json{{"risk_level", risk_level ? *risk_level : Json("unknown")},
                                   {"risk_reason", risk_reason ? *risk_reason : Json("")}};
  }
  out["effective_approval_source"] = "auto_review";
  out["auto_review"] = review_verdict_object(verdict);
  return out;
}

// The order of the checks is the policy: each step returns as soon as it decides, so moving one
// changes which source wins.
AutoReviewOutcome resolve_auto_review_outcome(const AutoReviewResolutionInput& input) {
  const Json& proposal = input.proposal;
  if (input.rule_allows) {
    // Full access must be tested before the script check, or risky scripts would be sent to the
    // user in that mode too.
    if (input.rule_source == "full_access") return AutoReviewApproved{"full_access", proposal};
    if (script_requires_user_review(proposal)) return AutoReviewNeedsUser{proposal};
    return AutoReviewApproved{input.rule_source.value_or("deterministic_guardrail"), proposal};
  }
  // Stands before the review is looked at, so a script that passes is approved even when the
  // review is absent or failed.
  if (auto guarded = deterministic_script_guardrail(proposal)) {
    return AutoReviewApproved{std::move(guarded->first), std::move(guarded->second)};
  }
  if (!input.review) return AutoReviewNeedsUser{proposal};
  // The outer optional says whether a review took place, the inner result whether it succeeded. A
  // failure is noted in the proposal as an "ask" with status "error", so the user can see why the
  // question came up.
  if (!*input.review) {
    if (!proposal.is_object()) return AutoReviewNeedsUser{proposal};
    Json audited = proposal;
    audited["auto_review"] = Json{{"audit_label", "Auto review unavailable"},
                                  {"decision", "ask"},
                                  {"reason", truncate_chars(trim(input.review->error()), 240)},
                                  {"risk_level", "unknown"},
                                  {"status", "error"}};
    return AutoReviewNeedsUser{std::move(audited)};
  }
  const AutoReviewVerdict& verdict = **input.review;
  switch (verdict.decision) {
    case AutoReviewDecision::deny: {
      Json review = review_verdict_object(verdict);
      // A denial carries a finished result with success false and the reason as its message, not a
      // proposal for someone to approve.
      return AutoReviewDenied{Json{{"action", input.action},
                                   {"auto_review", std::move(review)},
                                   {"message", verdict.reason},
                                   {"proposal", proposal},
                                   {"status", "auto_review_denied"},
                                   {"success", false}}};
    }
    case AutoReviewDecision::allow:
      // The inspection overrules the model's allow, but the audit still records "allow" as the
      // verdict that was given.
      if (script_requires_user_review(proposal)) return AutoReviewNeedsUser{with_auto_review_audit(proposal, verdict)};
      return AutoReviewApproved{"auto_review", with_auto_review_audit(proposal, verdict)};
    case AutoReviewDecision::ask: break;
  }
  return AutoReviewNeedsUser{with_auto_review_audit(proposal, verdict)};
}

// Runs the whole path for one action and blocks while the model answers. Under default_permissions
// the plan is a skip, so neither rule nor review is set and only the script guardrail can approve;
// everything else goes to the user.
AutoReviewOutcome review_for_approval_wait(PermissionMode mode, std::string_view request_id,
                                           const http::Options& client, std::string_view action,
                                           const AutoReviewInput& input, std::stop_token stop) {
  AutoReviewPlan plan = build_auto_review_request(mode, false, input);
  AutoReviewResolutionInput resolution;
  resolution.action = std::string(action);
  // The outcome is built from the proposal as given; the redacted copy exists only in the request
  // to the model.
  resolution.proposal = input.proposal;
  if (std::holds_alternative<AutoReviewFullAccess>(plan)) {
    resolution.rule_allows = true;
    resolution.rule_source = "full_access";
  } else if (const auto* request = std::get_if<AutoReviewRequest>(&plan)) {
    resolution.review = run_llm_auto_review(request_id, client, *request, std::move(stop));
  }
  return resolve_auto_review_outcome(resolution);
}

}  // namespace halvet
