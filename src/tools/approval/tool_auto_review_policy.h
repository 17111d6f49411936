#pragma once
// The automatic reviewer of auto review mode and the rules around it: the reviewer's
// redacted input, its one model call and the reading of its verdict; the deterministic
// script guardrail; and the resolution of rule, guardrail and verdict into approved,
// needs-user or denied, with the audit written into a copy of the proposal.
//
// Decisions are values: a failed review becomes a question to the user with the failure
// recorded under "auto_review", never a failed tool call.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "infra/http_client.h"
#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/approval/tool_mutation.h"

namespace halvet {

enum class AutoReviewDecision : std::uint8_t { allow, ask, deny };
std::string_view auto_review_decision_name(AutoReviewDecision decision);

struct AutoReviewVerdict {
  std::string risk_level;   // "low", "medium" or "high"
  std::string reason;       // never empty, at most 240 characters (+ "...")
  std::string audit_label;  // never empty, at most 80 characters (+ "...")
  AutoReviewDecision decision = AutoReviewDecision::ask;
  bool operator==(const AutoReviewVerdict&) const = default;
};

struct AutoReviewInput {
  std::string tool_name;
  std::string question;
  Json proposal = Json::object();
  std::optional<std::string> user_context;
};

struct AutoReviewRequest {
  std::string system_prompt;
  std::string payload;  // one compact JSON object
};

struct AutoReviewSkip {};
struct AutoReviewFullAccess {};
using AutoReviewPlan = std::variant<AutoReviewSkip, AutoReviewRequest, AutoReviewFullAccess>;

// The reviewer's instructions: 17 lines, 2,607 bytes.
extern const std::string_view kAutoReviewSystemPrompt;

// Skip when already allowed or under default permissions; full access under full access;
// else the request with the redacted payload.
AutoReviewPlan build_auto_review_request(PermissionMode mode, bool already_allowed, const AutoReviewInput& input);
// A copy with secret-looking keys, texts and flag values replaced by "[REDACTED_SECRET]"
// and every other text cut to 1,200 characters.
Json redact_review_value(const Json& value);
bool is_secret_flag(std::string_view text);

// One non-streaming call of the MEMORY role (500 output tokens, one attempt). The
// request id travels only as a header. A stop ends it with "E_REQUEST_CANCELLED".
Result<AutoReviewVerdict> run_llm_auto_review(std::string_view request_id, const http::Options& client,
                                              const AutoReviewRequest& request, std::stop_token stop = {});
Result<AutoReviewVerdict> parse_auto_review_verdict(std::string_view text);

// ---- Resolution ------------------------------------------------------------------------

struct AutoReviewResolutionInput {
  std::optional<Result<AutoReviewVerdict>> review;  // none when no review ran
  std::string action;
  Json proposal = Json::object();
  std::optional<std::string> rule_source;
  bool rule_allows = false;
};

struct AutoReviewApproved {
  std::string source;
  Json proposal;
};
struct AutoReviewNeedsUser {
  Json proposal;
};
struct AutoReviewDenied {
  Json result;
};
using AutoReviewOutcome = std::variant<AutoReviewApproved, AutoReviewNeedsUser, AutoReviewDenied>;

AutoReviewOutcome resolve_auto_review_outcome(const AutoReviewResolutionInput& input);
// ("script_inspection", audited proposal) for a trusted, complete, clean script run that
// writes no files; none otherwise.
std::optional<std::pair<std::string, Json>> deterministic_script_guardrail(const Json& proposal);
bool is_trusted_low_risk_script(const Json& proposal);
bool script_requires_user_review(const Json& proposal);
Json with_auto_review_audit(const Json& proposal, const AutoReviewVerdict& verdict);
bool is_script_exec_proposal(const Json& proposal);
bool is_script_inspection_complete(const Json& proposal, const Json& report);
bool has_risk_category_flag(const Json& report);
bool has_high_risk_fact(const Json& report);
bool is_high_risk_fact(const Json& fact);

// The reviewer step of the approval wait under auto review: plan, review, resolve. Any
// mode other than auto review, and a plan without a review, leave the question to the
// user.
AutoReviewOutcome review_for_approval_wait(PermissionMode mode, std::string_view request_id,
                                           const http::Options& client, std::string_view action,
                                           const AutoReviewInput& input, std::stop_token stop = {});

}  // namespace halvet
