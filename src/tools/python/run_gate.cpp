/*
 * Decides whether a resolved Python run may start, and reduces every path to an empty optional, a
 * JSON refusal or an error. approve_python_run builds one PythonGate and enters trusted or
 * untrusted according to the script's verdict; trusted can hand a script over to untrusted. Both
 * read the permission mode first, since it decides whether the script is inspected, and then work
 * on the resulting review. Approvals reached without a question go through record, while open
 * cases end in ask.
 */
#include "tools/python/run_gate.h"

#include <nlohmann/json.hpp>

#include "infra/cancel.h"
#include "infra/text.h"
#include "tools/approval/tool_auto_review_policy.h"
#include "tools/exec/exec_approval.h"
#include "tools/approval/tool_mutation.h"
#include "tools/exec/tool_script_inspection.h"

namespace halvet {

namespace {

constexpr std::string_view kPythonToolName = "python";

// Holds references to the caller's arguments, so it must not outlive the approve_python_run call
// that creates it. The hooks are fetched once, which gives all steps of one decision the same set.
struct PythonGate {
  const RuntimeCallContext& context;
  const std::string& approval_key;
  const std::vector<std::filesystem::path>& modules;
  const ScriptWriteContext* writes = nullptr;
  const ApprovalHooks hooks = approval_hooks();
  std::stop_token stop;

  void record(Json decision, std::string source) const {
    // Recording is optional: without the hook the approval stands and is simply not reported.
    // Questions put through ask are not recorded here.
    if (!hooks.record_approval_resolution) return;
    hooks.record_approval_resolution(
        context.app, context.chat_manager,
        ApprovalResolution{context.request_id, approval_key, std::string(kPythonToolName), std::move(decision), true,
                           true, std::move(source), "completed"});
  }

  Result<PermissionMode> mode() const {
    // Without the hook there is no default mode. The call fails, because guessing a mode could
    // skip the inspection.
    if (!hooks.request_permission_mode) return fail(std::string(kApprovalNotAvailable));
    return hooks.request_permission_mode(context.chat_manager, context.request_id);
  }

  // A grant given for a script of no narrower write scope than this one's.
  Result<bool> remembered(const std::optional<std::string>& session, const Json& review) const {
    // A missing session or hook reads as "not remembered", so the decision moves on to the next
    // step instead of failing.
    if (!session || !hooks.is_approval_remembered) return false;
    return hooks.is_approval_remembered(context.chat_manager, *session, local_code_execution_lookup_key(review));
  }

  // Asks (or lets the wait settle it); none when approved, the rejection otherwise.
  Result<std::optional<Json>> ask(std::string question, Json payload, bool offer_grant, bool always_ask) const {
    // The payload is copied into the request, not moved, because a refusal returns it to the
    // caller below.
    ToolApprovalRequest request{.approval_key = approval_key,
                                .question = std::move(question),
                                .grant = std::nullopt,
                                .proposal = payload,
                                .app = context.app,
                                .chat_manager = context.chat_manager,
                                .request_id = context.request_id,
                                .tool_name = std::string(kPythonToolName)};
    Result<ApprovalVerdict> answer = [&] {
      if (always_ask) {
        if (offer_grant) request.grant = local_code_execution_grant();
        return request_tool_approval_always_ask(request, stop);
      }
      if (offer_grant) return request_tool_approval(request, local_code_execution_grant(), stop);
      return request_tool_approval(request, stop);
    }();
    if (!answer) return fail(std::move(answer.error()));
    // Only an explicit approval gives none. Every other verdict is turned into a denial result
    // that carries the proposal.
    if (*answer == ApprovalVerdict::approved) return std::optional<Json>();
    return std::optional<Json>(approval_denied_result(*answer, "run", std::move(payload)));
  }

  Json review_input(const Json& details, PermissionMode mode, const std::filesystem::path& script) const {
    Json review = details;
    // In full access mode the review holds just the verdict's details. In the other modes the
    // script is inspected first and the findings for its modules are merged into that same review.
    if (mode != PermissionMode::full_access) {
      attach_script_inspection(review, script, writes);
      merge_module_inspections(review, modules);
    }
    return review;
  }

  Result<std::optional<Json>> trusted(const ScriptTrusted& verdict, const std::filesystem::path& script) const {
    auto permission = mode();
    if (!permission) return fail(std::move(permission.error()));
    const Json review = review_input(verdict.details, *permission, script);
    // A script the model wrote is the model's own code: knowing who wrote it says nothing of
    // what it does, so it runs unasked only as far as its inspection passes it (no writes,
    // nothing flagged); otherwise it goes the way of any other script, to a grant, the
    // reviewer or the user.
    if (verdict.label == kAgentAuthoredScriptLabel && *permission != PermissionMode::full_access &&
        !deterministic_script_guardrail(review)) {
      // Starts from the verdict's own details and not from the inspected review, because untrusted
      // builds a review of its own and would otherwise inspect on top of earlier findings.
      Json details = verdict.details;
      details["risk_level"] = "medium";
      details["risk_reason"] =
          "Halvet wrote this script in this session, but it may write files, run programs or connect, so explicit "
          "approval is required.";
      const Json* ref = json_member(details, "script_ref");
      // A missing or non-text script_ref becomes an empty string, so the question can be built in
      // either case.
      std::string question = script_run_question(script, ref && ref->is_string() ? ref->get<std::string>() : "");
      return untrusted(ScriptNeedsApproval{std::move(question), std::move(details)}, script);
    }
    AutoReviewOutcome outcome = resolve_auto_review_outcome({std::nullopt, "run", review, verdict.label, true});
    if (auto* approved = std::get_if<AutoReviewApproved>(&outcome)) {
      record(std::move(approved->proposal), std::move(approved->source));
      return std::optional<Json>();
    }
    if (auto* denied = std::get_if<AutoReviewDenied>(&outcome)) return std::optional<Json>(std::move(denied->result));
    Json payload = std::get<AutoReviewNeedsUser>(std::move(outcome)).proposal;
    std::string question = "Run Python script";
    if (auto summary = payload.find("summary"); summary != payload.end() && summary->is_string()) {
      // The proposal's summary replaces the general question only if something remains after
      // trimming. The text is copied into question before the payload it points into is moved.
      if (std::string_view text = trim(summary->get_ref<const std::string&>()); !text.empty()) question = text;
    }
    // Worked out before the payload is moved away. A lasting grant is offered only for a low-risk
    // script; others can be approved for this run alone.
    const bool offer = is_trusted_low_risk_script(payload);
    return ask(std::move(question), std::move(payload), offer, true);
  }

  Result<std::optional<Json>> untrusted(const ScriptNeedsApproval& verdict, const std::filesystem::path& script) const {
    auto permission = mode();
    if (!permission) return fail(std::move(permission.error()));
    // Stays empty when no hook supplies a session. A remembered grant then cannot be found, and
    // the user or the reviewer decides.
    std::optional<std::string> session;
    if (hooks.running_request_session) {
      auto found = hooks.running_request_session(context.chat_manager, context.request_id);
      if (!found) return fail(std::move(found.error()));
      session = std::move(*found);
    }
    const Json review = review_input(verdict.details, *permission, script);
    std::optional<std::string> user_context;
    if (hooks.request_user_message) {
      // The user's message is only extra context for the review, so a failure to fetch it is
      // ignored, unlike a failure to find the session.
      if (auto message = hooks.request_user_message(context.chat_manager, context.request_id)) user_context = *message;
    }
    const AutoReviewPlan plan = build_auto_review_request(
        *permission, false, AutoReviewInput{std::string(kPythonToolName), verdict.question, review, user_context});
    const bool low_risk = is_trusted_low_risk_script(review);

    // With full access the run starts in any case; the outcome only determines whether an approval
    // is recorded.
    if (std::holds_alternative<AutoReviewFullAccess>(plan)) {
      AutoReviewOutcome outcome = resolve_auto_review_outcome({std::nullopt, "run", review, "full_access", true});
      if (auto* approved = std::get_if<AutoReviewApproved>(&outcome)) {
        record(std::move(approved->proposal), std::move(approved->source));
      }
      return std::optional<Json>();
    }
    const auto* review_request = std::get_if<AutoReviewRequest>(&plan);
    // No automatic review applies in this mode. A low-risk script may use a grant from this
    // session, and everything else goes straight to the user.
    if (!review_request) {
      if (low_risk) {
        auto known = remembered(session, review);
        if (!known) return fail(std::move(known.error()));
        if (*known) {
          record(review, "session_memory");
          return std::optional<Json>();
        }
      }
      return ask(verdict.question, review, low_risk, false);
    }

    std::optional<AutoReviewOutcome> outcome;
    // Cheapest answers come first: the fixed rules, then a remembered grant for low-risk scripts.
    // The reviewer is called only if neither has set an outcome.
    if (auto guarded = deterministic_script_guardrail(review)) {
      outcome = AutoReviewApproved{std::move(guarded->first), std::move(guarded->second)};
    } else if (low_risk) {
      auto known = remembered(session, review);
      if (!known) return fail(std::move(known.error()));
      if (*known) outcome = AutoReviewApproved{"session_memory", review};
    }
    if (!outcome) {
      Result<AutoReviewVerdict> answer = run_local_code_auto_review(context.request_id, *review_request, stop);
      // Checked before the answer is used, so a verdict that arrives after cancellation is neither
      // recorded nor acted on.
      if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
      outcome = resolve_auto_review_outcome({std::move(answer), "run", review, std::nullopt, false});
    }
    if (auto* approved = std::get_if<AutoReviewApproved>(&*outcome)) {
      record(std::move(approved->proposal), std::move(approved->source));
      return std::optional<Json>();
    }
    if (auto* denied = std::get_if<AutoReviewDenied>(&*outcome)) return std::optional<Json>(std::move(denied->result));
    Json payload = std::get<AutoReviewNeedsUser>(std::move(*outcome)).proposal;
    // Judged again on the proposal that came back from the review, since that is what the user is
    // shown and it need not equal the review from before.
    const bool offer = is_trusted_low_risk_script(payload);
    return ask(verdict.question, std::move(payload), offer, true);
  }
};

}  // namespace

Result<std::optional<Json>> approve_python_run(const RuntimeCallContext& context, const std::string& approval_key,
                                               const ScriptTrustOutcome& verdict,
                                               const std::filesystem::path& script_path,
                                               const std::vector<std::filesystem::path>& modules,
                                               const ScriptWriteContext* writes, std::stop_token stop) {
  const PythonGate gate{
      .context = context, .approval_key = approval_key, .modules = modules, .writes = writes, .stop = std::move(stop)};
  // The verdict is either of two types, so whatever is not ScriptTrusted must be
  // ScriptNeedsApproval; a third alternative would make std::get throw.
  if (const auto* trusted = std::get_if<ScriptTrusted>(&verdict)) return gate.trusted(*trusted, script_path);
  return gate.untrusted(std::get<ScriptNeedsApproval>(verdict), script_path);
}

}  // namespace halvet
