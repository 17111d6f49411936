#pragma once
// The process-wide skill store. It holds no skills until the skill lifecycle is built.
namespace halvet {

struct SkillService {};

}  // namespace halvet
