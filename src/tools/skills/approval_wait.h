#pragma once
// The approval wait of a skill mutation (install, create, update, enable, disable, delete):
// the mutation's title and proposal become an approval request of the `skills` tool under
// the key "<tool call id>::skills::<action>", and the gate's decision comes back unchanged.
// Full access, scheduled runs, the reviewer, remembered grants and the time limit are the
// gate's; with no approval hooks installed the wait fails with kApprovalNotAvailable.
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/approval/tool_mutation.h"

namespace halvet {

namespace shell {
class App;
}
struct ChatManager;

// What the user is asked to approve.
struct SkillMutationApproval {
  std::string title;
  Json proposal = Json::object();
};

// What a mutation handler hands to the wait; the pointers are borrowed for the wait.
struct SkillMutationApprovalWait {
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  std::string request_id;
  std::string tool_call_id;
  std::string action;
  SkillMutationApproval approval;
};

// "<tool call id>::skills::<action>".
std::string skill_mutation_approval_key(std::string_view tool_call_id, std::string_view action);

// Approved (true), rejected (false), or the gate's failure text ("E_REQUEST_CANCELLED" once
// `stop` is requested).
Result<ApprovalVerdict> await_skill_mutation_approval(const SkillMutationApprovalWait& wait,
                                                      std::stop_token stop = {});

}  // namespace halvet
