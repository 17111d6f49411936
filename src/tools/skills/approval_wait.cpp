#include "tools/skills/approval_wait.h"

#include "infra/text.h"
#include "tools/approval/tool_mutation.h"

namespace halvet {

std::string skill_mutation_approval_key(std::string_view tool_call_id, std::string_view action) {
  return concat(tool_call_id, "::skills::", action);
}

Result<ApprovalVerdict> await_skill_mutation_approval(const SkillMutationApprovalWait& wait, std::stop_token stop) {
  ToolApprovalRequest request;
  request.approval_key = skill_mutation_approval_key(wait.tool_call_id, wait.action);
  request.question = wait.approval.title;
  request.proposal = wait.approval.proposal;
  request.app = wait.app;
  request.chat_manager = wait.chat_manager;
  request.request_id = wait.request_id;
  request.tool_name = "skills";
  return request_tool_approval(request, std::move(stop));
}

}  // namespace halvet
