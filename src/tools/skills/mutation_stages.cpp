#include "tools/skills/mutation_stages.h"

#include <utility>

#include "infra/text.h"

namespace halvet {
namespace {

// The stage's details; each key only when its value is there.
Json mutation_stage_details(const SkillMutationStage& stage) {
  Json details = Json::object();
  if (stage.current_path && !trim(*stage.current_path).empty())
    details["current_path"] = std::string(trim(*stage.current_path));
  if (stage.index) details["index"] = *stage.index;
  if (!stage.planned_paths.empty()) details["planned_paths"] = stage.planned_paths;
  if (stage.total) details["total"] = *stage.total;
  if (stage.validation) details["validation"] = validation_json(*stage.validation);
  return details;
}

}  // namespace

std::string_view skill_mutation_stage_name(SkillMutationStageKind kind) {
  switch (kind) {
    case SkillMutationStageKind::prepare_write: return "prepare_write";
    case SkillMutationStageKind::writing: return "writing";
    case SkillMutationStageKind::validating: return "validating";
  }
  return "prepare_write";
}

Json validation_json(const SkillMutationValidation& validation) {
  return Json{{"message", validation.message}, {"ok", validation.ok}};
}

void finish_writing_stage(MutationProgressContext& tracker) {
  if (!tracker.write_details) return;
  const Json details = *tracker.write_details;
  emit_skill_mutation_progress(tracker, "completed", "writing", details, Json{{"status", "written"}});
}

void report_mutation_stage(MutationProgressContext& tracker, SkillMutationStage stage) {
  Json details = mutation_stage_details(stage);
  const std::string_view phase = skill_mutation_stage_name(stage.kind);
  switch (stage.kind) {
    case SkillMutationStageKind::prepare_write: {
      Json payload = Json::object();
      payload["planned_paths"] = stage.planned_paths;
      payload["status"] = "ready";
      payload["total"] = stage.total ? Json(*stage.total) : Json(nullptr);
      emit_skill_mutation_progress(tracker, "completed", phase, details, payload);
      return;
    }
    case SkillMutationStageKind::writing:
      tracker.write_details = details;
      emit_skill_mutation_progress(tracker, "executing", phase, details);
      return;
    case SkillMutationStageKind::validating:
      finish_writing_stage(tracker);
      if (!stage.validation) {
        emit_skill_mutation_progress(tracker, "executing", phase, details);
        return;
      }
      emit_skill_mutation_progress(tracker, "completed", phase, details,
                                   Json{{"status", "validated"}, {"validation", validation_json(*stage.validation)}});
      return;
  }
}

Json skill_stage_failure_json(std::string_view error_code, std::string_view reason,
                              std::optional<std::string> detail) {
  if (!detail) return skill_mutation_failure(error_code, reason);
  return skill_mutation_failure(error_code, reason, std::string_view(*detail));
}

}  // namespace halvet
