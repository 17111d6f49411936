#pragma once
// The model's office tool: plan_workspace, check_runtime, run_builder, render_inspect and
// finalize over one planned workspace in the session folder. Failures are texts: the
// argument reader's message, the unsupported-type or plan message, else the one-line
// office error payload.
#include <filesystem>
#include <optional>
#include <stop_token>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/office/office_builder_gate.h"

namespace halvet {

// A stop request ends a running runtime script (its whole process group) and answers
// "E_REQUEST_CANCELLED". run_builder starts the builder only when `builder_gate` approves
// it and the builder and its modules are unchanged since they were checked; without a gate
// it answers OFFICE_BUILDER_APPROVAL_UNAVAILABLE.
Result<Json> run_office_tool(const std::optional<std::filesystem::path>& resource_dir,
                             const std::filesystem::path& session_folder, const Json& arguments,
                             std::stop_token stop = {}, const OfficeBuilderGate& builder_gate = {});

// The task slug of a plan: task_slug, else title, else "office-artifact", folded to a-z,
// 0-9 and single "-".
std::string office_task_slug(const std::optional<std::string>& task_slug, const std::optional<std::string>& title);

}  // namespace halvet
