/*
 * Holds a tool call back until the user answers a question or decides on an approval, and hands
 * the reply over to the waiting call. A wait files a one-shot sender and a description of itself
 * under the request and tool call ids, emits an event, then blocks until a reply, a stop or the
 * deadline. The submit functions take the sender out of its table and send through it. Approvals
 * first try the ways of deciding without the user. Senders and descriptions have separate mutexes,
 * held one at a time. The tools reach all this through hooks that must be installed first.
 */
#include "chat/requests/interaction_waits.h"

#include <algorithm>
#include <chrono>

#include "chat/requests/running_registry.h"
#include "infra/crypto.h"
#include "infra/llm/stream/progress.h"
#include "infra/text.h"
#include "platform/shell/app.h"

namespace halvet {
namespace {

// Without an app the result is an empty emitter. Otherwise the emitter keeps the bare pointer, so
// the app must outlive it.
EventEmitter app_emitter(const shell::App* app) {
  if (app == nullptr) return {};
  return [app](std::string_view event, std::string payload) { app->emit_text(event, std::move(payload)); };
}

// The same id is used when an approval is asked for and when it is resolved, so "call_1" gives
// "approval::call_1" both times and the two progress items can be matched. The prefix keeps them
// apart from items under the plain call id.
std::string approval_progress_id(std::string_view tool_call_id) { return "approval::" + std::string(tool_call_id); }

std::string no_pending(std::string_view what, std::string_view request_id, std::string_view tool_call_id) {
  return concat("No pending ", what, " for request ", request_id, " tool_call_id ", tool_call_id);
}

// Removes the key's entries from an answer table and then from its payload table, one
// lock at a time, when the wait ends however it ends.
template <class Answers, class Payloads>
struct InteractionEntryRemoval {
  // The members are references, so the tables, the mutexes and the key must outlive this object.
  // Both waits declare the key before it, and it is therefore destroyed first.
  std::mutex& answers_mutex;
  Answers& answers;
  std::mutex& payloads_mutex;
  Payloads& payloads;
  const InteractionKey& key;
  ~InteractionEntryRemoval() {
    {
      std::lock_guard lock(answers_mutex);
      answers.erase(key);
    }
    std::lock_guard lock(payloads_mutex);
    payloads.erase(key);
  }
};

// The timeout counts from the moment of this call, so time spent earlier, for instance on an
// automatic review, does not shorten the user's time. A steady clock keeps changes of the system
// time out of it.
std::chrono::steady_clock::time_point interaction_deadline(const ChatManager& manager) {
  return std::chrono::steady_clock::now() + manager.interaction_timeout;
}

}  // namespace

// ---- asks -------------------------------------------------------------------------------

Result<AskResult> await_user_answer(const shell::App* app, ChatManager& manager, const AskWaitRequest& ask,
                                    std::stop_token caller_stop) {
  // A request may have no token of its own. A stop from either side ends the ask before anything
  // is filed or emitted, so no question appears for a request that is already cancelled.
  const std::optional<std::stop_token> token = request_cancel_token(manager, ask.request_id);
  if ((token && token->stop_requested()) || caller_stop.stop_requested()) return fail(std::string(kRequestCancelled));
  auto unattended = is_scheduled_run_request(app, manager, ask.request_id);
  if (!unattended) return fail(std::move(unattended.error()));
  // The notice is returned as if it were the user's free text, so the turn goes on at once instead
  // of waiting for the deadline.
  if (*unattended) return AskResult{AskFreeText{std::string(kUnattendedRunNotice)}};

  auto [sender, receiver] = make_one_shot<AskResult>();
  const InteractionKey key{ask.request_id, ask.tool_call_id};
  PendingAsk pending{ask.request_id, ask.tool_call_id, ask.question, ask.options, ask.kind};
  // The text is made now because `pending` is moved into the table before the event is emitted.
  const std::string payload = to_json_text(pending.to_json());
  // The guard stands ahead of the inserts, so both entries are removed on every way out from here
  // on.
  InteractionEntryRemoval removal{manager.ask_mutex, manager.pending_asks, manager.ask_payload_mutex,
                                  manager.ask_payloads, key};
  {
    // The sender and the description must be filed before the event goes out. An answer sent right
    // after the event would otherwise find nothing pending.
    std::lock_guard lock(manager.ask_mutex);
    // A wait already filed under the key loses its sender here and ends "Ask cancelled".
    manager.pending_asks.insert_or_assign(key, std::move(sender));
  }
  {
    std::lock_guard lock(manager.ask_payload_mutex);
    manager.ask_payloads.insert_or_assign(key, std::move(pending));
  }
  emit_event(app_emitter(app), "chat:ask", payload);

  // An absent request token is replaced by an empty one, which can never be stopped, leaving the
  // caller's token as the only source.
  LinkedStop stop(token.value_or(std::stop_token()), caller_stop);
  OneShotOutcome<AskResult> outcome = receiver.wait(stop.token(), interaction_deadline(manager));
  switch (outcome.end) {
    case OneShotEnd::value:
      // A dismissal arrives as a value like an answer does, but is reported with the same error as
      // a stopped request.
      if (std::holds_alternative<AskDismissed>(outcome.value->answer)) return fail(std::string(kRequestCancelled));
      return std::move(*outcome.value);
    // The sender was destroyed without sending, as happens when a second wait replaces the entry
    // under the same key.
    case OneShotEnd::closed: return fail(std::string("Ask cancelled"));
    case OneShotEnd::stopped: return fail(std::string(kRequestCancelled));
    case OneShotEnd::timed_out: break;
  }
  return fail(std::string("Ask timed out"));
}

Status submit_ask_response(ChatManager& manager, const std::optional<std::string>& request_id,
                           const std::string& tool_call_id, AskResult result) {
  if (!request_id) return fail(std::string("request_id is required"));
  const InteractionKey key{*request_id, tool_call_id};
  OneShotSender<AskResult> sender;
  {
    // Finding, moving out and erasing happen under one lock, so of two answers to the same ask one
    // gets the sender and the other fails with "No pending ask". The sending itself is done after
    // the locks are released, since the woken wait takes them to clean up.
    std::lock_guard lock(manager.ask_mutex);
    auto it = manager.pending_asks.find(key);
    if (it == manager.pending_asks.end()) return fail(no_pending("ask", *request_id, tool_call_id));
    sender = std::move(it->second);
    manager.pending_asks.erase(it);
  }
  {
    std::lock_guard lock(manager.ask_payload_mutex);
    // The guard of the wait erases the same key again; erasing an absent key does nothing, so the
    // order of the two does not matter.
    manager.ask_payloads.erase(key);
  }
  // A wait that has already gone drops the answer; the command still succeeds.
  sender.send(std::move(result));
  return ok();
}

// ---- approvals --------------------------------------------------------------------------

std::string approval_action_label(std::string_view tool_name, const Json& proposal) {
  // The proposal's own action wins, then the tool name, then "tool". A blank action counts as
  // absent: {"action": " "} with the tool name "edit" gives "edit".
  if (const Json* action = json_member(proposal, "action"); action && action->is_string()) {
    const std::string_view text = trim(action->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  const std::string_view name = trim(tool_name);
  return name.empty() ? std::string("tool") : std::string(name);
}

void record_approval_resolution(const shell::App* app, std::string_view request_id, std::string_view tool_call_id,
                                std::string_view tool_name, const Json& proposal, bool approved, bool automatic,
                                std::optional<std::string> source, std::string_view status,
                                std::optional<std::string> error) {
  Json args = Json::object();
  args["tool_name"] = tool_name;
  // The recorded question comes from the proposal's summary, not from the question put to the
  // user. It is copied with whatever JSON type it has, and is an empty string when absent.
  const Json* summary = json_member(proposal, "summary");
  args["question"] = summary ? *summary : Json("");
  Json result = Json::object();
  result["approved"] = approved;
  result["proposal"] = proposal;
  if (error && !trim(*error).empty()) result["error"] = *error;
  if (automatic) {
    // These keys appear for automatic decisions only. A source given with a user's decision is not
    // written.
    result["auto_approved"] = true;
    if (source && !trim(*source).empty()) result["approval_source"] = *source;
  }
  // The item names "approval" as its tool; the tool that asked is found inside the arguments.
  ChatProgressItem item;
  item.type = "approval_resolved";
  item.tool_name = "approval";
  item.status = std::string(status);
  item.args_json = to_json_text(args);
  item.result_json = to_json_text(result);
  item.tool_call_id = approval_progress_id(tool_call_id);
  item.timestamp = progress_timestamp_ms();
  emit_chat_progress(app_emitter(app), request_id, item);
}

void record_approval_failure(const shell::App* app, std::string_view request_id, std::string_view tool_call_id,
                             std::string_view tool_name, const Json& proposal, const std::string& error) {
  // The status hangs on the exact error texts that the approval wait produces, so they must be
  // changed together. "Approval timed out" matches neither and gives "failed".
  const bool stopped = error == "Approval cancelled" || error == kRequestCancelled;
  record_approval_resolution(app, request_id, tool_call_id, tool_name, proposal, false, false, std::nullopt,
                             stopped ? "stopped" : "failed", error);
}

void remember_approval(ChatManager& manager, std::string_view session_id, std::string_view key,
                       std::optional<std::string_view> write_scope) {
  // The session and the key are trimmed here in the same way as in the lookup, so stray blanks
  // cannot keep a grant from being found. If either is blank, nothing is stored.
  const std::string_view session = trim(session_id);
  const std::string_view k = trim(key);
  if (session.empty() || k.empty()) return;
  std::string stored(k);
  if (write_scope) {
    // A local-code grant keeps the scope of the script it was given for; one that wrote
    // outside the session (or whose scope is unknown) is not kept at all.
    stored = local_code_execution_scoped_key(*write_scope);
    // The scoped key is tested against itself: one that does not cover even its own use could not
    // serve as a grant.
    if (!remembered_key_covers(stored, stored)) return;
  }
  std::lock_guard lock(manager.remembered_mutex);
  manager.remembered_approvals[std::string(session)].insert(std::move(stored));
}

bool is_approval_remembered(ChatManager& manager, std::string_view session_id, std::string_view key) {
  const std::string_view session = trim(session_id);
  const std::string_view k = trim(key);
  if (session.empty() || k.empty()) return false;
  std::lock_guard lock(manager.remembered_mutex);
  // The lookup uses find, so asking about an unknown session does not create an entry for it.
  auto it = manager.remembered_approvals.find(std::string(session));
  if (it == manager.remembered_approvals.end()) return false;
  // Stored keys are compared through the covering rule and not for equality, so the session's
  // grants are gone through one by one.
  return std::ranges::any_of(it->second, [&](const std::string& stored) { return remembered_key_covers(stored, k); });
}

Result<ApprovalVerdict> await_user_approval(const shell::App* app, ChatManager& manager,
                                            const ApprovalWaitRequest& approval, std::stop_token caller_stop) {
  const std::string& request_id = approval.request_id;
  const std::string& call_id = approval.tool_call_id;
  const std::optional<std::stop_token> token = request_cancel_token(manager, request_id);
  if ((token && token->stop_requested()) || caller_stop.stop_requested()) return fail(std::string(kRequestCancelled));
  // The joined token serves both the automatic review and the wait for the user, so one stop ends
  // whichever of them is running.
  LinkedStop stop(token.value_or(std::stop_token()), caller_stop);

  // Records a decision made without the user and turns it into a verdict. A refusal is also
  // "completed", since the decision was reached. The captures are references, so this must not
  // outlive the call.
  auto automatic = [&](const Json& proposal, bool approved, std::string source) {
    record_approval_resolution(app, request_id, call_id, approval.tool_name, proposal, approved, true,
                               std::move(source), "completed", std::nullopt);
    return approval_verdict(approved);
  };

  // Nobody answers in an unattended run: what its task allows goes ahead, the rest is
  // refused and the turn carries on without it.
  auto unattended = scheduled_run_allow_list(app, manager, request_id);
  if (!unattended) return fail(std::move(unattended.error()));
  // The outer test asks whether this is an unattended run at all. An empty allow list still counts
  // as one, and then every tool is refused.
  if (*unattended) {
    const std::vector<std::string>& allowed = **unattended;
    // A request marked `refuse_unattended` is refused even if the list names its tool. With "edit"
    // on the list and no such mark, the call is approved with the source "unattended_allow".
    if (!approval.refuse_unattended && std::ranges::find(allowed, approval.tool_name) != allowed.end())
      return automatic(approval.proposal, true, "unattended_allow");
    // The verdict of the helper is dropped on purpose: the caller gets a value of its own that
    // sets this apart from a user's refusal.
    automatic(approval.proposal, false, "scheduled_run");
    return ApprovalVerdict::refused_unattended;
  }

  const PermissionMode mode = request_permission_mode(manager, request_id);
  // Full access is looked at only after the unattended check, so it does not widen what a
  // scheduled run may do.
  if (mode == PermissionMode::full_access) return automatic(approval.proposal, true, "full_access");

  // These are working copies, because the review below may replace the proposal and drop the
  // remember option while the request itself is const.
  Json proposal = approval.proposal;
  std::optional<ApprovalRememberOption> remember = approval.remember_option;
  if (mode == PermissionMode::auto_review && approval.allow_auto_review) {
    // The reviewer's verdict replaces the user's remembered grants on this path.
    remember.reset();
    AutoReviewInput input{approval.tool_name, approval.question, proposal, request_user_message(manager, request_id)};
    const std::string action = approval_action_label(approval.tool_name, proposal);
    AutoReviewOutcome outcome =
        manager.review_approval_for_tests
            ? manager.review_approval_for_tests(manager, mode, request_id, action, input, stop.token())
            : review_for_approval_wait(mode, request_id, manager.http, action, input, stop.token());
    // The stop is checked before the outcome is read, so an approval that comes back for a
    // cancelled request is not acted on.
    if (stop.token().stop_requested()) {
      record_approval_failure(app, request_id, call_id, approval.tool_name, proposal, std::string(kRequestCancelled));
      return fail(std::string(kRequestCancelled));
    }
    if (auto* allowed = std::get_if<AutoReviewApproved>(&outcome)) return automatic(proposal, true, allowed->source);
    if (auto* denied = std::get_if<AutoReviewDenied>(&outcome)) {
      // A denial may carry its own version of the proposal, and that version is then the one
      // recorded.
      const Json* updated = json_member(denied->result, "proposal");
      return automatic(updated ? *updated : proposal, false, "auto_review");
    }
    // Approved and denied have returned above, so only the user can decide now, and does so on the
    // reviewer's version of the proposal. The remember option is empty on this path, so the
    // session's grants are skipped below.
    proposal = std::get<AutoReviewNeedsUser>(outcome).proposal;
  }

  const std::optional<std::string> session = running_request_session(manager, request_id);
  // A remembered grant needs a known session; without one the user is asked, even if the request
  // has a remember option.
  if (remember && session && is_approval_remembered(manager, *session, remember->key)) {
    return automatic(proposal, true, "session_memory");
  }

  // Ask the user.
  const EventEmitter emit = app_emitter(app);
  ChatProgressItem required;
  required.type = "approval_required";
  required.tool_name = "approval";
  required.tool_call_id = approval_progress_id(call_id);
  required.args_json = to_json_text(Json{{"tool_name", approval.tool_name}, {"question", approval.question},
                                         {"proposal", proposal}});
  required.timestamp = progress_timestamp_ms();
  emit_chat_progress(emit, request_id, required);

  auto [sender, receiver] = make_one_shot<bool>();
  const InteractionKey key{request_id, call_id};
  // The fresh id tells this approval from an earlier one under the same request and call ids. The
  // submit side uses it to refuse an answer meant for a wait that has been replaced.
  PendingApproval pending{request_id, call_id, uuid_v4(), approval.tool_name, approval.question, proposal, remember};
  const std::string payload = to_json_text(pending.to_json());
  // The outcome is declared outside the block so that it outlives the removal guard, whose work
  // must be done before the result is recorded.
  OneShotOutcome<bool> outcome;
  {
    // The entries are gone before the outcome is reported.
    InteractionEntryRemoval removal{manager.approval_mutex, manager.pending_approvals,
                                    manager.approval_payload_mutex, manager.approval_payloads, key};
    {
      // The approval id is filed beside the sender as well as in the description, so the submit
      // side can check that both entries belong to the same wait.
      std::lock_guard lock(manager.approval_mutex);
      // A wait already filed under the key loses its sender here and ends "Approval cancelled".
      manager.pending_approvals.insert_or_assign(key, ApprovalDecisionSender{pending.approval_id, std::move(sender)});
    }
    {
      std::lock_guard lock(manager.approval_payload_mutex);
      manager.approval_payloads.insert_or_assign(key, std::move(pending));
    }
    emit_event(emit, "chat:approval_required", payload);
    outcome = receiver.wait(stop.token(), interaction_deadline(manager));
  }
  std::string error;
  switch (outcome.end) {
    case OneShotEnd::value:
      // A user's no is a normal result, recorded as "completed" with `approved` false. Only a wait
      // that ends without a decision goes on to the failure record.
      record_approval_resolution(app, request_id, call_id, approval.tool_name, proposal, *outcome.value, false,
                                 std::nullopt, "completed", std::nullopt);
      return approval_verdict(*outcome.value);
    case OneShotEnd::closed: error = "Approval cancelled"; break;
    case OneShotEnd::stopped: error = std::string(kRequestCancelled); break;
    case OneShotEnd::timed_out: error = "Approval timed out"; break;
  }
  record_approval_failure(app, request_id, call_id, approval.tool_name, proposal, error);
  return fail(std::move(error));
}

Status submit_approval_response(ChatManager& manager, const ApprovalAnswer& answer) {
  if (!answer.request_id) return fail(std::string("request_id is required"));
  const std::string& request_id = *answer.request_id;
  const InteractionKey key{request_id, answer.tool_call_id};
  // The description is copied under its lock, so the remember option and the proposal can be read
  // later without holding it.
  std::optional<PendingApproval> pending;
  {
    std::lock_guard lock(manager.approval_payload_mutex);
    if (auto it = manager.approval_payloads.find(key); it != manager.approval_payloads.end()) pending = it->second;
  }
  const auto names_other_approval = [&](const std::string& pending_id) {
    return answer.approval_id && *answer.approval_id != pending_id;
  };
  // An answer may leave out the approval id and is then matched by key alone. If it names one, a
  // description with that same id must still be filed.
  if (answer.approval_id && (!pending || names_other_approval(pending->approval_id))) {
    return fail(no_pending("approval", request_id, answer.tool_call_id));
  }
  // What an approval for the rest of the session stores: the pending approval's own key.
  std::optional<std::pair<std::string, std::optional<std::string>>> remember;
  std::optional<std::string> write_scope;
  if (answer.approved && answer.remember_for_session.value_or(false)) {
    // The session is looked up before the sender is taken, so a failure here leaves the approval
    // pending and it can be answered again.
    std::optional<std::string> session = running_request_session(manager, request_id);
    if (!session) return fail("No active session found for approval request " + request_id);
    std::optional<std::string> remember_key;
    // Without a remember option, or with a blank key, the approval still goes through and nothing
    // is stored for the session.
    if (pending && pending->remember_option) {
      const std::string_view k = trim(pending->remember_option->key);
      if (!k.empty()) remember_key = std::string(k);
      if (pending->remember_option->family == local_code_execution_grant().family) {
        const Json* report = json_member(pending->proposal, "script_inspection");
        const Json* scope = report ? json_member(*report, "write_scope") : nullptr;
        // A missing report, a missing scope and one that is not a string are all treated as
        // "outside", the scope of a script that wrote beyond the session.
        write_scope = scope && scope->is_string() ? scope->get<std::string>() : std::string("outside");
      }
    }
    remember.emplace(std::move(*session), std::move(remember_key));
  }
  OneShotSender<bool> sender;
  {
    std::lock_guard lock(manager.approval_mutex);
    auto it = manager.pending_approvals.find(key);
    // The ids are compared again under the sender's lock because the wait may have been replaced
    // since the copy was made. If the copy holds id A and a new wait has filed B under the same
    // key, the answer is refused and B stays pending.
    if (it == manager.pending_approvals.end() || names_other_approval(it->second.approval_id) ||
        (pending && it->second.approval_id != pending->approval_id)) {
      return fail(no_pending("approval", request_id, answer.tool_call_id));
    }
    sender = std::move(it->second.sender);
    manager.pending_approvals.erase(it);
  }
  {
    std::lock_guard lock(manager.approval_payload_mutex);
    manager.approval_payloads.erase(key);
  }
  // The grant is stored before the decision is sent, so the woken call already finds it if it asks
  // for something similar straight away.
  if (remember && remember->second) {
    remember_approval(manager, remember->first, *remember->second,
                      write_scope ? std::optional<std::string_view>(*write_scope) : std::nullopt);
  }
  sender.send(answer.approved);
  return ok();
}

// ---- seams of the tools -------------------------------------------------------------------

void install_chat_interaction_seams() {
  // These functions adapt the tools' request types to the ones used here. A null manager means
  // there is nowhere to file a wait, so the ask ends as cancelled.
  set_await_user_answer([](const AskRequest& r, std::stop_token stop) -> Result<AskAnswer> {
    if (r.chat_manager == nullptr) return fail(std::string("Ask cancelled"));
    std::optional<std::string> kind;
    // The tools write "no kind" as an empty string, while the ask stores it as none.
    if (!r.kind.empty()) kind = r.kind;
    auto answer = await_user_answer(r.app, *r.chat_manager,
                                    AskWaitRequest{r.request_id, r.tool_call_id, r.question, r.options, kind},
                                    std::move(stop));
    if (!answer) return fail(std::move(answer.error()));
    return ask_answer_of(*answer);
  });
  set_is_scheduled_run_request([](const shell::App* app, ChatManager* manager, std::string_view request_id) -> Result<bool> {
    // Without a manager the request counts as attended.
    if (manager == nullptr) return false;
    return is_scheduled_run_request(app, *manager, request_id);
  });
  ApprovalHooks hooks;
  hooks.await_user_approval = [](const ToolApprovalRequest& r, bool allow_auto_review,
                                 std::stop_token stop) -> Result<ApprovalVerdict> {
    if (r.chat_manager == nullptr) return fail(std::string(kApprovalNotAvailable));
    // The tools' `approval_key` takes the place of the tool call id, so it is what an answer must
    // name to reach this wait.
    return await_user_approval(r.app, *r.chat_manager,
                               ApprovalWaitRequest{r.request_id, r.approval_key, r.tool_name, r.question, r.grant,
                                                   r.proposal, allow_auto_review, r.refuse_unattended},
                               std::move(stop));
  };
  // No write scope is passed along this route, so the key is stored as given apart from trimming.
  hooks.remember_approval = [](ChatManager* m, std::string_view session, std::string_view key) -> Status {
    if (m != nullptr) remember_approval(*m, session, key);
    return ok();
  };
  // The prefix is checked before the manager is asked, so a grant that is stored under such a
  // session is ignored too.
  hooks.is_approval_remembered = [](ChatManager* m, std::string_view session, std::string_view key) -> Result<bool> {
    // A scheduled task's session acts for nobody who could have granted anything.
    if (trim(session).starts_with("scheduled::")) return false;
    return m != nullptr && is_approval_remembered(*m, session, key);
  };
  hooks.request_permission_mode = [](ChatManager* m, std::string_view request_id) -> Result<PermissionMode> {
    // Without a manager the default permissions apply, so neither full access nor automatic review
    // is switched on.
    return m ? request_permission_mode(*m, request_id) : PermissionMode::default_permissions;
  };
  hooks.running_request_session = [](ChatManager* m,
                                     std::string_view request_id) -> Result<std::optional<std::string>> {
    return m ? running_request_session(*m, request_id) : std::nullopt;
  };
  hooks.request_user_message = [](ChatManager* m, std::string_view request_id) -> Result<std::optional<std::string>> {
    return m ? request_user_message(*m, request_id) : std::nullopt;
  };
  // The tools' `audit` is recorded as the proposal, and an empty source becomes none. No error
  // text is passed on, so the record shows a failure by its status alone.
  hooks.record_approval_resolution = [](const shell::App* app, ChatManager*, const ApprovalResolution& r) {
    record_approval_resolution(app, r.request_id, r.approval_id, r.tool_name, r.audit, r.approved, r.automatic,
                               r.source.empty() ? std::nullopt : std::optional<std::string>(r.source), r.status,
                               std::nullopt);
  };
  // The hooks are handed over together once all of them are set.
  set_approval_hooks(std::move(hooks));
}

}  // namespace halvet
