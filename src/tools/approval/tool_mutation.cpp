/*
 * Carries approval requests from the tools to the hooks that the chat layer installs, and holds
 * the rules for remembered local-code grants. The request entries share one path, which reads the
 * installed hooks, fails when no wait is present and otherwise passes on the wait's verdict. Grant
 * keys for local code end in a write scope, and comparing two such keys means comparing the ranks
 * of their scopes. The remaining functions convert permission modes, build the JSON results of a
 * refusal and check a session's folder before a tool uses it.
 */
#include "tools/approval/tool_mutation.h"

#include <sys/stat.h>

#include "infra/hook_slot.h"
#include "infra/text.h"
#include "runtime/session/workspace_folder.h"

namespace halvet {
namespace {

// The one slot behind the setter and the getter. As a function-local static it is built on first
// use, so code that runs during static initialization can reach it too.
HookSlot<ApprovalHooks>& approval_hook_slot() {
  static HookSlot<ApprovalHooks> slot;
  return slot;
}

Result<ApprovalVerdict> run_approval_wait(const ToolApprovalRequest& request, bool allow_auto_review, std::stop_token stop) {
  // Works on its own copy, so installing other hooks during a long wait doesn't replace the
  // function being run.
  const ApprovalHooks hooks = approval_hooks();
  // Calling an empty std::function would throw; this turns the state before start-up has filled
  // the hooks into an ordinary error.
  if (!hooks.await_user_approval) return fail(std::string(kApprovalNotAvailable));
  return hooks.await_user_approval(request, allow_auto_review, std::move(stop));
}

}  // namespace

std::string_view permission_mode_name(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::default_permissions: return "default_permissions";
    case PermissionMode::auto_review: return "auto_review";
    case PermissionMode::full_access: return "full_access";
  }
  // Reached only by a value outside the enum, which is then named as the default mode.
  return "default_permissions";
}

Result<PermissionMode> parse_permission_mode(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Compares against the names the program itself writes, so parsing and printing can't drift
    // apart. A new mode has to be added to this list as well as to the switch.
    for (PermissionMode mode :
         {PermissionMode::default_permissions, PermissionMode::auto_review, PermissionMode::full_access}) {
      if (text == permission_mode_name(mode)) return mode;
    }
  }
  return fail("unknown permission_mode " + value.dump() +
              ": expected one of default_permissions, auto_review, full_access");
}

// The key is also the start of every scoped key, so changing its text would leave grants stored
// under the old one unmatched.
ApprovalRememberOption local_code_execution_grant() {
  return ApprovalRememberOption{"approval.session.local_code_execution", "session", "local_code_execution"};
}

namespace {

constexpr std::string_view kWriteScopeSeparator = "::write_scope::";

// 0 for "none", 1 for "workspace"; none for any other scope, which no grant covers.
std::optional<int> grant_write_scope_rank(std::string_view scope) {
  if (scope == "none") return 0;
  if (scope == "workspace") return 1;
  return std::nullopt;
}

// Gives none in two cases, a key without the local-code prefix and a prefixed key with an unknown
// scope. The caller has to tell them apart itself.
std::optional<int> scoped_grant_rank(std::string_view key) {
  const std::string prefix = local_code_execution_grant().key + std::string(kWriteScopeSeparator);
  if (!key.starts_with(prefix)) return std::nullopt;
  return grant_write_scope_rank(key.substr(prefix.size()));
}

}  // namespace

std::string local_code_execution_scoped_key(std::string_view write_scope) {
  return local_code_execution_grant().key + std::string(kWriteScopeSeparator) + std::string(write_scope);
}

bool remembered_key_covers(std::string_view stored, std::string_view wanted) {
  const std::optional<int> wanted_rank = scoped_grant_rank(wanted);
  const std::optional<int> stored_rank = scoped_grant_rank(stored);
  // A stored "workspace" (1) covers a wanted "none" (0) because 0 <= 1, but not the other way
  // round. If only one key has a rank the answer is no, so the bare local-code key doesn't cover a
  // scoped one.
  if (wanted_rank || stored_rank) return wanted_rank && stored_rank && *wanted_rank <= *stored_rank;
  // An unknown scope under the local-code key is covered by nothing, not even itself.
  if (wanted.starts_with(local_code_execution_grant().key + std::string(kWriteScopeSeparator))) return false;
  return stored == wanted;
}

std::string local_code_execution_lookup_key(const Json& proposal) {
  // The starting value stays when the proposal, its report or the scope is missing or of the wrong
  // type. "outside" has no rank, so no stored grant covers it and incomplete data can't match a
  // remembered approval.
  std::string scope = "outside";
  if (proposal.is_object()) {
    if (auto report = proposal.find("script_inspection"); report != proposal.end() && report->is_object()) {
      if (auto value = report->find("write_scope"); value != report->end() && value->is_string()) {
        scope = value->get<std::string>();
      }
    }
  }
  return local_code_execution_scoped_key(scope);
}

void set_approval_hooks(ApprovalHooks hooks) { approval_hook_slot().set(std::move(hooks)); }
ApprovalHooks approval_hooks() { return approval_hook_slot().get(); }

Result<ApprovalVerdict> request_tool_approval(const ToolApprovalRequest& request, std::stop_token stop) {
  return run_approval_wait(request, true, std::move(stop));
}

// Takes the request by value, so the grant is set on a copy and replaces one already there without
// touching the caller's object.
Result<ApprovalVerdict> request_tool_approval(ToolApprovalRequest request, ApprovalRememberOption grant, std::stop_token stop) {
  request.grant = std::move(grant);
  return run_approval_wait(request, true, std::move(stop));
}

Result<ApprovalVerdict> request_tool_approval_always_ask(const ToolApprovalRequest& request, std::stop_token stop) {
  // The false tells the wait not to run the reviewer; everything else matches the other entries.
  return run_approval_wait(request, false, std::move(stop));
}

Result<bool> is_grant_remembered_for_request(ChatManager* chat_manager, std::string_view request_id,
                                             const ApprovalRememberOption& grant) {
  const ApprovalHooks hooks = approval_hooks();
  // Both hooks are needed, one to find the session and one to look up the key; without either the
  // answer is "not remembered", not an error.
  if (!hooks.running_request_session || !hooks.is_approval_remembered) return false;
  auto session = hooks.running_request_session(chat_manager, request_id);
  if (!session) return fail(std::move(session.error()));
  // The lookup succeeded but found no session. This has to come before the double dereference
  // below, which opens first the result and then the optional.
  if (!*session) return false;
  return hooks.is_approval_remembered(chat_manager, **session, grant.key);
}

Json approval_rejected_result(std::string_view action, Json proposal) {
  return Json{{"action", action},
              {"message", "User rejected the proposed mutation."},
              {"proposal", std::move(proposal)},
              {"status", "rejected"},
              {"success", false}};
}

Json unattended_refused_result(std::string_view action, Json proposal) {
  return Json{{"action", action},
              {"message", kUnattendedRefusedMessage},
              {"proposal", std::move(proposal)},
              {"status", "refused"},
              {"success", false}};
}

// Call it only for a verdict other than approved: everything except an unattended refusal,
// approved included, yields the rejection text.
Json approval_denied_result(ApprovalVerdict verdict, std::string_view action, Json proposal) {
  if (verdict == ApprovalVerdict::refused_unattended) return unattended_refused_result(action, std::move(proposal));
  return approval_rejected_result(action, std::move(proposal));
}

Status ensure_session_working_location(SessionTable& sessions, std::string_view session_id,
                                       std::string_view request_id, std::string_view tool_call_id,
                                       std::string_view label) {
  auto folder = resolve_session_workspace_dir(sessions, std::string(session_id));
  if (!folder) return fail(std::move(folder.error()));
  struct stat info {};
  // Resolving can succeed and the folder still be unreachable, so its metadata is read before the
  // tool relies on it.
  if (::stat(folder->c_str(), &info) != 0) {
    return fail(concat("WORKING_LOCATION_NOT_READY: ", label, " requires a writable session folder for session '",
                       session_id, "' (request='", request_id, "', tool_call='", tool_call_id, "')"));
  }
  return ok();
}

Status ensure_session_working_location(SessionTable* sessions, std::string_view session_id,
                                       std::string_view request_id, std::string_view tool_call_id,
                                       std::string_view label) {
  // Turns a missing table into an error before the reference overload dereferences it.
  if (!sessions) return fail("WORKING_LOCATION_NOT_READY: no chat manager");
  return ensure_session_working_location(*sessions, session_id, request_id, tool_call_id, label);
}

}  // namespace halvet
