#pragma once
// The stages a skill file writer reports (the plan of paths, each file written, the
// validation of the result), turned into the attempt's phase updates: one phase "writing"
// that opens at the first file, advances file by file and completes when validation
// begins. Also the failed-stage object the install and the authoring steps return.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/json.h"
#include "tools/skills/mutation_progress.h"

namespace halvet {

enum class SkillMutationStageKind : std::uint8_t { prepare_write, writing, validating };

// "prepare_write", "writing", "validating".
std::string_view skill_mutation_stage_name(SkillMutationStageKind kind);

struct SkillMutationValidation {
  std::string message;
  bool ok = false;
};

// One report of the file writer.
struct SkillMutationStage {
  std::optional<std::uint64_t> index;   // position of the file being written
  std::optional<std::uint64_t> total;   // number of files to write
  std::vector<std::string> planned_paths;
  std::optional<std::string> current_path;
  std::optional<SkillMutationValidation> validation;
  SkillMutationStageKind kind = SkillMutationStageKind::prepare_write;
};

// Sends the stage's updates through emit_skill_mutation_progress:
// prepare_write: ("completed", "prepare_write") with {planned_paths, status "ready", total};
// writing: ("executing", "writing"), its details becoming the open writing details;
// validating: closes an open writing phase first, then ("executing", "validating") or, with
// a validation, ("completed", "validating") with {status "validated", validation}.
void report_mutation_stage(MutationProgressContext& tracker, SkillMutationStage stage);

// The stage callback the skill file writers take: it holds the attempt's tracker (borrowed
// for the write) and reports each stage it is handed on it.
class SkillWriteStageCallback {
 public:
  explicit SkillWriteStageCallback(MutationProgressContext& tracker) : tracker_(&tracker) {}
  void operator()(const SkillMutationStage& stage) const { report_mutation_stage(*tracker_, stage); }
  void operator()(SkillMutationStage&& stage) const { report_mutation_stage(*tracker_, std::move(stage)); }

 private:
  MutationProgressContext* tracker_;
};

// Reports an open writing phase completed with its last details and {status "written"};
// nothing when none is open.
void finish_writing_stage(MutationProgressContext& tracker);

// {message, ok}.
Json validation_json(const SkillMutationValidation& validation);

// The failure record of a failed stage: {detail (trimmed, only when not blank), error_code,
// reason, status "failed"}.
Json skill_stage_failure_json(std::string_view error_code, std::string_view reason,
                              std::optional<std::string> detail = std::nullopt);

}  // namespace halvet
